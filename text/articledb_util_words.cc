/* articledb_util_words.cc: the word finder and the trigram ring. The finder
 * hands out the words of a prepared text one at a time, as pointers into the
 * text; the ring turns that sequence into the keys of three consecutive words
 * that the indexing writes. Both work on bytes and allocate nothing per word.
 * Queries split their words with the same finder (articledb_util_word_at), so
 * that every word a document holds can be asked for. */

#include "articledb_util.h"

#include <cstring>

/* The word rule, over bytes. A letter is an ASCII letter or digit, or one of
 * the Latin-1 letters U+00C0 to U+00FF but the signs U+00D7 and U+00F7, in
 * UTF-8 (the byte 0xC3 and a second byte): ñ, ç, ü and the accented vowels of
 * the Basque, Spanish and French names that Basque text quotes. A word is a
 * run of letters in which single hyphens may stand between letters
 * ("elkarrizketa-koadroa"); every other byte separates words. A token starts
 * at the next letter. It is URL-like, and skipped, when it is an optional
 * scheme (ASCII letters and "://"), a word, '.', a letter and then any
 * letters, '_', '-', '.', '/' or '~'; otherwise it is the word. A scheme whose
 * rest is not URL-like is retried without the scheme, which then fails at the
 * ':' and leaves the word. */

namespace {

inline bool ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

/* The bytes of the letter at p (0 when p does not begin a letter). */
inline int letter_at(const unsigned char* p, const unsigned char* end) {
    if (p >= end) return 0;
    const unsigned char c = *p;
    if (ascii_letter(c) || (c >= '0' && c <= '9')) return 1;
    if (c == 0xC3 && end - p >= 2 && p[1] >= 0x80 && p[1] <= 0xBF && p[1] != 0x97 && p[1] != 0xB7) return 2;
    return 0;
}

/* End of the run of letters from p (p itself when none starts there). */
inline const unsigned char* letters_end(const unsigned char* p, const unsigned char* end) {
    for (int n; (n = letter_at(p, end)) != 0;) p += n;
    return p;
}

/* End of the word that starts with a letter at p: letters, and single inner
 * hyphens each followed by a letter. */
const unsigned char* word_end(const unsigned char* p, const unsigned char* end) {
    p = letters_end(p, end);
    while (p < end && *p == '-' && letter_at(p + 1, end) != 0) p = letters_end(p + 1, end);
    return p;
}

/* End of a URL-like token's tail from p: letters, '_', '-', '.', '/', '~'. */
const unsigned char* url_tail_end(const unsigned char* p, const unsigned char* end) {
    for (;;) {
        if (int n = letter_at(p, end)) {
            p += n;
        } else if (p < end && (*p == '_' || *p == '-' || *p == '.' || *p == '/' || *p == '~')) {
            p++;
        } else {
            return p;
        }
    }
}

/* Given the end of a word, the end of the dotted token it starts, or null
 * when no '.' and letter follow the word. */
const unsigned char* dotted_end(const unsigned char* word, const unsigned char* end) {
    if (word >= end || *word != '.' || letter_at(word + 1, end) == 0) return nullptr;
    return url_tail_end(word + 1, end);
}

/* End of the URL-like token that starts with the word [p, word), or null when
 * the token is the word. */
const unsigned char* url_like_end(const unsigned char* p, const unsigned char* word, const unsigned char* end) {
    if (const unsigned char* dotted = dotted_end(word, end)) return dotted;
    /* A scheme: ASCII letters only, then "://". */
    const unsigned char* scheme = p;
    while (scheme < end && ascii_letter(*scheme)) scheme++;
    if (scheme > p && end - scheme >= 3 && scheme[0] == ':' && scheme[1] == '/' && scheme[2] == '/' &&
        letter_at(scheme + 3, end) != 0) {
        if (const unsigned char* dotted = dotted_end(word_end(scheme + 3, end), end)) return dotted;
    }
    return nullptr;
}

}  // namespace

int articledb_util_letter_length(const char* text, gint32 length) {
    if (text == nullptr || length <= 0) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    return letter_at(p, p + length);
}

int articledb_util_word_at(const char* text, gint32 length, gint32* token_length) {
    if (text == nullptr || length <= 0) return -1;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* const end = p + length;
    if (letter_at(p, end) == 0) return -1;
    const unsigned char* word = word_end(p, end);
    if (const unsigned char* url_end = url_like_end(p, word, end)) {
        *token_length = static_cast<gint32>(url_end - p);
        return 0;
    }
    *token_length = static_cast<gint32>(word - p);
    return 1;
}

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
        while (p < end && letter_at(p, end) == 0) p++;
        if (p == end) {
            source->position = reinterpret_cast<const char*>(end);
            source->remaining = 0;
            return 2;
        }
        gint32 token = 0;
        const int kind = articledb_util_word_at(reinterpret_cast<const char*>(p), static_cast<gint32>(end - p),
                                                &token);
        if (kind == 0) {
            p += token;
            continue;
        }
        *word = reinterpret_cast<const char*>(p);
        *length = token;
        source->position = reinterpret_cast<const char*>(p + token);
        source->remaining = static_cast<gint32>(end - (p + token));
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
