/* lemma_keys.cc: the lemma keys of words under a given transducer file, for
 * the guesser's held-out check (bench/quality/heldout).
 *   lemma_keys TRANSDUCER < words
 * Prints, per input line, "word<TAB>key<TAB>source<TAB>index keys" where
 * source is lexicon, guess or word and the index keys are space-separated. */
#include "lemmatizer.h"

#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: lemma_keys TRANSDUCER < words\n");
        return 2;
    }
    Lemmatizer* handle = lemmatizer_create(argv[1]);
    if (handle == nullptr) {
        std::fprintf(stderr, "lemma_keys: cannot load %s\n", argv[1]);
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
        std::printf("%s\t%s\t%s\t%s\n", word.c_str(), static_cast<const char*>(key->data), sources[source],
                    filed.c_str());
        lemmatizer_free_lemmas(key);
        lemmatizer_free_lemmas(index_keys);
    }
    lemmatizer_free(handle);
    return 0;
}
