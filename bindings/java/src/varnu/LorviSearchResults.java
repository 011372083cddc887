/* LorviSearchResults.java: one page of LorviIndex.search: its hits, in order,
 * the count of every matching document, and how the query was read. */
package varnu;

import java.util.Collections;
import java.util.Iterator;
import java.util.List;

public final class LorviSearchResults implements Iterable<LorviHit> {
    private final long total;
    private final long unranked;
    private final String reading;
    private final List<LorviHit> hits;

    LorviSearchResults(long total, long unranked, String reading, List<LorviHit> hits) {
        this.total = total;
        this.unranked = unranked;
        this.reading = reading != null ? reading : "";
        this.hits = Collections.unmodifiableList(hits);
    }

    /** Every document that matches the query, exactly. */
    public long total() { return total; }

    /** Matching documents the index has no ranking data for (indexed by an
     *  older version, until it is rebuilt). */
    public long unranked() { return unranked; }

    /** How the query was read, written back in the query language, so that
     *  a program can show "searched for ...": a forgiving reading mends what
     *  was typed ("(taula" reads as "taula", "a NOT b" as "a -b"); "" when
     *  the query holds no word, which matches nothing. */
    public String reading() { return reading; }

    /** The hits of this page, best first (or newest first). */
    public List<LorviHit> hits() { return hits; }

    @Override
    public Iterator<LorviHit> iterator() { return hits.iterator(); }
}
