/* articledb_util.h: text utilities of the store module. HTML documents become
 * their title and body text; texts become the words the index records and the
 * trigram keys of three consecutive words. Everything works on bytes and
 * writes only into bounded buffers (capacity in, length out). */
#ifndef ARTICLEDB_UTIL_H
#define ARTICLEDB_UTIL_H

#include <glib.h>

#include "platform/lorvi_error.h"

/* ---- HTML text extraction (articledb_util_html.cc) ---- */

/* Reduces the length bytes of an HTML document to the text a browser shows
 * of it: its title, two line feeds and its body text, or the body text alone
 * when it has no title. The title is that of the first <title> element, or
 * the text of the first <h1> when there is none. The document is brought to
 * UTF-8 first (a byte order mark, a <meta> charset declaration, else UTF-8 or
 * windows-1252 by its bytes). Scripts, styles, templates, noscript, comments
 * and tags hold no text; character references are decoded; block elements
 * and <br> end lines, <p> starts a paragraph; runs of white space collapse.
 * On LORVI_OK, *text holds the text, NUL-terminated (free it with g_free),
 * and *text_length its bytes. Otherwise *text is null and the result is a
 * lorvi_status, with error (which may be null) saying why:
 * LORVI_ERROR_NO_TEXT when the page shows no text, LORVI_ERROR_CHARSET when
 * its character set cannot be read, LORVI_ERROR_ARGUMENT,
 * LORVI_ERROR_NO_MEMORY, LORVI_ERROR_LIMIT for a text of 2 GiB or more. */
int articledb_util_html_extract(const char* html, int length, char** text, int* text_length,
                                lorvi_error* error);

/* The same text written into out: *out_length holds the capacity of out on
 * entry and the text's byte count on success. Returns LORVI_OK, a refusal of
 * articledb_util_html_extract, or LORVI_ERROR_LIMIT when the text is not
 * shorter than the capacity (the text may be longer than the document: a
 * windows-1252 letter takes two bytes in UTF-8). The byte after the text is
 * not written. */
int articledb_util_html_to_text(const char* html, int length, char* out, int* out_length);

/* Compiles the seven patterns of the PCRE2 passes below once per process
 * (thread-safe). Returns 0; a pattern that fails to compile is an internal
 * fault. */
int articledb_util_compile_patterns(void);

/* ---- Word finder (articledb_util_words.cc) ---- */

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

/* ---- Internal: bounded PCRE2 passes (articledb_util_html_passes.cc) ----
 * Exposed for the tests; other modules call articledb_util_html_extract.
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
