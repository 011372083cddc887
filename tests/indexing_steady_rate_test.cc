/* A long run: 100,000 generated pages indexed in batches, as `lorvi index`
 * files them, with the rate of every 10,000 recorded, so that indexing which
 * slows down as the collection grows cannot come back unseen. */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "private_tmp_dir.h"
#include "scratch_dir.h"
#include "store/articledb.h"
#include "varnu/lorvi.h"
#include "varnu/maintenance.h"
#include "varnu/status.h"

namespace fs = std::filesystem;
using varnu::lorvi::Lorvi;

namespace {

const auto* const kTmpEnvironment = ::testing::AddGlobalTestEnvironment(new PrivateTmpDir("indexing_rate_tmp"));

constexpr int kPages = 100000;
constexpr int kStepPages = 10000;
constexpr int kBatchPages = 1000; /* as `lorvi index` commits them */
constexpr int kSteps = kPages / kStepPages;

/* The bound. An index whose work per batch is bounded (sorted runs merged in
 * tiers: a logarithmic cost per page) is meant to keep 0.8 of its first rate
 * or better at 100,000 pages; one whose every batch writes into pages all
 * over a hash of postings ran at a seventh of its first two steps' rate by
 * 70,000 pages. Half that rate sits between the two with room for a loaded
 * machine, and the first two steps and the last two are each taken
 * together, so one step slowed by another process does not decide. */
constexpr double kLeastRatio = 0.5;
/* The most posting segments the run may leave: the 100 batches' segments
 * merged four at a time leave at most three of each of the four levels
 * that are merged, and one of the top level (there is none at this size).
 * A merge of the larger levels that failed (it once ran out of locks, all
 * of its cascade in one transaction) left 52. */
constexpr guint64 kSegmentsAtMost = 3 * 4 + 1;
/* Two steps in a row below this fraction of the first two steps' rate are a
 * cliff already: the run stops there rather than spend many minutes
 * confirming it. Two together, since the step that holds a merge of the
 * largest segments runs at a fraction of its neighbours' rate (163 pages/s
 * between 627 and 350, the first two at 617), and the store before
 * segments ran two steps at 291 against 1,593. */
constexpr double kCliffRatio = 0.25;
/* The whole run's wall-clock limit. A steady index takes a few minutes; past
 * this, the run stops and fails with the rates it has. */
constexpr double kSafetyStopSeconds = 20 * 60;

/* Case endings and derivational suffixes of Basque, as written after a vowel
 * and after a consonant (the epenthetic e). */
const std::pair<const char*, const char*> kEndings[] = {
    {"a", "a"},       {"ak", "ak"},     {"aren", "aren"}, {"ari", "ari"},         {"arekin", "arekin"},
    {"an", "ean"},    {"ko", "eko"},    {"ra", "era"},    {"tik", "etik"},        {"rentzat", "arentzat"},
    {"ekin", "ekin"}, {"etan", "etan"}, {"en", "en"},     {"ei", "ei"},           {"az", "az"},
    {"z", "ez"},      {"rako", "erako"}, {"raino", "eraino"}, {"gatik", "engatik"}, {"tzat", "tzat"},
    {"ren", "en"},    {"k", "ek"},      {"aldi", "aldi"}, {"tegi", "tegi"},       {"gile", "gile"},
    {"dun", "dun"},   {"txo", "txo"},   {"tasun", "tasun"},
};

bool is_vowel(char c)
{
    return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u';
}

/* Pages made of the sentences of the sample documents, with new word forms
 * drawn into them: a stem of the samples with a Basque ending, and beyond
 * those a compound of two stems with an ending. Ranks come from a Pareto
 * tail, so that a few forms are common and the number of distinct forms keeps
 * growing with the collection (about as the 0.87th power of the forms drawn)
 * instead of levelling off at the samples' few hundred words. The same seed
 * gives the same pages. */
class PageGenerator {
public:
    explicit PageGenerator(const fs::path& samples) : random_(35)
    {
        for (const auto& entry : fs::directory_iterator(samples)) {
            const std::string name = entry.path().filename().string();
            if (name.size() > 4 && (name.ends_with(".txt") || name.ends_with(".html")))
                read_sample(entry.path());
        }
        std::sort(stems_.begin(), stems_.end());
        stems_.erase(std::unique(stems_.begin(), stems_.end()), stems_.end());
        std::sort(sentences_.begin(), sentences_.end());
    }

    bool ready() const { return sentences_.size() >= 10 && stems_.size() >= 50; }

    /* About 130 words in two to four paragraphs, a title first. */
    std::string page()
    {
        std::string text = sentence_words(3) + " " + form(draw_rank()) + "\n\n";
        for (int paragraph = uniform(2, 4); paragraph > 0; --paragraph) {
            for (int sentence = uniform(3, 5); sentence > 0; --sentence) {
                std::vector<std::string> words = split(sentences_[uniform(0, sentences_.size() - 1)]);
                for (int drawn = 0; drawn < 3; ++drawn) {
                    if (uniform(0, 9) < 8)
                        words.insert(words.begin() + uniform(0, words.size()), form(draw_rank()));
                }
                for (const std::string& word : words)
                    text += word + " ";
            }
            text += "\n\n";
        }
        return text;
    }

private:
    void read_sample(const fs::path& path)
    {
        std::ifstream in(path);
        std::stringstream whole;
        whole << in.rdbuf();
        // Markup out, lines joined: the samples' HTML is simple, tags only.
        std::string text;
        bool in_tag = false;
        for (char c : whole.str()) {
            if (c == '<') in_tag = true;
            if (!in_tag) text += (c == '\n' ? ' ' : c);
            if (c == '>') { in_tag = false; text += ' '; }
        }
        std::string sentence;
        for (char c : text) {
            sentence += c;
            if (c == '.' || c == ':') {
                if (split(sentence).size() >= 3) sentences_.push_back(sentence);
                sentence.clear();
            }
        }
        for (const std::string& word : split(text)) {
            std::string stem;
            for (char c : word) {
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                if (c < 'a' || c > 'z') { stem.clear(); break; }
                stem += c;
            }
            if (stem.size() >= 4 && stem.size() <= 10) stems_.push_back(stem);
        }
    }

    static std::vector<std::string> split(const std::string& text)
    {
        std::vector<std::string> words;
        std::istringstream in(text);
        for (std::string word; in >> word;)
            words.push_back(word);
        return words;
    }

    std::string sentence_words(size_t count)
    {
        std::vector<std::string> words = split(sentences_[uniform(0, sentences_.size() - 1)]);
        std::string text;
        for (size_t i = 0; i < words.size() && i < count; ++i)
            text += (i > 0 ? " " : "") + words[i];
        return text;
    }

    size_t uniform(size_t low, size_t high) { return std::uniform_int_distribution<size_t>(low, high)(random_); }

    uint64_t draw_rank()
    {
        const double u = std::uniform_real_distribution<double>(1e-12, 1.0)(random_);
        const double rank = std::pow(u, -1.0 / 0.15) - 1.0;
        return rank >= 1e12 ? uint64_t{1000000000000} : static_cast<uint64_t>(rank);
    }

    /* Form number n: the stem of n, its ending, and from the second round of
     * endings on a second stem in front. */
    std::string form(uint64_t number) const
    {
        const uint64_t stems = stems_.size();
        const uint64_t endings = std::size(kEndings);
        std::string stem = stems_[number % stems];
        const uint64_t rest = number / stems;
        const auto& [after_vowel, after_consonant] = kEndings[rest % endings];
        if (const uint64_t compound = rest / endings; compound > 0)
            stem = stems_[(compound - 1) % stems] + stem;
        if (stem.back() == 'a' && (after_vowel[0] == 'a' || after_vowel[0] == 'e'))
            stem.pop_back(); // the stem's own a gives way: alaba + ak is alabak
        return stem + (is_vowel(stem.back()) ? after_vowel : after_consonant);
    }

    std::mt19937_64 random_;
    std::vector<std::string> sentences_;
    std::vector<std::string> stems_;
};

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/* The mean rate of steps [first, first + count), pages a second. */
double rate_of(const std::vector<double>& step_seconds, size_t first, size_t count)
{
    double seconds = 0;
    for (size_t i = first; i < first + count; ++i)
        seconds += step_seconds[i];
    return static_cast<double>(count * kStepPages) / seconds;
}

/* When every batch wrote into pages all over a posting hash, the run failed
 * at 70,000 pages, the rate of the seventh 10,000 a fourteenth of the
 * first's (docs/large-collections-findings.md). */
TEST(IndexingSteadyRateTest, HundredThousandPagesKeepTheirRate)
{
    PageGenerator pages(fs::path(LORVI_SOURCE_DIR) / "samples");
    ASSERT_TRUE(pages.ready()) << "too little text under samples/";
    ScratchDir scratch("indexing_rate_XXXXXX");
    ASSERT_FALSE(scratch.path.empty());
    std::unique_ptr<Lorvi> index(Lorvi::createInstance((scratch.path / "index").c_str()));
    ASSERT_TRUE(index && index->error() == 0);

    // The rates go to the test's output and to a file beside it in the
    // working directory (the build tree's tests folder under ctest).
    const fs::path rates_path = fs::current_path() / "indexing_steady_rate.tsv";
    std::ofstream rates(rates_path);
    rates << "pages\tseconds\tpages_per_second\n";
    std::vector<double> step_seconds;
    const auto run_start = std::chrono::steady_clock::now();
    std::string stopped;
    uint64_t first_step_forms = 0;
    for (int step = 0; step < kSteps && stopped.empty(); ++step) {
        const auto step_start = std::chrono::steady_clock::now();
        for (int batch = 0; batch < kStepPages / kBatchPages; ++batch) {
            ASSERT_EQ(index->beginBatch(), LORVI_OK) << index->errorMessage();
            for (int n = 0; n < kBatchPages; ++n) {
                const int number = step * kStepPages + batch * kBatchPages + n;
                const std::string url = "http://proba.eus/orria/" + std::to_string(number);
                ASSERT_EQ(index->index(url.c_str(), pages.page().c_str(), "text/plain"), LORVI_OK)
                    << "page " << number << ": " << index->errorMessage();
            }
            ASSERT_EQ(index->commitBatch(), LORVI_OK) << index->errorMessage();
        }
        step_seconds.push_back(seconds_since(step_start));
        const double rate = kStepPages / step_seconds.back();
        std::printf("pages %6d-%6d: %7.1f s, %7.0f pages/s\n", step * kStepPages, (step + 1) * kStepPages,
                    step_seconds.back(), rate);
        std::fflush(stdout);
        rates << (step + 1) * kStepPages << '\t' << step_seconds.back() << '\t' << rate << '\n';
        if (step == 0) {
            varnu::lorvi::IndexStats stats{};
            ASSERT_EQ(varnu::lorvi::indexStats(*index, &stats), LORVI_OK) << index->errorMessage();
            first_step_forms = stats.forms;
        }
        if (step >= 3 && rate_of(step_seconds, step - 1, 2) < kCliffRatio * rate_of(step_seconds, 0, 2))
            stopped = "stopped at " + std::to_string((step + 1) * kStepPages) +
                      " pages: two steps ran below a quarter of the first two steps' rate";
        else if (step + 1 < kSteps && seconds_since(run_start) > kSafetyStopSeconds)
            stopped = "stopped at " + std::to_string((step + 1) * kStepPages) + " pages: the run took more than " +
                      std::to_string(static_cast<int>(kSafetyStopSeconds)) + " s";
    }
    rates.close();
    ::testing::Test::RecordProperty("rates_file", rates_path.string());

    std::string summary;
    for (size_t i = 0; i < step_seconds.size(); ++i)
        summary += std::to_string(static_cast<int>(kStepPages / step_seconds[i])) + " ";
    ASSERT_TRUE(stopped.empty()) << stopped << "; pages/s of each 10,000: " << summary;
    ASSERT_EQ(step_seconds.size(), static_cast<size_t>(kSteps));
    const double first = rate_of(step_seconds, 0, 2);
    const double last = rate_of(step_seconds, kSteps - 2, 2);
    EXPECT_GE(last, kLeastRatio * first) << "the last 20,000 pages ran at " << last << " pages/s, the first 20,000 at "
                                         << first << "; pages/s of each 10,000: " << summary;

    // Every page went in, and the vocabulary kept growing, as the bound assumes.
    varnu::lorvi::IndexStats stats{};
    ASSERT_EQ(varnu::lorvi::indexStats(*index, &stats), LORVI_OK) << index->errorMessage();
    EXPECT_EQ(stats.documents, static_cast<uint64_t>(kPages));
    EXPECT_GE(stats.forms, 2 * first_step_forms) << "distinct forms after 10,000 pages: " << first_step_forms;

    // The merges kept up: few segments, none left half written or uncollected.
    index.reset();
    ArticleStore* store = articledb_store_new();
    ASSERT_NE(store, nullptr);
    guint64 segments = 0, unfinished = 0;
    EXPECT_EQ(articledb_create(store, (scratch.path / "index").c_str(), FALSE), 0);
    EXPECT_EQ(articledb_postings_segment_count(store, nullptr, &segments, &unfinished), 0);
    EXPECT_EQ(articledb_close(store), 0);
    std::printf("%llu posting segments, %llu not read\n", static_cast<unsigned long long>(segments),
                static_cast<unsigned long long>(unfinished));
    EXPECT_LE(segments, kSegmentsAtMost);
    EXPECT_EQ(unfinished, 0u);
}

} // namespace
