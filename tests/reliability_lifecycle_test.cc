/* Crash and concurrency tests of removal, replacement, compaction and
 * rebuilding. A child process runs one of them and is SIGKILLed at a random
 * moment; a fresh process must then open the index and find every document
 * in the state its last committed call left it: each operation the child
 * reported done has happened, the one under way has happened or not, the
 * others have not. And a compaction runs while another process indexes and
 * a third searches. */
#include <gtest/gtest.h>

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "store/articledb.h"
#include "private_tmp_dir.h"
#include "reliability_child.h"
#include "reliability_corpus.h"
#include "varnu/lorvi.h"
#include "varnu/maintenance.h"

namespace fs = std::filesystem;
using reliability::ChildOutcome;
using reliability::ReportingChild;
using varnu::lorvi::Lorvi;

namespace {

/* A killed process may die while its transducer file exists. */
const auto* const kTmpEnvironment =
    ::testing::AddGlobalTestEnvironment(new PrivateTmpDir("reliability_lifecycle_tmp"));

const unsigned kTimeLimit = 60;
const int kReportTimeoutMs = 30000;
const int kDocuments = 120;
const int kExtraWords = 30;
const char kDone = 'D';     /* one operation committed */
const char kStarted = 'S';  /* the child is about to begin */

std::string url_of(int n) { return reliability::document_url("life", n); }

/* The second version of document n carries the word of number n + 10000. */
std::string new_text(int n) { return reliability::document_text(n + 10000, kExtraWords); }

/* What the child does to document n, one transaction each. */
enum class Operation { Remove, Replace, Compact, Rebuild };

/* Indexes the documents and closes. With dead_postings, then removes every
 * third one and files postings under removed identifiers, as an index that
 * an older library left with its replaced documents holds them, so that a
 * compaction has records to purge. 0 or a failure number. */
int set_up(const fs::path& dir, bool dead_postings)
{
    {
        std::unique_ptr<Lorvi> index(Lorvi::createInstance(dir.c_str()));
        if (!index || index->error() != 0)
            return 10;
        for (int n = 0; n < kDocuments; ++n)
            if (index->index(url_of(n).c_str(), reliability::document_text(n, kExtraWords).c_str(), "text/plain") != 0)
                return 11;
        if (dead_postings)
            for (int n = 0; n < kDocuments; n += 3)
                if (index->remove(url_of(n).c_str()) != LORVI_OK)
                    return 12;
    }
    if (!dead_postings)
        return 0;
    ArticleStore* store = articledb_store_new();
    if (articledb_create(store, dir.c_str(), FALSE) != 0)
        return 13;
    struct Dead {
        int failed;
    } dead{0};
    int ret = articledb_transaction_run(
        store,
        [](articledb_transaction* tr, void* context) {
            for (guint64 id = 1; id <= kDocuments; id += 3) {
                for (int w = 0; w < 200; ++w) {
                    const std::string form = reliability::own_word(500000 + w);
                    const std::string trigram = form + '\0' + form + '\0' + form + '\0';
                    int put = articledb_transaction_put_form(tr, form.data(), static_cast<u_int32_t>(form.size()), id);
                    if (put == 0)
                        put = articledb_transaction_put_trigram(tr, trigram.data(),
                                                                static_cast<u_int32_t>(trigram.size()), id);
                    if (put != 0) {
                        static_cast<Dead*>(context)->failed = put;
                        return put;
                    }
                }
            }
            return 0;
        },
        &dead);
    articledb_close(store);
    return ret == 0 ? 0 : 14;
}

/* The child that is killed: reports kStarted, then kDone after every
 * committed operation. Runs until done or killed. */
int operate(const fs::path& dir, Operation operation, int report_fd)
{
    std::unique_ptr<Lorvi> index(Lorvi::createInstance(dir.c_str()));
    if (!index || index->error() != 0)
        return 20;
    reliability::report(report_fd, kStarted);
    switch (operation) {
    case Operation::Remove:
    case Operation::Replace:
        for (int n = 0; n < kDocuments; ++n) {
            const int status = operation == Operation::Remove
                                   ? index->remove(url_of(n).c_str())
                                   : index->index(url_of(n).c_str(), new_text(n).c_str(), "text/plain");
            if (status != 0)
                return 21;
            reliability::report(report_fd, kDone);
        }
        return 0;
    case Operation::Compact:
        for (;;) {
            if (varnu::lorvi::compactIndex(*index) != LORVI_OK)
                return 22;
            reliability::report(report_fd, kDone);
        }
    case Operation::Rebuild:
        for (;;) {
            if (varnu::lorvi::rebuildIndex(*index) != LORVI_OK)
                return 23;
            reliability::report(report_fd, kDone);
        }
    }
    return 24;
}

/* In a fresh process: the documents are as the committed operations left
 * them (done: how many of the child's per-document operations were
 * reported), the index takes and finds a new document, and a compaction
 * afterwards leaves nothing to purge. 0 or a failure number. */
int check(const fs::path& dir, Operation operation, int done, bool dead_postings)
{
    std::unique_ptr<Lorvi> index(Lorvi::createInstance(dir.c_str()));
    if (!index || index->error() != 0) {
        std::fprintf(stderr, "open after the kill: status %d\n", index ? index->error() : -1);
        return 30;
    }
    std::vector<std::string> live_in_order;
    for (int n = 0; n < kDocuments; ++n) {
        const std::vector<std::string> url{url_of(n)};
        const bool removed_before = dead_postings && n % 3 == 0;
        const auto by_old = reliability::search(*index, reliability::own_word(n));
        const auto by_new = reliability::search(*index, reliability::own_word(n + 10000));
        /* The document the child was working on when it died may be in
         * either state; every other one in exactly one. */
        const bool in_flight = (operation == Operation::Remove || operation == Operation::Replace) && n == done;
        bool old_state = by_old == (removed_before ? std::vector<std::string>{} : url) && by_new.empty();
        bool new_state = old_state;
        if (operation == Operation::Remove)
            new_state = by_old.empty() && by_new.empty();
        if (operation == Operation::Replace)
            new_state = by_old.empty() && by_new == url;
        const bool changed = (operation == Operation::Remove || operation == Operation::Replace) && n < done;
        const bool ok = in_flight ? (old_state || new_state) : (changed ? new_state : old_state);
        if (!ok) {
            std::fprintf(stderr, "document %d: %zu by its old word, %zu by its new one (%d done)\n", n,
                         by_old.size(), by_new.size(), done);
            return 31;
        }
        if (!by_old.empty() && operation != Operation::Replace)
            live_in_order.push_back(url_of(n));
    }
    /* Compaction keeps every document and its order; so does a rebuild once
     * it has been run to its end (until then, the documents it has filed
     * again come last). */
    if (operation == Operation::Rebuild && varnu::lorvi::rebuildIndex(*index) != LORVI_OK)
        return 36;
    if ((operation == Operation::Compact || operation == Operation::Rebuild) &&
        reliability::search(*index, reliability::shared_word()) != live_in_order) {
        std::fprintf(stderr, "the shared word finds another list than the live documents in order\n");
        return 32;
    }
    const std::string url = reliability::document_url("after", 1);
    if (index->index(url.c_str(), reliability::document_text(999999).c_str(), "text/plain") != 0 ||
        reliability::search(*index, reliability::own_word(999999)) != std::vector<std::string>{url})
        return 33;
    varnu::lorvi::CompactReport report;
    if (varnu::lorvi::compactIndex(*index, &report) != LORVI_OK)
        return 34;
    varnu::lorvi::IndexStats stats;
    if (varnu::lorvi::indexStats(*index, &stats) != LORVI_OK || stats.removed_records != 0)
        return 35;
    return 0;
}

class LifecycleCrashTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(scratch_.path.empty());
        root_ = scratch_.path;
    }
    reliability::ScratchDir scratch_{"reliability_lifecycle_XXXXXX"};
    fs::path root_;
};

TEST_F(LifecycleCrashTest, AKilledOperationLeavesTheOldOrTheNewIndex)
{
    const struct {
        const char* what;
        Operation operation;
        bool dead_postings;
        int max_delay_ms;
    } cases[] = {
        {"remove", Operation::Remove, false, 250},
        {"replace", Operation::Replace, false, 250},
        {"compact", Operation::Compact, true, 300},
        {"rebuild", Operation::Rebuild, false, 600},
    };
    std::mt19937 random(static_cast<unsigned>(getpid()));
    int trial = 0;
    for (const auto& c : cases) {
        for (int repeat = 0; repeat < 3; ++repeat) {
            const int delay_ms = static_cast<int>(random() % static_cast<unsigned>(c.max_delay_ms));
            SCOPED_TRACE(std::string(c.what) + ", killed " + std::to_string(delay_ms) + " ms in");
            const fs::path dir = root_ / ("index" + std::to_string(trial++));
            ChildOutcome setup = reliability::run_limited([&] { return set_up(dir, c.dead_postings); }, kTimeLimit);
            ASSERT_TRUE(setup.ok()) << setup.describe();

            ReportingChild child = reliability::start_reporting(
                [&](int fd) { return operate(dir, c.operation, fd); }, kTimeLimit);
            ASSERT_GT(child.pid, 0);
            char byte = 0;
            ASSERT_TRUE(reliability::read_report(child.read_fd, &byte, kReportTimeoutMs));
            ASSERT_EQ(byte, kStarted);
            g_usleep(static_cast<gulong>(delay_ms) * 1000);
            ChildOutcome killed = reliability::kill_child(child);
            int done = 0;
            while (reliability::read_report(child.read_fd, &byte, 0))
                done += byte == kDone;
            close(child.read_fd);
            ASSERT_TRUE(killed.signal == SIGKILL || killed.ok()) << killed.describe();

            ChildOutcome outcome = reliability::run_limited(
                [&] { return check(dir, c.operation, done, c.dead_postings); }, kTimeLimit);
            EXPECT_TRUE(outcome.ok()) << outcome.describe() << " after " << done << " operations";
        }
    }
}

/* One process compacts over and over while another indexes new documents
 * and replaces old ones, and a third searches. Searches never miss a
 * document that was there before they all started and never see a replaced
 * version beside its successor; the indexer's documents are all there at
 * the end; the final compaction finds nothing left to purge. */
TEST_F(LifecycleCrashTest, CompactionWhileAnotherProcessIndexesAndAThirdSearches)
{
    const fs::path dir = root_ / "shared";
    ChildOutcome setup = reliability::run_limited([&] { return set_up(dir, true); }, kTimeLimit);
    ASSERT_TRUE(setup.ok()) << setup.describe();
    std::vector<std::string> stable;
    for (int n = 0; n < kDocuments; ++n)
        if (n % 3 != 0 && n % 2 != 0)
            stable.push_back(url_of(n)); /* never touched by the indexer */

    const int kRounds = 3;
    const pid_t indexer = reliability::start_limited(
        [&] {
            std::unique_ptr<Lorvi> index(Lorvi::createInstance(dir.c_str()));
            if (!index || index->error() != 0)
                return 40;
            for (int round = 0; round < kRounds; ++round) {
                for (int n = 0; n < kDocuments; n += 2)
                    if (index->index(url_of(n).c_str(), new_text(n).c_str(), "text/plain") != 0)
                        return 41;
                for (int n = 0; n < 40; ++n) {
                    const int number = 2000 + round * 40 + n;
                    if (index->index(reliability::document_url("new", number).c_str(),
                                     reliability::document_text(number, kExtraWords).c_str(), "text/plain") != 0)
                        return 42;
                }
            }
            return 0;
        },
        kTimeLimit);
    const pid_t searcher = reliability::start_limited(
        [&] {
            std::unique_ptr<Lorvi> index(Lorvi::createInstance(dir.c_str()));
            if (!index || index->error() != 0)
                return 50;
            for (int i = 0; i < 150; ++i) {
                const auto all = reliability::search(*index, reliability::shared_word());
                for (const std::string& url : stable)
                    if (std::find(all.begin(), all.end(), url) == all.end())
                        return 51;
                std::vector<std::string> sorted = all;
                std::sort(sorted.begin(), sorted.end());
                if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
                    return 52; /* an old version beside its replacement */
            }
            return 0;
        },
        kTimeLimit);
    ASSERT_GT(indexer, 0);
    ASSERT_GT(searcher, 0);
    {
        std::unique_ptr<Lorvi> index(Lorvi::createInstance(dir.c_str()));
        ASSERT_EQ(index->error(), 0);
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(varnu::lorvi::compactIndex(*index), LORVI_OK) << i << " " << index->errorMessage();
    }
    ChildOutcome indexed = reliability::wait_child(indexer);
    ChildOutcome searched = reliability::wait_child(searcher);
    EXPECT_TRUE(indexed.ok()) << "indexer " << indexed.describe();
    EXPECT_TRUE(searched.ok()) << "searcher " << searched.describe();

    std::unique_ptr<Lorvi> index(Lorvi::createInstance(dir.c_str()));
    ASSERT_EQ(index->error(), 0);
    for (int n = 0; n < kDocuments; n += 2)
        EXPECT_EQ(reliability::search(*index, reliability::own_word(n + 10000)), std::vector<std::string>{url_of(n)});
    for (int number = 2000; number < 2000 + kRounds * 40; ++number)
        EXPECT_EQ(reliability::search(*index, reliability::own_word(number)),
                  std::vector<std::string>{reliability::document_url("new", number)});
    varnu::lorvi::CompactReport report;
    ASSERT_EQ(varnu::lorvi::compactIndex(*index, &report), LORVI_OK);
    varnu::lorvi::IndexStats stats;
    ASSERT_EQ(varnu::lorvi::indexStats(*index, &stats), LORVI_OK);
    EXPECT_EQ(stats.removed_records, 0u);
    EXPECT_EQ(stats.documents, stable.size() + kDocuments / 2 + kRounds * 40u);
}

} // namespace
