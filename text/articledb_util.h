/* articledb_util.h: text utilities of the store module. HTML documents become
 * their title and body text; texts become the words the index records and the
 * trigram keys of three consecutive words. Everything works on bytes and
 * writes only into bounded buffers (capacity in, length out). */
#ifndef ARTICLEDB_UTIL_H
#define ARTICLEDB_UTIL_H

#include <glib.h>

#include <cstddef>
#include <string>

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
 * Text a browser hides (inside an element with the hidden attribute,
 * aria-hidden="true" or an inline display:none) is left out, and so is the
 * page's frame (<nav>, <aside>, and <header> and <footer> outside <article>,
 * <section> and <main>), which repeats from page to page; a page whose only
 * text is its frame keeps the frame's text, and one whose only text is
 * hidden keeps that.
 * On LORVI_OK, *text holds the text, NUL-terminated (free it with g_free),
 * and *text_length its bytes. Otherwise *text is null and the result is a
 * lorvi_status, with error (which may be null) saying why:
 * LORVI_ERROR_NO_TEXT when the page shows no text, LORVI_ERROR_CHARSET when
 * its character set cannot be read, LORVI_ERROR_ARGUMENT,
 * LORVI_ERROR_NO_MEMORY, LORVI_ERROR_LIMIT for a text of 2 GiB or more. */
int articledb_util_html_extract(const char* html, int length, char** text, int* text_length,
                                lorvi_error* error);

/* The form feed that starts the hidden text of a page's text for the index:
 * the shown text never holds one (the extraction makes it white space). */
#define ARTICLEDB_UTIL_HIDDEN_MARK "\f"

/* The text for the index: the same, then, when the page hides text, a line feed,
 * ARTICLEDB_UTIL_HIDDEN_MARK, a line feed and the hidden text (which scripts
 * and styles may show: the index files it, at a low weight). *title_length
 * (when not null) is the bytes of the title at the start of the text (0 for
 * a page without one). */
int articledb_util_html_extract_titled(const char* html, int length, char** text, int* text_length,
                                       int* title_length, lorvi_error* error);

/* Kinds of the ranges articledb_util_html_ranges reports. */
enum {
    ARTICLEDB_UTIL_HTML_UNSHOWN = 0,  /* none of its text is in the extracted text */
    ARTICLEDB_UTIL_HTML_UNMARKED = 1, /* its text is, but no markup may go in it (title, text area) */
};

typedef void (*articledb_util_html_range_fn)(void* context, size_t start, size_t end, int kind);

/* Where the text of articledb_util_html_extract stands in an HTML document
 * that needs no conversion (UTF-8, or a byte order mark before it): calls
 * range for each byte range [start, end) of the document that holds no text
 * of it (scripts, styles, the frame, hidden text) or holds text that no mark
 * may go into, in no particular order; ranges may nest. A document it
 * converts gets no ranges. LORVI_OK, or a refusal of the extraction. */
int articledb_util_html_ranges(const char* html, int length, articledb_util_html_range_fn range, void* context);

/* The same text written into out: *out_length holds the capacity of out on
 * entry and the text's byte count on success. Returns LORVI_OK, a refusal of
 * articledb_util_html_extract, or LORVI_ERROR_LIMIT when the text is not
 * shorter than the capacity (the text may be longer than the document: a
 * windows-1252 letter takes two bytes in UTF-8). The byte after the text is
 * not written. */
int articledb_util_html_to_text(const char* html, int length, char* out, int* out_length);

/* The date an HTML page's <meta> tags give it, as written: the content of
 * the first tag named (name= or property=) "article:published_time", else
 * "date", else "dcterms.modified"; "" when it has none of them. The names
 * are matched without regard to case. (articledb_util_html_charset.cc) */
std::string articledb_util_html_meta_date(const char* html, size_t length);

/* ---- Word finder (articledb_util_words.cc) ----
 * One word rule for documents and queries. A letter is an ASCII letter or
 * digit, or a Unicode letter or mark in well-formed UTF-8 (Latin Extended,
 * Greek, Cyrillic, ...); a word is a run of letters with single inner joiners:
 * hyphens and points between letters ("datu-taula", "Node.js", "7.4"), commas
 * between digits ("3,5"); every other byte separates words. Addresses
 * ("http://a.eus", "euskadi.eus/albisteak") are no words and are skipped
 * whole. */

/* The bytes (1 to 4) of the letter that text begins with; 0 when it begins
 * with no letter or length is not positive. */
int articledb_util_letter_length(const char* text, gint32 length);

/* Reads the token that starts at text[0]: 1 when it is a word (*token_length
 * its bytes), 0 when it is an address (*token_length its bytes, to be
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

#endif
