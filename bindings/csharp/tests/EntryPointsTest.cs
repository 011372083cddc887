// EntryPointsTest.cs: calls the entry points of liblorvi_csharp.so through its
// own declarations, as any C# program may: the string callback on every next
// (null at the end), re-registration, null handles, failures, a Basque round
// trip. Usage: LD_LIBRARY_PATH=<dir of liblorvi_csharp.so> mono EntryPointsTest.exe
using System;
using System.Collections.Generic;
using System.IO;
using System.Runtime.InteropServices;

using static TestRunner;

static class EntryPointsTest
{
    const string Library = "lorvi_csharp";
    const string HouseUrl = "https://adibidea.eus/etxea";
    const string HouseText = "Etxean gaude.";
    const string BookUrl = "https://adibidea.eus/liburua";
    const string BookText = "Liburua irakurri dut.";

    delegate void ExceptionCallback(IntPtr message);
    delegate void ExceptionArgumentCallback(IntPtr message, IntPtr parameter);
    delegate IntPtr StringCallback(IntPtr text);
    // The other common shape: the runtime marshals the text in and a native
    // copy of the returned string out; next hands that copy back unchanged, and
    // the runtime frees it after turning it into the returned string.
    [return: MarshalAs(UnmanagedType.LPUTF8Str)]
    delegate string MarshalledStringCallback([MarshalAs(UnmanagedType.LPUTF8Str)] string text);

    [DllImport(Library)] static extern IntPtr CSharp_Lorvi_createInstance([MarshalAs(UnmanagedType.LPUTF8Str)] string directory);
    [DllImport(Library)] static extern void CSharp_delete_Lorvi(IntPtr handle);
    [DllImport(Library)] static extern int CSharp_Lorvi_error(IntPtr handle);
    [DllImport(Library)] static extern int CSharp_Lorvi_index(IntPtr handle,
        [MarshalAs(UnmanagedType.LPUTF8Str)] string url, [MarshalAs(UnmanagedType.LPUTF8Str)] string text,
        [MarshalAs(UnmanagedType.LPUTF8Str)] string mime);
    [DllImport(Library)] static extern IntPtr CSharp_Lorvi_lookup(IntPtr handle, [MarshalAs(UnmanagedType.LPUTF8Str)] string query);
    [DllImport(Library)] static extern IntPtr CSharp_Lorvi_lookupWithFlags(IntPtr handle, [MarshalAs(UnmanagedType.LPUTF8Str)] string query, int flags);
    [DllImport(Library)] static extern int CSharp_Lorvi_errorCode(IntPtr handle);
    [DllImport(Library)] static extern IntPtr CSharp_Lorvi_search(IntPtr handle,
        [MarshalAs(UnmanagedType.LPUTF8Str)] string query, long limit, long offset, int order, int snippets,
        int hasFrom, long from, int hasTo, long to);
    [DllImport(Library)] static extern IntPtr CSharp_Lorvi_searchWithFlags(IntPtr handle,
        [MarshalAs(UnmanagedType.LPUTF8Str)] string query, long limit, long offset, int order, int snippets,
        int hasFrom, long from, int hasTo, long to, int flags);
    [DllImport(Library)] static extern void CSharp_delete_SearchResults(IntPtr results);
    [DllImport(Library)] static extern ulong CSharp_SearchResults_total(IntPtr results);
    [DllImport(Library)] static extern IntPtr CSharp_SearchResults_reading(IntPtr results);
    [DllImport(Library)] static extern void CSharp_Lorvi_close(IntPtr handle);
    [DllImport(Library)] static extern IntPtr CSharp_ResultIterator_next(IntPtr handle);
    [DllImport(Library, EntryPoint = "CSharp_ResultIterator_next")]
    [return: MarshalAs(UnmanagedType.LPUTF8Str)]
    static extern string NextAsString(IntPtr handle);
    [DllImport(Library)] static extern int CSharp_ResultIterator_status(IntPtr handle);
    [DllImport(Library)] static extern int CSharp_ResultIterator_errorCode(IntPtr handle);
    [DllImport(Library, EntryPoint = "CSharp_ResultIterator_errorMessage")]
    static extern IntPtr CSharp_ResultIterator_errorMessage(IntPtr handle);
    [DllImport(Library)] static extern void CSharp_ResultIterator_close(IntPtr handle);
    [DllImport(Library)] static extern void CSharp_delete_ResultIterator(IntPtr handle);
    [DllImport(Library)] static extern void SWIGRegisterExceptionCallbacks_varnu(
        ExceptionCallback a, ExceptionCallback b, ExceptionCallback c, ExceptionCallback d, ExceptionCallback e,
        ExceptionCallback f, ExceptionCallback g, ExceptionCallback h, ExceptionCallback i, ExceptionCallback j,
        ExceptionCallback k);
    [DllImport(Library)] static extern void SWIGRegisterExceptionArgumentCallbacks_varnu(
        ExceptionArgumentCallback a, ExceptionArgumentCallback b, ExceptionArgumentCallback c);
    [DllImport(Library)] static extern void SWIGRegisterStringCallback_varnu(StringCallback callback);
    [DllImport(Library, EntryPoint = "SWIGRegisterStringCallback_varnu")]
    static extern void RegisterMarshalledStringCallback(MarshalledStringCallback callback);

    // Records what the native side passed to a string callback and answers
    // each call with a distinct token, so a test sees which callback produced
    // the value that next returned.
    sealed class Recorder
    {
        public readonly List<string> Texts = new List<string>();
        public readonly StringCallback Callback;
        readonly long tokenBase;

        public Recorder(long tokenBase)
        {
            this.tokenBase = tokenBase;
            Callback = text =>
            {
                Texts.Add(Marshal.PtrToStringUTF8(text));
                return new IntPtr(this.tokenBase + Texts.Count);
            };
        }

        public long LastToken => tokenBase + Texts.Count;
    }

    // Kept in static fields: the native side holds only their function pointers.
    static readonly Recorder first = new Recorder(0x10000);
    static readonly Recorder second = new Recorder(0x20000);
    static readonly MarshalledStringCallback identity = text => text;
    static readonly ExceptionCallback unexpectedException = message => exceptionCalls++;
    static readonly ExceptionArgumentCallback unexpectedArgumentException = (message, parameter) => exceptionCalls++;
    static int exceptionCalls;

    static IntPtr OpenWithTwoDocuments()
    {
        IntPtr lorvi = CSharp_Lorvi_createInstance(NewIndexDirectory());
        ExpectTrue(lorvi != IntPtr.Zero, "createInstance returns a handle");
        ExpectEqual(0, CSharp_Lorvi_error(lorvi), "error() of a new index");
        ExpectEqual(0, CSharp_Lorvi_index(lorvi, HouseUrl, HouseText, "text/plain"), "index the house");
        ExpectEqual(0, CSharp_Lorvi_index(lorvi, BookUrl, BookText, "text/plain"), "index the book");
        return lorvi;
    }

    // Drains an iterator with the first recorder registered, checking that
    // each next returns the callback's answer, and that every call at the end
    // still reaches the callback with null.
    static List<string> Drain(IntPtr iterator)
    {
        SWIGRegisterStringCallback_varnu(first.Callback);
        int start = first.Texts.Count;
        while (true)
        {
            IntPtr result = CSharp_ResultIterator_next(iterator);
            ExpectEqual(first.LastToken, result.ToInt64(), "next returns what the callback returned");
            if (first.Texts[first.Texts.Count - 1] == null) break;
            ExpectTrue(first.Texts.Count - start < 1000, "the iterator ends");
        }
        for (int again = 0; again < 3; again++)
        {
            int before = first.Texts.Count;
            IntPtr result = CSharp_ResultIterator_next(iterator);
            ExpectEqual(before + 1, first.Texts.Count, "the callback is called after the end, call " + again);
            ExpectEqual(null, first.Texts[before], "the callback gets null after the end, call " + again);
            ExpectEqual(first.LastToken, result.ToInt64(), "next returns the callback's answer for null");
        }
        return first.Texts.GetRange(start, first.Texts.Count - start - 4);
    }

    static List<string> Lookup(IntPtr lorvi, string query)
    {
        IntPtr iterator = CSharp_Lorvi_lookup(lorvi, query);
        ExpectTrue(iterator != IntPtr.Zero, "lookup of '" + query + "' returns a handle");
        try
        {
            return Drain(iterator);
        }
        finally
        {
            CSharp_delete_ResultIterator(iterator);
        }
    }

    static void DeleteOfNullDoesNothing()
    {
        CSharp_delete_Lorvi(IntPtr.Zero);
        CSharp_delete_ResultIterator(IntPtr.Zero);
        // Still alive: the next lookup of a fresh index works.
        IntPtr lorvi = OpenWithTwoDocuments();
        try
        {
            ExpectSequence(new[] { HouseUrl }, Lookup(lorvi, "etxe"), "lookup after deleting null handles");
        }
        finally
        {
            CSharp_delete_Lorvi(lorvi);
        }
    }

    static void BasqueRoundTrip()
    {
        IntPtr lorvi = OpenWithTwoDocuments();
        try
        {
            var cases = new (string query, string[] urls)[]
            {
                ("etxe", new[] { HouseUrl }),
                ("etxeak", new[] { HouseUrl }),
                ("liburu", new[] { BookUrl }),
                ("etxe liburu", new string[0]),
                ("itsaso", new string[0]),
                ("", new string[0]),
                ("123 ?!", new string[0]),
            };
            foreach (var c in cases) ExpectSequence(c.urls, Lookup(lorvi, c.query), "lookup '" + c.query + "'");
        }
        finally
        {
            CSharp_delete_Lorvi(lorvi);
        }
    }

    static void QueryWithoutResultsPassesNull()
    {
        IntPtr lorvi = OpenWithTwoDocuments();
        IntPtr iterator = CSharp_Lorvi_lookup(lorvi, "itsaso");
        try
        {
            ExpectTrue(iterator != IntPtr.Zero, "a query without results still returns a handle");
            SWIGRegisterStringCallback_varnu(first.Callback);
            int before = first.Texts.Count;
            CSharp_ResultIterator_next(iterator);
            ExpectEqual(before + 1, first.Texts.Count, "one callback call");
            ExpectEqual(null, first.Texts[before], "the first next passes null");
        }
        finally
        {
            CSharp_delete_ResultIterator(iterator);
            CSharp_delete_Lorvi(lorvi);
        }
    }

    static void MarshalledStringsRoundTrip()
    {
        IntPtr lorvi = OpenWithTwoDocuments();
        string url = "https://adibidea.eus/etxe-ñ-€";
        ExpectEqual(0, CSharp_Lorvi_index(lorvi, url, "Etxera goaz.", "text/plain"), "index a UTF-8 url");
        IntPtr iterator = CSharp_Lorvi_lookup(lorvi, "etxe");
        RegisterMarshalledStringCallback(identity);
        try
        {
            ExpectEqual(HouseUrl, NextAsString(iterator), "first result as a string");
            ExpectEqual(url, NextAsString(iterator), "second result as a string");
            for (int again = 0; again < 2; again++)
                ExpectEqual(null, NextAsString(iterator), "null at the end, call " + again);
        }
        finally
        {
            SWIGRegisterStringCallback_varnu(first.Callback);
            CSharp_delete_ResultIterator(iterator);
            CSharp_delete_Lorvi(lorvi);
        }
    }

    static void ReRegistrationTakesEffect()
    {
        IntPtr lorvi = OpenWithTwoDocuments();
        ExpectEqual(0, CSharp_Lorvi_index(lorvi, "https://adibidea.eus/etxeak", "Etxeak handiak dira.", "text/plain"),
                    "index a second house");
        IntPtr iterator = CSharp_Lorvi_lookup(lorvi, "etxe");
        try
        {
            SWIGRegisterStringCallback_varnu(first.Callback);
            int firstBefore = first.Texts.Count;
            ExpectEqual(first.LastToken + 1, CSharp_ResultIterator_next(iterator).ToInt64(), "first callback's token");
            SWIGRegisterStringCallback_varnu(second.Callback);
            int secondBefore = second.Texts.Count;
            ExpectEqual(second.LastToken + 1, CSharp_ResultIterator_next(iterator).ToInt64(), "second callback's token");
            ExpectEqual(second.LastToken + 1, CSharp_ResultIterator_next(iterator).ToInt64(), "second callback at the end");
            ExpectSequence(new[] { HouseUrl }, first.Texts.GetRange(firstBefore, first.Texts.Count - firstBefore),
                           "what the first callback saw");
            ExpectSequence(new[] { "https://adibidea.eus/etxeak", null },
                           second.Texts.GetRange(secondBefore, second.Texts.Count - secondBefore),
                           "what the second callback saw");
        }
        finally
        {
            CSharp_delete_ResultIterator(iterator);
            CSharp_delete_Lorvi(lorvi);
        }
    }

    static void FailuresAndClosedObjects()
    {
        string directory = NewIndexDirectory();
        IntPtr lorvi = CSharp_Lorvi_createInstance(directory);
        string[] badMimes = { null, "application/pdf", "" };
        foreach (string mime in badMimes)
            ExpectEqual(2, CSharp_Lorvi_index(lorvi, HouseUrl, HouseText, mime), "index with mime " + (mime ?? "null"));
        ExpectEqual(2, CSharp_Lorvi_index(lorvi, null, HouseText, "text/plain"), "index with a null url");
        ExpectEqual(0, CSharp_Lorvi_error(lorvi), "the instance stays open after failures");
        // A URL outside ASCII crosses as UTF-8 both ways.
        string url = "https://adibidea.eus/dokumentua-ñ-€-𝄞";
        ExpectEqual(0, CSharp_Lorvi_index(lorvi, url, HouseText, "text/plain"), "index under a UTF-8 url");
        IntPtr iterator = CSharp_Lorvi_lookup(lorvi, "etxe");
        CSharp_Lorvi_close(lorvi);
        CSharp_Lorvi_close(lorvi);
        ExpectEqual(0, CSharp_Lorvi_error(lorvi), "error() of an instance closed while open");
        ExpectEqual(2, CSharp_Lorvi_index(lorvi, BookUrl, BookText, "text/plain"), "index after close");
        ExpectEqual(IntPtr.Zero, CSharp_Lorvi_lookup(lorvi, "etxe"), "lookup after close");
        CSharp_delete_Lorvi(lorvi);
        try
        {
            ExpectSequence(new[] { url }, Drain(iterator), "results after the instance was deleted");
            CSharp_ResultIterator_close(iterator);
            CSharp_ResultIterator_close(iterator);
        }
        finally
        {
            CSharp_delete_ResultIterator(iterator);
        }

        IntPtr missing = CSharp_Lorvi_createInstance(Path.Combine(Scratch, "no-such-parent", "index"));
        ExpectTrue(missing != IntPtr.Zero, "an instance that failed to open is still returned");
        try
        {
            ExpectEqual(2, CSharp_Lorvi_error(missing), "error() without a store");
            ExpectEqual(2, CSharp_Lorvi_index(missing, HouseUrl, HouseText, "text/plain"), "index without a store");
            ExpectEqual(IntPtr.Zero, CSharp_Lorvi_lookup(missing, "etxe"), "lookup without a store");
        }
        finally
        {
            CSharp_delete_Lorvi(missing);
        }
    }

    // A refused query's iterator says why: status 2, the named code and the
    // message, and no results; a good query's answers 0, 0 and "".
    // LOOKUP_STRICT refuses malformed queries; without it, and through the
    // entry point without flags (Flags -1 here), they are read forgivingly.
    static void IteratorErrors()
    {
        IntPtr lorvi = OpenWithTwoDocuments();
        try
        {
            var cases = new[] {
                new { Query = "etxe", Flags = 1, Code = 0, Message = "" },
                new { Query = "(etxe", Flags = 1, Code = 5, Message = "unbalanced parenthesis: '(' at character 1 is not closed" },
                new { Query = "\"etxe", Flags = 1, Code = 5, Message = "unbalanced quote" },
                new { Query = "-etxe", Flags = 1, Code = 5, Message = "only exclusions" },
                new { Query = "etxe", Flags = -1, Code = 0, Message = "" },
                new { Query = "(etxe", Flags = -1, Code = 0, Message = "" },
                new { Query = "\"etxe", Flags = -1, Code = 0, Message = "" },
                new { Query = "(etxe", Flags = 0, Code = 0, Message = "" },
                new { Query = "\"etxe", Flags = 0, Code = 0, Message = "" },
                new { Query = "-etxe", Flags = 0, Code = 0, Message = "" },
                new { Query = "etxe OR", Flags = 0, Code = 0, Message = "" },
            };
            foreach (var c in cases)
            {
                IntPtr iterator = c.Flags < 0 ? CSharp_Lorvi_lookup(lorvi, c.Query)
                                              : CSharp_Lorvi_lookupWithFlags(lorvi, c.Query, c.Flags);
                ExpectTrue(iterator != IntPtr.Zero, "lookup of '" + c.Query + "' returns a handle");
                try
                {
                    ExpectEqual(c.Code == 0 ? 0 : 2, CSharp_ResultIterator_status(iterator), "status of '" + c.Query + "'");
                    ExpectEqual(c.Code, CSharp_ResultIterator_errorCode(iterator), "code of '" + c.Query + "'");
                    string message = Marshal.PtrToStringUTF8(CSharp_ResultIterator_errorMessage(iterator));
                    if (c.Code == 0)
                    {
                        ExpectEqual("", message, "message of '" + c.Query + "'");
                        ExpectSequence(new[] { HouseUrl }, Drain(iterator), "results of '" + c.Query + "'");
                    }
                    else
                    {
                        ExpectTrue(message.Contains(c.Message), "message of '" + c.Query + "' says why: " + message);
                        ExpectSequence(new string[0], Drain(iterator), "a refused query has no results");
                    }
                }
                finally
                {
                    CSharp_delete_ResultIterator(iterator);
                }
            }
        }
        finally
        {
            CSharp_delete_Lorvi(lorvi);
        }
    }

    // The search entry point without flags reads forgivingly and says how;
    // with LOOKUP_STRICT a malformed query gives no results, and the instance
    // says why.
    static void SearchReadsForgivinglyUnlessStrict()
    {
        IntPtr lorvi = OpenWithTwoDocuments();
        try
        {
            IntPtr results = CSharp_Lorvi_search(lorvi, "(etxe", 10, 0, 0, 0, 0, 0, 0, 0);
            ExpectTrue(results != IntPtr.Zero, "search of '(etxe' returns a handle");
            try
            {
                ExpectEqual("etxe", Marshal.PtrToStringUTF8(CSharp_SearchResults_reading(results)), "its reading");
                ExpectEqual(1UL, CSharp_SearchResults_total(results), "its total");
            }
            finally
            {
                CSharp_delete_SearchResults(results);
            }
            ExpectEqual(IntPtr.Zero, CSharp_Lorvi_searchWithFlags(lorvi, "(etxe", 10, 0, 0, 0, 0, 0, 0, 0, 1),
                        "a strict search of '(etxe'");
            ExpectEqual(5, CSharp_Lorvi_errorCode(lorvi), "the code of the strict search");
        }
        finally
        {
            CSharp_delete_Lorvi(lorvi);
        }
    }

    static int Main()
    {
        SWIGRegisterExceptionCallbacks_varnu(unexpectedException, unexpectedException, unexpectedException,
            unexpectedException, unexpectedException, unexpectedException, unexpectedException, unexpectedException,
            unexpectedException, unexpectedException, unexpectedException);
        SWIGRegisterExceptionArgumentCallbacks_varnu(unexpectedArgumentException, unexpectedArgumentException,
            unexpectedArgumentException);
        return RunAll("lorvi-csharp-entry",
            Test("delete of null does nothing", DeleteOfNullDoesNothing),
            Test("Basque round trip", BasqueRoundTrip),
            Test("a query without results passes null", QueryWithoutResultsPassesNull),
            Test("re-registration takes effect", ReRegistrationTakesEffect),
            Test("marshalled strings round trip", MarshalledStringsRoundTrip),
            Test("failures and closed objects", FailuresAndClosedObjects),
            Test("iterator errors", IteratorErrors),
            Test("search reads forgivingly unless strict", SearchReadsForgivinglyUnlessStrict),
            Test("no exception callback was called", () => ExpectEqual(0, exceptionCalls, "exception callback calls")));
    }
}
