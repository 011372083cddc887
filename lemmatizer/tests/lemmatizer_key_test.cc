/* lemmatizer_key_test.cc: the lemma key rule and the order of analyses, over
 * small transducers compiled from hand-written AT&T text. */
#include "fst_test_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using fst_test::analyses_of;
using fst_test::CompiledLemmatizer;
using fst_test::key_of;

struct Entry {
    std::string word;
    std::string analysis;
    float weight;
};

// AT&T text with one path per entry: the word's characters against the
// analysis's characters, the shorter side padded with epsilons, the weight on
// the first arc. Characters are one-character symbols.
std::string att_for(const std::vector<Entry>& entries) {
    std::string att;
    int next_state = 1;
    for (const Entry& e : entries) {
        size_t length = std::max(e.word.size(), e.analysis.size());
        int from = 0;
        for (size_t i = 0; i < length; i++) {
            int to = next_state++;
            std::string in = i < e.word.size() ? std::string(1, e.word[i]) : "@0@";
            std::string out = i < e.analysis.size() ? std::string(1, e.analysis[i]) : "@0@";
            att += std::to_string(from) + "\t" + std::to_string(to) + "\t" + in + "\t" + out + "\t" +
                   std::to_string(i == 0 ? e.weight : 0.0f) + "\n";
            from = to;
        }
        att += std::to_string(from) + "\t0.0\n";
    }
    return att;
}

struct KeyCase {
    const char* what;
    std::vector<Entry> entries;
    std::string word;
    std::string key;
};

TEST(LemmatizerKey, FirstAnalysisDecides) {
    const KeyCase cases[] = {
        {"slash and plus", {{"w", "a/b+c+d", 0}}, "w", "b+"},
        {"no plus", {{"w", "a/b", 0}}, "w", "w"},
        {"no slash", {{"w", "b+c", 0}}, "w", "w"},
        {"plus before slash", {{"w", "b+c/d", 0}}, "w", "w"},
        {"empty lemma", {{"w", "/+x", 0}}, "w", "+"},
        {"later analyses never matter", {{"w", "a/b+c", 0}, {"w", "x/y+z", 0}}, "w", "b+"},
        {"byte order when weights tie", {{"w", "x/y+z", 0}, {"w", "a/b+c", 0}}, "w", "b+"},
        {"lower weight first", {{"w", "a/b+c", 2}, {"w", "x/y+z", 1}}, "w", "y+"},
        {"shape of the first analysis", {{"w", "/b+c", 0}, {"w", "/b", 0}}, "w", "w"},
        {"unknown word", {{"w", "a/b+c", 0}}, "v", "v"},
        {"no analysis for a prefix", {{"wo", "a/b+c", 0}}, "w", "w"},
    };
    for (const KeyCase& c : cases) {
        CompiledLemmatizer lemmatizer(att_for(c.entries), true);
        ASSERT_NE(lemmatizer.handle, nullptr) << c.what;
        EXPECT_EQ(key_of(lemmatizer.handle, c.word), c.key) << c.what;
    }
}

TEST(LemmatizerKey, AnalysesComeSortedByWeightThenBytes) {
    CompiledLemmatizer lemmatizer(att_for({{"w", "/b+2", 0.5f},
                                           {"w", "/c+1", 0},
                                           {"w", "/a+3", 1},
                                           {"w", "/b+1", 0},
                                           {"w", "/b", 0},
                                           {"w", "/b+1", 0}}),
                                  true);
    ASSERT_NE(lemmatizer.handle, nullptr);
    std::vector<std::string> expected = {"/b", "/b+1", "/b+1", "/c+1", "/b+2", "/a+3"};
    EXPECT_EQ(analyses_of(lemmatizer.handle, "w"), expected);
}

TEST(LemmatizerKey, AnalysesWithoutTextOfEqualWeightAreOrdered) {
    // Two paths that write nothing weigh the same: their empty texts are
    // compared, with no text to point at.
    CompiledLemmatizer lemmatizer(att_for({{"w", "", 0}, {"w", "", 0}}), true);
    ASSERT_NE(lemmatizer.handle, nullptr);
    EXPECT_EQ(analyses_of(lemmatizer.handle, "w"), (std::vector<std::string>{"", ""}));
    EXPECT_EQ(key_of(lemmatizer.handle, "w"), "w");
}

TEST(LemmatizerKey, OnlyTheGivenLengthIsLookedUp) {
    CompiledLemmatizer lemmatizer(att_for({{"ab", "/x+", 0}, {"abc", "/y+", 0}}), true);
    ASSERT_NE(lemmatizer.handle, nullptr);
    const char* text = "abcd";
    struct {
        int length;
        std::string key;
    } cases[] = {{2, "x+"}, {3, "y+"}, {4, "abcd"}, {1, "a"}, {0, ""}};
    for (const auto& c : cases) EXPECT_EQ(key_of(lemmatizer.handle, text, c.length), c.key) << c.length;
}

TEST(LemmatizerKey, EmptyWordIsLookedUpToo) {
    // The empty word has an analysis only through arcs that read nothing.
    CompiledLemmatizer lemmatizer("0\t1\t@0@\t/\n1\t2\t@0@\te\n2\t3\t@0@\t+\n3\n0\t4\tw\tw\n4\n", true);
    ASSERT_NE(lemmatizer.handle, nullptr);
    EXPECT_EQ(key_of(lemmatizer.handle, "", 0), "e+");
    CompiledLemmatizer without(att_for({{"w", "/x+", 0}}), true);
    ASSERT_NE(without.handle, nullptr);
    EXPECT_EQ(key_of(without.handle, "", 0), "");
}

TEST(LemmatizerKey, NullHandle) {
    EXPECT_EQ(lemmatizer_lemmas(nullptr, "etxea", 5), nullptr);
    EXPECT_EQ(lemmatizer_free(nullptr), 0);
    lemmatizer_free_lemmas(nullptr);
}

TEST(LemmatizerKey, TextStopsBeforeTheFirstNameThatDoesNotFit) {
    // Two output symbols give a 10-byte buffer: "/" fits, "+longtagname" does
    // not, so neither does the "+" after it.
    CompiledLemmatizer lemmatizer(
        "0\t1\tw\t/\n1\t2\t@0@\t+longtagname\n2\n"
        "0\t3\tv\t/\n3\t4\t@0@\tab\n4\t5\t@0@\t+cd\n5\t6\t@0@\t+efg\n6\n",
        true);
    ASSERT_NE(lemmatizer.handle, nullptr);
    EXPECT_EQ(analyses_of(lemmatizer.handle, "w"), std::vector<std::string>{"/"});
    EXPECT_EQ(key_of(lemmatizer.handle, "w"), "w");
    // Four symbols, 20 bytes: "/ab+cd+efg" (10 bytes) fits whole.
    EXPECT_EQ(analyses_of(lemmatizer.handle, "v"), std::vector<std::string>{"/ab+cd+efg"});
    EXPECT_EQ(key_of(lemmatizer.handle, "v"), "ab+");
}

TEST(LemmatizerKey, InputSplitsLongestSymbolFirst) {
    // "ch" is one input symbol; the path through "c" and "h" is never tried.
    CompiledLemmatizer lemmatizer(
        "0\t1\tch\t/\n1\t2\t@0@\tx\n2\t3\t@0@\t+\n3\n"
        "0\t4\tc\t/\n4\t5\th\ty\n5\t6\t@0@\t+\n6\n"
        "0\t7\t@_SPACE_@\t/\n7\t8\t@0@\ts\n8\t9\t@0@\t+\n9\n",
        true);
    ASSERT_NE(lemmatizer.handle, nullptr);
    EXPECT_EQ(analyses_of(lemmatizer.handle, "ch"), std::vector<std::string>{"/x+"});
    EXPECT_EQ(key_of(lemmatizer.handle, " "), "s+");
    EXPECT_EQ(key_of(lemmatizer.handle, "h"), "h");
}

TEST(LemmatizerKey, Latin1LettersAreReadAndGivenInUtf8) {
    // The engine holds "é" as the character 0xE9. A word in UTF-8 reads it, and
    // the key comes back in UTF-8; a word that is not valid UTF-8 goes to the
    // engine byte for byte.
    CompiledLemmatizer lemmatizer("0\t1\t\xc3\xa9\t/\n1\t2\t@0@\t\xc3\xb1\n2\t3\t@0@\t+\n3\n", true);
    ASSERT_NE(lemmatizer.handle, nullptr);
    EXPECT_EQ(key_of(lemmatizer.handle, "\xc3\xa9"), "\xc3\xb1+");
    EXPECT_EQ(key_of(lemmatizer.handle, "\xe9"), "\xc3\xb1+");
    // A character above U+00FF has no Latin-1 form: no analysis, the word is its key.
    EXPECT_EQ(key_of(lemmatizer.handle, "\xc3\xa9\xc5\x82"), "\xc3\xa9\xc5\x82");
    // Latin-1 capitals are lowered in a word that is its own key.
    EXPECT_EQ(key_of(lemmatizer.handle, "\xc3\x89\xc5\x82"), "\xc3\xa9\xc5\x82");
}

TEST(LemmatizerKey, EpsilonCyclesAndPathExplosionsEnd) {
    // An input-epsilon loop has endless analyses; the walk is bounded.
    CompiledLemmatizer loop("0\t1\t@0@\t/\n1\t1\t@0@\ta\n1\t2\tw\t+\n2\n", true);
    ASSERT_NE(loop.handle, nullptr);
    EXPECT_EQ(key_of(loop.handle, "w"), "+");
    // 2^40 epsilon paths, none of them to a final state: the walk gives up
    // instead of trying them all, and the word is its own key.
    std::string att = "0\t1\t@0@\t/\n";
    for (int i = 1; i <= 40; i++) {
        att += std::to_string(i) + "\t" + std::to_string(i + 1) + "\t@0@\ta\n";
        att += std::to_string(i) + "\t" + std::to_string(i + 1) + "\t@0@\tb\n";
    }
    att += "41\t42\tw\t+\n";
    CompiledLemmatizer explosion(att, true);
    ASSERT_NE(explosion.handle, nullptr);
    EXPECT_EQ(key_of(explosion.handle, "w"), "w");
}

}  // namespace
