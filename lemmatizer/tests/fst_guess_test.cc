/* fst_guess_test.cc: the guesser that the compiler adds for words the lexicon
 * does not know, and the keys the lemmatizer makes of guesses, on a small
 * analyser whose lexicon inflects a few nouns the way the Basque one does (the
 * lexicon reads a lemma's last letters only after its first tag). */
#include "fst_test_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using fst_test::analyses_of;
using fst_test::CompiledLemmatizer;
using fst_test::key_of;

// Lexicon: "etxe<n>" (bare, -a, -an, -ak, -ko; its last "e" read after the
// tag), "kale<n>" (bare, -tik), "gizon<n>" (bare, -a, -ean, -ek), and
// "badago" as the prefix "ba<cnjsub>" joined to "egon<vbsint>".
const char kAnalyser[] =
    "0\t1\t.\t.\n1\t2\t@0@\t<sent>\n2\n"
    "--\n"
    "0\t1\te\te\n1\t2\tt\tt\n2\t3\tx\tx\n3\t4\t@0@\te\n4\t5\t@0@\t<n>\n5\t6\te\t@0@\n6\n"
    "6\t7\ta\t<det>\n7\n6\t8\ta\t<post>\n8\t9\tn\t@0@\n9\n6\t10\ta\t<pl>\n10\t11\tk\t@0@\n11\n"
    "6\t12\tk\t<gen>\n12\t13\to\t@0@\n13\n"
    "0\t14\tk\tk\n14\t15\ta\ta\n15\t16\tl\tl\n16\t17\te\te\n17\t18\t@0@\t<n>\n18\n"
    "18\t19\tt\t<abl>\n19\t20\ti\t@0@\n20\t21\tk\t@0@\n21\n"
    "0\t22\tg\tg\n22\t23\ti\ti\n23\t24\tz\tz\n24\t25\to\to\n25\t26\tn\tn\n26\t27\t@0@\t<n>\n27\n"
    "27\t28\ta\t<det>\n28\n27\t29\te\t<post>\n29\t30\ta\t@0@\n30\t31\tn\t@0@\n31\n"
    "27\t32\te\t<erg>\n32\t33\tk\t@0@\n33\n"
    "0\t40\tb\tb\n40\t41\ta\ta\n41\t42\t@0@\t<cnjsub>\n42\t43\t@0@\t+\n43\t44\td\te\n44\t45\ta\tg\n"
    "45\t46\tg\to\n46\t47\to\tn\n47\t48\t@0@\t<vbsint>\n48\n"
    "--\n"
    "0\t1\tQ\tQ\n1\t2\t@0@\t<acr>\n2\n";

class FstGuess : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        analyser_ = new CompiledLemmatizer(kAnalyser, false);
        ASSERT_NE(analyser_->handle, nullptr);
    }
    static void TearDownTestSuite() {
        delete analyser_;
        analyser_ = nullptr;
    }
    static std::string key(const char* word, LemmatizerKeySource* source = nullptr) {
        LemmatizerKeySource ignored;
        GList* lemmas = lemmatizer_lemmas_with_source(analyser_->handle, word, int(std::strlen(word)),
                                                      source != nullptr ? source : &ignored);
        if (lemmas == nullptr) return "<null>";
        std::string result = static_cast<const char*>(lemmas->data);
        lemmatizer_free_lemmas(lemmas);
        return result;
    }
    static CompiledLemmatizer* analyser_;
};

CompiledLemmatizer* FstGuess::analyser_ = nullptr;

struct KeyCase {
    const char* word;
    const char* key;
    LemmatizerKeySource source;
};

TEST_F(FstGuess, KeysOfKnownGuessedAndUnknownWords) {
    const KeyCase cases[] = {
        // The lexicon decides wherever it knows the word.
        {"etxean", "etxe+", LEMMATIZER_KEY_FROM_LEXICON},
        {"ETXEKO", "etxe+", LEMMATIZER_KEY_FROM_LEXICON},
        {"gizonek", "gizon+", LEMMATIZER_KEY_FROM_LEXICON},
        // Unknown stems with the suffixes of lemmas ending like them: the stem
        // in lower case, whatever the case of stem and suffix.
        {"bideak", "bide", LEMMATIZER_KEY_FROM_GUESS},
        {"Bideak", "bide", LEMMATIZER_KEY_FROM_GUESS},
        {"BIDEKO", "bide", LEMMATIZER_KEY_FROM_GUESS},
        {"bidetik", "bide", LEMMATIZER_KEY_FROM_GUESS},
        {"Bide", "bide", LEMMATIZER_KEY_FROM_WORD},
        {"lagunek", "lagun", LEMMATIZER_KEY_FROM_GUESS},
        {"LAGUNEAN", "lagun", LEMMATIZER_KEY_FROM_GUESS},
        // A consonant no lemma ends in borrows the consonants' suffixes.
        {"Athleticek", "athletic", LEMMATIZER_KEY_FROM_GUESS},
        {"ATHLETICEAN", "athletic", LEMMATIZER_KEY_FROM_GUESS},
        {"Athletic", "athletic", LEMMATIZER_KEY_FROM_WORD},
        // The longest suffix wins: "lan" and "-ean", not "lane" and "-an".
        {"lanean", "lan", LEMMATIZER_KEY_FROM_GUESS},
        // A stem of fewer than three letters is no guess.
        {"abek", "abek", LEMMATIZER_KEY_FROM_WORD},
        {"ABEK", "abek", LEMMATIZER_KEY_FROM_WORD},
        // A vowel that no lemma ends in gets no suffixes.
        {"mendian", "mendian", LEMMATIZER_KEY_FROM_WORD},
        {"kwzqx", "kwzqx", LEMMATIZER_KEY_FROM_WORD},
        // A guessed stem that the lexicon knows takes its lexicon key.
        {"etxetik", "etxe+", LEMMATIZER_KEY_FROM_GUESS},
        {"Kaleak", "kale+", LEMMATIZER_KEY_FROM_GUESS},
        // A subordinating prefix gives way to the verb behind it.
        {"badago", "egon+", LEMMATIZER_KEY_FROM_LEXICON},
    };
    for (const KeyCase& c : cases) {
        LemmatizerKeySource source = LemmatizerKeySource(-1);
        EXPECT_EQ(key(c.word, &source), c.key) << c.word;
        EXPECT_EQ(source, c.source) << c.word;
    }
}

TEST_F(FstGuess, GuessesComeOnlyWithoutALexiconAnalysis) {
    EXPECT_EQ(analyses_of(analyser_->handle, "etxean"), std::vector<std::string>{"/etxe+n+post"});
    const std::vector<std::string> guesses = analyses_of(analyser_->handle, "lanean");
    ASSERT_EQ(guesses.size(), 2u);
    EXPECT_EQ(guesses[0], "/lan+guess+n");
    EXPECT_EQ(guesses[1], "/lane+guess+n");
    EXPECT_TRUE(analyses_of(analyser_->handle, "kwzqx").empty());
}

TEST_F(FstGuess, TheIndexFilesAGuessedWordUnderEveryStemItsKeyAndItself) {
    auto index_keys = [](const char* word) {
        GList* lemmas = lemmatizer_index_lemmas(analyser_->handle, word, int(std::strlen(word)));
        std::vector<std::string> keys;
        for (GList* l = lemmas; l != nullptr; l = l->next) keys.push_back(static_cast<const char*>(l->data));
        lemmatizer_free_lemmas(lemmas);
        return keys;
    };
    const struct {
        const char* word;
        std::vector<std::string> keys;
    } cases[] = {
        // The query key first, the other stems, then the word as a lemma of
        // its own (it may be a bare lemma that merely ends like a suffix).
        {"LANEAN", {"lan", "lane", "lanean"}},
        {"bideak", {"bide", "bideak"}},
        {"etxean", {"etxe+"}},        // the lexicon's key alone
        {"kwzqx", {"kwzqx"}},         // no guess: its own key alone
        {"Kaleak", {"kale+", "kale", "kaleak"}},  // the stem's lexicon key, then the stem
        // A stem that reads as a stem and a suffix itself ("lanean" as "lan"
        // and "-ean") is filed under the key a query for it gets as well.
        {"laneanek", {"lanean", "lan", "laneanek"}},
        {"LANEANEK", {"lanean", "lan", "laneanek"}},
    };
    for (const auto& c : cases) EXPECT_EQ(index_keys(c.word), c.keys) << c.word;
    EXPECT_EQ(lemmatizer_index_lemmas(nullptr, "lanean", 6), nullptr);
}

TEST_F(FstGuess, HeldOutNounsLeaveTheLexiconAndOnlyThem) {
    // The test build that measures the guesser on unseen nouns: "etxe" is gone
    // (its forms are guessed with the suffixes of "kale"); "gizon", "kale" and
    // the verb behind "badago" stay.
    CompiledLemmatizer held_out(kAnalyser, false, {"etxe"});
    ASSERT_NE(held_out.handle, nullptr);
    const KeyCase cases[] = {
        {"etxetik", "etxe", LEMMATIZER_KEY_FROM_GUESS},
        {"ETXETIK", "etxe", LEMMATIZER_KEY_FROM_GUESS},
        {"etxe", "etxe", LEMMATIZER_KEY_FROM_WORD},
        {"gizonek", "gizon+", LEMMATIZER_KEY_FROM_LEXICON},
        {"kaletik", "kale+", LEMMATIZER_KEY_FROM_LEXICON},
        {"badago", "egon+", LEMMATIZER_KEY_FROM_LEXICON},
    };
    for (const KeyCase& c : cases) {
        LemmatizerKeySource source = LemmatizerKeySource(-1);
        GList* lemmas = lemmatizer_lemmas_with_source(held_out.handle, c.word, int(std::strlen(c.word)), &source);
        ASSERT_NE(lemmas, nullptr);
        EXPECT_STREQ(static_cast<const char*>(lemmas->data), c.key) << c.word;
        EXPECT_EQ(source, c.source) << c.word;
        lemmatizer_free_lemmas(lemmas);
    }
    // A lemma that the lexicon lacks, or a prefix of one, changes nothing.
    CompiledLemmatizer same(kAnalyser, false, {"etx", "mendi"});
    ASSERT_NE(same.handle, nullptr);
    EXPECT_EQ(key_of(same.handle, "etxean"), "etxe+");
    EXPECT_EQ(key_of(same.handle, "kaletik"), "kale+");
}

TEST_F(FstGuess, NoGuesserWithoutNominalInflections) {
    // The same nouns without suffixes: nothing to guess with.
    CompiledLemmatizer bare(
        "0\t1\t.\t.\n1\t2\t@0@\t<sent>\n2\n--\n"
        "0\t1\tl\tl\n1\t2\ta\ta\n2\t3\tn\tn\n3\t4\t@0@\t<n>\n4\n--\n"
        "0\t1\tQ\tQ\n1\t2\t@0@\t<acr>\n2\n",
        false);
    ASSERT_NE(bare.handle, nullptr);
    EXPECT_EQ(key_of(bare.handle, "lan"), "lan+");
    EXPECT_TRUE(analyses_of(bare.handle, "lanean").empty());
    EXPECT_EQ(key_of(bare.handle, "Lanean"), "lanean");
}

}  // namespace
