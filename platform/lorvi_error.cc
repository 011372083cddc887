/* lorvi_error.cc: filling error values, and the names of the result codes. */
#include "lorvi_error.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

// Turns failures into plain values: a status becomes the spelling of its constant, an errno value
// becomes a status, and a caller's error record is filled or emptied in place. Nothing is
// allocated or remembered between calls, and the names returned are string literals that must not
// be freed.
const char* lorvi_status_name(int status)
{
    // The switch is over a plain int, so compilers give no missing-case warning: a new status
    // without a line here comes out as the unknown name.
    switch (status) {
    case LORVI_OK: return "LORVI_OK";
    case LORVI_ERROR_ARGUMENT: return "LORVI_ERROR_ARGUMENT";
    case LORVI_ERROR_UNSUPPORTED_MIME: return "LORVI_ERROR_UNSUPPORTED_MIME";
    case LORVI_ERROR_NO_TEXT: return "LORVI_ERROR_NO_TEXT";
    case LORVI_ERROR_CHARSET: return "LORVI_ERROR_CHARSET";
    case LORVI_ERROR_QUERY_SYNTAX: return "LORVI_ERROR_QUERY_SYNTAX";
    case LORVI_ERROR_NOT_FOUND: return "LORVI_ERROR_NOT_FOUND";
    case LORVI_ERROR_NO_INDEX: return "LORVI_ERROR_NO_INDEX";
    case LORVI_ERROR_PERMISSION: return "LORVI_ERROR_PERMISSION";
    case LORVI_ERROR_NO_SPACE: return "LORVI_ERROR_NO_SPACE";
    case LORVI_ERROR_IO: return "LORVI_ERROR_IO";
    case LORVI_ERROR_CORRUPT: return "LORVI_ERROR_CORRUPT";
    case LORVI_ERROR_STORE: return "LORVI_ERROR_STORE";
    case LORVI_ERROR_LEMMATIZER: return "LORVI_ERROR_LEMMATIZER";
    case LORVI_ERROR_CLOSED: return "LORVI_ERROR_CLOSED";
    case LORVI_ERROR_NO_MEMORY: return "LORVI_ERROR_NO_MEMORY";
    case LORVI_ERROR_READ_ONLY: return "LORVI_ERROR_READ_ONLY";
    case LORVI_ERROR_LIMIT: return "LORVI_ERROR_LIMIT";
    case LORVI_ERROR_BUSY: return "LORVI_ERROR_BUSY";
    case LORVI_ERROR_NOT_AN_INDEX: return "LORVI_ERROR_NOT_AN_INDEX";
    }
    return "LORVI_ERROR_UNKNOWN";
}

// No argument may point into error->message, because vsnprintf would read the buffer it is
// writing.
int lorvi_error_set(lorvi_error* error, int code, const char* format, ...)
{
    if (error == nullptr)
        return code;
    // Stored before formatting, so the code stands even when formatting fails and the message is
    // left empty.
    error->code = code;
    va_list arguments;
    va_start(arguments, format);
    /* vsnprintf cuts to the capacity and always terminates. */
    if (vsnprintf(error->message, sizeof error->message, format, arguments) < 0)
        error->message[0] = '\0';
    va_end(arguments);
    return code;
}

void lorvi_error_clear(lorvi_error* error)
{
    if (error == nullptr)
        return;
    // Only the first message byte is reset; older text stays behind it.
    error->code = LORVI_OK;
    error->message[0] = '\0';
}

int lorvi_error_from_errno(int errno_value, int fallback)
{
    switch (errno_value) {
    case ENOSPC:
#ifdef EDQUOT
    // Guarded because not every platform defines this value.
    case EDQUOT:
#endif
        return LORVI_ERROR_NO_SPACE;
    case EACCES:
    case EPERM:
        return LORVI_ERROR_PERMISSION;
    case EROFS:
        return LORVI_ERROR_READ_ONLY;
    case ENOMEM:
        return LORVI_ERROR_NO_MEMORY;
    case EIO:
        return LORVI_ERROR_IO;
    }
    // Zero lands here too: (0, LORVI_ERROR_IO) gives LORVI_ERROR_IO, so call this only after a
    // failure.
    return fallback;
}
