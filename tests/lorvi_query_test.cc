/* lorvi_query_test.cc: the query language through the public interface: a
 * table of queries over a small fixture (the examples of the word rule and of
 * each operator, alone and combined), a table of malformed queries with their
 * status and message, and the bound on prefixes. */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "varnu/lorvi.h"

using varnu::lorvi::Lorvi;
using varnu::lorvi::ResultIterator;
using Urls = std::vector<std::string>;

namespace {

/* Documents that tell each operator apart; ñ, compounds and numbers among them. */
const struct {
    // Each URL appears once in the table: indexing a URL again replaces its earlier document, so a
    // repeated one would silently drop a row.
    const char* url;
    // The literals are split after a byte escape because a hex escape takes in every hex digit
    // that follows: unsplit, the "ea" of "ean" would become part of the escape for ñ.
    const char* text;
} kFixture[] = {
    {"etxe-zuri", "Etxe zuriak ikusi ditugu herrian."},
    {"zuri-etxe", "Zuri dago etxea, eta zuri etxea ere bai."},
    {"iruna", "Iru\xc3\xb1" "ean bizi naiz, Ibai\xc3\xb1" "eko ondoan."},
    {"iruna-bare", "Iru\xc3\xb1" "ea hiri polita da."},
    {"koadroa", "Ireki elkarrizketa-koadroa eta sakatu F5 tekla."},
    {"letra", "Aldatu letra-tipoa testu osoan."},
    {"letra-tipo-apart", "Letra handia eta tipo berria."},
    {"datu-taula", "Sortu datu-taulak 2024an."},
    {"taula", "Taula bat eta zutabe bat."},
    {"taula-bakarrik", "Taula handia hemen."},
    {"zutabe", "Zutabeak zabaldu."},
    {"urteak", "2024 eta 2025 urteak."},
};

// One index serves the whole suite, built once and only queried by the tests, so they may run in
// any order. A test that indexed a document here could change the answers the others expect.
class QueryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        scratch_ = new ScratchDir("lorvi_query_XXXXXX");
        // The scratch directory must exist first: createInstance makes the "index" directory
        // itself but not a missing parent.
        index_ = Lorvi::createInstance((scratch_->path / "index").string().c_str());
        ASSERT_EQ(index_->error(), 0);
        // Results come in indexing order, so the order of kFixture fixes the order of the expected
        // lists: "taula" gives datu-taula, taula, taula-bakarrik, as the rows stand. Moving a row
        // means reordering the expected lists that name it.
        for (const auto& document : kFixture)
            ASSERT_EQ(index_->index(document.url, document.text, "text/plain"), 0) << document.url;
    }
    static void TearDownTestSuite()
    {
        // The index goes before the directory that holds its files.
        delete index_;
        delete scratch_;
    }

    // The message is a string of its own because the iterator it is read from is gone by the time
    // a test looks at the answer.
    struct Answer {
        int status;
        int code;
        std::string message;
        Urls urls;
    };

    // Runs one query and copies out all it reports. The result is used without a null check, so
    // the index must be open: a refused query still yields an iterator that carries its status,
    // while a closed instance yields null.
    static Answer ask(const char* query, unsigned flags = Lorvi::LOOKUP_FORGIVING)
    {
        std::unique_ptr<ResultIterator> results(index_->lookup(query, flags));
        Answer answer{results->status(), results->errorCode(), results->errorMessage(), {}};
        while (const char* url = results->next())
            answer.urls.emplace_back(url);
        // An EXPECT rather than an ASSERT, since a fatal assertion can only stand in a function
        // that returns void.
        EXPECT_EQ(results->status(), answer.status) << "the status stays after the results";
        return answer;
    }

    // Static because googletest makes a new fixture object for each test, while the index has to
    // last for the suite.
    static ScratchDir* scratch_;
    static Lorvi* index_;
};

ScratchDir* QueryTest::scratch_ = nullptr;
Lorvi* QueryTest::index_ = nullptr;

// The lists are compared as vectors, so order counts, and a document returned twice fails the row.
struct QueryCase {
    const char* query;
    Urls urls;
};

TEST_F(QueryTest, AnswersEachOperatorAloneAndCombined)
{
    // Some rows traced: "taula or zutabe" finds nothing because only a capital OR is the operator,
    // and no document holds "or" as a word. In "taula -(zutabe OR handi)", three documents hold
    // taula; zutabe takes out "taula", handi takes out "taula-bakarrik", and "datu-taula" is left.
    const QueryCase cases[] = {
        /* Plain words: every word, by its lemma. */
        {"etxe zuri", {"etxe-zuri", "zuri-etxe"}},
        /* "datu-taulak" holds "taula" as a part. */
        {"taula", {"datu-taula", "taula", "taula-bakarrik"}},
        {"taula zutabe", {"taula"}},
        /* ñ is a letter: "Iruñea" finds "Iruñean". */
        {"Iru\xc3\xb1" "ea", {"iruna", "iruna-bare"}},
        {"IRU\xc3\x91" "EAN", {"iruna", "iruna-bare"}},
        /* A compound is found by the whole and by each part. */
        {"elkarrizketa", {"koadroa"}},
        {"koadro", {"koadroa"}},
        {"elkarrizketa-koadroa", {"koadroa"}},
        {"letra-tipo", {"letra"}},
        {"letra", {"letra", "letra-tipo-apart"}},
        {"datu-taula", {"datu-taula"}},
        {"datu-taulak", {"datu-taula"}},
        /* Numbers are words. */
        {"F5", {"koadroa"}},
        {"2024", {"datu-taula", "urteak"}},
        {"2025", {"urteak"}},
        /* OR, exclusion, phrases, prefixes, groups. */
        {"taula OR zutabe", {"datu-taula", "taula", "taula-bakarrik", "zutabe"}},
        {"taula or zutabe", {}},
        {"taula -zutabe", {"datu-taula", "taula-bakarrik"}},
        {"zutabe -taula", {"zutabe"}},
        {"\"etxe zuri\"", {"etxe-zuri"}},
        {"\"zuri etxe\"", {"zuri-etxe"}},
        {"\"etxe zuri\" OR \"zuri etxe\"", {"etxe-zuri", "zuri-etxe"}},
        {"zuri -\"etxe zuri\"", {"zuri-etxe"}},
        /* A compound stands in a phrase as one word or as its parts. */
        {"\"letra tipo\"", {"letra"}},
        {"\"aldatu letra\"", {"letra"}},
        {"\"ireki elkarrizketa koadro\"", {"koadroa"}},
        {"\"koadroa eta sakatu\"", {"koadroa"}},
        {"\"elkarrizketa-koadroa eta\"", {"koadroa"}},
        {"\"koadroa elkarrizketa\"", {}},
        {"\"tipo letra\"", {}},
        {"\"letra handi\"", {"letra-tipo-apart"}},
        /* As one word, a compound stands for each part a query finds it by. */
        {"\"ireki koadro\"", {"koadroa"}},
        {"\"sortu taula\"", {"datu-taula"}},
        {"\"ireki elkarrizketa\"", {"koadroa"}},
        {"\"sakatu koadro\"", {}},
        /* A prefix matches words by their beginning, compounds as wholes:
         * it does not reach a later part. */
        {"tau*", {"taula", "taula-bakarrik"}},
        {"koadro*", {}},
        {"elkarrizketa*", {"koadroa"}},
        {"tipo*", {"letra-tipo-apart"}},
        {"TAU*", {"taula", "taula-bakarrik"}},
        {"zut* OR datu-tau*", {"datu-taula", "taula", "zutabe"}},
        {"iru\xc3\xb1*", {"iruna", "iruna-bare"}},
        {"(taula OR zutabe) -bat", {"datu-taula", "taula-bakarrik", "zutabe"}},
        {"(taula OR letra) (handi OR berri)", {"letra-tipo-apart", "taula-bakarrik"}},
        {"taula -(zutabe OR handi)", {"datu-taula"}},
        {"kwzqx", {}},
        {"kwzqx*", {}},
    };
    // EXPECT lets the remaining rows run after a failure, and the query printed with it names the
    // row.
    for (const QueryCase& c : cases) {
        const Answer answer = ask(c.query);
        EXPECT_EQ(answer.status, 0) << c.query << ": " << answer.message;
        EXPECT_EQ(answer.urls, c.urls) << c.query;
    }
}

// Positions count from 1 and point at the offending mark: in "taula)" the parenthesis is character
// 6. In the row with ñ the opening quote is character 7 though it starts at byte 8, as ñ takes two
// bytes.
TEST_F(QueryTest, MalformedQueriesReadStrictlyFailWithStatusTwoAndAMessage)
{
    const struct {
        const char* query;
        int code;
        const char* message;
    } cases[] = {
        {"\"etxe zuri", LORVI_ERROR_QUERY_SYNTAX, "unbalanced quote: the phrase opened at character 1 is not closed"},
        {"(taula zutabe", LORVI_ERROR_QUERY_SYNTAX, "unbalanced parenthesis: '(' at character 1 is not closed"},
        {"taula)", LORVI_ERROR_QUERY_SYNTAX, "unbalanced parenthesis: ')' at character 6 has no '(' before it"},
        {"OR", LORVI_ERROR_QUERY_SYNTAX, "'OR' at character 1 needs a word, phrase or group on each side"},
        {"taula OR", LORVI_ERROR_QUERY_SYNTAX, "'OR' at character 7 needs a word, phrase or group on each side"},
        {"-zutabe", LORVI_ERROR_QUERY_SYNTAX,
         "only exclusions from character 1 on: '-' needs a word, phrase or group to exclude from"},
        {"", LORVI_ERROR_QUERY_SYNTAX, "the query holds no word"},
        {"tau**", LORVI_ERROR_QUERY_SYNTAX, "'*' may only end a word, as in 'tau*' (at character 4)"},
        /* Positions count characters, not bytes. */
        {"I\xc3\xb1igo \xc2\xab" "taula", LORVI_ERROR_QUERY_SYNTAX,
         "unbalanced quote: the phrase opened at character 7 is not closed"},
        {"taula NOT", LORVI_ERROR_QUERY_SYNTAX, "'NOT' at character 7 must stand right before a word, phrase or group"},
        {"AND taula", LORVI_ERROR_QUERY_SYNTAX, "'AND' at character 1 needs a word, phrase or group on each side"},
    };
    for (const auto& c : cases) {
        // Strict reading has to be asked for, as ask() defaults to the forgiving one, which would
        // answer "taula)" as "taula".
        const Answer answer = ask(c.query, Lorvi::LOOKUP_STRICT);
        EXPECT_EQ(answer.status, 2) << c.query;
        EXPECT_EQ(answer.code, c.code) << c.query;
        EXPECT_EQ(answer.message, c.message) << c.query;
        EXPECT_TRUE(answer.urls.empty()) << c.query;
    }
    // A null query is an argument error under either reading, not a syntax error like the empty
    // string read strictly.
    for (unsigned flags : {Lorvi::LOOKUP_FORGIVING, Lorvi::LOOKUP_STRICT}) {
        const Answer null_query = ask(nullptr, flags);
        EXPECT_EQ(null_query.status, 2);
        EXPECT_EQ(null_query.code, LORVI_ERROR_ARGUMENT);
    }
    // A single word of 20000 letters has nothing wrong in its syntax, so only its size can refuse
    // it, even under the forgiving reading.
    const Answer too_long = ask(std::string(20000, 'a').c_str());
    EXPECT_EQ(too_long.status, 2) << "the size bounds still refuse";
    EXPECT_EQ(too_long.code, LORVI_ERROR_LIMIT);
}

TEST_F(QueryTest, ForgivingReadingAnswersWhatPeopleType)
{
    /* Each query as typed, against the query it is read as: both give the
     * same documents, and the typed one is never refused. */
    const struct {
        // The quote rows pair different marks: the one that opens the first pair closes the last,
        // so its role depends on where it stands.
        const char* typed;
        const char* meant;
    } cases[] = {
        {"\"etxe zuri", "\"etxe zuri\""},
        {"(taula zutabe", "taula zutabe"},
        {"taula)", "taula"},
        {"OR", ""},
        {"taula OR", "taula"},
        {"taula -", "taula"},
        {"taula - zutabe", "taula zutabe"},
        {"-zutabe", "zutabe"},
        {"tau**", "tau*"},
        {"* taula", "taula"},
        {"\"*\" taula", "taula"},
        {"taula NOT zutabe", "taula -zutabe"},
        {"taula AND zutabe", "taula zutabe"},
        {"\xe2\x80\x9c" "etxe zuri" "\xe2\x80\x9d", "\"etxe zuri\""},
        {"\xc2\xab" "etxe zuri" "\xc2\xbb", "\"etxe zuri\""},
        {"\xe2\x80\x9e" "etxe zuri" "\xe2\x80\x9c", "\"etxe zuri\""},
        {"\xe2\x82\xac", ""},
    };
    for (const auto& c : cases) {
        const Answer typed = ask(c.typed);
        EXPECT_EQ(typed.status, 0) << c.typed;
        EXPECT_EQ(typed.code, LORVI_OK) << c.typed;
        EXPECT_EQ(typed.urls, ask(c.meant).urls) << c.typed;
    }
    // Null is not read as an empty query: "" succeeds with no results here, null fails.
    const Answer null_query = ask(nullptr);
    EXPECT_EQ(null_query.status, 2);
    EXPECT_EQ(null_query.code, LORVI_ERROR_ARGUMENT);
}

// Uses its own index, declared after the scratch directory and before the iterators, so that
// destruction runs iterators, index, directory.
TEST(QueryPrefixBound, APrefixOfTooManyFormsFailsInsteadOfAnsweringForSome)
{
    ScratchDir scratch("lorvi_prefix_XXXXXX");
    std::unique_ptr<Lorvi> index(Lorvi::createInstance((scratch.path / "index").string().c_str()));
    ASSERT_EQ(index->error(), 0);
    /* 2100 different forms that begin with "zzq", in 21 documents. */
    for (int d = 0; d < 21; d++) {
        // Document d holds the numbers d*100 to d*100+99, so no form repeats and the total passes
        // the bound of 2000 by 100. Fewer documents or words could bring it under the bound.
        std::string text;
        for (int w = 0; w < 100; w++)
            text += "zzq" + std::to_string(d * 100 + w) + "x ";
        ASSERT_EQ(index->index(("d" + std::to_string(d)).c_str(), text.c_str(), "text/plain"), 0);
    }
    std::unique_ptr<ResultIterator> broad(index->lookup("zzq*"));
    EXPECT_EQ(broad->status(), 2);
    EXPECT_EQ(broad->errorCode(), LORVI_ERROR_LIMIT);
    EXPECT_STREQ(broad->errorMessage(),
                 "'zzq*' begins more than 2000 word forms of the index; give it more letters");
    // A refused prefix returns no documents at all, not those of the first 2000 forms.
    EXPECT_EQ(broad->next(), nullptr);
    // This prefix begins 1 + 10 + 100 = 111 forms, well within the bound.
    std::unique_ptr<ResultIterator> narrow(index->lookup("zzq20*"));
    EXPECT_EQ(narrow->status(), 0);
    size_t found = 0;
    // Counts documents, not forms: d20 matches with all of its 100 words and still comes once.
    while (narrow->next() != nullptr)
        found++;
    EXPECT_EQ(found, 3u) << "zzq20x, zzq200x to zzq209x, zzq2000x to zzq2099x: documents d0, d2 and d20";
}

} // namespace
