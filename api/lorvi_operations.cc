/* lorvi_operations.cc: the public calls of varnu/operations.h over the store:
 * hot backup and check. (The message callback lives in platform/, openIndex
 * beside the classes in lorvi.cc.) */
#include "varnu/operations.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/lorvi_error.h"
#include "store/articledb.h"
#include "store/articledb_error.h"

namespace {

// Copies the error into the caller's buffer and returns its code, so each exit of both calls below
// goes through here. A null message or a zero capacity skips the copy. snprintf cuts a long text
// to fit: a capacity of 16 keeps at most 15 characters and the ending null.
int finish(const lorvi_error& error, char* message, size_t capacity)
{
    if (message != nullptr && capacity > 0)
        std::snprintf(message, capacity, "%s", error.message);
    return error.code;
}

// True only for a regular file; stat follows a symbolic link to one. A failed stat gives false
// whatever the cause, so a caller that must tell causes apart has to look for itself.
bool holds_index(const char* directory)
{
    struct stat info;
    return stat((std::string(directory) + "/lorvi.index").c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

} // namespace

// Checks its arguments, then the source, before the store module is called. On success error stays
// as it was initialised, so the result is 0.
int lorvi_backup(const char* directory, const char* destination, char* message, size_t capacity)
{
    lorvi_error error = {};
    articledb_error_forget();
    if (directory == nullptr || destination == nullptr) {
        lorvi_error_set(&error, LORVI_ERROR_ARGUMENT, "the index directory and the destination must be given");
        return finish(error, message, capacity);
    }
    if (!holds_index(directory)) {
        lorvi_error_set(&error, LORVI_ERROR_NO_INDEX, "cannot back up '%s': the directory holds no index",
                        directory);
        return finish(error, message, capacity);
    }
    int ret = articledb_backup(directory, destination);
    // An existing destination counts as a wrong argument, not as a store failure, so it gets its
    // own code and wording.
    if (ret == EEXIST)
        lorvi_error_set(&error, LORVI_ERROR_ARGUMENT, "cannot back up '%s': '%s' exists already", directory,
                        destination);
    else if (ret != 0)
        articledb_error_describe(&error, ret, "cannot back up '%s' to '%s'", directory, destination);
    return finish(error, message, capacity);
}

int lorvi_check(const char* directory, lorvi_check_report report, void* context, char* message, size_t capacity)
{
    lorvi_error error = {};
    articledb_error_forget();
    if (directory == nullptr) {
        lorvi_error_set(&error, LORVI_ERROR_ARGUMENT, "no index directory was given");
        return finish(error, message, capacity);
    }
    if (!holds_index(directory)) {
        struct stat info;
        if (stat(directory, &info) != 0 && errno == EACCES)
            lorvi_error_set(&error, LORVI_ERROR_PERMISSION, "cannot check '%s': permission denied", directory);
        else
            lorvi_error_set(&error, LORVI_ERROR_NO_INDEX, "'%s' holds no index", directory);
        return finish(error, message, capacity);
    }
    ArticleStore* store = articledb_store_new();
    if (store == nullptr) {
        lorvi_error_set(&error, LORVI_ERROR_NO_MEMORY, "cannot check '%s': out of memory", directory);
        return finish(error, message, capacity);
    }
    int ret = articledb_create(store, directory, FALSE);
    // Only these four codes lead to a second try; another failure keeps its code and is described
    // below.
    if (ret == EACCES || ret == EPERM || ret == EROFS || ret == ENOSPC) {
        /* An account that may only read the index checks it as it lies, and
         * so does anybody while the disk is too full for a writer's regions. */
        articledb_close(store);
        store = articledb_store_new();
        // Without a new store ret becomes ENOMEM, which leads into the failure branch and keeps a
        // null store from articledb_check.
        ret = store != nullptr ? articledb_open_read_only(store, directory) : ENOMEM;
    }
    if (ret != 0) {
        articledb_error_describe(&error, ret, "cannot check '%s'", directory);
        /* An index that does not even open is damaged, unless this account
         * may not open it or the system failed. */
        if (error.code == LORVI_ERROR_STORE || error.code == LORVI_ERROR_CORRUPT) {
            // The new message quotes the old one, so the old one is copied before lorvi_error_set
            // overwrites error.
            lorvi_error opened = error;
            lorvi_error_set(&error, LORVI_ERROR_CORRUPT, "the index in '%s' is damaged: it does not open (%s)",
                            directory, opened.message);
            // articledb_check does not run on this path, so the callback hears of the damage from
            // here.
            if (report != nullptr)
                report(error.message, context);
        }
    } else {
        // Three outcomes: 0 leaves error untouched, ARTICLEDB_DAMAGED becomes LORVI_ERROR_CORRUPT,
        // and another code means the check itself failed.
        ret = articledb_check(store, report, context);
        if (ret == ARTICLEDB_DAMAGED)
            lorvi_error_set(&error, LORVI_ERROR_CORRUPT, "the index in '%s' is damaged", directory);
        else if (ret != 0)
            articledb_error_describe(&error, ret, "cannot check '%s'", directory);
    }
    articledb_close(store);
    return finish(error, message, capacity);
}
