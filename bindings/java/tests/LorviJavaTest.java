/* LorviJavaTest.java: runs the Java binding on a real JVM: the native methods
 * of varnu.varnuJNI one by one (handles, strings, end of results, failures),
 * then the LorviIndex API (exceptions, for-each, try-with-resources).
 * Usage: java -Djava.library.path=<dir of liblorvi_java.so> varnu.tests.LorviJavaTest */
package varnu.tests;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.Iterator;
import java.util.List;
import java.util.NoSuchElementException;
import java.util.stream.Stream;

import varnu.LorviException;
import varnu.LorviHit;
import varnu.LorviIndex;
import varnu.LorviQueryException;
import varnu.LorviResults;
import varnu.LorviSearchResults;
import varnu.varnuJNI;

public final class LorviJavaTest {
    private static final String HOUSE_URL = "https://adibidea.eus/etxea";
    private static final String HOUSE_TEXT = "Etxean gaude.";
    private static final String BOOK_URL = "https://adibidea.eus/liburua";
    private static final String BOOK_TEXT = "Liburua irakurri dut.";

    private interface Body {
        void run() throws Exception;
    }

    private static int failures;
    private static int checks;
    private static Path scratch;
    private static int directories;

    private static void fail(String message) {
        throw new AssertionError(message);
    }

    private static void expectEqual(Object expected, Object actual, String what) {
        checks++;
        if (expected == null ? actual != null : !expected.equals(actual)) {
            fail(what + ": expected <" + expected + "> but was <" + actual + ">");
        }
    }

    private static void expectTrue(boolean condition, String what) {
        checks++;
        if (!condition) fail(what);
    }

    private static <T extends Throwable> T expectThrows(Class<T> type, Body body, String what) {
        checks++;
        try {
            body.run();
        } catch (Throwable thrown) {
            if (type.isInstance(thrown)) return type.cast(thrown);
            throw new AssertionError(what + ": expected " + type.getSimpleName() + " but got " + thrown, thrown);
        }
        throw new AssertionError(what + ": expected " + type.getSimpleName() + " but nothing was thrown");
    }

    /* A fresh index directory that does not exist yet. */
    private static String newIndexDirectory() {
        return scratch.resolve("index-" + (++directories)).toString();
    }

    private static void run(String name, Body body) {
        try {
            body.run();
            System.out.println("ok   " + name);
        } catch (Throwable failure) {
            failures++;
            System.out.println("FAIL " + name + ": " + failure);
            failure.printStackTrace(System.out);
        }
    }

    // ---- the native methods ------------------------------------------------

    private static final boolean JVM_IS_32_BIT = "32".equals(System.getProperty("sun.arch.data.model"));

    /* A handle names an object; in a 32-bit virtual machine its address fills
     * the low 32 bits and the high ones are 0. */
    private static void expectHandle(long handle, String what) {
        expectTrue(handle != 0, what + " returns a handle");
        if (JVM_IS_32_BIT) {
            expectEqual(0L, handle >>> 32, what + ": high 32 bits of the handle 0x" + Long.toHexString(handle));
        }
    }

    /* A native instance over a new directory with the two Basque documents. */
    private static long openWithTwoDocuments() {
        long lorvi = varnuJNI.Lorvi_createInstance(newIndexDirectory());
        expectHandle(lorvi, "createInstance");
        expectEqual(0, varnuJNI.Lorvi_error(lorvi, null), "error() of a new index");
        expectEqual(0, varnuJNI.Lorvi_index(lorvi, null, HOUSE_URL, HOUSE_TEXT, "text/plain"), "index the house");
        expectEqual(0, varnuJNI.Lorvi_index(lorvi, null, BOOK_URL, BOOK_TEXT, "text/plain"), "index the book");
        return lorvi;
    }

    /* Drains an iterator handle, then checks that next keeps answering null. */
    private static List<String> drain(long iterator) {
        List<String> urls = new ArrayList<>();
        for (String url; (url = varnuJNI.ResultIterator_next(iterator, null)) != null; ) {
            urls.add(url);
            expectTrue(urls.size() < 1000, "the iterator ends");
        }
        for (int again = 0; again < 3; again++) {
            expectEqual(null, varnuJNI.ResultIterator_next(iterator, null), "next after the end, call " + again);
        }
        return urls;
    }

    private static List<String> nativeLookup(long lorvi, String query) {
        long iterator = varnuJNI.Lorvi_lookup(lorvi, null, query);
        expectHandle(iterator, "lookup of '" + query + "'");
        try {
            return drain(iterator);
        } finally {
            varnuJNI.delete_ResultIterator(iterator);
        }
    }

    private static void nativeDeleteOfZeroDoesNothing() {
        varnuJNI.delete_Lorvi(0);
        varnuJNI.delete_ResultIterator(0);
        // Still alive: a fresh index works afterwards.
        long lorvi = openWithTwoDocuments();
        try {
            expectEqual(List.of(HOUSE_URL), nativeLookup(lorvi, "etxe"), "lookup after deleting 0 handles");
        } finally {
            varnuJNI.delete_Lorvi(lorvi);
        }
    }

    private static void nativeBasqueRoundTrip() {
        long lorvi = openWithTwoDocuments();
        try {
            Object[][] cases = {
                {"etxe", List.of(HOUSE_URL)},
                {"etxeak", List.of(HOUSE_URL)},
                {"liburu", List.of(BOOK_URL)},
                {"etxe liburu", List.of()},
                {"itsaso", List.of()},
                {"", List.of()},
                {"123 ?!", List.of()},
            };
            for (Object[] c : cases) {
                expectEqual(c[1], nativeLookup(lorvi, (String) c[0]), "lookup '" + c[0] + "'");
            }
        } finally {
            varnuJNI.delete_Lorvi(lorvi);
        }
    }

    private static void nativeNullMimeAndBadMimeFail() {
        long lorvi = varnuJNI.Lorvi_createInstance(newIndexDirectory());
        try {
            expectEqual(2, varnuJNI.Lorvi_index(lorvi, null, HOUSE_URL, HOUSE_TEXT, null), "index with a null mime");
            expectEqual(2, varnuJNI.Lorvi_index(lorvi, null, HOUSE_URL, HOUSE_TEXT, "application/pdf"),
                        "index with an unsupported mime");
            expectEqual(2, varnuJNI.Lorvi_index(lorvi, null, null, HOUSE_TEXT, "text/plain"), "index with a null url");
            expectEqual(0, varnuJNI.Lorvi_error(lorvi, null), "the instance stays open after failures");
            expectEqual(List.of(), nativeLookup(lorvi, "etxe"), "nothing was indexed");
        } finally {
            varnuJNI.delete_Lorvi(lorvi);
        }
    }

    private static void nativeStringsSurviveTheNextCall() {
        long lorvi = varnuJNI.Lorvi_createInstance(newIndexDirectory());
        String[] urls = {"https://adibidea.eus/etxe/lehena", "https://adibidea.eus/2", "https://adibidea.eus/dokumentua-ñ-€-𝄞"};
        try {
            for (String url : urls) {
                expectEqual(0, varnuJNI.Lorvi_index(lorvi, null, url, "Etxera noa, " + url, "text/plain"), "index " + url);
            }
            long iterator = varnuJNI.Lorvi_lookup(lorvi, null, "etxe");
            try {
                String first = varnuJNI.ResultIterator_next(iterator, null);
                String second = varnuJNI.ResultIterator_next(iterator, null);
                String third = varnuJNI.ResultIterator_next(iterator, null);
                expectEqual(urls[0], first, "first URL after two more calls");
                expectEqual(urls[1], second, "second URL after one more call");
                // A URL outside ASCII and outside the basic plane comes back unchanged.
                expectEqual(urls[2], third, "third URL");
                expectEqual(null, varnuJNI.ResultIterator_next(iterator, null), "end of the results");
            } finally {
                varnuJNI.delete_ResultIterator(iterator);
            }
        } finally {
            varnuJNI.delete_Lorvi(lorvi);
        }
    }

    private static void nativeIteratorOutlivesItsInstance() {
        long lorvi = openWithTwoDocuments();
        long iterator = varnuJNI.Lorvi_lookup(lorvi, null, "etxe");
        varnuJNI.delete_Lorvi(lorvi);
        try {
            expectEqual(List.of(HOUSE_URL), drain(iterator), "results after the instance was deleted");
            varnuJNI.ResultIterator_close(iterator, null);
            varnuJNI.ResultIterator_close(iterator, null);
            expectEqual(null, varnuJNI.ResultIterator_next(iterator, null), "next after close");
        } finally {
            varnuJNI.delete_ResultIterator(iterator);
        }
    }

    private static void nativeClosedInstance() {
        String directory = newIndexDirectory();
        long lorvi = varnuJNI.Lorvi_createInstance(directory);
        expectEqual(0, varnuJNI.Lorvi_index(lorvi, null, HOUSE_URL, HOUSE_TEXT, "text/plain"), "index before close");
        varnuJNI.Lorvi_close(lorvi, null);
        varnuJNI.Lorvi_close(lorvi, null);
        try {
            expectEqual(0, varnuJNI.Lorvi_error(lorvi, null), "error() of an instance closed while open");
            expectEqual(2, varnuJNI.Lorvi_index(lorvi, null, BOOK_URL, BOOK_TEXT, "text/plain"), "index after close");
            expectEqual(0L, varnuJNI.Lorvi_lookup(lorvi, null, "etxe"), "lookup after close");
        } finally {
            varnuJNI.delete_Lorvi(lorvi);
        }
        long reopened = varnuJNI.Lorvi_createInstance(directory);
        try {
            expectEqual(0, varnuJNI.Lorvi_error(reopened, null), "error() of the reopened index");
            expectEqual(List.of(HOUSE_URL), nativeLookup(reopened, "etxe"), "a reopened index finds earlier documents");
        } finally {
            varnuJNI.delete_Lorvi(reopened);
        }
    }

    /* In a 32-bit virtual machine the native functions take the address from
     * the low 32 bits of a handle and ignore the high ones. */
    private static void nativeHandlesUseTheirLow32Bits() {
        long lorvi = openWithTwoDocuments();
        try {
            long high = 0xA5A5A5A5L << 32;
            expectEqual(0, varnuJNI.Lorvi_error(lorvi | high, null), "error() through a handle with high bits");
            long iterator = varnuJNI.Lorvi_lookup(lorvi | high, null, "etxe");
            expectHandle(iterator, "lookup through a handle with high bits");
            try {
                expectEqual(HOUSE_URL, varnuJNI.ResultIterator_next(iterator | high, null), "next through a handle with high bits");
            } finally {
                varnuJNI.delete_ResultIterator(iterator | high);
            }
        } finally {
            varnuJNI.delete_Lorvi(lorvi | (0xFFFFFFFFL << 32));
        }
    }

    private static void nativeUnopenableDirectory() {
        String directory = scratch.resolve("no-such-parent").resolve("index").toString();
        long lorvi = varnuJNI.Lorvi_createInstance(directory);
        expectTrue(lorvi != 0, "an instance that failed to open is still returned");
        try {
            expectEqual(2, varnuJNI.Lorvi_error(lorvi, null), "error() without a store");
            expectEqual(2, varnuJNI.Lorvi_index(lorvi, null, HOUSE_URL, HOUSE_TEXT, "text/plain"), "index without a store");
            expectEqual(0L, varnuJNI.Lorvi_lookup(lorvi, null, "etxe"), "lookup without a store");
        } finally {
            varnuJNI.delete_Lorvi(lorvi);
        }
    }

    /* The iterator of a refused query says why through the native methods;
     * that of a good one answers 0, 0 and "". LOOKUP_STRICT refuses malformed
     * queries; without it, and through the entry point without flags, they
     * are read forgivingly, as the word they hold. */
    private static void nativeIteratorErrors() {
        long lorvi = openWithTwoDocuments();
        try {
            String[][] cases = {
                {"etxe", "1", "0", ""},
                {"(etxe", "1", "5", "unbalanced parenthesis: '(' at character 1 is not closed"},
                {"\"etxe", "1", "5", "unbalanced quote"},
                {"-etxe", "1", "5", "only exclusions"},
                {"etxe", "default", "0", ""},
                {"(etxe", "default", "0", ""},
                {"\"etxe", "default", "0", ""},
                {"(etxe", "0", "0", ""},
                {"\"etxe", "0", "0", ""},
                {"-etxe", "0", "0", ""},
                {"etxe OR", "0", "0", ""},
            };
            for (String[] c : cases) {
                long iterator = c[1].equals("default")
                                    ? varnuJNI.Lorvi_lookup(lorvi, null, c[0])
                                    : varnuJNI.Lorvi_lookupWithFlags(lorvi, null, c[0], Integer.parseInt(c[1]));
                expectHandle(iterator, "lookup of '" + c[0] + "'");
                try {
                    int code = Integer.parseInt(c[2]);
                    String message = varnuJNI.ResultIterator_errorMessage(iterator, null);
                    expectEqual(code == 0 ? 0 : 2, varnuJNI.ResultIterator_status(iterator, null), "status of '" + c[0] + "'");
                    expectEqual(code, varnuJNI.ResultIterator_errorCode(iterator, null), "code of '" + c[0] + "'");
                    if (code == 0) {
                        expectEqual("", message, "message of '" + c[0] + "'");
                        expectEqual(List.of(HOUSE_URL), drain(iterator), "results of '" + c[0] + "'");
                    } else {
                        expectTrue(message.contains(c[3]), "message of '" + c[0] + "' says why: " + message);
                        expectEqual(List.of(), drain(iterator), "a refused query has no results");
                    }
                } finally {
                    varnuJNI.delete_ResultIterator(iterator);
                }
            }
        } finally {
            varnuJNI.delete_Lorvi(lorvi);
        }
    }

    /* The search entry point without flags reads forgivingly and says how;
     * with LOOKUP_STRICT a malformed query gives no results, and the
     * instance says why. */
    private static void nativeSearchReadsForgivinglyUnlessStrict() {
        long lorvi = openWithTwoDocuments();
        try {
            long results = varnuJNI.Lorvi_search(lorvi, null, "(etxe", 10, 0, 0, false, false, 0, false, 0);
            expectHandle(results, "search of '(etxe'");
            try {
                expectEqual("etxe", varnuJNI.SearchResults_reading(results), "its reading");
                expectEqual(1L, varnuJNI.SearchResults_total(results), "its total");
            } finally {
                varnuJNI.delete_SearchResults(results);
            }
            expectEqual(0L, varnuJNI.Lorvi_searchWithFlags(lorvi, null, "(etxe", 10, 0, 0, false, false, 0, false, 0, 1),
                        "a strict search of '(etxe'");
            expectEqual(5, varnuJNI.Lorvi_errorCode(lorvi, null), "the code of the strict search");
        } finally {
            varnuJNI.delete_Lorvi(lorvi);
        }
    }

    // ---- the LorviIndex API ----------------------------------------------------

    private static LorviIndex openIndexWithTwoDocuments() throws LorviException {
        LorviIndex index = new LorviIndex(newIndexDirectory());
        index.index(HOUSE_URL, HOUSE_TEXT, "text/plain");
        index.index(BOOK_URL, "<html><head><title>Liburua</title></head><body>" + BOOK_TEXT + "</body></html>",
                    "text/html");
        return index;
    }

    private static List<String> collect(LorviResults results) {
        List<String> urls = new ArrayList<>();
        for (String url : results) urls.add(url);
        return urls;
    }

    private static void apiForEachFreesAtTheEnd() throws Exception {
        try (LorviIndex index = openIndexWithTwoDocuments()) {
            String[][] cases = {{"etxe", HOUSE_URL}, {"liburu", BOOK_URL}};
            for (String[] c : cases) {
                LorviResults results = index.lookup(c[0]);
                expectEqual(List.of(c[1]), collect(results), "for-each over '" + c[0] + "'");
                expectTrue(results.isClosed(), "the native iterator is freed at the end of '" + c[0] + "'");
            }
            try (LorviResults none = index.lookup("itsaso")) {
                Iterator<String> iterator = none.iterator();
                expectTrue(!iterator.hasNext(), "a query without results");
                expectTrue(!iterator.hasNext(), "hasNext stays false");
                expectThrows(NoSuchElementException.class, iterator::next, "next past the end");
            }
        }
    }

    private static void apiEarlyExitReleasesTheCursors() throws Exception {
        try (LorviIndex index = new LorviIndex(newIndexDirectory())) {
            for (int i = 1; i <= 3; i++) index.index("etxe-" + i, "Etxean gaude " + i + ".", "text/plain");
            LorviResults kept;
            String first = null;
            try (LorviResults results = index.lookup("etxe")) {
                kept = results;
                for (String url : results) {
                    first = url;
                    break;
                }
            }
            expectEqual("etxe-1", first, "first result");
            expectTrue(kept.isClosed(), "try-with-resources freed the native iterator");
            // An iterator left open would hold read cursors that block this write.
            index.index("etxe-4", "Etxera goaz.", "text/plain");
            expectEqual(List.of("etxe-1", "etxe-2", "etxe-3", "etxe-4"), collect(index.lookup("etxe")),
                        "all results after the write");
            expectThrows(IllegalStateException.class, () -> kept.iterator(), "iterating closed results");
        }
    }

    private static void apiResultsIterateOnceAndOutliveTheIndex() throws Exception {
        LorviResults results;
        try (LorviIndex index = openIndexWithTwoDocuments()) {
            results = index.lookup("etxe");
        }
        try (LorviResults owned = results) {
            Iterator<String> iterator = owned.iterator();
            expectThrows(IllegalStateException.class, owned::iterator, "a second iterator");
            expectEqual(HOUSE_URL, iterator.next(), "result after the index was closed");
            expectTrue(!iterator.hasNext(), "one result only");
        }
    }

    private static void apiFailuresRaise() throws Exception {
        String missingParent = scratch.resolve("no-such-parent").resolve("index").toString();
        LorviException notOpened = expectThrows(LorviException.class, () -> new LorviIndex(missingParent),
                                                "opening under a missing parent");
        expectEqual(2, notOpened.status(), "status of the failed open");
        expectEqual(7, notOpened.code(), "named code of the failed open (LORVI_ERROR_NO_INDEX)");
        expectTrue(notOpened.getMessage().contains(missingParent), "the message names the directory");
        expectTrue(notOpened instanceof IOException, "a LorviException is an IOException");

        Path documents = Files.createDirectory(scratch.resolve("documents"));
        Files.writeString(documents.resolve("letter.txt"), "Kaixo.");
        LorviException otherFiles = expectThrows(LorviException.class, () -> new LorviIndex(documents.toString()),
                                                 "opening a directory of other files");
        expectEqual(19, otherFiles.code(), "named code of a directory of other files (LORVI_ERROR_NOT_AN_INDEX)");
        try (LorviIndex made = new LorviIndex(documents.toString(), true)) {
            made.index(HOUSE_URL, HOUSE_TEXT, "text/plain");
        }

        LorviIndex index = new LorviIndex(newIndexDirectory());
        String[] badMimes = {null, "application/pdf", ""};
        for (String mime : badMimes) {
            LorviException failed = expectThrows(LorviException.class, () -> index.index(HOUSE_URL, HOUSE_TEXT, mime),
                                                 "index with mime " + mime);
            expectEqual(2, failed.status(), "status of index with mime " + mime);
            expectEqual(2, failed.code(), "named code of index with mime " + mime + " (LORVI_ERROR_UNSUPPORTED_MIME)");
            expectTrue(failed.getMessage().contains("MIME type"), "the message says why: " + failed.getMessage());
        }
        LorviException emptyUrl = expectThrows(LorviException.class, () -> index.index("", HOUSE_TEXT, "text/plain"),
                                               "index with an empty URL");
        expectEqual(1, emptyUrl.code(), "named code of an empty URL (LORVI_ERROR_ARGUMENT)");
        expectTrue(emptyUrl.getMessage().contains("URL is empty"), "the message says why: " + emptyUrl.getMessage());
        expectThrows(NullPointerException.class, () -> index.index(HOUSE_URL, null, "text/plain"), "null text");
        expectThrows(NullPointerException.class, () -> index.lookup(null), "null query");
        index.index(HOUSE_URL, HOUSE_TEXT, "text/plain; charset=utf-8");
        expectEqual(List.of(HOUSE_URL), collect(index.lookup("etxe")), "the index stays usable after failures");

        index.close();
        index.close();
        expectTrue(!index.isOpen(), "closed");
        expectThrows(IllegalStateException.class, () -> index.index(BOOK_URL, BOOK_TEXT, "text/plain"), "index after close");
        expectThrows(IllegalStateException.class, () -> index.lookup("etxe"), "lookup after close");
    }

    private static void apiWordRuleAndQueryLanguage() throws Exception {
        try (LorviIndex index = new LorviIndex(newIndexDirectory())) {
            index.index("iruna", "Iru\u00f1ean bizi naiz.", "text/plain");
            index.index("koadroa", "Ireki elkarrizketa-koadroa eta sakatu F5.", "text/plain");
            index.index("datuak", "Sortu datu-taulak 2024an.", "text/plain");
            index.index("taula", "Taula bat eta zutabe bat.", "text/plain");
            String[][] cases = {
                {"Iru\u00f1ea", "iruna"},
                {"elkarrizketa", "koadroa"},
                {"datu-taula", "datuak"},
                {"F5", "koadroa"},
                {"2024", "datuak"},
                {"taula -zutabe", "datuak"},
                {"taula OR F5", "koadroa", "datuak", "taula"},
                {"\"zutabe bat\"", "taula"},
                {"\"bat zutabe\""},
                {"tau*", "taula"},
            };
            for (String[] c : cases) {
                expectEqual(List.of(c).subList(1, c.length), collect(index.lookup(c[0])), "lookup of '" + c[0] + "'");
            }
        }
    }

    /* Under a strict reading, a malformed query raises with its code and
     * message, at the lookup; a query past a bound raises under either
     * reading. The index stays usable and good queries still iterate. */
    private static void apiMalformedQueryRaises() throws Exception {
        try (LorviIndex index = openIndexWithTwoDocuments()) {
            String[][] cases = {
                {"(etxe", "unbalanced parenthesis: '(' at character 1 is not closed"},
                {"etxe)", "')' at character 5 has no '(' before it"},
                {"\"etxe", "unbalanced quote"},
                {"OR etxe", "'OR' at character 1 needs"},
                {"-etxe", "only exclusions"},
            };
            for (String[] c : cases) {
                LorviQueryException refused = expectThrows(LorviQueryException.class, () -> index.lookup(c[0], true),
                                                           "strict lookup of '" + c[0] + "'");
                expectEqual(5, refused.code(), "code of '" + c[0] + "' (LORVI_ERROR_QUERY_SYNTAX)");
                expectEqual(2, refused.status(), "status of '" + c[0] + "'");
                expectTrue(refused.getMessage().contains(c[1]),
                           "the message of '" + c[0] + "' says why: " + refused.getMessage());
            }
            String overlong = "etxe ".repeat(4000);
            for (boolean strict : new boolean[] {false, true}) {
                LorviQueryException tooLong = expectThrows(LorviQueryException.class,
                                                           () -> index.lookup(overlong, strict),
                                                           "an overlong query, strict " + strict);
                expectEqual(17, tooLong.code(), "code of an overlong query (LORVI_ERROR_LIMIT), strict " + strict);
            }
            expectThrows(LorviQueryException.class, () -> index.lookup(overlong), "an overlong query by default");
            LorviException tooLongSearch = expectThrows(LorviException.class, () -> index.search(overlong, 10),
                                                        "an overlong search");
            expectEqual(17, tooLongSearch.code(), "code of an overlong search (LORVI_ERROR_LIMIT)");
            try (LorviResults hits = index.lookup("etxe OR liburu")) {
                expectEqual(List.of(HOUSE_URL, BOOK_URL), collect(hits), "a good query still iterates");
            }
        }
    }

    /* What people type is read, never refused, by default: each query with
     * how search() says it read it and what lookup() finds. */
    private static void apiTypedQueriesAreReadForgivingly() throws Exception {
        try (LorviIndex index = openIndexWithTwoDocuments()) {
            String[][] cases = {
                {"etxe", "etxe", HOUSE_URL},
                {"(etxe", "etxe", HOUSE_URL},
                {"etxe)", "etxe", HOUSE_URL},
                {"\"etxe", "etxe", HOUSE_URL},
                {"\u201cetxe", "etxe", HOUSE_URL},
                {"OR etxe", "etxe", HOUSE_URL},
                {"etxe -", "etxe", HOUSE_URL},
                {"etxe NOT liburu", "etxe -liburu", HOUSE_URL},
                {"etxe AND liburu", "etxe liburu"},
                {"(etxe OR liburu", "etxe OR liburu", HOUSE_URL, BOOK_URL},
                {"-", ""},
            };
            for (String[] c : cases) {
                List<String> expected = List.of(c).subList(2, c.length);
                expectEqual(expected, collect(index.lookup(c[0])), "lookup of '" + c[0] + "'");
                LorviSearchResults results = index.search(c[0], 10);
                expectEqual(c[1], results.reading(), "reading of '" + c[0] + "'");
                expectEqual((long) expected.size(), results.total(), "total of '" + c[0] + "'");
            }
            expectEqual("etxe", index.search("etxe", 10, 0, false, false, null, null, true).reading(),
                        "a strict reading of a well-formed query");
        }
    }

    private static void apiRemoveAndCompact() throws Exception {
        LorviIndex index = openIndexWithTwoDocuments();
        {
            expectTrue(index.remove(HOUSE_URL), "the house is removed");
            expectTrue(!index.remove(HOUSE_URL), "a second removal finds nothing");
            expectTrue(!index.remove("https://adibidea.eus/ez-dago"), "an unknown URL");
            expectEqual(List.of(), collect(index.lookup("etxe")), "the removed house is not found");
            expectEqual(List.of(BOOK_URL), collect(index.lookup("liburu")), "the book stays");
            index.compact();
            expectEqual(List.of(BOOK_URL), collect(index.lookup("liburu")), "the book stays after compaction");
            index.index(HOUSE_URL, HOUSE_TEXT, "text/plain");
            expectEqual(List.of(HOUSE_URL), collect(index.lookup("etxe")), "the house comes back");
            expectThrows(NullPointerException.class, () -> index.remove(null), "null url");
            index.close();
            expectThrows(IllegalStateException.class, () -> index.remove(BOOK_URL), "remove after close");
            expectThrows(IllegalStateException.class, index::compact, "compact after close");
        }
    }

    private static void apiBatches() throws Exception {
        try (LorviIndex index = new LorviIndex(scratch.resolve("batches").toString())) {
            index.beginBatch();
            index.index(HOUSE_URL, HOUSE_TEXT, "text/plain");
            index.index(BOOK_URL, BOOK_TEXT, "text/plain");
            expectEqual(List.of(), collect(index.lookup("etxe")), "a batch is not seen before its commit");
            LorviException busy = expectThrows(LorviException.class, index::beginBatch, "a second batch");
            expectEqual(18, busy.code(), "the code of a second batch");
            expectTrue(busy.getMessage().contains("has one open already"), "the message says why: " + busy.getMessage());
            index.commitBatch();
            expectEqual(List.of(HOUSE_URL), collect(index.lookup("etxe")), "the committed batch");
            index.beginBatch();
            expectTrue(index.remove(HOUSE_URL), "a removal inside a batch");
            index.abortBatch();
            expectEqual(List.of(HOUSE_URL), collect(index.lookup("etxe")), "an aborted batch changes nothing");
            LorviException none = expectThrows(LorviException.class, index::commitBatch, "a commit without a batch");
            expectEqual(1, none.code(), "the code of a commit without a batch");
            expectTrue(none.getMessage().contains("no batch is open"), "the message says why: " + none.getMessage());
        }
    }

    private static void apiSearchRanksPagesAndDates() throws Exception {
        try (LorviIndex index = new LorviIndex(scratch.resolve("search").toString())) {
            index.index("zaharra", "Etxea handia da. Etxean bizi gara eta etxera goaz.", "text/plain",
                        "2001-02-03", "artxiboa", "Etxe zaharra");
            index.index("berria", "Etxe berri bat.", "text/plain", "2024-05-17T10:30:00Z", null, null);
            index.index("orria", "<html><head><title>Mendiko orria</title></head><body><p>Mendia.</p></body></html>",
                        "text/html", null, null, null);
            LorviSearchResults ranked = index.search("etxe", 10);
            expectEqual(2L, ranked.total(), "total of etxe");
            LorviHit first = null;
            for (LorviHit hit : ranked) {
                if (hit.url().equals("zaharra")) first = hit;
            }
            expectTrue(first != null, "the page holding etxe most often is found");
            expectEqual("Etxe zaharra", first.title(), "title given");
            expectEqual("artxiboa", first.source(), "source given");
            expectEqual(java.util.Optional.of(java.time.Instant.ofEpochSecond(981158400L)), first.date(), "date");
            expectEqual("[Etxea] handia da. [Etxean] bizi gara eta [etxera] goaz.", first.markedSnippet(), "snippet");
            long[] marks = first.marks();
            expectEqual("Etxea", new String(first.snippet().getBytes(java.nio.charset.StandardCharsets.UTF_8), (int) marks[0],
                                            (int) (marks[1] - marks[0]), java.nio.charset.StandardCharsets.UTF_8), "mark");
            expectTrue(ranked.hits().get(0).score() >= ranked.hits().get(1).score(), "scores descend");
            LorviSearchResults newest = index.search("etxe OR mendi", 10, 0, true, false, null, null);
            List<String> order = new java.util.ArrayList<>();
            for (LorviHit hit : newest) order.add(hit.url());
            expectEqual(List.of("berria", "zaharra", "orria"), order, "newest first, undated last");
            expectEqual("Mendiko orria", newest.hits().get(2).title(), "an HTML page's own title");
            LorviSearchResults page = index.search("etxe OR mendi", 1, 1, true, false, 0L, 1800000000L);
            expectEqual(2L, page.total(), "dated documents in the range");
            expectEqual("zaharra", page.hits().get(0).url(), "the second page of one");
            LorviException malformed = expectThrows(LorviException.class,
                                                    () -> index.search("(etxe", 10, 0, false, false, null, null, true),
                                                    "malformed query under a strict reading");
            expectEqual(5, malformed.code(), "code of a malformed query (LORVI_ERROR_QUERY_SYNTAX)");
            expectEqual(2L, index.search("(etxe", 10).total(), "the same query read forgivingly");
            expectThrows(LorviException.class,
                         () -> index.index("x", "Etxea.", "text/plain", "atzo", null, null), "unreadable date");
        }
    }

    private static void apiIndexDirectory() throws Exception {
        Path site = Files.createTempDirectory(scratch, "site");
        Files.createDirectories(site.resolve("albisteak"));
        Files.writeString(site.resolve("index.html"), "<title>Hasiera</title><p>Etxean gaude.</p>");
        Files.writeString(site.resolve("albisteak").resolve("bi hitz.html"), "<title>Albistea</title><p>Mendira goaz.</p>");
        try (LorviIndex index = new LorviIndex(newIndexDirectory())) {
            LorviIndex.DirectoryReport first = index.indexDirectory(site.toString(), "https://adibidea.eus/", "gunea");
            expectEqual(2L, first.added, "both pages are added");
            expectEqual(List.of("https://adibidea.eus/albisteak/bi%20hitz.html"), collect(index.lookup("mendi")),
                        "a page comes back under its web address");
            Files.delete(site.resolve("index.html"));
            LorviIndex.DirectoryReport second = index.indexDirectory(site.toString(), "https://adibidea.eus/", "gunea");
            expectEqual(List.of(0L, 0L, 1L, 1L, 0L),
                        List.of(second.added, second.changed, second.removed, second.unchanged, second.failed),
                        "the second run removes the vanished page and leaves the other");
            expectEqual(List.of(), collect(index.lookup("etxe")), "the vanished page is gone");
            LorviException refused = expectThrows(LorviException.class,
                                                  () -> index.indexDirectory(site.resolve("ez-dago").toString(), null, null),
                                                  "a missing folder");
            expectTrue(refused.getMessage().contains("ez-dago"), "the message names the folder: " + refused.getMessage());
        }
    }

    public static void main(String[] args) throws IOException {
        scratch = Files.createTempDirectory("lorvi-java-test");
        try {
            run("native delete of 0 does nothing", LorviJavaTest::nativeDeleteOfZeroDoesNothing);
            run("native Basque round trip", LorviJavaTest::nativeBasqueRoundTrip);
            run("native null and unsupported mime", LorviJavaTest::nativeNullMimeAndBadMimeFail);
            run("native strings survive the next call", LorviJavaTest::nativeStringsSurviveTheNextCall);
            run("native iterator outlives its instance", LorviJavaTest::nativeIteratorOutlivesItsInstance);
            run("native closed instance", LorviJavaTest::nativeClosedInstance);
            run("native unopenable directory", LorviJavaTest::nativeUnopenableDirectory);
            run("native iterator errors", LorviJavaTest::nativeIteratorErrors);
            run("native search reads forgivingly unless strict", LorviJavaTest::nativeSearchReadsForgivinglyUnlessStrict);
            if (JVM_IS_32_BIT) {
                run("native handles use their low 32 bits", LorviJavaTest::nativeHandlesUseTheirLow32Bits);
            } else {
                System.out.println("skip native handles use their low 32 bits: a 64-bit virtual machine uses all 64");
            }
            run("api for-each frees at the end", LorviJavaTest::apiForEachFreesAtTheEnd);
            run("api early exit releases the cursors", LorviJavaTest::apiEarlyExitReleasesTheCursors);
            run("api results iterate once and outlive the index", LorviJavaTest::apiResultsIterateOnceAndOutliveTheIndex);
            run("api failures raise", LorviJavaTest::apiFailuresRaise);
            run("api word rule and query language", LorviJavaTest::apiWordRuleAndQueryLanguage);
            run("api malformed query raises", LorviJavaTest::apiMalformedQueryRaises);
            run("api typed queries are read forgivingly", LorviJavaTest::apiTypedQueriesAreReadForgivingly);
            run("api remove and compact", LorviJavaTest::apiRemoveAndCompact);
            run("api batches", LorviJavaTest::apiBatches);
            run("api search ranks, pages and dates", LorviJavaTest::apiSearchRanksPagesAndDates);
            run("api index directory", LorviJavaTest::apiIndexDirectory);
        } finally {
            try (Stream<Path> paths = Files.walk(scratch)) {
                paths.sorted(Comparator.reverseOrder()).forEach(path -> path.toFile().delete());
            }
        }
        System.out.println(checks + " checks, " + failures + " failed tests");
        System.exit(failures == 0 ? 0 : 1);
    }
}
