/* reliability_corpus.h: small generated documents for the crash and
 * concurrency tests. Every document carries one word of its own, so a lookup
 * of that word shows whether exactly that document is in the index, and ends
 * with a word all documents share, posted last, so a document found by it
 * has all its words posted. Also the lookups and the check that the tests
 * make of an index after a crash. */
#ifndef RELIABILITY_CORPUS_H
#define RELIABILITY_CORPUS_H

#include <glib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "varnu/lorvi.h"
#include "varnu/operations.h"

namespace reliability {

/* The query that finds every generated document: even documents end with
 * "amaiera", odd ones with "amaieran", two forms under one lemma key, so the
 * query reads two posting lists at once. */
inline const char* shared_word() { return "amaiera"; }

/* A word of ASCII letters only that no other number gives and that the
 * lemmatizer has no analysis for, so it is its own lemma key. */
inline std::string own_word(int number)
{
    std::string word = "zqx";
    do {
        word += static_cast<char>('a' + number % 26);
        number /= 26;
    } while (number > 0);
    return word + "qz";
}

inline std::string document_url(const std::string& prefix, int number)
{
    return "http://proba.eus/" + prefix + "/" + std::to_string(number);
}

/* A short Basque text around the document's own word, extra_words more
 * filler words, and the shared word at the end. */
inline std::string document_text(int number, int extra_words = 0)
{
    std::string text = "Etxe handi batean bizi dira. " + own_word(number) + " hitza dago hemen.";
    for (int i = 0; i < extra_words; ++i)
        text += " " + own_word(1000000 + i);
    return text + (number % 2 == 0 ? " amaiera" : " amaieran");
}

/* A long text: the document's own word, words drawn from a vocabulary of
 * vocabulary own-words by a generator seeded with the number (so most word
 * trigrams are new to the index and every document adds pages), and the
 * shared word at the end. The same number always gives the same text. */
inline std::string large_document_text(int number, int words, int vocabulary = 20000)
{
    std::string text = own_word(number) + " Etxe handi batean bizi dira.";
    guint32 state = static_cast<guint32>(number) * 2654435761u + 1u;
    for (int i = 0; i < words; ++i) {
        state = state * 1664525u + 1013904223u;
        text += " " + own_word(2000000 + static_cast<int>((state >> 8) % static_cast<guint32>(vocabulary)));
    }
    return text + (number % 2 == 0 ? " amaiera" : " amaieran");
}

/* The check of an index after a crash: sound, or the damage on stderr. */
inline bool index_is_sound(const std::filesystem::path& dir)
{
    char message[512];
    const int status = lorvi_check(
        dir.c_str(), [](const char* damage, void*) { std::fprintf(stderr, "damage: %s\n", damage); }, nullptr,
        message, sizeof message);
    if (status != LORVI_OK)
        std::fprintf(stderr, "check after the crash: %s: %s\n", lorvi_status_name(status), message);
    return status == LORVI_OK;
}

/* Every URL a lookup yields, in order; empty for a null iterator. */
inline std::vector<std::string> search(varnu::lorvi::Lorvi& index, const std::string& query)
{
    std::vector<std::string> urls;
    std::unique_ptr<varnu::lorvi::ResultIterator> it(index.lookup(query.c_str()));
    if (!it)
        return urls;
    while (const char* url = it->next())
        urls.emplace_back(url);
    return urls;
}

} // namespace reliability

#endif
