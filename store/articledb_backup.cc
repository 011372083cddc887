/* articledb_backup.cc: a consistent copy of an index that others may be
 * writing meanwhile, in the order Berkeley DB's hot backup needs: the database
 * file, then the log files from the oldest that existed when the file's copy
 * began, then catastrophic recovery of the copy, which replays from those
 * logs whatever the copied file lacks or holds half written. The source is
 * only read: the copy joins no environment and takes no lock. */
#include "articledb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "articledb_error.h"
#include "articledb_io.h"

namespace {

const char kDatabaseFile[] = "lorvi.index";
const char kConfigFile[] = "DB_CONFIG";
/* A copy whose logs were archived under it before it could read them is
 * begun again, this many times at most. */
const int kAttempts = 8;

/* The numbers of the log files ("log.0000000012") in directory, ascending. */
std::vector<unsigned long> log_numbers(const std::string& directory)
{
    std::vector<unsigned long> numbers;
    GDir* dir = g_dir_open(directory.c_str(), 0, nullptr);
    if (dir == nullptr)
        return numbers;
    while (const char* name = g_dir_read_name(dir)) {
        if (std::strncmp(name, "log.", 4) != 0 || std::strlen(name) != 14)
            continue;
        char* end = nullptr;
        unsigned long number = std::strtoul(name + 4, &end, 10);
        if (end != nullptr && *end == '\0')
            numbers.push_back(number);
    }
    g_dir_close(dir);
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

std::string log_name(unsigned long number)
{
    char name[32];
    std::snprintf(name, sizeof name, "log.%010lu", number);
    return name;
}

/* Reads up to size bytes of fd at offset into buffer: the count read (0 at
 * the end), or -1 with errno set. */
ssize_t read_at(int fd, char* buffer, size_t size, off_t offset)
{
    ssize_t got;
    while ((got = pread(fd, buffer, size, offset)) < 0 && errno == EINTR) {
    }
    return got;
}

/* Reads of a stretch before it counts as changing under the copy. */
constexpr int kStableReadTries = 1000;

/* Copies the file source to target (created, mode 0600 before the umask),
 * reading in whole multiples of every page size, and syncs the copy. A read
 * that overlaps a writer's write of the same page can see part of each
 * version of it, and a page copied so fails its checksum when the copy is
 * recovered: each stretch is taken once two reads of it in a row agree. 0,
 * EAGAIN when a stretch kept changing, or the errno value of the failing step
 * (ENOENT when source is gone). */
int copy_file(const std::string& source, const std::string& target)
{
    int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return errno;
    int out = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    if (out < 0) {
        int error = errno;
        close(in);
        return error;
    }
    std::vector<char> buffer(1 << 16);
    std::vector<char> again(buffer.size());
    int ret = 0;
    for (off_t at = 0;;) {
        ssize_t got = read_at(in, buffer.data(), buffer.size(), at);
        int tries = 0;
        for (; got > 0 && tries < kStableReadTries; ++tries) {
            const ssize_t second = read_at(in, again.data(), static_cast<size_t>(got), at);
            if (second == got && std::memcmp(buffer.data(), again.data(), static_cast<size_t>(got)) == 0)
                break;
            got = second;
            buffer.swap(again);
        }
        if (got < 0) {
            ret = errno;
            break;
        }
        if (got == 0)
            break;
        if (tries == kStableReadTries) {
            ret = EAGAIN;
            break;
        }
        for (ssize_t done = 0; done < got;) {
            ssize_t put = write(out, buffer.data() + done, static_cast<size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR)
                    continue;
                ret = errno;
                break;
            }
            done += put;
        }
        if (ret != 0)
            break;
        at += got;
    }
    if (ret == 0 && fsync(out) != 0)
        ret = errno;
    close(in);
    if (close(out) != 0 && ret == 0)
        ret = errno;
    return ret;
}

/* Removes directory and the files in it (it holds no subdirectories). */
void remove_tree(const std::string& directory)
{
    if (GDir* dir = g_dir_open(directory.c_str(), 0, nullptr)) {
        while (const char* name = g_dir_read_name(dir))
            unlink((directory + "/" + name).c_str());
        g_dir_close(dir);
    }
    rmdir(directory.c_str());
}

/* One attempt at the copy of the files into target (empty). 0, EAGAIN when
 * a log file it needed was archived before it could be read or a stretch of
 * the database file kept changing under the copy, or a code. */
int copy_files(const std::string& source, const std::string& target)
{
    const std::vector<unsigned long> before = log_numbers(source);
    int ret = copy_file(source + "/" + kDatabaseFile, target + "/" + kDatabaseFile);
    if (ret != 0)
        return ret;
    ret = copy_file(source + "/" + kConfigFile, target + "/" + kConfigFile);
    if (ret != 0 && ret != ENOENT)
        return ret;
    const std::vector<unsigned long> after = log_numbers(source);
    if (after.empty())
        return before.empty() ? ENOENT : EAGAIN;
    const unsigned long first = before.empty() ? after.front() : before.front();
    for (unsigned long number = first; number <= after.back(); ++number) {
        const std::string name = log_name(number);
        ret = copy_file(source + "/" + name, target + "/" + name);
        if (ret == ENOENT)
            return EAGAIN; /* archived meanwhile: the file's copy may need it */
        if (ret != 0)
            return ret;
    }
    return 0;
}

/* Catastrophic recovery in target: rolls the copied file forward through
 * every copied log, then checkpoints, so that the copy opens as an index
 * closed cleanly. A private environment leaves no region files behind. */
int recover_copy(const std::string& target)
{
    DB_ENV* env = nullptr;
    int ret = db_env_create(&env, 0);
    if (ret != 0)
        return ret;
    articledb_error_route(env);
    env->set_cachesize(env, 0, ARTICLEDB_CACHE_BYTES, 1);
    env->set_lk_max_locks(env, ARTICLEDB_MAX_LOCKS);
    env->set_lk_max_objects(env, ARTICLEDB_MAX_LOCKS);
    env->set_lk_tablesize(env, ARTICLEDB_LOCK_TABLE_SIZE);
    env->mutex_set_max(env, ARTICLEDB_MAX_MUTEXES);
    env->set_lg_max(env, ARTICLEDB_LOG_FILE_BYTES);
    const u_int32_t flags = DB_CREATE | DB_PRIVATE | DB_INIT_TXN | DB_INIT_LOG | DB_INIT_LOCK | DB_INIT_MPOOL |
                            DB_RECOVER_FATAL;
    ret = env->open(env, target.c_str(), flags, 0);
    if (ret == 0)
        ret = env->txn_checkpoint(env, 0, 0, DB_FORCE);
    if (ret == 0)
        ret = env->log_archive(env, nullptr, DB_ARCH_REMOVE);
    int closed = env->close(env, 0);
    return ret != 0 ? ret : closed;
}

/* Opens the recovered copy as an index and checks it. */
int check_copy(const std::string& target)
{
    ArticleStore* store = articledb_store_new();
    if (store == nullptr)
        return ENOMEM;
    int ret = articledb_create(store, target.c_str(), FALSE);
    if (ret == 0)
        ret = articledb_check(store, nullptr, nullptr);
    int closed = articledb_close(store);
    return ret != 0 ? ret : closed;
}

} // namespace

int articledb_backup(const char* directory, const char* destination)
{
    const std::string source(directory);
    struct stat info;
    if (stat(destination, &info) == 0)
        return EEXIST;
    if (stat((source + "/" + kDatabaseFile).c_str(), &info) != 0)
        return errno == ENOENT ? ENOENT : errno;

    /* The copy is made beside its destination and renamed at the end: a
     * backup that dies leaves a ".partial-" directory, never a destination
     * that looks whole and is not. */
    std::string target_template = std::string(destination);
    while (target_template.size() > 1 && target_template.back() == '/')
        target_template.pop_back();
    const std::string final_name = target_template;
    target_template += ".partial-XXXXXX";
    std::vector<char> target_buffer(target_template.begin(), target_template.end());
    target_buffer.push_back('\0');
    if (g_mkdtemp_full(target_buffer.data(), 0700) == nullptr)
        return errno;
    const std::string target(target_buffer.data());

    int ret = EAGAIN;
    for (int attempt = 0; attempt < kAttempts && ret == EAGAIN; ++attempt) {
        if (attempt > 0) {
            remove_tree(target);
            if (mkdir(target.c_str(), 0700) != 0) {
                ret = errno;
                break;
            }
        }
        ret = copy_files(source, target);
    }
    if (ret == 0)
        ret = recover_copy(target);
    if (ret == 0)
        ret = check_copy(target);
    if (ret == 0)
        ret = articledb_io_sync_directory(target.c_str());
    if (ret == 0 && rename(target.c_str(), final_name.c_str()) != 0)
        ret = errno;
    if (ret != 0) {
        remove_tree(target);
        return ret;
    }
    articledb_io_sync_parent_directory(final_name.c_str());
    return 0;
}
