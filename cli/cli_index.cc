/* cli_index.cc: `lorvi index INDEX_DIR FILE...`: reads each file, checks that it
 * is text the library can take (without NUL bytes; UTF-8 unless it is HTML,
 * which declares its own character set) and hands it to Lorvi::index with its
 * path as URL. Failures are named per file, with the library's reason for an
 * HTML page it refuses, and counted. */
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
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char kIndexHelp[] =
    "Usage: lorvi index [--mime TYPE] [--durable] [--create-in-existing] INDEX_DIR FILE...\n"
    "\n"
    "Indexes each FILE into the index in INDEX_DIR, which is created (mode 0700)\n"
    "when it does not exist. A file's URL in the index is its path exactly as\n"
    "given; indexing the same path again replaces the earlier document.\n"
    "Files ending in .html or .htm are indexed as text/html, all others as\n"
    "text/plain. Text files must be UTF-8; an HTML page may be in the character\n"
    "set its <meta> or byte order mark declares. A path holding '|' is refused: a\n"
    "search returns URLs only up to their first '|'.\n"
    "\n"
    "  FILE          a file to index; '-' reads file paths from standard input,\n"
    "                one a line\n"
    "  --mime TYPE   index every file as TYPE (text/plain or text/html)\n"
    "  --durable     force every commit to the disk before going on, so that\n"
    "                what was committed survives a power cut (slower)\n"
    "  --create-in-existing\n"
    "                make the index in INDEX_DIR even though it holds other\n"
    "                files (refused without it, so that a mistyped path adds no\n"
    "                index files to a folder of documents)\n"
    "  -h, --help    show this help\n"
    "\n"
    "Files are committed in batches of 1,000 (or 64 MB of text), each all or\n"
    "nothing: a kill loses at most the batch being filed. On a terminal a\n"
    "progress bar shows the files committed, MB/s and time left; at the end one\n"
    "line sums up: files indexed, files failed, seconds.\n"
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
    "  find docs -name '*.html' | lorvi index ~/eu-index -\n"
    "  lorvi index --mime text/html ~/eu-index saved-page.php\n";

/* The index keeps document lengths in 32-bit fields. */
const uint64_t kLargestDocument = 0xFFFFFFFEu;

volatile std::sig_atomic_t g_interrupted = 0;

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
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
#endif
}

bool has_suffix_ignoring_case(const std::string& text, const char* suffix) {
    const size_t length = std::strlen(suffix);
    return text.size() >= length &&
           g_ascii_strcasecmp(text.c_str() + text.size() - length, suffix) == 0;
}

std::string mime_for(const std::string& path, const std::string& forced) {
    if (!forced.empty()) return forced;
    if (has_suffix_ignoring_case(path, ".html") || has_suffix_ignoring_case(path, ".htm")) {
        return "text/html";
    }
    return "text/plain";
}

/* The index stores a document's URL in front of its properties, separated by
 * '|', and a search returns the URL up to the first '|': such a path would
 * come back cut short, so it is refused rather than indexed under a wrong URL. */
bool check_path(const std::string& path, std::string* reason) {
    if (path.find('|') == std::string::npos) return true;
    *reason = "cannot be indexed under this path: a search would return it only up to its first '|'";
    return false;
}

/* Reads the whole file at path into text. On failure returns false with the
 * reason in *reason, worded to follow "PATH: ". */
bool read_document(const std::string& path, std::string* text, std::string* reason) {
#if defined(_WIN32)
    const int fd = open(path.c_str(), O_RDONLY | O_BINARY | O_NOINHERIT);
#else
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
#endif
    if (fd < 0) {
        *reason = std::string("cannot read the file: ") + std::strerror(errno);
        return false;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        *reason = std::string("cannot read the file: ") + std::strerror(errno);
        close(fd);
        return false;
    }
    if (S_ISDIR(info.st_mode)) {
        *reason = "is a directory, not a file (list its files instead, e.g. with find ... | lorvi index DIR -)";
        close(fd);
        return false;
    }
    if (S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) > kLargestDocument) {
        *reason = "is too large: the index takes documents under 4 GiB";
        close(fd);
        return false;
    }
    text->clear();
    if (S_ISREG(info.st_mode)) text->reserve(static_cast<size_t>(info.st_size));
    char chunk[1 << 16];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            *reason = std::string("cannot read the file: ") + std::strerror(errno);
            close(fd);
            return false;
        }
        text->append(chunk, static_cast<size_t>(got));
        if (text->size() > kLargestDocument) {
            *reason = "is too large: the index takes documents under 4 GiB";
            close(fd);
            return false;
        }
    }
    close(fd);
    return true;
}

/* The library reads a document as a NUL-terminated string: a NUL byte would
 * cut it short without notice. Plain text must be UTF-8, as other encodings
 * would be misread; an HTML page says its own character set. */
bool check_text(const std::string& text, bool html, std::string* reason) {
    if (text.empty()) {
        *reason = "is empty: there is nothing to index";
        return false;
    }
    const void* nul = std::memchr(text.data(), '\0', text.size());
    if (nul) {
        *reason = "is not valid text: it holds a NUL byte at offset " +
                  std::to_string(static_cast<const char*>(nul) - text.data()) +
                  " (a binary file?)";
        return false;
    }
    const gchar* end = nullptr;
    if (!html && !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), &end)) {
        *reason = "is not valid text: it is not UTF-8 (first bad byte at offset " +
                  std::to_string(end - text.data()) + ")";
        return false;
    }
    return true;
}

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
constexpr uint64_t kBatchBytes = 64u << 20;

uint64_t file_size_or_zero(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
    return static_cast<uint64_t>(info.st_size);
}

/* Failures after which no later file can be indexed either: the run stops
 * at the first, with one message, rather than naming every file left. */
bool stops_the_run(int code) {
    return code == LORVI_ERROR_NO_SPACE || code == LORVI_ERROR_READ_ONLY || code == LORVI_ERROR_PERMISSION ||
           code == LORVI_ERROR_CORRUPT || code == LORVI_ERROR_IO;
}

/* The one message of a run stopped by code: what was committed, and what to
 * do. */
void report_stop(int code, const char* message, size_t committed, size_t not_indexed) {
    if (code == LORVI_ERROR_NO_SPACE) {
        std::fprintf(stderr,
                     "lorvi: stopped: the disk is full [LORVI_ERROR_NO_SPACE]; %zu documents were committed and "
                     "are safe, %zu were not indexed; make room and run the same command again\n",
                     committed, not_indexed);
        return;
    }
    std::fprintf(stderr, "lorvi: stopped: %s [%s]; %zu documents were committed, %zu were not indexed\n", message,
                 lorvi_status_name(code), committed, not_indexed);
}

} // namespace

int cli_index_main(int argc, char** argv) {
    std::string forced_mime;
    unsigned open_options = 0;
    std::vector<std::string> operands;
    const int parsed = cli_parse_arguments(argc, argv, kIndexHelp, &operands,
                                           [&](int count, char** arguments, int* index) -> std::string {
        const std::string argument = arguments[*index];
        if (argument == "--mime") {
            if (*index + 1 >= count || arguments[*index + 1][0] == '\0') return "--mime needs a TYPE";
            forced_mime = arguments[++*index];
            return "";
        }
        if (argument.rfind("--mime=", 0) == 0) {
            forced_mime = argument.substr(7);
            return forced_mime.empty() ? "--mime needs a TYPE" : "";
        }
        if (argument == "--durable") {
            open_options |= LORVI_OPEN_DURABLE;
            return "";
        }
        if (argument == "--create-in-existing") {
            open_options |= LORVI_OPEN_CREATE_IN_EXISTING;
            return "";
        }
        return "unknown option '" + argument + "'";
    });
    if (parsed >= 0) return parsed;
    if (!forced_mime.empty() && !is_supported_mime(forced_mime)) {
        return cli_usage_error("index", "--mime takes text/plain or text/html, not '" + forced_mime + "'");
    }
    if (operands.size() < 2) {
        return cli_usage_error("index", operands.empty() ? "missing INDEX_DIR and FILE"
                                                         : "missing FILE (use '-' to read paths from standard input)");
    }
    if (operands[0] == "-") return cli_usage_error("index", "INDEX_DIR cannot be '-'");
    const std::string directory = operands[0];

    int open_failure = LORVI_OK;
    std::unique_ptr<varnu::lorvi::Lorvi> index =
        cli_open_index(directory, CliOpenMode::CREATE_OR_OPEN, open_options, &open_failure);
    /* A full disk is no usage error: the same command works once there is room. */
    if (!index) return open_failure == LORVI_ERROR_NO_SPACE ? CLI_EXIT_SOME_FAILED : CLI_EXIT_USAGE;

    std::vector<std::string> files;
    for (size_t i = 1; i < operands.size(); ++i) {
        if (operands[i] == "-") {
            cli_read_stdin_lines(&files);
        } else {
            files.push_back(operands[i]);
        }
    }

    const bool show_progress = isatty(STDERR_FILENO) != 0;
    uint64_t total_bytes = 0;
    if (show_progress) {
        for (const std::string& file : files) total_bytes += file_size_or_zero(file);
    }
    install_interrupt_handler();

    CliProgress progress;
    cli_progress_start(&progress, show_progress, files.size(), total_bytes);
    size_t indexed = 0;
    size_t failed = 0;
    uint64_t bytes_indexed = 0;
    std::string text;
    std::string reason;
    /* Documents go in batches, each committed as a whole: much faster than
     * one transaction a document, and a kill loses at most the open batch.
     * Progress counts what is committed. */
    struct Pending {
        size_t documents = 0;
        uint64_t bytes = 0;
        uint64_t file_bytes = 0;
    } batch;
    bool batch_open = false;
    /* The code that stopped the run, and its message, or LORVI_OK. */
    int stopped = LORVI_OK;
    std::string stop_message;
    const auto stop = [&](int code) {
        stopped = code;
        stop_message = index->errorMessage();
    };
    const auto commit = [&]() {
        if (!batch_open) return true;
        batch_open = false;
        const bool committed = index->commitBatch() == LORVI_OK;
        if (committed) {
            indexed += batch.documents;
            bytes_indexed += batch.bytes;
        } else if (stops_the_run(index->errorCode())) {
            stop(index->errorCode());
        } else {
            failed += batch.documents;
            cli_progress_clear(&progress);
            std::fprintf(stderr, "lorvi: %zu documents were not indexed: %s\n", batch.documents,
                         index->errorMessage());
        }
        cli_progress_advance_by(&progress, batch.documents, batch.file_bytes);
        batch = Pending();
        return committed;
    };
    for (const std::string& file : files) {
        if (g_interrupted) break;
        if (!batch_open) {
            if (const int begun = index->beginBatch(); begun != LORVI_OK) {
                if (stops_the_run(begun)) {
                    stop(begun);
                } else {
                    std::fprintf(stderr, "lorvi: %s [%s]\n", index->errorMessage(), lorvi_status_name(begun));
                }
                break;
            }
            batch_open = true;
        }
        const std::string mime = mime_for(file, forced_mime);
        bool ok = check_path(file, &reason) && read_document(file, &text, &reason) &&
                  check_text(text, is_html_mime(mime), &reason);
        if (ok) {
            ok = index->index(file.c_str(), text.c_str(), mime.c_str()) == 0;
            if (!ok && stops_the_run(index->errorCode())) {
                /* The batch is undone: none of its documents is committed. */
                stop(index->errorCode());
                index->abortBatch();
                batch_open = false;
                batch = Pending();
                break;
            }
            if (!ok) reason = refusal_reason(*index, mime, text);
        }
        if (ok) {
            batch.documents += 1;
            batch.bytes += text.size();
            batch.file_bytes += text.size();
        } else {
            ++failed;
            cli_progress_clear(&progress);
            std::fprintf(stderr, "lorvi: %s: %s\n", file.c_str(), reason.c_str());
            cli_progress_advance(&progress, file_size_or_zero(file));
        }
        if ((batch.documents >= kBatchDocuments || batch.bytes >= kBatchBytes) && !commit()) break;
    }
    if (stopped == LORVI_OK) commit();
    index.reset(); // closes the store before the summary says it is done
    cli_progress_clear(&progress);

    const size_t not_attempted = files.size() - std::min(files.size(), indexed + failed);
    if (stopped != LORVI_OK) {
        report_stop(stopped, stop_message.c_str(), indexed, not_attempted);
        return CLI_EXIT_SOME_FAILED;
    }
    const double seconds = cli_progress_seconds(&progress);
    std::fprintf(stderr, "lorvi: indexed %zu, failed %zu, %.2f s (%s, %.2f MB/s)\n", indexed, failed,
                 seconds, format_size(bytes_indexed).c_str(),
                 seconds > 0 ? bytes_indexed / 1e6 / seconds : 0.0);
    if (not_attempted > 0) {
        std::fprintf(stderr, "lorvi: interrupted: %zu files were not indexed\n", not_attempted);
    }
    return failed == 0 && not_attempted == 0 ? CLI_EXIT_OK : CLI_EXIT_SOME_FAILED;
}
