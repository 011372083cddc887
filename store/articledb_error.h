/* articledb_error.h: the store's results as the library's named errors, and
 * the database engine's own diagnostics routed to the message channel. */
#ifndef ARTICLEDB_ERROR_H
#define ARTICLEDB_ERROR_H

#include <db.h>

#include "platform/lorvi_error.h"

/* The lorvi_status for a result of the store: a Berkeley DB code, an errno
 * value, or one of the ARTICLEDB_ codes that leave the store's opening, check
 * or backup (the small positive ones of its reads share numbers with errno
 * values and are taken as those). 0 gives LORVI_OK. */
int articledb_error_status(int code);

/* What a store result means, in a few English words ("the file system is
 * full"); static text. */
const char* articledb_error_reason(int code);

/* Fills error with the status of code and the message "ACTION: REASON",
 * where ACTION is the printf-style text (e.g. "cannot index 'a.txt'"); when
 * the engine explained the failure on this thread since
 * articledb_error_forget, its words follow in parentheses. Returns the status. */
int articledb_error_describe(lorvi_error* error, int code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

/* Forgets the engine's last explanation on this thread: call it before an
 * operation whose failure articledb_error_describe will describe. */
void articledb_error_forget(void);

/* While set (not null), the engine's error messages on this thread also go to
 * collect: a check gathers what verification found. */
void articledb_error_collect(void (*collect)(const char* message, void* context), void* context);

/* Passes message to this thread's collector, when one is set. */
void articledb_error_report_collected(const char* message);

/* Routes an environment's error and informational messages to the message
 * channel (and remembers the last error for articledb_error_describe). */
void articledb_error_route(DB_ENV* env);

#endif
