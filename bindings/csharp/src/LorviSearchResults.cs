// LorviSearchResults.cs: one page of LorviIndex.Search, copied out of the
// native results: the hits in order (LorviHit: URL, title, source, score,
// date, snippet), the count of every matching document, and how the query
// was read.
using System;
using System.Collections;
using System.Collections.Generic;

namespace Varnu.Lorvi
{
    public sealed class LorviHit
    {
        internal LorviHit(string url, string title, string source, double score, DateTimeOffset? date,
                          string snippet, long[] marks, string markedSnippet, string htmlSnippet)
        {
            Url = url;
            Title = title;
            Source = source;
            Score = score;
            Date = date;
            Snippet = snippet;
            this.marks = marks;
            MarkedSnippet = markedSnippet;
            HtmlSnippet = htmlSnippet;
        }

        readonly long[] marks;

        /// <summary>The document's URL.</summary>
        public string Url { get; }

        /// <summary>The title given at indexing, or an HTML page's own; "" without.</summary>
        public string Title { get; }

        /// <summary>The source given at indexing; "" without.</summary>
        public string Source { get; }

        /// <summary>The BM25 score; higher is better.</summary>
        public double Score { get; }

        /// <summary>The document's date; null when it has none.</summary>
        public DateTimeOffset? Date { get; }

        /// <summary>A window of the document's text around the best passage
        /// ("" unless snippets were asked for).</summary>
        public string Snippet { get; }

        /// <summary>The UTF-8 byte ranges of the matched words in the snippet,
        /// as begin, end, begin, end, ...</summary>
        public long[] Marks => (long[])marks.Clone();

        /// <summary>The snippet with each matched word in [ ].</summary>
        public string MarkedSnippet { get; }

        /// <summary>The snippet HTML-escaped, each matched word in mark elements.</summary>
        public string HtmlSnippet { get; }
    }

    public sealed class LorviSearchResults : IReadOnlyList<LorviHit>
    {
        readonly List<LorviHit> hits;

        internal LorviSearchResults(long total, long unranked, string reading, List<LorviHit> hits)
        {
            Total = total;
            Unranked = unranked;
            Reading = reading;
            this.hits = hits;
        }

        /// <summary>Every document that matches the query, exactly.</summary>
        public long Total { get; }

        /// <summary>Matching documents the index has no ranking data for
        /// (indexed by an older version, until it is rebuilt).</summary>
        public long Unranked { get; }

        /// <summary>How the query was read, written back in the query
        /// language, so that a program can show "searched for ...": a
        /// forgiving reading mends what was typed ("(taula" reads as "taula",
        /// "a NOT b" as "a -b"); "" when the query holds no word, which
        /// matches nothing.</summary>
        public string Reading { get; }

        public int Count => hits.Count;

        public LorviHit this[int index] => hits[index];

        public IEnumerator<LorviHit> GetEnumerator() => hits.GetEnumerator();

        IEnumerator IEnumerable.GetEnumerator() => GetEnumerator();
    }
}
