/* articledb_util_words.cc: the word finder and the trigram ring. The finder
 * hands out the words of a prepared text one at a time, as pointers into the
 * text; the ring turns that sequence into the keys of three consecutive words
 * that the indexing writes. Both work on bytes and allocate nothing per word. */

#include "articledb_util.h"

#include <cstring>

/* The word rule, over bytes. Word characters are the ASCII letters and digits,
 * '_' and '-'; every other byte, including every byte of 0x80 and above,
 * separates words. A token starts at the next word character. It is URL-like,
 * and skipped, when it is an optional scheme (ASCII letters and "://"), a run
 * of word characters, '.', a word character and then any word characters, '.',
 * '/' or '~'; otherwise it is the plain word, the run of word characters.
 * A scheme whose rest is not URL-like is retried without the scheme, which
 * then fails at the ':' and leaves the plain word. */

namespace {

enum : unsigned char { kWord = 1, kLetter = 2, kUrlTail = 4 };

struct ByteClasses {
    unsigned char of[256];
    constexpr ByteClasses() : of() {
        for (int c = 0; c < 256; c++) {
            const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            const bool word = letter || (c >= '0' && c <= '9') || c == '_' || c == '-';
            of[c] = static_cast<unsigned char>((word ? kWord : 0) | (letter ? kLetter : 0) |
                                               (word || c == '.' || c == '/' || c == '~' ? kUrlTail : 0));
        }
    }
};

constexpr ByteClasses kClasses;

inline bool has(unsigned char c, unsigned char cls) { return (kClasses.of[c] & cls) != 0; }

/* End of the run of bytes of class cls from p. */
inline const unsigned char* run_end(const unsigned char* p, const unsigned char* end, unsigned char cls) {
    while (p < end && has(*p, cls)) p++;
    return p;
}

/* Given the word run [p, run) that starts a dotted token, the end of that
 * token, or null when no '.' and word character follow the run. */
const unsigned char* dotted_end(const unsigned char* run, const unsigned char* end) {
    if (end - run < 2 || run[0] != '.' || !has(run[1], kWord)) return nullptr;
    return run_end(run + 2, end, kUrlTail);
}

/* End of the URL-like token that starts with the word run [p, run), or null
 * when the token is a plain word. */
const unsigned char* url_like_end(const unsigned char* p, const unsigned char* run,
                                  const unsigned char* end) {
    if (const unsigned char* dotted = dotted_end(run, end)) return dotted;
    /* A scheme: the run is all letters and "://" follows it. */
    if (end - run >= 3 && run[0] == ':' && run[1] == '/' && run[2] == '/' &&
        run_end(p, run, kLetter) == run) {
        const unsigned char* rest = run + 3;
        const unsigned char* rest_run = run_end(rest, end, kWord);
        if (rest_run > rest) {
            if (const unsigned char* dotted = dotted_end(rest_run, end)) return dotted;
        }
    }
    return nullptr;
}

}  // namespace

articledb_util_word_source* articledb_util_word_source_new(const char* text, gint32 length) {
    articledb_util_word_source* source = g_new0(articledb_util_word_source, 1);
    source->position = text;
    source->remaining = (text != nullptr && length > 0) ? length : 0;
    return source;
}

void articledb_util_word_source_free(articledb_util_word_source* source) {
    g_free(source);
}

int articledb_util_next_word(articledb_util_word_source* source, const char** word, gint32* length) {
    if (source->position == nullptr || source->remaining <= 0) {
        source->remaining = 0;
        return 2;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(source->position);
    const unsigned char* const end = p + source->remaining;
    for (;;) {
        while (p < end && !has(*p, kWord)) p++;
        if (p == end) {
            source->position = reinterpret_cast<const char*>(end);
            source->remaining = 0;
            return 2;
        }
        const unsigned char* run = run_end(p, end, kWord);
        if (const unsigned char* url_end = url_like_end(p, run, end)) {
            p = url_end;
            continue;
        }
        *word = reinterpret_cast<const char*>(p);
        *length = static_cast<gint32>(run - p);
        source->position = reinterpret_cast<const char*>(run);
        source->remaining = static_cast<gint32>(end - run);
        return 1;
    }
}

void articledb_util_trigram_reset(articledb_util_trigram_ring* ring) {
    for (auto& slot : ring->slots) slot[0] = 0;
    ring->index = 0;
}

int articledb_util_trigram_push(articledb_util_trigram_ring* ring, const char* word, gint32 length,
                                const char** key, gint32* key_length) {
    if (length <= 0 || length >= ARTICLEDB_UTIL_TRIGRAM_SLOT) {
        articledb_util_trigram_reset(ring);
        return 0;
    }
    char* slot = ring->slots[ring->index];
    memcpy(slot, word, static_cast<size_t>(length));
    slot[length] = 0;
    ring->index = (ring->index + 1) % 3;
    if (ring->slots[ring->index][0] == 0) return 0;

    /* Each slot is copied whole, a fixed-size copy, and the next word then
     * overwrites what followed the zero byte. The three copies end at most at
     * the end of the key buffer, which is exactly three slots wide. */
    size_t o = 0;
    for (int k = 0; k < 3; k++) {
        const char* held = ring->slots[(ring->index + k) % 3];
        memcpy(ring->key + o, held, ARTICLEDB_UTIL_TRIGRAM_SLOT);
        const void* zero = memchr(held, 0, ARTICLEDB_UTIL_TRIGRAM_SLOT - 1);
        const size_t n = zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - held)
                                         : ARTICLEDB_UTIL_TRIGRAM_SLOT - 1;
        o += n;
        ring->key[o++] = 0;
    }
    *key = ring->key;
    *key_length = static_cast<gint32>(o);
    return 1;
}
