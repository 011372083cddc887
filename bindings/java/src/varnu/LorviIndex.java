/* LorviIndex.java: one open index for Java programs. It owns the native
 * instance and frees it in close(), so use it in try-with-resources. An
 * instance and its results are used by one thread at a time. */
package varnu;

import java.util.Objects;

public final class LorviIndex implements AutoCloseable {
    /** LORVI_ERROR_NOT_FOUND of varnu/status.h. */
    private static final int STATUS_NOT_FOUND = 6;

    private long handle;

    /** LORVI_OPEN_CREATE_IN_EXISTING of varnu/operations.h. */
    private static final int OPEN_CREATE_IN_EXISTING = 4;

    /** Opens the index in directory, creating the directory (mode 0700) and
     *  the index when they do not exist. A directory that holds other files
     *  and no index is refused (code 19, LORVI_ERROR_NOT_AN_INDEX).
     *  @throws LorviException with status 2 when the index can be neither
     *          created nor opened, 1 when the transducer failed to load */
    public LorviIndex(String directory) throws LorviException {
        this(directory, false);
    }

    /** As LorviIndex(directory); with createInExisting, a new index is made
     *  even in a directory that holds other files. */
    public LorviIndex(String directory, boolean createInExisting) throws LorviException {
        Objects.requireNonNull(directory, "directory");
        long created = varnuJNI.Lorvi_openIndex(directory, createInExisting ? OPEN_CREATE_IN_EXISTING : 0);
        if (created == 0) {
            throw new LorviException("cannot create an index instance for " + directory, 2);
        }
        int status = varnuJNI.Lorvi_error(created, this);
        if (status != 0) {
            String message = varnuJNI.Lorvi_errorMessage(created, this);
            int code = varnuJNI.Lorvi_errorCode(created, this);
            varnuJNI.delete_Lorvi(created);
            if (message == null || message.isEmpty()) {
                message = status == 1 ? "cannot load the Basque transducer" : "cannot open the index in " + directory;
            }
            throw new LorviException(message, status, code);
        }
        handle = created;
    }

    /** Indexes one document; a later document with the same url replaces it.
     *  mime is "text/plain" or "text/html" (parameters such as a charset may
     *  follow). Close or exhaust every LorviResults of this index first.
     *  @throws LorviException (status 2) when the document was not indexed,
     *          for instance for an unsupported or null mime; the index stays open */
    public void index(String url, String text, String mime) throws LorviException {
        Objects.requireNonNull(url, "url");
        Objects.requireNonNull(text, "text");
        int status = varnuJNI.Lorvi_index(openHandle(), this, url, text, mime);
        if (status != 0) {
            String message = varnuJNI.Lorvi_errorMessage(handle, this);
            throw new LorviException(message == null || message.isEmpty() ? "cannot index " + url : message, status,
                                     varnuJNI.Lorvi_errorCode(handle, this));
        }
    }

    /** Indexes one document with properties, as index(url, text, mime): date
     *  (ISO 8601 such as "2024-05-17T10:30:00Z", or Unix seconds), source and
     *  title may each be null. The date orders search(..., true) and filters
     *  date ranges; title and source come back with the hits.
     *  @throws LorviException (status 2, code 2 for an unreadable date or a
     *          value holding '";') when the document was not indexed */
    public void index(String url, String text, String mime, String date, String source, String title)
            throws LorviException {
        Objects.requireNonNull(url, "url");
        Objects.requireNonNull(text, "text");
        int code = varnuJNI.Lorvi_indexWithProperties(openHandle(), this, url, text, mime, date, source, title);
        if (code != 0) {
            String message = varnuJNI.Lorvi_errorMessage(handle, this);
            throw new LorviException(message == null || message.isEmpty() ? "cannot index " + url : message, 2,
                                     code);
        }
    }

    /** Lorvi::LOOKUP_STRICT of varnu/lorvi.h. */
    private static final int LOOKUP_STRICT = 1;

    /** The first limit documents that match query, the most relevant first
     *  (BM25 over lemma keys), with their total count and snippets. The
     *  query is read forgivingly, as a search box reads it. */
    public LorviSearchResults search(String query, long limit) throws LorviException {
        return search(query, limit, 0, false, true, null, null, false);
    }

    /** One page of the documents that match query: skipping offset, at most
     *  limit, the most relevant first or, with newest, the latest first
     *  (undated ones last); only those dated in [from, to] when either is
     *  given (Unix seconds). The query is read forgivingly: an unbalanced
     *  quote or parenthesis closes at the end, an operator without operand
     *  is a blank; reading() says how it was read.
     *  @throws LorviException for a query past a bound or a failed read */
    public LorviSearchResults search(String query, long limit, long offset, boolean newest, boolean snippets,
                                     Long from, Long to) throws LorviException {
        return search(query, limit, offset, newest, snippets, from, to, false);
    }

    /** As search(query, limit, offset, newest, snippets, from, to); with
     *  strict, a malformed query is refused instead of read forgivingly.
     *  @throws LorviException with code 5 (LORVI_ERROR_QUERY_SYNTAX) for a
     *          malformed query under strict, 17 for one past a bound, or the
     *          code of a failed read */
    public LorviSearchResults search(String query, long limit, long offset, boolean newest, boolean snippets,
                                     Long from, Long to, boolean strict) throws LorviException {
        Objects.requireNonNull(query, "query");
        long results = varnuJNI.Lorvi_searchWithFlags(openHandle(), this, query, limit, offset, newest ? 1 : 0,
                                                      snippets, from != null, from != null ? from : 0, to != null,
                                                      to != null ? to : 0, strict ? LOOKUP_STRICT : 0);
        if (results == 0) {
            throw new LorviException(varnuJNI.Lorvi_errorMessage(handle, this), 2,
                                     varnuJNI.Lorvi_errorCode(handle, this));
        }
        try {
            int size = varnuJNI.SearchResults_size(results);
            java.util.List<LorviHit> hits = new java.util.ArrayList<>(size);
            for (int i = 0; i < size; i++) {
                long seconds = varnuJNI.SearchResults_hitDate(results, i);
                hits.add(new LorviHit(varnuJNI.SearchResults_hitString(results, i, 0),
                                      varnuJNI.SearchResults_hitString(results, i, 1),
                                      varnuJNI.SearchResults_hitString(results, i, 2),
                                      varnuJNI.SearchResults_hitScore(results, i),
                                      seconds == Long.MIN_VALUE ? null : java.time.Instant.ofEpochSecond(seconds),
                                      varnuJNI.SearchResults_hitString(results, i, 3),
                                      varnuJNI.SearchResults_hitMarks(results, i),
                                      varnuJNI.SearchResults_hitString(results, i, 4),
                                      varnuJNI.SearchResults_hitString(results, i, 5)));
            }
            return new LorviSearchResults(varnuJNI.SearchResults_total(results),
                                          varnuJNI.SearchResults_unranked(results),
                                          varnuJNI.SearchResults_reading(results), hits);
        } finally {
            varnuJNI.delete_SearchResults(results);
        }
    }

    /** The URLs of the documents that hold a form of every word of query,
     *  in indexing order. Iterate once; the native iterator is freed when the
     *  iteration reaches the end or when the results are closed, whichever
     *  comes first. The results stay usable after this index is closed.
     *  The query is read forgivingly, as a search box reads it: an
     *  unbalanced quote or parenthesis closes at the end, an operator
     *  without operand is a blank, and a query without words matches
     *  nothing.
     *  @throws LorviQueryException (unchecked) when the query is not
     *          answered: past a bound (code 17), or the index could not be
     *          read */
    public LorviResults lookup(String query) {
        return lookup(query, false);
    }

    /** As lookup(query); with strict, a malformed query is refused.
     *  @throws LorviQueryException (unchecked) as lookup(query), and with
     *          code 5 for a malformed query under strict (the message says
     *          what is wrong and at which character) */
    public LorviResults lookup(String query, boolean strict) {
        Objects.requireNonNull(query, "query");
        long iterator = varnuJNI.Lorvi_lookupWithFlags(openHandle(), this, query, strict ? LOOKUP_STRICT : 0);
        if (iterator == 0) {
            throw new IllegalStateException("the index is closed");
        }
        if (varnuJNI.ResultIterator_status(iterator, this) != 0) {
            int code = varnuJNI.ResultIterator_errorCode(iterator, this);
            String message = varnuJNI.ResultIterator_errorMessage(iterator, this);
            varnuJNI.delete_ResultIterator(iterator);
            throw new LorviQueryException(message == null || message.isEmpty() ? "cannot answer the query" : message,
                                          code);
        }
        return new LorviResults(iterator);
    }

    /** Removes the document with this url and everything filed for it, in
     *  one transaction: later lookups do not find it.
     *  @return true when it was removed, false when no document has the url
     *  @throws LorviException with a status of varnu/status.h (such as 12,
     *          a store failure) when the removal failed; the document stays */
    public boolean remove(String url) throws LorviException {
        Objects.requireNonNull(url, "url");
        int status = varnuJNI.Lorvi_remove(openHandle(), this, url);
        if (status == STATUS_NOT_FOUND) {
            return false;
        }
        if (status != 0) {
            throw new LorviException("cannot remove " + url, status);
        }
        return true;
    }

    /** What one indexDirectory run did, file by file. */
    public static final class DirectoryReport {
        /** Files filed that this folder and base URL had not filed before. */
        public final long added;
        /** Files whose size, time or content changed, filed again. */
        public final long changed;
        /** Documents of files gone from the folder, removed. */
        public final long removed;
        /** Files left as they were filed. */
        public final long unchanged;
        /** Files and folders that could not be read or filed. */
        public final long failed;

        DirectoryReport(long[] counts) {
            added = counts[1];
            changed = counts[2];
            removed = counts[3];
            unchanged = counts[4];
            failed = counts[5];
        }
    }

    /** Walks the folder at path and files its .html, .htm and .txt files
     *  (not hidden ones) under baseUrl followed by their path below it,
     *  percent-encoded, or without a baseUrl (null) under the folder's path
     *  joined with theirs. Run again, it skips the files whose size, time
     *  and content hash did not change, files again those that did, and
     *  removes the documents of files gone from the folder that this folder
     *  and base URL filed.
     *  @param source the source of every document filed, or null
     *  @throws LorviException with a status of varnu/status.h when the walk
     *          could not be made (path is not a folder, a store failure) */
    public DirectoryReport indexDirectory(String path, String baseUrl, String source) throws LorviException {
        Objects.requireNonNull(path, "path");
        long[] counts = varnuJNI.Lorvi_indexDirectory(openHandle(), this, path, baseUrl, source);
        if (counts == null) {
            throw new OutOfMemoryError("lorvi: no room for the report of the walk");
        }
        if (counts[0] != 0) {
            String message = varnuJNI.Lorvi_errorMessage(openHandle(), this);
            throw new LorviException(message == null || message.isEmpty() ? "cannot walk " + path : message,
                                     (int) counts[0]);
        }
        return new DirectoryReport(counts);
    }

    /** Deletes what removed and replaced documents left behind (indexes of
     *  older versions keep them) and gives the free pages of the index file
     *  back to the file system. Other processes may search and index
     *  meanwhile.
     *  @throws LorviException with a status of varnu/status.h on failure */
    public void compact() throws LorviException {
        int status = varnuJNI.Lorvi_compact(openHandle(), this);
        if (status != 0) {
            throw new LorviException("cannot compact the index", status);
        }
    }

    /** Begins a batch: index() and remove() go into it, and nothing of it is
     *  stored until commitBatch(), much faster than one document at a time.
     *  abortBatch(), a failure, or closing the index undoes it.
     *  @throws LorviException whose code is a status of varnu/status.h (18
     *          when a batch is open already) */
    public void beginBatch() throws LorviException {
        batch(0, "cannot begin a batch");
    }

    /** Commits the open batch as a whole.
     *  @throws LorviException when it failed: nothing of it is stored */
    public void commitBatch() throws LorviException {
        batch(1, "cannot commit the batch");
    }

    /** Undoes the open batch.
     *  @throws LorviException (code 1) when no batch is open */
    public void abortBatch() throws LorviException {
        batch(2, "no batch is open");
    }

    private void batch(int operation, String failure) throws LorviException {
        long open = openHandle();
        int status = varnuJNI.Lorvi_batch(open, this, operation);
        if (status != 0) {
            String message = varnuJNI.Lorvi_errorCode(open, this) == status ? varnuJNI.Lorvi_errorMessage(open, this)
                                                                             : null;
            throw new LorviException(message == null || message.isEmpty() ? failure : message, 2, status);
        }
    }

    /** Whether close() has not been called yet. */
    public boolean isOpen() {
        return handle != 0;
    }

    /** Closes the index and frees the native instance. Idempotent. */
    @Override
    public void close() {
        long closing = handle;
        handle = 0;
        varnuJNI.delete_Lorvi(closing);
    }

    private long openHandle() {
        if (handle == 0) {
            throw new IllegalStateException("the index is closed");
        }
        return handle;
    }
}
