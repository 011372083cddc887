/* win32_posix.h: the POSIX calls that the store's recovery code
 * (articledb_recover.cc) makes, over the Win32 API, for the Windows build only:
 * one-byte open-file-description locks, positioned reads and writes, and the
 * existence test of a process. The Windows build includes this header ahead of
 * that file (store/CMakeLists.txt), so the file keeps one text for both
 * systems; the macros below name the functions of this module. */
#ifndef LORVI_WIN32_POSIX_H
#define LORVI_WIN32_POSIX_H

#include <fcntl.h>
#include <io.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

/* A lock request as fcntl takes it; only SEEK_SET ranges are supported. */
struct flock {
    short l_type;
    short l_whence;
    off_t l_start;
    off_t l_len;
};

#define F_RDLCK 0
#define F_WRLCK 1
#define F_UNLCK 2
#define F_OFD_SETLK 37
#define F_OFD_SETLKW 38
#ifndef O_CLOEXEC
#define O_CLOEXEC _O_NOINHERIT
#endif

/* open(2) that also forgets the locks recorded for a file descriptor number
 * that an earlier, closed file had. */
int win32_posix_open(const char* path, int flags, int mode);

/* fcntl(2) for F_OFD_SETLK and F_OFD_SETLKW: takes (F_RDLCK, F_WRLCK) or drops
 * (F_UNLCK) the lock of one range for the file descriptor, converting a lock of
 * the other kind that it holds. 0, or -1 with errno EAGAIN (held by another,
 * without waiting), EBADF or EINVAL. An exclusive lock turns shared in one
 * step; a shared one turns exclusive by letting go first, and is taken again
 * when the exclusive one cannot be had. Windows locks are mandatory, so the
 * ranges are moved far beyond any data of the file. */
int win32_posix_fcntl(int fd, int command, struct flock* lock);

/* pread(2) and pwrite(2): whole transfers at offset, leaving the file position alone. */
ssize_t win32_posix_pread(int fd, void* buffer, size_t size, off_t offset);
ssize_t win32_posix_pwrite(int fd, const void* buffer, size_t size, off_t offset);

/* kill(2) with signal 0 only: 0 when the process exists, else -1 with errno
 * ESRCH (no such process) or EPERM (it exists, but may not be inspected). */
int win32_posix_kill(pid_t pid, int signal);

#define open win32_posix_open
#define fcntl win32_posix_fcntl
#define pread win32_posix_pread
#define pwrite win32_posix_pwrite
#define kill win32_posix_kill

#endif
