/* cli.h: the lorvi command-line tool, a thin host program over the public
 * interface (varnu/lorvi.h). One file per subcommand (cli_index, cli_search,
 * cli_lemma) plus the helpers they share (cli_common, cli_progress). */
#ifndef LORVI_CLI_H
#define LORVI_CLI_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <varnu/lorvi.h>
#include <varnu/operations.h>
#include <varnu/search.h>

/* Exit codes of every subcommand. */
enum {
    CLI_EXIT_OK = 0,          /* everything asked for was done */
    CLI_EXIT_SOME_FAILED = 1, /* some files were not indexed, or output failed */
    CLI_EXIT_USAGE = 2,       /* bad usage, or the index cannot be opened */
};

/* The subcommands: argv[0] is the subcommand's name; the result is the exit code. */
int cli_index_main(int argc, char** argv);
int cli_search_main(int argc, char** argv);
int cli_lemma_main(int argc, char** argv);
/* cli_maintenance.cc */
int cli_delete_main(int argc, char** argv);
int cli_stats_main(int argc, char** argv);
int cli_compact_main(int argc, char** argv);
int cli_rebuild_main(int argc, char** argv);

/* cli_check.cc, cli_backup.cc */
int cli_check_main(int argc, char** argv);
int cli_backup_main(int argc, char** argv);

/* cli_serve.cc */
int cli_serve_main(int argc, char** argv);

/* ---- cli_search_ranked.cc ---- */

/* What the ranked form of `lorvi search` was asked for. */
struct CliSearchOptions {
    bool ranked = false;     /* any option below asks for the ranked form */
    size_t limit = 10;
    size_t offset = 0;
    bool count_only = false;
    bool snippets = false;
    bool json = false;
    varnu::lorvi::SearchOrder order = varnu::lorvi::SearchOrder::RELEVANCE;
    bool details = false;    /* score, date and title after each URL */
    bool has_from = false;
    int64_t from = 0;
    bool has_to = false;
    int64_t to = 0;
    bool strict = false;     /* refuse a malformed query instead of reading it forgivingly */
};


/* Reads a ranked-form option at argv[*index] into options, advancing *index
 * past its value: "" when read, "unknown" when it is no such option, else
 * the usage message. */
std::string cli_search_ranked_option(int argc, char** argv, int* index, CliSearchOptions* options);

/* text as a JSON string, quotes included; bytes past ASCII are copied as
 * they are, so text should be valid UTF-8. */
std::string cli_json_text(const std::string& text);

/* Unix seconds as "YYYY-MM-DDTHH:MM:SSZ" (the number itself when out of range). */
std::string cli_iso_date(int64_t seconds);

/* Prints one page of the query's matches in the ranked form; the exit code. */
int cli_search_ranked(varnu::lorvi::Lorvi& index, const std::string& query, const CliSearchOptions& options);

/* ---- cli_common.cc ---- */

/* How a subcommand wants its index directory. */
enum class CliOpenMode {
    CREATE_OR_OPEN, /* indexing: a missing directory is created */
    EXISTING_ONLY,  /* searching: never creates anything */
};

/* Opens the index in directory with options (lorvi_open_option values). On
 * failure prints why on stderr, naming the directory (and its parent when
 * that is what is missing), and returns null; *failure (when not null) then
 * receives the library's named code, LORVI_ERROR_NO_INDEX when the tool
 * found no index before asking it. */
std::unique_ptr<varnu::lorvi::Lorvi> cli_open_index(const std::string& directory, CliOpenMode mode,
                                                    unsigned options = 0, int* failure = nullptr);

/* "lorvi SUBCOMMAND: MESSAGE" and a pointer to --help on stderr; returns CLI_EXIT_USAGE. */
int cli_usage_error(const char* subcommand, const std::string& message);

/* True when argument is -h or --help. */
bool cli_is_help(const char* argument);

/* Reads the arguments of a subcommand (argv[0] is its name) into operands:
 * '-' and arguments that do not start with '-' are operands, and so is every
 * argument after "--"; -h/--help prints help on stdout. Any other option goes
 * to handle_option with the index of the argument, which it may advance past
 * a value it takes; it returns "" when it accepts the option, else the usage
 * message. Returns -1 to go on, or the exit code to end with. */
using CliOptionHandler = std::function<std::string(int argc, char** argv, int* index)>;
int cli_parse_arguments(int argc, char** argv, const char* help, std::vector<std::string>* operands,
                        const CliOptionHandler& handle_option);

/* Appends the lines of standard input to out, without their line ends;
 * empty lines are skipped. */
void cli_read_stdin_lines(std::vector<std::string>* out);

/* The name of the file system's parent of path ("." for a bare name). */
std::string cli_parent_directory(const std::string& path);

#endif
