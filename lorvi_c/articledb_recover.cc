/* articledb_recover.cc: recovery of an index environment after a process that
 * used it died (for instance killed while it was writing). Without it the dead
 * process's locks stay in the region files and every later open or lookup
 * waits for ever. articledb_create calls in here around DB_ENV->open, and
 * articledb_close lets go of the environment through here.
 *
 * What it does:
 * - The user lock: every open environment holds a shared lock on byte 0 of
 *   "lorvi.lock" in the index directory, an open-file-description lock that
 *   the kernel drops when its holder dies. An opener that gets it exclusively
 *   knows that nobody else uses the environment, so the region files hold
 *   nothing but what dead processes left behind: it removes them and builds
 *   fresh ones before it opens. The exclusive lock is held until the
 *   environment is open and then turned into a shared one in one step, so no
 *   other opener can see an empty directory half-way.
 * - Thread tracking: when other live processes use the environment, regions
 *   cannot be rebuilt under them. DB_ENV->failchk then releases the read locks
 *   of dead processes (a killed searcher) and reports DB_RUNRECOVERY when a
 *   dead process held a write lock or died inside the library; the open then
 *   fails cleanly instead of waiting, and the first open after the others
 *   have closed rebuilds the regions.
 * - The count of open handles, kept in the lock file: above zero when nobody
 *   uses the index, a process died with it open, and pages it never wrote
 *   may be missing. articledb_recover_repair then moves the identifier
 *   counter past every identifier that did reach the file.
 * - The read group: all query reads of one environment handle share one
 *   locker, so a query never queues behind another process's writer that
 *   is itself waiting for that query's first cursor. */
#include "articledb.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char kLockFile[] = "lorvi.lock";

/* Threads (of all processes together) that Berkeley DB tracks at once; its
 * table grows beyond this while region memory lasts. */
const u_int32_t kTrackedThreads = 64;

/* What this module keeps for one environment handle, in env->app_private. */
struct EnvironmentUse {
    int fd;           /* the lock file, -1 when there is none */
    bool exclusive;   /* held exclusively: the regions are being rebuilt */
    bool counted;     /* this handle is in the lock file's count of open handles */
    bool unclean;     /* a handle before us never closed: check the counter */
    int released;     /* failchk's messages about what it freed of dead processes */
    DB_TXN* reads;    /* the locker that all query reads of this handle share */
};

/* failchk describes every lock and mutex it frees on the message channel,
 * which is standard output unless set: count them instead, so that a host's
 * output stays its own, and say it once on stderr. */
void count_message(const DB_ENV* env, const char* /*message*/)
{
    EnvironmentUse* use = static_cast<EnvironmentUse*>(env->app_private);
    if (use != nullptr)
        use->released += 1;
}

/* Whether the process that owned a tracked thread still exists. Threads of
 * this process are taken to be alive: their handles may still be in use. */
int process_is_alive(DB_ENV* /*env*/, pid_t pid, db_threadid_t /*tid*/, u_int32_t /*flags*/)
{
    if (pid == getpid())
        return 1;
    return kill(pid, 0) == 0 || errno == EPERM;
}

/* Byte 0 of the lock file is the user lock; byte 1 guards the count of open
 * handles that the file's first 8 bytes hold. */
const off_t kUserByte = 0;
const off_t kCountByte = 1;

/* Takes (F_RDLCK or F_WRLCK) or drops (F_UNLCK) one byte's lock; a lock of
 * the other kind already held through fd is converted in one step. 0, EAGAIN
 * when wait is false and another holder conflicts, or another errno value. */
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

/* The count of environment handles that opened the index and have not closed
 * it: every open adds one and every close takes one away, so a count above
 * zero when nobody uses the index means a process died with the index open,
 * and pages it never wrote may be missing from "lorvi.index". A file too
 * short to hold it (new, or from before the count) counts as zero. */
guint64 read_open_count(int fd)
{
    guint64 count = 0;
    if (pread(fd, &count, sizeof count, 0) != static_cast<ssize_t>(sizeof count))
        return 0;
    return count;
}

int write_open_count(int fd, guint64 count)
{
    return pwrite(fd, &count, sizeof count, 0) == static_cast<ssize_t>(sizeof count) ? 0 : errno;
}

/* Adds one to the count, or takes one away, under the count's lock. */
int change_open_count(int fd, bool add)
{
    int ret = set_byte_lock(fd, kCountByte, F_WRLCK, true);
    if (ret != 0)
        return ret;
    guint64 count = read_open_count(fd);
    if (add)
        count += 1;
    else if (count > 0)
        count -= 1;
    ret = write_open_count(fd, count);
    set_byte_lock(fd, kCountByte, F_UNLCK, true);
    return ret;
}

/* Raises *max to the largest 8-byte identifier among the keys (or, with
 * in_values, the values) of db. Other sizes are not identifiers: skipped. */
int scan_identifiers(DB* db, bool in_values, guint64* max)
{
    DBC* cursor = nullptr;
    int ret = db->cursor(db, nullptr, &cursor, 0);
    if (ret != 0)
        return ret;
    DBT key, data;
    std::memset(&key, 0, sizeof key);
    std::memset(&data, 0, sizeof data);
    key.flags = DB_DBT_REALLOC;
    data.flags = DB_DBT_REALLOC;
    if (!in_values) {
        /* The values are not needed: read none of their bytes. */
        data.flags = DB_DBT_PARTIAL | DB_DBT_USERMEM;
    }
    while ((ret = cursor->get(cursor, &key, &data, DB_NEXT)) == 0) {
        const DBT& item = in_values ? data : key;
        if (item.size == sizeof(guint64)) {
            guint64 id;
            std::memcpy(&id, item.data, sizeof id);
            if (id > *max)
                *max = id;
        }
    }
    cursor->close(cursor);
    free(key.data);
    if (in_values)
        free(data.data);
    return ret == DB_NOTFOUND ? 0 : ret;
}

/* Removes the region files of the environment in directory, whatever state
 * they are in. Only safe while no live process has the environment open.
 * DB_ENV->remove would first try to join the environment, and on the half
 * built regions of a process killed while it created them it keeps retrying
 * for seconds; the files are simply those named "__db.*" (shared memory
 * regions are not used), so they are unlinked directly. */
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

} // namespace

int articledb_recover_prepare(DB_ENV* env, const char* directory)
{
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
    use->fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    int open_errno = errno;
    g_free(path);
    if (use->fd < 0) {
        /* No directory: there is no environment to protect, and opening the
         * environment fails next with the usual message. */
        return open_errno == ENOENT ? 0 : open_errno;
    }

    ret = set_user_lock(use->fd, F_WRLCK, false);
    if (ret == 0) {
        use->exclusive = true;
        /* Alone, so nobody else changes the count now. */
        use->unclean = read_open_count(use->fd) > 0;
        if ((ret = write_open_count(use->fd, 1)) != 0)
            return ret;
        use->counted = true;
        return remove_regions(directory);
    }
    if (ret != EAGAIN)
        return ret;
    /* Others use the environment. An exclusive holder is an opener that is
     * rebuilding the regions; it lets go once its environment is open. */
    if ((ret = set_user_lock(use->fd, F_RDLCK, true)) != 0)
        return ret;
    if ((ret = change_open_count(use->fd, true)) != 0)
        return ret;
    use->counted = true;
    return 0;
}

int articledb_recover_check(DB_ENV* env)
{
    EnvironmentUse* use = static_cast<EnvironmentUse*>(env->app_private);
    if (use == nullptr)
        return EINVAL; /* prepare did not run */
    int ret = 0;
    if (use->exclusive) {
        /* Fresh regions: nothing to check. Let the other openers in. */
        ret = set_user_lock(use->fd, F_RDLCK, true);
        if (ret != 0)
            return ret;
        use->exclusive = false;
    } else {
        ret = env->failchk(env, 0);
        if (ret == 0 && use->released > 0)
            std::fprintf(stderr, "Hil diren prozesuek indizean utzitako blokeoak askatu dira.\n");
        if (ret == DB_RUNRECOVERY) {
            /* What the dead process held stays held. Mark the environment
             * failed, so that the live users' next calls return
             * DB_RUNRECOVERY instead of waiting for it, and they close and
             * let the regions be rebuilt. */
            env->set_flags(env, DB_PANIC_ENVIRONMENT, 1);
            std::fprintf(stderr,
                         "Indizea erabiltzen zuen prozesu bat hil egin da indizea blokeatuta utzita, "
                         "eta beste prozesu batzuek irekita dute oraindik: itxi indize hau darabilten "
                         "prozesu guztiak eta ireki berriro.\n");
        }
        if (ret != 0)
            return ret;
    }
    return env->cdsgroup_begin(env, &use->reads);
}

int articledb_recover_repair(ArticleStore* store)
{
    EnvironmentUse* use = static_cast<EnvironmentUse*>(store->env->app_private);
    if (use == nullptr || !use->unclean)
        return 0;
    use->unclean = false;

    gint32 zero = 0;
    guint64 counter = 0;
    DBT key, data;
    articledb_dbt_bytes(&key, &zero, sizeof zero);
    articledb_dbt_buffer(&data, &counter, sizeof counter);
    int ret = store->iddb->get(store->iddb, nullptr, &key, &data, 0);
    if (ret == DB_NOTFOUND)
        return 0; /* no counter to protect: indexing fails anyway */
    if (ret != 0)
        return ret;
    if (data.size != sizeof counter)
        return 0; /* not a counter record; the draw refuses it */

    /* The largest identifier that reached the file anywhere. */
    guint64 max = counter;
    const struct {
        DB* db;
        bool in_values;
    } scans[] = {
        {store->urldb, false},    {store->txtdb, false},    {store->urlidx, true},
        {store->datedb, true},    {store->sourcedb, true},  {store->formdb, true},
        {store->trigramdb, true},
    };
    for (const auto& scan : scans) {
        if ((ret = scan_identifiers(scan.db, scan.in_values, &max)) != 0)
            return ret;
    }
    if (max == counter)
        return 0;
    articledb_dbt_bytes(&data, &max, sizeof max);
    if ((ret = store->iddb->put(store->iddb, nullptr, &key, &data, 0)) != 0)
        return ret;
    std::fprintf(stderr,
                 "Indizea ez zen ondo itxi: identifikatzaileen kontagailua %llu-tik %llu-ra igo da, "
                 "erabilitako identifikatzailerik berriro ez emateko.\n",
                 static_cast<unsigned long long>(counter), static_cast<unsigned long long>(max));
    return 0;
}

DB_TXN* articledb_recover_read_group(DB_ENV* env)
{
    EnvironmentUse* use = env != nullptr ? static_cast<EnvironmentUse*>(env->app_private) : nullptr;
    return use != nullptr ? use->reads : nullptr;
}

int articledb_recover_close_env(DB_ENV* env)
{
    EnvironmentUse* use = static_cast<EnvironmentUse*>(env->app_private);
    int group_ret = 0;
    if (use != nullptr && use->reads != nullptr) {
        /* Gives up the locker; its cursors are all closed by now. */
        group_ret = use->reads->commit(use->reads, 0);
        use->reads = nullptr;
    }
    env->app_private = nullptr;
    int ret = env->close(env, 0);
    int count_ret = 0;
    if (use != nullptr) {
        /* Only now that the environment is closed (and its pages written)
         * may another opener find itself alone and rebuild the regions. */
        if (use->counted)
            count_ret = change_open_count(use->fd, false);
        if (use->fd >= 0)
            close(use->fd);
        g_free(use);
    }
    if (ret != 0)
        return ret;
    return group_ret != 0 ? group_ret : count_ret;
}
