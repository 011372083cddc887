/* cli_progress.h: the one-line progress bar of `lorvi index` (files done,
 * MB/s, time left), drawn on standard error only when it is a terminal. */
#ifndef LORVI_CLI_PROGRESS_H
#define LORVI_CLI_PROGRESS_H

#include <chrono>
#include <cstddef>
#include <cstdint>

struct CliProgress {
    bool enabled = false;
    size_t total_files = 0;
    uint64_t total_bytes = 0;
    size_t files_done = 0;
    uint64_t bytes_done = 0;
    bool line_drawn = false;
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point last_drawn;
};

/* Starts the clock. The bar is drawn only when enabled (callers pass whether
 * stderr is a terminal); total_bytes is what time left is estimated from. */
void cli_progress_start(CliProgress* progress, bool enabled, size_t total_files, uint64_t total_bytes);

/* Counts one more file of bytes bytes and redraws, at most ten times a second. */
void cli_progress_advance(CliProgress* progress, uint64_t bytes);

/* Counts files more files of bytes bytes in all, and redraws likewise. */
void cli_progress_advance_by(CliProgress* progress, size_t files, uint64_t bytes);

/* Erases the bar so that a message can be printed on a line of its own;
 * the next advance draws it again. */
void cli_progress_clear(CliProgress* progress);

/* Seconds since cli_progress_start. */
double cli_progress_seconds(const CliProgress* progress);

#endif
