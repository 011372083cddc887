/* varnu/lemma.h: the lemma key of a Basque word and the word rule of the index,
 * as a small C interface for programs and modules that analyse text the way
 * the index does (the command-line tool, language modules, database plug-ins).
 * Exported from libvarnu_lorvi; also built as the static library
 * varnu_lemma_static for modules that must carry the lemmatizer themselves. */
#ifndef VARNU_LEMMA_H
#define VARNU_LEMMA_H

#include <stddef.h>

#if defined(VARNU_LEMMA_STATIC) || defined(LORVI_STATIC)
/* Linked from a static library (the lemma library, or the whole core): no
 * import from a DLL. */
#  define VARNU_LEMMA_EXPORT
#elif defined(_WIN32)
#  if defined(LORVI_BUILDING_LIBRARY)
#    define VARNU_LEMMA_EXPORT __declspec(dllexport)
#  else
#    define VARNU_LEMMA_EXPORT __declspec(dllimport)
#  endif
#else
#  define VARNU_LEMMA_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of the lemma interface. */
enum varnu_lemma_status {
    VARNU_LEMMA_OK = 0,
    VARNU_LEMMA_NO_MEMORY = 1,         /* an allocation failed */
    VARNU_LEMMA_TEMPORARY_FILE = 2,    /* no longer returned: the transducer is read in place */
    VARNU_LEMMA_LOAD_FAILED = 3,       /* the transducer could not be loaded */
    VARNU_LEMMA_INVALID_ARGUMENT = 4,  /* a null pointer where one is not allowed, or a length over INT32_MAX */
    VARNU_LEMMA_NOT_HTML = 5           /* the HTML page shows no text, or its character set cannot be
                                          read (varnu_lemma_html_refusal says which) */
};

/* One loaded lemmatizer; usable from any thread (calls are serialised inside). */
typedef struct varnu_lemma varnu_lemma;

/* The version of this interface's library, "MAJOR.MINOR.PATCH"; a static string. */
VARNU_LEMMA_EXPORT const char* varnu_lemma_version(void);

/* A short English text for a result code; a static string ("unknown result"
 * for a code this interface does not define). */
VARNU_LEMMA_EXPORT const char* varnu_lemma_status_text(int status);

/* Loads the transducer the library carries, read where it lies in the
 * library's memory (no file is written). VARNU_LEMMA_OK with *out set, or a
 * code with *out = NULL; VARNU_LEMMA_INVALID_ARGUMENT when out is NULL. */
VARNU_LEMMA_EXPORT int varnu_lemma_open(varnu_lemma** out);

/* Releases a lemmatizer; NULL does nothing. */
VARNU_LEMMA_EXPORT void varnu_lemma_close(varnu_lemma* lemma);

/* The lemma key of the length bytes at word (not necessarily NUL-terminated;
 * word may be NULL only when length is 0), exactly the key the index files that
 * word under. On VARNU_LEMMA_OK *key is a malloc'ed NUL-terminated string owned
 * by the caller (free it with varnu_lemma_free), *key_length its byte count
 * (a word is looked up up to its first NUL byte, so the key holds none), and *known (when known is
 * not NULL) 1 when the key comes from the analyser's lexicon, 0 when the
 * analyser does not know the word and the key is derived from the word itself
 * (its stem guessed from a Basque ending, or the word in lower case). On any
 * other result *key is NULL. */
VARNU_LEMMA_EXPORT int varnu_lemma_key(varnu_lemma* lemma, const char* word, size_t length,
                                       char** key, size_t* key_length, int* known);

/* Every key under which the index files the length bytes at word, so that a
 * query for any of them finds it: the word's own keys, the first of them
 * varnu_lemma_key's, then those of its parts when it is a compound or a
 * dotted name or number ("datu-taulak": "datu", "taula+"; "Node.js":
 * "node", "js"), and, for a word with accents, the keys of the word without
 * them ("Sebastián" is found by "Sebastian"). Each key once, handed to
 * key(context, bytes, byte count) (bytes NUL-terminated, valid only during
 * the call) in that order; a non-zero result of key stops the walk and is
 * returned. Otherwise VARNU_LEMMA_OK, VARNU_LEMMA_NO_MEMORY, or
 * VARNU_LEMMA_INVALID_ARGUMENT for a null lemma or key, a null word with a
 * length, or a length over INT32_MAX. */
VARNU_LEMMA_EXPORT int varnu_lemma_index_keys(varnu_lemma* lemma, const char* word, size_t length,
                                              int (*key)(void* context, const char* key, size_t key_length),
                                              void* context);

/* Frees a key from varnu_lemma_key or a text from varnu_lemma_html_text; NULL does nothing. */
VARNU_LEMMA_EXPORT void varnu_lemma_free(char* key);

/* The index's word rule, the same for documents and queries: a word is a run
 * of letters (ASCII letters and digits, and the Unicode letters and marks of
 * every script in well-formed UTF-8) in which single joiners may stand: a
 * hyphen or a point between letters ("datu-taula", "Node.js", "7.4"), a comma
 * between digits ("3,5"); every other byte separates words; addresses such as
 * "http://example.eus" or "example.eus/albisteak" are skipped. Finds the
 * next word of text[0..length) at or after *offset. Returns 1 with
 * [*start, *end) the word's byte offsets in text and *offset moved past it;
 * 0 when there is no further word (*offset is then length, and every later
 * call returns 0); -VARNU_LEMMA_INVALID_ARGUMENT when a pointer is NULL
 * (text only when length is not 0) or length is over INT32_MAX, with nothing
 * changed. Needs no lemmatizer; thread-safe; allocates nothing. */
VARNU_LEMMA_EXPORT int varnu_lemma_next_word(const char* text, size_t length, size_t* offset,
                                             size_t* start, size_t* end);

/* The text the index takes from an HTML document, the text a browser shows:
 * its title (of the first <title>, else of the first <h1>) and two line feeds
 * when it has one, then its body text. The document is read in the character
 * set its byte order mark or <meta> declares, else as UTF-8 or, when its
 * bytes are not UTF-8, windows-1252. Scripts, styles, templates, noscript
 * and comments hold no text, tags are dropped, character references decoded,
 * block elements and <br> end lines, and white space is collapsed. On
 * VARNU_LEMMA_OK *text is a malloc'ed NUL-terminated UTF-8 string owned by
 * the caller (free it with varnu_lemma_free) and *text_length its byte count.
 * VARNU_LEMMA_NOT_HTML when the page shows no text or its character set
 * cannot be read; VARNU_LEMMA_INVALID_ARGUMENT for NULL pointers or a length
 * over INT32_MAX - 1; on any result but VARNU_LEMMA_OK *text is NULL. Needs no
 * lemmatizer; thread-safe. */
VARNU_LEMMA_EXPORT int varnu_lemma_html_text(const char* html, size_t length, char** text,
                                             size_t* text_length);

/* Why varnu_lemma_html_text and the index refuse an HTML document: 0 when
 * they take it, else a code of varnu/status.h (LORVI_ERROR_NO_TEXT,
 * LORVI_ERROR_CHARSET, ...) with an English sentence saying why copied into
 * message, NUL-terminated and cut to capacity bytes (message may be NULL
 * when capacity is 0). Needs no lemmatizer; thread-safe. */
VARNU_LEMMA_EXPORT int varnu_lemma_html_refusal(const char* html, size_t length, char* message,
                                                size_t capacity);

#ifdef __cplusplus
}
#endif

#endif
