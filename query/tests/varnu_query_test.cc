/* varnu_query_test.cc: the query parser: what tree each query becomes, and
 * which queries are refused with which error and message. */
#include "query/varnu_query.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

/* The tree's written form, or "error <code>: <message>". */
std::string parsed(const std::string& query)
{
    // Value-initialised, so the check on error.code further down reads a defined value even if a
    // successful parse leaves the record untouched.
    lorvi_error error{};
    varnu_query_node* root = varnu_query_parse(query.c_str(), &error);
    // A refusal comes back as text in the same form as a tree, so one expected column serves both
    // kinds of row: "a ()" gives "error LORVI_ERROR_QUERY_SYNTAX: empty parentheses at character
    // 3". With no root there is nothing to free on this path.
    if (root == nullptr)
        return "error " + std::string(lorvi_status_name(error.code)) + ": " + error.message;
    // EXPECT rather than ASSERT: the ASSERT macros return without a value, which a function
    // returning std::string cannot do, and the tree below must still be freed.
    EXPECT_EQ(error.code, LORVI_OK);
    // The description is taken while the tree is alive; root must not be used after the free that
    // follows.
    std::string out = varnu_query_describe(root);
    varnu_query_free(root);
    return out;
}

// One row of a table. The query is a std::string because one row builds its text by repetition,
// while tree is a literal; comparing it with the std::string result compares characters, not
// pointers.
struct ParseCase {
    std::string query;
    const char* tree;
};

TEST(VarnuQueryParse, ReadsEachOperatorAloneAndCombined)
{
    // Literals with \x escapes are split before letters such as the 'e' of "ean", because a hex
    // escape swallows all the hex digits that follow it. The one refusal here, "((a OR b) (c OR
    // -d))", shows that each side of an OR needs a wanted word of its own: c does not help the
    // side holding only -d, whose '-' is character 17.
    const ParseCase cases[] = {
        /* Plain words: AND, as before. */
        {"etxe", "etxe"},
        {"taula zutabe", "(AND taula zutabe)"},
        {"  etxe,  zuri. ", "(AND etxe zuri)"},
        /* Words as the documents' rule reads them. */
        {"Iru\xc3\xb1" "ean", "Iru\xc3\xb1" "ean"},
        {"datu-taula", "datu-taula"},
        {"F5 2024", "(AND F5 2024)"},
        {"snake_case", "(AND snake case)"},
        /* OR in capitals; "or" is a word. */
        {"taula OR zutabe", "(OR taula zutabe)"},
        {"taula or zutabe", "(AND taula or zutabe)"},
        {"a b OR c", "(OR (AND a b) c)"},
        {"a OR b OR c", "(OR a b c)"},
        /* Exclusion. */
        {"taula -zutabe", "(AND taula (NOT zutabe))"},
        {"-zutabe taula", "(AND (NOT zutabe) taula)"},
        {"taula -\"etxe zuri\"", "(AND taula (NOT \"etxe zuri\"))"},
        {"taula -(a OR b)", "(AND taula (NOT (OR a b)))"},
        {"a -b OR c", "(OR (AND a (NOT b)) c)"},
        /* Phrases; a phrase of one word is that word; OR and '-' inside are
         * a word and a separator. */
        {"\"etxe zuri\"", "\"etxe zuri\""},
        {"\"etxe\"", "etxe"},
        {"\"a OR b\"", "\"a OR b\""},
        {"\"etxe - zuri\"", "\"etxe zuri\""},
        {"x\"etxe zuri\"y", "(AND x \"etxe zuri\" y)"},
        /* Prefixes. */
        {"tau*", "tau*"},
        {"tau* zutabe", "(AND tau* zutabe)"},
        {"datu-tau*", "datu-tau*"},
        {"OR*", "OR*"},
        /* Groups. */
        {"(a)", "a"},
        {"(a OR b) c", "(AND (OR a b) c)"},
        {"((a OR b) (c OR -d))", "error LORVI_ERROR_QUERY_SYNTAX: only exclusions from character 17 on: '-' needs a word, "
                                 "phrase or group to exclude from"},
        {"((a OR b) -(c d*))", "(AND (OR a b) (NOT (AND c d*)))"},
        /* AND and NOT in capitals; "and" and "not" are words. */
        {"taula AND zutabe", "(AND taula zutabe)"},
        {"taula NOT zutabe", "(AND taula (NOT zutabe))"},
        {"taula NOT (a OR b)", "(AND taula (NOT (OR a b)))"},
        {"taula and not zutabe", "(AND taula and not zutabe)"},
        {"a AND b OR c", "(OR (AND a b) c)"},
        /* Typographic quotes make phrases; any quote closes any other. */
        {"\xe2\x80\x9c" "datu basea" "\xe2\x80\x9d", "\"datu basea\""},
        {"\xc2\xab" "datu basea" "\xc2\xbb", "\"datu basea\""},
        {"\xe2\x80\x9e" "datu basea" "\xe2\x80\x9c", "\"datu basea\""},
        {"-\xc2\xab" "datu basea" "\xc2\xbb taula", "(AND (NOT \"datu basea\") taula)"},
        /* Numbers, dotted names and every script's letters are words. */
        {"LibreOffice 7.4", "(AND LibreOffice 7.4)"},
        {"1.000 euro 3,5", "(AND 1.000 euro 3,5)"},
        {"Node.js www.euskadi.eus ERROR.TYPE", "(AND Node.js www.euskadi.eus ERROR.TYPE)"},
        {"Dvo\xc5\x99\xc3\xa1k \xce\xb1", "(AND Dvo\xc5\x99\xc3\xa1k \xce\xb1)"},
        {"(taula OR zutabe) -\"datu taula\" letra*",
         "(AND (OR taula zutabe) (NOT \"datu taula\") letra*)"},
    };
    // A failed EXPECT lets the loop go on, so one run reports all the wrong rows, each with its
    // query.
    for (const ParseCase& c : cases) EXPECT_EQ(parsed(c.query), c.tree) << c.query;
}

TEST(VarnuQueryParse, RefusesMalformedQueriesWithAMessage)
{
    // Whole messages are compared, so a change of wording or position in the parser has to be made
    // here too. With two faulty operators the first is named: "a OR OR b" reports character 3.
    // "tau *" and "tau**" differ on purpose: the first star follows a blank, the second query's
    // star follows a word but does not end it. NOT shares the message of '-', so "NOT a" is
    // refused in terms of '-'.
    const ParseCase cases[] = {
        {"", "error LORVI_ERROR_QUERY_SYNTAX: the query holds no word"},
        {" ,.;!", "error LORVI_ERROR_QUERY_SYNTAX: the query holds no word"},
        {"\"etxe zuri", "error LORVI_ERROR_QUERY_SYNTAX: unbalanced quote: the phrase opened at character 1 is not closed"},
        {"a \"b\" \"c", "error LORVI_ERROR_QUERY_SYNTAX: unbalanced quote: the phrase opened at character 7 is not closed"},
        {"\"\"", "error LORVI_ERROR_QUERY_SYNTAX: the phrase at character 1 holds no word"},
        {"\" , \" a", "error LORVI_ERROR_QUERY_SYNTAX: the phrase at character 1 holds no word"},
        {"(a b", "error LORVI_ERROR_QUERY_SYNTAX: unbalanced parenthesis: '(' at character 1 is not closed"},
        {"(", "error LORVI_ERROR_QUERY_SYNTAX: unbalanced parenthesis: '(' at character 1 is not closed"},
        {"a b)", "error LORVI_ERROR_QUERY_SYNTAX: unbalanced parenthesis: ')' at character 4 has no '(' before it"},
        {"a ()", "error LORVI_ERROR_QUERY_SYNTAX: empty parentheses at character 3"},
        {"OR", "error LORVI_ERROR_QUERY_SYNTAX: 'OR' at character 1 needs a word, phrase or group on each side"},
        {"a OR", "error LORVI_ERROR_QUERY_SYNTAX: 'OR' at character 3 needs a word, phrase or group on each side"},
        {"OR a", "error LORVI_ERROR_QUERY_SYNTAX: 'OR' at character 1 needs a word, phrase or group on each side"},
        {"a OR OR b", "error LORVI_ERROR_QUERY_SYNTAX: 'OR' at character 3 needs a word, phrase or group on each side"},
        {"(a OR) b", "error LORVI_ERROR_QUERY_SYNTAX: 'OR' at character 4 needs a word, phrase or group on each side"},
        {"-zutabe", "error LORVI_ERROR_QUERY_SYNTAX: only exclusions from character 1 on: '-' needs a word, phrase or "
                    "group to exclude from"},
        {"-a -b", "error LORVI_ERROR_QUERY_SYNTAX: only exclusions from character 1 on: '-' needs a word, phrase or "
                  "group to exclude from"},
        {"a OR -b", "error LORVI_ERROR_QUERY_SYNTAX: only exclusions from character 6 on: '-' needs a word, phrase or "
                    "group to exclude from"},
        {"a - b", "error LORVI_ERROR_QUERY_SYNTAX: '-' must stand right before the word, phrase or group it "
                  "excludes (at character 3)"},
        {"a --b", "error LORVI_ERROR_QUERY_SYNTAX: '-' must stand right before the word, phrase or group it "
                  "excludes (at character 3)"},
        {"a -", "error LORVI_ERROR_QUERY_SYNTAX: '-' must stand right before the word, phrase or group it "
                "excludes (at character 3)"},
        {"*", "error LORVI_ERROR_QUERY_SYNTAX: '*' must follow a word directly, as in 'tau*' (at character 1)"},
        {"tau *", "error LORVI_ERROR_QUERY_SYNTAX: '*' must follow a word directly, as in 'tau*' (at character 5)"},
        {"tau**", "error LORVI_ERROR_QUERY_SYNTAX: '*' may only end a word, as in 'tau*' (at character 4)"},
        {"tau*la", "error LORVI_ERROR_QUERY_SYNTAX: '*' may only end a word, as in 'tau*' (at character 4)"},
        {"\"etxe zur*\"", "error LORVI_ERROR_QUERY_SYNTAX: a prefix cannot stand inside a phrase (at character 10)"},
        {"http://www.euskadi.eus/a b", "error LORVI_ERROR_QUERY_SYNTAX: 'http://www.euskadi.eus/a' (at character 1) "
                                       "is an address, which the index does not file as words"},
        /* Positions count characters: "Iñigo «" is seven of them in eight bytes. */
        {"I\xc3\xb1igo \xc2\xab" "taula", "error LORVI_ERROR_QUERY_SYNTAX: unbalanced quote: the phrase opened at "
                                     "character 7 is not closed"},
        {"a AND", "error LORVI_ERROR_QUERY_SYNTAX: 'AND' at character 3 needs a word, phrase or group on each side"},
        {"AND a", "error LORVI_ERROR_QUERY_SYNTAX: 'AND' at character 1 needs a word, phrase or group on each side"},
        {"a NOT", "error LORVI_ERROR_QUERY_SYNTAX: 'NOT' at character 3 must stand right before a word, phrase or "
                  "group"},
        {"NOT a", "error LORVI_ERROR_QUERY_SYNTAX: only exclusions from character 1 on: '-' needs a word, phrase or "
                  "group to exclude from"},
        {"\xe2\x82\xac", "error LORVI_ERROR_QUERY_SYNTAX: the query holds no word"},
    };
    for (const ParseCase& c : cases) EXPECT_EQ(parsed(c.query), c.tree) << c.query;
}

/* The forgiving reading's tree, and how it is written back. */
std::string forgiven(const std::string& query)
{
    lorvi_error error{};
    // The forgiving mode can still return null, for queries beyond the size bounds, so the error
    // path is needed here as well.
    varnu_query_node* root = varnu_query_read(query.c_str(), VARNU_QUERY_FORGIVING, &error);
    if (root == nullptr)
        return "error " + std::string(lorvi_status_name(error.code)) + ": " + error.message;
    EXPECT_EQ(error.code, LORVI_OK);
    // Tree and reading are joined by " | ". A query without words has an empty reading, which is
    // why such rows expect "(NOTHING) | " with a blank at the end.
    std::string out = varnu_query_describe(root) + " | " + varnu_query_reading(root);
    /* The reading, read strictly, is the same tree. */
    if (root->kind != VARNU_QUERY_NOTHING) {
        // A tree of kind NOTHING is left out because its reading is the empty string, which the
        // strict parser refuses. For the others a refusal would show up here as an error text in
        // place of the tree. Example: "NOT NOT a b" is written back as "-a b", which reads
        // strictly as (AND (NOT a) b).
        EXPECT_EQ(parsed(varnu_query_reading(root)), varnu_query_describe(root)) << query;
    }
    varnu_query_free(root);
    return out;
}

TEST(VarnuQueryRead, ForgivesWhatStrictReadingRefuses)
{
    // Each expected text holds the tree and then the reading. The reading keeps parentheses only
    // where the tree needs them: "(a OR b) (c" becomes "(a OR b) c". The row with 40 parentheses
    // lies past the strict bound of 32, yet its group "a b" survives.
    const ParseCase cases[] = {
        /* Half-typed: what is open closes at the end. */
        {"\"datu basea", "\"datu basea\" | \"datu basea\""},
        {"(taula", "taula | taula"},
        {"((a OR b", "(OR a b) | a OR b"},
        {"(a OR b) (c", "(AND (OR a b) c) | (a OR b) c"},
        {"taula -", "taula | taula"},
        {"taula OR", "taula | taula"},
        {"taula AND", "taula | taula"},
        {"taula NOT", "taula | taula"},
        {"\xe2\x80\x9c" "datu", "datu | datu"},
        /* Operators without operands are blanks. */
        {"Agendaren morroia - Izenak", "(AND Agendaren morroia Izenak) | Agendaren morroia Izenak"},
        {"'\"*\" eragilea'", "eragilea | eragilea"},
        {"OR a", "a | a"},
        {"a OR OR b", "(OR a b) | a OR b"},
        {"* a", "a | a"},
        {"a - - b", "(AND a b) | a b"},
        {"NOT NOT a b", "(AND (NOT a) b) | -a b"},
        /* Stray closing parentheses and empty groups are dropped. */
        {"a) b", "(AND a b) | a b"},
        {"a () b", "(AND a b) | a b"},
        {")(", "(NOTHING) | "},
        /* Stars inside words and phrases. */
        {"tau**", "tau* | tau*"},
        {"tau*la", "(AND tau* la) | tau* la"},
        {"\"etxe zur*\"", "\"etxe zur\" | \"etxe zur\""},
        /* Exclusions only: the words count as wanted. */
        {"-zutabe", "zutabe | zutabe"},
        {"NOT taula -zutabe", "(AND taula zutabe) | taula zutabe"},
        {"a OR -b", "(OR a b) | a OR b"},
        /* Addresses and phrases without words count for nothing. */
        {"http://www.euskadi.eus/a taula", "taula | taula"},
        {"\"\" a", "a | a"},
        /* No word at all. */
        {"", "(NOTHING) | "},
        {"\xe2\x82\xac", "(NOTHING) | "},
        {"- * OR AND NOT ( ) \"", "(NOTHING) | "},
        /* A word that is an operator's name is written back in quotes. */
        {"\"OR\" taula", "(AND OR taula) | \"OR\" taula"},
        /* Nesting past the bound: the deeper parentheses are blanks. */
        {std::string(40, '(') + "a b" + std::string(40, ')') + " c", "(AND (AND a b) c) | (a b) c"},
    };
    for (const ParseCase& c : cases) EXPECT_EQ(forgiven(c.query), c.tree) << c.query;
    /* The size bounds still refuse. */
    EXPECT_EQ(forgiven(std::string(VARNU_QUERY_MAX_BYTES + 1, 'a')),
              "error LORVI_ERROR_LIMIT: the query is longer than 16384 bytes");
    std::string words;
    // The <= makes one word more than the bound: 257 words where 256 are allowed.
    for (int i = 0; i <= VARNU_QUERY_MAX_TERMS; i++) words += "a ";
    EXPECT_EQ(forgiven(words), "error LORVI_ERROR_LIMIT: the query holds more than 256 words");
    // 8192 open parentheses are within the byte bound and hold no word, so this reading finds
    // nothing, where the strict one reports the depth limit.
    EXPECT_EQ(forgiven(std::string(VARNU_QUERY_MAX_BYTES / 2, '(')), "(NOTHING) | ");
}

TEST(VarnuQueryRead, EveryTypedQueryReadsAndItsReadingReadsBackStrictly)
{
    /* Random queries of the pieces people type: the forgiving reading takes
     * every one, agrees with the strict reading wherever that one takes the
     * query, and writes back a query that the strict reading takes as the
     * same tree. */
    const std::vector<std::string> pieces = {
        "taula", "zutabe", "OR", "AND", "NOT", "or", "-", "*", "(", ")", "\"", " ", " ", " ", "tau*", "-zutabe",
        "datu-taula", "7.4", "Node.js", "\xe2\x80\x9c", "\xe2\x80\x9d", "\xc2\xab", "\xc2\xbb", "\xe2\x82\xac",
        "Dvo\xc5\x99\xc3\xa1k", "http://a.eus/b", ",", "**", "\"OR\"", "NOT*"};
    // The fixed seed makes a failure repeatable with the same standard library; the distributions
    // may draw other values in another one.
    std::mt19937 rng(36);
    // Both ends are included, hence size() - 1. The blank is listed three times among the 30
    // pieces, so about one piece in ten separates its neighbours.
    std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
    // At most 14 pieces of at most 14 bytes make 196 bytes, far below the bounds on length, words
    // and depth, so no query here may be refused for its size. Zero pieces give the empty query.
    std::uniform_int_distribution<int> count(0, 14);
    for (int i = 0; i < 20000; i++) {
        std::string query;
        // The count is drawn once, in the loop's initialiser. Pieces are joined without a
        // separator, so they also meet directly: "tau*" and "taula" give "tau*taula".
        for (int n = count(rng); n > 0; n--)
            query += pieces[pick(rng)];
        lorvi_error error{};
        varnu_query_node* root = varnu_query_read(query.c_str(), VARNU_QUERY_FORGIVING, &error);
        // ASSERT, because root is dereferenced below; a null one ends the test here.
        ASSERT_NE(root, nullptr) << query << ": " << error.message;
        // A null result is expected for many of these queries and is no failure, so no error
        // record is asked for.
        varnu_query_node* strict = varnu_query_parse(query.c_str(), nullptr);
        if (strict != nullptr) {
            EXPECT_EQ(varnu_query_describe(strict), varnu_query_describe(root)) << query;
        }
        // Called without a test, so varnu_query_free has to accept the null of a refused query.
        varnu_query_free(strict);
        if (root->kind != VARNU_QUERY_NOTHING) {
            EXPECT_EQ(parsed(varnu_query_reading(root)), varnu_query_describe(root)) << query;
        }
        varnu_query_free(root);
    }
}

TEST(VarnuQueryParse, BoundsAndNullQuery)
{
    lorvi_error error{};
    // A null query is an argument error, unlike the empty string, which is a syntax error.
    EXPECT_EQ(varnu_query_parse(nullptr, &error), nullptr);
    EXPECT_EQ(error.code, LORVI_ERROR_ARGUMENT);
    EXPECT_EQ(varnu_query_parse(nullptr, nullptr), nullptr) << "the error record is optional";

    // Exactly as many parentheses as allowed, 32 pairs around one word, must pass and collapse to
    // "a"; the single pair added next makes 33 and is refused.
    std::string deep(VARNU_QUERY_MAX_DEPTH, '(');
    deep += "a" + std::string(VARNU_QUERY_MAX_DEPTH, ')');
    EXPECT_EQ(parsed(deep), "a");
    EXPECT_EQ(parsed("(" + deep + ")"),
              "error LORVI_ERROR_LIMIT: the query nests parentheses more than 32 deep");
    /* Deep nesting past any stack is refused at the bound, not recursed. */
    EXPECT_EQ(parsed(std::string(VARNU_QUERY_MAX_BYTES / 2, '(')).substr(0, 23), "error LORVI_ERROR_LIMIT");

    std::string words;
    // With < this makes exactly 256 words, the largest count that passes; the phrase appended
    // below takes the query over it.
    for (int i = 0; i < VARNU_QUERY_MAX_TERMS; i++) words += "a ";
    EXPECT_EQ(parsed(words).substr(0, 4), "(AND");
    EXPECT_EQ(parsed(words + "\"b c\""), "error LORVI_ERROR_LIMIT: the query holds more than 256 words");
    // One single word of 16385 bytes, so only the length bound can refuse it.
    EXPECT_EQ(parsed(std::string(VARNU_QUERY_MAX_BYTES + 1, 'a')),
              "error LORVI_ERROR_LIMIT: the query is longer than 16384 bytes");
}

} // namespace
