/* varnu/operations.h: running an index as a service runs it: where the
 * library's messages go, opening with options (read-only, durable commits),
 * consistent copies of a live index, and a check of an index's soundness.
 * Plain C calls, so that every binding reaches them the same way. */
#ifndef VARNU_OPERATIONS_H
#define VARNU_OPERATIONS_H

#include <stddef.h>

#include "status.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Messages ----
 * The library prints nothing by itself. What it has to say besides its
 * results (the database engine's diagnostics, recovery after a dead process)
 * goes to the callback set here, from whichever thread says it; without one,
 * to standard error when the environment variable LORVI_MESSAGES is "stderr",
 * else nowhere. code is a lorvi_status (LORVI_OK for a plain note); message
 * is English, without a trailing newline, valid during the call only. */
typedef void (*lorvi_message_callback)(int code, const char* message, void* context);

/* Sets (or, with null, removes) the process's message callback. */
LORVI_EXPORT void lorvi_set_message_callback(lorvi_message_callback callback, void* context);

/* ---- Options of an open instance (varnu::lorvi::openIndex) ---- */
enum lorvi_open_option {
    /* Every commit is forced to the disk before index() returns: a document
     * indexed survives a power cut, not only the death of the process. */
    LORVI_OPEN_DURABLE = 1,
    /* Open for searching only, writing nothing into the directory: works for
     * an account that may only read the index, while no writer has it open.
     * index() then fails with LORVI_ERROR_READ_ONLY. An index that cannot be
     * opened for writing for lack of permission is opened this way anyway. */
    LORVI_OPEN_READ_ONLY = 2,
    /* Makes a new index in a directory that holds other files. Without it
     * such a directory is refused with LORVI_ERROR_NOT_AN_INDEX, so that a
     * mistyped path adds no index files to a folder of documents. */
    LORVI_OPEN_CREATE_IN_EXISTING = 4,
};

/* ---- Hot backup ----
 * Copies the index in directory into destination, which must not exist, while
 * writers and readers may go on using the index: the database file first,
 * then the log files, then the copy is recovered on its own, so that it holds
 * every document committed before the copy of the logs ended. The copy is
 * made in a temporary directory beside destination and renamed to it at the
 * end, so destination appears complete or not at all. Restoring is opening
 * destination (or moving it where the index was). Returns LORVI_OK or a
 * lorvi_status; message (capacity bytes, may be null) receives an English
 * explanation, "" on success. */
LORVI_EXPORT int lorvi_backup(const char* directory, const char* destination, char* message, size_t capacity);

/* ---- Check ----
 * Verifies every database of the index in directory (its page structure) and
 * what refers to what between them. Each damage found is passed to report
 * (which may be null) as one English line. Returns LORVI_OK when the index is
 * sound, LORVI_ERROR_CORRUPT when damage was found, LORVI_ERROR_NO_INDEX when
 * directory holds no index, or another lorvi_status when it could not be
 * checked (message says why). Writers of this library wait while it runs. */
typedef void (*lorvi_check_report)(const char* damage, void* context);
LORVI_EXPORT int lorvi_check(const char* directory, lorvi_check_report report, void* context, char* message,
                             size_t capacity);

#ifdef __cplusplus
}

namespace varnu {
namespace lorvi {

class Lorvi;

/* As Lorvi::createInstance(directory), with options, a combination of
 * lorvi_open_option values. The caller owns the instance. */
LORVI_EXPORT Lorvi* openIndex(const char* directory, unsigned options);

} // namespace lorvi
} // namespace varnu
#endif

#endif
