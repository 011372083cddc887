/* bench_lorvi.cc: indexing and query timing of this library through its
 * public interface, for comparison with the reference engines.
 *   bench_lorvi index LIST INDEX_DIR MIME         (one index() a document, each committed)
 *   bench_lorvi index-batch LIST INDEX_DIR MIME   (batches of 1,000 documents, as `lorvi index`)
 *   bench_lorvi add-each LIST INDEX_DIR MIME [SECONDS]
 *                                                 (one index() a document, each committed, on top of
 *                                                  the index already in INDEX_DIR, stopping once
 *                                                  SECONDS have passed; as lorvi-each)
 *   bench_lorvi query INDEX_DIR QUERIES ROUNDS
 *   bench_lorvi phrase INDEX_DIR QUERIES ROUNDS   (the same, reported as lorvi-phrase)
 *   bench_lorvi top10 INDEX_DIR QUERIES ROUNDS    (search(): the ten most relevant, as lorvi-bm25-top10)
 *   bench_lorvi snippets INDEX_DIR QUERIES ROUNDS (the same with snippets, as lorvi-bm25-snippets)
 *   bench_lorvi top10-after-write INDEX_DIR QUERIES LIST MIME
 *                                                 (before each top-ten query, one document of LIST
 *                                                  is indexed and committed; as lorvi-bm25-top10-after-write)
 * ROUNDS 0 times one cold pass: each query once, right after opening.
 *   bench_lorvi known INDEX_DIR LIST KNOWN_ITEMS  (MRR@10 of known-item queries; see known_items.py)
 *   bench_lorvi titles INDEX_DIR LIST TITLES      (each page title as a query; see titles.py)
 *   bench_lorvi frame INDEX_DIR QUERIES TEXT      (top-ten snippets that hold TEXT, the corpus's page frame) */
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <varnu/lorvi.h>
#include <varnu/maintenance.h>
#include <varnu/search.h>

#include <fstream>
#include <map>

#include "bench_corpus.h"

namespace {

using varnu::lorvi::Lorvi;
using varnu::lorvi::ResultIterator;

std::unique_ptr<Lorvi> open_index(const std::string& directory) {
    std::unique_ptr<Lorvi> index(Lorvi::createInstance(directory.c_str()));
    if (!index || index->error() != 0) bench_corpus_fail("cannot open the index in " + directory);
    return index;
}

/* Documents in a batch, as `lorvi index` commits them. */
constexpr size_t kBatchDocuments = 1000;

int run_index(const std::string& list, const std::string& directory, const std::string& mime, bool batches) {
    const std::vector<BenchDocument> documents = bench_corpus_load(list);
    std::filesystem::remove_all(directory);
    const double start = bench_corpus_now();
    const double cpu_start = bench_corpus_cpu_seconds();
    std::unique_ptr<Lorvi> index = open_index(directory);
    size_t failed = 0;
    for (size_t i = 0; i < documents.size(); ++i) {
        if (batches && i % kBatchDocuments == 0 && index->beginBatch() != LORVI_OK)
            bench_corpus_fail("cannot begin a batch");
        const BenchDocument& document = documents[i];
        if (index->index(document.url.c_str(), document.text.c_str(), mime.c_str()) != 0) ++failed;
        if (batches && (i % kBatchDocuments == kBatchDocuments - 1 || i + 1 == documents.size()) &&
            index->commitBatch() != LORVI_OK)
            bench_corpus_fail(std::string("cannot commit a batch: ") + index->errorMessage());
    }
    index.reset(); // closing flushes the store: part of the work
    const double seconds = bench_corpus_now() - start;
    bench_corpus_print_index_result(batches ? "lorvi-batch" : "lorvi", documents, failed, seconds, bench_corpus_cpu_seconds() - cpu_start, directory);
    // The total above is what the closed index leaves: the database file, the
    // log files and the lock file (the last user removes the region files).
    uint64_t log_bytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        if (entry.path().filename().string().rfind("log.", 0) == 0) log_bytes += entry.file_size();
    }
    /* The ranking data's share, counted after the timed run. */
    unsigned long long rankdb_bytes = 0;
    {
        std::unique_ptr<Lorvi> counted = open_index(directory);
        varnu::lorvi::IndexStats stats{};
        if (varnu::lorvi::indexStats(*counted, &stats) == LORVI_OK) {
            for (const auto& database : stats.databases)
                if (database.name != nullptr && std::string(database.name) == "rankdb") rankdb_bytes = database.bytes;
        }
    }
    std::printf("store_file_bytes=%llu log_bytes=%llu rankdb_bytes=%llu\n",
                static_cast<unsigned long long>(bench_corpus_disk_bytes(directory + "/lorvi.index")),
                static_cast<unsigned long long>(log_bytes), rankdb_bytes);
    return 0;
}

/* The rate of a host program that files each document as it comes, on an
 * index that already holds a collection: one instance, one index() call a
 * document, each committed by the call. Closing is timed too. Past
 * time_limit seconds (0: none) no further document is started, and the
 * result counts the documents filed. */
int run_add_each(const std::string& list, const std::string& directory, const std::string& mime,
                 double time_limit) {
    std::vector<BenchDocument> documents = bench_corpus_load(list);
    const double start = bench_corpus_now();
    const double cpu_start = bench_corpus_cpu_seconds();
    std::unique_ptr<Lorvi> index = open_index(directory);
    size_t failed = 0, filed = 0;
    for (; filed < documents.size(); ++filed) {
        if (time_limit > 0 && bench_corpus_now() - start > time_limit) break;
        const BenchDocument& document = documents[filed];
        if (index->index(document.url.c_str(), document.text.c_str(), mime.c_str()) != LORVI_OK) ++failed;
    }
    index.reset();
    const double seconds = bench_corpus_now() - start;
    documents.resize(filed);
    bench_corpus_print_index_result("lorvi-each", documents, failed, seconds, bench_corpus_cpu_seconds() - cpu_start,
                                    directory);
    return 0;
}

int run_queries(const std::string& directory, const std::string& query_list, int rounds, const char* engine) {
    const std::vector<std::string> queries = bench_corpus_queries(query_list);
    std::unique_ptr<Lorvi> index = open_index(directory);
    bench_corpus_time_queries(engine, queries, rounds, [&](const std::string& query) {
        std::unique_ptr<ResultIterator> results(index->lookup(query.c_str()));
        size_t found = 0;
        if (!results) bench_corpus_fail("lookup returned no iterator");
        if (results->status() != 0) bench_corpus_fail("query '" + query + "': " + results->errorMessage());
        while (results->next()) ++found;
        return found;
    });
    return 0;
}

/* The number of hits search() returns for query; a refused query ends the run. */
size_t ranked_hits(Lorvi& index, const std::string& query, const varnu::lorvi::SearchOptions& options) {
    varnu::lorvi::SearchResults results;
    if (varnu::lorvi::search(index, query.c_str(), options, &results) != LORVI_OK)
        bench_corpus_fail("query '" + query + "': " + index.errorMessage());
    return results.hits.size();
}

int run_top10(const std::string& directory, const std::string& query_list, int rounds, bool snippets) {
    const std::vector<std::string> queries = bench_corpus_queries(query_list);
    std::unique_ptr<Lorvi> index = open_index(directory);
    varnu::lorvi::SearchOptions options;
    options.limit = 10;
    options.snippets = snippets;
    bench_corpus_time_queries(snippets ? "lorvi-bm25-snippets" : "lorvi-bm25-top10", queries, rounds,
                              [&](const std::string& query) { return ranked_hits(*index, query, options); });
    return 0;
}

int run_top10_after_write(const std::string& directory, const std::string& query_list, const std::string& list,
                          const std::string& mime) {
    const std::vector<std::string> queries = bench_corpus_queries(query_list);
    const std::vector<BenchDocument> documents = bench_corpus_load(list);
    std::unique_ptr<Lorvi> index = open_index(directory);
    varnu::lorvi::SearchOptions options;
    options.limit = 10;
    bench_corpus_time_after_writes(
        "lorvi-bm25-top10-after-write", queries,
        [&](size_t i) {
            const BenchDocument& document = documents[i % documents.size()];
            if (index->index(document.url.c_str(), document.text.c_str(), mime.c_str()) != LORVI_OK)
                bench_corpus_fail("cannot index " + document.url + ": " + index->errorMessage());
        },
        [&](const std::string& query) { return ranked_hits(*index, query, options); });
    return 0;
}

/* Known items: lines "QUERY<TAB>N", N the line of LIST (from 0) holding the
 * page that the query was drawn from. Prints the mean reciprocal rank of
 * that page in the first ten hits. */
int run_known(const std::string& directory, const std::string& list, const std::string& known) {
    std::map<std::string, long> line_of;
    {
        std::ifstream in(list);
        std::string path;
        for (long n = 0; std::getline(in, path); ++n) line_of[path] = n;
    }
    std::unique_ptr<Lorvi> index = open_index(directory);
    std::ifstream in(known);
    std::string line;
    double sum = 0;
    long count = 0, found = 0;
    varnu::lorvi::SearchOptions options;
    options.limit = 10;
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        if (line.empty() || line[0] == '#' || tab == std::string::npos) continue;
        const std::string query = line.substr(0, tab);
        const long target = std::atol(line.c_str() + tab + 1);
        varnu::lorvi::SearchResults results;
        if (varnu::lorvi::search(*index, query.c_str(), options, &results) != LORVI_OK)
            bench_corpus_fail("query '" + query + "': " + index->errorMessage());
        ++count;
        for (size_t rank = 0; rank < results.hits.size(); ++rank) {
            auto it = line_of.find(results.hits[rank].url);
            if (it != line_of.end() && it->second == target) {
                sum += 1.0 / static_cast<double>(rank + 1);
                ++found;
                break;
            }
        }
    }
    std::printf("engine=lorvi-bm25 known_items=%ld found_in_top10=%ld mrr10=%.3f\n", count, found,
                count > 0 ? sum / static_cast<double>(count) : 0.0);
    return 0;
}

/* Title queries; the two watched are titles whose pages once ranked far down. */
int run_titles(const std::string& directory, const std::string& list, const std::string& titles) {
    std::unique_ptr<Lorvi> index = open_index(directory);
    varnu::lorvi::SearchOptions options;
    options.limit = 10;
    bench_corpus_title_queries(
        "lorvi-bm25", list, titles,
        [&](const std::string& query, std::vector<std::string>* urls) {
            varnu::lorvi::SearchResults results;
            if (varnu::lorvi::search(*index, query.c_str(), options, &results) != LORVI_OK) return false;
            for (const varnu::lorvi::SearchHit& hit : results.hits) urls->push_back(hit.url);
            return true;
        },
        {"Taula", "MsgBox funtzioa"});
    return 0;
}

/* How many of the queries' top-ten snippets hold the text (the corpus's page
 * frame), and how many of them lack a mark. */
int run_frame(const std::string& directory, const std::string& query_list, const std::string& frame) {
    std::unique_ptr<Lorvi> index = open_index(directory);
    varnu::lorvi::SearchOptions options;
    options.limit = 10;
    options.snippets = true;
    long snippets = 0, framed = 0, unmarked = 0;
    for (const std::string& query : bench_corpus_queries(query_list)) {
        varnu::lorvi::SearchResults results;
        if (varnu::lorvi::search(*index, query.c_str(), options, &results) != LORVI_OK)
            bench_corpus_fail("query '" + query + "': " + index->errorMessage());
        for (const varnu::lorvi::SearchHit& hit : results.hits) {
            ++snippets;
            framed += hit.snippet.find(frame) != std::string::npos ? 1 : 0;
            unmarked += hit.marks.empty() ? 1 : 0;
        }
    }
    std::printf("engine=lorvi-bm25 snippets=%ld with_frame=%ld unmarked=%ld\n", snippets, framed, unmarked);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "index" && argc == 5) return run_index(argv[2], argv[3], argv[4], false);
    if (mode == "index-batch" && argc == 5) return run_index(argv[2], argv[3], argv[4], true);
    if (mode == "add-each" && (argc == 5 || argc == 6))
        return run_add_each(argv[2], argv[3], argv[4], argc == 6 ? std::atof(argv[5]) : 0);
    if (mode == "query" && argc == 5) return run_queries(argv[2], argv[3], std::atoi(argv[4]), "lorvi");
    if (mode == "phrase" && argc == 5) return run_queries(argv[2], argv[3], std::atoi(argv[4]), "lorvi-phrase");
    if (mode == "top10" && argc == 5) return run_top10(argv[2], argv[3], std::atoi(argv[4]), false);
    if (mode == "snippets" && argc == 5) return run_top10(argv[2], argv[3], std::atoi(argv[4]), true);
    if (mode == "top10-after-write" && argc == 6) return run_top10_after_write(argv[2], argv[3], argv[4], argv[5]);
    if (mode == "known" && argc == 5) return run_known(argv[2], argv[3], argv[4]);
    if (mode == "titles" && argc == 5) return run_titles(argv[2], argv[3], argv[4]);
    if (mode == "frame" && argc == 5) return run_frame(argv[2], argv[3], argv[4]);
    std::fprintf(stderr, "usage: bench_lorvi index|index-batch LIST INDEX_DIR MIME\n"
                         "       bench_lorvi add-each LIST INDEX_DIR MIME [SECONDS]\n"
                         "       bench_lorvi query|phrase|top10|snippets INDEX_DIR QUERIES ROUNDS\n"
                         "       bench_lorvi top10-after-write INDEX_DIR QUERIES LIST MIME\n"
                         "       bench_lorvi known INDEX_DIR LIST KNOWN_ITEMS\n"
                         "       bench_lorvi titles INDEX_DIR LIST TITLES\n"
                         "       bench_lorvi frame INDEX_DIR QUERIES TEXT\n");
    return 2;
}
