/* LorviHit.java: one document found by LorviIndex.search, copied out of the
 * native results: URL, title, source, score, date and snippet. */
package varnu;

import java.time.Instant;
import java.util.Optional;

public final class LorviHit {
    private final String url;
    private final String title;
    private final String source;
    private final double score;
    private final Instant date;
    private final String snippet;
    private final long[] marks;
    private final String markedSnippet;
    private final String htmlSnippet;

    LorviHit(String url, String title, String source, double score, Instant date, String snippet, long[] marks,
             String markedSnippet, String htmlSnippet) {
        this.url = url;
        this.title = title;
        this.source = source;
        this.score = score;
        this.date = date;
        this.snippet = snippet;
        this.marks = marks;
        this.markedSnippet = markedSnippet;
        this.htmlSnippet = htmlSnippet;
    }

    /** The document's URL. */
    public String url() { return url; }

    /** The title given at indexing, or an HTML page's own; "" without. */
    public String title() { return title; }

    /** The source given at indexing; "" without. */
    public String source() { return source; }

    /** The BM25 score; higher is better. */
    public double score() { return score; }

    /** The document's date, empty when it has none. */
    public Optional<Instant> date() { return Optional.ofNullable(date); }

    /** A window of the document's text around the best passage ("" unless
     *  snippets were asked for). */
    public String snippet() { return snippet; }

    /** The UTF-8 byte ranges of the matched words in the snippet, as
     *  begin, end, begin, end, ... */
    public long[] marks() { return marks.clone(); }

    /** The snippet with each matched word in [ ]. */
    public String markedSnippet() { return markedSnippet; }

    /** The snippet HTML-escaped, each matched word in mark elements. */
    public String htmlSnippet() { return htmlSnippet; }
}
