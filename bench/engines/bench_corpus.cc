/* bench_corpus.cc: corpus loading, clocks, memory and disk measurements for
 * the engine benchmarks (see bench_corpus.h). */
#include "bench_corpus.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <sys/resource.h>

// Keeps the order of the list, and a path listed twice becomes two documents. A listed file with
// no bytes still counts as a document with empty text; only an unreadable file, or a list with no
// path in it, ends the run.
std::vector<BenchDocument> bench_corpus_load(const std::string& list_path) {
    std::ifstream list(list_path);
    if (!list) bench_corpus_fail("cannot read the corpus list " + list_path);
    std::vector<BenchDocument> documents;
    for (std::string path; std::getline(list, path);) {
        if (path.empty()) continue;
        // Binary mode keeps the bytes as they are on disk, so the sizes summed later match the
        // files.
        std::ifstream in(path, std::ios::binary);
        if (!in) bench_corpus_fail("cannot read corpus file " + path);
        std::stringstream bytes;
        bytes << in.rdbuf();
        // The listed path doubles as the URL, which lets bench_corpus_title_queries turn a hit
        // back into its line in the list.
        documents.push_back({path, bytes.str()});
    }
    if (documents.empty()) bench_corpus_fail("the corpus list " + list_path + " names no file");
    return documents;
}

uint64_t bench_corpus_bytes(const std::vector<BenchDocument>& documents) {
    uint64_t total = 0;
    for (const BenchDocument& document : documents) total += document.text.size();
    return total;
}

// Order and duplicates are kept, so a query listed twice is timed twice. The '#' counts only in
// the first column, and a line of spaces is not blank here: it is kept as a query.
std::vector<std::string> bench_corpus_queries(const std::string& query_path) {
    std::ifstream in(query_path);
    if (!in) bench_corpus_fail("cannot read the query list " + query_path);
    std::vector<std::string> queries;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        queries.push_back(line);
    }
    if (queries.empty()) bench_corpus_fail("the query list " + query_path + " is empty");
    return queries;
}

// This is a high-water mark that never falls, so it includes the corpus held in memory as well as
// the engine's own use. Returns -1 when the system call fails.
long bench_corpus_peak_rss_kib() {
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) != 0) return -1;
    return usage.ru_maxrss;
}

// Uses the error_code overloads, so a path that does not exist gives 0 instead of an exception.
// Sizes are file lengths, not allocated blocks.
uint64_t bench_corpus_disk_bytes(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code error;
    if (fs::is_regular_file(path, error)) return fs::file_size(path, error);
    uint64_t total = 0;
    for (auto it = fs::recursive_directory_iterator(path, error); !error && it != fs::end(it);
         it.increment(error)) {
        if (it->is_regular_file(error)) total += it->file_size(error);
    }
    return total;
}

// Only the difference of two readings means anything. The steady clock is not moved by changes to
// the system time, so an interval cannot come out negative.
double bench_corpus_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Takes the samples by value because it sorts them; the caller's order stays. Nearest rank returns
// a measured sample and never interpolates: with 4 samples and q 0.5 the rank is 2, the lower of
// the middle two; with 50 samples and q 0.99, ceil(49.5) is 50, the largest.
double bench_corpus_percentile(std::vector<double> samples, double q) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    size_t rank = static_cast<size_t>(std::ceil(q * samples.size()));
    // q 0 gives rank 0, which would index before the first sample.
    if (rank == 0) rank = 1;
    return samples[std::min(rank, samples.size()) - 1];
}

// Callers subtract two readings to get the cost of a stretch of work. The time of all threads is
// summed, so the result can exceed the wall time.
double bench_corpus_cpu_seconds() {
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    // Whole seconds and microseconds are added separately: 2 s 700000 us of user time and 0 s
    // 600000 us of system time give 2 + 1.3 = 3.3.
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The index is measured on disk during this call, so the engine should have flushed or closed it
// before. Rates cover the whole corpus, failed documents included, and a megabyte is 1e6 bytes:
// 5,000,000 bytes in 2 s print as 2.50.
void bench_corpus_print_index_result(const char* engine, const std::vector<BenchDocument>& documents,
                                     size_t failed, double seconds, double cpu_seconds,
                                     const std::string& index_path) {
    const uint64_t bytes = bench_corpus_bytes(documents);
    std::printf("engine=%s docs=%zu failed=%zu bytes=%llu seconds=%.3f cpu_seconds=%.3f docs_per_s=%.1f "
                "mb_per_s=%.2f peak_rss_kib=%ld index_bytes=%llu\n",
                engine, documents.size(), failed, static_cast<unsigned long long>(bytes), seconds, cpu_seconds,
                seconds > 0 ? documents.size() / seconds : 0.0, seconds > 0 ? bytes / 1e6 / seconds : 0.0,
                bench_corpus_peak_rss_kib(),
                static_cast<unsigned long long>(bench_corpus_disk_bytes(index_path)));
}

void bench_corpus_time_after_writes(const char* engine, const std::vector<std::string>& queries,
                                    const std::function<void(size_t)>& write,
                                    const std::function<size_t(const std::string&)>& answer) {
    std::vector<double> latencies_us;
    size_t hits = 0;
    for (size_t i = 0; i < queries.size(); ++i) {
        // The write stays outside the timed span; only the answer that follows it is measured.
        write(i);
        const double start = bench_corpus_now();
        hits += answer(queries[i]);
        latencies_us.push_back((bench_corpus_now() - start) * 1e6);
    }
    bench_corpus_print_latencies(engine, "all", queries.size(), 1, latencies_us, hits);
}

// Exits through std::exit, which flushes stdout, so result lines already printed are not lost.
void bench_corpus_fail(const std::string& message) {
    std::fprintf(stderr, "bench: %s\n", message.c_str());
    std::exit(1);
}

void bench_corpus_title_queries(const char* engine, const std::string& list_path, const std::string& titles_path,
                                const std::function<bool(const std::string&, std::vector<std::string>*)>& answer,
                                const std::vector<std::string>& watched) {
    std::map<std::string, long> line_of;
    {
        std::ifstream in(list_path);
        std::string path;
        // Blank lines advance n too, since the titles file refers to raw line numbers of the list.
        for (long n = 0; std::getline(in, path); ++n) line_of[path] = n;
    }
    std::ifstream in(titles_path);
    if (!in) bench_corpus_fail("cannot read " + titles_path);
    std::map<std::string, long> rank_of;
    std::string line;
    long titles = 0, refused = 0, one_word = 0, one_word_first = 0;
    double sum = 0;
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        if (line.empty() || tab == std::string::npos) continue;
        const std::string title = line.substr(0, tab);
        std::set<long> pages;
        std::istringstream numbers(line.substr(tab + 1));
        // "TITLE<TAB>3,17" gives the pages 3 and 17; a hit on either one counts.
        for (std::string n; std::getline(numbers, n, ',');) pages.insert(std::atol(n.c_str()));
        std::vector<std::string> urls;
        ++titles;
        const bool single = title.find(' ') == std::string::npos;
        one_word += single ? 1 : 0;
        // Rank 0 stands for not found, and a refused query keeps it, so it is also printed as a
        // miss.
        long rank = 0;
        if (!answer(title, &urls)) {
            ++refused;
        } else {
            // Looks no further than ten hits even if answer supplies more, and stops at the first
            // right page, so ranks run from 1 to 10.
            for (size_t r = 0; r < urls.size() && r < 10; ++r) {
                const auto it = line_of.find(urls[r]);
                if (it != line_of.end() && pages.count(it->second) != 0) {
                    rank = static_cast<long>(r) + 1;
                    break;
                }
            }
        }
        // A title not found adds nothing but still counts in the divisor: ranks 1, 4 and 0 give (1
        // + 0.25) / 3 = 0.417.
        if (rank > 0) sum += 1.0 / static_cast<double>(rank);
        if (single && rank == 1) ++one_word_first;
        if (rank != 1) std::printf("miss\t%s\t%ld\n", title.c_str(), rank);
        rank_of[title] = rank;
    }
    std::printf("engine=%s titles=%ld refused=%ld mrr10=%.3f one_word=%ld one_word_first=%ld\n", engine, titles,
                refused, titles > 0 ? sum / static_cast<double>(titles) : 0.0, one_word, one_word_first);
    for (const std::string& title : watched) {
        const auto it = rank_of.find(title);
        // -1 marks a watched title that the titles file does not hold, as distinct from 0, one
        // that was asked and not found.
        std::printf("rank\t%s\t%ld\n", title.c_str(), it != rank_of.end() ? it->second : -1L);
    }
}
