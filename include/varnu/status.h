/* varnu/status.h: the named result codes of the library's newer calls, one
 * vocabulary for every interface (C++, Python, Java, C#, the CLI). The numbers
 * are stable: bindings and stored logs may rely on them. They are kept apart
 * from errno and Berkeley DB codes, which never reach a caller as such. */
#ifndef VARNU_STATUS_H
#define VARNU_STATUS_H

/* The mark of the library's exported calls; on Windows a program linked
 * with the static core (LORVI_STATIC, as the project's tests and tool are)
 * imports nothing. */
#ifndef LORVI_EXPORT
#  if defined(_WIN32)
#    if defined(LORVI_BUILDING_LIBRARY)
#      define LORVI_EXPORT __declspec(dllexport)
#    elif defined(LORVI_STATIC)
#      define LORVI_EXPORT
#    else
#      define LORVI_EXPORT __declspec(dllimport)
#    endif
#  else
#    define LORVI_EXPORT __attribute__((visibility("default")))
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum lorvi_status {
    LORVI_OK = 0,
    LORVI_ERROR_ARGUMENT = 1,         /* an argument is missing, empty or malformed */
    LORVI_ERROR_UNSUPPORTED_MIME = 2, /* a MIME type other than text/plain or text/html */
    LORVI_ERROR_NO_TEXT = 3,          /* the document holds no visible text */
    LORVI_ERROR_CHARSET = 4,          /* the text is in a character set that cannot be read */
    LORVI_ERROR_QUERY_SYNTAX = 5,     /* the query is malformed */
    LORVI_ERROR_NOT_FOUND = 6,        /* no document has that URL */
    LORVI_ERROR_NO_INDEX = 7,         /* the directory holds no index */
    LORVI_ERROR_PERMISSION = 8,       /* the index files may not be read or written */
    LORVI_ERROR_NO_SPACE = 9,         /* the file system is full */
    LORVI_ERROR_IO = 10,              /* the operating system reported an I/O error */
    LORVI_ERROR_CORRUPT = 11,         /* the index files are damaged */
    LORVI_ERROR_STORE = 12,           /* any other failure of the database engine */
    LORVI_ERROR_LEMMATIZER = 13,      /* the transducer could not be loaded */
    LORVI_ERROR_CLOSED = 14,          /* the instance or iterator is closed */
    LORVI_ERROR_NO_MEMORY = 15,       /* an allocation failed */
    LORVI_ERROR_READ_ONLY = 16,       /* a write through a read-only instance */
    LORVI_ERROR_LIMIT = 17,           /* a bound was passed (query length, prefix expansion) */
    LORVI_ERROR_BUSY = 18,            /* the instance's open batch must end first */
    LORVI_ERROR_NOT_AN_INDEX = 19,    /* the directory holds other files and no index */
};

/* The code's name, such as "LORVI_ERROR_NO_SPACE"; "LORVI_ERROR_UNKNOWN" for
 * a number outside the list. The string is static. */
LORVI_EXPORT const char* lorvi_status_name(int status);

#ifdef __cplusplus
}
#endif

#endif
