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

#endif
