/* articledb_recover.cc: recovery of an index environment after a process that
 * used it died (for instance killed while it was writing). Without it the dead
 * process's locks stay in the region files and every later open or lookup
 * waits for ever. articledb_create calls in here around DB_ENV->open, and
 * articledb_close lets go of the environment through here.
 *
 * Two mechanisms work together:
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
 *   have closed rebuilds the regions. */
#include "articledb.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

const char kLockFile[] = "lorvi.lock";

/* Threads (of all processes together) that Berkeley DB tracks at once; its
 * table grows beyond this while region memory lasts. */
const u_int32_t kTrackedThreads = 64;

/* What this module keeps for one environment handle, in env->app_private. */
struct EnvironmentUse {
    int fd;           /* the lock file, -1 when there is none */
    bool exclusive;   /* held exclusively: the regions are being rebuilt */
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

/* Takes (F_RDLCK or F_WRLCK) byte 0 of the lock file; a lock of the other
 * kind already held through fd is converted in one step. 0, EAGAIN when wait
 * is false and another holder conflicts, or another errno value. */
int set_user_lock(int fd, short type, bool wait)
{
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    while (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) != 0) {
        if (errno == EINTR)
            continue;
        return errno == EACCES ? EAGAIN : errno;
    }
    return 0;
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
        return remove_regions(directory);
    }
    if (ret != EAGAIN)
        return ret;
    /* Others use the environment. An exclusive holder is an opener that is
     * rebuilding the regions; it lets go once its environment is open. */
    return set_user_lock(use->fd, F_RDLCK, true);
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
    if (use != nullptr) {
        /* Only now that the environment is closed may another opener find
         * itself alone and rebuild the regions. */
        if (use->fd >= 0)
            close(use->fd);
        g_free(use);
    }
    return ret != 0 ? ret : group_ret;
}
