/* win32_posix.cc: the POSIX calls of the store's recovery code over the Win32
 * API, for the Windows build (see win32_posix.h). */
#include "win32_posix.h"

#undef open

#include <windows.h>

#include <cstdint>
#include <mutex>
#include <vector>

namespace {

/* Lock ranges start here: Windows refuses reads and writes of locked bytes,
 * also through the locking handle, and the lock file holds data at the start. */
const std::uint64_t kLockBase = std::uint64_t{1} << 62;

/* What each file descriptor holds, for conversions: Windows stacks a shared
 * and an exclusive lock of one handle instead of converting. */
struct HeldLock {
    int fd;
    // The caller's l_start, without kLockBase added.
    off_t start;
    // F_RDLCK or F_WRLCK; an unlocked range has no entry instead of an F_UNLCK one.
    short type;
};

// Guards held_locks. find_held and forget_held do not take it themselves, so their caller must
// hold it.
std::mutex held_mutex;
std::vector<HeldLock> held_locks;

// The result points into the vector: use it only under held_mutex and before an entry is added or
// erased.
HeldLock* find_held(int fd, off_t start) {
    for (HeldLock& held : held_locks)
        if (held.fd == fd && held.start == start)
            return &held;
    return nullptr;
}

void forget_held(int fd, off_t start) {
    for (auto it = held_locks.begin(); it != held_locks.end(); ++it) {
        if (it->fd == fd && it->start == start) {
            held_locks.erase(it);
            return;
        }
    }
}

/* The Win32 handle behind a file descriptor; INVALID_HANDLE_VALUE with errno
 * EBADF when there is none. */
HANDLE handle_of(int fd) {
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE)
        errno = EBADF;
    return handle;
}

// Splits the 64-bit offset into the two halves Win32 takes: kLockBase + 1 gives Offset 1 and
// OffsetHigh 0x40000000.
OVERLAPPED overlapped_at(std::uint64_t offset) {
    OVERLAPPED overlapped = {};
    overlapped.Offset = static_cast<DWORD>(offset);
    overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return overlapped;
}

bool lock_range(HANDLE handle, std::uint64_t offset, DWORD length, bool exclusive, bool wait) {
    OVERLAPPED overlapped = overlapped_at(offset);
    DWORD flags = (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    return LockFileEx(handle, flags, 0, length, 0, &overlapped) != 0;
}

bool unlock_range(HANDLE handle, std::uint64_t offset, DWORD length) {
    OVERLAPPED overlapped = overlapped_at(offset);
    return UnlockFileEx(handle, 0, length, 0, &overlapped) != 0;
}

// Call it directly after the failed lock, before another Win32 call can replace the last error.
int errno_of_lock_failure() {
    DWORD error = GetLastError();
    return error == ERROR_LOCK_VIOLATION || error == ERROR_SHARING_VIOLATION ? EAGAIN : EIO;
}

} // namespace

int win32_posix_open(const char* path, int flags, int mode) {
    int fd = _open(path, flags | _O_BINARY, mode);
    if (fd >= 0) {
        // Closing a file does not pass through this module, so its records outlive it. Left in
        // place, a shared record of a closed descriptor 3 would make the first F_RDLCK on a new
        // descriptor 3 return 0 without locking anything.
        std::lock_guard<std::mutex> guard(held_mutex);
        for (auto it = held_locks.begin(); it != held_locks.end();)
            it = it->fd == fd ? held_locks.erase(it) : it + 1;
    }
    return fd;
}

int win32_posix_fcntl(int fd, int command, struct flock* lock) {
    // A length of 0, which POSIX reads as "to the end of the file", is refused too.
    if ((command != F_OFD_SETLK && command != F_OFD_SETLKW) || lock == nullptr || lock->l_whence != SEEK_SET ||
        lock->l_start < 0 || lock->l_len <= 0) {
        errno = EINVAL;
        return -1;
    }
    HANDLE handle = handle_of(fd);
    if (handle == INVALID_HANDLE_VALUE)
        return -1;
    const std::uint64_t offset = kLockBase + static_cast<std::uint64_t>(lock->l_start);
    const DWORD length = static_cast<DWORD>(lock->l_len);
    const bool wait = command == F_OFD_SETLKW;

    std::lock_guard<std::mutex> guard(held_mutex);
    HeldLock* held = find_held(fd, lock->l_start);
    // No record counts as F_UNLCK, so unlocking a range that is not held succeeds below without a
    // Windows call.
    const short held_type = held != nullptr ? held->type : F_UNLCK;
    // Asking again for the kind already held must not reach Windows: a second shared lock would
    // stack, and one unlock would then leave the range locked.
    if (lock->l_type == held_type)
        return 0;
    if (lock->l_type == F_UNLCK) {
        // Windows unlocks only a range that matches the locked one exactly, so l_len must be the
        // same as when the lock was taken.
        unlock_range(handle, offset, length);
        forget_held(fd, lock->l_start);
        return 0;
    }
    if (lock->l_type != F_RDLCK && lock->l_type != F_WRLCK) {
        errno = EINVAL;
        return -1;
    }
    if (held_type == F_WRLCK) {
        /* Exclusive to shared: the handle may add a shared lock over its own
         * exclusive one, and the next unlock lets go of the exclusive one. */
        if (!lock_range(handle, offset, length, false, wait)) {
            // The exclusive lock and its record are both still in place here.
            errno = errno_of_lock_failure();
            return -1;
        }
        unlock_range(handle, offset, length);
        held->type = F_RDLCK;
        return 0;
    }
    // An exclusive lock cannot overlap even the handle's own shared one, so that goes first.
    // Another handle may take the range in between.
    if (held_type == F_RDLCK)
        unlock_range(handle, offset, length);
    if (!lock_range(handle, offset, length, lock->l_type == F_WRLCK, wait)) {
        // Saved first, because taking the shared lock back may change the last error. If that
        // fails as well, the record is dropped so that it does not claim a lock the handle lacks.
        int failure = errno_of_lock_failure();
        if (held_type == F_RDLCK && !lock_range(handle, offset, length, false, true))
            forget_held(fd, lock->l_start);
        errno = failure;
        return -1;
    }
    // held is still valid: the paths that erase an entry have returned by now.
    if (held != nullptr)
        held->type = lock->l_type;
    else
        held_locks.push_back(HeldLock{fd, lock->l_start, lock->l_type});
    return 0;
}

ssize_t win32_posix_pread(int fd, void* buffer, size_t size, off_t offset) {
    HANDLE handle = handle_of(fd);
    if (handle == INVALID_HANDLE_VALUE)
        return -1;
    OVERLAPPED overlapped = overlapped_at(static_cast<std::uint64_t>(offset));
    DWORD got = 0;
    if (!ReadFile(handle, buffer, static_cast<DWORD>(size), &got, &overlapped)) {
        // With an offset given, Windows reports a read starting at or past the end as an error,
        // where pread returns 0: offset 64 of an 8-byte file ends here.
        if (GetLastError() == ERROR_HANDLE_EOF)
            return 0;
        errno = EIO;
        return -1;
    }
    return static_cast<ssize_t>(got);
}

ssize_t win32_posix_pwrite(int fd, const void* buffer, size_t size, off_t offset) {
    HANDLE handle = handle_of(fd);
    if (handle == INVALID_HANDLE_VALUE)
        return -1;
    OVERLAPPED overlapped = overlapped_at(static_cast<std::uint64_t>(offset));
    DWORD written = 0;
    if (!WriteFile(handle, buffer, static_cast<DWORD>(size), &written, &overlapped)) {
        errno = EIO;
        return -1;
    }
    return static_cast<ssize_t>(written);
}

int win32_posix_kill(pid_t pid, int signal) {
    // Only the existence test is offered; any other signal is refused before the process is looked
    // up.
    if (signal != 0) {
        errno = EINVAL;
        return -1;
    }
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) {
        // Denied access still proves that the process exists, hence EPERM and not ESRCH.
        errno = GetLastError() == ERROR_ACCESS_DENIED ? EPERM : ESRCH;
        return -1;
    }
    DWORD exit_code = 0;
    // Opening can succeed for a process that has ended while someone still holds a handle to it,
    // so the exit code decides.
    bool running = GetExitCodeProcess(process, &exit_code) && exit_code == STILL_ACTIVE;
    CloseHandle(process);
    if (!running) {
        errno = ESRCH;
        return -1;
    }
    return 0;
}
