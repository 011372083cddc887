/* bench_corpus.h: what the engine benchmarks share: a corpus read into memory
 * from a list of paths, a wall clock, peak memory, the size of an index on
 * disk, the query list, latency percentiles, and the one-line result format
 * that bench/run reads ("key=value" pairs separated by spaces). */
#ifndef LORVI_BENCH_CORPUS_H
#define LORVI_BENCH_CORPUS_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct BenchDocument {
    std::string url;  /* the path, as listed */
    std::string text; /* the file's bytes */
};

/* Reads every file named in list_path (one path a line) into memory. Files
 * that cannot be read end the program with a message: a benchmark over a
 * partial corpus would measure something else. */
std::vector<BenchDocument> bench_corpus_load(const std::string& list_path);

/* Sum of the bytes of all documents. */
uint64_t bench_corpus_bytes(const std::vector<BenchDocument>& documents);

/* The queries of query_path, one a line; blank lines and lines starting with
 * '#' are skipped. */
std::vector<std::string> bench_corpus_queries(const std::string& query_path);

/* Peak resident set size of this process so far, in KiB (getrusage). */
long bench_corpus_peak_rss_kib();

/* Apparent size in bytes of the file at path, or of all files under it. */
uint64_t bench_corpus_disk_bytes(const std::string& path);

/* Seconds on a monotonic clock since an arbitrary start. */
double bench_corpus_now();

/* CPU seconds (user and system) this process has used so far. */
double bench_corpus_cpu_seconds();

/* The value at fraction q (0..1) of the sorted samples, nearest rank. */
double bench_corpus_percentile(std::vector<double> samples, double q);

/* Times `rounds` passes over the queries, after one warm-up pass (rounds 0:
 * one cold pass, each query once, without a warm-up), and prints
 * the per-query hit counts ("hits<TAB>query<TAB>n") and then the summary line
 * "engine=... queries=... rounds=... median_us=... p99_us=... mean_us=...".
 * run(query) answers one query, iterating all of its results, and returns the
 * number of results. */
template <typename Run>
void bench_corpus_time_queries(const char* engine, const std::vector<std::string>& queries,
                               int rounds, Run run);

/* The latency of each query right after a write: for query i, write(i)
 * files one more document (committed), then answer(query) is timed. Prints
 * "engine=... group=all queries=... rounds=1 median_us=..." as above.
 * answer returns the number of results. */
void bench_corpus_time_after_writes(const char* engine, const std::vector<std::string>& queries,
                                    const std::function<void(size_t)>& write,
                                    const std::function<size_t(const std::string&)>& answer);

/* Prints "key=value ..." for an indexing run that took seconds of wall time
 * and cpu_seconds of CPU time. */
void bench_corpus_print_index_result(const char* engine, const std::vector<BenchDocument>& documents,
                                     size_t failed, double seconds, double cpu_seconds,
                                     const std::string& index_path);

/* Title queries: each distinct page title of the HTML corpus as a query, and
 * the lines of the corpus list (from 0) of the pages that bear it
 * (bench/engines/titles.py writes them as "TITLE<TAB>N,N,..."). answer(query,
 * urls) fills urls with the first ten hits' URLs and returns false when the
 * engine refused the query. Prints the misses ("miss<TAB>title<TAB>rank",
 * rank 0 when absent from the ten) and the summary line "engine=...
 * titles=... refused=... mrr10=... one_word=... one_word_first=...", then
 * "rank<TAB>TITLE<TAB>R" for each title in watched. */
void bench_corpus_title_queries(const char* engine, const std::string& list_path, const std::string& titles_path,
                                const std::function<bool(const std::string&, std::vector<std::string>*)>& answer,
                                const std::vector<std::string>& watched);

/* Ends the program with a message on stderr. */
[[noreturn]] void bench_corpus_fail(const std::string& message);

#include "bench_corpus_inl.h"

#endif
