/* lorvi_fts5_test.cc: the FTS5 tokenizer "basque" through SQLite's C API:
 * inflected matches, phrase and NEAR queries on keys, highlight and snippet
 * offsets, the html and unknown options, bad UTF-8, empty and 1 MB rows,
 * concurrent connections, and the HTML offset locator on its own. */
#include "lorvi_fts5_html.h"
#include "private_tmp_dir.h"
#include "varnu/lemma.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Tests the loadable module through SQL: a test creates a table with some tokenize options,
// inserts bodies and compares SELECT results with exact lists. Connection carries nearly all of
// this, and the expected rowids follow from the order of the inserts, which start at 1 in a fresh
// table. Expected index terms come from library_key(), which asks the lemma library directly, so
// tokenizer and library are held to the same keys. PlainConnection supplies reference output from
// FTS5 without the module, while the locator test needs no database. Googletest owns the directory
// object registered here, so no test may delete it.
PrivateTmpDir* const tmp_dir =
    static_cast<PrivateTmpDir*>(::testing::AddGlobalTestEnvironment(new PrivateTmpDir("lorvi_fts5_test")));

/* A connection with the extension loaded; closes itself. */
class Connection {
public:
    // Uses EXPECT throughout because a constructor cannot hold ASSERT, which returns from its
    // function. A failed load is therefore reported but the object still exists, with the result
    // kept in loaded.
    explicit Connection(const std::string& path = ":memory:") {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        // Up to ten seconds of waiting for a lock, so that threads writing to one file queue up
        // instead of getting SQLITE_BUSY at once.
        sqlite3_busy_timeout(db, 10000);
        // SQLite refuses to load extensions by default, so this has to come before the load.
        EXPECT_EQ(sqlite3_enable_load_extension(db, 1), SQLITE_OK);
        char* error = nullptr;
        // The null entry point leaves SQLite to look for the module's init function under its
        // default names.
        loaded = sqlite3_load_extension(db, LORVI_FTS5_MODULE, nullptr, &error);
        EXPECT_EQ(loaded, SQLITE_OK) << (error ? error : "");
        sqlite3_free(error);
    }
    // sqlite3_close() refuses a connection that still has open statements, which is why each
    // method below finalizes its own before it returns.
    ~Connection() { sqlite3_close(db); }
    // A copy would close the same handle a second time.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    /* Runs sql; the SQLite result code. */
    int exec(const std::string& sql) {
        char* error = nullptr;
        // Runs all statements of sql, separated by semicolons, and stops at the first that fails;
        // several tests create two tables in one call.
        const int status = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
        // Copied before the free below releases SQLite's buffer; success resets it to empty.
        last_error = error ? error : "";
        sqlite3_free(error);
        return status;
    }

    /* The first column of every row of sql, with bound text parameters. */
    std::vector<std::string> column(const std::string& sql, const std::vector<std::string>& params = {}) {
        std::vector<std::string> values;
        sqlite3_stmt* statement = nullptr;
        // The null tail means that only the first statement of sql is run, unlike in exec(). After
        // a failed prepare the statement stays null, so no row is read and the list comes back
        // empty.
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
            << sql << ": " << sqlite3_errmsg(db);
        for (size_t i = 0; i < params.size(); i++) {
            // SQL parameters count from 1 and the vector from 0. The explicit length lets a value
            // hold NUL bytes.
            sqlite3_bind_text(statement, static_cast<int>(i + 1), params[i].data(),
                              static_cast<int>(params[i].size()), SQLITE_TRANSIENT);
        }
        int status;
        while ((status = sqlite3_step(statement)) == SQLITE_ROW) {
            // The text is fetched before its byte count, since fetching may convert the value and
            // change the count. Taking the count keeps embedded NULs, and "<null>" tells a NULL
            // from an empty string.
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            values.emplace_back(text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement, 0)))
                                     : "<null>");
        }
        // An error in mid-query ends the loop just as the last row does; only this check tells a
        // short result from a complete one.
        EXPECT_EQ(status, SQLITE_DONE) << sql << ": " << sqlite3_errmsg(db);
        sqlite3_finalize(statement);
        return values;
    }

    /* Inserts one body (any bytes) into table; the SQLite result code. */
    int insert(const std::string& table, const std::string& body) {
        sqlite3_stmt* statement = nullptr;
        // A table name cannot be a bound parameter, so it is pasted in; the body is bound and may
        // hold quotes or any other byte.
        const std::string sql = "INSERT INTO " + table + "(body) VALUES (?1)";
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
        sqlite3_bind_text(statement, 1, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
        // The tokenizer runs inside this step, so a document it refuses shows up as this status
        // and not at the prepare.
        const int status = sqlite3_step(statement);
        sqlite3_finalize(statement);
        // A finished INSERT answers SQLITE_DONE, mapped to SQLITE_OK so that callers can compare
        // insert() and exec() alike.
        return status == SQLITE_DONE ? SQLITE_OK : status;
    }

    sqlite3* db = nullptr;
    // Counts as failed until the constructor stores the load's result. Worker threads read it to
    // stop early, because a failed EXPECT does not end them.
    int loaded = SQLITE_ERROR;
    std::string last_error;
};

/* The key the library gives word, and whether the analyser knows it. */
std::string library_key(const std::string& word, int* known = nullptr) {
    // A new analyser for each call, so a key cannot depend on words asked for earlier.
    varnu_lemma* lemma = nullptr;
    EXPECT_EQ(varnu_lemma_open(&lemma), VARNU_LEMMA_OK);
    char* key = nullptr;
    size_t length = 0;
    EXPECT_EQ(varnu_lemma_key(lemma, word.data(), word.size(), &key, &length, known), VARNU_LEMMA_OK);
    // Copies by length and before the free; a null key with length 0 becomes an empty string.
    std::string result(key ? key : "", length);
    varnu_lemma_free(key);
    varnu_lemma_close(lemma);
    return result;
}

TEST(LorviFts5, InflectedFormsPhrasesAndNearMatchByKey) {
    Connection c;
    ASSERT_EQ(c.exec("CREATE VIRTUAL TABLE t USING fts5(body, tokenize='basque')"), SQLITE_OK);
    // The bodies become rows 1 to 5 in this order, and the expected lists below name them by that
    // number.
    for (const char* body : {"Etxean gaude", "Etxeak handiak dira", "etxera noa", "Mendian nago",
                             "etxe txiki bat mendi handian"}) {
        ASSERT_EQ(c.insert("t", body), SQLITE_OK);
    }
    // Query words are reduced to keys as well, so "ETXEAN" finds what "etxe" finds, and "egon"
    // finds both "gaude" and "nago". Phrases keep their order: "gaude etxean" finds nothing though
    // row 1 holds both words. In row 5 three tokens stand between the forms of etxe and handi, so
    // NEAR with 3 takes it and NEAR with 1 leaves only row 2, where they are adjacent.
    const struct {
        const char* query;
        std::vector<std::string> rows;
    } cases[] = {
        {"etxe", {"1", "2", "3", "5"}},
        {"ETXEAN", {"1", "2", "3", "5"}},
        {"mendi", {"4", "5"}},
        {"egon", {"1", "4"}},
        {"\"etxe egon\"", {"1"}},
        {"\"gaude etxean\"", {}},
        {"\"etxearen handiak\"", {"2"}},
        {"NEAR(etxe handi, 1)", {"2"}},
        {"NEAR(etxe handi, 3)", {"2", "5"}},
        {"etxe AND mendi", {"5"}},
        {"handi OR egon", {"1", "2", "4", "5"}},
        {"etx*", {"1", "2", "3", "5"}},
        {"etxe NOT handi", {"1", "3"}},
        {"kwzqx", {}},
    };
    for (const auto& q : cases) {
        SCOPED_TRACE(q.query);
        // Binding the query spares escaping its quotes, and ORDER BY makes the list comparable
        // element by element.
        EXPECT_EQ(c.column("SELECT rowid FROM t WHERE t MATCH ?1 ORDER BY rowid", {q.query}), q.rows);
    }
}

TEST(LorviFts5, RowsAreTheLibrarysWordsPartsScriptsAndNumbers) {
    /* The words the library files: compound parts, the parts of dotted
     * names and numbers, letters of every script, and accented forms under
     * the keys of the forms without accents. */
    Connection c;
    ASSERT_EQ(c.exec("CREATE VIRTUAL TABLE t USING fts5(body, tokenize='basque')"), SQLITE_OK);
    // Rows 1 to 7. Non-ASCII letters are written as UTF-8 bytes, so the data does not depend on
    // the encoding of the source.
    for (const char* body : {"Sortu datu-taulak hemen", "Taula bat", "Dvo\xc5\x99\xc3\xa1k eta \xc5\xa0koda",
                             "Sebasti\xc3\xa1n eta \xce\xbb\xcf\x8c\xce\xb3\xce\xbf\xcf\x82", "LibreOffice 7.4, 1.000 euro eta 3,5",
                             "Node.js eta www.euskadi.eus", "Sebastian"}) {
        ASSERT_EQ(c.insert("t", body), SQLITE_OK);
    }
    // Accents work one way: "Sebastian" finds rows 4 and 7, but the accented spelling finds only
    // row 4, the one written with the accent. Case folds beyond ASCII too, as the small-letter
    // query for row 3 shows. Queries with a dot, comma or hyphen are quoted because FTS5's query
    // syntax does not take these characters in a bare word.
    const struct {
        const char* query;
        std::vector<std::string> rows;
    } cases[] = {
        {"taula", {"1", "2"}},
        {"datu", {"1"}},
        {"\"datu-taula\"", {"1"}},
        {"Dvo\xc5\x99\xc3\xa1k", {"3"}},
        {"Dvorak", {"3"}},
        {"\xc5\xa1koda", {"3"}},
        {"Sebastian", {"4", "7"}},
        {"Sebasti\xc3\xa1n", {"4"}},
        {"\xce\xbb\xcf\x8c\xce\xb3\xce\xbf\xcf\x82", {"4"}},
        {"\"7.4\"", {"5"}},
        {"\"1.000\" euro", {"5"}},
        {"\"3,5\"", {"5"}},
        {"\"Node.js\"", {"6"}},
        {"node", {"6"}},
        {"js", {"6"}},
        {"\"www.euskadi.eus\"", {"6"}},
        {"euskadi", {"6"}},
    };
    for (const auto& q : cases) {
        SCOPED_TRACE(q.query);
        EXPECT_EQ(c.column("SELECT rowid FROM t WHERE t MATCH ?1 ORDER BY rowid", {q.query}), q.rows);
    }
    /* The marks stay on the written words. */
    EXPECT_EQ(c.column("SELECT highlight(t, 0, '[', ']') FROM t WHERE t MATCH 'taula' ORDER BY rowid"),
              (std::vector<std::string>{"Sortu [datu-taulak] hemen", "[Taula] bat"}));
}

TEST(LorviFts5, TokensAreTheLibraryKeys) {
    Connection c;
    // The fts5vocab table in 'row' mode lists each distinct term of t once, which shows the stored
    // keys themselves and not just whether a query matches.
    ASSERT_EQ(c.exec("CREATE VIRTUAL TABLE t USING fts5(body, tokenize='basque');"
                     "CREATE VIRTUAL TABLE v USING fts5vocab(t, 'row')"), SQLITE_OK);
    ASSERT_EQ(c.insert("t", "Etxean, mendira! liburuak"), SQLITE_OK);
    std::vector<std::string> expected;
    for (const char* word : {"Etxean", "mendira", "liburuak"}) expected.push_back(library_key(word));
    // Sorted to line up with ORDER BY term; both compare byte by byte.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(c.column("SELECT term FROM v ORDER BY term"), expected);
}

TEST(LorviFts5, ManyDistinctWordsKeepTheirKeys) {
    /* More distinct words than the tokenizer remembers: keys stay right
     * after it forgets. */
    Connection c;
    ASSERT_EQ(c.exec("CREATE VIRTUAL TABLE t USING fts5(body, tokenize='basque');"
                     "CREATE VIRTUAL TABLE v USING fts5vocab(t, 'row')"), SQLITE_OK);
    std::string body = "Etxean ";
    // The words w0 to w69999 are all different, so each needs a key of its own.
    for (int i = 0; i < 70000; i++) body += "w" + std::to_string(i) + " ";
    // Forms of etxe stand before and after the long run, so the key worked out at the start must
    // come out the same at the end.
    body += "etxera Mendian";
    ASSERT_EQ(c.insert("t", body), SQLITE_OK);
    ASSERT_EQ(c.insert("t", "mendira etxeak"), SQLITE_OK);
    // 70000 numbered words plus the keys of etxe and mendi; the second row adds no new term.
    EXPECT_EQ(c.column("SELECT count(*) FROM v"), std::vector<std::string>{"70002"});
    // The doc column counts rows, not occurrences: etxe occurs three times (Etxean, etxera,
    // etxeak) but in two rows.
    EXPECT_EQ(c.column("SELECT doc FROM v WHERE term = ?1", {library_key("etxe")}), std::vector<std::string>{"2"});
    EXPECT_EQ(c.column("SELECT doc FROM v WHERE term = ?1", {library_key("mendi")}), std::vector<std::string>{"2"});
}

TEST(LorviFts5, UnknownWordsKeepOrLowerTheirKey) {
    /* A nonsense word: under unknown=lower its key is lower-cased when the
     * analyser does not know it; unknown=keep (the default) keeps the
     * library's key exactly. */
    int known = -1;
    const std::string key = library_key("Kwzqx", &known);
    std::string lowered = key;
    // If the analyser does know the word, lowered stays equal to key, so the expectations hold
    // whichever way the dictionary answers.
    if (!known) {
        // The cast matters because std::tolower() is undefined for negative values, which a plain
        // char may hold.
        for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    // The doubled quotes are SQL escapes: FTS5 receives 'unknown=keep' in single quotes and passes
    // it on as one argument, whereas "unknown keep" arrives as two. Both spellings must give the
    // same term.
    const struct {
        const char* options;
        std::string term;
    } cases[] = {{"basque", key},
                 {"basque unknown keep", key},
                 {"basque ''unknown=keep''", key},
                 {"basque unknown lower", lowered},
                 {"basque ''unknown=lower''", lowered}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.options);
        // A new in-memory database for each case, so the names t and v are free again.
        Connection c;
        ASSERT_EQ(c.exec(std::string("CREATE VIRTUAL TABLE t USING fts5(body, tokenize='") + k.options +
                         "'); CREATE VIRTUAL TABLE v USING fts5vocab(t, 'row')"), SQLITE_OK);
        ASSERT_EQ(c.insert("t", "Kwzqx Etxean"), SQLITE_OK);
        // Leaves out the term of "Etxean", so exactly the term of the nonsense word should remain.
        EXPECT_EQ(c.column("SELECT term FROM v WHERE term <> ?1", {library_key("etxe")}),
                  std::vector<std::string>{k.term});
        /* The query side folds the same way, so the written form finds the row. */
        EXPECT_EQ(c.column("SELECT rowid FROM t WHERE t MATCH 'Kwzqx'"), std::vector<std::string>{"1"});
    }
}

TEST(LorviFts5, BadOptionsAreRefused) {
    Connection c;
    // A wrong value in both spellings, a missing value, an unknown option, and an argument left
    // over after a valid one.
    for (const char* options : {"basque unknown upper", "basque ''unknown=upper''", "basque unknown", "basque htm",
                                "basque html extra"}) {
        SCOPED_TRACE(options);
        // The refusal comes at CREATE, which then leaves no t behind, so the next case can use the
        // name. Were one case accepted, the later ones would fail on the duplicate name, so only
        // the first reported case would be telling.
        EXPECT_NE(c.exec(std::string("CREATE VIRTUAL TABLE t USING fts5(body, tokenize='") + options + "')"),
                  SQLITE_OK);
    }
}

TEST(LorviFts5, HighlightAndSnippetMarkTheWrittenForms) {
    Connection c;
    ASSERT_EQ(c.exec("CREATE VIRTUAL TABLE t USING fts5(body, tokenize='basque')"), SQLITE_OK);
    ASSERT_EQ(c.insert("t", "Gaur Etxean, bihar etxera; kafé mendira."), SQLITE_OK);
    // The key matches, but the brackets go round the whole written form, ending included.
    EXPECT_EQ(c.column("SELECT highlight(t, 0, '[', ']') FROM t WHERE t MATCH 'etxe'"),
              std::vector<std::string>{"Gaur [Etxean], bihar [etxera]; kafé mendira."});
    // Three tokens are Gaur, Etxean and bihar. The snippet begins at the start of the column, so
    // only the cut end gets the dots.
    EXPECT_EQ(c.column("SELECT snippet(t, 0, '[', ']', '...', 3) FROM t WHERE t MATCH 'bihar'"),
              std::vector<std::string>{"Gaur Etxean, [bihar]..."});
}

TEST(LorviFts5, BadUtf8AndEmptyRowsAreHarmless) {
    Connection c;
    ASSERT_EQ(c.exec("CREATE VIRTUAL TABLE t USING fts5(body, tokenize='basque')"), SQLITE_OK);
    // The literal is split after \xfe because the E of Etxean would otherwise be read as another
    // hex digit. The length is 2 + 6 + 3 + 7 = 18 bytes.
    ASSERT_EQ(c.insert("t", std::string("\xff\xfe" "Etxean\xc3(\x80mendian", 18)), SQLITE_OK);
    ASSERT_EQ(c.insert("t", ""), SQLITE_OK);
    // NULL goes through exec() because insert() always binds text, even for an empty body.
    ASSERT_EQ(c.exec("INSERT INTO t(body) VALUES (NULL)"), SQLITE_OK);
    // Without the length 8 the string would end at its first NUL and be empty.
    ASSERT_EQ(c.insert("t", std::string("\0\0etxean", 8)), SQLITE_OK);
    ASSERT_EQ(c.insert("t", ",.;:!"), SQLITE_OK);
    EXPECT_EQ(c.column("SELECT rowid FROM t WHERE t MATCH 'etxe'"), (std::vector<std::string>{"1", "4"}));
    EXPECT_EQ(c.column("SELECT rowid FROM t WHERE t MATCH 'mendi'"), (std::vector<std::string>{"1"}));
    // Rows 2, 3 and 5 yield no words but are still rows of the table.
    EXPECT_EQ(c.column("SELECT count(*) FROM t"), (std::vector<std::string>{"5"}));
    // The 18 bytes of row 1 plus two brackets; the malformed bytes must come back unchanged.
    EXPECT_EQ(c.column("SELECT highlight(t, 0, '[', ']') FROM t WHERE t MATCH 'mendi'"),
              std::vector<std::string>{std::string("\xff\xfe" "Etxean\xc3(\x80[mendian]", 20)});
    /* An empty query and a query of separators match nothing and fail nothing. */
    EXPECT_NE(c.exec("SELECT * FROM t WHERE t MATCH ',,'"), SQLITE_MISUSE);
}

TEST(LorviFts5, MegabyteRowsIndexAndHighlight) {
    Connection c;
    ASSERT_EQ(c.exec("CREATE VIRTUAL TABLE t USING fts5(body, tokenize='basque')"), SQLITE_OK);
    std::string body;
    while (body.size() < (1u << 20)) body += "Etxean gaude eta liburuak irakurtzen ditugu. ";
    // The sole form of mendi lies past the first megabyte, so a correct mark proves that offsets
    // hold that far into a row.
    body += "Mendira";
    ASSERT_EQ(c.insert("t", body), SQLITE_OK);
    /* One word of a megabyte is one token. */
    ASSERT_EQ(c.insert("t", std::string(1u << 20, 'a')), SQLITE_OK);
    EXPECT_EQ(c.column("SELECT rowid FROM t WHERE t MATCH 'mendi'"), std::vector<std::string>{"1"});
    const std::vector<std::string> marked = c.column("SELECT highlight(t, 0, '[', ']') FROM t WHERE t MATCH 'mendi'");
    // Has to be an ASSERT, since the lines below read marked[0].
    ASSERT_EQ(marked.size(), 1u);
    // The two brackets are the whole difference in length.
    EXPECT_EQ(marked[0].size(), body.size() + 2);
    // Nine bytes: the seven of "Mendira" and the brackets.
    EXPECT_EQ(marked[0].substr(marked[0].size() - 9), "[Mendira]");
    // The query is the same megabyte-long word, so query and document must arrive at the same key
    // for it.
    EXPECT_EQ(c.column("SELECT rowid FROM t WHERE t MATCH ?1", {std::string(1u << 20, 'a')}),
              std::vector<std::string>{"2"});
}

TEST(LorviFts5, HtmlDocumentsAreReducedAndHighlightedInTheSource) {
    Connection c;
    ASSERT_EQ(c.exec("CREATE VIRTUAL TABLE t USING fts5(body, tokenize='basque html')"), SQLITE_OK);
    // Forms of etxe stand in the title, the body and a comment; forms of mendi stand only in the
    // script and an attribute, so a match for mendi would mean that markup was indexed.
    const std::string page =
        "<html><head><title>Etxea</title><script>var mendian = 1;</script></head>"
        "<body bgcolor=\"mendira\"><p>Gaur <b>etxean</b> gaude &amp; bihar<!-- etxera --></p></body></html>";
    ASSERT_EQ(c.insert("t", page), SQLITE_OK);
    EXPECT_EQ(c.column("SELECT rowid FROM t WHERE t MATCH 'etxe'"), std::vector<std::string>{"1"});
    /* Attributes, scripts and comments are not text. */
    EXPECT_EQ(c.column("SELECT rowid FROM t WHERE t MATCH 'mendi'"), std::vector<std::string>{});
    /* Queries are plain text even in an html table. */
    EXPECT_EQ(c.column("SELECT rowid FROM t WHERE t MATCH '\"gaur etxean\"'"), std::vector<std::string>{"1"});
    // highlight() returns the stored source with its tags, so the offsets point into the HTML and
    // not into the extracted text. The title is searchable, yet it stays unmarked.
    EXPECT_EQ(c.column("SELECT highlight(t, 0, '[', ']') FROM t WHERE t MATCH 'etxe'"),
              std::vector<std::string>{
                  "<html><head><title>Etxea</title><script>var mendian = 1;</script></head>"
                  "<body bgcolor=\"mendira\"><p>Gaur <b>[etxean]</b> gaude &amp; bihar<!-- etxera --></p></body></html>"});
    /* A document the library's extraction refuses is refused here too: no
     * visible text, or a character set that cannot be read. */
    EXPECT_NE(c.insert("t", "<title>Etxea</title><script>etxean()</script>"), SQLITE_OK);
    EXPECT_NE(c.insert("t", "<meta charset=x-no-such-set><p>etxean"), SQLITE_OK);
    // A refused insert leaves no row, so the pages inserted next become rows 2 and 3.
    EXPECT_EQ(c.column("SELECT count(*) FROM t"), std::vector<std::string>{"1"});
    /* Pages without a title, with hexadecimal references or in Latin-1 are taken. */
    ASSERT_EQ(c.insert("t", "<p>Mendian &#x65;txean</p>"), SQLITE_OK);
    // The byte \xe9 followed by a space is not valid UTF-8; the page is readable through the
    // character set it declares.
    ASSERT_EQ(c.insert("t", "<meta charset=iso-8859-1><p>Caf\xe9 mendira</p>"), SQLITE_OK);
    EXPECT_EQ(c.column("SELECT rowid FROM t WHERE t MATCH 'mendi'"), (std::vector<std::string>{"2", "3"}));
}

TEST(LorviFts5, SnippetsOfHtmlPagesAreText) {
    Connection c;
    ASSERT_EQ(c.exec("CREATE VIRTUAL TABLE t USING fts5(body, tokenize='basque html')"), SQLITE_OK);
    // The script holds a '<' and a whole paragraph inside a string, and the title has its
    // quotation marks as references, so neither simple tag stripping nor raw copying would pass
    // the checks below.
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"eu\"><head><meta charset=\"utf-8\"><title>Etxea eta &#x201C;mendia&#x201D;</title>"
        "<script>if (a < b) { document.write('<p>etxean</p>'); }</script><style>p { color: red }</style></head>"
        "<body><nav><a href=\"/\">Hasiera</a></nav><h1>Etxea</h1>";
    // Forty paragraphs put the last sentence far from the title, so the snippet must really choose
    // a place.
    for (int i = 0; i < 40; i++) page += "<p>Gaur <b>mendira</b> goaz eta bihar <i>itsasora</i>.</p>\n";
    page += "<p>Azkenean <a href=\"#x\">etxean</a> gaude.</p></body></html>";
    ASSERT_EQ(c.insert("t", page), SQLITE_OK);
    /* The page's navigation is no text of its own. */
    EXPECT_TRUE(c.column("SELECT rowid FROM t WHERE t MATCH 'hasiera'").empty());
    for (const char* query : {"etxe", "mendi", "itsaso", "azkenean", "gaur"}) {
        SCOPED_TRACE(query);
        for (int tokens : {1, 3, 10, 64}) {
            const std::vector<std::string> snippets = c.column(
                "SELECT snippet(t, 0, '[', ']', '...', " + std::to_string(tokens) + ") FROM t WHERE t MATCH ?1",
                {query});
            ASSERT_EQ(snippets.size(), 1u);
            const std::string& snippet = snippets[0];
            // The visible text has no angle brackets of its own, so finding one means that markup
            // came through.
            EXPECT_EQ(snippet.find('<'), std::string::npos) << snippet;
            EXPECT_EQ(snippet.find('>'), std::string::npos) << snippet;
            // The source has a newline after each repeated paragraph, which has to become a space
            // in the text.
            EXPECT_EQ(snippet.find('\n'), std::string::npos) << snippet;
            EXPECT_EQ(snippet.find("Hasiera"), std::string::npos) << snippet; /* the navigation */
            EXPECT_NE(snippet.find('['), std::string::npos) << snippet;
            /* One token from the first position: FTS5 shows the whole column. */
            if (tokens > 1) {
                // For 64 tokens the limit is 120 + 12 * 64 = 888 bytes. The repeated paragraphs
                // alone come to about 1500 bytes of text, so returning the whole page would exceed
                // it.
                EXPECT_LT(snippet.size(), 120u + 12u * static_cast<size_t>(tokens)) << snippet;
            }
        }
    }
    // The six tokens are eta, bihar, itsasora, Azkenean, etxean and gaude. They reach the end of
    // the text, so only the front has dots.
    EXPECT_EQ(c.column("SELECT snippet(t, 0, '[', ']', '...', 6) FROM t WHERE t MATCH 'azkenean'"),
              std::vector<std::string>{"...eta bihar itsasora. [Azkenean] etxean gaude."});
    // Three tokens from the title and one from the heading, joined by a space. The references come
    // out as UTF-8 quotation marks.
    EXPECT_EQ(c.column("SELECT snippet(t, 0, '[', ']', '...', 4) FROM t WHERE t MATCH 'etxe'"),
              std::vector<std::string>{"[Etxea] eta \xe2\x80\x9cmendia\xe2\x80\x9d [Etxea]..."});
}

/* A connection without the extension: FTS5's own snippet(). */
class PlainConnection {
public:
    PlainConnection() { EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK); }
    ~PlainConnection() { sqlite3_close(db); }
    PlainConnection(const PlainConnection&) = delete;
    PlainConnection& operator=(const PlainConnection&) = delete;
    sqlite3* db = nullptr;
};

// Takes a bare handle so that it can read from a connection without the module. NULL becomes the
// same "<null>" as in Connection::column(), so the two lists compare directly.
std::vector<std::string> column_of(sqlite3* db, const std::string& sql) {
    std::vector<std::string> values;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        values.emplace_back(text ? text : "<null>");
    }
    sqlite3_finalize(statement);
    return values;
}

TEST(LorviFts5, SnippetsOfOtherTablesAreFts5Own) {
    Connection loaded;
    PlainConnection plain;
    const char* create = "CREATE VIRTUAL TABLE t USING fts5(a, b)";
    ASSERT_EQ(loaded.exec(create), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(plain.db, create, nullptr, nullptr, nullptr), SQLITE_OK);
    const char* words[] = {"alpha", "beta", "gamma", "delta", "eps", "zeta", "eta", "theta"};
    // Full stops and colons are included because FTS5 prefers snippets that start a sentence; the
    // double space and the newline check that text between tokens is copied exactly.
    const char* marks[] = {" ", " ", " ", ", ", ". ", ": ", "  ", ".\n"};
    // A fixed seed, so a mismatch comes back on the next run.
    unsigned seed = 12345;
    auto next = [&seed](unsigned bound) {
        seed = seed * 1103515245u + 12345u;
        // Takes the high bits because the low bits of such a generator repeat quickly: the lowest
        // three, which next(8) would otherwise use, have a period of only 8.
        return (seed >> 16) % bound;
    };
    for (int row = 0; row < 40; row++) {
        std::string a, b;
        // Up to 59 words in a and 11 in b; zero is possible, which gives empty columns.
        const unsigned a_words = next(60), b_words = next(12);
        for (unsigned k = 0; k < a_words; k++) a += std::string(words[next(8)]) + marks[next(8)];
        for (unsigned k = 0; k < b_words; k++) b += std::string(words[next(8)]) + marks[next(8)];
        // Pasting the text into the SQL works because no word or mark contains a single quote.
        const std::string insert = "INSERT INTO t(a, b) VALUES ('" + a + "', '" + b + "')";
        ASSERT_EQ(loaded.exec(insert), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(plain.db, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    int compared = 0;
    for (const char* query : {"alpha", "beta OR zeta", "\"gamma delta\"", "eta AND theta", "b:eps", "NEAR(alpha beta, 3)"}) {
        // With -1 snippet() picks the column itself; 0 and 1 name a and b.
        for (int column : {-1, 0, 1}) {
            // 64 is the largest token count that snippet() accepts.
            for (int tokens : {1, 2, 3, 5, 8, 16, 64}) {
                const std::string sql = "SELECT snippet(t, " + std::to_string(column) + ", '[', ']', '...', " +
                                        std::to_string(tokens) + ") FROM t WHERE t MATCH '" + query +
                                        "' ORDER BY rowid";
                const std::vector<std::string> ours = loaded.column(sql);
                EXPECT_EQ(ours, column_of(plain.db, sql)) << sql;
                compared += static_cast<int>(ours.size());
            }
            // highlight() needs a definite column, so -1 is left to snippet().
            if (column < 0) continue;
            /* highlight() too: this connection's stands in for FTS5's own. */
            const std::string sql = "SELECT highlight(t, " + std::to_string(column) + ", '[', ']') FROM t WHERE t MATCH '" +
                                    query + "' ORDER BY rowid";
            const std::vector<std::string> ours = loaded.column(sql);
            EXPECT_EQ(ours, column_of(plain.db, sql)) << sql;
            compared += static_cast<int>(ours.size());
        }
    }
    // Two empty lists are equal as well; this total makes sure that the comparisons had rows to
    // compare.
    EXPECT_GT(compared, 1000);
}

/* highlight() of a page marks only what a browser shows as its text. */
TEST(LorviFts5, HighlightMarksOnlyShownTextOfPages) {
    Connection c;
    ASSERT_EQ(c.exec("CREATE VIRTUAL TABLE t USING fts5(body, tokenize='basque html')"), SQLITE_OK);
    // Forms of etxe occur in nine places, two of them in shown paragraphs. The navigation repeats
    // "Gaur etxean" from the first paragraph, so marking the first occurrence in the source would
    // hit the wrong one.
    const std::string page =
        "<html><head><title>Etxea</title><style>.etxea { color: red }</style></head><body>"
        "<nav>Gaur etxean</nav><span hidden>etxean</span><p title=\"etxea\">Gaur etxean gaude.</p>"
        "<textarea>etxera</textarea><script>var etxea = 1;</script><p>Bihar etxera.</p></body></html>";
    ASSERT_EQ(c.insert("t", page), SQLITE_OK);
    EXPECT_EQ(c.column("SELECT highlight(t, 0, '<mark>', '</mark>') FROM t WHERE t MATCH 'etxe'"),
              std::vector<std::string>{
                  "<html><head><title>Etxea</title><style>.etxea { color: red }</style></head><body>"
                  "<nav>Gaur etxean</nav><span hidden>etxean</span><p title=\"etxea\">Gaur <mark>etxean</mark> gaude.</p>"
                  "<textarea>etxera</textarea><script>var etxea = 1;</script><p>Bihar <mark>etxera</mark>.</p>"
                  "</body></html>"});
}

TEST(LorviFts5HtmlLocator, FindsEachWordOutsideMarkupInOrder) {
    const struct {
        std::string html;
        std::vector<std::string> words;
        // Byte offsets into html, with the end exclusive. In "<td>a</td><td>b</td> c" the two
        // cells take 20 bytes and the space one more, so c is {21, 22}.
        std::vector<std::pair<size_t, size_t>> spans;
    } cases[] = {
        /* Markup and comments are skipped, repeated words go in order. */
        {"<a href=x>x</a> x<!-- x -->x", {"x", "x", "x"}, {{10, 11}, {16, 17}, {27, 28}}},
        /* Text of adjacent elements run together is not in the source:
         * an empty span where the previous word ended, and the next word
         * is still found. */
        {"<td>a</td><td>b</td> c", {"ab", "c"}, {{0, 0}, {21, 22}}},
        {"&#65;BC d", {"ABC", "d"}, {{0, 0}, {8, 9}}},
        {"<title x", {"x"}, {{0, 0}}},
        {"", {"x"}, {{0, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.html);
        // One locator serves all words of a case, because it carries its position from one word to
        // the next; the words must be asked for in document order.
        LorviFts5HtmlLocator locator(c.html.data(), c.html.size());
        std::vector<std::pair<size_t, size_t>> spans;
        for (const std::string& word : c.words) {
            // 99 lies beyond every expected offset, so a locate() that left the outputs untouched
            // would be noticed.
            size_t start = 99, end = 99;
            locator.locate(word.data(), word.size(), &start, &end);
            spans.emplace_back(start, end);
        }
        EXPECT_EQ(spans, c.spans);
    }
    /* A word beyond the lookahead is not found; the one after it is. */
    std::string far;
    // Each round adds two bytes, which puts y at offset 2 * kLookahead, behind kLookahead other
    // words.
    for (size_t i = 0; i < LorviFts5HtmlLocator::kLookahead; i++) far += "z ";
    far += "y x";
    LorviFts5HtmlLocator locator(far.data(), far.size());
    size_t start = 0, end = 0;
    locator.locate("y", 1, &start, &end);
    EXPECT_EQ(start, end);
    // The failed search for y must not have moved the position: the very first z, at offset 0, is
    // still found.
    locator.locate("z", 1, &start, &end);
    EXPECT_EQ(start, 0u);
}

TEST(LorviFts5, ConcurrentConnectionsShareOneDatabase) {
    // A file is needed here, since every ":memory:" connection has a database of its own.
    const std::string path = (PrivateTmpDir::path / "concurrent.db").string();
    {
        Connection setup(path);
        // In WAL mode readers carry on while another connection writes. The mode is stored in the
        // file, so the connections opened later have it too.
        ASSERT_EQ(setup.exec("PRAGMA journal_mode=WAL; CREATE VIRTUAL TABLE t USING fts5(body, tokenize='basque')"),
                  SQLITE_OK);
    }
    constexpr int kThreads = 4;
    constexpr int kRows = 25;
    // One element for each thread, written by that thread alone and read after the joins, so no
    // lock is needed.
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // t is copied because the loop goes on changing it; path and failures are taken by
        // reference and outlive the threads, which are joined below.
        threads.emplace_back([&, t] {
            Connection c(path);
            if (c.loaded != SQLITE_OK) {
                failures[t]++;
                return;
            }
            for (int i = 0; i < kRows; i++) {
                if (c.insert("t", "Etxean " + std::to_string(t) + " mendira") != SQLITE_OK) failures[t]++;
                // count(*) gives one row whatever the number of matches, so this checks that the
                // query succeeds during the writes, not how many rows it sees.
                if (c.column("SELECT count(*) FROM t WHERE t MATCH 'etxe'").size() != 1) failures[t]++;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; t++) EXPECT_EQ(failures[t], 0) << "thread " << t;
    Connection check(path);
    // A connection opened after the joins must see all 4 * 25 = 100 rows, so no insert reported as
    // done was lost.
    EXPECT_EQ(check.column("SELECT count(*) FROM t WHERE t MATCH 'mendi'"),
              std::vector<std::string>{std::to_string(kThreads * kRows)});
}

}  // namespace
