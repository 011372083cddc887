/* varnu_query.h: the query language. A query string becomes a small tree of
 * words, prefixes, phrases and the operators AND, OR and NOT; words are split
 * by the index's own word rule. Read forgivingly, as a search box must, every
 * query within the size bounds becomes a tree; read strictly, a malformed one
 * is a named error with an English message. The tree knows nothing of the
 * store: turning it into results is the caller's. */
#ifndef VARNU_QUERY_H
#define VARNU_QUERY_H

#include <string>
#include <vector>

#include "platform/lorvi_error.h"

/* The syntax, in order of binding (loosest first):
 *   a OR b       either side; "OR" in capitals, between words or groups
 *   a b          both (juxtaposition is AND); "a AND b" says the same
 *   -a           not a; "NOT a" says the same; at least one side of every
 *                AND must not be excluded
 *   "a b c"      the words one after another (a phrase); the typographic
 *                quotes “…”, „…“, «…», »…«, ‹…› and 「…」 open and close
 *                phrases too, any of them closing any other
 *   ta*          any word form that begins with "ta"
 *   ( ... )      a group
 * Any other character that is no letter separates words, as in documents.
 *
 * Read forgivingly, nothing is refused for its syntax: a phrase or group left
 * open closes at the end, a ')' without its '(' is dropped, a '-', '*', OR,
 * AND or NOT without an operand separates words like a blank, a '*' inside a
 * word or phrase is dropped, a phrase without words or an address (which the
 * index does not file as words) counts for nothing, parentheses nested past
 * the bound are taken as blanks, and a conjunction of exclusions only has its
 * words included. A query left without any word reads as NOTHING. */
typedef enum varnu_query_kind {
    VARNU_QUERY_WORD,    /* word: one word, to be matched by its lemma key */
    VARNU_QUERY_PREFIX,  /* word: the start of word forms, as written */
    VARNU_QUERY_PHRASE,  /* children: two or more WORD nodes, in order */
    VARNU_QUERY_AND,     /* children: two or more; NOT children are exclusions, and at least one is not NOT */
    VARNU_QUERY_OR,      /* children: two or more, none of them NOT */
    VARNU_QUERY_NOT,     /* children: exactly one, never NOT; only ever a child of AND */
    VARNU_QUERY_NOTHING, /* no children; only ever the root: a query without words, matching no document */
} varnu_query_kind;

/* One node of a parsed query; owns its children (release the root with
 * varnu_query_free). */
typedef struct varnu_query_node {
    varnu_query_kind kind;
    std::string word;                          /* WORD and PREFIX: the bytes as written */
    std::vector<struct varnu_query_node*> children;
} varnu_query_node;

/* Bounds that keep a query's cost, and the parser's recursion, in reach. */
enum {
    VARNU_QUERY_MAX_BYTES = 16384,   /* query length */
    VARNU_QUERY_MAX_TERMS = 256,     /* words and prefixes, phrase words included */
    VARNU_QUERY_MAX_DEPTH = 32,      /* nested parentheses */
};

/* How varnu_query_read reads a query. */
enum {
    VARNU_QUERY_FORGIVING = 0,  /* every query within the bounds reads (a search box) */
    VARNU_QUERY_STRICT = 1,     /* a malformed query is an error (programs that want to know) */
};

/* Reads the NUL-terminated query as flags say. Returns the root of a new
 * tree, or null with error set: LORVI_ERROR_LIMIT past a bound,
 * LORVI_ERROR_ARGUMENT for a null query, and under VARNU_QUERY_STRICT
 * LORVI_ERROR_QUERY_SYNTAX for a malformed query (an unbalanced quote or
 * parenthesis, an operator without operand, exclusions only, no word at all,
 * a misplaced '-' or '*', an address), its message naming the place as a
 * position in characters, counted from 1. error may be null. */
varnu_query_node* varnu_query_read(const char* query, unsigned flags, lorvi_error* error);

/* varnu_query_read under VARNU_QUERY_STRICT. */
varnu_query_node* varnu_query_parse(const char* query, lorvi_error* error);

/* Releases a tree; null does nothing. */
void varnu_query_free(varnu_query_node* node);

/* The tree in a fixed written form, for tests and diagnostics: WORD as the
 * word, PREFIX as word*, PHRASE as "a b", operators as (AND a b),
 * (OR a b), (NOT a), and NOTHING as (NOTHING). */
std::string varnu_query_describe(const varnu_query_node* node);

/* How the query was read, written back in the query language, for people
 * ("searched for ..."): words and prefixes as written, phrases in straight
 * quotes, exclusions with '-', OR between alternatives and parentheses only
 * where they are needed; "" for NOTHING or null. Reading it strictly gives
 * the same tree. */
std::string varnu_query_reading(const varnu_query_node* node);

#endif
