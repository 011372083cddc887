/* lemmatizer_basque_test.cc: lemma keys from the Basque transducer the library
 * carries, written to a file and loaded as instance creation does. */
#include "lemmatizer/lemmatizer.h"
#include "lemmatizer/lemmatizer_internal.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

class BasqueLemmatizer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char* path = nullptr;
        int fd = g_file_open_tmp("fst_XXXXXX", &path, nullptr);
        ASSERT_GE(fd, 0);
        FILE* file = fdopen(fd, "wb");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(fwrite(lemmatizer_transducer_image, 1, lemmatizer_transducer_image_length, file),
                  lemmatizer_transducer_image_length);
        ASSERT_EQ(fclose(file), 0);
        handle_ = lemmatizer_create(path);
        remove(path);
        g_free(path);
        ASSERT_NE(handle_, nullptr);
    }
    static void TearDownTestSuite() {
        lemmatizer_free(handle_);
        handle_ = nullptr;
    }

    // Every key the index files word under.
    static std::vector<std::string> index_keys(const char* word) {
        GList* lemmas = lemmatizer_index_lemmas(handle_, word, int(std::strlen(word)));
        std::vector<std::string> keys;
        for (GList* l = lemmas; l != nullptr; l = l->next) keys.push_back(static_cast<const char*>(l->data));
        lemmatizer_free_lemmas(lemmas);
        return keys;
    }

    static std::string key(const std::string& word) {
        GList* lemmas = lemmatizer_lemmas(handle_, word.data(), int(word.size()));
        EXPECT_NE(lemmas, nullptr);
        if (lemmas == nullptr) return "<null>";
        EXPECT_EQ(g_list_length(lemmas), 1u);
        std::string result = static_cast<const char*>(lemmas->data);
        lemmatizer_free_lemmas(lemmas);
        return result;
    }

    static std::string first_analysis(const std::string& word) {
        LemmatizerAnalyses analyses;
        lemmatizer_analyse(handle_, &analyses, word.c_str());
        return analyses.size() > 0 ? analyses.at(0) : "";
    }

    static Lemmatizer* handle_;
};

Lemmatizer* BasqueLemmatizer::handle_ = nullptr;

struct KeyCase {
    const char* word;
    const char* key;
};

TEST_F(BasqueLemmatizer, KeysOfInflectedFormsAndCaseVariants) {
    const KeyCase cases[] = {
        {"etxean", "etxe+"},        {"etxera", "etxe+"},      {"Etxeak", "etxe+"},
        {"ETXEA", "etxe+"},         {"etxea", "etxe+"},       {"Etxea", "etxe+"},
        {"liburuarekin", "liburu+"}, {"Bilbon", "bilbo+"},     {"bilbon", "bilbo+"},
        {"BILBON", "bilbo+"},       {"batasuna", "batasun+"}, {"Batasuna", "batasun+"},
        {"dator", "etorri+"},       {"kwzqx", "kwzqx"},       {"Kwzqx", "kwzqx"},
    };
    for (const KeyCase& c : cases) EXPECT_EQ(key(c.word), c.key) << c.word;
}

TEST_F(BasqueLemmatizer, WordsTheLexiconLacksShareTheKeyOfTheirStem) {
    const char* const groups[][5] = {
        {"Athletic", "Athleticek", "Athleticeko", "Athleticen", "ATHLETICEKO"},
        {"EEBB", "EEBBetan", "EEBBetara", "eebb", "EEBBen"},
        {"Partidu", "partidu", "partidua", "PARTIDUA", "Partiduaren"},
        {"elizkizun", "elizkizunak", "elizkizunean", "elizkizunera", "ELIZKIZUNAK"},
        {"Pinochet", "Pinochetek", "Pinocheten", "PINOCHET", "pinochet"},
    };
    for (const auto& group : groups) {
        const std::string first = key(group[0]);
        EXPECT_EQ(first.find('+'), std::string::npos) << group[0];
        for (const char* word : group) EXPECT_EQ(key(word), first) << word;
    }
    // A guessed stem that is a lemma of the lexicon takes the lexicon's key.
    EXPECT_EQ(key("hartutakoa"), "hartu+");
    // A stem that the lexicon reads as a conjunction, a pronoun or a
    // conjugated verb gives no key: the lexicon lists those words in full.
    const KeyCase closed_class_stems[] = {
        {"etak", "eta"}, {"etari", "eta"}, {"dinak", "din"}, {"zurezkoa", "zur+"}, {"izandakoa", "izan+"},
    };
    for (const KeyCase& c : closed_class_stems) EXPECT_EQ(key(c.word), c.key) << c.word;
    // A subordinating prefix gives way to the verb.
    EXPECT_EQ(key("badago"), "egon+");
}

TEST_F(BasqueLemmatizer, TheReadingThatKeepsMoreOfTheWordWins) {
    // A first reading that is a short stem with a case ending gives way to a
    // longer lemma that the word begins with, a word the lexicon lists whole
    // in the first place.
    const KeyCase cases[] = {
        {"berriz", "berriz+"},     {"Berriz", "berriz+"}, {"hiri", "hiri+"},       {"handiko", "handi+"},
        {"arretaz", "arreta+"},    {"lehenago", "lehenago+"}, {"kultura", "kultura+"},
        {"atera", "atera+"},       {"aterako", "atera+"},
        // Behind an adverb, a longer lemma needs more than a one-letter ending.
        {"handik", "han+"},        {"Handik", "han+"},
        // A first reading that is a name with a case ending gives way too;
        // a name with no longer lemma keeps its key.
        {"igorri", "igorri+"},     {"Igorri", "igorri+"}, {"Igorrek", "igor+"},    {"Bilbora", "bilbo+"},
        // Verbal nouns stay with their verb, numbers and proper nouns do not
        // count, nor postpositions, and a single reading stays.
        {"egitea", "egin+"},       {"hartzen", "hartu+"}, {"batera", "bat+"},      {"Batasuna", "batasun+"},
        {"artean", "arte+"},       {"bidez", "bide+"},    {"etxean", "etxe+"},     {"dio", "erran+"},
        // The "-ko" of a noun is its locative genitive; that of an adverb or
        // adjective makes a lemma of its own.
        {"etxeko", "etxe+"},       {"aurreko", "aurre+"}, {"betiko", "betiko+"},   {"aspaldiko", "aspaldiko+"},
    };
    for (const KeyCase& c : cases) EXPECT_EQ(key(c.word), c.key) << c.word;
}

TEST_F(BasqueLemmatizer, AnAcronymIsKeyedWholeWithoutItsEnding) {
    // Endings stand in lower case behind an acronym: the capitals are the
    // acronym whole, even where the lexicon reads a shorter acronym and an
    // ending out of them ("EBZ" is not "EB" and "-z"). Acronyms that the
    // lexicon knows keep its key, and words in capitals keep theirs.
    const KeyCase cases[] = {
        {"EBZ", "ebz"},      {"EBZk", "ebz"},    {"EBZren", "ebz"}, {"EBZko", "ebz"},    {"FPOEk", "fpoe"},
        {"FPOEko", "fpoe"},  {"OEAren", "oea"},  {"EBko", "eb+"},   {"EBk", "eb+"},      {"EAJ", "eaj+"},
        {"EAJren", "eaj+"},  {"ETXEA", "etxe+"}, {"BILBON", "bilbo+"}, {"BAITZEN", "izan+"}, {"EEBBetan", "eebb"},
    };
    for (const KeyCase& c : cases) EXPECT_EQ(key(c.word), c.key) << c.word;
}

TEST_F(BasqueLemmatizer, AConjugatedVerbTakesTheVerbMostOfItsReadingsName) {
    // "badakit" is read once as "edin" and twice as "jakin"; "zioten" once
    // as "erran" and twice as "ukan". Equals keep the first reading ("dio"),
    // and a verbal noun is no conjugated form ("hartzen" stays "hartu").
    const KeyCase cases[] = {
        {"badakit", "jakin+"}, {"Badakizue", "jakin+"}, {"badaki", "jakin+"}, {"zioten", "ukan+"},
        {"dio", "erran+"},     {"hartzen", "hartu+"},   {"dator", "etorri+"},
    };
    for (const KeyCase& c : cases) EXPECT_EQ(key(c.word), c.key) << c.word;
}

TEST_F(BasqueLemmatizer, PostpositionsTakeTheKeyOfTheirNoun) {
    // The lexicon lists these adverbs and postpositions as lemmas of their
    // own; they are a noun of place and a case ending, and take its key.
    const KeyCase cases[] = {
        {"aurrean", "aurre+"}, {"Aurretik", "aurre+"}, {"kanpoan", "kanpo+"}, {"kanpora", "kanpo+"},
        {"erdian", "erdi+"},   {"atzean", "atze+"},    {"aldera", "alde+"},   {"gainetik", "gain+"},
        {"beherantz", "behe+"},  // "behera" and "-ntz", and "behera" is "behe" and "-ra"
        // Other adverbs keep their own key, and so does a postposition whose
        // only stem is a verb's ("bil-" of "bildu").
        {"hortik", "hortik+"}, {"gaur", "gaur+"},      {"hemen", "hemen+"},   {"behintzat", "behintzat+"},
        {"bila", "bila+"},
    };
    for (const KeyCase& c : cases) EXPECT_EQ(key(c.word), c.key) << c.word;
}

TEST_F(BasqueLemmatizer, TheVerbBehindBaitTakesTheKey) {
    // The lexicon lacks the forms with "bait-"; they take the key of the
    // conjugated verb as the prefix spells it ("d" or "t" drops, "g" becomes
    // "k", "bai-" before "n" and "l").
    const KeyCase cases[] = {
        {"baitzen", "izan+"}, {"BAITZEN", "izan+"}, {"baitzuen", "ukan+"},      {"baitu", "ukan+"},
        {"baititu", "ukan+"}, {"baitira", "izan+"}, {"bainaiz", "izan+"},       {"bailitzateke", "izan+"},
        {"baitago", "egon+"}, {"Baitator", "etorri+"}, {"baideritzo", "iritzi+"},
        // Words whose rest is no conjugated verb keep their keys.
        {"bai", "bai+"},      {"bait", "bait"},     {"baitz", "baitz"},
    };
    for (const KeyCase& c : cases) EXPECT_EQ(key(c.word), c.key) << c.word;
}

TEST_F(BasqueLemmatizer, TheIndexFindsInflectedFormsOfUnknownNamesByTheirBareForm) {
    // The bare name and its inflected forms may be read as different stems
    // ("Manhattan" as "manhatta" and "-n", "Manhattanen" as "manhattan" and
    // "-en"); whatever key a query for any of them gets, every form is filed
    // under it.
    const char* const groups[][3] = {
        {"Manhattan", "Manhattanen", "Manhattanera"},
        {"Wellington", "Wellingtonetik", "WELLINGTONETIK"},
        {"Kazakhstan", "Kazakhstango", "Kazakhstanen"},
        {"Ankara", "Ankarara", "Ankarako"},
        {"Zamora", "Zamorako", "Zamorara"},
    };
    for (const auto& group : groups) {
        for (const char* query : group) {
            const std::string wanted = key(query);
            for (const char* form : group) {
                const std::vector<std::string> filed = index_keys(form);
                EXPECT_NE(std::find(filed.begin(), filed.end(), wanted), filed.end())
                    << form << " is not filed under " << wanted << ", the key of " << query;
            }
        }
    }
}

TEST_F(BasqueLemmatizer, AFormWithAccentsIsFiledUnderTheKeyOfTheFormWithout) {
    // People type names without their accents: the index files an accented
    // form under the key a query without them gets too. A query with them
    // keeps its own key, which no form without them is filed under.
    const struct {
        const char* accented;
        const char* bare;
    } cases[] = {
        {"Sebasti\xc3\xa1n", "Sebastian"},
        {"Dvo\xc5\x99\xc3\xa1k", "Dvorak"},
        {"Sebastia\xcc\x81n", "Sebastian"},  // decomposed
        {"caf\xc3\xa9-taulak", "cafe-taulak"},
        {"Ma\xc3\xb1" "ana", "Manana"},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> accented = index_keys(c.accented);
        EXPECT_NE(std::find(accented.begin(), accented.end(), key(c.bare)), accented.end()) << c.accented;
        EXPECT_EQ(accented.front(), key(c.accented)) << c.accented;
        const std::vector<std::string> bare = index_keys(c.bare);
        EXPECT_EQ(std::find(bare.begin(), bare.end(), key(c.accented)), bare.end()) << c.bare;
    }
    // Composed and decomposed accents are one spelling.
    EXPECT_EQ(key("Sebastia\xcc\x81n"), key("Sebasti\xc3\xa1n"));
    EXPECT_EQ(key("Dvor\xcc\x8c" "a\xcc\x81k"), key("Dvo\xc5\x99\xc3\xa1k"));
    EXPECT_EQ(index_keys("Dvor\xcc\x8c" "a\xcc\x81k"), index_keys("Dvo\xc5\x99\xc3\xa1k"));
}

TEST_F(BasqueLemmatizer, LettersWithTildeAndAccentsAreReadLikeAnyOther) {
    // "Iruñea" is in the lexicon; unknown words with ñ or accents are guessed
    // like words in ASCII letters.
    const char* const groups[][4] = {
        {"Iru\xc3\xb1" "ea", "Iru\xc3\xb1" "ean", "IRU\xc3\x91" "EAN", "iru\xc3\xb1" "eako"},
        {"Zu\xc3\xb1" "iga", "Zu\xc3\xb1" "igak", "Zu\xc3\xb1" "igaren", "ZU\xc3\x91" "IGAREN"},
    };
    for (const auto& group : groups) {
        const std::string first = key(group[0]);
        for (const char* word : group) EXPECT_EQ(key(word), first) << word;
    }
    EXPECT_EQ(key("Iru\xc3\xb1" "ean"), "iru\xc3\xb1" "ea+");
    // As with names in ASCII letters, the guesses of a bare name and of its
    // inflected forms may differ; the index files every form under each.
    const char* const names[][3] = {
        {"Mu\xc3\xb1" "oz", "Mu\xc3\xb1" "ozek", "Mu\xc3\xb1" "ozen"},
        {"Catalu\xc3\xb1" "a", "Catalu\xc3\xb1" "an", "Catalu\xc3\xb1" "ako"},
    };
    for (const auto& group : names) {
        for (const char* query : group) {
            for (const char* form : group) {
                GList* lemmas = lemmatizer_index_lemmas(handle_, form, int(std::strlen(form)));
                bool filed = false;
                for (GList* l = lemmas; l != nullptr; l = l->next)
                    filed = filed || key(query) == static_cast<const char*>(l->data);
                lemmatizer_free_lemmas(lemmas);
                EXPECT_TRUE(filed) << form << " is not filed under the key of " << query;
            }
        }
    }
}

TEST_F(BasqueLemmatizer, ACompoundIsKeyedByItsHeadAndItsLastPart) {
    const KeyCase cases[] = {
        {"letra-tipo", "letra-tipo+"},          {"letra-tipoa", "letra-tipo+"},
        {"Letra-Tipoak", "letra-tipo+"},        {"datu-taulak", "datu-taula+"},
        {"elkarrizketa-koadroan", "elkarrizketa-koadro+"},
        {"2024", "2024"},                       {"F5", "f5"},
    };
    for (const KeyCase& c : cases) EXPECT_EQ(key(c.word), c.key) << c.word;
    // The index files the compound under its own keys and each part as a
    // form of its own, the later ones behind the part mark: a query for a
    // part finds the compound through the part's form, and the compound
    // itself is not filed under the parts' keys (a part shared by many
    // compounds would cost a query one form per compound).
    auto index_keys = [](const std::string& word) {
        GList* lemmas = lemmatizer_index_lemmas(handle_, word.data(), int(word.size()));
        std::vector<std::string> keys;
        for (GList* l = lemmas; l != nullptr; l = l->next) keys.push_back(static_cast<const char*>(l->data));
        lemmatizer_free_lemmas(lemmas);
        return keys;
    };
    const std::string mark(1, char(LEMMATIZER_PART_MARK));
    struct {
        const char* compound;
        std::vector<std::string> part_forms;
        std::vector<const char*> part_queries;
    } compounds[] = {
        {"elkarrizketa-koadroan", {"elkarrizketa", mark + "koadroan"}, {"elkarrizketa", "koadroa"}},
        {"datu-taulak", {"datu", mark + "taulak"}, {"datu", "taula"}},
        {"ipar-ekialdeko", {"ipar", mark + "ekialdeko"}, {"ipar", "ekialde"}},
        {"letra-tipo-aparta", {"letra", mark + "tipo", mark + "aparta"}, {"letra", "tipo", "aparta"}},
    };
    for (const auto& c : compounds) {
        const std::vector<std::string> filed = index_keys(c.compound);
        ASSERT_FALSE(filed.empty());
        EXPECT_EQ(filed.front(), key(c.compound)) << c.compound;
        std::vector<std::string> unique = filed;
        std::sort(unique.begin(), unique.end());
        EXPECT_EQ(std::adjacent_find(unique.begin(), unique.end()), unique.end()) << c.compound;
        ASSERT_EQ(c.part_forms.size(), c.part_queries.size());
        for (size_t i = 0; i < c.part_forms.size(); i++) {
            const std::string wanted = key(c.part_queries[i]);
            const std::vector<std::string> part_filed = index_keys(c.part_forms[i]);
            EXPECT_NE(std::find(part_filed.begin(), part_filed.end(), wanted), part_filed.end())
                << c.part_forms[i] << " of " << c.compound << " is not filed under " << wanted
                << ", the key of " << c.part_queries[i];
            // A marked part is keyed as the part written alone.
            const std::string bare = c.part_forms[i][0] == LEMMATIZER_PART_MARK ? c.part_forms[i].substr(1)
                                                                                : c.part_forms[i];
            EXPECT_EQ(part_filed, index_keys(bare)) << c.part_forms[i];
            EXPECT_EQ(std::find(filed.begin(), filed.end(), wanted), filed.end())
                << c.compound << " itself is filed under " << wanted << ", the key of its part";
        }
    }
}

TEST_F(BasqueLemmatizer, AnalysisTextHasSlashLemmaAndTags) {
    EXPECT_EQ(first_analysis("etxean"), "/etxe+n+a+det+art+sg+an+post");
    EXPECT_EQ(first_analysis("dator"), "/etorri+vbsint+pri+NR_HU");
}

TEST_F(BasqueLemmatizer, CaseVariantsGetTheSameAnalyses) {
    const char* const groups[][3] = {
        {"etxea", "Etxea", "ETXEA"},
        {"batasuna", "Batasuna", "BATASUNA"},
        {"bilbon", "Bilbon", "BILBON"},
    };
    for (const auto& group : groups) {
        std::string first = first_analysis(group[0]);
        EXPECT_FALSE(first.empty()) << group[0];
        for (const char* word : group) EXPECT_EQ(first_analysis(word), first) << word;
    }
}

TEST_F(BasqueLemmatizer, WordsWithoutAnalysisAreTheirOwnKeyInLowerCase) {
    // Capitals are lowered: ASCII and Latin-1 ones byte for byte, those of a
    // word with letters past Latin-1 by Unicode's rules.
    const KeyCase cases[] = {
        {"kwzqx", "kwzqx"}, {"KwZqx", "kwzqx"}, {"qqq", "qqq"},          {"QqQ", "qqq"},
        {"zz9", "zz9"},     {"ZZ9", "zz9"},     {"\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9"},
        {"Q\xc5\x81Q", "q\xc5\x82q"}, {"\xc5\xa0KODA", "\xc5\xa1koda"}, {"\xce\x9b\xce\x9f\xce\x93\xce\x9f", "\xce\xbb\xce\xbf\xce\xb3\xce\xbf"},
        {"Node.JS", "node.js"}, {"7.4", "7.4"},
    };
    for (const KeyCase& c : cases) EXPECT_EQ(key(c.word), c.key) << c.word;
}

TEST_F(BasqueLemmatizer, ConcurrentLookupsKeepTheirKeys) {
    // The engine's working state is process-wide; the lock must keep lookups
    // from different threads (and handles) apart.
    char* path = nullptr;
    int fd = g_file_open_tmp("fst_XXXXXX", &path, nullptr);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, lemmatizer_transducer_image, lemmatizer_transducer_image_length),
              ssize_t(lemmatizer_transducer_image_length));
    close(fd);
    Lemmatizer* second = lemmatizer_create(path);
    remove(path);
    g_free(path);
    ASSERT_NE(second, nullptr);
    const KeyCase cases[] = {{"etxean", "etxe+"}, {"liburuarekin", "liburu+"}, {"Bilbon", "bilbo+"},
                             {"kwzqx", "kwzqx"}, {"dator", "etorri+"}, {"Batasuna", "batasun+"}};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            Lemmatizer* handle = t % 2 == 0 ? handle_ : second;
            for (int i = 0; i < 3000; i++) {
                const KeyCase& c = cases[(i + t) % 6];
                GList* lemmas = lemmatizer_lemmas(handle, c.word, int(std::strlen(c.word)));
                if (lemmas == nullptr || std::strcmp(static_cast<const char*>(lemmas->data), c.key) != 0) wrong++;
                lemmatizer_free_lemmas(lemmas);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    lemmatizer_free(second);
}

}  // namespace
