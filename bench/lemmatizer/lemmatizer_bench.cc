/* lemmatizer_bench.cc: words per second of lemmatizer_lemmas over a word list
 * (one word a line), with the transducer the library carries, loaded as
 * instance creation does. Prints "words_per_second N" (the best of three rounds
 * over the process's CPU time, which a busy machine disturbs less than the
 * wall clock), how many words had an analysis of the lexicon and how many a
 * guess. Used by bench/lemmatizer/run. */
#include "lemmatizer/lemmatizer.h"

#include <glib.h>

#include <ctime>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

static double cpu_seconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: lemmatizer_bench words.txt\n");
        return 2;
    }
    std::vector<std::string> words;
    std::ifstream in(argv[1]);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) words.push_back(line);
    if (words.empty()) {
        std::fprintf(stderr, "lemmatizer_bench: no words in %s\n", argv[1]);
        return 1;
    }

    char* path = nullptr;
    int fd = g_file_open_tmp("fst_XXXXXX", &path, nullptr);
    if (fd < 0) return 1;
    bool written = write(fd, lemmatizer_transducer_image, lemmatizer_transducer_image_length) ==
                   ssize_t(lemmatizer_transducer_image_length);
    close(fd);
    Lemmatizer* handle = written ? lemmatizer_create(path) : nullptr;
    remove(path);
    g_free(path);
    if (handle == nullptr) {
        std::fprintf(stderr, "lemmatizer_bench: cannot load the transducer\n");
        return 1;
    }

    // One untimed pass, counting the words that the lexicon knows and those
    // keyed by a guess.
    long analysed = 0, guessed = 0;
    for (const std::string& w : words) {
        LemmatizerKeySource source = LEMMATIZER_KEY_FROM_WORD;
        lemmatizer_free_lemmas(lemmatizer_lemmas_with_source(handle, w.data(), int(w.size()), &source));
        if (source == LEMMATIZER_KEY_FROM_LEXICON) analysed++;
        if (source == LEMMATIZER_KEY_FROM_GUESS) guessed++;
    }

    // The best of three timed rounds, as the reference is timed in the run script.
    double best = 0;
    for (int round = 0; round < 3; round++) {
        long looked_up = 0;
        double start = cpu_seconds();
        double seconds = 0;
        do {
            for (const std::string& w : words)
                lemmatizer_free_lemmas(lemmatizer_lemmas(handle, w.data(), int(w.size())));
            looked_up += long(words.size());
            seconds = cpu_seconds() - start;
        } while (seconds < 1.0);
        if (looked_up / seconds > best) best = looked_up / seconds;
    }

    std::printf("words %zu\nanalysed %ld\nguessed %ld\nwords_per_second %.0f\n", words.size(), analysed, guessed,
                best);
    lemmatizer_free(handle);
    return 0;
}
