/* lemmatizer.h: maps a Basque word form to its lemma key through the finite-state
 * transducer that the library carries. One process-wide lock serialises every
 * call into the transducer engine; handles are independent of each other. */
#ifndef LORVI_LEMMATIZER_H
#define LORVI_LEMMATIZER_H

#include <cstddef>
#include <cstdio>
#include <glib.h>

#include <string>
#include <vector>

/* A loaded transducer, opaque to callers. */
typedef struct Lemmatizer Lemmatizer;

/* Results of lemmatizer_load. */
enum {
    LEMMATIZER_OK = 0,
    LEMMATIZER_NOT_INITIALISED = 1,
    LEMMATIZER_CANNOT_OPEN = 2,
    LEMMATIZER_LOAD_FAILED = 3,
    LEMMATIZER_BAD_HEADER = 4,
};

/* One-time, thread-safe initialisation of the engine. Always 0. */
int lemmatizer_init(void);

/* Loads the transducer file at path into *out (null unless the result is
 * LEMMATIZER_OK). The file is closed on every path. */
int lemmatizer_load(Lemmatizer** out, const char* path);

/* True when the open file carries the marker "Xerox Corporation" plus a zero
 * byte at the first 'X' at or after offset 10; the file is then at offset 0. */
gboolean lemmatizer_check_header(FILE* file);

/* A new handle over the transducer file at path, or null on any failure. */
Lemmatizer* lemmatizer_create(const char* path);

/* Views the prepared transducer image (fst_write_image) of length bytes at
 * image into *out (null unless the result is LEMMATIZER_OK), without copying
 * it: image must be 16-byte aligned and outlive the handle. The image is
 * checked whole first: LEMMATIZER_BAD_HEADER when it lacks the marker that
 * lemmatizer_check_header looks for, LEMMATIZER_LOAD_FAILED when it is
 * damaged or not a prepared image of this kind of machine. */
int lemmatizer_load_image(Lemmatizer** out, const unsigned char* image, size_t length);

/* A new handle over the transducer image the library carries, read where it
 * lies in the library's read-only data (nothing is written or copied): the
 * codes of lemmatizer_load_image, after lemmatizer_init. */
int lemmatizer_create_embedded(Lemmatizer** out);

/* Releases a handle; null does nothing. Always 0. */
int lemmatizer_free(Lemmatizer* handle);

/* Where a lemma key came from. */
typedef enum {
    /* The analyser's lexicon knows the word: the key is the lemma of the
     * first analysis (the verb behind a subordinating prefix) and ends with "+".
     * Also a word the lexicon lacks that is a conjugated verb behind the
     * prefix "bait-" ("baitzen"): the key is the verb's ("izan+"). */
    LEMMATIZER_KEY_FROM_LEXICON = 0,
    /* The lexicon does not know the word, but it ends in an inflection that the
     * lexicon's nouns, proper nouns or adjectives take, or the analyser's
     * patterns read it (an all-capital acronym): the key is the guessed stem
     * (the acronym) in lower case, without "+", or the lexicon key of the
     * stem when the lexicon knows the stem as a word ("hartutakoa": "hartu+")
     * other than a conjunction, pronoun or conjugated verb. Also an acronym,
     * two or more capitals, with a lower-case ending that the lexicon does
     * not know ("EBZren") or that the lexicon reads as a shorter acronym and
     * an ending ("EBZ", "EBZko"): the key is the capitals in lower case. */
    LEMMATIZER_KEY_FROM_GUESS = 1,
    /* Neither an analysis nor a guess: the key is the word with its ASCII
     * letters in lower case. */
    LEMMATIZER_KEY_FROM_WORD = 2,
} LemmatizerKeySource;

/* The lemma key of the length bytes at word (not necessarily NUL-terminated):
 * a one-element GList whose data is a g_malloc'ed NUL-terminated string, or
 * null when handle is null. The caller releases it with lemmatizer_free_lemmas.
 * Indexing and queries both call this, so their keys agree byte for byte. */
GList* lemmatizer_lemmas(Lemmatizer* handle, const char* word, int length);

/* The same as lemmatizer_lemmas, and, when source is not null and the result
 * is not null, sets *source to where the key came from. */
GList* lemmatizer_lemmas_with_source(Lemmatizer* handle, const char* word, int length,
                                     LemmatizerKeySource* source);

/* Every key under which the index files the length bytes at word: the key of
 * lemmatizer_lemmas first and, for a word keyed by a guessed stem, each other stem
 * that the guesser offers for it, the key of lemmatizer_lemmas of each stem
 * that is itself keyed by a guess, and the word in lower case (it may be a
 * bare lemma that merely ends like a suffix), so that a query for any reading
 * of its ending finds it (queries use lemmatizer_lemmas, one key a word). No
 * key twice. A hyphenated compound gets only its own keys, not its parts':
 * the index files its parts as forms of their own (the first as written,
 * each later one behind LEMMATIZER_PART_MARK), and a word that begins with
 * the mark gets the keys of the part after it. Null when handle is null;
 * release with lemmatizer_free_lemmas. */
GList* lemmatizer_index_lemmas(Lemmatizer* handle, const char* word, int length);

/* Marks a later part of a compound where the index files it as a form:
 * "datu-taulak" is filed as the forms "datu-taulak", "datu" and "-taulak".
 * No word of a text begins with it, so a marked part is never mistaken for a
 * word, and a prefix query, which matches words by their beginning, does not
 * reach into compounds. */
enum { LEMMATIZER_PART_MARK = '-' };

/* The forms under which the parts of the compound at word are filed, in
 * order: the first part as written, each later one behind
 * LEMMATIZER_PART_MARK. A compound is joined by hyphens ("datu-taulak") or,
 * as a dotted name or number, by points and commas ("Node.js", "1.000",
 * "3,5"). parts is emptied first, and stays empty for a word that is not a
 * compound. */
void lemmatizer_part_forms(const char* word, unsigned length, std::vector<std::string>* parts);

/* Frees a list from lemmatizer_lemmas or lemmatizer_index_lemmas and its
 * strings; null does nothing. */
void lemmatizer_free_lemmas(GList* lemmas);

/* The transducer image compiled into the library (prepared for lookups; it
 * loads from memory or, written out, from a file), and its length in bytes. */
extern const unsigned char lemmatizer_transducer_image[];
extern const unsigned long lemmatizer_transducer_image_length;
/* The 64-bit FNV-1a hash and the length of the transducer file the image was
 * prepared from. */
extern const unsigned long long lemmatizer_transducer_file_hash;
extern const unsigned long long lemmatizer_transducer_file_length;

/* Size of a lemmatizer identity. */
enum { LEMMATIZER_IDENTITY_SIZE = 20 };

/* Writes into identity what tells the keys of this library's lemmatizer
 * apart from those of another: the 64-bit FNV-1a hash of the transducer file
 * the embedded image was prepared from, its length and the version of the
 * rules that cut keys out of analyses (host order). A store records it with
 * the lemma links it files. */
void lemmatizer_identity(unsigned char identity[LEMMATIZER_IDENTITY_SIZE]);

#endif
