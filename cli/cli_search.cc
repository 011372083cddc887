/* cli_search.cc: `lorvi search INDEX_DIR QUERY`: prints the URLs of the
 * documents that match the query, one a line, in the library's result order
 * (indexing order), or with the ranked options a page of them by relevance
 * or date (cli_search_ranked.cc). Never creates an index. */
#include "cli.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The option names in this text are matched by plain string comparison in
// cli_search_ranked_option, so an option added or renamed there needs its line changed here by
// hand.
const char kSearchHelp[] =
    "Usage: lorvi search INDEX_DIR QUERY...\n"
    "\n"
    "Prints the URLs of the documents in the index in INDEX_DIR that match\n"
    "QUERY, one a line, in the order in which they were indexed (or, with the\n"
    "ranked options below, a page of them by relevance or date). Several QUERY\n"
    "arguments are joined with spaces.\n"
    "\n"
    "Query syntax:\n"
    "  etxe mendi       documents that hold both words, each in any form of its\n"
    "                   lemma: 'etxe' finds 'etxean' and 'etxera'\n"
    "  taula OR zutabe  either word ('OR' in capitals; 'or' is a word)\n"
    "  taula AND zutabe both words, as 'taula zutabe'\n"
    "  taula -zutabe    'taula' but not 'zutabe'; also 'taula NOT zutabe'\n"
    "  '\"etxe zuri\"'     the words one after another, each in any form of its\n"
    "                   lemma: finds 'etxe zuriak', not 'zuri etxea'; also in\n"
    "                   typographic quotes\n"
    "  tau*             any word form that begins with 'tau' (at most 2000 forms)\n"
    "  (a OR b) -c      parentheses group\n"
    "Words are runs of letters (the letters of every script and the digits)\n"
    "with single inner hyphens and points, and commas between digits ('7.4',\n"
    "'Node.js'); other characters separate words. A compound is found by the\n"
    "whole and by each of its parts; a word without accents finds the forms\n"
    "with them. The query is read as a search box reads it: a quote or\n"
    "parenthesis left open closes at the end, and an operator without operand\n"
    "is a blank. With --strict a malformed query is refused with a message.\n"
    "\n"
    "Ranked results (any of these options):\n"
    "  --ranked        the most relevant documents first (BM25 over lemma keys),\n"
    "                  a page of --limit of them, with score, date and title\n"
    "  --newest        the latest documents first (dated ones; undated last)\n"
    "  --order ORDER   relevance (as --ranked), newest (as --newest), or indexed:\n"
    "                  indexing order, earliest first\n"
    "  --limit N       at most N results (default 10)\n"
    "  --offset N      skip the first N results\n"
    "  --count         print only how many documents match\n"
    "  --snippets      a line of each result's text with the matched words in [ ]\n"
    "  --json          one JSON object: total, reading (how the query was read),\n"
    "                  hits (url, title, source, score, date, and with\n"
    "                  --snippets snippet, marks, snippet_html)\n"
    "  --strict        refuse a malformed query (an unbalanced quote or\n"
    "                  parenthesis, an operator without operand) instead of\n"
    "                  reading it as a search box does\n"
    "  --from DATE, --to DATE\n"
    "                  only documents dated in the range (ISO 8601 or Unix time)\n"
    "  -h, --help      show this help\n"
    "\n"
    "Exit status: 0 the query was answered (also when nothing matched);\n"
    "1 the results could not be written; 2 bad usage, a malformed query under\n"
    "--strict, a query past the bounds, or no index in INDEX_DIR.\n"
    "\n"
    "Examples:\n"
    "  lorvi search ~/eu-index etxe\n"
    "  lorvi search ~/eu-index 'mendi etxe'\n"
    "  lorvi search ~/eu-index 'taula -zutabe'\n"
    "  lorvi search ~/eu-index '\"datu taula\" OR datu-taula*'\n"
    "  lorvi search ~/eu-index liburu | wc -l\n"
    "  lorvi search ~/eu-index liburu --ranked --limit 5 --snippets\n"
    "  lorvi search ~/eu-index liburu --count\n";

} // namespace

// Arguments are read in full before the index is opened, so a bad command line is refused without
// touching INDEX_DIR. Then one of two paths answers: cli_search_ranked with a page, or the loop
// below, which streams every match.
int cli_search_main(int argc, char** argv) {
    std::vector<std::string> operands;
    CliSearchOptions ranked;
    /* An exclusion ("-zutabe", "-(a b)", '-"a b"') after INDEX_DIR is part
     * of the query, not an option. */
    const int parsed = cli_parse_arguments(argc, argv, kSearchHelp, &operands,
                                           [&operands, &ranked](int count, char** arguments, int* index) -> std::string {
        const std::string argument = arguments[*index];
        // Three kinds of answer come back: an empty string for an option that was taken, "unknown"
        // for one that is not a ranked option, and any other text as the error to show. For an
        // option with a value, *index has also moved on to that value.
        const std::string ranked_problem = cli_search_ranked_option(count, arguments, index, &ranked);
        if (ranked_problem != "unknown") return ranked_problem;
        // Needs INDEX_DIR to be there already: in "DIR taula -zutabe" the last argument becomes
        // query text, while "-zutabe" as the first argument is an unknown option. A second dash,
        // as in "--foo", is refused in either place.
        if (!operands.empty() && argument[1] != '-') {
            operands.push_back(argument);
            return "";
        }
        return "unknown option '" + argument + "' (put '--' before a query that starts with '-')";
    });
    // A negative result means carry on; anything else is already the exit status of the command.
    if (parsed >= 0) return parsed;
    // operands[0] is the directory and the query starts at operands[1], so the indexing below
    // relies on at least two entries.
    if (operands.size() < 2) {
        return cli_usage_error("search", operands.empty() ? "missing INDEX_DIR and QUERY" : "missing QUERY");
    }
    std::string query = operands[1];
    // Operators may come as arguments of their own: taula OR zutabe in three arguments gives
    // "taula OR zutabe". Quotes the shell has removed are gone by now, so a phrase needs quotes
    // that survive the shell.
    for (size_t i = 2; i < operands.size(); ++i) query += " " + operands[i];

    std::unique_ptr<varnu::lorvi::Lorvi> index = cli_open_index(operands[0], CliOpenMode::EXISTING_ONLY);
    // Shares its exit status with bad usage, as the help text promises for a directory without an
    // index.
    if (!index) return CLI_EXIT_USAGE;
    // Any accepted option other than --strict sets this flag, so even a lone "--limit 5" leaves
    // the plain path here.
    if (ranked.ranked) return cli_search_ranked(*index, query, ranked);
    // The unique_ptr takes over the iterator that lookup returns. It is declared after index, so
    // on the early returns below it is destroyed first.
    std::unique_ptr<varnu::lorvi::ResultIterator> results(index->lookup(
        query.c_str(), ranked.strict ? varnu::lorvi::Lorvi::LOOKUP_STRICT : varnu::lorvi::Lorvi::LOOKUP_FORGIVING));
    if (!results) {
        std::fprintf(stderr, "lorvi: the index in '%s' could not answer the query\n", operands[0].c_str());
        return CLI_EXIT_USAGE;
    }
    // Checked before the first next(), so that a refused query is reported as an error and not
    // mistaken for one without matches.
    if (results->status() != 0) {
        std::fprintf(stderr, "lorvi: %s: %s\n",
                     results->errorCode() == LORVI_ERROR_QUERY_SYNTAX ? "malformed query" : "query not answered",
                     results->errorMessage());
        return CLI_EXIT_USAGE;
    }
    // A failed write ends the loop at once, so a full disk or closed output does not walk the
    // remaining matches. The failure itself is reported after the loop, from the stream's error
    // flag.
    while (const char* url = results->next()) {
        if (std::fputs(url, stdout) == EOF || std::fputc('\n', stdout) == EOF) break;
    }
    // The iterator is released before the index it came from; keep these two lines in this order.
    results.reset();
    index.reset();
    // stdout is buffered, so a write error may first show at this flush; ferror also catches one
    // that already stopped the loop.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "lorvi: writing the results failed: %s\n", std::strerror(errno));
        return CLI_EXIT_SOME_FAILED;
    }
    // Reached with no matches too: an empty result is an answer, not a failure.
    return CLI_EXIT_OK;
}
