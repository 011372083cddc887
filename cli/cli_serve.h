/* cli_serve.h: the parts of `lorvi serve` that do not touch the network: what
 * a request asks for, read from its arguments and bounded, and the answers
 * made from search results (JSON, the HTML page, its script and style). */
#ifndef LORVI_CLI_SERVE_H
#define LORVI_CLI_SERVE_H

#include <cstddef>
#include <string>
#include <string_view>

#include <varnu/search.h>

/* Bounds on what one request may ask for. */
enum {
    SERVE_LIMIT_MAXIMUM = 100,      /* hits in one answer */
    SERVE_OFFSET_MAXIMUM = 10000,   /* matches skipped */
    SERVE_QUERY_MAXIMUM = 1024,     /* bytes of a query */
    SERVE_PAGE_SIZE = 10,           /* hits on one page of the search page */
};

/* The language of the page's own words. */
enum class ServeLanguage { BASQUE, ENGLISH };

/* What a request asked for. */
struct ServeRequest {
    std::string query;              /* valid UTF-8 without NUL; may be empty */
    bool has_query = false;
    size_t limit = 10;
    size_t offset = 0;
    varnu::lorvi::SearchOrder order = varnu::lorvi::SearchOrder::RELEVANCE;
    size_t page = 1;                /* the search page's page, from 1 */
    ServeLanguage language = ServeLanguage::BASQUE;
    bool language_asked = false;    /* ?lang= was given: links carry it on */
};

/* One argument of the request as the server read it: present or not, with
 * its bytes (which may hold NUL). */
struct ServeArgument {
    bool present = false;
    std::string_view value;
};

/* Reads and bounds the arguments q, limit, offset, order, page and lang.
 * "" when they are usable, else an English message for a 400 answer. */
std::string serve_read_request(const ServeArgument& q, const ServeArgument& limit, const ServeArgument& offset,
                               const ServeArgument& order, const ServeArgument& page, const ServeArgument& lang,
                               ServeRequest* request);

/* The language an Accept-Language header prefers of Basque and English;
 * Basque when it names neither (or is null). */
ServeLanguage serve_language_of(const char* accept_language);

/* text as valid UTF-8: each byte that begins no valid sequence, and NUL,
 * becomes U+FFFD. */
std::string serve_valid_utf8(std::string_view text);

/* text, made valid UTF-8, with & < > " ' as character references. */
std::string serve_html_text(std::string_view text);

/* The hit's snippet as HTML: escaped, with each marked range in <mark>. */
std::string serve_snippet_html(const varnu::lorvi::SearchHit& hit);

/* The JSON answer of /search: {"total": N, "hits": [...]}. */
std::string serve_results_json(const varnu::lorvi::SearchResults& results);



/* Why the page has no results to show. */
enum class ServePageProblem {
    NONE,
    QUERY,          /* the query cannot be read */
    QUERY_TOO_LONG, /* the query passes a bound of the query language */
    ARGUMENT,       /* an argument of the address is out of bounds */
    UNAVAILABLE,    /* the index cannot be searched now */
};

/* {"error": message}, and with a problem, "problem": "query", "too_long",
 * "argument" or "unavailable", which programs and the page's script read
 * rather than the English message. */
std::string serve_error_json(std::string_view message, ServePageProblem problem = ServePageProblem::NONE);

/* The search page for request: the form, and, when it has a query, either
 * results (a page of them, with the count and links to other pages) or the
 * problem, said in the page's language. parser_message, the parser's own
 * (English) words on a QUERY problem, is read only for where in the query
 * it stopped, which the page gives in characters. results is null without a
 * query or with a problem. */
std::string serve_page_html(const ServeRequest& request, const varnu::lorvi::SearchResults* results,
                            ServePageProblem problem = ServePageProblem::NONE, const std::string& parser_message = "");

/* The page's script and style, served from memory. */
extern const char kServeScript[];
extern const char kServeStyle[];

#endif
