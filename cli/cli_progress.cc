/* cli_progress.cc: draws the progress bar of `lorvi index` on a terminal with a
 * carriage return, sized to the terminal's width. */
#include "cli_progress.h"

#include <cstdio>
#include <string>
#if defined(_WIN32)
#  ifndef NOMINMAX
#    define NOMINMAX
#  endif
#  include <windows.h>
#else
#  include <sys/ioctl.h>
#  include <unistd.h>
#endif

namespace {

// Keeps a one-line progress display up to date on standard error. cli_progress_start must come
// first, since it resets the counters and sets the clock that speed and time left are computed
// from. Each advance adds to the counters and calls draw when a redraw is due; clear removes the
// line and resets line_drawn, which makes the next advance draw at once.
const auto kRedrawInterval = std::chrono::milliseconds(100);

int terminal_columns() {
#if defined(_WIN32)
    CONSOLE_SCREEN_BUFFER_INFO console;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &console)) {
        // Both window edges are inclusive, hence the 1: edges 0 and 119 make 120 columns.
        const int columns = console.srWindow.Right - console.srWindow.Left + 1;
        if (columns > 0) return columns;
    }
#else
    struct winsize size;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
#endif
    return 80;
}

std::string format_duration(double seconds) {
    // Rounds to the nearest second before splitting, so 59.6 becomes 1:00 and not 0:60; 3725
    // becomes 1:02:05.
    const long total = seconds < 0 ? 0 : static_cast<long>(seconds + 0.5);
    char text[32];
    if (total >= 3600) {
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
    } else {
        std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    }
    return text;
}

void draw(CliProgress* progress) {
    const double seconds = cli_progress_seconds(progress);
    const double megabytes_per_second = seconds > 0 ? progress->bytes_done / 1e6 / seconds : 0.0;
    std::string left = "?";
    // Without finished bytes there is no rate to go by, and the second test keeps the unsigned
    // subtraction from wrapping. 10 s for 20 of 100 MB gives 10 * 80 / 20, so 0:40 left.
    if (progress->bytes_done > 0 && progress->total_bytes >= progress->bytes_done) {
        left = format_duration(seconds * (progress->total_bytes - progress->bytes_done) /
                               progress->bytes_done);
    }
    char counts[128];
    std::snprintf(counts, sizeof counts, " %zu/%zu files  %.1f MB/s  %s left", progress->files_done,
                  progress->total_files, megabytes_per_second, left.c_str());

    const int columns = terminal_columns();
    // Leaves room for the two brackets and one free column. With 35 characters of counts, 80
    // columns give 42, capped to 40, and 50 of 200 files fill 10 of them; 45 columns give 7, too
    // few for a bar.
    const int bar_width = columns - 1 - static_cast<int>(std::string(counts).size()) - 2;
    std::string line;
    if (bar_width >= 10) {
        const int width = bar_width > 40 ? 40 : bar_width;
        const size_t filled =
            progress->total_files ? width * progress->files_done / progress->total_files : 0;
        line.push_back('[');
        line.append(filled, '#');
        line.append(width - filled, '.');
        line.push_back(']');
    }
    line += counts;
    // A line that wrapped could not be overwritten, as the carriage return only goes back to the
    // start of the last row.
    if (static_cast<int>(line.size()) > columns - 1) line.resize(columns > 1 ? columns - 1 : 0);
    std::fprintf(stderr, "\r%s\033[K", line.c_str());
    std::fflush(stderr);
    progress->line_drawn = true;
    progress->last_drawn = std::chrono::steady_clock::now();
}

} // namespace

void cli_progress_start(CliProgress* progress, bool enabled, size_t total_files, uint64_t total_bytes) {
    *progress = CliProgress{};
    progress->enabled = enabled;
    progress->total_files = total_files;
    progress->total_bytes = total_bytes;
    progress->started = std::chrono::steady_clock::now();
    if (enabled) draw(progress);
}

void cli_progress_advance(CliProgress* progress, uint64_t bytes) {
    cli_progress_advance_by(progress, 1, bytes);
}

void cli_progress_advance_by(CliProgress* progress, size_t files, uint64_t bytes) {
    // Counting goes on even when the bar is disabled.
    progress->files_done += files;
    progress->bytes_done += bytes;
    if (!progress->enabled) return;
    // The last file is drawn regardless of the interval, so the bar ends on the full count.
    const bool last = progress->files_done == progress->total_files;
    if (last || !progress->line_drawn ||
        std::chrono::steady_clock::now() - progress->last_drawn >= kRedrawInterval) {
        draw(progress);
    }
}

void cli_progress_clear(CliProgress* progress) {
    if (!progress->enabled || !progress->line_drawn) return;
    std::fputs("\r\033[K", stderr);
    progress->line_drawn = false;
}

double cli_progress_seconds(const CliProgress* progress) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - progress->started).count();
}
