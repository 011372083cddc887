/* lemma_keys.cc: the lemma keys of words under a given transducer file, for
 * the guesser's held-out check (bench/quality/heldout) and for finding out why
 * a word gets the key it gets.
 *   lemma_keys [--analyses] TRANSDUCER < words
 * Prints, per input line, "word<TAB>key<TAB>source<TAB>index keys" where
 * source is lexicon, guess or word and the index keys are space-separated;
 * with --analyses, then every analysis of the word, each behind a tab. */
#include "lemmatizer/lemmatizer.h"
#include "lemmatizer/lemmatizer_internal.h"

#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    const bool with_analyses = argc == 3 && std::string(argv[1]) == "--analyses";
    if (argc != 2 && !with_analyses) {
        std::fprintf(stderr, "usage: lemma_keys [--analyses] TRANSDUCER < words\n");
        return 2;
    }
    const char* path = argv[argc - 1];
    Lemmatizer* handle = lemmatizer_create(path);
    if (handle == nullptr) {
        std::fprintf(stderr, "lemma_keys: cannot load %s\n", path);
        return 1;
    }
    const char* const sources[] = {"lexicon", "guess", "word"};
    for (std::string word; std::getline(std::cin, word);) {
        LemmatizerKeySource source = LEMMATIZER_KEY_FROM_WORD;
        GList* key = lemmatizer_lemmas_with_source(handle, word.data(), int(word.size()), &source);
        GList* index_keys = lemmatizer_index_lemmas(handle, word.data(), int(word.size()));
        std::string filed;
        for (GList* k = index_keys; k != nullptr; k = k->next) {
            if (!filed.empty()) filed += ' ';
            filed += static_cast<const char*>(k->data);
        }
        std::printf("%s\t%s\t%s\t%s", word.c_str(), static_cast<const char*>(key->data), sources[source],
                    filed.c_str());
        if (with_analyses) {
            LemmatizerAnalyses analyses;
            lemmatizer_analyse(handle, &analyses, word.c_str());
            for (size_t i = 0; i < analyses.size(); i++) std::printf("\t%s", analyses.at(i));
        }
        std::printf("\n");
        lemmatizer_free_lemmas(key);
        lemmatizer_free_lemmas(index_keys);
    }
    lemmatizer_free(handle);
    return 0;
}
