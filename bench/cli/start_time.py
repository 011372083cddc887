#!/usr/bin/env python3
"""start_time.py: whole-process time of `lorvi search` over an index, as a
script or a CGI program that answers one query per process pays it.

  start_time.py LORVI INDEX_DIR ROUNDS QUERY...

For each query: ROUNDS cold-ish runs, each after the index's files, the
lorvi binary and the libraries of the build were dropped from the page cache
(posix_fadvise; other files stay cached), and ROUNDS repeated runs with
everything cached. Prints Markdown table rows: query, runs, median, min, max
(ms), results."""
import os
import statistics
import subprocess
import sys
import time


def drop_from_cache(paths):
    for path in paths:
        try:
            fd = os.open(path, os.O_RDONLY)
        except OSError:
            continue
        try:
            os.fsync(fd)  # only clean pages can be dropped
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def build_files(lorvi):
    """The lorvi binary and the shared libraries of its build tree."""
    files = [lorvi]
    build = os.path.dirname(os.path.dirname(os.path.abspath(lorvi)))
    for directory, _, names in os.walk(build):
        files += [os.path.join(directory, n) for n in names if ".so" in n]
    return files


def one_run(command):
    start = time.perf_counter()
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False)
    elapsed = (time.perf_counter() - start) * 1000.0
    if done.returncode not in (0, 1):
        sys.exit("start_time: %s exited %d" % (" ".join(command), done.returncode))
    return elapsed, len(done.stdout.splitlines())


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    lorvi, index, rounds, queries = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
    files = build_files(lorvi)
    for query in queries:
        command = [lorvi, "search", index] + query.split(" ")
        for mode in ("cold-ish", "repeated"):
            times = []
            results = 0
            if mode == "repeated":
                one_run(command)  # one to warm the caches
            for _ in range(rounds):
                if mode == "cold-ish":
                    drop_from_cache(files + [os.path.join(index, n) for n in os.listdir(index)])
                elapsed, results = one_run(command)
                times.append(elapsed)
            if results == 0:
                sys.exit("start_time: '%s' found nothing; the index is not the help pages'" % query)
            print("| `lorvi search` %s | %s, %d runs | %.1f | %.1f | %.1f | %d |"
                  % (query, mode, rounds, statistics.median(times), min(times), max(times), results))


if __name__ == "__main__":
    main()
