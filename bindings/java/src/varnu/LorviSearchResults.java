/* LorviSearchResults.java: one page of LorviIndex.search: its hits, in order,
 * and the count of every matching document. */
package varnu;

import java.util.Collections;
import java.util.Iterator;
import java.util.List;

public final class LorviSearchResults implements Iterable<LorviHit> {
    private final long total;
    private final long unranked;
    private final List<LorviHit> hits;

    LorviSearchResults(long total, long unranked, List<LorviHit> hits) {
        this.total = total;
        this.unranked = unranked;
        this.hits = Collections.unmodifiableList(hits);
    }

    /** Every document that matches the query, exactly. */
    public long total() { return total; }

    /** Matching documents the index has no ranking data for (indexed by an
     *  older version, until it is rebuilt). */
    public long unranked() { return unranked; }

    /** The hits of this page, best first (or newest first). */
    public List<LorviHit> hits() { return hits; }

    @Override
    public Iterator<LorviHit> iterator() { return hits.iterator(); }
}
