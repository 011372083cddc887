/* bench_corpus_inl.h: the query timing loop of bench_corpus.h, a template so
 * that each engine's query call is inlined into its own loop. */
#ifndef LORVI_BENCH_CORPUS_INL_H
#define LORVI_BENCH_CORPUS_INL_H

#include <cctype>
#include <cstdio>
#include <map>

/* The number of words of a query as the engines split it: runs of ASCII letters. */
inline int bench_corpus_word_count(const std::string& query) {
    // Counts the changes from non-letter to letter, so "rock-and-roll" is 3 words, "don't" is 2
    // and "42" is 0.
    int words = 0;
    bool in_word = false;
    // The unsigned type matters: std::isalpha is undefined for the negative values a plain char
    // can take.
    for (unsigned char c : query) {
        const bool letter = std::isalpha(c) != 0;
        if (letter && !in_word) ++words;
        in_word = letter;
    }
    return words;
}

// Samples are per query and pass, while queries and hits count each query once: 200 queries over 3
// rounds give 600 samples but queries=200.
inline void bench_corpus_print_latencies(const char* engine, const char* group, size_t queries, int rounds,
                                         const std::vector<double>& latencies_us, size_t hits) {
    double total = 0;
    for (double us : latencies_us) total += us;
    std::printf("engine=%s group=%s queries=%zu rounds=%d median_us=%.1f p99_us=%.1f mean_us=%.1f hits=%zu\n",
                engine, group, queries, rounds, bench_corpus_percentile(latencies_us, 0.5),
                bench_corpus_percentile(latencies_us, 0.99),
                latencies_us.empty() ? 0.0 : total / latencies_us.size(), hits);
}

template <typename Run>
void bench_corpus_time_queries(const char* engine, const std::vector<std::string>& queries,
                               int rounds, Run run) {
    std::vector<size_t> hits(queries.size(), 0);
    // Cold (rounds 0): one timed pass, each query once, without a warm-up.
    const bool cold = rounds <= 0;
    if (!cold) {
        // The warm-up also records the hit count that every timed pass must reproduce.
        for (size_t i = 0; i < queries.size(); ++i) hits[i] = run(queries[i]); // warm-up
    }
    const int passes = cold ? 1 : rounds;
    std::vector<double> latencies_us;
    latencies_us.reserve(queries.size() * static_cast<size_t>(passes));
    // The same samples as latencies_us, split by word count for the group lines.
    std::map<int, std::vector<double>> by_words;
    for (int round = 0; round < passes; ++round) {
        for (size_t i = 0; i < queries.size(); ++i) {
            const double start = bench_corpus_now();
            const size_t found = run(queries[i]);
            const double us = (bench_corpus_now() - start) * 1e6;
            // A cold run has no warm-up to compare with, so its single pass supplies the counts
            // and the check below cannot fail.
            if (cold) hits[i] = found;
            // An engine whose result count changes between passes ends the run, because its
            // timings would not describe the same work.
            if (found != hits[i]) {
                bench_corpus_fail("query '" + queries[i] + "' gave a different number of results");
            }
            latencies_us.push_back(us);
            by_words[bench_corpus_word_count(queries[i])].push_back(us);
        }
    }
    size_t all_hits = 0;
    std::map<int, std::pair<size_t, size_t>> group_counts; // words -> (queries, hits)
    for (size_t i = 0; i < queries.size(); ++i) {
        std::printf("hits\t%s\t%zu\n", queries[i].c_str(), hits[i]);
        all_hits += hits[i];
        auto& counts = group_counts[bench_corpus_word_count(queries[i])];
        counts.first++;
        counts.second += hits[i];
    }
    // The map is ordered, so groups print from the fewest words up. Both maps are keyed by the
    // same word count over the same queries, so each group here has its counts.
    for (const auto& [words, samples] : by_words) {
        const std::string group = std::to_string(words) + "-word";
        bench_corpus_print_latencies(engine, group.c_str(), group_counts[words].first, rounds, samples,
                                     group_counts[words].second);
    }
    // Prints rounds as passed in, so a cold run shows rounds=0 although one pass was timed.
    bench_corpus_print_latencies(engine, "all", queries.size(), rounds, latencies_us, all_hits);
}

#endif
