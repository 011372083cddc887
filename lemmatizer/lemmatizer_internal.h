/* lemmatizer_internal.h: the lemmatizer's operations below lemmatizer_lemmas,
 * for the module itself and its tests. */
#ifndef LORVI_LEMMATIZER_INTERNAL_H
#define LORVI_LEMMATIZER_INTERNAL_H

#include "lemmatizer.h"
#include "fst_engine.h"

#include <glib.h>

#include <vector>

/* An ordered, growable list of analysis texts, duplicates included. The list
 * owns the texts (g_malloc'ed) and frees them when it goes away. The first few
 * are kept in the object itself, so a lookup usually allocates nothing for it. */
class LemmatizerAnalyses {
public:
    LemmatizerAnalyses() = default;
    ~LemmatizerAnalyses() {
        for (size_t i = 0; i < size(); i++) g_free(slot(i));
    }
    LemmatizerAnalyses(const LemmatizerAnalyses&) = delete;
    LemmatizerAnalyses& operator=(const LemmatizerAnalyses&) = delete;

    /* Takes ownership of text. */
    void append(char* text) {
        if (count_ < kInline) {
            inline_[count_] = text;
        } else {
            more_.push_back(text);
        }
        count_++;
    }
    size_t size() const { return count_; }
    const char* at(size_t i) const { return const_cast<LemmatizerAnalyses*>(this)->slot(i); }

private:
    static constexpr size_t kInline = 4;
    char*& slot(size_t i) { return i < kInline ? inline_[i] : more_[i - kInline]; }
    char* inline_[kInline] = {};
    std::vector<char*> more_;
    size_t count_ = 0;
};

/* Appends to analyses the text of every analysis of the zero-terminated word,
 * in the engine's order, and returns their number. On a transducer with a
 * guesser, only those lighter than a guess when there are any (guesses and
 * anything as heavy are walked only for words without them). handle must not
 * be null. Holds the lemmatizer lock. */
int lemmatizer_analyse(Lemmatizer* handle, LemmatizerAnalyses* analyses, const char* word);

/* The engine's result callback: appends the text of the analysis being
 * delivered to the list of the running lemmatizer_analyse. */
void lemmatizer_collect(const FstPath* path);

#endif
