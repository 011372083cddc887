/* varnu_query.h: the query language. A query string becomes a small tree of
 * words, prefixes, phrases and the operators AND, OR and NOT, or a named error
 * with an English message; words are split by the index's own word rule. The
 * tree knows nothing of the store: turning it into results is the caller's. */
#ifndef VARNU_QUERY_H
#define VARNU_QUERY_H

#include <string>
#include <vector>

#include "platform/lorvi_error.h"

/* The syntax, in order of binding (loosest first):
 *   a OR b       either side; "OR" in capitals, between words or groups
 *   a b          both (juxtaposition is AND)
 *   -a           not a; at least one side of every AND must not be excluded
 *   "a b c"      the words one after another (a phrase)
 *   ta*          any word form that begins with "ta"
 *   ( ... )      a group
 * Any other byte that is no letter separates words, as in documents. */
typedef enum varnu_query_kind {
    VARNU_QUERY_WORD,    /* word: one word, to be matched by its lemma key */
    VARNU_QUERY_PREFIX,  /* word: the start of word forms, as written */
    VARNU_QUERY_PHRASE,  /* children: two or more WORD nodes, in order */
    VARNU_QUERY_AND,     /* children: two or more; NOT children are exclusions, and at least one is not NOT */
    VARNU_QUERY_OR,      /* children: two or more, none of them NOT */
    VARNU_QUERY_NOT,     /* children: exactly one, never NOT; only ever a child of AND */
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

/* Parses the NUL-terminated query. Returns the root of a new tree, or null
 * with error set: LORVI_ERROR_QUERY_SYNTAX for a malformed query (an
 * unbalanced quote or parenthesis, a bare OR, exclusions only, no word at
 * all, a misplaced '-' or '*'), LORVI_ERROR_LIMIT past a bound,
 * LORVI_ERROR_ARGUMENT for a null query. error may be null. */
varnu_query_node* varnu_query_parse(const char* query, lorvi_error* error);

/* Releases a tree; null does nothing. */
void varnu_query_free(varnu_query_node* node);

/* The tree in a fixed written form, for tests and diagnostics: WORD as the
 * word, PREFIX as word*, PHRASE as "a b", and operators as (AND a b),
 * (OR a b), (NOT a). */
std::string varnu_query_describe(const varnu_query_node* node);

#endif
