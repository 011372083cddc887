// LorviIndex.cs: one open index for C# programs. It owns the native instance
// and frees it in Dispose(), so hold it in a using statement. An index and its
// results are used by one thread at a time.
using System;
using System.Collections.Generic;

namespace Varnu.Lorvi
{
    public sealed class LorviIndex : IDisposable
    {
        // LORVI_ERROR_NOT_FOUND of varnu/status.h.
        private const int StatusNotFound = 6;

        private IntPtr handle;

        // LORVI_OPEN_CREATE_IN_EXISTING of varnu/operations.h.
        private const uint OpenCreateInExisting = 4;

        /// <summary>Opens the index in <paramref name="directory"/>, creating
        /// the directory (mode 0700) and the index when they do not exist. A
        /// directory that holds other files and no index is refused (code 19,
        /// LORVI_ERROR_NOT_AN_INDEX) unless <paramref name="createInExisting"/>
        /// is true.</summary>
        /// <exception cref="LorviException">Status 2 when the index can be
        /// neither created nor opened, 1 when the transducer failed to load.</exception>
        public LorviIndex(string directory, bool createInExisting = false)
        {
            if (directory == null) throw new ArgumentNullException(nameof(directory));
            IntPtr created = NativeMethods.CSharp_Lorvi_openIndex(directory, createInExisting ? OpenCreateInExisting : 0u);
            NativeMethods.ThrowPending();
            if (created == IntPtr.Zero)
                throw new LorviException("cannot create an index instance for " + directory, 2);
            int status = NativeMethods.CSharp_Lorvi_error(created);
            if (status != 0)
            {
                string message = NativeMethods.ErrorMessage(created);
                int code = NativeMethods.CSharp_Lorvi_errorCode(created);
                NativeMethods.CSharp_delete_Lorvi(created);
                if (message.Length == 0)
                    message = status == 1 ? "cannot load the Basque transducer" : "cannot open the index in " + directory;
                throw new LorviException(message, status, code);
            }
            handle = created;
        }

        /// <summary>Whether Dispose() has not been called yet.</summary>
        public bool IsOpen => handle != IntPtr.Zero;

        /// <summary>Indexes one document; a later document with the same url
        /// replaces it. <paramref name="mime"/> is "text/plain" or "text/html"
        /// (parameters such as a charset may follow). Dispose or finish every
        /// enumeration of this index's results first.</summary>
        /// <exception cref="LorviException">Status 2 when the document was not
        /// indexed, for instance for an unsupported or null mime; the index
        /// stays open.</exception>
        public void Index(string url, string text, string mime)
        {
            if (url == null) throw new ArgumentNullException(nameof(url));
            if (text == null) throw new ArgumentNullException(nameof(text));
            int status = NativeMethods.CSharp_Lorvi_index(OpenHandle(), url, text, mime);
            NativeMethods.ThrowPending();
            if (status != 0)
            {
                string message = NativeMethods.ErrorMessage(handle);
                throw new LorviException(message.Length == 0 ? "cannot index " + url : message, status,
                                         NativeMethods.CSharp_Lorvi_errorCode(handle));
            }
        }

        /// <summary>Indexes one document with properties, as Index(url, text,
        /// mime): <paramref name="date"/> (ISO 8601 such as
        /// "2024-05-17T10:30:00Z", or Unix seconds), <paramref name="source"/>
        /// and <paramref name="title"/> may each be null. The date orders
        /// newest-first searches and filters date ranges; title and source
        /// come back with the hits.</summary>
        /// <exception cref="LorviException">Status 2 when the document was not
        /// indexed (code 2 for an unreadable date or a value holding '";').</exception>
        public void Index(string url, string text, string mime, string date, string source, string title)
        {
            if (url == null) throw new ArgumentNullException(nameof(url));
            if (text == null) throw new ArgumentNullException(nameof(text));
            int code = NativeMethods.CSharp_Lorvi_indexWithProperties(OpenHandle(), url, text, mime, date, source,
                                                                      title);
            NativeMethods.ThrowPending();
            if (code != 0)
            {
                string message = NativeMethods.ErrorMessage(handle);
                throw new LorviException(message.Length == 0 ? "cannot index " + url : message, 2, code);
            }
        }

        /// <summary>As the Search below, reading forgivingly; kept for
        /// assemblies built before it took <c>strict</c>.</summary>
        public LorviSearchResults Search(string query, int limit, int offset, bool newest, bool snippets,
                                         DateTimeOffset? from, DateTimeOffset? to)
        {
            return Search(query, limit, offset, newest, snippets, from, to, false);
        }

        /// <summary>Lorvi::LOOKUP_STRICT of varnu/lorvi.h.</summary>
        const int LookupStrict = 1;

        /// <summary>One page of the documents that match
        /// <paramref name="query"/>: skipping <paramref name="offset"/>, at most
        /// <paramref name="limit"/>, the most relevant first (BM25 over lemma
        /// keys) or, with <paramref name="newest"/>, the latest first (undated
        /// ones last); only those dated in [from, to] when either is
        /// given. The query is read forgivingly, as a search box reads it (an
        /// unbalanced quote or parenthesis closes at the end, an operator
        /// without operand is a blank) unless <paramref name="strict"/>, which
        /// refuses a malformed one; <see cref="LorviSearchResults.Reading"/>
        /// says how it was read.</summary>
        /// <exception cref="LorviException">Code 5 (LORVI_ERROR_QUERY_SYNTAX)
        /// for a malformed query under <paramref name="strict"/>, 17 for one
        /// past a bound, or the code of a failed read.</exception>
        public LorviSearchResults Search(string query, int limit = 10, int offset = 0, bool newest = false,
                                         bool snippets = true, DateTimeOffset? from = null,
                                         DateTimeOffset? to = null, bool strict = false)
        {
            if (query == null) throw new ArgumentNullException(nameof(query));
            IntPtr results = NativeMethods.CSharp_Lorvi_searchWithFlags(OpenHandle(), query, limit, offset,
                newest ? 1 : 0, snippets ? 1 : 0, from.HasValue ? 1 : 0,
                from.HasValue ? from.Value.ToUnixTimeSeconds() : 0, to.HasValue ? 1 : 0,
                to.HasValue ? to.Value.ToUnixTimeSeconds() : 0, strict ? LookupStrict : 0);
            NativeMethods.ThrowPending();
            if (results == IntPtr.Zero)
                throw new LorviException(NativeMethods.ErrorMessage(handle), 2,
                                         NativeMethods.CSharp_Lorvi_errorCode(handle));
            try
            {
                int size = NativeMethods.CSharp_SearchResults_size(results);
                var hits = new List<LorviHit>(size);
                for (int i = 0; i < size; i++)
                {
                    long seconds = NativeMethods.CSharp_SearchResults_hitDate(results, i);
                    int markValues = NativeMethods.CSharp_SearchResults_hitMarkCount(results, i);
                    var marks = new long[markValues];
                    for (int k = 0; k < markValues; k++)
                        marks[k] = NativeMethods.CSharp_SearchResults_hitMark(results, i, k);
                    hits.Add(new LorviHit(NativeMethods.HitString(results, i, 0), NativeMethods.HitString(results, i, 1),
                                          NativeMethods.HitString(results, i, 2),
                                          NativeMethods.CSharp_SearchResults_hitScore(results, i),
                                          seconds == long.MinValue
                                              ? (DateTimeOffset?)null
                                              : DateTimeOffset.FromUnixTimeSeconds(seconds),
                                          NativeMethods.HitString(results, i, 3), marks,
                                          NativeMethods.HitString(results, i, 4), NativeMethods.HitString(results, i, 5)));
                }
                return new LorviSearchResults((long)NativeMethods.CSharp_SearchResults_total(results),
                                              (long)NativeMethods.CSharp_SearchResults_unranked(results),
                                              NativeMethods.Reading(results), hits);
            }
            finally
            {
                NativeMethods.CSharp_delete_SearchResults(results);
            }
        }

        /// <summary>The URLs of the documents that hold a form of every word of
        /// <paramref name="query"/>, in indexing order. Enumerate once; the
        /// native iterator is freed when the enumeration ends or is disposed
        /// (foreach does both), or when the results are disposed. The results
        /// stay usable after this index is disposed. The query is read
        /// forgivingly, as a search box reads it: an unbalanced quote or
        /// parenthesis closes at the end, an operator without operand is a
        /// blank, and a query without words matches nothing.</summary>
        /// <exception cref="LorviQueryException">When the query is not
        /// answered: past a bound (Code 17), or the index could not be
        /// read.</exception>
        public LorviResults Lookup(string query)
        {
            return Lookup(query, false);
        }

        /// <summary>As <see cref="Lookup(string)"/>; with
        /// <paramref name="strict"/>, a malformed query is refused.</summary>
        /// <exception cref="LorviQueryException">As Lookup(query), and Code 5
        /// for a malformed query under <paramref name="strict"/> (the message
        /// says what is wrong and at which character).</exception>
        public LorviResults Lookup(string query, bool strict)
        {
            if (query == null) throw new ArgumentNullException(nameof(query));
            IntPtr iterator = NativeMethods.CSharp_Lorvi_lookupWithFlags(OpenHandle(), query,
                                                                         strict ? LookupStrict : 0);
            NativeMethods.ThrowPending();
            if (iterator == IntPtr.Zero) throw new ObjectDisposedException(nameof(LorviIndex));
            int status = NativeMethods.CSharp_ResultIterator_status(iterator);
            NativeMethods.ThrowPending();
            if (status != 0)
            {
                int code = NativeMethods.CSharp_ResultIterator_errorCode(iterator);
                string message = NativeMethods.IteratorErrorMessage(iterator);
                NativeMethods.CSharp_delete_ResultIterator(iterator);
                throw new LorviQueryException(message.Length == 0 ? "cannot answer the query" : message, code);
            }
            return new LorviResults(iterator);
        }

        /// <summary>Removes the document with this url and everything filed
        /// for it, in one transaction: later lookups do not find it.</summary>
        /// <returns>True when it was removed, false when no document has the url.</returns>
        /// <exception cref="LorviException">A status of varnu/status.h (such as
        /// 12, a store failure) when the removal failed; the document stays.</exception>
        public bool Remove(string url)
        {
            if (url == null) throw new ArgumentNullException(nameof(url));
            int status = NativeMethods.CSharp_Lorvi_remove(OpenHandle(), url);
            NativeMethods.ThrowPending();
            if (status == StatusNotFound) return false;
            if (status != 0) throw new LorviException("cannot remove " + url, status);
            return true;
        }

        /// <summary>What one IndexDirectory run did, file by file.</summary>
        public sealed class DirectoryReport
        {
            /// <summary>Files filed that this folder and base URL had not filed before.</summary>
            public long Added { get; }
            /// <summary>Files whose size, time or content changed, filed again.</summary>
            public long Changed { get; }
            /// <summary>Documents of files gone from the folder, removed.</summary>
            public long Removed { get; }
            /// <summary>Files left as they were filed.</summary>
            public long Unchanged { get; }
            /// <summary>Files and folders that could not be read or filed.</summary>
            public long Failed { get; }

            internal DirectoryReport(long[] counts)
            {
                Added = counts[0];
                Changed = counts[1];
                Removed = counts[2];
                Unchanged = counts[3];
                Failed = counts[4];
            }
        }

        /// <summary>Walks the folder at path and files its .html, .htm and
        /// .txt files (not hidden ones) under baseUrl followed by their path
        /// below it, percent-encoded, or without a baseUrl (null) under the
        /// folder's path joined with theirs. Run again, it skips the files
        /// whose size, time and content hash did not change, files again
        /// those that did, and removes the documents of files gone from the
        /// folder that this folder and base URL filed. source (may be null)
        /// is the source of every document filed.</summary>
        /// <exception cref="LorviException">A status of varnu/status.h when the
        /// walk could not be made (path is not a folder, a store failure).</exception>
        public DirectoryReport IndexDirectory(string path, string baseUrl, string source = null)
        {
            if (path == null) throw new ArgumentNullException(nameof(path));
            var counts = new long[5];
            int status = NativeMethods.CSharp_Lorvi_indexDirectory(OpenHandle(), path, baseUrl, source, counts);
            NativeMethods.ThrowPending();
            if (status != 0)
            {
                string message = NativeMethods.ErrorMessage(handle);
                throw new LorviException(message.Length == 0 ? "cannot walk " + path : message, 2, status);
            }
            return new DirectoryReport(counts);
        }

        /// <summary>Deletes what removed and replaced documents left behind
        /// (indexes of older versions keep them) and gives the free pages of
        /// the index file back to the file system. Other processes may search
        /// and index meanwhile.</summary>
        /// <exception cref="LorviException">A status of varnu/status.h on failure.</exception>
        public void Compact()
        {
            int status = NativeMethods.CSharp_Lorvi_compact(OpenHandle());
            NativeMethods.ThrowPending();
            if (status != 0) throw new LorviException("cannot compact the index", status);
        }

        /// <summary>Begins a batch: Index and Remove go into it, and nothing of
        /// it is stored until <see cref="CommitBatch"/>, much faster than one
        /// document at a time. AbortBatch, a failure, or disposing the index
        /// undoes it.</summary>
        /// <exception cref="LorviException">Code is a status of varnu/status.h
        /// (18 when a batch is open already).</exception>
        public void BeginBatch() => Batch(0, "cannot begin a batch");

        /// <summary>Commits the open batch as a whole.</summary>
        /// <exception cref="LorviException">It failed: nothing of it is stored.</exception>
        public void CommitBatch() => Batch(1, "cannot commit the batch");

        /// <summary>Undoes the open batch.</summary>
        /// <exception cref="LorviException">Code 1 when no batch is open.</exception>
        public void AbortBatch() => Batch(2, "no batch is open");

        private void Batch(int operation, string failure)
        {
            IntPtr open = OpenHandle();
            int status = NativeMethods.CSharp_Lorvi_batch(open, operation);
            NativeMethods.ThrowPending();
            if (status == 0) return;
            string message = NativeMethods.CSharp_Lorvi_errorCode(open) == status
                ? NativeMethods.ErrorMessage(open) : null;
            throw new LorviException(string.IsNullOrEmpty(message) ? failure : message, 2, status);
        }

        /// <summary>Closes the index and frees the native instance. Idempotent.</summary>
        public void Dispose()
        {
            IntPtr closing = handle;
            handle = IntPtr.Zero;
            NativeMethods.CSharp_delete_Lorvi(closing);
        }

        private IntPtr OpenHandle()
        {
            if (handle == IntPtr.Zero) throw new ObjectDisposedException(nameof(LorviIndex));
            return handle;
        }
    }
}
