/* word_finder_fuzz.cc: walks the words of arbitrary bytes and checks them with
 * the word finder's own pieces, so that the checks hold whatever the word rule
 * says: every word is read back whole by the query splitter, in place and
 * standing alone; every byte between two words is a separator or part of a
 * skipped token; the words feed the trigram ring, whose keys are checked
 * against the last three words. */

#include "text/articledb_util.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

/* A failed check names its line before it aborts, so a finding says what broke. */
void check_at(bool condition, int line) {
    if (condition) return;
    std::fprintf(stderr, "check failed at %s:%d\n", __FILE__, line);
    abort();
}
#define check(condition) check_at((condition), __LINE__)

/* The token that the query splitter reads at text[0], as (kind, length). */
std::pair<int, gint32> token_at(const char* text, size_t length) {
    gint32 token = -1;
    const int kind = articledb_util_word_at(text, static_cast<gint32>(length), &token);
    return {kind, token};
}

/* Checks that [from, to) holds no word: each byte there is no letter, or the
 * start of a token the rule skips, which ends by to. */
void check_no_word_between(const char* text, size_t size, size_t from, size_t to) {
    while (from < to) {
        if (articledb_util_letter_length(text + from, static_cast<gint32>(size - from)) == 0) {
            from++;
            continue;
        }
        const auto [kind, length] = token_at(text + from, size - from);
        check(kind == 0 && length > 0 && from + static_cast<size_t>(length) <= to);
        from += static_cast<size_t>(length);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    std::vector<char> text(data, data + size);
    text.shrink_to_fit();

    articledb_util_word_source* source = articledb_util_word_source_new(text.data(), static_cast<gint32>(size));
    articledb_util_trigram_ring ring;
    articledb_util_trigram_reset(&ring);
    std::vector<std::string> held;  /* words since the last reset of the ring */
    size_t walked = 0;              /* end of the last word */
    const char* word = nullptr;
    gint32 length = 0;
    int next;
    while ((next = articledb_util_next_word(source, &word, &length)) == 1) {
        check(word >= text.data() + walked && length > 0 && word + length <= text.data() + size);
        const size_t start = static_cast<size_t>(word - text.data());
        check_no_word_between(text.data(), size, walked, start);
        walked = start + static_cast<size_t>(length);

        /* A query that holds the same bytes, followed by the same text or by
         * nothing, splits them into this one word. */
        check(token_at(word, size - start) == std::make_pair(1, length));
        std::vector<char> alone(word, word + length);
        alone.shrink_to_fit();
        check(token_at(alone.data(), alone.size()) == std::make_pair(1, length));

        const char* key = nullptr;
        gint32 key_length = -1;
        const int pushed = articledb_util_trigram_push(&ring, word, length, &key, &key_length);
        if (length >= ARTICLEDB_UTIL_TRIGRAM_SLOT) {
            held.clear();
            check(pushed == 0);
            continue;
        }
        held.emplace_back(word, static_cast<size_t>(length));
        check(pushed == (held.size() >= 3 ? 1 : 0));
        if (pushed == 1) {
            const size_t n = held.size();
            const std::string expected = held[n - 3] + '\0' + held[n - 2] + '\0' + held[n - 1] + '\0';
            check(key == ring.key && key_length == static_cast<gint32>(expected.size()));
            check(memcmp(key, expected.data(), expected.size()) == 0);
        }
    }
    check(next == 2);
    check(articledb_util_next_word(source, &word, &length) == 2);
    articledb_util_word_source_free(source);
    check_no_word_between(text.data(), size, walked, size);
    return 0;
}
