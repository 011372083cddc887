/* bench_corpus_inl.h: the query timing loop of bench_corpus.h, a template so
 * that each engine's query call is inlined into its own loop. */
#ifndef LORVI_BENCH_CORPUS_INL_H
#define LORVI_BENCH_CORPUS_INL_H

#include <cstdio>

template <typename Run>
void bench_corpus_time_queries(const char* engine, const std::vector<std::string>& queries,
                               int rounds, Run run) {
    std::vector<size_t> hits(queries.size(), 0);
    for (size_t i = 0; i < queries.size(); ++i) hits[i] = run(queries[i]); // warm-up
    std::vector<double> latencies_us;
    latencies_us.reserve(queries.size() * static_cast<size_t>(rounds));
    double total = 0;
    for (int round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < queries.size(); ++i) {
            const double start = bench_corpus_now();
            const size_t found = run(queries[i]);
            const double us = (bench_corpus_now() - start) * 1e6;
            if (found != hits[i]) {
                bench_corpus_fail("query '" + queries[i] + "' gave a different number of results");
            }
            latencies_us.push_back(us);
            total += us;
        }
    }
    size_t all_hits = 0;
    for (size_t i = 0; i < queries.size(); ++i) {
        std::printf("hits\t%s\t%zu\n", queries[i].c_str(), hits[i]);
        all_hits += hits[i];
    }
    std::printf("engine=%s queries=%zu rounds=%d median_us=%.1f p99_us=%.1f mean_us=%.1f hits=%zu\n",
                engine, queries.size(), rounds, bench_corpus_percentile(latencies_us, 0.5),
                bench_corpus_percentile(latencies_us, 0.99),
                latencies_us.empty() ? 0.0 : total / latencies_us.size(), all_hits);
}

#endif
