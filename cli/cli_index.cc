/* cli_index.cc: `lorvi index INDEX_DIR FILE|DIR...`: reads each file, checks
 * that it is text the library can take (without NUL bytes; UTF-8 unless it is
 * HTML, which declares its own character set) and files it under its path
 * with its date and source; a folder is walked (varnu/walk.h), filing only
 * what changed since the last run, under the folder's base URL when given.
 * Failures are named per file, with the library's reason, and counted. */
#include "cli.h"
#include "cli_progress.h"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <glib.h>
#include <varnu/lemma.h>
#include <varnu/walk.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Printed as it stands by cli_parse_arguments. The batch sizes in it are plain text, so they have
// to be changed together with kBatchDocuments and kBatchBytes.
const char kIndexHelp[] =
    "Usage: lorvi index [OPTION]... INDEX_DIR FILE...\n"
    "       lorvi index [OPTION]... INDEX_DIR DIR [--base-url URL]\n"
    "\n"
    "Indexes each FILE into the index in INDEX_DIR, which is created (mode 0700)\n"
    "when it does not exist. A file's URL in the index is its path as given,\n"
    "with '.' and '..' segments and doubled slashes resolved (etxe.txt and\n"
    "./etxe.txt are one document); an absolute path under the current folder is\n"
    "made relative to it. Indexing the same path again replaces the document.\n"
    "Files ending in .html or .htm are indexed as text/html, all others as\n"
    "text/plain. Text files must be UTF-8; an HTML page may be in the character\n"
    "set its <meta> or byte order mark declares. A path holding '|' is refused: a\n"
    "search returns URLs only up to their first '|'. HTML pages keep their\n"
    "titles; a document is dated by its page's <meta> date (article:published_time,\n"
    "date, dcterms.modified), else by the file's modification time.\n"
    "\n"
    "A DIR is walked: every .html, .htm and .txt file below it, and those that\n"
    "--include chooses, but no hidden file or folder (name beginning with '.')\n"
    "and no symbolic link that leads out of DIR. A file's URL is URL followed by\n"
    "its path below DIR, percent-encoded; without --base-url, DIR's path joined\n"
    "with it. Each document remembers its file's size, time and content hash:\n"
    "run again, the walk skips the files that did not change, indexes again\n"
    "those that did, and removes the documents of files gone from DIR (only\n"
    "those this DIR and URL filed).\n"
    "\n"
    "  FILE            a file to index; '-' reads file paths from standard input,\n"
    "                  one a line\n"
    "  DIR             a folder to walk\n"
    "  --base-url URL  the web address DIR is published at (one DIR only)\n"
    "  --include GLOB  also index the files GLOB matches (a GLOB with '/' is\n"
    "                  matched against the path below DIR, else the name);\n"
    "                  may be repeated\n"
    "  --exclude GLOB  skip the files and folders GLOB matches; may be repeated\n"
    "  --keep-missing  keep the documents of files gone from DIR\n"
    "  --source NAME   the source of every document indexed\n"
    "  --mime TYPE     index every file as TYPE (text/plain or text/html)\n"
    "  --durable       force every commit to the disk before going on, so that\n"
    "                  what was committed survives a power cut (slower)\n"
    "  --create-in-existing\n"
    "                  make the index in INDEX_DIR even though it holds other\n"
    "                  files (refused without it, so that a mistyped path adds\n"
    "                  no index files to a folder of documents)\n"
    "  -h, --help      show this help\n"
    "\n"
    "Files are committed in batches of 1,000 (or 64 MB of text), each all or\n"
    "nothing: a kill loses at most the batch being filed, and the next run over\n"
    "a DIR files the rest. For FILEs, on a terminal a progress bar shows the\n"
    "files committed, MB/s and time left, and at the end one line sums up:\n"
    "files indexed, files failed, seconds. A DIR's run ends with one line:\n"
    "added, changed, removed, unchanged, failed, seconds.\n"
    "\n"
    "A full disk, an index this account may not write, or a damaged index stops\n"
    "the run at once with one message saying how many documents were committed.\n"
    "\n"
    "Exit status: 0 all files indexed; 1 some failed (each named on standard\n"
    "error with the reason) or the run was stopped; 2 bad usage or the index\n"
    "cannot be opened.\n"
    "\n"
    "Examples:\n"
    "  lorvi index ~/eu-index notes/*.txt pages/*.html\n"
    "  lorvi index ~/eu-index /var/www/site --base-url https://example.eus/\n"
    "  find docs -name '*.html' | lorvi index ~/eu-index -\n"
    "  lorvi index --mime text/html ~/eu-index saved-page.php\n";

// volatile sig_atomic_t is a type that a signal handler may portably write while other code reads
// it. Once set it stays set; index_files, the walk's should_stop and the loop over folders each
// read it to decide whether to go on.
volatile std::sig_atomic_t g_interrupted = 0;

// Sets the flag and nothing more, because printing, allocating or closing the index inside a
// signal handler could break into a half-done operation of the same kind.
void on_interrupt(int) {
    g_interrupted = 1;
}

/* Stops between files on the first Ctrl-C, so that the index is closed
 * cleanly; a second one ends the process at once. */
void install_interrupt_handler() {
#if defined(_WIN32)
    // Windows resets a handler to the default before it runs it.
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
#else
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_interrupt;
    // SA_RESETHAND puts the default action back as the handler is entered, which is how a second
    // Ctrl-C ends the process. SA_RESTART resumes a read that the signal cut short, so the file in
    // hand does not fail with EINTR. Each signal is reset separately: a SIGTERM after one Ctrl-C
    // still only sets the flag.
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
#endif
}

// Compares the first 9 characters without regard to case, so 'TEXT/HTML' and 'text/html;
// charset=utf-8' both count as HTML, whatever the locale.
bool is_html_mime(const std::string& mime) {
    return g_ascii_strncasecmp(mime.c_str(), "text/html", 9) == 0;
}

bool is_supported_mime(const std::string& mime) {
    return is_html_mime(mime) || g_ascii_strncasecmp(mime.c_str(), "text/plain", 10) == 0;
}

/* Why the library refused a document. For HTML the extraction is run again
 * to learn which part of the page it could not take, which costs a refused
 * page only; otherwise the library's own message says why. */
std::string refusal_reason(varnu::lorvi::Lorvi& index, const std::string& mime, const std::string& text) {
    if (is_html_mime(mime)) {
        char message[512];
        if (varnu_lemma_html_refusal(text.data(), text.size(), message, sizeof message) != 0) {
            return "was refused by the library as " + mime + ": " + message;
        }
    }
    const char* message = index.errorMessage();
    if (message != nullptr && message[0] != '\0') {
        return std::string(message) + " [" + lorvi_status_name(index.errorCode()) + "]";
    }
    return "was refused by the library as " + mime;
}

// Units are decimal and stop at MB: 999 gives '999 bytes', 1500 gives '1.5 kB' and 3,000,000,000
// gives '3000.0 MB'. The MB/s figure of the summary also divides by 1e6, so the two agree.
std::string format_size(uint64_t bytes) {
    char text[32];
    if (bytes < 1000) {
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    } else if (bytes < 1000 * 1000) {
        std::snprintf(text, sizeof text, "%.1f kB", bytes / 1e3);
    } else {
        std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
    }
    return text;
}

/* A batch is committed after this many documents or bytes of text. */
constexpr size_t kBatchDocuments = 1000;
// This is 67,108,864 bytes. The limit is tested after a document has been added, so a batch can
// pass it by up to the size of its last document.
constexpr uint64_t kBatchBytes = 64u << 20;

uint64_t file_size_or_zero(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
    return static_cast<uint64_t>(info.st_size);
}

/* What `lorvi index` was asked for besides its operands. */
struct IndexRequest {
    std::string forced_mime;
    unsigned open_options = 0;
    // Its source field also serves single files in index_files, while its mime field is filled
    // from forced_mime only after the options have been read.
    varnu::lorvi::DirectoryOptions walk;
    bool has_base_url = false;
};

/* An option's value, either "--name VALUE" or "--name=VALUE": "" when read
 * into *value, "unknown" when argument is not the option, else the usage message. */
std::string option_value(const char* name, const char* what, int count, char** arguments, int* index,
                         std::string* value) {
    const std::string argument = arguments[*index];
    const std::string with_equals = std::string(name) + "=";
    if (argument == name) {
        // An empty value is refused like a missing one; any other next argument is taken as it is,
        // even one that begins with '-'. For '--source news' at 1 and 2, *index moves to 2.
        if (*index + 1 >= count || arguments[*index + 1][0] == '\0') return std::string(name) + " needs " + what;
        *value = arguments[++*index];
        return "";
    }
    if (argument.rfind(with_equals, 0) == 0) {
        *value = argument.substr(with_equals.size());
        return value->empty() ? std::string(name) + " needs " + what : "";
    }
    return "unknown";
}

std::string read_index_option(int count, char** arguments, int* index, IndexRequest* request) {
    const std::string argument = arguments[*index];
    if (argument == "--durable") {
        request->open_options |= LORVI_OPEN_DURABLE;
        return "";
    }
    if (argument == "--keep-missing") {
        request->walk.keep_missing = true;
        return "";
    }
    if (argument == "--create-in-existing") {
        request->open_options |= LORVI_OPEN_CREATE_IN_EXISTING;
        return "";
    }
    std::string value;
    // Each row joins an option to the place its value goes. A repeated --include or --exclude adds
    // to its list, while a repeated --mime, --base-url or --source replaces the earlier value.
    const struct {
        const char* name;
        const char* what;
        std::function<void(const std::string&)> take;
    } valued[] = {
        {"--mime", "a TYPE", [&](const std::string& v) { request->forced_mime = v; }},
        {"--base-url", "a URL", [&](const std::string& v) { request->walk.base_url = v, request->has_base_url = true; }},
        {"--include", "a GLOB", [&](const std::string& v) { request->walk.include.push_back(v); }},
        {"--exclude", "a GLOB", [&](const std::string& v) { request->walk.exclude.push_back(v); }},
        {"--source", "a NAME", [&](const std::string& v) { request->walk.source = v; }},
    };
    for (const auto& option : valued) {
        // A row that does not match leaves *index alone, so the rows can be tried in turn. A match
        // ends the loop either way: with the value stored, or with a usage message and nothing
        // stored.
        const std::string read = option_value(option.name, option.what, count, arguments, index, &value);
        if (read == "unknown") continue;
        if (read.empty()) option.take(value);
        return read;
    }
    return "unknown option '" + argument + "'";
}

// Follows symbolic links, so an operand that links to a folder is walked. A path that does not
// exist gives false, and cli_index_main then puts it among the files.
bool is_directory(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

/* A run ended by a failure that endsTheRun: its code and message, and how
 * many documents were committed before it (code LORVI_OK: not ended). */
struct RunStop {
    // This code alone tells whether the run has ended; the other two fields count only when it is
    // not LORVI_OK.
    int code = LORVI_OK;
    // A copy, since report_stop runs after the index that supplied the text is closed.
    std::string message;
    uint64_t committed = 0;
};

/* The one message of a stopped run: what was committed, and what to do. */
void report_stop(const RunStop& stop) {
    if (stop.code == LORVI_ERROR_NO_SPACE) {
        std::fprintf(stderr,
                     "lorvi: stopped: the disk is full [LORVI_ERROR_NO_SPACE]; %llu documents were committed and "
                     "are safe; make room and run the same command again\n",
                     static_cast<unsigned long long>(stop.committed));
        return;
    }
    std::fprintf(stderr, "lorvi: stopped: %s [%s]; %llu documents were committed\n", stop.message.c_str(),
                 lorvi_status_name(stop.code), static_cast<unsigned long long>(stop.committed));
}

/* Walks folder into the index and prints the run's line; the exit code. A
 * failure that ends the run goes to *stop instead, unprinted. */
int walk_directory(varnu::lorvi::Lorvi& index, const std::string& folder, varnu::lorvi::DirectoryOptions options,
                   RunStop* stop) {
    // options is this function's own copy, so the callbacks set here do not reach request.walk,
    // which the next folder starts from.
    options.on_failure = [](const std::string& path, const std::string& reason) {
        std::fprintf(stderr, "lorvi: %s: %s\n", path.c_str(), reason.c_str());
    };
    options.should_stop = [] { return g_interrupted != 0; };
    varnu::lorvi::DirectoryReport report;
    const int status = varnu::lorvi::indexDirectory(index, folder.c_str(), options, &report);
    // Failures of this kind return before the summary line, so that the user sees one message,
    // printed later by report_stop. Other failures are printed below and still get their summary.
    if (varnu::lorvi::endsTheRun(status)) {
        *stop = RunStop{status, index.errorMessage(), stop->committed + report.added + report.changed};
        return CLI_EXIT_SOME_FAILED;
    }
    if (status != LORVI_OK) {
        std::fprintf(stderr, "lorvi: %s: %s\n", folder.c_str(), index.errorMessage());
    }
    std::fprintf(stderr, "lorvi: %s: added %llu, changed %llu, removed %llu, unchanged %llu, failed %llu, %.2f s\n",
                 folder.c_str(), static_cast<unsigned long long>(report.added),
                 static_cast<unsigned long long>(report.changed), static_cast<unsigned long long>(report.removed),
                 static_cast<unsigned long long>(report.unchanged), static_cast<unsigned long long>(report.failed),
                 report.seconds);
    if (report.stopped) std::fprintf(stderr, "lorvi: %s: interrupted: run again to finish\n", folder.c_str());
    return status == LORVI_OK && report.failed == 0 && !report.stopped ? CLI_EXIT_OK : CLI_EXIT_SOME_FAILED;
}

/* Indexes the files of a list one by one, in batches; the exit code. A
 * failure that ends the run goes to *stop instead, unprinted. */
int index_files(varnu::lorvi::Lorvi& index, const std::vector<std::string>& files, const IndexRequest& request,
                RunStop* stop) {
    const bool show_progress = isatty(STDERR_FILENO) != 0;
    uint64_t total_bytes = 0;
    // Sizes are added up only when a bar will be drawn, as this costs a stat for each file before
    // the first one is indexed.
    if (show_progress) {
        for (const std::string& file : files) total_bytes += file_size_or_zero(file);
    }
    CliProgress progress;
    cli_progress_start(&progress, show_progress, files.size(), total_bytes);
    size_t indexed = 0;
    size_t failed = 0;
    uint64_t bytes_indexed = 0;
    // Reused from file to file, like reason below it. Either may still hold what an earlier file
    // left, so each is used only after the step that fills it.
    varnu::lorvi::FileContent content;
    std::string reason;
    /* Documents go in batches, each committed as a whole: much faster than
     * one transaction a document, and a kill loses at most the open batch.
     * Progress counts what is committed. */
    struct Pending {
        // These counts wait for the end of the batch: they move to indexed or failed, or are
        // dropped when the run is stopped. bytes sets the batch limit and the summary's size,
        // file_bytes moves the progress bar.
        size_t documents = 0;
        uint64_t bytes = 0;
        uint64_t file_bytes = 0;
    } batch;
    bool batch_open = false;
    const auto stop_at = [&](int code) { *stop = RunStop{code, index.errorMessage(), indexed}; };
    // Ends the open batch and returns whether the loop may go on; with no batch open it does
    // nothing and returns true. A failed commit either ends the run, through stop_at, or turns all
    // the batch's documents into failures under one message: with 1,000 in the batch, failed grows
    // by 1,000.
    const auto commit = [&]() {
        if (!batch_open) return true;
        batch_open = false;
        const bool committed = index.commitBatch() == LORVI_OK;
        if (committed) {
            indexed += batch.documents;
            bytes_indexed += batch.bytes;
        } else if (varnu::lorvi::endsTheRun(index.errorCode())) {
            stop_at(index.errorCode());
        } else {
            failed += batch.documents;
            cli_progress_clear(&progress);
            std::fprintf(stderr, "lorvi: %zu documents were not indexed: %s\n", batch.documents,
                         index.errorMessage());
        }
        cli_progress_advance_by(&progress, batch.documents, batch.file_bytes);
        batch = Pending();
        return committed;
    };
    for (const std::string& file : files) {
        if (g_interrupted) break;
        if (!batch_open) {
            // Nothing can be filed without an open batch, so the loop ends in either case. A
            // failure that ends the run is left for report_stop; another one is printed here.
            if (const int begun = index.beginBatch(); begun != LORVI_OK) {
                if (varnu::lorvi::endsTheRun(begun))
                    stop_at(begun);
                else
                    std::fprintf(stderr, "lorvi: %s [%s]\n", index.errorMessage(), lorvi_status_name(begun));
                break;
            }
            batch_open = true;
        }
        const std::string url = varnu::lorvi::filePathUrl(file);
        const std::string mime = varnu::lorvi::fileMimeType(file, request.forced_mime);
        const bool html = is_html_mime(mime);
        // The steps run from left to right and stop at the first failure, which leaves its words
        // in reason. A bad URL is thus refused before the file is read, and the text is checked
        // only after content has been filled.
        bool ok = varnu::lorvi::checkFileUrl(url, &reason) && varnu::lorvi::readFileContent(file, &content, &reason) &&
                  varnu::lorvi::checkFileText(content.text, html, &reason);
        if (ok) {
            // Has to outlive the indexDocument call, as properties is given only a pointer into
            // it.
            const std::string date = varnu::lorvi::fileDate(content.text, html, content.mtime_seconds);
            varnu::lorvi::DocumentProperties properties;
            properties.date = date.c_str();
            properties.source = request.walk.source.empty() ? nullptr : request.walk.source.c_str();
            // The text goes in as a C string without a length, so a NUL byte would end it early;
            // checkFileText has to come before this.
            ok = varnu::lorvi::indexDocument(index, url.c_str(), content.text.c_str(), mime.c_str(), properties) ==
                 LORVI_OK;
            if (!ok && varnu::lorvi::endsTheRun(index.errorCode())) {
                /* The batch is undone: none of its documents is committed. */
                stop_at(index.errorCode());
                // Called after stop_at, so that the message is copied before the index is used
                // again. Suppose the 2,500th file fails after 2,499 good small ones: two batches
                // of 1,000 are committed, 499 documents are undone, and the stop reports 2,000.
                index.abortBatch();
                batch_open = false;
                batch = Pending();
                break;
            }
            if (!ok) reason = refusal_reason(index, mime, content.text);
        }
        if (ok) {
            batch.documents += 1;
            batch.bytes += content.text.size();
            batch.file_bytes += content.text.size();
        } else {
            ++failed;
            cli_progress_clear(&progress);
            std::fprintf(stderr, "lorvi: %s: %s\n", file.c_str(), reason.c_str());
            // A failed file moves the bar at once, while a good one waits for its commit. The size
            // comes from the file system, because content is not this file's when the URL was
            // refused.
            cli_progress_advance(&progress, file_size_or_zero(file));
        }
        // A false result from commit ends the loop even when the run is not stopped; the files
        // after it then count as not attempted.
        if ((batch.documents >= kBatchDocuments || batch.bytes >= kBatchBytes) && !commit()) break;
    }
    // Files the last, partly filled batch, also after a Ctrl-C. This commit can itself end the
    // run, which is why stop->code is looked at again below.
    if (stop->code == LORVI_OK) commit();
    cli_progress_clear(&progress);
    if (stop->code != LORVI_OK) return CLI_EXIT_SOME_FAILED;

    // std::min keeps the unsigned subtraction from wrapping below zero. Of 2,500 files with 1,000
    // indexed and 3 failed before a Ctrl-C, 1,497 were not attempted.
    const size_t not_attempted = files.size() - std::min(files.size(), indexed + failed);
    const double seconds = cli_progress_seconds(&progress);
    std::fprintf(stderr, "lorvi: indexed %zu, failed %zu, %.2f s (%s, %.2f MB/s)\n", indexed, failed,
                 seconds, format_size(bytes_indexed).c_str(),
                 seconds > 0 ? bytes_indexed / 1e6 / seconds : 0.0);
    if (not_attempted > 0) {
        std::fprintf(stderr, "lorvi: interrupted: %zu files were not indexed\n", not_attempted);
    }
    return failed == 0 && not_attempted == 0 ? CLI_EXIT_OK : CLI_EXIT_SOME_FAILED;
}

} // namespace

// The usage checks come before cli_open_index, so a command line they refuse creates no index.
// Single files are then indexed first and folders walked after, sharing one index and one RunStop.
int cli_index_main(int argc, char** argv) {
    IndexRequest request;
    std::vector<std::string> operands;
    const int parsed = cli_parse_arguments(argc, argv, kIndexHelp, &operands,
                                           [&](int count, char** arguments, int* index) {
        return read_index_option(count, arguments, index, &request);
    });
    if (parsed >= 0) return parsed;
    if (!request.forced_mime.empty() && !is_supported_mime(request.forced_mime)) {
        return cli_usage_error("index", "--mime takes text/plain or text/html, not '" + request.forced_mime + "'");
    }
    if (operands.size() < 2) {
        return cli_usage_error("index", operands.empty() ? "missing INDEX_DIR and FILE"
                                                         : "missing FILE (use '-' to read paths from standard input)");
    }
    if (operands[0] == "-") return cli_usage_error("index", "INDEX_DIR cannot be '-'");
    const std::string directory = operands[0];

    std::vector<std::string> files;
    std::vector<std::string> folders;
    for (size_t i = 1; i < operands.size(); ++i) {
        if (operands[i] == "-") {
            // Lines from standard input go straight to files, without the folder test that
            // operands get, so a folder named there is not walked.
            cli_read_stdin_lines(&files);
        } else if (is_directory(operands[i])) {
            folders.push_back(operands[i]);
        } else {
            files.push_back(operands[i]);
        }
    }
    // A URL is the base followed by the path below the folder, so with two folders an 'a.html' in
    // each would get the same URL.
    if (request.has_base_url && (folders.size() != 1 || !files.empty())) {
        return cli_usage_error("index", "--base-url goes with one DIR and no FILE");
    }
    request.walk.mime = request.forced_mime;

    int open_failure = LORVI_OK;
    std::unique_ptr<varnu::lorvi::Lorvi> index =
        cli_open_index(directory, CliOpenMode::CREATE_OR_OPEN, request.open_options, &open_failure);
    /* A full disk is no usage error: the same command works once there is room. */
    if (!index) return open_failure == LORVI_ERROR_NO_SPACE ? CLI_EXIT_SOME_FAILED : CLI_EXIT_USAGE;
    // Installed only now, so until the index is open, for instance while paths are read from
    // standard input, Ctrl-C ends the process in the ordinary way.
    install_interrupt_handler();

    int exit_code = CLI_EXIT_OK;
    RunStop stop;
    if (!files.empty()) exit_code = index_files(*index, files, request, &stop);
    for (const std::string& folder : folders) {
        if (g_interrupted || stop.code != LORVI_OK) break;
        // A failure sticks: a later folder that goes well does not bring the exit code back to 0.
        if (walk_directory(*index, folder, request.walk, &stop) != CLI_EXIT_OK) exit_code = CLI_EXIT_SOME_FAILED;
    }
    index.reset(); // closes the store before the summary says it is done
    if (stop.code != LORVI_OK) report_stop(stop);
    return exit_code;
}
