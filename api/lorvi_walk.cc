/* lorvi_walk.cc: a folder walked into an index (varnu/walk.h): the files
 * chosen by name, their URLs, and the state each document keeps of its file
 * (in the URL record's "file" property: walk, size, time, hash), by which a
 * later run knows what to leave, file again or remove. */
#include "varnu/walk.h"

#include "lorvi_impl.h"
#include "store/articledb_error.h"
#include "text/articledb_util.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <glib.h>

namespace varnu {
namespace lorvi {

namespace {

/* The index keeps document lengths in 32-bit fields. */
constexpr uint64_t kLargestDocument = 0xFFFFFFFEu;
/* A file that changes under every read is given up after this many. */
constexpr int kReadAttempts = 3;
/* A batch is committed after this many documents or bytes of text, as
 * `lorvi index` does with a list of files. */
constexpr size_t kBatchDocuments = 1000;
constexpr uint64_t kBatchBytes = 64u << 20;
/* A run that files at least this many documents, and most of the index,
 * merges the trigram segments it made (see the end of indexDirectory). */
constexpr uint64_t kMergeAfterDocuments = 1000;

/* A file's modification time, to the nanosecond where the system keeps it. */
std::pair<int64_t, int64_t> modification_time(const struct stat& info)
{
#if defined(_WIN32)
    return {static_cast<int64_t>(info.st_mtime), 0};
#else
    return {static_cast<int64_t>(info.st_mtim.tv_sec), static_cast<int64_t>(info.st_mtim.tv_nsec)};
#endif
}

#if defined(_WIN32)
/* The C library of Windows sees no symbolic links. */
int lstat(const char* path, struct stat* info)
{
    return stat(path, info);
}
#  define S_ISLNK(mode) 0
#endif

bool has_suffix_ignoring_case(const std::string& text, const char* suffix)
{
    const size_t length = std::strlen(suffix);
    return text.size() >= length && g_ascii_strcasecmp(text.c_str() + text.size() - length, suffix) == 0;
}

bool is_html_name(const std::string& name)
{
    return has_suffix_ignoring_case(name, ".html") || has_suffix_ignoring_case(name, ".htm");
}

std::string sha256_hex(const std::string& bytes)
{
    gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()),
                                                bytes.size());
    std::string hex(digest);
    g_free(digest);
    return hex;
}

/* Lexical normalisation: "." segments and doubled slashes out, a ".."
 * taking out the name before it (a leading one stays). */
std::string normal_path(const std::string& path)
{
    const bool absolute = !path.empty() && path[0] == '/';
    std::vector<std::string> kept;
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        std::string segment = path.substr(at, end - at);
        at = end + 1;
        if (segment.empty() || segment == ".")
            continue;
        if (segment == ".." && !kept.empty() && kept.back() != "..") {
            kept.pop_back();
            continue;
        }
        if (segment == ".." && absolute)
            continue; /* "/.." is "/" */
        kept.push_back(std::move(segment));
    }
    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i > 0)
            out += '/';
        out += kept[i];
    }
    if (out.empty())
        out = ".";
    return out;
}

/* path below directory ("" when they are the same), or false when it does
 * not lie under it; both normalised and absolute. */
bool path_below(const std::string& path, const std::string& directory, std::string* rest)
{
    if (directory == "/") {
        *rest = path.substr(1);
        return true;
    }
    if (path == directory) {
        rest->clear();
        return true;
    }
    if (path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
        path[directory.size()] == '/') {
        *rest = path.substr(directory.size() + 1);
        return true;
    }
    return false;
}

std::string real_path(const std::string& path)
{
#if defined(_WIN32)
    char* resolved = _fullpath(nullptr, path.c_str(), 0);
#else
    char* resolved = realpath(path.c_str(), nullptr);
#endif
    if (resolved == nullptr)
        return std::string();
    std::string out(resolved);
    std::free(resolved);
    return out;
}

/* Whether what the open descriptor fd names lies inside the real folder
 * root. Checked on the descriptor that is read, not on its path, so that a
 * name swapped for a link between the walk's look at it and the read cannot
 * lead outside. Where the system does not name a descriptor's file
 * (/proc/self/fd), the path is resolved instead. */
bool descriptor_inside(int fd, const std::string& path, const std::string& root)
{
    if (root.empty())
        return true;
    std::string resolved = fd >= 0 ? real_path("/proc/self/fd/" + std::to_string(fd)) : std::string();
    if (resolved.empty())
        resolved = real_path(path);
    std::string rest;
    return !resolved.empty() && path_below(resolved, root, &rest);
}

/* One segment of a path as a URL holds it. */
std::string percent_encoded(const std::string& segment)
{
    char* escaped = g_uri_escape_string(segment.c_str(), "!$&'()*+,;=:@", FALSE);
    std::string out(escaped);
    g_free(escaped);
    return out;
}

/* What a walk's documents remember of their files. */
struct FileState {
    std::string walk;
    /* What the file was filed as (source, MIME type): a run with other
     * options files it again. */
    std::string filing;
    uint64_t size = 0;
    int64_t mtime_seconds = 0;
    int64_t mtime_nanoseconds = 0;
    std::string hash;

    std::string text() const
    {
        return walk + " " + filing + " " + std::to_string(size) + " " + std::to_string(mtime_seconds) + "." +
               std::to_string(mtime_nanoseconds) + " " + hash;
    }

    /* Reads text(); false for a value it did not write. */
    bool parse(const std::string& value)
    {
        char walk_text[65], filing_text[65], hash_text[129];
        unsigned long long size_value = 0;
        long long seconds = 0, nanoseconds = 0;
        if (std::sscanf(value.c_str(), "%64s %64s %llu %lld.%lld %128s", walk_text, filing_text, &size_value,
                        &seconds, &nanoseconds, hash_text) != 6)
            return false;
        walk = walk_text;
        filing = filing_text;
        size = size_value;
        mtime_seconds = seconds;
        mtime_nanoseconds = nanoseconds;
        hash = hash_text;
        return true;
    }

    bool operator==(const FileState& other) const
    {
        return walk == other.walk && filing == other.filing && size == other.size && mtime_seconds == other.mtime_seconds &&
               mtime_nanoseconds == other.mtime_nanoseconds && hash == other.hash;
    }
};

/* The documents this walk filed before, by URL: every URL record whose
 * file state names the walk; *documents counts every URL record. */
int read_filed_states(ArticleStore* store, const std::string& walk, std::unordered_map<std::string, FileState>* out,
                      uint64_t* documents)
{
    *documents = 0;
    return articledb_bulk_walk(store->urldb, nullptr, 1u << 20,
                               [&](const void*, u_int32_t, const void* value, u_int32_t value_length) {
        ++*documents;
        const char* record = static_cast<const char*>(value);
        const void* bar = std::memchr(record, '|', value_length);
        if (bar == nullptr)
            return true;
        const auto url_length = static_cast<u_int32_t>(static_cast<const char*>(bar) - record);
        const char* state = nullptr;
        u_int32_t state_length = 0;
        if (!articledb_record_property(record, value_length, url_length, LORVI_FILE_STATE_PROPERTY, &state,
                                       &state_length))
            return true;
        FileState filed;
        if (filed.parse(std::string(state, state_length)) && filed.walk == walk)
            (*out)[std::string(record, url_length)] = filed;
        return true;
    });
}

/* One file chosen by the walk. */
struct WalkedFile {
    std::string path;     /* to open it by */
    std::string relative; /* below the walked folder, '/'-separated */
};

bool glob_matches(const std::vector<std::string>& globs, const std::string& name, const std::string& relative)
{
    for (const std::string& glob : globs) {
        const std::string& subject = glob.find('/') != std::string::npos ? relative : name;
        if (g_pattern_match_simple(glob.c_str(), subject.c_str()))
            return true;
    }
    return false;
}

class Walker {
public:
    Walker(const DirectoryOptions& options, const std::string& real_root) : options_(options), real_root_(real_root)
    {
    }

    /* Collects the chosen files under folder (relative below the root),
     * sorted by path; folders that cannot be read are reported and kept in
     * unreadable(). */
    void walk(const std::string& folder, const std::string& relative)
    {
        /* A link back to a folder the walk is inside would loop. */
        struct stat info;
        if (stat(folder.c_str(), &info) != 0 || !ancestors_.insert({info.st_dev, info.st_ino}).second)
            return;
        walk_entries(folder, relative);
        ancestors_.erase({info.st_dev, info.st_ino});
    }

    std::vector<WalkedFile>& files() { return files_; }
    const std::vector<std::string>& unreadable() const { return unreadable_; }
    uint64_t failures() const { return failures_; }

private:
    void walk_entries(const std::string& folder, const std::string& relative)
    {
        DIR* listing = opendir(folder.c_str());
        if (listing == nullptr) {
            fail(folder, std::string("cannot read the folder: ") + std::strerror(errno), relative);
            return;
        }
#if defined(_WIN32)
        const bool inside = descriptor_inside(-1, folder, real_root_);
#else
        const bool inside = descriptor_inside(dirfd(listing), folder, real_root_);
#endif
        if (!inside) {
            closedir(listing);
            return; /* swapped for a link that leads out since it was looked at */
        }
        std::vector<std::string> names;
        while (const dirent* entry = readdir(listing)) {
            if (entry->d_name[0] != '.') /* hidden, and "." and ".." */
                names.emplace_back(entry->d_name);
        }
        closedir(listing);
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            const std::string path = folder + "/" + name;
            const std::string below = relative.empty() ? name : relative + "/" + name;
            if (glob_matches(options_.exclude, name, below))
                continue;
            struct stat link;
            if (lstat(path.c_str(), &link) != 0)
                continue; /* gone since it was listed */
            if (S_ISLNK(link.st_mode) && !points_inside(path))
                continue;
            struct stat target;
            if (stat(path.c_str(), &target) != 0)
                continue; /* a dangling link */
            if (S_ISDIR(target.st_mode)) {
                walk(path, below);
            } else if (S_ISREG(target.st_mode) && chosen(name, below)) {
                files_.push_back({path, below});
            }
        }
    }

    bool chosen(const std::string& name, const std::string& relative) const
    {
        return is_html_name(name) || has_suffix_ignoring_case(name, ".txt") ||
               glob_matches(options_.include, name, relative);
    }

    /* A link is followed only when what it points to lies inside the root. */
    bool points_inside(const std::string& path) const
    {
        const std::string target = real_path(path);
        std::string rest;
        return !target.empty() && path_below(target, real_root_, &rest);
    }

    void fail(const std::string& path, const std::string& reason, const std::string& relative)
    {
        ++failures_;
        unreadable_.push_back(relative);
        if (options_.on_failure)
            options_.on_failure(path, reason);
    }

    const DirectoryOptions& options_;
    const std::string real_root_;
    std::set<std::pair<dev_t, ino_t>> ancestors_; /* the folders being walked, outermost first */
    std::vector<WalkedFile> files_;
    std::vector<std::string> unreadable_;
    uint64_t failures_ = 0;
};

/* The batches of one run: documents and removals go into an open batch,
 * which is committed every so many documents; what it did counts only once
 * it is committed. */
class RunBatches {
public:
    RunBatches(LorviImpl& index, DirectoryReport* report) : index_(index), report_(report) {}

    ~RunBatches()
    {
        if (open_)
            index_.abortBatch();
    }

    /* Opens a batch unless one is open: LORVI_OK or beginBatch's failure. */
    int ensure_open()
    {
        if (open_)
            return LORVI_OK;
        const int status = index_.beginBatch();
        open_ = status == LORVI_OK;
        return status;
    }

    void note_added(uint64_t bytes) { pending_.added++, pending_.bytes += bytes; }
    void note_changed(uint64_t bytes) { pending_.changed++, pending_.bytes += bytes; }
    void note_removed() { pending_.removed++; }

    /* Commits when the batch is full (or always, with force): LORVI_OK, or
     * the failure that undid the batch, whose files then count as failed. */
    int commit(bool force)
    {
        if (!open_)
            return LORVI_OK;
        const uint64_t documents = pending_.added + pending_.changed + pending_.removed;
        if (!force && documents < kBatchDocuments && pending_.bytes < kBatchBytes)
            return LORVI_OK;
        open_ = false;
        const int status = index_.commitBatch();
        if (status == LORVI_OK) {
            report_->added += pending_.added;
            report_->changed += pending_.changed;
            report_->removed += pending_.removed;
        } else {
            report_->failed += pending_.added + pending_.changed;
        }
        pending_ = Pending();
        return status;
    }

private:
    struct Pending {
        uint64_t added = 0, changed = 0, removed = 0, bytes = 0;
    };
    LorviImpl& index_;
    DirectoryReport* report_;
    bool open_ = false;
    Pending pending_;
};

std::string joined_url(const DirectoryOptions& options, const std::string& directory, const std::string& relative)
{
    if (options.base_url.empty())
        return filePathUrl(directory + "/" + relative);
    std::string url = options.base_url;
    if (url.back() != '/')
        url += '/';
    size_t at = 0;
    while (at <= relative.size()) {
        size_t end = relative.find('/', at);
        if (end == std::string::npos)
            end = relative.size();
        if (at > 0)
            url += '/';
        url += percent_encoded(relative.substr(at, end - at));
        at = end + 1;
    }
    return url;
}

/* The walk's name in its documents' file state: this folder under this base URL. */
std::string walk_name(const std::string& real_root, const std::string& base_url)
{
    return sha256_hex(real_root + "\n" + base_url).substr(0, 16);
}

/* The options a file was filed with, in its file state. */
std::string filing_name(const std::string& source, const std::string& mime)
{
    return sha256_hex(source + "\n" + mime).substr(0, 16);
}

} // namespace

std::string filePathUrl(const std::string& path)
{
    const std::string normal = normal_path(path);
    if (normal[0] != '/')
        return normal;
    std::vector<std::string> currents;
    if (gchar* current = g_get_current_dir()) {
        currents.emplace_back(normal_path(current));
        g_free(current);
    }
    if (const char* pwd = std::getenv("PWD"); pwd != nullptr && pwd[0] == '/')
        currents.emplace_back(normal_path(pwd));
    for (const std::string& current : currents) {
        std::string rest;
        if (path_below(normal, current, &rest))
            return rest.empty() ? "." : rest;
    }
    return normal;
}

namespace {

/* readFileContent, refusing a file that does not lie inside the real folder
 * root (unless root is empty). */
bool read_file_inside(const std::string& path, const std::string& root, FileContent* content, std::string* reason,
                      const std::function<void(const std::string&, uint64_t)>& on_read)
{
    const auto cannot = [&](const char* what) {
        *reason = std::string(what) + std::strerror(errno);
        return false;
    };
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
#if defined(_WIN32)
        const int fd = open(path.c_str(), O_RDONLY | O_BINARY | O_NOINHERIT);
#else
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
#endif
        if (fd < 0)
            return cannot("cannot read the file: ");
        struct FdCloser {
            int fd;
            ~FdCloser() { close(fd); }
        } closer{fd};
        if (!descriptor_inside(fd, path, root)) {
            *reason = "is not read: it leads out of the folder";
            return false;
        }
        struct stat before;
        if (fstat(fd, &before) != 0)
            return cannot("cannot read the file: ");
        if (S_ISDIR(before.st_mode)) {
            *reason = "is a directory, not a file";
            return false;
        }
        if (S_ISREG(before.st_mode) && static_cast<uint64_t>(before.st_size) > kLargestDocument) {
            *reason = "is too large: the index takes documents under 4 GiB";
            return false;
        }
        content->text.clear();
        if (S_ISREG(before.st_mode))
            content->text.reserve(static_cast<size_t>(before.st_size));
        char chunk[1 << 16];
        for (;;) {
            const ssize_t got = read(fd, chunk, sizeof chunk);
            if (got == 0)
                break;
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                return cannot("cannot read the file: ");
            }
            content->text.append(chunk, static_cast<size_t>(got));
            if (content->text.size() > kLargestDocument) {
                *reason = "is too large: the index takes documents under 4 GiB";
                return false;
            }
        }
        if (on_read)
            on_read(path, content->text.size());
        struct stat after;
        if (fstat(fd, &after) != 0)
            return cannot("cannot read the file: ");
        content->size = static_cast<uint64_t>(after.st_size);
        const auto [seconds, nanoseconds] = modification_time(after);
        content->mtime_seconds = seconds;
        content->mtime_nanoseconds = nanoseconds;
        /* Only a regular file says how long it is; a pipe's bytes are whatever came. */
        const bool steady = !S_ISREG(before.st_mode) ||
                            (after.st_size == before.st_size && modification_time(after) == modification_time(before) &&
                             content->text.size() == static_cast<size_t>(after.st_size));
        if (steady)
            return true;
    }
    *reason = "changed while it was read, " + std::to_string(kReadAttempts) + " times: try again later";
    return false;
}

} // namespace

bool readFileContent(const std::string& path, FileContent* content, std::string* reason,
                     const std::function<void(const std::string&, uint64_t)>& on_read)
{
    return read_file_inside(path, std::string(), content, reason, on_read);
}

std::string fileMimeType(const std::string& path, const std::string& forced)
{
    if (!forced.empty())
        return forced;
    return is_html_name(path) ? "text/html" : "text/plain";
}

bool checkFileUrl(const std::string& url, std::string* reason)
{
    if (url.find('|') == std::string::npos)
        return true;
    *reason = "cannot be indexed under this path: a search would return it only up to its first '|'";
    return false;
}

bool checkFileText(const std::string& text, bool html, std::string* reason)
{
    if (text.empty()) {
        *reason = "is empty: there is nothing to index";
        return false;
    }
    if (const void* nul = std::memchr(text.data(), '\0', text.size())) {
        *reason = "is not valid text: it holds a NUL byte at offset " +
                  std::to_string(static_cast<const char*>(nul) - text.data()) + " (a binary file?)";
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

std::string fileDate(const std::string& text, bool html, int64_t mtime_seconds)
{
    if (html) {
        std::string date = articledb_util_html_meta_date(text.data(), text.size());
        gchar* trimmed = g_strstrip(g_strdup(date.c_str()));
        date = trimmed;
        g_free(trimmed);
        if (!date.empty() && date.find("\";") == std::string::npos &&
            articledb_rank_parse_date(date.c_str(), static_cast<u_int32_t>(date.size())) != ARTICLEDB_UNDATED)
            return date;
    }
    return std::to_string(mtime_seconds);
}

namespace {

/* One run of indexDirectory over a folder whose checks passed: files what
 * changed, removes what vanished, then leaves the trigram postings settled. */
class DirectoryRun {
public:
    DirectoryRun(LorviImpl& index, const char* directory, const std::string& real_root,
                 const DirectoryOptions& options, DirectoryReport* report)
        : index_(index), directory_(directory), root_(without_trailing_slash(directory)), real_root_(real_root),
          walk_(walk_name(real_root, options.base_url)), options_(options), report_(report),
          batches_(index, report), walker_(options, real_root)
    {
    }

    /* LORVI_OK, or the code of the failure that ended the run (the
     * instance's error says why). */
    int run()
    {
        ArticleStore* store = index_.sharedIndex()->store;
        if (int ret = read_filed_states(store, walk_, &filed_, &documents_before_); ret != 0)
            return describe(ret, "cannot read what the index holds of '%s'");
        walker_.walk(root_, "");
        report_->failed += walker_.failures();
        int status = file_walked();
        /* Only a whole walk knows what has vanished. */
        if (status == LORVI_OK && !report_->stopped && !options_.keep_missing)
            status = remove_vanished();
        if (status == LORVI_OK)
            status = batches_.commit(true);
        if (status == LORVI_OK)
            status = settle_trigrams(store);
        return status;
    }

private:
    static std::string without_trailing_slash(const std::string& directory)
    {
        return directory.size() > 1 && directory.back() == '/' ? directory.substr(0, directory.size() - 1)
                                                                : directory;
    }

    int describe(int ret, const char* format)
    {
        lorvi_error* failure = &index_.sharedIndex()->last_error;
        articledb_error_describe(failure, ret, format, directory_);
        return failure->code;
    }

    void fail(const std::string& path, const std::string& reason)
    {
        ++report_->failed;
        if (options_.on_failure)
            options_.on_failure(path, reason);
    }

    bool stop_asked()
    {
        if (options_.should_stop && options_.should_stop())
            report_->stopped = true;
        return report_->stopped;
    }

    /* Files each walked file that is new or changed. */
    int file_walked()
    {
        FileContent content;
        std::string reason;
        for (const WalkedFile& file : walker_.files()) {
            if (stop_asked())
                return LORVI_OK;
            const std::string url = joined_url(options_, root_, file.relative);
            seen_.insert(url); /* read or not, its document is not to be removed */
            if (!checkFileUrl(url, &reason)) {
                fail(file.path, reason);
                continue;
            }
            if (!read_file_inside(file.path, real_root_, &content, &reason, options_.on_read)) {
                fail(file.path, reason);
                continue;
            }
            const std::string mime = fileMimeType(file.relative, options_.mime);
            const FileState now{walk_, filing_name(options_.source, mime), content.size, content.mtime_seconds,
                                content.mtime_nanoseconds, sha256_hex(content.text)};
            const auto earlier = filed_.find(url);
            const bool known = earlier != filed_.end();
            if (known && earlier->second == now) {
                ++report_->unchanged;
                continue;
            }
            const bool html = g_ascii_strncasecmp(mime.c_str(), "text/html", 9) == 0;
            if (!checkFileText(content.text, html, &reason)) {
                fail(file.path, reason);
                continue;
            }
            if (int status = batches_.ensure_open(); status != LORVI_OK)
                return status;
            const std::string date = fileDate(content.text, html, content.mtime_seconds);
            DocumentProperties properties;
            properties.date = date.c_str();
            properties.source = options_.source.empty() ? nullptr : options_.source.c_str();
            const std::string state = now.text();
            if (index_.indexWith(url.c_str(), content.text.c_str(), mime.c_str(), &properties, state.c_str()) != 0) {
                if (endsTheRun(index_.errorCode()))
                    return index_.errorCode(); /* the open batch is undone with the run */
                fail(file.path, index_.errorMessage());
                continue;
            }
            if (known)
                batches_.note_changed(content.text.size());
            else
                batches_.note_added(content.text.size());
            if (int status = batches_.commit(false); status != LORVI_OK)
                return status;
        }
        return LORVI_OK;
    }

    /* Removes the documents this walk filed for files it did not meet, but
     * not those under a folder it could not read: they are not known to be
     * gone. */
    int remove_vanished()
    {
        std::vector<std::string> unreadable_prefixes;
        for (const std::string& relative : walker_.unreadable())
            unreadable_prefixes.push_back(relative.empty() ? std::string()
                                                           : joined_url(options_, root_, relative) + "/");
        std::vector<std::string> vanished;
        for (const auto& filed : filed_) {
            const std::string& url = filed.first;
            const bool unreadable =
                std::any_of(unreadable_prefixes.begin(), unreadable_prefixes.end(),
                            [&](const std::string& prefix) { return url.compare(0, prefix.size(), prefix) == 0; });
            if (seen_.count(url) == 0 && !unreadable)
                vanished.push_back(url);
        }
        std::sort(vanished.begin(), vanished.end());
        for (const std::string& url : vanished) {
            if (stop_asked())
                return LORVI_OK;
            if (int status = batches_.ensure_open(); status != LORVI_OK)
                return status;
            const int removed = index_.remove(url.c_str());
            if (removed == LORVI_OK)
                batches_.note_removed();
            else if (removed != LORVI_ERROR_NOT_FOUND)
                fail(url, std::string("cannot be removed: ") + lorvi_status_name(removed));
            if (int status = batches_.commit(false); status != LORVI_OK)
                return status;
        }
        return LORVI_OK;
    }

    int settle_trigrams(ArticleStore* store)
    {
        /* The trigram postings of what was filed wait in memory for a later
         * flush; a process that ends without filing them leaves the next
         * writer to find them again from the stored texts, which costs a
         * run that changes a few files more than the walk itself. */
        if (articledb_trigrams_pending_here(store)) {
            if (int ret = articledb_trigrams_flush(store, articledb_util_next_word); ret != 0)
                return describe(ret, "cannot file the word-trigram postings of '%s'");
        }
        /* A run that filed most of what the index holds (its first, say)
         * left its trigram postings in a few large segments, which the next
         * run to file anything would merge: 0.3 s for the 2,561 help pages,
         * several times that run's own work. They are merged into one now,
         * at a cost in proportion to what this run filed, so that later runs
         * that change a few files only merge their own small segments. */
        const uint64_t filed_now = report_->added + report_->changed;
        if (filed_now >= kMergeAfterDocuments && filed_now * 2 >= documents_before_ + report_->added) {
            guint64 dropped = 0; /* postings of removed pages, left out by the merge */
            if (int ret = articledb_trigrams_merge_all(store, &dropped); ret != 0)
                return describe(ret, "cannot merge the word-trigram postings of '%s'");
        }
        return LORVI_OK;
    }

    LorviImpl& index_;
    const char* directory_;
    const std::string root_;
    const std::string real_root_;
    const std::string walk_;
    const DirectoryOptions& options_;
    DirectoryReport* report_;
    RunBatches batches_;
    Walker walker_;
    std::unordered_map<std::string, FileState> filed_; /* this walk's documents, by URL */
    uint64_t documents_before_ = 0;
    std::unordered_set<std::string> seen_; /* URLs of the files met */
};

} // namespace

int indexDirectory(Lorvi& index, const char* directory, const DirectoryOptions& options, DirectoryReport* report)
{
    auto* impl = dynamic_cast<LorviImpl*>(&index);
    SharedIndex* shared = impl != nullptr ? impl->sharedIndex() : nullptr;
    if (shared == nullptr)
        return LORVI_ERROR_CLOSED;
    lorvi_error* failure = &shared->last_error;
    lorvi_error_clear(failure);
    if (report == nullptr || directory == nullptr)
        return lorvi_error_set(failure, LORVI_ERROR_ARGUMENT, "no %s was given",
                               report == nullptr ? "place for the report" : "folder");
    *report = DirectoryReport();
    const gint64 started = g_get_monotonic_time();
    if (!options.mime.empty() && g_ascii_strncasecmp(options.mime.c_str(), "text/html", 9) != 0 &&
        g_ascii_strncasecmp(options.mime.c_str(), "text/plain", 10) != 0)
        return lorvi_error_set(failure, LORVI_ERROR_ARGUMENT, "the MIME type '%s' is not text/plain or text/html",
                               options.mime.c_str());
    if (shared->batch != nullptr)
        return lorvi_error_set(failure, LORVI_ERROR_BUSY, "a batch is open: commit or abort it first");
    if (shared->store == nullptr && shared->reopen() != 0)
        return lorvi_error_set(failure, LORVI_ERROR_STORE, "the index could not be opened again");
    if (articledb_is_read_only(shared->store))
        return lorvi_error_set(failure, LORVI_ERROR_READ_ONLY, "the index is open read-only");
    struct stat info;
    if (stat(directory, &info) != 0)
        return lorvi_error_set(failure, LORVI_ERROR_ARGUMENT, "cannot read the folder '%s': %s", directory,
                               std::strerror(errno));
    if (!S_ISDIR(info.st_mode))
        return lorvi_error_set(failure, LORVI_ERROR_ARGUMENT, "'%s' is not a folder", directory);
    const std::string real_root = real_path(directory);
    if (real_root.empty())
        return lorvi_error_set(failure, LORVI_ERROR_ARGUMENT, "cannot resolve the folder '%s': %s", directory,
                               std::strerror(errno));

    const int status = DirectoryRun(*impl, directory, real_root, options, report).run();
    report->seconds = (g_get_monotonic_time() - started) / 1e6;
    if (status != LORVI_OK && failure->code == LORVI_OK)
        lorvi_error_set(failure, status, "the walk of '%s' stopped: %s", directory, lorvi_status_name(status));
    return status;
}

} // namespace lorvi
} // namespace varnu
