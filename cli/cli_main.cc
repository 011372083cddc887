/* cli_main.cc: entry point of the lorvi command-line tool; hands the
 * arguments to the subcommand named first. */
#include "cli.h"

#include <cstdio>
#include <cstring>
#include <exception>

namespace {

// Chooses the subcommand named by the first argument and makes its return value the exit code of
// the process. main wraps dispatch, which answers the help and version requests itself and
// otherwise looks the name up in kSubcommands. A new subcommand needs a row in that table to be
// reachable and a line in this text to be listed.
const char kMainHelp[] =
    "Usage: lorvi COMMAND [ARGUMENTS]\n"
    "\n"
    "Full-text search over Basque documents: a query for one form of a word\n"
    "finds all its inflected forms.\n"
    "\n"
    "Commands:\n"
    "  index INDEX_DIR FILE...   index files (.html/.htm as HTML, others as plain text)\n"
    "  search INDEX_DIR QUERY    print the URLs of the matching documents\n"
    "  lemma TEXT...             print the lemma key a query gives each word\n"
    "  delete INDEX_DIR URL...   remove documents by URL\n"
    "  stats INDEX_DIR           say what the index holds (--json for a program)\n"
    "  compact INDEX_DIR         give back the room of removed documents\n"
    "  rebuild INDEX_DIR         file every document again from its stored text\n"
    "  check INDEX_DIR           verify an index: 0 sound, 1 damaged, 2 not an index\n"
    "  backup INDEX_DIR DEST     copy a live index consistently into DEST\n"
#ifdef LORVI_HAVE_SERVE
    "  serve INDEX_DIR           a search page and a JSON API over HTTP\n"
#endif
    "\n"
    "'lorvi COMMAND --help' describes one command, with examples.\n"
    "\n"
    "Examples:\n"
    "  lorvi index ~/eu-index samples/*\n"
    "  lorvi search ~/eu-index etxe\n"
    "  lorvi lemma etxean\n";

// Pairs a command name with its entry point, which gets arguments shaped like those of a program:
// argv[0] is the subcommand's own name.
struct Subcommand {
    const char* name;
    int (*main)(int argc, char** argv);
};

const Subcommand kSubcommands[] = {
    {"index", cli_index_main},
    {"search", cli_search_main},
    {"lemma", cli_lemma_main},
    {"delete", cli_delete_main},
    {"stats", cli_stats_main},
    {"compact", cli_compact_main},
    {"rebuild", cli_rebuild_main},
    {"check", cli_check_main},
    {"backup", cli_backup_main},
#ifdef LORVI_HAVE_SERVE
    {"serve", cli_serve_main},
#endif
};

int dispatch(int argc, char** argv) {
    // A call without a command is an error, so the help goes to standard error; help that was
    // asked for goes to standard output with a success code.
    if (argc < 2) {
        std::fputs(kMainHelp, stderr);
        return CLI_EXIT_USAGE;
    }
    const char* command = argv[1];
    if (cli_is_help(command)) {
        std::fputs(kMainHelp, stdout);
        return CLI_EXIT_OK;
    }
    if (std::strcmp(command, "--version") == 0) {
        std::printf("lorvi %s\n", LORVI_VERSION);
        return CLI_EXIT_OK;
    }
    const bool help_for = std::strcmp(command, "help") == 0;
    if (help_for) {
        if (argc < 3) {
            std::fputs(kMainHelp, stdout);
            return CLI_EXIT_OK;
        }
        // 'lorvi help search' is looked up as 'search' and then run as 'search --help', so each
        // subcommand keeps its help text to itself.
        command = argv[2];
    }
    for (const Subcommand& subcommand : kSubcommands) {
        if (std::strcmp(command, subcommand.name) != 0) continue;
        if (help_for) {
            // A writable array is used because argv elements are char*, to which a string literal
            // does not convert.
            char help_flag[] = "--help";
            char* help_argv[] = {argv[2], help_flag, nullptr};
            return subcommand.main(2, help_argv);
        }
        // Drops the program name: 'lorvi lemma etxean' has argc 3 and reaches cli_lemma_main with
        // argc 2 and argv[0] 'lemma'.
        return subcommand.main(argc - 1, argv + 1);
    }
    std::fprintf(stderr, "lorvi: unknown command '%s'\nTry 'lorvi --help'.\n", command);
    return CLI_EXIT_USAGE;
}

} // namespace

int main(int argc, char** argv) {
    // Exceptions derived from std::exception, such as a failed allocation, end here as a message
    // and an exit code instead of terminating the process.
    try {
        return dispatch(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "lorvi: %s\n", error.what());
        return CLI_EXIT_USAGE;
    }
}
