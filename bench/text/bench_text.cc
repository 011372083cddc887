/* bench_text.cc: throughput of the HTML text extraction and of the word finder
 * (alone and feeding the trigram ring) over every *.html file below a corpus
 * directory, with the word pattern under PCRE2's JIT for comparison. Prints a
 * Markdown table; bench/text/run builds and runs it. */

#include "text/articledb_util.h"

// Must come before pcre2.h, which uses it to map the generic pcre2_ names to their 8-bit versions;
// the texts here are matched as bytes of UTF-8.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Holds the whole corpus in memory, so no timed round reads the disk. An unreadable dir throws
// from the iterator, and main() reports it.
std::vector<std::string> read_corpus(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file() && entry.path().extension() == ".html") paths.push_back(entry.path());
    }
    // Directory iteration has no defined order; sorting gives the same page order on each run over
    // the same files.
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> docs;
    for (const auto& path : paths) {
        std::ifstream in(path, std::ios::binary);
        docs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return docs;
}

/* Median throughput in MB/s (10^6 bytes) of rounds of work over bytes, run
 * for at least min_rounds rounds and about two seconds. */
double megabytes_per_second(size_t bytes, const std::function<void()>& round, int min_rounds = 5) {
    std::vector<double> rates;
    const auto start = Clock::now();
    // Both conditions must be met to stop: a round of 3 s still runs min_rounds times, while one
    // of 10 ms repeats for about two seconds.
    while (static_cast<int>(rates.size()) < min_rounds || Clock::now() - start < std::chrono::seconds(2)) {
        const auto t0 = Clock::now();
        round();
        const std::chrono::duration<double> seconds = Clock::now() - t0;
        rates.push_back(static_cast<double>(bytes) / 1e6 / seconds.count());
    }
    std::sort(rates.begin(), rates.end());
    // With an even count this takes the upper of the two middle rates: of 6 rates, index 3, the
    // fourth smallest.
    return rates[rates.size() / 2];
}

// A write to a volatile must be kept by the compiler, so storing each round's count here stops the
// timed work from being optimised away.
volatile long sink;

// Creates and frees one word source per text, so that cost is part of the measured rate.
long count_words(const std::vector<std::string>& texts) {
    long words = 0;
    for (const auto& text : texts) {
        articledb_util_word_source* source =
            articledb_util_word_source_new(text.data(), static_cast<gint32>(text.size()));
        const char* word = nullptr;
        gint32 length = 0;
        while (articledb_util_next_word(source, &word, &length) == 1) words++;
        articledb_util_word_source_free(source);
    }
    return words;
}

// Repeats the loop of count_words() with a push per word, so the gap between the two rates is the
// cost of the ring. Sums what the pushes return; the key itself is not read.
long count_keys(const std::vector<std::string>& texts) {
    long keys = 0;
    articledb_util_trigram_ring ring;
    for (const auto& text : texts) {
        // One ring serves all texts, so it is reset before each to keep words of the previous text
        // out of its keys.
        articledb_util_trigram_reset(&ring);
        articledb_util_word_source* source =
            articledb_util_word_source_new(text.data(), static_cast<gint32>(text.size()));
        const char* word = nullptr;
        gint32 length = 0;
        const char* key = nullptr;
        gint32 key_length = 0;
        while (articledb_util_next_word(source, &word, &length) == 1) {
            keys += articledb_util_trigram_push(&ring, word, length, &key, &key_length);
        }
        articledb_util_word_source_free(source);
    }
    return keys;
}

/* The words as the word pattern gives them, matched with PCRE2's JIT. */
long count_words_by_pattern(const pcre2_code* pattern, pcre2_match_data* match,
                            const std::vector<std::string>& texts) {
    long words = 0;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match);
    for (const auto& text : texts) {
        size_t position = 0;
        for (;;) {
            // The subject starts at position, so the offsets that come back are relative to it.
            // PCRE2_NOTEMPTY guarantees that each match moves position forward; PCRE2_NO_UTF_CHECK
            // skips validation on each call and requires the text to be valid UTF-8.
            int rc = pcre2_match(pattern, reinterpret_cast<PCRE2_SPTR>(text.data() + position),
                                 text.size() - position, 0, PCRE2_NOTEMPTY | PCRE2_NO_UTF_CHECK, match, nullptr);
            // pcre2_match() returns the highest group that matched plus one: 2 means group 1, an
            // address, which is stepped over without being counted.
            if (rc == 2) {
                position += ovector[1];
            } else if (rc == 3) {
                // 3 means group 2, a word; ovector[5] is its end, and also the end of the whole
                // match.
                position += ovector[5];
                words++;
            } else {
                // No match and errors are both negative and end this text.
                break;
            }
        }
    }
    return words;
}

}  // namespace

// Extracts the texts once, untimed, then times extraction over the HTML and the three finders over
// those same texts. The untimed counts taken beside the timings feed the report and the final
// comparison.
int main(int argc, char** argv) {
    const std::filesystem::path dir = argc > 1 ? argv[1] : "/usr/share/libreoffice/help/eu";
    std::vector<std::string> docs;
    try {
        docs = read_corpus(dir);
    } catch (const std::exception& e) {
        fprintf(stderr, "bench_text: cannot read %s: %s\n", dir.c_str(), e.what());
        return 1;
    }
    if (docs.empty()) {
        fprintf(stderr, "bench_text: no .html files under %s\n", dir.c_str());
        return 1;
    }

    size_t html_bytes = 0;
    for (const auto& doc : docs) html_bytes += doc.size();

    std::vector<std::string> texts;
    std::map<int, int> results;
    std::vector<char> out;
    for (const auto& doc : docs) {
        out.assign(doc.size() + 1, 0);
        int length = static_cast<int>(doc.size());
        int rc = articledb_util_html_to_text(doc.data(), static_cast<int>(doc.size()), out.data(), &length);
        // Tallies pages by return code for the report; only pages with code 0 supply text to the
        // later measurements.
        results[rc]++;
        if (rc == 0) texts.emplace_back(out.data(), static_cast<size_t>(length));
    }
    size_t text_bytes = 0;
    for (const auto& text : texts) text_bytes += text.size();

    // Divides by the bytes of all pages, since each round also converts those whose extraction
    // fails.
    const double html_rate = megabytes_per_second(html_bytes, [&] {
        long ok = 0;
        for (const auto& doc : docs) {
            int length = static_cast<int>(doc.size());
            ok += articledb_util_html_to_text(doc.data(), static_cast<int>(doc.size()), out.data(), &length) == 0;
        }
        sink = ok;
    });
    const long words = count_words(texts);
    const double words_rate = megabytes_per_second(text_bytes, [&] { sink = count_words(texts); });
    const long keys = count_keys(texts);
    const double keys_rate = megabytes_per_second(text_bytes, [&] { sink = count_keys(texts); });

    int error = 0;
    PCRE2_SIZE error_offset = 0;
    /* The word rule as a pattern (letters and marks of every script, inner
     * joiners, addresses skipped), as the word finder's tests state it. */
#define L "[A-Za-z0-9\\p{L}\\p{M}]"
// A comma joins only between digits: "1,5" is one word, "a,b" two.
#define J "(?:[-.]|(?<=[0-9]),(?=[0-9]))"
// Needs at least one dot. "a.b/c" matches as an address through the slash and is skipped, whereas
// "a.b" alone falls to the second group and counts as one word.
#define DOTTED L "+(?:" J L "+)*\\." L "+(?:" J L "+)*"
    // The address alternative must stay first, because alternatives are tried in order and the
    // word group would otherwise take the start of an address. The group numbers are what
    // count_words_by_pattern() tells apart.
    pcre2_code* pattern = pcre2_compile(
        reinterpret_cast<PCRE2_SPTR>("((?:[A-Za-z]+://" DOTTED "|" DOTTED "[/~_])(?:[_./~-]|" L ")*)|(" L "+(?:" J L "+)*)"),
        PCRE2_ZERO_TERMINATED, PCRE2_DOTALL | PCRE2_UTF | PCRE2_UCP, &error, &error_offset, nullptr);
#undef L
#undef J
#undef DOTTED
    // pcre2_match() uses the JIT code attached to the pattern by itself, so the matching loop
    // needs no special call.
    pcre2_jit_compile(pattern, PCRE2_JIT_COMPLETE);
    // The pattern needs three offset pairs, the whole match and two groups; with too few,
    // pcre2_match() would return 0 and the loop would stop.
    pcre2_match_data* match = pcre2_match_data_create(10, nullptr);
    const long pattern_words = count_words_by_pattern(pattern, match, texts);
    const double pattern_rate =
        megabytes_per_second(text_bytes, [&] { sink = count_words_by_pattern(pattern, match, texts); });
    pcre2_match_data_free(match);
    pcre2_code_free(pattern);

    printf("Corpus: %s: %zu pages, %.2f MB of HTML; %zu extracted, %.2f MB of text, %ld words, %ld trigram keys",
           dir.c_str(), docs.size(), html_bytes / 1e6, texts.size(), text_bytes / 1e6, words, keys);
    printf("\nExtraction results:");
    for (const auto& [rc, n] : results) printf(" %d: %d pages;", rc, n);
    printf("\n\n| operation | input | MB/s |\n|---|---|---|\n");
    printf("| articledb_util_html_to_text | HTML pages | %.1f |\n", html_rate);
    printf("| word finder (byte scanner) | extracted text | %.1f |\n", words_rate);
    printf("| word finder + trigram ring | extracted text | %.1f |\n", keys_rate);
    printf("| word pattern, PCRE2 JIT (comparison) | extracted text | %.1f |\n", pattern_rate);
    // Rates are comparable only if both finders see the same words, so differing totals make the
    // exit status 1, after the table is printed.
    if (pattern_words != words) {
        printf("\nWARNING: the word pattern found %ld words, the scanner %ld\n", pattern_words, words);
        return 1;
    }
    return 0;
}
