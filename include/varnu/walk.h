/* varnu/walk.h: a folder of pages kept in step with an index: every page
 * under it filed under its web address (or its path), with its title, date
 * and source, and each later run filing only what changed, added or vanished.
 * Also the pieces that filing one file by its path is made of. */
#ifndef VARNU_WALK_H
#define VARNU_WALK_H

#include <stdint.h>
#include <functional>
#include <string>
#include <vector>

#include "lorvi.h"

namespace varnu {
namespace lorvi {

/* What indexDirectory files and how. */
struct DirectoryOptions {
    /* Prefix of every file's URL, followed by the file's path below the
     * directory with each segment percent-encoded (RFC 3986: what is not
     * unreserved or a sub-delimiter, ':' or '@'); a '/' is put between them
     * when it does not end with one. Empty: a file's URL is the directory's
     * path joined with the file's, as filePathUrl gives it. */
    std::string base_url;
    /* The source property of every document filed ("" for none). */
    std::string source;
    /* Files are chosen by name: *.html and *.htm (taken as HTML) and *.txt
     * (plain text), ignoring case, and any file that an include glob
     * matches (as HTML when its name says so, else as plain text), but none
     * that an exclude glob matches. A glob holding '/' is matched against
     * the path below the directory, any other against the name alone; '*'
     * and '?' match '/' too. A folder that an exclude glob matches is not
     * entered. Names beginning with '.' (files and folders) are skipped. */
    std::vector<std::string> include;
    std::vector<std::string> exclude;
    /* "text/plain" or "text/html" for every file chosen, instead of by name. */
    std::string mime;
    /* Leave the documents of vanished files in the index. */
    bool keep_missing = false;
    /* Called with a file's (or folder's) path and an English reason each
     * time one cannot be filed; the run goes on with the next. */
    std::function<void(const std::string& path, const std::string& reason)> on_failure;
    /* Called with a file's path and size once its bytes are read, before
     * they are compared with the file on disk again (a file that changed
     * meanwhile is read again). */
    std::function<void(const std::string& path, uint64_t bytes)> on_read;
    /* Asked between files: true ends the run early, leaving what it filed
     * committed and removing nothing. */
    std::function<bool()> should_stop;
};

/* What a run of indexDirectory did. */
struct DirectoryReport {
    uint64_t added = 0;     /* files filed that this walk had not filed before */
    uint64_t changed = 0;   /* files whose size, time or content changed, filed again */
    uint64_t removed = 0;   /* documents of vanished files taken out */
    uint64_t unchanged = 0; /* files left as they were filed */
    uint64_t failed = 0;    /* files and folders that could not be read or filed */
    double seconds = 0;
    bool stopped = false;   /* should_stop ended the run early */
};

/* Files every chosen file under directory (recursively) into index, in
 * batches (Lorvi::beginBatch), each document carrying the file's size,
 * modification time and content hash and the walk it belongs to (this
 * directory's real path and options.base_url). A file whose size, time and
 * hash are those filed is left alone, one that differs is filed again, and
 * unless options.keep_missing every document that this walk filed for a
 * file that is no longer there is removed (not those of folders that could
 * not be read). HTML pages keep their titles; a document's date is its
 * page's <meta> date (fileDate), else the file's modification time.
 * Symbolic links are followed only when what they point to lies inside
 * directory, and not to a folder the walk is inside (a loop); a file or
 * folder reached by a link is filed under the link's path as well.
 * A killed run leaves the batches it committed; the next run files the
 * rest and removes what the killed one had not.
 * LORVI_OK when the walk was made (report says how each file went, and
 * report->failed may be non-zero); LORVI_ERROR_ARGUMENT when directory is
 * not a readable folder, options.mime is unsupported or report is null;
 * LORVI_ERROR_CLOSED, LORVI_ERROR_READ_ONLY, LORVI_ERROR_BUSY while a batch
 * is open, or the store's failure, when nothing more could be done
 * (Lorvi::errorMessage says why); a file that could not be filed for a
 * failure that endsTheRun ends the run with that failure, its batch undone. */
LORVI_EXPORT int indexDirectory(Lorvi& index, const char* directory, const DirectoryOptions& options,
                                DirectoryReport* report);

/* Whether a document that could not be indexed for status means that no
 * later one can be either: a full disk, an index this account may not write,
 * a damaged index, a failing disk. A run over many files stops at the first
 * such failure instead of naming every file left. */
inline bool endsTheRun(int status)
{
    return status == LORVI_ERROR_NO_SPACE || status == LORVI_ERROR_READ_ONLY || status == LORVI_ERROR_PERMISSION ||
           status == LORVI_ERROR_CORRUPT || status == LORVI_ERROR_IO;
}

/* The URL that a file's path is filed under without a base URL: the path
 * with "." segments, ".." segments that follow a name, and doubled slashes
 * taken out, so that "etxe.txt", "./etxe.txt" and "a/../etxe.txt" are one.
 * An absolute path that lies under the current directory (as the system or
 * $PWD names it) becomes relative to it, so that it names the same document
 * as the relative path given from there. */
LORVI_EXPORT std::string filePathUrl(const std::string& path);

/* The MIME type a file is indexed as: forced when it is not empty, else
 * "text/html" for a name ending in .html or .htm (in any case), else
 * "text/plain". */
LORVI_EXPORT std::string fileMimeType(const std::string& path, const std::string& forced);

/* Whether url can be filed as it is: a search returns a URL only up to its
 * first '|', so one holding '|' is refused, with *reason saying why. */
LORVI_EXPORT bool checkFileUrl(const std::string& url, std::string* reason);

/* A file's bytes and what the system said of it when they were read. */
struct FileContent {
    std::string text;
    uint64_t size = 0;
    int64_t mtime_seconds = 0;
    int64_t mtime_nanoseconds = 0;
};

/* Reads the regular file at path whole into *content, checking that it did
 * not change while it was read (its size and time before and after); a
 * file that did is read again, a few times. on_read (may be empty) is
 * called after each read. On failure false, with an English reason in
 * *reason worded to follow "PATH: ". */
LORVI_EXPORT bool readFileContent(const std::string& path, FileContent* content, std::string* reason,
                                  const std::function<void(const std::string&, uint64_t)>& on_read = {});

/* Whether text can be filed as it is: not empty, without a NUL byte, and
 * UTF-8 unless html (a page declares its own character set). On false an
 * English reason in *reason worded to follow "PATH: ". */
LORVI_EXPORT bool checkFileText(const std::string& text, bool html, std::string* reason);

/* The date property of a file's document: the <meta> date of an HTML page
 * (article:published_time, date, dcterms.modified) when it is readable,
 * else mtime_seconds as Unix seconds. */
LORVI_EXPORT std::string fileDate(const std::string& text, bool html, int64_t mtime_seconds);

} // namespace lorvi
} // namespace varnu

#endif
