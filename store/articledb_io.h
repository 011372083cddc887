/* articledb_io.h: the store's hold on Berkeley DB's file operations: names of
 * new files made durable by syncing their directory, and a way for tests to
 * make writes, syncs and opens fail as a full or broken disk would. */
#ifndef ARTICLEDB_IO_H
#define ARTICLEDB_IO_H

#include <sys/types.h>

/* Installs the store's open, close and write hooks in Berkeley DB (once per
 * process; later calls do nothing). From then on, when the engine creates a
 * log file or the database file, the directory that holds it is synced
 * before the file is used, so that its name survives a power cut; and every
 * block of a region file is allocated before the engine maps it, so that a
 * full disk is ENOSPC from the call that grew the region, never SIGBUS. */
void articledb_io_install(void);

/* How many times in this process a region file could not be grown for lack
 * of room. The engine reports a region it cannot grow as an allocation
 * failure: a caller that sees ENOMEM compares this count from before its call
 * to tell a full disk. */
int articledb_io_region_space_failures(void);

/* fsyncs the directory itself / the directory that holds path. 0 or errno. */
int articledb_io_sync_directory(const char* directory);
int articledb_io_sync_parent_directory(const char* path);

/* ---- Fault injection, for tests ---- */

enum articledb_io_operation {
    ARTICLEDB_IO_OPEN,
    ARTICLEDB_IO_WRITE,   /* write and pwrite */
    ARTICLEDB_IO_SYNC,    /* fsync and fdatasync */
    /* Only observed: a log file or the database file was created (data is
     * its path), a directory was synced (data is its path). */
    ARTICLEDB_IO_CREATE,
    ARTICLEDB_IO_SYNC_DIRECTORY,
};

/* Asked before each operation of the engine: returns 0 to let it happen, or
 * the errno value it fails with instead. For ARTICLEDB_IO_OPEN, path is the
 * file's name and fd is -1; otherwise path is null. size is the byte count of
 * a write. Called from any thread that uses the engine. */
typedef int (*articledb_io_fault_fn)(articledb_io_operation operation, const char* path, int fd, size_t size,
                                     void* context);

/* Sets (null: removes) the fault function of the process. The first call
 * installs the engine's write, pwrite and fsync hooks for good. */
void articledb_io_set_fault(articledb_io_fault_fn fault, void* context);

/* Observes each write that reaches the file (after the fault function let it
 * through) and each sync: for a simulated power cut, a test can tell what
 * the disk would hold. offset is -1 for a write at the file position. */
typedef void (*articledb_io_observer_fn)(articledb_io_operation operation, int fd, const void* data,
                                         size_t size, off_t offset, void* context);
void articledb_io_set_observer(articledb_io_observer_fn observer, void* context);

/* Turns the directory syncs off (false) or on again: for tests that show
 * what becomes of an index without them. */
void articledb_io_set_directory_sync(bool on);

#endif
