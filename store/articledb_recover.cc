/* articledb_recover.cc: how an index environment survives the death of a
 * process that used it. The store is logged (write-ahead, one transaction per
 * indexed document), so what a dead process committed is in the log and what
 * it had not committed can be rolled back; this module decides when Berkeley
 * DB's recovery runs, frees what dead processes hold while others live on,
 * and closes an environment so that the next open has little log to read.
 *
 * - The user lock: every open environment holds a shared lock on byte 0 of
 *   "lorvi.lock" in the index directory, an open-file-description lock that
 *   the kernel drops when its holder dies. An opener that gets it exclusively
 *   is the only user: it removes the region files that dead processes may
 *   have left, locks and all, and opens with DB_RECOVER, which rolls the
 *   database file forward to the last commit and undoes every transaction
 *   that never committed. It keeps the lock exclusive until the databases and
 *   the counter exist (articledb_recover_share), so that no other opener sees
 *   a store half made, then turns it into a shared lock in one step.
 * - Thread tracking: while other live processes use the environment it cannot
 *   be rebuilt under them. DB_ENV->failchk then aborts the transactions of
 *   dead processes and releases their locks. Only a process that died inside
 *   Berkeley DB itself, holding one of its mutexes, leaves the environment
 *   unusable (DB_RUNRECOVERY) until its other users have closed it.
 * - Housekeeping: the log files that recovery no longer needs are removed
 *   automatically after each checkpoint; indexing checkpoints once enough log
 *   has been written, and every close checkpoints, so a later recovery reads
 *   only the log of the last moments. The last user to close removes the
 *   region files as well, and cuts the newest log file where its records
 *   end, so a closed index holds just its database file, the newest log
 *   file (short) and the lock file. */
#include "articledb.h"
#include "articledb_io.h"
#include "platform/lorvi_message.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char* const kLockFile = ARTICLEDB_LOCK_FILE;

/* Threads (of all processes together) that Berkeley DB tracks at once; its
 * table grows beyond this while region memory lasts. */
const u_int32_t kTrackedThreads = 64;

/* What this module keeps for one environment handle, in env->app_private. */
struct EnvironmentUse {
    int fd;           /* the lock file, -1 when there is none */
    bool exclusive;   /* held exclusively: this opener recovers and builds */
    bool opened;      /* DB_ENV->open succeeded */
    int released;     /* failchk's messages about what it freed of dead processes */
    char* directory;  /* the index directory (g_malloc'ed) */
};

/* failchk describes every lock and mutex it frees on the message channel,
 * which is standard output unless set: count them instead, so that a host's
 * output stays its own, and say it once on stderr. */
void count_message(const DB_ENV* env, const char* message)
{
    EnvironmentUse* use = static_cast<EnvironmentUse*>(env->app_private);
    if (use != nullptr)
        use->released += 1;
    if (message != nullptr)
        lorvi_message_emit(LORVI_OK, "database engine: %s", message);
}

/* Whether the process that owned a tracked thread still exists. Threads of
 * this process are taken to be alive: their handles may still be in use. */
int process_is_alive(DB_ENV* /*env*/, pid_t pid, db_threadid_t /*tid*/, u_int32_t /*flags*/)
{
    if (pid == getpid())
        return 1;
    return kill(pid, 0) == 0 || errno == EPERM;
}

/* The bytes of the lock file: byte 0 is the user lock, byte 1 the writer
 * lock, and byte 2, when its value is 1, marks a write in progress. */
const off_t kUserByte = 0;
const off_t kWriterByte = 1;
const off_t kWritingMark = 2;

/* Takes (F_RDLCK or F_WRLCK) or drops (F_UNLCK) the lock of one byte; a lock
 * of the other kind already held through fd is converted in one step. 0,
 * EAGAIN when wait is false and another holder conflicts, or another errno
 * value. */
int set_byte_lock(int fd, off_t byte, short type, bool wait)
{
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    while (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) != 0) {
        if (errno == EINTR)
            continue;
        return errno == EACCES ? EAGAIN : errno;
    }
    return 0;
}

int set_user_lock(int fd, short type, bool wait)
{
    return set_byte_lock(fd, kUserByte, type, wait);
}

int write_mark(int fd, char value)
{
    return pwrite(fd, &value, 1, kWritingMark) == 1 ? 0 : errno;
}

/* Whether directory holds a file whose name starts with prefix. */
bool has_file_with_prefix(const char* directory, const char* prefix)
{
    GDir* dir = g_dir_open(directory, 0, nullptr);
    if (dir == nullptr)
        return false;
    bool found = false;
    while (const char* name = g_dir_read_name(dir)) {
        if (g_str_has_prefix(name, prefix)) {
            found = true;
            break;
        }
    }
    g_dir_close(dir);
    return found;
}

/* Removes the region files of the environment in directory, whatever state
 * they are in. Only safe while no live process has the environment open.
 * DB_ENV->remove would first try to join the environment, and on the half
 * built regions of a process killed while it created them it keeps retrying
 * for seconds; the files are simply those named "__db.*" (shared memory
 * regions are not used), so they are unlinked directly. The log files stay:
 * recovery reads them. */
int remove_regions(const char* directory)
{
    GDir* dir = g_dir_open(directory, 0, nullptr);
    if (dir == nullptr)
        return errno != 0 ? errno : ENOENT;
    int ret = 0;
    while (const char* name = g_dir_read_name(dir)) {
        if (!g_str_has_prefix(name, "__db."))
            continue;
        char* path = g_build_filename(directory, name, nullptr);
        if (unlink(path) != 0 && errno != ENOENT && ret == 0)
            ret = errno;
        g_free(path);
    }
    g_dir_close(dir);
    return ret;
}

/* Cuts the newest log file of the closed environment in directory where its
 * records end: Berkeley DB makes each log file its full size at once, and
 * the closed index keeps its newest. Only when file is the newest log file
 * and nothing but zeros lies past end, so that no record is cut; otherwise
 * (another process wrote after this one measured) the file stays whole. */
void trim_newest_log(const char* directory, u_int32_t file, u_int32_t end)
{
    char name[32];
    std::snprintf(name, sizeof name, "log.%010u", file);
    char newer[32];
    std::snprintf(newer, sizeof newer, "log.%010u", file + 1);
    char* path = g_build_filename(directory, name, nullptr);
    char* newer_path = g_build_filename(directory, newer, nullptr);
    const bool newest = !g_file_test(newer_path, G_FILE_TEST_EXISTS);
    g_free(newer_path);
    const int fd = newest ? open(path, O_RDWR | O_CLOEXEC) : -1;
    g_free(path);
    if (fd < 0)
        return;
    bool zeros = true;
    char buffer[65536];
    for (off_t at = end; zeros;) {
        const ssize_t got = pread(fd, buffer, sizeof buffer, at);
        if (got <= 0) {
            zeros = got == 0;
            break;
        }
        for (ssize_t i = 0; i < got && zeros; ++i)
            zeros = buffer[i] == 0;
        at += got;
    }
    /* A failed cut leaves the file as it was, whole and valid. */
    if (zeros && ftruncate(fd, end) != 0)
        lorvi_message_emit(LORVI_OK, "cannot shorten the newest log file: %s", std::strerror(errno));
    close(fd);
}

EnvironmentUse* use_of(const DB_ENV* env)
{
    return env != nullptr ? static_cast<EnvironmentUse*>(env->app_private) : nullptr;
}

/* With the readers' byte held: becomes the sole user (recovering) or joins
 * the users there are; see articledb_recover_prepare. */
int join_or_recover(EnvironmentUse* use, const char* directory, gboolean* recover)
{
    int ret = 0;
    for (;;) {
        ret = set_user_lock(use->fd, F_WRLCK, false);
        if (ret == 0) {
            use->exclusive = true;
            *recover = TRUE;
            /* A database file of the store from before it was logged needs
             * nothing more: its pages carry the log position "never logged",
             * which comes before every position of the new log. Resetting
             * them (DB_ENV->lsn_reset) lost the records that new pages of
             * such a file received afterwards. */
            return remove_regions(directory);
        }
        if (ret != EAGAIN)
            return ret;
        /* Others use the environment, or one opener is recovering or
         * building it and lets go once the store is complete. */
        if ((ret = set_user_lock(use->fd, F_RDLCK, true)) != 0)
            return ret;
        /* The last user to close removes the regions: after waiting for it,
         * there may be no environment left to join. Then try to be the
         * sole opener again. */
        if (has_file_with_prefix(directory, "__db."))
            return 0;
        if ((ret = set_user_lock(use->fd, F_UNLCK, true)) != 0)
            return ret;
    }
}

} // namespace

int articledb_recover_prepare(DB_ENV* env, const char* directory, gboolean* recover)
{
    *recover = FALSE;
    int ret = env->set_thread_count(env, kTrackedThreads);
    if (ret != 0)
        return ret;
    if ((ret = env->set_isalive(env, process_is_alive)) != 0)
        return ret;
    EnvironmentUse* use = static_cast<EnvironmentUse*>(g_try_malloc0(sizeof(EnvironmentUse)));
    if (use == nullptr)
        return ENOMEM;
    use->fd = -1;
    env->app_private = use;
    env->set_msgcall(env, count_message);

    char* path = g_build_filename(directory, kLockFile, nullptr);
    /* Readable and writable by the group, as Berkeley DB makes its own
     * files: accounts of one group may share an index; the umask has the
     * last word. */
    use->fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    int open_errno = errno;
    g_free(path);
    if (use->fd < 0) {
        /* No directory: there is no environment to protect, and opening the
         * environment fails next with the usual message. */
        return open_errno == ENOENT ? 0 : open_errno;
    }

    use->directory = g_strdup(directory);
    /* Read-only readers hold this byte while they read a file that no
     * writer may change meanwhile: wait for them, and keep them out until
     * this opener holds the user lock, which tells them a writer is here. */
    if ((ret = set_byte_lock(use->fd, ARTICLEDB_LOCK_READERS_BYTE, F_WRLCK, true)) != 0)
        return ret;
    ret = join_or_recover(use, directory, recover);
    set_byte_lock(use->fd, ARTICLEDB_LOCK_READERS_BYTE, F_UNLCK, true);
    return ret;
}

int articledb_recover_check(DB_ENV* env)
{
    EnvironmentUse* use = use_of(env);
    if (use == nullptr)
        return EINVAL; /* prepare did not run */
    use->opened = true;
    if (use->exclusive) {
        /* Fresh regions after recovery: nothing of anybody else's to free. */
        return 0;
    }
    int ret = articledb_recover_release_dead(env);
    if (ret == DB_RUNRECOVERY) {
        lorvi_message_emit(LORVI_ERROR_STORE,
                           "a process died while it held the index locked, and other processes still have "
                           "it open: close every program that uses this index and open it again");
    }
    return ret;
}

bool articledb_recover_is_sole_opener(const DB_ENV* env)
{
    const EnvironmentUse* use = use_of(env);
    return use != nullptr && use->exclusive;
}

int articledb_recover_share(DB_ENV* env)
{
    EnvironmentUse* use = use_of(env);
    if (use == nullptr || !use->exclusive || use->fd < 0)
        return 0;
    int ret = set_user_lock(use->fd, F_RDLCK, true);
    if (ret == 0)
        use->exclusive = false;
    return ret;
}

int articledb_recover_release_dead(DB_ENV* env)
{
    EnvironmentUse* use = use_of(env);
    const int released_before = use != nullptr ? use->released : 0;
    int ret = env->failchk(env, 0);
    if (ret == EBUSY) {
        /* The dead process's transaction was aborted and its locks released,
         * but a mutex it held could not be destroyed (it stays locked, and
         * its slot unused): the environment itself is sound. */
        ret = 0;
    }
    if (ret == 0 && use != nullptr && use->released > released_before)
        lorvi_message_emit(LORVI_OK, "released what processes that died had locked in the index");
    if (ret == DB_RUNRECOVERY) {
        /* What the dead process held stays held. Mark the environment
         * failed, so that every live user's next call returns
         * DB_RUNRECOVERY instead of waiting for it, and they close and let
         * the next opener recover. */
        env->set_flags(env, DB_PANIC_ENVIRONMENT, 1);
    }
    return ret;
}

int articledb_recover_begin_write(DB_ENV* env)
{
    EnvironmentUse* use = use_of(env);
    if (use == nullptr || use->fd < 0)
        return EINVAL;
    int ret = set_byte_lock(use->fd, kWriterByte, F_WRLCK, true);
    if (ret != 0)
        return ret;
    char mark = 0;
    if (pread(use->fd, &mark, 1, kWritingMark) == 1 && mark == 1) {
        /* The writer before died inside its transaction. */
        ret = articledb_recover_release_dead(env);
    }
    if (ret == 0)
        ret = write_mark(use->fd, 1);
    if (ret != 0)
        set_byte_lock(use->fd, kWriterByte, F_UNLCK, true);
    return ret;
}

void articledb_recover_end_write(DB_ENV* env)
{
    EnvironmentUse* use = use_of(env);
    if (use == nullptr || use->fd < 0)
        return;
    write_mark(use->fd, 0);
    set_byte_lock(use->fd, kWriterByte, F_UNLCK, true);
}

int articledb_recover_close_env(DB_ENV* env)
{
    EnvironmentUse* use = use_of(env);
    /* Whatever is still only in the log goes into the database file now, so
     * that the next recovery has nearly nothing to read. */
    const bool checkpoint = use != nullptr && use->opened;
    int checkpoint_ret = checkpoint ? env->txn_checkpoint(env, 0, 0, 0) : 0;
    /* The names of the files the checkpoint relies on outlive a power cut. */
    if (checkpoint && use->directory != nullptr)
        articledb_io_sync_directory(use->directory);
    /* Where the log ends, for the last user to cut the newest file there. */
    DB_LOG_STAT* log = nullptr;
    if (checkpoint && checkpoint_ret == 0 && env->log_stat(env, &log, 0) != 0)
        log = nullptr;
    const u_int32_t log_file = log != nullptr ? log->st_cur_file : 0;
    const u_int32_t log_end = log != nullptr ? log->st_cur_offset : 0;
    std::free(log);
    env->app_private = nullptr;
    int ret = env->close(env, 0);
    if (use != nullptr) {
        /* Only now that the environment is closed may another opener find
         * itself alone and rebuild the regions. The last user removes them
         * itself: the cache's file is as large as the cache, and pages that
         * the cache froze for snapshot readers may have left files behind. */
        if (use->fd >= 0) {
            if (ret == 0 && set_user_lock(use->fd, F_WRLCK, false) == 0) {
                remove_regions(use->directory);
                if (log_file != 0)
                    trim_newest_log(use->directory, log_file, log_end);
            }
            close(use->fd);
        }
        g_free(use->directory);
        g_free(use);
    }
    if (ret != 0)
        return ret;
    return checkpoint_ret;
}
