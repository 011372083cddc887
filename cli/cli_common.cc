/* cli_common.cc: what the lorvi subcommands share: opening an index directory
 * with a message that says exactly what is wrong, usage errors, and reading
 * lines from standard input. */
#include "cli.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/* The name of the store's database file inside an index directory. */
const char kIndexFileName[] = "lorvi.index";

// stat follows symbolic links, so a link whose target is gone counts as missing. Other failures,
// such as a folder on the way that may not be entered, also give false; errno then still tells
// why, and *info holds nothing usable.
bool path_exists(const std::string& path, struct stat* info) {
    return stat(path.c_str(), info) == 0;
}

/* Explains why the library could not create or open the index (status 2). */
void explain_open_failure(const std::string& directory, bool existed_before) {
    struct stat info;
    if (existed_before) {
        std::fprintf(stderr,
                     "lorvi: cannot open the index in '%s': the directory exists but its "
                     "index could not be opened (not an index, damaged, or not readable "
                     "and writable by you)\n",
                     directory.c_str());
        return;
    }
    const std::string parent = cli_parent_directory(directory);
    // The order of the tests matters: info is filled only when the parent exists, and the
    // permission test means something only on a directory. For 'a/b/idx' with no 'a/b', the first
    // branch names 'a/b'.
    if (!path_exists(parent, &info)) {
        std::fprintf(stderr,
                     "lorvi: cannot create the index directory '%s': its parent directory "
                     "'%s' does not exist\n",
                     directory.c_str(), parent.c_str());
    } else if (!S_ISDIR(info.st_mode)) {
        std::fprintf(stderr,
                     "lorvi: cannot create the index directory '%s': '%s' is not a directory\n",
                     directory.c_str(), parent.c_str());
    } else if (access(parent.c_str(), W_OK | X_OK) != 0) {
        std::fprintf(stderr,
                     "lorvi: cannot create the index directory '%s': no permission to "
                     "write in its parent directory '%s'\n",
                     directory.c_str(), parent.c_str());
    } else {
        std::fprintf(stderr, "lorvi: cannot create the index in '%s'\n", directory.c_str());
    }
}

} // namespace

// Works on the text alone, so neither '..' nor a symbolic link is resolved. Trailing slashes go
// first, as they would hide the last name: 'a/idx//' becomes 'a/idx' and gives 'a', 'idx/' gives
// '.', '/idx' gives '/'. The root is its own parent, and an empty path gives '.'.
std::string cli_parent_directory(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const size_t slash = trimmed.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return trimmed.substr(0, slash);
}

std::unique_ptr<varnu::lorvi::Lorvi> cli_open_index(const std::string& directory, CliOpenMode mode,
                                                    unsigned options, int* failure) {
    int ignored = LORVI_OK;
    // Callers that do not want the code get a local to write to, so no later line needs a null
    // test. The code set next stands for the early returns below and is left in place on success,
    // so *failure has meaning only with a null result.
    if (failure == nullptr) failure = &ignored;
    *failure = LORVI_ERROR_NO_INDEX;
    struct stat info;
    // Taken before the library runs, since opening may create the directory; the failure messages
    // at the end depend on this earlier state.
    const bool existed = path_exists(directory, &info);
    if (existed && !S_ISDIR(info.st_mode)) {
        std::fprintf(stderr, "lorvi: '%s' is not a directory, so it cannot hold an index\n",
                     directory.c_str());
        return nullptr;
    }
    // Only a missing parent is caught here. A parent that is a plain file or not writable passes,
    // and explain_open_failure can name it once the library has failed.
    if (mode == CliOpenMode::CREATE_OR_OPEN && !existed) {
        // Say it plainly here rather than after the store's own low-level messages.
        const std::string parent = cli_parent_directory(directory);
        struct stat parent_info;
        if (!path_exists(parent, &parent_info)) {
            explain_open_failure(directory, false);
            return nullptr;
        }
    }
    if (mode == CliOpenMode::EXISTING_ONLY) {
        // The library creates what is missing; a search must not leave an
        // empty index behind in a mistyped path.
        if (!existed) {
            const std::string parent = cli_parent_directory(directory);
            struct stat parent_info;
            if (!path_exists(parent, &parent_info)) {
                std::fprintf(stderr,
                             "lorvi: no index at '%s': the directory does not exist, nor "
                             "does its parent '%s'\n",
                             directory.c_str(), parent.c_str());
            } else {
                std::fprintf(stderr, "lorvi: no index at '%s': the directory does not exist\n",
                             directory.c_str());
            }
            return nullptr;
        }
        const std::string index_file = directory + "/" + kIndexFileName;
        struct stat file_info;
        if (!path_exists(index_file, &file_info)) {
            // errno is still the one from the stat inside path_exists; a call put between the two
            // could overwrite it.
            if (errno == EACCES) {
                std::fprintf(stderr, "lorvi: cannot open the index in '%s': permission denied (this "
                             "account may not enter the directory)\n", directory.c_str());
            } else {
                std::fprintf(stderr, "lorvi: no index at '%s': the directory holds no %s\n",
                             directory.c_str(), kIndexFileName);
            }
            return nullptr;
        }
    }

    // The pointer owns the index from here on, so each null return from the switch below also
    // destroys it, after its message is printed.
    std::unique_ptr<varnu::lorvi::Lorvi> index(varnu::lorvi::openIndex(directory.c_str(), options));
    if (!index) {
        std::fprintf(stderr, "lorvi: cannot open the index in '%s'\n", directory.c_str());
        return nullptr;
    }
    switch (index->error()) {
    case 0:
        return index;
    case 1:
        std::fprintf(stderr,
                     "lorvi: the index in '%s' opened, but the Basque transducer could not "
                     "be loaded: the one the library carries is damaged\n",
                     directory.c_str());
        return nullptr;
    default:
        *failure = index->errorCode();
        /* A full disk or damage says so even for a directory just made; a
         * missing parent or right is explained better by the tool. */
        if ((existed || *failure == LORVI_ERROR_NO_SPACE) && index->errorMessage()[0] != '\0') {
            std::fprintf(stderr, "lorvi: %s [%s]\n", index->errorMessage(), lorvi_status_name(index->errorCode()));
        } else {
            explain_open_failure(directory, existed);
        }
        return nullptr;
    }
}

int cli_usage_error(const char* subcommand, const std::string& message) {
    std::fprintf(stderr, "lorvi %s: %s\nTry 'lorvi %s --help'.\n", subcommand, message.c_str(),
                 subcommand);
    return CLI_EXIT_USAGE;
}

bool cli_is_help(const char* argument) {
    return std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "--help") == 0;
}

void cli_read_stdin_lines(std::vector<std::string>* out) {
    std::string line;
    while (std::getline(std::cin, line)) {
        // The carriage return goes before the test for emptiness, so a blank line from a CRLF file
        // is skipped too. Spaces are kept, as they may belong to a path.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) out->push_back(line);
    }
}

// Returns at the first help request or problem, leaving in *operands what came before it. -1 lies
// outside the exit codes, which are zero or more.
int cli_parse_arguments(int argc, char** argv, const char* help, std::vector<std::string>* operands,
                        const CliOptionHandler& handle_option) {
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // The flag is tested first, so after '--' even a second '--' or '-h' is an operand. The
        // size test lets through '-' and the empty argument.
        if (options_ended || argument.size() < 2 || argument[0] != '-') {
            operands->push_back(argument);
        } else if (argument == "--") {
            options_ended = true;
        } else if (cli_is_help(argv[i])) {
            std::fputs(help, stdout);
            return CLI_EXIT_OK;
        } else {
            // Passing &i lets the handler step over a value: for '--mime text/html' at 1 and 2 it
            // leaves i at 2, and the loop goes on with 3. With an empty handler, any option that
            // gets this far is unknown.
            const std::string problem = handle_option ? handle_option(argc, argv, &i)
                                                      : "unknown option '" + argument + "'";
            if (!problem.empty()) return cli_usage_error(argv[0], problem);
        }
    }
    return -1;
}
