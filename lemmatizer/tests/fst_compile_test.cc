/* fst_compile_test.cc: the compiler's shaping of an analyser (analysis text,
 * case twins, weights of patterns and acronyms), on a small hand-made analyser
 * with the same three sections as the Basque one. */
#include "fst_test_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using fst_test::analyses_of;
using fst_test::CompiledLemmatizer;
using fst_test::compile_att;
using fst_test::key_of;

// Punctuation; a lexicon with "etxe<n>", "Bilbo<np>" (capitalised), "EAJ<np><acr>",
// "a priori<adv>" and "Ñu<n>"; a pattern section that reads capitals and a
// lower-case "k" and outputs them with <acr>.
const char kAnalyser[] =
    "0\t1\t.\t.\n1\t2\t@0@\t<sent>\n2\t0.0\n"
    "--\n"
    "0\t1\te\te\n1\t2\tt\tt\n2\t3\tx\tx\n3\t4\te\te\n4\t5\t@0@\t<n>\n5\t0.0\n"
    "0\t6\tB\tB\n6\t7\ti\ti\n7\t8\tl\tl\n8\t9\tb\tb\n9\t10\to\to\n10\t11\t@0@\t<np>\n11\n"
    "0\t12\tE\tE\n12\t13\tA\tA\n13\t14\tJ\tJ\n14\t15\t@0@\t<np>\n15\t16\t@0@\t<acr>\n16\n"
    "0\t17\ta\ta\n17\t18\t@_SPACE_@\t@_SPACE_@\n18\t19\tp\tp\n19\t20\t@0@\t<adv>\n20\n"
    "0\t21\t\xc3\x91\t\xc3\x91\n21\t22\tu\tu\n22\t23\t@0@\t<n>\n23\n"
    "--\n"
    "0\t1\tE\tE\n0\t1\tT\tT\n0\t1\tX\tX\n0\t1\tA\tA\n0\t1\tJ\tJ\n0\t1\tk\tk\n"
    "1\t1\tE\tE\n1\t1\tT\tT\n1\t1\tX\tX\n1\t1\tA\tA\n1\t1\tJ\tJ\n1\t1\tk\tk\n"
    "1\t2\t@0@\t<acr>\n2\t0.0\n";

class FstCompile : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        analyser_ = new CompiledLemmatizer(kAnalyser, false);
        ASSERT_NE(analyser_->handle, nullptr);
    }
    static void TearDownTestSuite() {
        delete analyser_;
        analyser_ = nullptr;
    }
    static CompiledLemmatizer* analyser_;
};

CompiledLemmatizer* FstCompile::analyser_ = nullptr;

struct AnalysisCase {
    const char* word;
    std::vector<std::string> analyses;
};

TEST_F(FstCompile, AnalysesInLemmaKeyShape) {
    const AnalysisCase cases[] = {
        {"etxe", {"/etxe+n"}},
        {"Etxe", {"/etxe+n"}},
        {"eTxE", {"/etxe+n"}},
        // Lexicon before pattern, although "/etxe+acr" sorts before "/etxe+n".
        {"ETXE", {"/etxe+n", "/etxe+guess+acr"}},
        {"Bilbo", {"/bilbo+np"}},
        {"bilbo", {"/bilbo+np"}},
        {"BILBO", {"/bilbo+np"}},
        // A lexicon acronym weighs more than a word, less than a pattern
        // acronym, although "/eaj+acr" sorts before "/eaj+np+acr".
        {"EAJ", {"/eaj+np+acr", "/eaj+guess+acr"}},
        {"a p", {"/a p+adv"}},
        {"A P", {"/a p+adv"}},
        // Latin-1 letters are read from UTF-8 (or from bytes that are not
        // UTF-8, as they stand) and analyses are given in UTF-8.
        {"\xd1u", {"/\xc3\xb1u+n"}},
        {"\xf1u", {"/\xc3\xb1u+n"}},
        {"\xc3\x91u", {"/\xc3\xb1u+n"}},
        {"\xc3\xb1u", {"/\xc3\xb1u+n"}},
        {".", {"/.+sent"}},
        // No twins in the patterns: "K" is not read there, nor "j" or "eaj".
        // A pattern marks its lemma as guesses do.
        {"k", {"/k+guess+acr"}},
        {"K", {}},
        {"eaj", {}},
        {"kwzqx", {}},
    };
    for (const AnalysisCase& c : cases) EXPECT_EQ(analyses_of(analyser_->handle, c.word), c.analyses) << c.word;
}

TEST_F(FstCompile, KeysOfCaseVariantsAgree) {
    const char* const words[] = {"etxe", "Etxe", "ETXE", "eTXE"};
    for (const char* word : words) EXPECT_EQ(key_of(analyser_->handle, word), "etxe+") << word;
    EXPECT_EQ(key_of(analyser_->handle, "BILBO"), "bilbo+");
    // A pattern's lemma is keyed as a guess: without "+".
    EXPECT_EQ(key_of(analyser_->handle, "k"), "k");
    // A word without analysis is its own key in lower case.
    EXPECT_EQ(key_of(analyser_->handle, "Kwzqx"), "kwzqx");
}

TEST_F(FstCompile, PlainKeepsSymbolsAndWeights) {
    CompiledLemmatizer plain("0\t1\tE\t<X>\t0.25\n1\t2\t@0@\tA\n2\t0.5\n0\t3\tE\tb\n3\n", true);
    ASSERT_NE(plain.handle, nullptr);
    EXPECT_EQ(analyses_of(plain.handle, "E"), (std::vector<std::string>{"b", "<X>A"}));
    EXPECT_TRUE(analyses_of(plain.handle, "e").empty());
}

TEST_F(FstCompile, BadTextIsRejected) {
    const char* const texts[] = {
        "0\t1\ta\n",               // three fields
        "0\tx\ta\ta\n",            // state not a number
        "0\t1\ta\ta\theavy\n",     // weight not a number
        "0\t1\t\xff\ta\n1\n",      // not UTF-8
        "-1\t1\ta\ta\n1\n",        // negative state
    };
    for (const char* text : texts) {
        EXPECT_TRUE(compile_att(text, true).empty()) << text;
        EXPECT_TRUE(compile_att(text, false).empty()) << text;
    }
}

}  // namespace
