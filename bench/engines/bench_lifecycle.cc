/* bench_lifecycle.cc: an index that is fed the same pages night after night.
 * Indexes a corpus into a fresh index, then passes over the same pages again
 * into a second index (every page replaces itself), and compares sizes,
 * pass times and query latency of the two in the same run; then removes a
 * tenth of the pages and checks that no query finds them and every other
 * answer stays; then compacts. Prints a Markdown section for the report.
 *   bench_lifecycle LIST WORK_DIR MIME QUERIES PASSES ROUNDS */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <varnu/lorvi.h>
#include <varnu/maintenance.h>

#include "bench_corpus.h"

namespace {

using varnu::lorvi::Lorvi;
using varnu::lorvi::ResultIterator;

std::unique_ptr<Lorvi> open_index(const std::string& directory) {
    std::unique_ptr<Lorvi> index(Lorvi::createInstance(directory.c_str()));
    if (!index || index->error() != 0) bench_corpus_fail("cannot open the index in " + directory);
    return index;
}

/* Database file and log files of a closed index. */
uint64_t index_bytes(const std::string& directory) {
    uint64_t total = 0;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        if (name == "lorvi.index" || name.rfind("log.", 0) == 0) total += entry.file_size();
    }
    return total;
}

/* One pass over every document, closed at the end (the close flushes the
 * store: part of the work). Seconds; the URLs of the documents refused (pages
 * without text) go to refused. */
double index_pass(const std::string& directory, const std::vector<BenchDocument>& documents, const std::string& mime,
                  std::set<std::string>* refused, double* cpu_seconds) {
    const double start = bench_corpus_now();
    const double cpu_start = bench_corpus_cpu_seconds();
    std::unique_ptr<Lorvi> index = open_index(directory);
    for (const BenchDocument& document : documents)
        if (index->index(document.url.c_str(), document.text.c_str(), mime.c_str()) != 0)
            refused->insert(document.url);
    index.reset();
    *cpu_seconds = bench_corpus_cpu_seconds() - cpu_start;
    return bench_corpus_now() - start;
}

std::vector<std::string> answer(Lorvi& index, const std::string& query) {
    std::vector<std::string> urls;
    std::unique_ptr<ResultIterator> results(index.lookup(query.c_str()));
    if (!results) bench_corpus_fail("lookup returned no iterator");
    while (const char* url = results->next()) urls.emplace_back(url);
    return urls;
}

/* Median microseconds of each index over the same queries, rounds passes,
 * the two indexes taking turns query by query so that both see the same
 * machine. */
std::vector<double> median_latencies(const std::vector<Lorvi*>& indexes, const std::vector<std::string>& queries,
                                     int rounds) {
    std::vector<std::vector<double>> samples(indexes.size());
    for (int round = 0; round <= rounds; ++round) {
        for (const std::string& query : queries) {
            for (size_t i = 0; i < indexes.size(); ++i) {
                const double start = bench_corpus_now();
                answer(*indexes[i], query);
                if (round > 0) samples[i].push_back((bench_corpus_now() - start) * 1e6); /* round 0 warms up */
            }
        }
    }
    std::vector<double> medians;
    for (auto& s : samples) medians.push_back(bench_corpus_percentile(s, 0.5));
    return medians;
}

const char* verdict(bool met) { return met ? "met" : "**not met**"; }

int run(const std::string& list, const std::string& work, const std::string& mime, const std::string& query_list,
        int passes, int rounds) {
    const std::vector<BenchDocument> documents = bench_corpus_load(list);
    const std::vector<std::string> queries = bench_corpus_queries(query_list);
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work);
    const std::string fresh = work + "/fresh";
    const std::string nightly = work + "/nightly";

    std::set<std::string> refused;
    double fresh_cpu = 0;
    const double fresh_seconds = index_pass(fresh, documents, mime, &refused, &fresh_cpu);
    const uint64_t fresh_bytes = index_bytes(fresh);
    std::vector<double> pass_seconds, pass_cpu;
    std::vector<uint64_t> pass_bytes;
    for (int pass = 1; pass <= passes; ++pass) {
        double cpu = 0;
        pass_seconds.push_back(index_pass(nightly, documents, mime, &refused, &cpu));
        pass_cpu.push_back(cpu);
        pass_bytes.push_back(index_bytes(nightly));
    }

    std::unique_ptr<Lorvi> fresh_index = open_index(fresh);
    std::unique_ptr<Lorvi> nightly_index = open_index(nightly);
    const std::vector<double> medians = median_latencies({fresh_index.get(), nightly_index.get()}, queries, rounds);

    /* Removal: every tenth page goes; answers lose exactly those pages. */
    std::vector<std::vector<std::string>> before;
    for (const std::string& query : queries) before.push_back(answer(*nightly_index, query));
    std::set<std::string> removed;
    for (size_t i = 0; i < documents.size(); i += 10) {
        if (refused.count(documents[i].url) != 0) continue;
        if (nightly_index->remove(documents[i].url.c_str()) != LORVI_OK)
            bench_corpus_fail("removal failed: " + documents[i].url);
        removed.insert(documents[i].url);
    }
    size_t wrong = 0;
    for (size_t q = 0; q < queries.size(); ++q) {
        std::vector<std::string> expected;
        for (const std::string& url : before[q])
            if (removed.count(url) == 0) expected.push_back(url);
        if (answer(*nightly_index, queries[q]) != expected) ++wrong;
    }
    varnu::lorvi::IndexStats removed_stats;
    if (varnu::lorvi::indexStats(*nightly_index, &removed_stats) != LORVI_OK) bench_corpus_fail("stats failed");
    const double compact_start = bench_corpus_now();
    varnu::lorvi::CompactReport report;
    if (varnu::lorvi::compactIndex(*nightly_index, &report) != LORVI_OK) bench_corpus_fail("compaction failed");
    const double compact_seconds = bench_corpus_now() - compact_start;
    /* Removed documents' trigram postings wait in their segments until a
     * merge, which a compaction makes. */
    varnu::lorvi::IndexStats stats;
    if (varnu::lorvi::indexStats(*nightly_index, &stats) != LORVI_OK) bench_corpus_fail("stats failed");
    nightly_index.reset();
    fresh_index.reset();
    const uint64_t compacted_bytes = index_bytes(nightly);

    const double size_ratio = static_cast<double>(pass_bytes.back()) / static_cast<double>(pass_bytes.front());
    const double query_ratio = medians[1] / medians[0];
    const double slowest_pass =
        *std::max_element(pass_seconds.begin() + 1, pass_seconds.end()) / pass_seconds.front();
    const double slowest_cpu = *std::max_element(pass_cpu.begin() + 1, pass_cpu.end()) / pass_cpu.front();
    const size_t indexed = documents.size() - refused.size();
    std::printf("## Lifecycle: the same %zu pages indexed %d times (%s)\n\n", documents.size(), passes, mime.c_str());
    std::printf("%zu pages have no text to index and are refused on every pass.\n\n", refused.size());
    std::printf("| pass | seconds | CPU seconds | index bytes (file + log) |\n|---|---|---|---|\n");
    std::printf("| fresh index | %.2f | %.2f | %llu |\n", fresh_seconds, fresh_cpu,
                static_cast<unsigned long long>(fresh_bytes));
    for (int pass = 0; pass < passes; ++pass)
        std::printf("| %d | %.2f | %.2f | %llu |\n", pass + 1, pass_seconds[pass], pass_cpu[pass],
                    static_cast<unsigned long long>(pass_bytes[pass]));
    std::printf("| after removing %zu pages and compacting (%.2f s, %llu records purged) | | | %llu |\n\n",
                removed.size(), compact_seconds, static_cast<unsigned long long>(report.purged_records),
                static_cast<unsigned long long>(compacted_bytes));
    std::printf("Query median over %zu queries, %d rounds, both indexes in turn: fresh %.1f us, after %d passes "
                "%.1f us.\n\n",
                queries.size(), rounds, medians[0], passes, medians[1]);
    std::printf("| target | figure | |\n|---|---|---|\n");
    std::printf("| size after %d passes <= 1.2x one pass | %.2fx | %s |\n", passes, size_ratio,
                verdict(size_ratio <= 1.2));
    std::printf("| queries <= 1.1x a fresh index | %.2fx | %s |\n", query_ratio, verdict(query_ratio <= 1.1));
    std::printf("| slowest later pass <= 2x the first | %.2fx (CPU %.2fx) | %s |\n", slowest_pass, slowest_cpu,
                verdict(slowest_pass <= 2.0));
    std::printf("| compacted <= fresh index | %llu vs %llu | %s |\n", static_cast<unsigned long long>(compacted_bytes),
                static_cast<unsigned long long>(fresh_bytes), verdict(compacted_bytes <= fresh_bytes));
    std::printf("| removal exact: queries whose answer is not the old one less the removed pages | %zu of %zu | %s |\n",
                wrong, queries.size(), verdict(wrong == 0));
    std::printf("| documents after removal (stats; %llu trigram postings of removed pages waiting for a merge) "
                "| %llu of %zu | %s |\n",
                static_cast<unsigned long long>(removed_stats.removed_records),
                static_cast<unsigned long long>(removed_stats.documents), indexed,
                verdict(removed_stats.documents == indexed - removed.size()));
    std::printf("| nothing of removed pages left after compaction (stats) | %llu records | %s |\n",
                static_cast<unsigned long long>(stats.removed_records), verdict(stats.removed_records == 0));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: bench_lifecycle LIST WORK_DIR MIME QUERIES PASSES ROUNDS\n");
        return 2;
    }
    return run(argv[1], argv[2], argv[3], argv[4], std::atoi(argv[5]), std::atoi(argv[6]));
}
