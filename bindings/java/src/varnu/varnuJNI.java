/* varnuJNI.java: the native methods of liblorvi_java.so, one per operation of
 * the core's Lorvi and ResultIterator objects. Handles are native addresses in a
 * long (0 for none); LorviIndex and LorviResults own them and are the API to use. */
package varnu;

public final class varnuJNI {
    /** System property naming the native library file to load instead of
     *  searching java.library.path for liblorvi_java.so. */
    public static final String LIBRARY_PROPERTY = "varnu.lorvi.library";

    static {
        String path = System.getProperty(LIBRARY_PROPERTY);
        if (path != null && !path.isEmpty()) {
            System.load(path);
        } else {
            System.loadLibrary("lorvi_java");
        }
    }

    private varnuJNI() {}

    /** A new instance over directory, or 0 when none could be made. The caller
     *  frees it with delete_Lorvi. An instance that failed to open is returned
     *  too: Lorvi_error says why. */
    public static final native long Lorvi_createInstance(String directory);
    public static final native long Lorvi_openIndex(String directory, int options);

    /** Closes and frees the instance; 0 does nothing. */
    public static final native void delete_Lorvi(long handle);

    /** 0 open, 1 the transducer failed to load, 2 the index failed to open. */
    public static final native int Lorvi_error(long handle, Object owner);

    /** The named code (varnu/status.h) of the last failure, 0 after a success. */
    public static final native int Lorvi_errorCode(long handle, Object owner);

    /** The English message of the last failure, "" after a success. */
    public static final native String Lorvi_errorMessage(long handle, Object owner);

    /** 0 when the document was indexed, 2 on failure (text must not be null). */
    public static final native int Lorvi_index(long handle, Object owner, String url, String text, String mime);

    /** A new result iterator (freed with delete_ResultIterator), or 0 when the
     *  instance is closed. query must not be null. The query is read
     *  forgivingly: only one past a bound gives an iterator whose status is 2. */
    public static final native long Lorvi_lookup(long handle, Object owner, String query);

    /** As Lorvi_lookup, with flags: 0 reads the query forgivingly, 1
     *  (LOOKUP_STRICT) strictly, refusing a malformed one. */
    public static final native long Lorvi_lookupWithFlags(long handle, Object owner, String query, int flags);

    /** Removes the document with url: a status of varnu/status.h, 0 removed,
     *  6 no document has the url (url must not be null). */
    public static final native int Lorvi_remove(long handle, Object owner, String url);

    /** Purges what removed documents left and gives free pages back: a status
     *  of varnu/status.h, 0 on success. */
    public static final native int Lorvi_compact(long handle, Object owner);

    /** Begins (operation 0), commits (1) or aborts (2) a batch: a status of
     *  varnu/status.h, 0 on success. */
    public static final native int Lorvi_batch(long handle, Object owner, int operation);

    /** Gives up the instance's hold on the index; idempotent. */
    public static final native void Lorvi_close(long handle, Object owner);

    /** The next URL, or null at the end (and on every call after it). */
    public static final native String ResultIterator_next(long handle, Object owner);

    /** 0 when the query is being answered, 2 when it was refused at the
     *  lookup (then next returns null at once). */
    public static final native int ResultIterator_status(long handle, Object owner);

    /** The named code (varnu/status.h) behind ResultIterator_status: 0, or
     *  5 a malformed query (strict reading), 17 a bound passed, a store code. */
    public static final native int ResultIterator_errorCode(long handle, Object owner);

    /** The English message saying what is wrong with the query, "" when
     *  nothing is. */
    public static final native String ResultIterator_errorMessage(long handle, Object owner);

    /** Releases the iterator's cursors and its hold on the index; idempotent. */
    public static final native void ResultIterator_close(long handle, Object owner);

    /** Closes and frees the iterator; 0 does nothing. */
    public static final native void delete_ResultIterator(long handle);

    /** Ranked search: a new native result set (freed with delete_SearchResults),
     *  or 0 when the query was not answered (Lorvi_errorCode says why). order
     *  0 is relevance, 1 newest first; dates are Unix seconds. The query is
     *  read forgivingly. */
    public static final native long Lorvi_search(long handle, Object owner, String query, long limit, long offset,
                                                 int order, boolean snippets, boolean hasFrom, long from,
                                                 boolean hasTo, long to);

    /** As Lorvi_search, with flags as Lorvi_lookupWithFlags: 0 forgiving,
     *  1 strict. */
    public static final native long Lorvi_searchWithFlags(long handle, Object owner, String query, long limit,
                                                          long offset, int order, boolean snippets, boolean hasFrom,
                                                          long from, boolean hasTo, long to, int flags);

    /** Frees a result set; 0 does nothing. */
    public static final native void delete_SearchResults(long results);

    /** Every matching document, exactly. */
    public static final native long SearchResults_total(long results);

    /** Matching documents without ranking data (until a rebuild). */
    public static final native long SearchResults_unranked(long results);

    /** How the query was read, in the query language; "" when it holds no
     *  word. */
    public static final native String SearchResults_reading(long results);

    /** The hits of the page. */
    public static final native int SearchResults_size(long results);

    /** A text of hit i: field 0 url, 1 title, 2 source, 3 snippet,
     *  4 snippet with marks in [ ], 5 snippet as HTML. */
    public static final native String SearchResults_hitString(long results, int i, int field);

    /** The BM25 score of hit i. */
    public static final native double SearchResults_hitScore(long results, int i);

    /** The date of hit i in Unix seconds, Long.MIN_VALUE when undated. */
    public static final native long SearchResults_hitDate(long results, int i);

    /** The byte ranges of the snippet's marks: begin, end, begin, end, ... */
    public static final native long[] SearchResults_hitMarks(long results, int i);

    /** Indexes a document with a date (ISO 8601 or Unix seconds), a source and
     *  a title, each may be null: a named code of varnu/status.h, 0 on success. */
    public static final native int Lorvi_indexWithProperties(long handle, Object owner, String url, String text,
                                                             String mime, String date, String source, String title);

    /** Walks the folder at path into the index: {status of varnu/status.h,
     *  added, changed, removed, unchanged, failed}; baseUrl and source may be null. */
    public static final native long[] Lorvi_indexDirectory(long handle, Object owner, String path, String baseUrl,
                                                           String source);
}
