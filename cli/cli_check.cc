/* cli_check.cc: `lorvi check INDEX_DIR`: verifies an index and says what is
 * damaged. */
#include "cli.h"

#include <cstdio>

namespace {

// Runs lorvi_check on one directory, which reports each damage through the print_damage callback
// while it works; the final status then decides both the closing line and the exit code.
const char kCheckHelp[] =
    "Usage: lorvi check INDEX_DIR\n"
    "\n"
    "Verifies the index in INDEX_DIR: the pages of its database file, and what\n"
    "refers to what between its databases (every document filed under its URL,\n"
    "the identifier counter above every identifier, postings in order, word\n"
    "forms with postings). Each damage found is printed on standard output.\n"
    "Writers wait while the check runs.\n"
    "\n"
    "  -h, --help    show this help\n"
    "\n"
    "Exit status: 0 the index is sound; 1 it is damaged; 2 bad usage, or\n"
    "INDEX_DIR holds no index or cannot be checked.\n"
    "\n"
    "Example:\n"
    "  lorvi check ~/eu-index\n";

// Called by the library once for each damage; the findings go to stdout, apart from the closing
// error on stderr, so they can be piped on their own.
void print_damage(const char* damage, void* /*context*/)
{
    std::printf("%s\n", damage);
}

} // namespace

int cli_check_main(int argc, char** argv) {
    std::vector<std::string> operands;
    const int parsed = cli_parse_arguments(argc, argv, kCheckHelp, &operands, nullptr);
    if (parsed >= 0) return parsed;
    if (operands.size() != 1) {
        return cli_usage_error("check", operands.empty() ? "missing INDEX_DIR" : "too many arguments");
    }
    char message[512];
    const int status = lorvi_check(operands[0].c_str(), print_damage, nullptr, message, sizeof message);
    // Stdout is buffered when piped, stderr is not: without this flush the closing error could
    // appear before the damage lines.
    std::fflush(stdout);
    if (status == LORVI_OK) {
        std::printf("%s: sound\n", operands[0].c_str());
        return CLI_EXIT_OK;
    }
    std::fprintf(stderr, "lorvi: %s [%s]\n", message, lorvi_status_name(status));
    // Only real damage gives 1; a check that could not be carried out gives 2, so scripts can tell
    // the two apart.
    return status == LORVI_ERROR_CORRUPT ? CLI_EXIT_SOME_FAILED : CLI_EXIT_USAGE;
}
