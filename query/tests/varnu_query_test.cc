/* varnu_query_test.cc: the query parser: what tree each query becomes, and
 * which queries are refused with which error and message. */
#include "query/varnu_query.h"

#include <gtest/gtest.h>

#include <string>

namespace {

/* The tree's written form, or "error <code>: <message>". */
std::string parsed(const std::string& query)
{
    // The tests below see the parser through this one string, so a table row can expect a tree or
    // a refusal in the same way. A null root is the sign of failure, and only then is the message
    // read.
    lorvi_error error{};
    varnu_query_node* root = varnu_query_parse(query.c_str(), &error);
    if (root == nullptr)
        return "error " + std::string(lorvi_status_name(error.code)) + ": " + error.message;
    // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and cannot
    // be used in a function that returns a string.
    EXPECT_EQ(error.code, LORVI_OK);
    // The text is taken before the tree is freed; the copy in out is what the caller gets.
    std::string out = varnu_query_describe(root);
    varnu_query_free(root);
    return out;
}

// tree is the text parsed must return: the written form of a tree or, for a refused query, the
// whole error line.
struct ParseCase {
    const char* query;
    const char* tree;
};

// The expected trees fix how tightly the operators bind. Words side by side join before OR, so "a
// b OR c" is an OR whose first branch is (AND a b). A chain of ORs becomes one flat node, and a
// group around a single item leaves no node of its own.
TEST(VarnuQueryParse, ReadsEachOperatorAloneAndCombined)
{
    // The byte strings are split after \xb1 because a hex escape takes in all hex digits that
    // follow, and the "ea" of "ean" would count as such. The refused row among the groups shows
    // that each OR branch needs something to exclude from: -d stands alone in its branch, and its
    // '-' is byte 17 of the query, counted from 1.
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
        {"((a OR b) (c OR -d))", "error LORVI_ERROR_QUERY_SYNTAX: only exclusions from byte 17 on: '-' needs a word, "
                                 "phrase or group to exclude from"},
        {"((a OR b) -(c d*))", "(AND (OR a b) (NOT (AND c d*)))"},
        {"(taula OR zutabe) -\"datu taula\" letra*",
         "(AND (OR taula zutabe) (NOT \"datu taula\") letra*)"},
    };
    // EXPECT keeps the loop going after a mismatch, so one run reports every failing row, labelled
    // with its query.
    for (const ParseCase& c : cases) EXPECT_EQ(parsed(c.query), c.tree) << c.query;
}

// Positions in the messages are bytes counted from 1. In the query a "b" "c the quotes stand at
// bytes 3, 5 and 7, and the one left open is the third, hence byte 7.
TEST(VarnuQueryParse, RefusesMalformedQueriesWithAMessage)
{
    // Where several things are wrong, the expected position is the first: "a OR OR b" names the OR
    // at byte 3, and "tau**" the star at byte 4. An OR branch does not borrow words from its
    // neighbour, so "a OR -b" is refused from byte 6 although a stands before it.
    const ParseCase cases[] = {
        {"", "error LORVI_ERROR_QUERY_SYNTAX: the query holds no word"},
        {" ,.;!", "error LORVI_ERROR_QUERY_SYNTAX: the query holds no word"},
        {"\"etxe zuri", "error LORVI_ERROR_QUERY_SYNTAX: unbalanced quote: the phrase opened at byte 1 is not closed"},
        {"a \"b\" \"c", "error LORVI_ERROR_QUERY_SYNTAX: unbalanced quote: the phrase opened at byte 7 is not closed"},
        {"\"\"", "error LORVI_ERROR_QUERY_SYNTAX: the phrase at byte 1 holds no word"},
        {"\" , \" a", "error LORVI_ERROR_QUERY_SYNTAX: the phrase at byte 1 holds no word"},
        {"(a b", "error LORVI_ERROR_QUERY_SYNTAX: unbalanced parenthesis: '(' at byte 1 is not closed"},
        {"(", "error LORVI_ERROR_QUERY_SYNTAX: unbalanced parenthesis: '(' at byte 1 is not closed"},
        {"a b)", "error LORVI_ERROR_QUERY_SYNTAX: unbalanced parenthesis: ')' at byte 4 has no '(' before it"},
        {"a ()", "error LORVI_ERROR_QUERY_SYNTAX: empty parentheses at byte 3"},
        {"OR", "error LORVI_ERROR_QUERY_SYNTAX: 'OR' at byte 1 needs a word, phrase or group on each side"},
        {"a OR", "error LORVI_ERROR_QUERY_SYNTAX: 'OR' at byte 3 needs a word, phrase or group on each side"},
        {"OR a", "error LORVI_ERROR_QUERY_SYNTAX: 'OR' at byte 1 needs a word, phrase or group on each side"},
        {"a OR OR b", "error LORVI_ERROR_QUERY_SYNTAX: 'OR' at byte 3 needs a word, phrase or group on each side"},
        {"(a OR) b", "error LORVI_ERROR_QUERY_SYNTAX: 'OR' at byte 4 needs a word, phrase or group on each side"},
        {"-zutabe", "error LORVI_ERROR_QUERY_SYNTAX: only exclusions from byte 1 on: '-' needs a word, phrase or "
                    "group to exclude from"},
        {"-a -b", "error LORVI_ERROR_QUERY_SYNTAX: only exclusions from byte 1 on: '-' needs a word, phrase or "
                  "group to exclude from"},
        {"a OR -b", "error LORVI_ERROR_QUERY_SYNTAX: only exclusions from byte 6 on: '-' needs a word, phrase or "
                    "group to exclude from"},
        {"a - b", "error LORVI_ERROR_QUERY_SYNTAX: '-' must stand right before the word, phrase or group it "
                  "excludes (at byte 3)"},
        {"a --b", "error LORVI_ERROR_QUERY_SYNTAX: '-' must stand right before the word, phrase or group it "
                  "excludes (at byte 3)"},
        {"a -", "error LORVI_ERROR_QUERY_SYNTAX: '-' must stand right before the word, phrase or group it "
                "excludes (at byte 3)"},
        {"*", "error LORVI_ERROR_QUERY_SYNTAX: '*' must follow a word directly, as in 'tau*' (at byte 1)"},
        {"tau *", "error LORVI_ERROR_QUERY_SYNTAX: '*' must follow a word directly, as in 'tau*' (at byte 5)"},
        {"tau**", "error LORVI_ERROR_QUERY_SYNTAX: '*' may only end a word, as in 'tau*' (at byte 4)"},
        {"tau*la", "error LORVI_ERROR_QUERY_SYNTAX: '*' may only end a word, as in 'tau*' (at byte 4)"},
        {"\"etxe zur*\"", "error LORVI_ERROR_QUERY_SYNTAX: a prefix cannot stand inside a phrase (at byte 10)"},
        {"www.euskadi.eus", "error LORVI_ERROR_QUERY_SYNTAX: 'www.euskadi.eus' (at byte 1) is an address or a "
                            "number with points, which the index does not file as words"},
        {"a 3.14", "error LORVI_ERROR_QUERY_SYNTAX: '3.14' (at byte 3) is an address or a number with points, "
                   "which the index does not file as words"},
    };
    for (const ParseCase& c : cases) EXPECT_EQ(parsed(c.query), c.tree) << c.query;
}

// Each limit is tried with a query that stays inside the other limits, so the error can only come
// from the one meant. The depth and word limits are also tried at their exact value, which must
// still be accepted.
TEST(VarnuQueryParse, BoundsAndNullQuery)
{
    lorvi_error error{};
    EXPECT_EQ(varnu_query_parse(nullptr, &error), nullptr);
    EXPECT_EQ(error.code, LORVI_ERROR_ARGUMENT);
    // Refused with no record to write to, so the parser has to check the error pointer before it
    // fills it in.
    EXPECT_EQ(varnu_query_parse(nullptr, nullptr), nullptr) << "the error record is optional";

    // Exactly as many parentheses as allowed, 32 by the message below. The groups leave no trace
    // in the tree, so the result is the bare word.
    std::string deep(VARNU_QUERY_MAX_DEPTH, '(');
    deep += "a" + std::string(VARNU_QUERY_MAX_DEPTH, ')');
    EXPECT_EQ(parsed(deep), "a");
    // One more pair, 33 deep, is over the limit. The later query of opening parentheses alone is
    // half the byte limit long, so it is the depth check that refuses it; the 23 characters
    // compared there are "error LORVI_ERROR_LIMIT" without the message.
    EXPECT_EQ(parsed("(" + deep + ")"),
              "error LORVI_ERROR_LIMIT: the query nests parentheses more than 32 deep");
    /* Deep nesting past any stack is refused at the bound, not recursed. */
    EXPECT_EQ(parsed(std::string(VARNU_QUERY_MAX_BYTES / 2, '(')).substr(0, 23), "error LORVI_ERROR_LIMIT");

    // 256 one-letter words take 512 bytes, far below the 16384 allowed, so length plays no part
    // here.
    std::string words;
    for (int i = 0; i < VARNU_QUERY_MAX_TERMS; i++) words += "a ";
    // Only the start is compared, enough to tell a tree from an error without writing out all the
    // words.
    EXPECT_EQ(parsed(words).substr(0, 4), "(AND");
    // The extra words come in a phrase, which shows that words inside quotes count towards the
    // same limit.
    EXPECT_EQ(parsed(words + "\"b c\""), "error LORVI_ERROR_LIMIT: the query holds more than 256 words");
    // A single word one byte too long, with no nesting, so neither the word count nor the depth
    // can be the cause.
    EXPECT_EQ(parsed(std::string(VARNU_QUERY_MAX_BYTES + 1, 'a')),
              "error LORVI_ERROR_LIMIT: the query is longer than 16384 bytes");
}

} // namespace
