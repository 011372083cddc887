/* Word-trigram postings are filed apart from the documents' own
 * transactions. After kills at random moments (with postings pending, in
 * the middle of a flush, inside a batch) and with two processes writing at
 * once, the next writer completes what is pending, and the index then holds
 * exactly the postings that a fresh index of the same documents holds. Kills
 * between the transactions of merges written a key or so at a time leave
 * the index as before or after, and nothing half written once the next
 * sole open's merges collected it. */
#include <gtest/gtest.h>

#include <glib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "plain_documents.h"
#include "private_tmp_dir.h"
#include "reliability_child.h"
#include "reliability_corpus.h"
#include "scratch_dir.h"
#include "store/articledb.h"
#include "trigram_postings.h"
#include "varnu/lorvi.h"

namespace fs = std::filesystem;
using reliability::ChildOutcome;
using reliability::ReportingChild;
using varnu::lorvi::Lorvi;

namespace {

const auto* const kTmpEnvironment = ::testing::AddGlobalTestEnvironment(new PrivateTmpDir("reliability_trigram_tmp"));

const unsigned kTimeLimit = 120;
const int kReportTimeoutMs = 30000;
const char kDone = 'D';

using PostingsByUrl = std::set<std::pair<std::string, std::string>>;

/* Documents with enough words for some trigrams each, and words shared
 * between them, so that their postings share keys. */
std::string text_of(int number)
{
    return reliability::document_text(number, 3 + number % 5);
}

/* trigram_segment_posting_visits, its walk expected to succeed. */
size_t segment_posting_visits(ArticleStore* store)
{
    int status = -1;
    const size_t visits = trigram_segment_posting_visits(store, &status);
    EXPECT_EQ(status, 0);
    return visits;
}

/* The store of dir, opened for raw reads as the library opens it. */
struct RawStore {
    ArticleStore* store = articledb_store_new();
    explicit RawStore(const fs::path& dir) { EXPECT_EQ(articledb_create(store, dir.c_str(), FALSE), 0); }
    ~RawStore() { articledb_close(store); }
};

/* The postings, by URL, of a fresh index of the documents numbered in
 * numbers under prefix, filed in one batch and closed. */
PostingsByUrl fresh_postings(const fs::path& dir, const std::string& prefix, const std::set<int>& numbers)
{
    {
        std::unique_ptr<Lorvi> index(Lorvi::createInstance(dir.c_str()));
        EXPECT_EQ(index->error(), 0);
        EXPECT_EQ(index->beginBatch(), LORVI_OK);
        for (int n : numbers)
            EXPECT_EQ(index->index(reliability::document_url(prefix, n).c_str(), text_of(n).c_str(), "text/plain"),
                      0);
        EXPECT_EQ(index->commitBatch(), LORVI_OK);
    }
    RawStore raw(dir);
    int status = -1;
    PostingsByUrl postings = trigram_postings_by_url(raw.store, &status, true);
    EXPECT_EQ(status, 0);
    return postings;
}

/* The numbers of the documents under prefix that the store holds. */
std::set<int> held_numbers(ArticleStore* store, const std::string& prefix)
{
    std::set<int> numbers;
    const std::string start = reliability::document_url(prefix, 0);
    const std::string stem = start.substr(0, start.size() - 1);
    for (const auto& [id, url] : urls_by_id(store))
        if (url.rfind(stem, 0) == 0)
            numbers.insert(std::stoi(url.substr(stem.size())));
    return numbers;
}

/* What the next writer leaves: one more document indexed and the instance
 * closed, which files every pending posting. */
void write_once_more(const fs::path& dir)
{
    std::unique_ptr<Lorvi> index(Lorvi::createInstance(dir.c_str()));
    ASSERT_EQ(index->error(), 0);
    ASSERT_EQ(index->index(reliability::document_url("next", 1).c_str(), text_of(1).c_str(), "text/plain"), 0);
}

class TrigramReliabilityTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(scratch_.path.empty());
        root_ = scratch_.path;
    }
    ScratchDir scratch_{"reliability_trigram_XXXXXX"};
    fs::path root_;
};

/* The indexing child: documents one at a time, each reported once index()
 * returned, past the point where postings are filed on the way. */
int index_one_at_a_time(const fs::path& dir, int count, int report_fd)
{
    std::unique_ptr<Lorvi> index(Lorvi::createInstance(dir.c_str()));
    if (!index || index->error() != 0)
        return 40;
    for (int n = 0; n < count; ++n) {
        if (index->index(reliability::document_url("one", n).c_str(), text_of(n).c_str(), "text/plain") != 0)
            return 41;
        reliability::report(report_fd, kDone);
    }
    return 0;
}

/* The batch child: batches of kBatch documents, each reported once
 * committed. */
const int kBatch = 40;
int index_batches(const fs::path& dir, int report_fd)
{
    std::unique_ptr<Lorvi> index(Lorvi::createInstance(dir.c_str()));
    if (!index || index->error() != 0)
        return 40;
    for (int batch = 0;; ++batch) {
        if (index->beginBatch() != LORVI_OK)
            return 41;
        for (int i = 0; i < kBatch; ++i) {
            const int n = batch * kBatch + i;
            if (index->index(reliability::document_url("batch", n).c_str(), text_of(n).c_str(), "text/plain") != 0)
                return 42;
        }
        if (index->commitBatch() != LORVI_OK)
            return 43;
        reliability::report(report_fd, kDone);
    }
}

/* The merging child: documents from first on, each committed and then
 * filed by a flush of its own, whose merges write some 64 bytes of blocks a
 * transaction; each reported once its flush and merges returned. */
int index_merging_in_small_steps(const fs::path& dir, int first, int report_fd)
{
    ArticleStore* store = articledb_store_new();
    if (articledb_create(store, dir.c_str(), fs::exists(dir) ? FALSE : TRUE) != 0)
        return 40;
    articledb_trigrams_set_merge_steps(store, 64, 0);
    for (int n = first;; ++n) {
        ArticlePrepared prepared = prepare_plain_text(reliability::document_url("merge", n), text_of(n));
        if (articledb_index_prepared(store, &prepared, articledb_util_next_word, nullptr) != 0)
            return 41;
        if (articledb_trigrams_flush(store, articledb_util_next_word) != 0)
            return 42;
        reliability::report(report_fd, kDone);
    }
}

/* Runs body in a child, kills it after a random number of reports, and
 * returns how many it made. */
int kill_after_reports(const std::function<int(int)>& body, int reports, std::mt19937& random)
{
    ReportingChild child = reliability::start_reporting(body, kTimeLimit);
    EXPECT_GT(child.pid, 0);
    int reported = 0;
    char byte = 0;
    while (reported < reports && reliability::read_report(child.read_fd, &byte, kReportTimeoutMs))
        ++reported;
    g_usleep(std::uniform_int_distribution<gulong>(0, 20000)(random));
    ChildOutcome killed = reliability::kill_child(child);
    while (reliability::read_report(child.read_fd, &byte, 0))
        ++reported;
    close(child.read_fd);
    EXPECT_EQ(killed.signal, SIGKILL) << "the indexer stopped early: " << killed.describe();
    return reported;
}

TEST_F(TrigramReliabilityTest, PendingPostingsAreFiledByTheNextWriterAfterAKill)
{
    std::mt19937 random(20261217);
    /* Up to 2,600 documents, so that kills land before, during and after
     * the flushes that every 1,024 pending documents make. */
    for (int trial = 0; trial < 4; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const fs::path dir = root_ / ("one" + std::to_string(trial));
        const int reports = std::uniform_int_distribution<int>(50, 2500)(random);
        const int reported = kill_after_reports([&](int fd) { return index_one_at_a_time(dir, 2600, fd); },
                                                reports, random);
        std::set<int> held;
        {
            RawStore raw(dir);
            held = held_numbers(raw.store, "one");
            /* Every document whose index() returned is there. */
            for (int n = 0; n < reported; ++n)
                ASSERT_EQ(held.count(n), 1u) << "document " << n << " of " << reported << " is lost";
            /* Before any writer came: pending postings are answered from
             * the stored texts, the same as once filed. */
            int status = -1;
            const PostingsByUrl before = trigram_postings_by_url(raw.store, &status);
            ASSERT_EQ(status, 0);
            EXPECT_EQ(before, fresh_postings(root_ / ("fresh-before" + std::to_string(trial)), "one", held));
        }
        write_once_more(dir);
        RawStore raw(dir);
        int status = -1;
        PostingsByUrl filed = trigram_postings_by_url(raw.store, &status, true);
        ASSERT_EQ(status, 0);
        PostingsByUrl expected = fresh_postings(root_ / ("fresh" + std::to_string(trial)), "one", held);
        for (const auto& posting : fresh_postings(root_ / ("fresh-next" + std::to_string(trial)), "next", {1}))
            expected.insert(posting);
        EXPECT_EQ(filed, expected) << "after " << reported << " documents";
    }
}

TEST_F(TrigramReliabilityTest, AKilledBatchIsWholeOrAbsent)
{
    std::mt19937 random(1217);
    for (int trial = 0; trial < 4; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const fs::path dir = root_ / ("batch" + std::to_string(trial));
        const int reports = std::uniform_int_distribution<int>(1, 12)(random);
        const int committed = kill_after_reports([&](int fd) { return index_batches(dir, fd); }, reports, random);
        std::set<int> held;
        {
            RawStore raw(dir);
            held = held_numbers(raw.store, "batch");
            ASSERT_FALSE(held.empty());
            const int batches = (*held.rbegin()) / kBatch + 1;
            EXPECT_GE(batches, committed);
            EXPECT_LE(batches, committed + 1) << "a batch past the one being filed";
            /* Every batch is all there; the one being filed when the kill
             * came is there only if its commit had completed. */
            EXPECT_EQ(held.size(), static_cast<size_t>(batches * kBatch));
            int status = -1;
            EXPECT_EQ(trigram_postings_by_url(raw.store, &status),
                      fresh_postings(root_ / ("fresh-before" + std::to_string(trial)), "batch", held));
            EXPECT_EQ(status, 0);
        }
        /* The last batch's postings were pending: the next writer files them. */
        write_once_more(dir);
        RawStore raw(dir);
        int status = -1;
        PostingsByUrl expected = fresh_postings(root_ / ("fresh" + std::to_string(trial)), "batch", held);
        for (const auto& posting : fresh_postings(root_ / ("fresh-next" + std::to_string(trial)), "next", {1}))
            expected.insert(posting);
        EXPECT_EQ(trigram_postings_by_url(raw.store, &status, true), expected);
        EXPECT_EQ(status, 0);
    }
}

TEST_F(TrigramReliabilityTest, KillsBetweenMergeTransactionsLeaveTheIndexWholeAndNothingHalfWritten)
{
    std::mt19937 random(20270103);
    const fs::path dir = root_ / "merge";
    int next = 0; /* the number of the next document a child indexes */
    int kills_leaving_merges = 0;
    for (int kill = 0; kill < 6; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        const int reports = std::uniform_int_distribution<int>(3, 14)(random);
        const int reported = kill_after_reports(
            [&](int fd) { return index_merging_in_small_steps(dir, next, fd); }, reports, random);
        RawStore raw(dir); /* alone: what a merge was writing turns garbage */
        const std::set<int> held = held_numbers(raw.store, "merge");
        /* Every document whose flush returned is there, and no other but
         * the one under way. */
        for (int n = 0; n < next + reported; ++n)
            ASSERT_EQ(held.count(n), 1u) << "document " << n << " is lost";
        ASSERT_LE(held.size(), static_cast<size_t>(next + reported + 1));
        next = static_cast<int>(held.size());
        guint64 segments = 0, unfinished = 0;
        ASSERT_EQ(articledb_trigram_segment_count(raw.store, nullptr, &segments, &unfinished), 0);
        kills_leaving_merges += unfinished > 0;
        const int damage =
            articledb_check(raw.store, [](const char* line, void*) { ADD_FAILURE() << line; }, nullptr);
        EXPECT_EQ(damage, 0);
        /* As before the merge under way or after it: the postings of a
         * fresh index of the same documents, each posting filed once. */
        const PostingsByUrl expected = fresh_postings(root_ / ("fresh" + std::to_string(kill)), "merge", held);
        int status = -1;
        EXPECT_EQ(trigram_postings_by_url(raw.store, &status), expected);
        EXPECT_EQ(status, 0);
        const size_t filed = trigram_postings(raw.store, &status, true).size();
        EXPECT_EQ(segment_posting_visits(raw.store), filed);
        /* The next filing's merges collect what the kill left. */
        ASSERT_EQ(articledb_trigrams_flush(raw.store, articledb_util_next_word), 0);
        ASSERT_EQ(articledb_trigrams_merge(raw.store), 0);
        ASSERT_EQ(articledb_trigram_segment_count(raw.store, nullptr, &segments, &unfinished), 0);
        EXPECT_EQ(unfinished, 0u);
        EXPECT_EQ(trigram_postings_by_url(raw.store, &status, true), expected);
        EXPECT_EQ(segment_posting_visits(raw.store), trigram_postings(raw.store, &status, true).size());
    }
    std::printf("%d of 6 kills left a merge half written\n", kills_leaving_merges);
}

TEST_F(TrigramReliabilityTest, TwoProcessesIndexingAtOnceFileEveryPostingOnce)
{
    const fs::path dir = root_ / "two";
    const int per_process = 1300; /* past one flush each */
    auto writer = [&](const char* prefix) {
        return reliability::start_limited(
            [&dir, prefix, per_process] {
                std::unique_ptr<Lorvi> index(Lorvi::createInstance(dir.c_str()));
                if (!index || index->error() != 0)
                    return 40;
                for (int n = 0; n < per_process; ++n)
                    if (index->index(reliability::document_url(prefix, n).c_str(), text_of(n).c_str(),
                                     "text/plain") != 0)
                        return 41;
                return 0;
            },
            kTimeLimit);
    };
    { /* the index exists before both start */
        std::unique_ptr<Lorvi> index(Lorvi::createInstance(dir.c_str()));
        ASSERT_EQ(index->error(), 0);
    }
    const pid_t first = writer("left");
    const pid_t second = writer("right");
    ChildOutcome a = reliability::wait_child(first);
    ChildOutcome b = reliability::wait_child(second);
    ASSERT_TRUE(a.ok()) << a.describe();
    ASSERT_TRUE(b.ok()) << b.describe();

    std::set<int> all;
    for (int n = 0; n < per_process; ++n)
        all.insert(n);
    PostingsByUrl expected = fresh_postings(root_ / "fresh-left", "left", all);
    for (const auto& posting : fresh_postings(root_ / "fresh-right", "right", all))
        expected.insert(posting);
    RawStore raw(dir);
    int status = -1;
    /* Both closed: nothing is pending, and nothing was filed twice (the
     * segments of the two hold disjoint documents). */
    EXPECT_EQ(trigram_postings_by_url(raw.store, &status, true), expected);
    std::multiset<std::pair<std::string, guint64>> counted;
    articledb_trigram_segments_walk(
        raw.store, nullptr,
        [](void* context, const char* key, u_int32_t length, guint64 id) {
            static_cast<std::multiset<std::pair<std::string, guint64>>*>(context)->emplace(std::string(key, length),
                                                                                          id);
            return 0;
        },
        &counted);
    const std::set<std::pair<std::string, guint64>> distinct(counted.begin(), counted.end());
    EXPECT_EQ(counted.size(), distinct.size());
    EXPECT_EQ(status, 0);
}

} // namespace
