/* lorvi_error.h: a failure as a value: a named code (varnu/status.h) and an
 * English message that says what happened, with no source file or line. Code
 * that may fail fills one of these for its caller instead of printing. */
#ifndef LORVI_ERROR_H
#define LORVI_ERROR_H

#include "varnu/status.h"

enum { LORVI_ERROR_MESSAGE_CAPACITY = 512 };

/* Owned by whoever declares it; zero-initialised means no error. */
typedef struct lorvi_error {
    int code;                                    /* a lorvi_status */
    char message[LORVI_ERROR_MESSAGE_CAPACITY];  /* NUL-terminated, "" with LORVI_OK */
} lorvi_error;

/* Sets error (which may be null: then nothing happens) to code and the
 * printf-style message, cut to fit. Returns code, so that a failing path can
 * end with "return lorvi_error_set(...)". */
int lorvi_error_set(lorvi_error* error, int code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

/* Back to LORVI_OK and an empty message. error may be null. */
void lorvi_error_clear(lorvi_error* error);

/* The lorvi_status for an errno value from the operating system: ENOSPC and
 * EDQUOT give LORVI_ERROR_NO_SPACE, EACCES and EPERM LORVI_ERROR_PERMISSION,
 * EROFS LORVI_ERROR_READ_ONLY, ENOMEM LORVI_ERROR_NO_MEMORY, EIO
 * LORVI_ERROR_IO, anything else fallback. */
int lorvi_error_from_errno(int errno_value, int fallback);

#endif
