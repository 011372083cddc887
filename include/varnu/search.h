/* varnu/search.h: results people can read: the documents that match a query
 * ranked by relevance (BM25 over lemma keys) or newest first, with an exact
 * count, pages, titles, dates and snippets; and documents indexed with a
 * date, a source and a title. Lorvi::lookup stays as it is. */
#ifndef VARNU_SEARCH_H
#define VARNU_SEARCH_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "lorvi.h"

namespace varnu {
namespace lorvi {

/* How the matching documents are ordered. */
enum class SearchOrder {
    RELEVANCE,   /* highest BM25 score first; equal scores in indexing order */
    NEWEST,      /* latest date first; undated documents last, in indexing order */
    INDEXED,     /* indexing order, earliest first; scores are still computed */
};

/* The names of the orders, the same in every interface (the API, the
 * command line, HTTP, the bindings): "relevance", "newest" and "indexed".
 * searchOrderName gives an order's name (static). searchOrderFromName reads
 * one, and "index" as well, an older spelling of "indexed": true with
 * *order set, false for any other text (or null). */
LORVI_EXPORT const char* searchOrderName(SearchOrder order);
LORVI_EXPORT bool searchOrderFromName(const char* name, SearchOrder* order);

/* What a refused order name is told: "order must be relevance, newest or
 * indexed". Static. */
LORVI_EXPORT const char* searchOrderNames();

/* Reads a date as indexDocument does: Unix seconds ("1700000000",
 * "-86400"), or ISO 8601 ("2024-05-17", "2024-05-17T10:30",
 * "2024-05-17T10:30:15.5Z", "2024-05-17 10:30+02:00"; no offset: UTC;
 * fractions of a second are dropped). true with *seconds set; false for
 * any other text (or null). */
LORVI_EXPORT bool parseDate(const char* text, int64_t* seconds);

/* What search() answers. Dates are Unix seconds. */
struct SearchOptions {
    size_t limit = 10;           /* at most this many hits */
    size_t offset = 0;           /* skipping this many of the ordered matches */
    SearchOrder order = SearchOrder::RELEVANCE;
    bool snippets = false;       /* fill each hit's snippet fields */
    /* Only documents dated in [date_from, date_to], both inclusive, when
     * set; a range leaves undated documents out. */
    bool has_date_from = false;
    int64_t date_from = 0;
    bool has_date_to = false;
    int64_t date_to = 0;
    /* Refuse a malformed query with LORVI_ERROR_QUERY_SYNTAX (its message
     * names the place as a position in characters) instead of reading it
     * forgivingly, as a search box does. */
    bool strict = false;
};

/* A byte range [begin, end) of SearchHit::snippet holding a matched word form. */
struct SearchMark {
    size_t begin;
    size_t end;
};

/* One matching document. */
struct SearchHit {
    std::string url;
    std::string title;           /* the title given at indexing, or an HTML page's own; "" without */
    std::string source;          /* the source given at indexing; "" without */
    double score = 0;            /* BM25; higher is better; 0 under NEWEST without query words */
    bool has_date = false;
    int64_t date = 0;            /* Unix seconds, when has_date */
    /* With SearchOptions::snippets: a window of the document's text around
     * its best passage, valid UTF-8 with white space runs as one space and
     * "..." where text was left out; marks are the byte ranges of every
     * matched form in it, ascending; snippet_marked is snippet with each
     * range between "[" and "]"; snippet_html is snippet HTML-escaped with
     * each range inside <mark></mark>. */
    std::string snippet;
    std::vector<SearchMark> marks;
    std::string snippet_marked;
    std::string snippet_html;
};

/* One page of the ordered matches, read from one snapshot of the index. */
struct SearchResults {
    uint64_t total = 0;          /* every matching document, exactly */
    std::vector<SearchHit> hits;
    /* Matching documents that the index holds no ranking data for (filed
     * by a library older than it, until `lorvi rebuild`): they are scored
     * as if every matched form occurred once in a text of average length,
     * and count as undated. */
    uint64_t unranked = 0;
    /* How the query was read, written back in the query language ("searched
     * for ..."): a forgiving reading mends what was typed ('"datu basea'
     * reads as '"datu basea"', 'taula -' as 'taula', 'a NOT b' as 'a -b');
     * "" when it holds no word, which matches nothing. */
    std::string reading;
};

/* Answers query (the query language of Lorvi::lookup, read forgivingly unless
 * options.strict) with one page of its matches in the order asked. LORVI_OK
 * with *results filled; LORVI_ERROR_LIMIT for a query past a bound,
 * LORVI_ERROR_QUERY_SYNTAX for a malformed one under options.strict, LORVI_ERROR_ARGUMENT for a null query or results,
 * LORVI_ERROR_CLOSED, or the store's failure. Lorvi::errorMessage() says
 * why. Pages of one unchanged index concatenate to the whole ordered list. */
LORVI_EXPORT int search(Lorvi& index, const char* query, const SearchOptions& options, SearchResults* results);

/* Properties of a document besides its text. */
struct DocumentProperties {
    const char* date = nullptr;    /* ISO 8601 ("2024-05-17", "2024-05-17T10:30:00+02:00") or Unix seconds */
    const char* source = nullptr;  /* where the document comes from */
    const char* title = nullptr;   /* overrides an HTML page's own title */
};

/* Lorvi::index with properties: the date orders NEWEST and filters date
 * ranges, and the title and source come back with each hit. A property
 * holding '"' or ';', or a date that is neither form, is refused with
 * LORVI_ERROR_ARGUMENT and nothing is indexed. Otherwise as Lorvi::index,
 * but returning the named code (LORVI_OK on success). */
LORVI_EXPORT int indexDocument(Lorvi& index, const char* url, const char* text, const char* mime,
                               const DocumentProperties& properties);

} // namespace lorvi
} // namespace varnu

#endif
