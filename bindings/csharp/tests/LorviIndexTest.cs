// LorviIndexTest.cs: runs the managed API of Varnu.Lorvi.dll on mono:
// exceptions, foreach and using, the release of the native iterator, UTF-8.
// Usage: mono LorviIndexTest.exe (beside Varnu.Lorvi.dll and its .config)
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using Varnu.Lorvi;

using static TestRunner;

static class LorviIndexTest
{
    const string HouseUrl = "https://adibidea.eus/etxea";
    const string HouseText = "Etxean gaude.";
    const string BookUrl = "https://adibidea.eus/liburua";
    const string BookText = "Liburua irakurri dut.";

    static LorviIndex OpenWithTwoDocuments()
    {
        var index = new LorviIndex(NewIndexDirectory());
        index.Index(HouseUrl, HouseText, "text/plain");
        index.Index(BookUrl, "<html><head><title>Liburua</title></head><body>" + BookText + "</body></html>",
                    "text/html");
        return index;
    }

    static void ForeachFreesAtTheEnd()
    {
        using (LorviIndex index = OpenWithTwoDocuments())
        {
            var cases = new[] { new[] { "etxe", HouseUrl }, new[] { "liburu", BookUrl } };
            foreach (string[] c in cases)
            {
                LorviResults results = index.Lookup(c[0]);
                var urls = new List<string>();
                foreach (string url in results) urls.Add(url);
                ExpectSequence(new[] { c[1] }, urls, "foreach over '" + c[0] + "'");
                ExpectTrue(results.IsClosed, "the native iterator is freed at the end of '" + c[0] + "'");
            }
            using (LorviResults none = index.Lookup("itsaso"))
            {
                IEnumerator<string> enumerator = none.GetEnumerator();
                ExpectTrue(!enumerator.MoveNext(), "a query without results");
                ExpectTrue(!enumerator.MoveNext(), "MoveNext stays false");
            }
            ExpectSequence(new[] { HouseUrl }, index.Lookup("etxeak").ToList(), "LINQ over the results");
        }
    }

    static void EarlyExitReleasesTheCursors()
    {
        using (var index = new LorviIndex(NewIndexDirectory()))
        {
            for (int i = 1; i <= 3; i++) index.Index("etxe-" + i, "Etxean gaude " + i + ".", "text/plain");
            LorviResults results = index.Lookup("etxe");
            string first = null;
            foreach (string url in results)
            {
                first = url;
                break;
            }
            ExpectEqual("etxe-1", first, "first result");
            ExpectTrue(results.IsClosed, "leaving foreach freed the native iterator");
            // An iterator left open would hold read cursors that block this write.
            index.Index("etxe-4", "Etxera goaz.", "text/plain");
            ExpectSequence(new[] { "etxe-1", "etxe-2", "etxe-3", "etxe-4" }, index.Lookup("etxe").ToList(),
                           "all results after the write");
            ExpectThrows<InvalidOperationException>(() => results.GetEnumerator(), "enumerating the results again");
        }
    }

    static void ResultsEnumerateOnceAndOutliveTheIndex()
    {
        LorviResults results;
        using (LorviIndex index = OpenWithTwoDocuments()) results = index.Lookup("etxe");
        using (results)
        {
            IEnumerator<string> enumerator = results.GetEnumerator();
            ExpectThrows<InvalidOperationException>(() => results.GetEnumerator(), "a second enumeration");
            ExpectTrue(enumerator.MoveNext(), "a result after the index was disposed");
            ExpectEqual(HouseUrl, enumerator.Current, "that result");
            ExpectTrue(!enumerator.MoveNext(), "one result only");
        }
        using (LorviIndex index = OpenWithTwoDocuments())
        {
            LorviResults disposed = index.Lookup("etxe");
            disposed.Dispose();
            disposed.Dispose();
            ExpectTrue(disposed.IsClosed, "disposed results are closed");
            ExpectThrows<ObjectDisposedException>(() => disposed.GetEnumerator(), "enumerating disposed results");
        }
    }

    static void Utf8CrossesBothWays()
    {
        using (var index = new LorviIndex(NewIndexDirectory()))
        {
            string url = "https://adibidea.eus/dokumentua-ñ-€-𝄞";
            index.Index(url, "Etxe zaharra, ñandú €.", "text/plain");
            ExpectSequence(new[] { url }, index.Lookup("etxe"), "a non-ASCII url comes back unchanged");
        }
    }

    static void FailuresRaise()
    {
        string missingParent = Path.Combine(Scratch, "no-such-parent", "index");
        LorviException notOpened = ExpectThrows<LorviException>(() => new LorviIndex(missingParent),
                                                                "opening under a missing parent");
        ExpectEqual(2, notOpened.Status, "status of the failed open");
        ExpectEqual(7, notOpened.Code, "named code of the failed open (LORVI_ERROR_NO_INDEX)");
        ExpectEqual(true, notOpened.Message.Contains(missingParent), "the message names the directory");

        string documents = Path.Combine(Scratch, "documents");
        Directory.CreateDirectory(documents);
        File.WriteAllText(Path.Combine(documents, "letter.txt"), "Kaixo.");
        LorviException otherFiles = ExpectThrows<LorviException>(() => new LorviIndex(documents),
                                                                 "opening a directory of other files");
        ExpectEqual(19, otherFiles.Code, "named code of a directory of other files (LORVI_ERROR_NOT_AN_INDEX)");
        using (var made = new LorviIndex(documents, true))
            made.Index(HouseUrl, HouseText, "text/plain");

        var index = new LorviIndex(NewIndexDirectory());
        foreach (string mime in new[] { null, "application/pdf", "" })
        {
            LorviException failed = ExpectThrows<LorviException>(() => index.Index(HouseUrl, HouseText, mime),
                                                                 "index with mime " + (mime ?? "null"));
            ExpectEqual(2, failed.Status, "status of index with mime " + (mime ?? "null"));
            ExpectEqual(2, failed.Code, "named code of index with mime " + (mime ?? "null"));
            ExpectEqual(true, failed.Message.Contains("MIME type"), "the message says why: " + failed.Message);
        }
        LorviException emptyUrl = ExpectThrows<LorviException>(() => index.Index("", HouseText, "text/plain"),
                                                               "index with an empty URL");
        ExpectEqual(1, emptyUrl.Code, "named code of an empty URL (LORVI_ERROR_ARGUMENT)");
        ExpectEqual(true, emptyUrl.Message.Contains("URL is empty"), "the message says why: " + emptyUrl.Message);
        ExpectThrows<ArgumentNullException>(() => index.Index(HouseUrl, null, "text/plain"), "null text");
        ExpectThrows<ArgumentNullException>(() => index.Lookup(null), "null query");
        index.Index(HouseUrl, HouseText, "text/plain; charset=utf-8");
        ExpectSequence(new[] { HouseUrl }, index.Lookup("etxe"), "the index stays usable after failures");

        index.Dispose();
        index.Dispose();
        ExpectTrue(!index.IsOpen, "disposed");
        ExpectThrows<ObjectDisposedException>(() => index.Index(BookUrl, BookText, "text/plain"), "index after Dispose");
        ExpectThrows<ObjectDisposedException>(() => index.Lookup("etxe"), "lookup after Dispose");
    }

    static void WordRuleAndQueryLanguage()
    {
        using (var index = new LorviIndex(NewIndexDirectory()))
        {
            index.Index("iruna", "Iruñean bizi naiz.", "text/plain");
            index.Index("koadroa", "Ireki elkarrizketa-koadroa eta sakatu F5.", "text/plain");
            index.Index("datuak", "Sortu datu-taulak 2024an.", "text/plain");
            index.Index("taula", "Taula bat eta zutabe bat.", "text/plain");
            var cases = new[] {
                new[] { "Iruñea", "iruna" },
                new[] { "elkarrizketa", "koadroa" },
                new[] { "datu-taula", "datuak" },
                new[] { "F5", "koadroa" },
                new[] { "2024", "datuak" },
                new[] { "taula -zutabe", "datuak" },
                new[] { "taula OR F5", "koadroa", "datuak", "taula" },
                new[] { "\"zutabe bat\"", "taula" },
                new[] { "\"bat zutabe\"" },
                new[] { "tau*", "taula" },
            };
            foreach (string[] c in cases)
                ExpectSequence(c.Skip(1).ToArray(), index.Lookup(c[0]).ToList(), "lookup of '" + c[0] + "'");
        }
    }

    // Under a strict reading, a malformed query raises at the lookup with its
    // code and message; a query past a bound raises under either reading.
    // The index stays usable and good queries still enumerate.
    static void MalformedQueryRaises()
    {
        using (LorviIndex index = OpenWithTwoDocuments())
        {
            var cases = new[] {
                new[] { "(etxe", "unbalanced parenthesis: '(' at character 1 is not closed" },
                new[] { "etxe)", "')' at character 5 has no '(' before it" },
                new[] { "\"etxe", "unbalanced quote" },
                new[] { "OR etxe", "'OR' at character 1 needs" },
                new[] { "-etxe", "only exclusions" },
            };
            foreach (string[] c in cases)
            {
                LorviQueryException refused = ExpectThrows<LorviQueryException>(() => index.Lookup(c[0], true),
                                                                                "strict lookup of '" + c[0] + "'");
                ExpectEqual(5, refused.Code, "code of '" + c[0] + "' (LORVI_ERROR_QUERY_SYNTAX)");
                ExpectEqual(2, refused.Status, "status of '" + c[0] + "'");
                ExpectTrue(refused.QueryMessage.Contains(c[1]), "the message of '" + c[0] + "' says why: " + refused.QueryMessage);
                ExpectTrue(refused.Message.Contains(refused.QueryMessage), "Message holds the library's message");
            }
            string overlong = string.Concat(Enumerable.Repeat("etxe ", 4000));
            foreach (bool strict in new[] { false, true })
            {
                LorviException tooLong = ExpectThrows<LorviQueryException>(() => index.Lookup(overlong, strict),
                                                                           "an overlong query, strict " + strict);
                ExpectEqual(17, tooLong.Code, "code of an overlong query (LORVI_ERROR_LIMIT), strict " + strict);
            }
            ExpectThrows<LorviQueryException>(() => index.Lookup(overlong), "an overlong query by default");
            LorviException tooLongSearch = ExpectThrows<LorviException>(() => index.Search(overlong),
                                                                        "an overlong search");
            ExpectEqual(17, tooLongSearch.Code, "code of an overlong search (LORVI_ERROR_LIMIT)");
            ExpectSequence(new[] { HouseUrl, BookUrl }, index.Lookup("etxe OR liburu").ToList(), "a good query still enumerates");
        }
    }

    // What people type is read, never refused, by default: each query with
    // how Search says it read it and what Lookup finds.
    static void TypedQueriesAreReadForgivingly()
    {
        using (LorviIndex index = OpenWithTwoDocuments())
        {
            var cases = new[] {
                new { Typed = "etxe", Reading = "etxe", Urls = new[] { HouseUrl } },
                new { Typed = "(etxe", Reading = "etxe", Urls = new[] { HouseUrl } },
                new { Typed = "etxe)", Reading = "etxe", Urls = new[] { HouseUrl } },
                new { Typed = "\"etxe", Reading = "etxe", Urls = new[] { HouseUrl } },
                new { Typed = "\u00abetxe", Reading = "etxe", Urls = new[] { HouseUrl } },
                new { Typed = "OR etxe", Reading = "etxe", Urls = new[] { HouseUrl } },
                new { Typed = "etxe -", Reading = "etxe", Urls = new[] { HouseUrl } },
                new { Typed = "etxe NOT liburu", Reading = "etxe -liburu", Urls = new[] { HouseUrl } },
                new { Typed = "etxe AND liburu", Reading = "etxe liburu", Urls = new string[0] },
                new { Typed = "(etxe OR liburu", Reading = "etxe OR liburu", Urls = new[] { HouseUrl, BookUrl } },
                new { Typed = "-", Reading = "", Urls = new string[0] },
            };
            foreach (var c in cases)
            {
                ExpectSequence(c.Urls, index.Lookup(c.Typed).ToList(), "lookup of '" + c.Typed + "'");
                LorviSearchResults results = index.Search(c.Typed);
                ExpectEqual(c.Reading, results.Reading, "reading of '" + c.Typed + "'");
                ExpectEqual((long)c.Urls.Length, results.Total, "total of '" + c.Typed + "'");
            }
            ExpectEqual("etxe", index.Search("etxe", strict: true).Reading, "a strict reading of a well-formed query");
        }
    }

    static void RemoveAndCompact()
    {
        using (LorviIndex index = OpenWithTwoDocuments())
        {
            ExpectTrue(index.Remove(HouseUrl), "the house is removed");
            ExpectTrue(!index.Remove(HouseUrl), "a second removal finds nothing");
            ExpectTrue(!index.Remove("https://adibidea.eus/ez-dago"), "an unknown url");
            ExpectSequence(new string[0], index.Lookup("etxe"), "the removed house is not found");
            ExpectSequence(new[] { BookUrl }, index.Lookup("liburu"), "the book stays");
            index.Compact();
            ExpectSequence(new[] { BookUrl }, index.Lookup("liburu"), "the book stays after compaction");
            index.Index(HouseUrl, HouseText, "text/plain");
            ExpectSequence(new[] { HouseUrl }, index.Lookup("etxe"), "the house comes back");
            ExpectThrows<ArgumentNullException>(() => index.Remove(null), "null url");
            index.Dispose();
            ExpectThrows<ObjectDisposedException>(() => index.Remove(BookUrl), "remove after Dispose");
            ExpectThrows<ObjectDisposedException>(() => index.Compact(), "compact after Dispose");
        }
    }

    static void IndexDirectory()
    {
        string site = Path.Combine(Scratch, "site-" + Guid.NewGuid().ToString("N"));
        Directory.CreateDirectory(Path.Combine(site, "albisteak"));
        File.WriteAllText(Path.Combine(site, "index.html"), "<title>Hasiera</title><p>Etxean gaude.</p>");
        File.WriteAllText(Path.Combine(site, "albisteak", "bi hitz.html"), "<title>Albistea</title><p>Mendira goaz.</p>");
        using (var index = new LorviIndex(NewIndexDirectory()))
        {
            LorviIndex.DirectoryReport first = index.IndexDirectory(site, "https://adibidea.eus/", "gunea");
            ExpectTrue(first.Added == 2, "both pages are added: " + first.Added);
            ExpectSequence(new[] { "https://adibidea.eus/albisteak/bi%20hitz.html" }, index.Lookup("mendi"),
                           "a page comes back under its web address");
            File.Delete(Path.Combine(site, "index.html"));
            LorviIndex.DirectoryReport second = index.IndexDirectory(site, "https://adibidea.eus/", "gunea");
            ExpectSequence(new[] { "0", "0", "1", "1", "0" },
                           new[] { second.Added, second.Changed, second.Removed, second.Unchanged, second.Failed }
                               .Select(n => n.ToString()),
                           "the second run removes the vanished page and leaves the other");
            ExpectSequence(new string[0], index.Lookup("etxe"), "the vanished page is gone");
            var refused = ExpectThrows<LorviException>(() => index.IndexDirectory(Path.Combine(site, "ez-dago"), null),
                                                       "a missing folder");
            ExpectTrue(refused.Message.Contains("ez-dago"), "the message names the folder: " + refused.Message);
        }
    }

    static void Batches()
    {
        using (LorviIndex index = new LorviIndex(NewIndexDirectory()))
        {
            index.BeginBatch();
            index.Index(HouseUrl, HouseText, "text/plain");
            index.Index(BookUrl, BookText, "text/plain");
            ExpectSequence(new string[0], index.Lookup("etxe"), "a batch is not seen before its commit");
            LorviException busy = ExpectThrows<LorviException>(() => index.BeginBatch(), "a second batch");
            ExpectEqual(18, busy.Code, "the code of a second batch");
            ExpectEqual(true, busy.Message.Contains("has one open already"), "the message says why: " + busy.Message);
            index.CommitBatch();
            ExpectSequence(new[] { HouseUrl }, index.Lookup("etxe"), "the committed batch");
            index.BeginBatch();
            ExpectTrue(index.Remove(HouseUrl), "a removal inside a batch");
            index.AbortBatch();
            ExpectSequence(new[] { HouseUrl }, index.Lookup("etxe"), "an aborted batch changes nothing");
            LorviException none = ExpectThrows<LorviException>(() => index.CommitBatch(), "a commit without a batch");
            ExpectEqual(1, none.Code, "the code of a commit without a batch");
            ExpectEqual(true, none.Message.Contains("no batch is open"), "the message says why: " + none.Message);
        }
    }

    static void SearchRanksPagesAndDates()
    {
        using (var index = new LorviIndex(System.IO.Path.Combine(Scratch, "search")))
        {
            index.Index("zaharra", "Etxea handia da. Etxean bizi gara eta etxera goaz.", "text/plain",
                        "2001-02-03", "artxiboa", "Etxe zaharra");
            index.Index("berria", "Etxe berri bat.", "text/plain", "2024-05-17T10:30:00Z", null, null);
            index.Index("orria", "<html><head><title>Mendiko orria</title></head><body><p>Mendia.</p></body></html>",
                        "text/html", null, null, null);
            LorviSearchResults ranked = index.Search("etxe");
            ExpectEqual(2L, ranked.Total, "total of etxe");
            LorviHit old = ranked.First(hit => hit.Url == "zaharra");
            ExpectEqual("Etxe zaharra", old.Title, "title given");
            ExpectEqual("artxiboa", old.Source, "source given");
            ExpectEqual((DateTimeOffset?)DateTimeOffset.FromUnixTimeSeconds(981158400), old.Date, "date");
            ExpectEqual("[Etxea] handia da. [Etxean] bizi gara eta [etxera] goaz.", old.MarkedSnippet, "snippet");
            long[] marks = old.Marks;
            ExpectEqual("Etxea", System.Text.Encoding.UTF8.GetString(System.Text.Encoding.UTF8.GetBytes(old.Snippet),
                        (int)marks[0], (int)(marks[1] - marks[0])), "mark");
            ExpectTrue(ranked[0].Score >= ranked[1].Score, "scores descend");
            ExpectSequence(new[] { "berria", "zaharra", "orria" },
                           index.Search("etxe OR mendi", 10, 0, true, false).Select(hit => hit.Url),
                           "newest first, undated last");
            ExpectEqual("Mendiko orria", index.Search("mendi")[0].Title, "an HTML page's own title");
            LorviSearchResults page = index.Search("etxe OR mendi", 1, 1, true, false,
                                                   DateTimeOffset.FromUnixTimeSeconds(0),
                                                   DateTimeOffset.FromUnixTimeSeconds(1800000000));
            ExpectEqual(2L, page.Total, "dated documents in the range");
            ExpectEqual("zaharra", page[0].Url, "the second page of one");
            LorviException malformed = ExpectThrows<LorviException>(() => index.Search("(etxe", strict: true),
                                                                    "malformed query under a strict reading");
            ExpectEqual(5, malformed.Code, "code of a malformed query (LORVI_ERROR_QUERY_SYNTAX)");
            ExpectEqual(2L, index.Search("(etxe").Total, "the same query read forgivingly");
            ExpectEqual(2L, index.Search("(etxe", 10, 0, false, true, null, null).Total,
                        "the overload without strict reads forgivingly");
            ExpectThrows<LorviException>(() => index.Index("x", "Etxea.", "text/plain", "atzo", null, null),
                                         "unreadable date");
        }
    }

    static int Main()
    {
        return RunAll("lorvi-csharp-api",
            Test("foreach frees at the end", ForeachFreesAtTheEnd),
            Test("early exit releases the cursors", EarlyExitReleasesTheCursors),
            Test("results enumerate once and outlive the index", ResultsEnumerateOnceAndOutliveTheIndex),
            Test("UTF-8 crosses both ways", Utf8CrossesBothWays),
            Test("failures raise", FailuresRaise),
            Test("word rule and query language", WordRuleAndQueryLanguage),
            Test("malformed query raises", MalformedQueryRaises),
            Test("typed queries are read forgivingly", TypedQueriesAreReadForgivingly),
            Test("remove and compact", RemoveAndCompact),
            Test("batches", Batches),
            Test("index directory", IndexDirectory),
            Test("search ranks, pages and dates", SearchRanksPagesAndDates));
    }
}
