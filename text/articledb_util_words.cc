/* articledb_util_words.cc: the word finder and the trigram ring. The finder
 * hands out the words of a prepared text one at a time, as pointers into the
 * text; the ring turns that sequence into the keys of three consecutive words
 * that the indexing writes. Both work on bytes and allocate nothing per word.
 * Queries split their words with the same finder (articledb_util_word_at), so
 * that every word a document holds can be asked for. */

#include "articledb_util.h"

#include <cstring>

/* The word rule. A letter is an ASCII letter or digit, or a character of
 * Unicode's letters or marks (GLib's g_unichar_isalpha and g_unichar_ismark),
 * read from well-formed UTF-8: Latin Extended, Greek, Cyrillic and the rest,
 * with the combining accents of decomposed text. Other digits, signs and
 * every byte that is no part of well-formed UTF-8 separate words. A word is a
 * run of letters in which single joiners may stand: a hyphen or a point
 * between letters ("elkarrizketa-koadroa", "Node.js", "7.4"), a comma
 * between ASCII digits ("3,5"). A token starts at the next letter. It is an
 * address, and skipped whole, when an optional scheme (ASCII letters and
 * "://") is followed by a word that holds a point, or when a word that holds
 * a point is followed by '/', '~' or '_'; the address then runs on over
 * letters, '_', '-', '.', '/' and '~'. A scheme whose host holds no point is
 * no address: the token is the word before the ':'. */

namespace {

inline bool ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

/* The bytes of the well-formed UTF-8 character at p and its value, or 0. */
inline int utf8_at(const unsigned char* p, const unsigned char* end, gunichar* value) {
    const unsigned char c = *p;
    const ptrdiff_t left = end - p;
    if (c >= 0xC2 && c <= 0xDF) {
        if (left < 2 || !continuation(p[1])) return 0;
        *value = (gunichar(c & 0x1F) << 6) | (p[1] & 0x3F);
        return 2;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3 || !continuation(p[1]) || !continuation(p[2])) return 0;
        const gunichar v = (gunichar(c & 0x0F) << 12) | (gunichar(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
        if (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF)) return 0;
        *value = v;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4 || !continuation(p[1]) || !continuation(p[2]) || !continuation(p[3])) return 0;
        const gunichar v = (gunichar(c & 0x07) << 18) | (gunichar(p[1] & 0x3F) << 12) |
                           (gunichar(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
        if (v < 0x10000 || v > 0x10FFFF) return 0;
        *value = v;
        return 4;
    }
    return 0;
}

/* The bytes of the letter past Latin-1 at p, which begins with a byte of
 * 0x80 or above (0 when it is no letter). Kept out of line: the scanner's
 * loops over ASCII and Latin-1 letters stay small enough to inline. */
__attribute__((noinline)) int unicode_letter_at(const unsigned char* p, const unsigned char* end) {
    gunichar value = 0;
    const int n = utf8_at(p, end, &value);
    if (n == 0) return 0;
    return (g_unichar_isalpha(value) || g_unichar_ismark(value)) ? n : 0;
}

/* The bytes of the letter at p (0 when p does not begin a letter). */
inline int letter_at(const unsigned char* p, const unsigned char* end) {
    if (p >= end) return 0;
    const unsigned char c = *p;
    if (c < 0x80) return (ascii_letter(c) || ascii_digit(c)) ? 1 : 0;
    /* The Latin-1 letters of Basque text (ñ, é, ü, ...) without a table
     * look-up: U+00C0 to U+00FF but the signs U+00D7 and U+00F7. */
    if (c == 0xC3 && end - p >= 2 && continuation(p[1])) return (p[1] != 0x97 && p[1] != 0xB7) ? 2 : 0;
    return unicode_letter_at(p, end);
}

/* End of the run of letters from p (p itself when none starts there). */
inline const unsigned char* letters_end(const unsigned char* p, const unsigned char* end) {
    for (int n; (n = letter_at(p, end)) != 0;) p += n;
    return p;
}

/* Whether the byte at p, which follows a letter, joins it to the letter after:
 * a hyphen or a point before a letter, a comma between ASCII digits. */
inline bool joiner_at(const unsigned char* p, const unsigned char* end) {
    if (p + 1 >= end) return false;
    if (*p == '-' || *p == '.') return letter_at(p + 1, end) != 0;
    return *p == ',' && ascii_digit(p[-1]) && ascii_digit(p[1]);
}

/* End of the word that starts with a letter at p: letters and single
 * joiners; *dotted tells whether a point joins two of its letters. */
const unsigned char* word_end(const unsigned char* p, const unsigned char* end, bool* dotted) {
    *dotted = false;
    p = letters_end(p, end);
    while (p < end && joiner_at(p, end)) {
        *dotted = *dotted || *p == '.';
        p = letters_end(p + 1, end);
    }
    return p;
}

/* End of an address's tail from p: letters, '_', '-', '.', '/', '~'. */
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

/* End of the address that starts with the word [p, word), or null when the
 * token is the word. */
const unsigned char* url_like_end(const unsigned char* p, const unsigned char* word, bool dotted,
                                  const unsigned char* end) {
    /* A scheme: ASCII letters only, then "://" and a host with a point. */
    const unsigned char* scheme = p;
    while (scheme < end && ascii_letter(*scheme)) scheme++;
    if (scheme > p && end - scheme >= 3 && scheme[0] == ':' && scheme[1] == '/' && scheme[2] == '/' &&
        letter_at(scheme + 3, end) != 0) {
        bool host_dotted = false;
        const unsigned char* host = word_end(scheme + 3, end, &host_dotted);
        if (host_dotted) return url_tail_end(host, end);
    }
    if (dotted && word < end && (*word == '/' || *word == '~' || *word == '_')) return url_tail_end(word, end);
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
    bool dotted = false;
    const unsigned char* word = word_end(p, end, &dotted);
    if (const unsigned char* url_end = url_like_end(p, word, dotted, end)) {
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
