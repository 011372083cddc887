/* articledb_util.h: text utilities of the store module. HTML documents become
 * their title and body text; texts become the words the index records and the
 * trigram keys of three consecutive words. Everything works on bytes and
 * writes only into bounded buffers (capacity in, length out). */
#ifndef ARTICLEDB_UTIL_H
#define ARTICLEDB_UTIL_H

#include <glib.h>

/* ---- HTML text extraction (articledb_util_html.cc) ---- */

/* Reduces the length bytes of an HTML document to its title, two line feeds
 * and its body text. *out_length holds the capacity of out on entry and the
 * text's byte count on success. Returns 0 on success; 1 when a pass found no
 * room or a reference is malformed; -1 when there is no title followed by a
 * body tag; -10 when the text is not valid UTF-8; other negative values for
 * other matching errors. The text is always shorter than the capacity and the
 * byte after it is not written. */
int articledb_util_html_to_text(const char* html, int length, char* out, int* out_length);

/* Compiles the seven extraction patterns once per process (thread-safe).
 * Returns 0; a pattern that fails to compile is an internal fault. */
int articledb_util_compile_patterns(void);

/* ---- Word finder (articledb_util_words.cc) ----
 * One word rule for documents and queries. A letter is an ASCII letter or
 * digit, or a Latin-1 letter U+00C0..U+00FF (not U+00D7, U+00F7) in UTF-8; a
 * word is a run of letters with single inner hyphens ("datu-taula"); every
 * other byte separates words. URL-like tokens ("www.euskadi.eus", "3.14",
 * "e.g.") are no words and are skipped whole. */

/* The bytes (1 or 2) of the letter that text begins with; 0 when it begins
 * with no letter or length is not positive. */
int articledb_util_letter_length(const char* text, gint32 length);

/* Reads the token that starts at text[0]: 1 when it is a word (*token_length
 * its bytes), 0 when it is a URL-like token (*token_length its bytes, to be
 * skipped), -1 when no letter starts there (*token_length untouched). */
int articledb_util_word_at(const char* text, gint32 length, gint32* token_length);

/* A walk over the words of one text. Owns nothing: the text must outlive it. */
typedef struct articledb_util_word_source {
    const char* position;   /* first byte not yet examined */
    gint32 remaining;       /* bytes from position to the end of the text */
} articledb_util_word_source;

/* A new word source over length bytes at text; free it with
 * articledb_util_word_source_free. */
articledb_util_word_source* articledb_util_word_source_new(const char* text, gint32 length);

/* Frees a word source; null does nothing. */
void articledb_util_word_source_free(articledb_util_word_source* source);

/* 1: *word and *length name the next word inside the text (not copied, not
 * terminated); 2: no further word (and 2 on every later call); -1: the
 * matcher failed and the source has not moved. */
int articledb_util_next_word(articledb_util_word_source* source, const char** word, gint32* length);

enum { ARTICLEDB_UTIL_TRIGRAM_SLOT = 64 };

/* The last three words, for building trigram keys; lives in the caller's frame. */
typedef struct articledb_util_trigram_ring {
    char slots[3][ARTICLEDB_UTIL_TRIGRAM_SLOT];   /* word + NUL; empty when slots[i][0] == 0 */
    char key[3 * ARTICLEDB_UTIL_TRIGRAM_SLOT];    /* the last key built */
    gint32 index;                                 /* slot receiving the next word */
} articledb_util_trigram_ring;

/* Empties the ring. */
void articledb_util_trigram_reset(articledb_util_trigram_ring* ring);

/* Adds a word. Returns 1 with *key (into the ring) and *key_length when the
 * ring then holds three words: oldest first, each followed by a zero byte,
 * the last zero byte counted. Otherwise 0, with key and length untouched.
 * A word of length 0 or over 63 bytes resets the ring. The key stays valid
 * until the next push or reset. */
int articledb_util_trigram_push(articledb_util_trigram_ring* ring, const char* word, gint32 length,
                                const char** key, gint32* key_length);

/* ---- Internal: the passes of the HTML extraction (articledb_util_html.cc) ----
 * Exposed for the tests; other modules call articledb_util_html_to_text only.
 * Every pass reads subject_length bytes and writes into out, whose capacity
 * *out_length holds on entry; on success *out_length holds the bytes written,
 * always fewer than the capacity. Matches are searched left to right, each
 * search starting where the previous match ended. */

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

/* Called for one match of a replacing pass: ovector holds ovector_size
 * offsets (two per group, the whole match first) into subject; out is where
 * the replacement goes and room (at least 1) the bytes free there. Returns the
 * bytes written, or -1 when it cannot write the replacement. */
typedef int (*articledb_util_replacement_fn)(const char* subject, int subject_length,
                                             const PCRE2_SIZE* ovector, int ovector_size,
                                             char* out, int room);

/* Copies subject with every match of pattern replaced by the replacement
 * bytes. 0 on success; 1 when the output would reach its capacity or the
 * matcher fails. */
int articledb_util_replace(const pcre2_code* pattern, const char* subject, int subject_length,
                           const char* replacement, int replacement_length,
                           char* out, int* out_length);

/* As articledb_util_replace, each match replaced by what replacement writes;
 * 1 also when it returns -1. */
int articledb_util_replace_with(const pcre2_code* pattern, const char* subject, int subject_length,
                                articledb_util_replacement_fn replacement,
                                char* out, int* out_length);

/* Joins group 1 of every match of pattern, separated by the separator bytes.
 * 0 on success (also when nothing matches: *out_length is then 0); 1 when the
 * output would reach its capacity or the matcher fails. */
int articledb_util_collect(const pcre2_code* pattern, const char* subject, int subject_length,
                           const char* separator, int separator_length,
                           char* out, int* out_length);

/* Replacement for a run of white space: nothing at the start of the text, one
 * line feed at its end, otherwise two line feeds when the run holds two
 * adjacent ones, one line feed when it holds one, else one space. */
int articledb_util_blank_replacement(const char* subject, int subject_length,
                                     const PCRE2_SIZE* ovector, int ovector_size,
                                     char* out, int room);

/* Replacement for a character reference: a decimal numeric one becomes the
 * code point in UTF-8 (-1 when it is malformed, a surrogate or above
 * 10FFFF hex); any other is copied unchanged. -1 when room is less than 4. */
int articledb_util_entity_replacement(const char* subject, int subject_length,
                                      const PCRE2_SIZE* ovector, int ovector_size,
                                      char* out, int room);

#endif
