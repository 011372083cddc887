/* articledb_readonly.cc: a store for an account that may read the index but
 * not write it. Joining the shared environment needs write access to its
 * region files, so a read-only store builds a private environment in its own
 * memory and reads the database file as the last writer left it. That file is
 * whole only while no writer has the index open (every close checkpoints), so
 * reads and writers' opens exclude each other through one byte of the lock
 * file, which needs only read access to lock shared. */
#include "articledb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "articledb_error.h"

struct ArticleReadOnly {
    int fd;               /* the lock file, read-only; -1 when there is none */
    char* directory;      /* g_malloc'ed */
    int active;           /* reads in progress (they nest) */
    bool opened;          /* the environment and the databases are open */
    struct stat seen;     /* the database file when they were opened */
};

namespace {

/* A private cache: pages of one process's queries. */
const u_int32_t kReadOnlyCacheBytes = 32u << 20;

const char kDatabaseFile[] = "lorvi.index";

int lock_readers_byte(int fd, short type)
{
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = ARTICLEDB_LOCK_READERS_BYTE;
    lock.l_len = 1;
    while (fcntl(fd, F_OFD_SETLKW, &lock) != 0) {
        if (errno != EINTR)
            return errno;
    }
    return 0;
}

/* Whether another process holds the user lock (byte 0), that is, has the
 * index open to write, or is closing it. */
int writer_present(int fd, bool* present)
{
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &lock) != 0)
        return errno;
    *present = lock.l_type != F_UNLCK;
    return 0;
}

/* Whether a region file ("__db.*") is left: every writer that closes last
 * removes them, so with no writer present they mean one died. */
bool regions_left(const char* directory)
{
    GDir* dir = g_dir_open(directory, 0, nullptr);
    if (dir == nullptr)
        return false;
    bool found = false;
    while (const char* name = g_dir_read_name(dir)) {
        if (g_str_has_prefix(name, "__db.")) {
            found = true;
            break;
        }
    }
    g_dir_close(dir);
    return found;
}

bool same_file_state(const struct stat& a, const struct stat& b)
{
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

/* Closes the databases and the private environment, keeping the lock file. */
void close_handles(ArticleStore* store)
{
    DB* ArticleStore::*const fields[] = {
        &ArticleStore::urldb, &ArticleStore::urlidx, &ArticleStore::datedb,    &ArticleStore::sourcedb,
        &ArticleStore::txtdb, &ArticleStore::formdb, &ArticleStore::trigramdb, &ArticleStore::lemmadb,
        &ArticleStore::iddb,
    };
    for (DB* ArticleStore::*field : fields) {
        if (DB* db = store->*field) {
            store->*field = nullptr;
            db->close(db, 0);
        }
    }
    if (store->env != nullptr) {
        store->env->close(store->env, 0);
        store->env = nullptr;
    }
    store->read_only->opened = false;
}

/* (Re)opens the private environment and the databases over the file as it is. */
int open_handles(ArticleStore* store, const struct stat& file)
{
    ArticleReadOnly* ro = store->read_only;
    close_handles(store);
    int ret = articledb_check_first_page(ro->directory);
    if (ret != 0)
        return ret;
    DB_ENV* env = nullptr;
    ret = db_env_create(&env, 0);
    if (ret != 0)
        return ret;
    store->env = env;
    articledb_error_route(env);
    if ((ret = env->set_cachesize(env, 0, kReadOnlyCacheBytes, 1)) != 0)
        return ret;
    /* Pages are read into the cache, never mapped from the file: a mapped
     * file that a broken copy or a full disk left short faults (SIGBUS)
     * where a read fails. */
    if ((ret = env->set_flags(env, DB_NOMMAP, 1)) != 0)
        return ret;
    /* Regions in this process's memory: nothing is written to the directory. */
    if ((ret = env->open(env, ro->directory, DB_CREATE | DB_PRIVATE | DB_INIT_MPOOL | DB_THREAD, 0)) != 0)
        return ret;
    if ((ret = articledb_open_databases(store, TRUE)) != 0)
        return ret;
    ro->seen = file;
    ro->opened = true;
    return 0;
}

} // namespace

int articledb_read_only_enter(ArticleStore* store)
{
    ArticleReadOnly* ro = store != nullptr ? store->read_only : nullptr;
    if (ro == nullptr)
        return 0;
    if (ro->active > 0) {
        /* A read is running: no writer can have come in since it began. */
        ro->active += 1;
        return 0;
    }
    if (ro->fd < 0) {
        char* path = g_build_filename(ro->directory, ARTICLEDB_LOCK_FILE, nullptr);
        ro->fd = open(path, O_RDONLY | O_CLOEXEC);
        const int open_errno = errno;
        g_free(path);
        /* No lock file: no writer has ever opened the index here (a copy). */
        if (ro->fd < 0 && open_errno != ENOENT)
            return open_errno;
    }
    int ret = 0;
    if (ro->fd >= 0) {
        if ((ret = lock_readers_byte(ro->fd, F_RDLCK)) != 0)
            return ret;
        bool present = false;
        if ((ret = writer_present(ro->fd, &present)) == 0 && present)
            ret = ARTICLEDB_WRITER_PRESENT;
    }
    if (ret == 0 && regions_left(ro->directory))
        ret = ARTICLEDB_NEEDS_RECOVERY;
    if (ret == 0) {
        char* path = g_build_filename(ro->directory, kDatabaseFile, nullptr);
        struct stat file;
        if (stat(path, &file) != 0)
            ret = errno;
        else if (!ro->opened || !same_file_state(file, ro->seen))
            ret = open_handles(store, file); /* a writer changed it since */
        g_free(path);
    }
    if (ret != 0) {
        if (ro->fd >= 0)
            lock_readers_byte(ro->fd, F_UNLCK);
        return ret;
    }
    ro->active = 1;
    return 0;
}

void articledb_read_only_leave(ArticleStore* store)
{
    ArticleReadOnly* ro = store != nullptr ? store->read_only : nullptr;
    if (ro == nullptr || ro->active <= 0)
        return;
    if (--ro->active == 0 && ro->fd >= 0)
        lock_readers_byte(ro->fd, F_UNLCK);
}

int articledb_open_read_only(ArticleStore* store, const char* directory)
{
    ArticleReadOnly* ro = static_cast<ArticleReadOnly*>(g_try_malloc0(sizeof(ArticleReadOnly)));
    if (ro == nullptr)
        return ENOMEM;
    ro->fd = -1;
    ro->directory = g_strdup(directory);
    store->read_only = ro;
    int ret = articledb_read_only_enter(store);
    if (ret != 0)
        return ret;
    articledb_read_only_leave(store);
    return 0;
}

void articledb_read_only_free(ArticleReadOnly* read_only)
{
    if (read_only == nullptr)
        return;
    if (read_only->fd >= 0)
        close(read_only->fd);
    g_free(read_only->directory);
    g_free(read_only);
}
