/* word_finder_fuzz.cc: walks the words of arbitrary bytes, compares them with
 * the word pattern matched by PCRE2 (byte mode, defined on any bytes), and
 * feeds them to the trigram ring, checking every key against the last three
 * words. */

#include "text/articledb_util.h"

// pcre2.h needs the width defined before it is included; 8 maps the unsuffixed pcre2_ names to the
// byte-wide library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void check(bool condition) {
    if (!condition) abort();
}

// Explicit ranges keep the answer independent of the locale; bytes from 0x80 up fail.
bool is_word_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

struct Pattern {
    Pattern() {
        int error = 0;
        PCRE2_SIZE offset = 0;
        // The dotted alternative stands first, so "a.b" is taken whole by group 1 before group 2
        // could claim "a".
        code = pcre2_compile(
            reinterpret_cast<PCRE2_SPTR>("((?:[a-z]+://)?[\\w-]+\\.[\\w-]+(?:[\\./~\\w-])*)|([\\w-]+)"),
            PCRE2_ZERO_TERMINATED, PCRE2_CASELESS | PCRE2_DOTALL, &error, &offset, nullptr);
        match = pcre2_match_data_create(10, nullptr);
        check(code != nullptr && match != nullptr);
    }
    pcre2_code* code;
    pcre2_match_data* match;
};

/* The words of text by the pattern, as (offset, length). */
std::vector<std::pair<size_t, size_t>> pattern_words(const char* text, size_t size) {
    static Pattern pattern;
    // Fetched once: the vector belongs to the match data, and each pcre2_match call overwrites it
    // in place.
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(pattern.match);
    std::vector<std::pair<size_t, size_t>> words;
    size_t position = 0;
    for (;;) {
        int rc = pcre2_match(pattern.code, reinterpret_cast<PCRE2_SPTR>(text + position), size - position, 0,
                             PCRE2_NOTEMPTY, pattern.match, nullptr);
        // The return value is the highest group set plus one: 2 means a dotted token, which is
        // skipped, and 3 a plain word. Offsets count from position: in "a.b cd" the first match
        // moves position to 3, then group 2 spans 1 to 3, giving the word (4, 2).
        if (rc == 2) {
            position += ovector[1];
            continue;
        }
        if (rc != 3) {
            check(rc == PCRE2_ERROR_NOMATCH);
            return words;
        }
        words.emplace_back(position + ovector[4], ovector[5] - ovector[4]);
        position += ovector[5];
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The bound also keeps the casts of size to gint32 lossless.
    if (size > 1 << 16) return 0;
    std::vector<char> text(data, data + size);
    text.shrink_to_fit();

    articledb_util_word_source* source = articledb_util_word_source_new(text.data(), static_cast<gint32>(size));
    articledb_util_trigram_ring ring;
    articledb_util_trigram_reset(&ring);
    std::vector<std::pair<size_t, size_t>> words;
    std::vector<std::string> held;  /* words since the last reset of the ring */
    const char* word = nullptr;
    gint32 length = 0;
    int next;
    while ((next = articledb_util_next_word(source, &word, &length)) == 1) {
        check(word >= text.data() && length > 0 && word + length <= text.data() + size);
        for (gint32 i = 0; i < length; i++) check(is_word_byte(static_cast<unsigned char>(word[i])));
        words.emplace_back(static_cast<size_t>(word - text.data()), static_cast<size_t>(length));

        const char* key = nullptr;
        gint32 key_length = -1;
        const int pushed = articledb_util_trigram_push(&ring, word, length, &key, &key_length);
        // A word over 63 bytes yields no key and restarts the count, so no trigram spans it: two
        // more words must follow the next one before a key is due.
        if (length > 63) {
            held.clear();
            check(pushed == 0);
            continue;
        }
        held.emplace_back(word, static_cast<size_t>(length));
        check(pushed == (held.size() >= 3 ? 1 : 0));
        if (pushed == 1) {
            const size_t n = held.size();
            // Each word carries its own NUL, the last included: "a", "bc", "d" give 7 bytes.
            const std::string expected = held[n - 3] + '\0' + held[n - 2] + '\0' + held[n - 1] + '\0';
            check(key == ring.key && key_length == static_cast<gint32>(expected.size()));
            check(memcmp(key, expected.data(), expected.size()) == 0);
        }
    }
    check(next == 2);
    // The end must be lasting: asking again after it gives 2 once more.
    check(articledb_util_next_word(source, &word, &length) == 2);
    articledb_util_word_source_free(source);

    // Offsets are compared too, so equal words found at different places count as a mismatch.
    check(words == pattern_words(text.data(), size));
    return 0;
}
