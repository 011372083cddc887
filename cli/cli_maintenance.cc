/* cli_maintenance.cc: the subcommands that keep an index in shape: `lorvi
 * delete` removes documents by URL, `lorvi stats` says what an index holds,
 * `lorvi compact` gives back the room of removed documents, and `lorvi
 * rebuild` files every document again from its stored text. */
#include "cli.h"

#include <varnu/maintenance.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// Runs four maintenance subcommands on an index that must already exist. Each one parses its
// operands, opens the index, calls the library and turns the status into an exit code. A parse
// result of zero or more is an exit code to return at once, while a negative one means go on. The
// open index is held by a unique_ptr, so each return after the opening releases it. Three of the
// commands share parse_index_only and failed; deletion takes URLs as well and reports on them one
// by one, so it does both jobs itself.
const char kDeleteHelp[] =
    "Usage: lorvi delete INDEX_DIR URL...\n"
    "\n"
    "Removes the documents with these URLs from the index in INDEX_DIR, each\n"
    "with everything filed for it: no search finds them afterwards. Each URL\n"
    "is removed in one transaction of its own.\n"
    "\n"
    "  URL           the URL a document was indexed under (for 'lorvi index',\n"
    "                the file's path as it was given); '-' reads URLs from\n"
    "                standard input, one a line\n"
    "  -h, --help    show this help\n"
    "\n"
    "Exit status: 0 every URL was removed; 1 some URL named no document (each\n"
    "named on standard error); 2 bad usage, no index in INDEX_DIR, or a\n"
    "removal failed.\n"
    "\n"
    "Examples:\n"
    "  lorvi delete ~/eu-index notes/old.txt\n"
    "  cat gone.txt | lorvi delete ~/eu-index -\n";

const char kStatsHelp[] =
    "Usage: lorvi stats [--json] INDEX_DIR\n"
    "\n"
    "Says what the index in INDEX_DIR holds: documents, removed or replaced\n"
    "documents whose records are still there (until 'lorvi compact'),\n"
    "distinct word forms, lemma keys, the bytes of each database, the free\n"
    "room in the index file, and the bytes of the write-ahead log.\n"
    "It reads the whole index.\n"
    "\n"
    "  --json        one JSON object instead of lines for people\n"
    "  -h, --help    show this help\n"
    "\n"
    "Exit status: 0 done; 2 bad usage, no index in INDEX_DIR, or a read failed.\n"
    "\n"
    "Examples:\n"
    "  lorvi stats ~/eu-index\n"
    "  lorvi stats --json ~/eu-index\n";

const char kCompactHelp[] =
    "Usage: lorvi compact INDEX_DIR\n"
    "\n"
    "Deletes the records that removed and replaced documents left in the index\n"
    "in INDEX_DIR (indexes made by earlier versions keep them), and gives the\n"
    "free room of the index file back to the file system. Searches and other\n"
    "indexing may go on meanwhile; a compaction that is interrupted leaves the\n"
    "index whole and may simply be run again.\n"
    "\n"
    "  -h, --help    show this help\n"
    "\n"
    "Exit status: 0 done; 2 bad usage, no index in INDEX_DIR, or it failed.\n"
    "\n"
    "Examples:\n"
    "  lorvi compact ~/eu-index\n"
    "  lorvi stats ~/eu-index && lorvi compact ~/eu-index && lorvi stats ~/eu-index\n";

const char kRebuildHelp[] =
    "Usage: lorvi rebuild INDEX_DIR\n"
    "\n"
    "Files every document of the index in INDEX_DIR again from the text the\n"
    "index keeps of it, with this version's word rule and lemma keys, then\n"
    "compacts the index. Documents keep their order. Searches may go on\n"
    "meanwhile, and find every document throughout; an interrupted rebuild\n"
    "leaves the index whole and may simply be run again.\n"
    "\n"
    "  -h, --help    show this help\n"
    "\n"
    "Exit status: 0 done; 2 bad usage, no index in INDEX_DIR, or it failed.\n"
    "\n"
    "Examples:\n"
    "  lorvi rebuild ~/eu-index\n"
    "  lorvi rebuild ~/eu-index && lorvi search ~/eu-index etxe\n";

// Reports a failed operation on the whole index and returns the exit code, so that callers can
// write "return failed(...)". The stored message is used only when the index's error code equals
// the status in hand, since otherwise it may describe some other error. With no fitting message,
// the status name stands alone. The text in what begins the sentence: "compaction" gives
// "compaction of the index in 'x' failed".
int failed(const char* what, const std::string& directory, int status, varnu::lorvi::Lorvi& index) {
    const char* message = index.errorCode() == status ? index.errorMessage() : "";
    if (message[0] != '\0')
        std::fprintf(stderr, "lorvi: %s of the index in '%s' failed: %s [%s]\n", what, directory.c_str(), message,
                     lorvi_status_name(status));
    else
        std::fprintf(stderr, "lorvi: %s of the index in '%s' failed (%s)\n", what, directory.c_str(),
                     lorvi_status_name(status));
    return CLI_EXIT_USAGE;
}

/* Parses the arguments of a subcommand that takes only INDEX_DIR (and the
 * options flag allows); -1 to go on, else the exit code. */
int parse_index_only(int argc, char** argv, const char* help, std::vector<std::string>* operands,
                     bool* json) {
    // The lambda copies the json pointer, not the flag, so setting *json reaches the caller's
    // variable. It answers with an empty string for an option it accepts and with the complaint
    // for one it does not.
    const int parsed = cli_parse_arguments(argc, argv, help, operands,
                                           [json](int, char** arguments, int* index) -> std::string {
        // The null test must come first: compact and rebuild pass nullptr, and for them --json
        // falls through to the unknown option message.
        if (json != nullptr && std::strcmp(arguments[*index], "--json") == 0) {
            *json = true;
            return "";
        }
        return "unknown option '" + std::string(arguments[*index]) + "'";
    });
    if (parsed >= 0) return parsed;
    // Exactly one operand gets past this point, which is why the callers read operands[0] without
    // a check of their own.
    if (operands->size() != 1)
        return cli_usage_error(argv[0], operands->empty() ? "missing INDEX_DIR" : "too many arguments");
    return -1;
}

/* A string as a JSON string literal (the names printed are plain ASCII). */
std::string json_string(const char* text) {
    // Nothing is escaped, so a quote or backslash in the text would break the JSON. Use it for
    // fixed names only, not for URLs or paths.
    return std::string("\"") + text + "\"";
}

} // namespace

// Removes the URLs one after another in a single run over the list. A URL that names no document
// is reported and the run goes on; another kind of error ends it at once, and the URLs after it
// are not tried. Removals made before that point stay made, since each has its own transaction.
int cli_delete_main(int argc, char** argv) {
    std::vector<std::string> operands;
    const int parsed = cli_parse_arguments(argc, argv, kDeleteHelp, &operands, nullptr);
    if (parsed >= 0) return parsed;
    if (operands.size() < 2)
        return cli_usage_error("delete", operands.empty() ? "missing INDEX_DIR and URL" : "missing URL");
    std::vector<std::string> urls;
    // Starts at 1 because operand 0 is the index directory. The whole list is gathered before the
    // index is opened, so waiting for standard input does not keep the index open. If '-' yields
    // no lines and no other URL is given, the removal loop does nothing and the command succeeds.
    for (size_t i = 1; i < operands.size(); ++i) {
        if (operands[i] == "-")
            cli_read_stdin_lines(&urls);
        else
            urls.push_back(operands[i]);
    }
    std::unique_ptr<varnu::lorvi::Lorvi> index = cli_open_index(operands[0], CliOpenMode::EXISTING_ONLY);
    if (!index) return CLI_EXIT_USAGE;
    int exit_code = CLI_EXIT_OK;
    for (const std::string& url : urls) {
        const int status = index->remove(url.c_str());
        if (status == LORVI_ERROR_NOT_FOUND) {
            std::fprintf(stderr, "lorvi: no document with the URL '%s'\n", url.c_str());
            // Later successes do not reset this. If the second of three URLs is not found, the
            // first and third are still removed and the exit code is CLI_EXIT_SOME_FAILED.
            exit_code = CLI_EXIT_SOME_FAILED;
        } else if (status != LORVI_OK) {
            // The stored message is trusted only when it belongs to this status, by the same test
            // as in failed.
            if (index->errorCode() == status && index->errorMessage()[0] != '\0')
                std::fprintf(stderr, "lorvi: removing '%s' failed: %s [%s]\n", url.c_str(), index->errorMessage(),
                             lorvi_status_name(status));
            else
                std::fprintf(stderr, "lorvi: removing '%s' failed (%s)\n", url.c_str(), lorvi_status_name(status));
            // Takes precedence over a CLI_EXIT_SOME_FAILED noted for an earlier URL.
            return CLI_EXIT_USAGE;
        }
    }
    return exit_code;
}

int cli_stats_main(int argc, char** argv) {
    std::vector<std::string> operands;
    bool json = false;
    const int parsed = parse_index_only(argc, argv, kStatsHelp, &operands, &json);
    if (parsed >= 0) return parsed;
    std::unique_ptr<varnu::lorvi::Lorvi> index = cli_open_index(operands[0], CliOpenMode::EXISTING_ONLY);
    if (!index) return CLI_EXIT_USAGE;
    varnu::lorvi::IndexStats stats;
    const int status = varnu::lorvi::indexStats(*index, &stats);
    // The fields of stats are read only past this check, so a failed count prints no figures, and
    // no half-written JSON object either.
    if (status != LORVI_OK) return failed("counting", operands[0], status, *index);
    if (json) {
        // The object is built by several printf calls: this one opens "databases", the loop fills
        // it, and the last one closes it and adds the byte totals. PRIu64 supplies the right
        // conversion for uint64_t on each platform, so a new 64-bit field needs it too.
        std::printf("{\"documents\": %" PRIu64 ", \"removed_identifiers\": %" PRIu64
                    ", \"removed_records\": %" PRIu64 ", \"forms\": %" PRIu64 ", \"lemma_keys\": %" PRIu64
                    ", \"stale_lemma_links\": %" PRIu64 ", \"last_identifier\": %" PRIu64 ", \"databases\": {",
                    stats.documents, stats.removed_identifiers, stats.removed_records, stats.forms,
                    stats.lemma_keys, stats.stale_lemma_links, stats.last_identifier);
        // The separator goes before each entry but the first, which leaves no trailing comma: two
        // entries come out as "a": 1, "b": 2. The string from json_string lives until the printf
        // call is finished, so its c_str() stays valid there.
        for (int i = 0; i < varnu::lorvi::INDEX_DATABASE_COUNT; ++i)
            std::printf("%s%s: %" PRIu64, i == 0 ? "" : ", ", json_string(stats.databases[i].name).c_str(),
                        stats.databases[i].bytes);
        std::printf("}, \"free_bytes\": %" PRIu64 ", \"file_bytes\": %" PRIu64 ", \"log_bytes\": %" PRIu64 "}\n",
                    stats.free_bytes, stats.file_bytes, stats.log_bytes);
    } else {
        std::printf("documents            %" PRIu64 "\n", stats.documents);
        std::printf("removed, not purged  %" PRIu64 " (%" PRIu64 " records)\n", stats.removed_identifiers,
                    stats.removed_records);
        std::printf("distinct forms       %" PRIu64 "\n", stats.forms);
        std::printf("lemma keys           %" PRIu64 "\n", stats.lemma_keys);
        std::printf("stale lemma links    %" PRIu64 "\n", stats.stale_lemma_links);
        std::printf("last identifier      %" PRIu64 "\n", stats.last_identifier);
        // The name is padded to 14 characters, which with "bytes " and the space after it puts the
        // number at column 21, in line with the fixed labels. A longer name is not cut but pushes
        // its number to the right.
        for (int i = 0; i < varnu::lorvi::INDEX_DATABASE_COUNT; ++i)
            std::printf("bytes %-14s %" PRIu64 "\n", stats.databases[i].name, stats.databases[i].bytes);
        std::printf("bytes free in file   %" PRIu64 "\n", stats.free_bytes);
        std::printf("index file bytes     %" PRIu64 "\n", stats.file_bytes);
        std::printf("log bytes            %" PRIu64 "\n", stats.log_bytes);
    }
    // Both tests are needed: a write that failed during an earlier printf leaves the error flag
    // set, even if the final flush has nothing left to write and succeeds.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) return CLI_EXIT_SOME_FAILED;
    return CLI_EXIT_OK;
}

int cli_compact_main(int argc, char** argv) {
    std::vector<std::string> operands;
    const int parsed = parse_index_only(argc, argv, kCompactHelp, &operands, nullptr);
    if (parsed >= 0) return parsed;
    std::unique_ptr<varnu::lorvi::Lorvi> index = cli_open_index(operands[0], CliOpenMode::EXISTING_ONLY);
    if (!index) return CLI_EXIT_USAGE;
    varnu::lorvi::CompactReport report;
    const int status = varnu::lorvi::compactIndex(*index, &report);
    if (status != LORVI_OK) return failed("compaction", operands[0], status, *index);
    // The summary goes to standard error, so standard output stays empty. The report is read only
    // after compactIndex has returned LORVI_OK. The two sizes show the index file before and
    // after.
    std::fprintf(stderr,
                 "lorvi: purged %" PRIu64 " records and %" PRIu64 " stale lemma links; index file %" PRIu64
                 " -> %" PRIu64 " bytes\n",
                 report.purged_records, report.purged_lemma_links, report.bytes_before, report.bytes_after);
    return CLI_EXIT_OK;
}

int cli_rebuild_main(int argc, char** argv) {
    std::vector<std::string> operands;
    const int parsed = parse_index_only(argc, argv, kRebuildHelp, &operands, nullptr);
    if (parsed >= 0) return parsed;
    std::unique_ptr<varnu::lorvi::Lorvi> index = cli_open_index(operands[0], CliOpenMode::EXISTING_ONLY);
    if (!index) return CLI_EXIT_USAGE;
    // Filled in by rebuildIndex and printed only on success; a failed rebuild reports its status
    // instead of a partial count.
    uint64_t documents = 0;
    const int status = varnu::lorvi::rebuildIndex(*index, &documents);
    if (status != LORVI_OK) return failed("rebuilding", operands[0], status, *index);
    std::fprintf(stderr, "lorvi: filed %" PRIu64 " documents again\n", documents);
    return CLI_EXIT_OK;
}
