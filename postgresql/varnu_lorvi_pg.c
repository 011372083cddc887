/* varnu_lorvi_pg.c: the PostgreSQL extension varnu_lorvi: a text-search
 * dictionary template whose lexeme is a word's Basque lemma key, and a parser
 * that splits text by the index's word rule, both over the public lemma
 * interface linked in statically. Plain C, so that PostgreSQL's error jumps
 * never cross C++ frames; every lemma call returns before any ereport. */
#include "postgres.h"

#include "commands/defrem.h"
#include "fmgr.h"
#include "miscadmin.h"
#include "nodes/pg_list.h"
#include "tsearch/ts_public.h"
#include "utils/builtins.h"

#include <string.h>

#include "varnu/lemma.h"

PG_MODULE_MAGIC;

/* ---- The lemmatizer of this backend ----
 * Loaded on first use and kept until the backend ends; the lemma interface
 * allocates outside PostgreSQL's memory contexts, so nothing here is tied to
 * a transaction. */

static varnu_lemma* backend_lemma = NULL;

static varnu_lemma* varnu_lorvi_lemma(void) {
    if (backend_lemma == NULL) {
        const int status = varnu_lemma_open(&backend_lemma);
        if (status != VARNU_LEMMA_OK) {
            ereport(ERROR, (errcode(status == VARNU_LEMMA_NO_MEMORY ? ERRCODE_OUT_OF_MEMORY
                                                                     : ERRCODE_EXTERNAL_ROUTINE_EXCEPTION),
                            errmsg("varnu_lorvi: the Basque lemmatizer could not be loaded: %s",
                                   varnu_lemma_status_text(status))));
        }
    }
    return backend_lemma;
}

/* ---- Dictionary template basque_lemma ---- */

/* The options of one dictionary. */
typedef struct VarnuLorviDictionary {
    bool lower_unknown; /* unknown = lower: ASCII-lower-case the key of a word the analyser does not know */
} VarnuLorviDictionary;

PG_FUNCTION_INFO_V1(varnu_lorvi_lemma_init);
PG_FUNCTION_INFO_V1(varnu_lorvi_lemma_lexize);

/* init(options): the dictionary's data; loads the lemmatizer so that a
 * failure shows when the dictionary is first used, not on some later word. */
Datum varnu_lorvi_lemma_init(PG_FUNCTION_ARGS) {
    List* options = (List*)PG_GETARG_POINTER(0);
    VarnuLorviDictionary* dictionary = palloc0(sizeof(VarnuLorviDictionary));
    ListCell* cell;
    foreach (cell, options) {
        DefElem* option = (DefElem*)lfirst(cell);
        if (strcmp(option->defname, "unknown") != 0) {
            ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                            errmsg("unrecognized basque_lemma parameter: \"%s\"", option->defname),
                            errhint("The only parameter is unknown = lower or keep.")));
        }
        const char* value = defGetString(option);
        if (strcmp(value, "lower") == 0) {
            dictionary->lower_unknown = true;
        } else if (strcmp(value, "keep") == 0) {
            dictionary->lower_unknown = false;
        } else {
            ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                            errmsg("invalid value for basque_lemma parameter unknown: \"%s\"", value),
                            errhint("Use lower or keep.")));
        }
    }
    varnu_lorvi_lemma();
    PG_RETURN_POINTER(dictionary);
}

/* The key of the length bytes at word as a palloc'ed string; raises on failure. */
static char* varnu_lorvi_key(const VarnuLorviDictionary* dictionary, const char* word, size_t length) {
    varnu_lemma* lemma = varnu_lorvi_lemma();
    char* key = NULL;
    size_t key_length = 0;
    int known = 1;
    const int status = varnu_lemma_key(lemma, word, length, &key, &key_length,
                                       dictionary->lower_unknown ? &known : NULL);
    if (status != VARNU_LEMMA_OK) {
        ereport(ERROR, (errcode(status == VARNU_LEMMA_NO_MEMORY ? ERRCODE_OUT_OF_MEMORY
                                                                 : ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                        errmsg("varnu_lorvi: no lemma key for a word of %zu bytes: %s", length,
                               varnu_lemma_status_text(status))));
    }
    char* copy = palloc_extended(key_length + 1, MCXT_ALLOC_NO_OOM);
    if (copy != NULL) {
        memcpy(copy, key, key_length + 1);
        if (!known) {
            for (size_t i = 0; i < key_length; i++) {
                if (copy[i] >= 'A' && copy[i] <= 'Z') copy[i] = (char)(copy[i] - 'A' + 'a');
            }
        }
    }
    varnu_lemma_free(key);
    if (copy == NULL) {
        ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY), errmsg("out of memory")));
    }
    return copy;
}

/* lexize(dictionary, token, length, state): one lexeme, the token's key. */
Datum varnu_lorvi_lemma_lexize(PG_FUNCTION_ARGS) {
    const VarnuLorviDictionary* dictionary = (const VarnuLorviDictionary*)PG_GETARG_POINTER(0);
    const char* token = (const char*)PG_GETARG_POINTER(1);
    const int32 length = PG_GETARG_INT32(2);
    if (length <= 0) PG_RETURN_POINTER(NULL);
    TSLexeme* lexemes = palloc0(sizeof(TSLexeme) * 2);
    lexemes[0].lexeme = varnu_lorvi_key(dictionary, token, (size_t)length);
    PG_RETURN_POINTER(lexemes);
}

/* ---- Parser basque_words ----
 * Tokens cover the whole text, so that ts_headline can rebuild it: the
 * index's words (type 1, "word") and the bytes between them (type 12,
 * "blank", the number the built-in headline function treats as space).
 * The server warns about any token of 2047 bytes or more, so long stretches
 * between words go out in pieces, each ending on a character boundary. */

enum { VARNU_LORVI_WORD = 1, VARNU_LORVI_BLANK = 12 };
enum { VARNU_LORVI_BLANK_PIECE = 1024 };

typedef struct VarnuLorviParser {
    const char* text;
    size_t length;
    size_t position;   /* first byte not yet handed out */
    size_t offset;     /* where the word finder goes on */
    bool has_word;     /* [word_start, word_end) is the next word */
    size_t word_start;
    size_t word_end;
} VarnuLorviParser;

PG_FUNCTION_INFO_V1(varnu_lorvi_words_start);
PG_FUNCTION_INFO_V1(varnu_lorvi_words_gettoken);
PG_FUNCTION_INFO_V1(varnu_lorvi_words_end);
PG_FUNCTION_INFO_V1(varnu_lorvi_words_lextype);

Datum varnu_lorvi_words_start(PG_FUNCTION_ARGS) {
    VarnuLorviParser* parser = palloc0(sizeof(VarnuLorviParser));
    parser->text = (const char*)PG_GETARG_POINTER(0);
    parser->length = (size_t)Max(PG_GETARG_INT32(1), 0);
    PG_RETURN_POINTER(parser);
}

/* gettoken(parser, &token, &length): the type of the next token, 0 at the end. */
Datum varnu_lorvi_words_gettoken(PG_FUNCTION_ARGS) {
    VarnuLorviParser* parser = (VarnuLorviParser*)PG_GETARG_POINTER(0);
    char** token = (char**)PG_GETARG_POINTER(1);
    int* token_length = (int*)PG_GETARG_POINTER(2);
    if (parser->position >= parser->length) PG_RETURN_INT32(0);
    /* A long text is a long loop of these calls: let a cancel through. */
    CHECK_FOR_INTERRUPTS();
    if (!parser->has_word) {
        size_t start = 0, end = 0;
        /* The text is at most 1 GB (a varlena), within the finder's limit. */
        parser->has_word =
            varnu_lemma_next_word(parser->text, parser->length, &parser->offset, &start, &end) == 1;
        parser->word_start = parser->has_word ? start : parser->length;
        parser->word_end = parser->has_word ? end : parser->length;
    }
    *token = (char*)parser->text + parser->position;
    if (parser->position < parser->word_start) {
        size_t end = parser->word_start;
        if (end - parser->position > VARNU_LORVI_BLANK_PIECE) {
            end = parser->position + VARNU_LORVI_BLANK_PIECE;
            /* Back to the first byte of a UTF-8 character (never past the
             * piece's start: the server hands us valid UTF-8). */
            while (end > parser->position + 1 && (((unsigned char)parser->text[end]) & 0xC0) == 0x80) end--;
        }
        *token_length = (int)(end - parser->position);
        parser->position = end;
        PG_RETURN_INT32(VARNU_LORVI_BLANK);
    }
    *token_length = (int)(parser->word_end - parser->word_start);
    parser->position = parser->word_end;
    parser->has_word = false;
    PG_RETURN_INT32(VARNU_LORVI_WORD);
}

Datum varnu_lorvi_words_end(PG_FUNCTION_ARGS) {
    pfree(PG_GETARG_POINTER(0));
    PG_RETURN_VOID();
}

Datum varnu_lorvi_words_lextype(PG_FUNCTION_ARGS) {
    (void)fcinfo; /* its one argument is unused */
    LexDescr* types = palloc0(sizeof(LexDescr) * 3);
    types[0].lexid = VARNU_LORVI_WORD;
    types[0].alias = pstrdup("word");
    types[0].descr = pstrdup("Word: letters of any script, digits, inner '-', '.' and digit ','");
    types[1].lexid = VARNU_LORVI_BLANK;
    types[1].alias = pstrdup("blank");
    types[1].descr = pstrdup("Text between words");
    PG_RETURN_POINTER(types);
}
