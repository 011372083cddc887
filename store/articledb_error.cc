/* articledb_error.cc: from Berkeley DB codes, errno values and the store's own
 * codes to named errors with English messages. */
#include "articledb_error.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "articledb.h"
#include "articledb_io.h"
#include "platform/lorvi_message.h"

namespace {

/* The engine's last error message on this thread, without its "BDBnnnn "
 * number. */
thread_local char last_engine_message[LORVI_ERROR_MESSAGE_CAPACITY];
thread_local void (*collector)(const char*, void*) = nullptr;
thread_local void* collector_context = nullptr;
/* The count of region files that could not grow for lack of room when this
 * thread last called articledb_error_forget. */
thread_local int region_space_failures_before = 0;
/* Pages whose checksum failed in this process, and the count when this
 * thread last called articledb_error_forget: the engine answers such a page
 * with DB_RUNRECOVERY, which then means damage. */
std::atomic<int> checksum_failures{0};
thread_local int checksum_failures_before = 0;
/* Set once this thread's engine message names a page that failed its
 * checksum: what the engine says after it (the page could not be read, the
 * recovery step failed, the panic, the regions of the failed open cannot be
 * joined to remove them) only follows from it. Cleared with the message, and
 * once the failure has been described. */
thread_local bool message_names_cause = false;

// Strips a number only at the very start and returns a pointer into the same buffer, so the result
// lives no longer than message.
const char* without_number(const char* message)
{
    /* Berkeley DB numbers its messages "BDB2506 file ..."; the number says
     * nothing to a reader. */
    if (std::strncmp(message, "BDB", 3) == 0) {
        const char* p = message + 3;
        while (*p >= '0' && *p <= '9')
            ++p;
        // At least one digit and a following space are required: "BDB2506 file x" gives "file x",
        // while "BDB: x" and "BDB2506" come back unchanged.
        if (p > message + 3 && *p == ' ')
            return p + 1;
    }
    return message;
}

/* The message without any "BDBnnnn " number, wherever the engine put one
 * (it also quotes its own error texts after a colon). */
std::string without_numbers(const char* message)
{
    std::string text;
    for (const char* p = message; *p != '\0';) {
        const char* rest = without_number(p);
        // A number counts only at the start or after a space, so "xBDB12 y" keeps its text. In
        // "BDB0001 open: BDB0002 bad" both go, leaving "open: bad". The loop goes round again
        // without copying because another number, or the end of the text, may follow directly.
        if (rest != p && (p == message || p[-1] == ' ')) {
            p = rest;
            continue;
        }
        text += *p++;
    }
    return text;
}

/* The engine names the files it failed on; its region files ("__db.001")
 * mean nothing to a reader and are named for what they are. A name is the
 * run of characters up to a space, a colon or a comma. */
std::string without_region_names(const std::string& message)
{
    std::string text;
    size_t from = 0;
    for (size_t found; (found = message.find("__db.", from)) != std::string::npos;) {
        size_t start = found;
        while (start > from && message[start - 1] != ' ' && message[start - 1] != '(' && message[start - 1] != '"')
            --start;
        size_t end = found;
        while (end < message.size() && message[end] != ' ' && message[end] != ':' && message[end] != ',' &&
               message[end] != ')' && message[end] != '"')
            ++end;
        text.append(message, from, start - from);
        text += "the index's shared region file";
        from = end;
    }
    text.append(message, from, std::string::npos);
    return text;
}

/* Whether the engine's message, plain, is only an aftermath of the failure
 * the message kept so far describes. An open that fails after it made the
 * regions removes them, and first tries to join them, which it cannot, as
 * they were never completed: "unable to join the environment" follows every
 * such failure (a recovery that met a damaged page, say), and taken for the
 * reason it blamed the shared regions. */
bool keeps_earlier_message(const std::string& plain, bool checksum_error)
{
    if (last_engine_message[0] == '\0' || checksum_error)
        return false;
    return message_names_cause || plain.find("unable to join the environment") != std::string::npos;
}

void engine_error(const DB_ENV* /*env*/, const char* /*prefix*/, const char* message)
{
    if (message == nullptr)
        return;
    const std::string plain = without_region_names(without_numbers(message));
    const bool checksum_error = plain.find("checksum error") != std::string::npos;
    if (checksum_error)
        checksum_failures.fetch_add(1);
    const char* text = plain.c_str();
    /* An aftermath is still said to the host and the collector, only not
     * taken for the reason of the failure. */
    if (!keeps_earlier_message(plain, checksum_error)) {
        std::snprintf(last_engine_message, sizeof last_engine_message, "%s", text);
        message_names_cause = checksum_error;
    }
    if (collector != nullptr)
        collector(text, collector_context);
    lorvi_message_emit(LORVI_ERROR_STORE, "database engine: %s", text);
}

void engine_note(const DB_ENV* /*env*/, const char* message)
{
    if (message != nullptr)
        lorvi_message_emit(LORVI_OK, "database engine: %s", without_region_names(without_number(message)).c_str());
}

} // namespace

int articledb_error_status(int code)
{
    switch (code) {
    case 0:
        return LORVI_OK;
    case ARTICLEDB_CANNOT_CREATE_DIRECTORY:
        return LORVI_ERROR_NO_INDEX;
    case ARTICLEDB_WRITER_PRESENT:
        return LORVI_ERROR_PERMISSION;
    case ARTICLEDB_NEEDS_RECOVERY:
        return LORVI_ERROR_STORE;
    case ARTICLEDB_READ_ONLY:
    case ARTICLEDB_NO_WRITE_DIRECTORY:
    case ARTICLEDB_NO_WRITE_FILES:
        return LORVI_ERROR_READ_ONLY;
    case ARTICLEDB_NOT_AN_INDEX:
        return LORVI_ERROR_NOT_AN_INDEX;
    case ARTICLEDB_TEXT_DAMAGED:
    case ARTICLEDB_DAMAGED:
        return LORVI_ERROR_CORRUPT;
    case DB_NOTFOUND:
        return LORVI_ERROR_NOT_FOUND;
    case ARTICLEDB_FILE_CUT_SHORT:
    case DB_VERIFY_BAD:
    case DB_PAGE_NOTFOUND:
    case DB_SECONDARY_BAD:
        return LORVI_ERROR_CORRUPT;
    case ENOENT:
    case ENOTDIR:
        return LORVI_ERROR_NO_INDEX;
    }
    return lorvi_error_from_errno(code, LORVI_ERROR_STORE);
}

const char* articledb_error_reason(int code)
{
    switch (code) {
    case 0:
        return "no error";
    case ARTICLEDB_CANNOT_CREATE_DIRECTORY:
        return "the directory cannot be created";
    case ARTICLEDB_WRITER_PRESENT:
        return "this account may only read the index, and another process has it open to write; an "
               "account that may only read can search an index while no writer has it open, or "
               "joins writers when it may write the index's region files (see the README)";
    case ARTICLEDB_NEEDS_RECOVERY:
        return "the index was left open by a process that died, and this account may only read it; "
               "it is recovered the next time an account that may write it opens it";
    case ARTICLEDB_READ_ONLY:
        return "the index is open read-only";
    case ARTICLEDB_NO_WRITE_DIRECTORY:
        return "this account may not write the index directory, so the index is open to read only";
    case ARTICLEDB_NO_WRITE_FILES:
        return "this account may not write the index's files, so the index is open to read only";
    case ARTICLEDB_NOT_AN_INDEX:
        return "the directory holds other files and no index (to make one there all the same, ask for it: "
               "'lorvi index --create-in-existing', or the option LORVI_OPEN_CREATE_IN_EXISTING)";
    case ARTICLEDB_DAMAGED:
    case ARTICLEDB_TEXT_DAMAGED:
    case DB_VERIFY_BAD:
    case DB_PAGE_NOTFOUND:
    case DB_SECONDARY_BAD:
        return "the index files are damaged; 'lorvi check' tells what is wrong, and restoring the index "
               "from a backup mends it";
    case DB_NOTFOUND:
        return "no such record";
    case ARTICLEDB_FILE_CUT_SHORT:
        return "the database file is cut short (a full disk or a broken copy); 'lorvi check' tells what is "
               "wrong, and restoring the index from a backup mends it";
    case DB_RUNRECOVERY:
        return "a process died while it used the index, or the disk failed; close every program "
               "that uses the index and open it again";
    case DB_LOCK_DEADLOCK:
    case DB_LOCK_NOTGRANTED:
        return "another writer kept the records busy";
    case DB_VERSION_MISMATCH:
        return "the index was made by another version of the database engine";
    case DB_REP_HANDLE_DEAD:
    case DB_OLD_VERSION:
        return "the database engine refused the index files";
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
        return "the disk is full (its file system has no room left)";
    case EACCES:
    case EPERM:
        return "permission denied: this account may not read or write the index's files";
    case EROFS:
        return "the file system is read-only";
    case ENOMEM:
        return "out of memory";
    case EIO:
        return "an input/output error";
    case ENOENT:
        return "no such file or directory";
    case ENOTDIR:
        return "a part of the path is not a directory";
    case EINVAL:
        return "the database engine refused an argument or the index files";
    case EAGAIN:
        return "a resource was temporarily unavailable";
    }
    return "the database engine failed";
}

int articledb_error_describe(lorvi_error* error, int code, const char* format, ...)
{
    /* The engine reports a region it could not grow as out of memory. */
    if ((code == ENOMEM || code == DB_RUNRECOVERY) &&
        articledb_io_region_space_failures() > region_space_failures_before)
        code = ENOSPC;
    const bool checksum_failed = checksum_failures.load() > checksum_failures_before;
    if ((code == DB_RUNRECOVERY || code == EINVAL) && checksum_failed)
        code = ARTICLEDB_DAMAGED;
    /* This failure is told: the engine's messages of a later one on this
     * thread are that one's own. */
    message_names_cause = false;
    const int status = articledb_error_status(code);
    if (error == nullptr)
        return status;
    char action[LORVI_ERROR_MESSAGE_CAPACITY];
    va_list arguments;
    va_start(arguments, format);
    if (std::vsnprintf(action, sizeof action, format, arguments) < 0)
        action[0] = '\0';
    va_end(arguments);
    /* The engine's panic after a damaged page adds nothing to the damage. */
    const bool says_more = status != LORVI_ERROR_NO_SPACE && status != LORVI_ERROR_PERMISSION &&
                           std::strstr(last_engine_message, "PANIC") == nullptr;
    if (last_engine_message[0] != '\0' && says_more)
        return lorvi_error_set(error, status, "%s: %s (%s)", action, articledb_error_reason(code),
                               last_engine_message);
    return lorvi_error_set(error, status, "%s: %s", action, articledb_error_reason(code));
}

void articledb_error_collect(void (*collect)(const char* message, void* context), void* context)
{
    // This replaces any earlier collector rather than adding to it. The context must stay valid
    // until another call replaces it or passes null.
    collector = collect;
    collector_context = context;
}

void articledb_error_report_collected(const char* message)
{
    // The message goes to the collector alone; it is neither remembered for
    // articledb_error_describe nor emitted on the channel.
    if (collector != nullptr)
        collector(message, collector_context);
}

void articledb_error_forget(void)
{
    last_engine_message[0] = '\0';
    message_names_cause = false;
    region_space_failures_before = articledb_io_region_space_failures();
    checksum_failures_before = checksum_failures.load();
}

void articledb_error_route(DB_ENV* env)
{
    // Both handlers ignore the environment they are given, so environments used on one thread
    // share the same last message and collector.
    env->set_errcall(env, engine_error);
    env->set_msgcall(env, engine_note);
}
