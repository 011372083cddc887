/* cli_search.cc: `lorvi search INDEX_DIR QUERY`: prints the URLs of the
 * documents that match the query, one a line, in the library's result order
 * (indexing order). Never creates an index. */
#include "cli.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

const char kSearchHelp[] =
    "Usage: lorvi search INDEX_DIR QUERY...\n"
    "\n"
    "Prints the URLs of the documents in the index in INDEX_DIR that match\n"
    "QUERY, one a line, in the order in which they were indexed. A document\n"
    "matches when, for every word of the query, it holds some form of the\n"
    "same lemma: 'etxe' finds documents that say 'etxean' or 'etxera'.\n"
    "Query words are runs of the letters a-z and A-Z; several QUERY arguments\n"
    "are joined with spaces.\n"
    "\n"
    "  -h, --help    show this help\n"
    "\n"
    "Exit status: 0 the query was answered (also when nothing matched);\n"
    "1 the results could not be written; 2 bad usage, or no index in INDEX_DIR.\n"
    "\n"
    "Examples:\n"
    "  lorvi search ~/eu-index etxe\n"
    "  lorvi search ~/eu-index 'mendi etxe'\n"
    "  lorvi search ~/eu-index liburu | wc -l\n";

} // namespace

int cli_search_main(int argc, char** argv) {
    std::vector<std::string> operands;
    const int parsed = cli_parse_arguments(argc, argv, kSearchHelp, &operands,
                                           [](int, char** arguments, int* index) -> std::string {
        return "unknown option '" + std::string(arguments[*index]) +
               "' (put '--' before a query that starts with '-')";
    });
    if (parsed >= 0) return parsed;
    if (operands.size() < 2) {
        return cli_usage_error("search", operands.empty() ? "missing INDEX_DIR and QUERY" : "missing QUERY");
    }
    std::string query = operands[1];
    for (size_t i = 2; i < operands.size(); ++i) query += " " + operands[i];

    std::unique_ptr<varnu::lorvi::Lorvi> index = cli_open_index(operands[0], CliOpenMode::EXISTING_ONLY);
    if (!index) return CLI_EXIT_USAGE;
    std::unique_ptr<varnu::lorvi::ResultIterator> results(index->lookup(query.c_str()));
    if (!results) {
        std::fprintf(stderr, "lorvi: the index in '%s' could not answer the query\n", operands[0].c_str());
        return CLI_EXIT_USAGE;
    }
    if (index->errorCode() != LORVI_OK) {
        std::fprintf(stderr, "lorvi: %s [%s]\n", index->errorMessage(), lorvi_status_name(index->errorCode()));
        return CLI_EXIT_USAGE;
    }
    while (const char* url = results->next()) {
        if (std::fputs(url, stdout) == EOF || std::fputc('\n', stdout) == EOF) break;
    }
    results.reset();
    index.reset();
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "lorvi: writing the results failed: %s\n", std::strerror(errno));
        return CLI_EXIT_SOME_FAILED;
    }
    return CLI_EXIT_OK;
}
