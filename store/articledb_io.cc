/* articledb_io.cc: Berkeley DB's file operations as the store wants them.
 *
 * Region files: Berkeley DB maps its shared regions ("__db.001" and on) from
 * files it grows by writing one byte at their new end, which leaves them
 * sparse. A page of the mapping that the file system cannot back once the
 * disk is full raises SIGBUS when it is first touched. The write hook
 * therefore allocates every block of a region file up to its new end before
 * that byte is written, and a full disk fails the write with ENOSPC, which
 * the engine reports at the call that needed the room.
 *
 * Berkeley DB 5.3 never syncs a directory: a log file it created may be
 * written and synced, yet its name is lost in a power cut on a file system
 * that keeps only what POSIX promises, and with it the only record of pages
 * already in the database file. The open hook syncs the directory of every
 * new log file and of the database file as soon as the file exists, before
 * anything is written into it. */
#include "articledb_io.h"

#include <db.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <vector>

#include <glib.h>

namespace {

std::atomic<articledb_io_fault_fn> fault_function{nullptr};
std::atomic<void*> fault_context{nullptr};
std::atomic<articledb_io_observer_fn> observer_function{nullptr};
std::atomic<void*> observer_context{nullptr};
std::atomic<bool> directory_sync{true};

int injected(articledb_io_operation operation, const char* path, int fd, size_t size)
{
    articledb_io_fault_fn fault = fault_function.load();
    return fault != nullptr ? fault(operation, path, fd, size, fault_context.load()) : 0;
}

void observe(articledb_io_operation operation, int fd, const void* data, size_t size, off_t offset)
{
    articledb_io_observer_fn observer = observer_function.load();
    if (observer != nullptr)
        observer(operation, fd, data, size, offset, observer_context.load());
}

/* Whether a file of this name is one whose name must survive: a log file or
 * the database file. Region files are rebuilt at every recovery. */
bool keeps_name(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    const char* name = slash != nullptr ? slash + 1 : path;
    return std::strncmp(name, "log.", 4) == 0 || std::strcmp(name, "lorvi.index") == 0;
}

/* Whether a file of this name is one of the engine's shared regions,
 * "__db." and three digits; the cache's freeze files and the temporary files
 * the engine names "__db." too are written, never mapped. */
bool is_region_file(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    const char* name = slash != nullptr ? slash + 1 : path;
    if (std::strncmp(name, "__db.", 5) != 0 || std::strlen(name) != 8)
        return false;
    return g_ascii_isdigit(name[5]) && g_ascii_isdigit(name[6]) && g_ascii_isdigit(name[7]);
}

/* The descriptors of open region files. Few (one per region of each open
 * environment), so a vector under a mutex. */
std::mutex region_mutex;
std::vector<int> region_fds;
std::atomic<bool> any_region_fd{false};

void remember_region_fd(int fd)
{
    std::lock_guard<std::mutex> guard(region_mutex);
    if (std::find(region_fds.begin(), region_fds.end(), fd) == region_fds.end())
        region_fds.push_back(fd);
    any_region_fd.store(true);
}

void forget_region_fd(int fd)
{
    if (!any_region_fd.load())
        return;
    std::lock_guard<std::mutex> guard(region_mutex);
    region_fds.erase(std::remove(region_fds.begin(), region_fds.end(), fd), region_fds.end());
    any_region_fd.store(!region_fds.empty());
}

bool is_region_fd(int fd)
{
    if (!any_region_fd.load())
        return false;
    std::lock_guard<std::mutex> guard(region_mutex);
    return std::find(region_fds.begin(), region_fds.end(), fd) != region_fds.end();
}

std::atomic<int> region_space_failures{0};

/* Allocates the blocks of a region file from its start to end, so that no
 * page of its mapping below end can fault for lack of room. 0 or an errno
 * value. */
int allocate_region(int fd, off_t end)
{
    int ret;
    while ((ret = posix_fallocate(fd, 0, end)) == EINTR) {
    }
    if (ret == ENOSPC
#ifdef EDQUOT
        || ret == EDQUOT
#endif
    )
        region_space_failures.fetch_add(1);
    /* A file system without fallocate is emulated by glibc, which writes
     * each block; only one that refuses even that is left as it was. */
    return ret == EOPNOTSUPP ? 0 : ret;
}

int hooked_open(const char* path, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    if (int error = injected(ARTICLEDB_IO_OPEN, path, -1, 0)) {
        errno = error;
        return -1;
    }
    struct stat before;
    const bool creates = (flags & O_CREAT) != 0 && keeps_name(path) && stat(path, &before) != 0;
    int fd = open(path, flags, mode);
    if (fd >= 0 && is_region_file(path))
        remember_region_fd(fd);
    if (fd >= 0 && creates) {
        int saved = errno;
        observe(ARTICLEDB_IO_CREATE, fd, path, std::strlen(path), 0);
        articledb_io_sync_parent_directory(path);
        errno = saved;
    }
    return fd;
}

ssize_t hooked_write(int fd, const void* data, size_t size)
{
    if (int error = injected(ARTICLEDB_IO_WRITE, nullptr, fd, size)) {
        errno = error;
        return -1;
    }
    /* The engine grows a region file by seeking to its new last byte and
     * writing it. */
    if (size == 1 && is_region_fd(fd)) {
        const off_t at = lseek(fd, 0, SEEK_CUR);
        if (at >= 0) {
            if (int error = allocate_region(fd, at + 1)) {
                errno = error;
                return -1;
            }
        }
    }
    /* With a hook in place the engine takes a short write for a failure
     * and reads errno, which a short write leaves unset: the rest is
     * written here, and only a real failure returns less. */
    const char* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t written = write(fd, bytes + done, size - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return written == 0 ? (errno = EIO, -1) : -1;
        observe(ARTICLEDB_IO_WRITE, fd, bytes + done, static_cast<size_t>(written), -1);
        done += static_cast<size_t>(written);
    }
    return static_cast<ssize_t>(done);
}

ssize_t hooked_pwrite(int fd, const void* data, size_t size, off_t offset)
{
    if (int error = injected(ARTICLEDB_IO_WRITE, nullptr, fd, size)) {
        errno = error;
        return -1;
    }
    const char* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        const off_t at = offset + static_cast<off_t>(done);
        ssize_t written = pwrite(fd, bytes + done, size - done, at);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return written == 0 ? (errno = EIO, -1) : -1;
        observe(ARTICLEDB_IO_WRITE, fd, bytes + done, static_cast<size_t>(written), at);
        done += static_cast<size_t>(written);
    }
    return static_cast<ssize_t>(done);
}

/* Unlike the other hooks, the engine takes this one's result as the error
 * number itself: 0 or an errno value, not -1. */
int hooked_fsync(int fd)
{
    if (int error = injected(ARTICLEDB_IO_SYNC, nullptr, fd, 0))
        return error;
    while (fdatasync(fd) != 0) {
        if (errno != EINTR)
            return errno;
    }
    observe(ARTICLEDB_IO_SYNC, fd, nullptr, 0, 0);
    return 0;
}

int hooked_close(int fd)
{
    forget_region_fd(fd);
    return close(fd);
}

} // namespace

void articledb_io_install(void)
{
    static std::once_flag installed;
    std::call_once(installed, [] {
        db_env_set_func_open(hooked_open);
        db_env_set_func_close(hooked_close);
        db_env_set_func_write(hooked_write);
    });
}

int articledb_io_region_space_failures(void)
{
    return region_space_failures.load();
}

namespace {

/* The pwrite and sync hooks only serve tests: installed with the first fault
 * function or observer, so that a host's own hooks of those stay. */
void install_write_hooks()
{
    static std::once_flag installed;
    std::call_once(installed, [] {
        db_env_set_func_pwrite(hooked_pwrite);
        db_env_set_func_fsync(hooked_fsync);
    });
}

} // namespace

int articledb_io_sync_directory(const char* directory)
{
    if (!directory_sync.load())
        return 0;
    observe(ARTICLEDB_IO_SYNC_DIRECTORY, -1, directory, std::strlen(directory), 0);
    int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int ret = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    /* A file system that cannot sync a directory (some refuse with EINVAL)
     * keeps its names by other means. */
    return ret == EINVAL ? 0 : ret;
}

int articledb_io_sync_parent_directory(const char* path)
{
    /* The directory that holds the last name of path ("dir/" holds "dir"). */
    char* trimmed = g_strdup(path);
    for (size_t length = std::strlen(trimmed); length > 1 && trimmed[length - 1] == '/'; --length)
        trimmed[length - 1] = '\0';
    char* parent = g_path_get_dirname(trimmed);
    int ret = articledb_io_sync_directory(parent);
    g_free(parent);
    g_free(trimmed);
    return ret;
}

void articledb_io_set_fault(articledb_io_fault_fn fault, void* context)
{
    articledb_io_install();
    install_write_hooks();
    fault_context.store(context);
    fault_function.store(fault);
}

void articledb_io_set_directory_sync(bool on)
{
    directory_sync.store(on);
}

void articledb_io_set_observer(articledb_io_observer_fn observer, void* context)
{
    articledb_io_install();
    install_write_hooks();
    observer_context.store(context);
    observer_function.store(observer);
}
