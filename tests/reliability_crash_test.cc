/* Crash tests through the public interface: a child process indexes batches of
 * documents, one instance per batch, and is SIGKILLed at a chosen moment (right
 * after a batch was closed, in the middle of a batch, inside the write of a
 * large document). Then a fresh process must open the index within a time
 * limit, find every document of every batch whose instance was closed before
 * the kill, and index and find new documents. */
#include <gtest/gtest.h>

#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "reliability_child.h"
#include "reliability_corpus.h"
#include "private_tmp_dir.h"
#include "varnu/lorvi.h"

namespace fs = std::filesystem;
using reliability::ChildOutcome;
using reliability::ReportingChild;
using varnu::lorvi::Lorvi;

namespace {

/* A killed indexer may die while its transducer file exists: give the run a
 * temporary directory of its own, so that such files go with it. */
const auto* const kTmpEnvironment = ::testing::AddGlobalTestEnvironment(new PrivateTmpDir("reliability_crash_tmp"));

const unsigned kTimeLimit = 60;        /* seconds for any child that might hang */
const int kReportTimeoutMs = 30000;
const int kPerBatch = 8;
const int kLargeWords = 20000;         /* a document whose indexing takes a while */

/* Reports of the indexing child on its pipe. */
const char kBatchClosed = 'C';
const char kLargeStarts = 'W';

int document_number(int batch, int i) { return batch * 100 + i; }

/* The indexing child: batch after batch, each in its own instance, closed
 * before its report. With large_document every batch ends with one large
 * document, announced just before its index call. Runs until killed. */
int index_batches(const fs::path& dir, bool large_document, int report_fd)
{
    for (int batch = 0;; ++batch) {
        std::unique_ptr<Lorvi> index(Lorvi::createInstance(dir.c_str()));
        if (!index || index->error() != 0)
            return 40;
        for (int i = 0; i < kPerBatch; ++i) {
            const int n = document_number(batch, i);
            if (index->index(reliability::document_url("crash", n).c_str(), reliability::document_text(n).c_str(),
                             "text/plain") != 0)
                return 41;
        }
        if (large_document && batch > 0) {
            const int n = document_number(batch, kPerBatch);
            const std::string text = reliability::document_text(n, kLargeWords);
            reliability::report(report_fd, kLargeStarts);
            if (index->index(reliability::document_url("crash", n).c_str(), text.c_str(), "text/plain") != 0)
                return 42;
        }
        index.reset();
        reliability::report(report_fd, kBatchClosed);
    }
}

/* The process after the crash: every document of the closed batches is found
 * by its own word, the shared word finds them in indexing order, and new
 * documents are indexed and found. 0, or the number of the failed check. */
int check_survivors(const fs::path& dir, int closed_batches)
{
    std::unique_ptr<Lorvi> index(Lorvi::createInstance(dir.c_str()));
    if (!index || index->error() != 0) {
        std::fprintf(stderr, "open after the crash: status %d\n", index ? index->error() : -1);
        return 50;
    }
    std::vector<std::string> closed_urls;
    for (int batch = 0; batch < closed_batches; ++batch) {
        for (int i = 0; i < kPerBatch; ++i) {
            const int n = document_number(batch, i);
            const std::string url = reliability::document_url("crash", n);
            closed_urls.push_back(url);
            if (reliability::search(*index, reliability::own_word(n)) != std::vector<std::string>{url}) {
                std::fprintf(stderr, "closed document %s not found by its word\n", url.c_str());
                return 51;
            }
        }
    }
    /* The shared word: the closed documents come first, in their order; what
     * the killed batch left may follow. */
    std::vector<std::string> all = reliability::search(*index, reliability::shared_word());
    if (all.size() < closed_urls.size() || !std::equal(closed_urls.begin(), closed_urls.end(), all.begin())) {
        std::fprintf(stderr, "shared word: %zu results for %zu closed documents\n", all.size(),
                     closed_urls.size());
        return 52;
    }
    const int fresh = 999999;
    const std::string url = reliability::document_url("after", fresh);
    if (index->index(url.c_str(), reliability::document_text(fresh).c_str(), "text/plain") != 0)
        return 53;
    if (reliability::search(*index, reliability::own_word(fresh)) != std::vector<std::string>{url})
        return 54;
    index.reset();
    /* And once more after an orderly close. */
    index.reset(Lorvi::createInstance(dir.c_str()));
    if (!index || index->error() != 0 ||
        reliability::search(*index, reliability::own_word(fresh)) != std::vector<std::string>{url})
        return 55;
    return 0;
}

class CrashTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(scratch_.path.empty());
        root_ = scratch_.path;
    }
    reliability::ScratchDir scratch_{"reliability_crash_XXXXXX"};
    fs::path root_;
};

TEST_F(CrashTest, ClosedBatchesSurviveAKilledIndexer)
{
    const struct {
        const char* what;
        bool large_document;
        char wait_for;      /* the report after which the kill is timed */
        int reports;        /* how many of them to wait for */
        int delay_ms;       /* then this long */
    } cases[] = {
        {"right after a batch was closed", false, kBatchClosed, 1, 0},
        {"in the middle of a batch", false, kBatchClosed, 2, 40},
        {"inside the write of a large document", true, kLargeStarts, 1, 30},
        {"late inside the write of a large document", true, kLargeStarts, 1, 150},
    };
    int case_number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = root_ / ("index" + std::to_string(case_number++));
        ReportingChild child = reliability::start_reporting(
            [&](int fd) { return index_batches(dir, c.large_document, fd); }, kTimeLimit);
        ASSERT_GT(child.pid, 0);

        int closed = 0, waited = 0;
        char byte = 0;
        while (waited < c.reports && reliability::read_report(child.read_fd, &byte, kReportTimeoutMs)) {
            closed += byte == kBatchClosed;
            waited += byte == c.wait_for;
        }
        if (c.delay_ms > 0)
            g_usleep(static_cast<gulong>(c.delay_ms) * 1000);
        ChildOutcome killed = reliability::kill_child(child);
        /* Batches whose close completed just before the signal also count. */
        while (reliability::read_report(child.read_fd, &byte, 0))
            closed += byte == kBatchClosed;
        close(child.read_fd);
        ASSERT_EQ(waited, c.reports) << "the indexer stopped early: " << killed.describe();
        ASSERT_EQ(killed.signal, SIGKILL) << killed.describe();
        ASSERT_GE(closed, 1);

        ChildOutcome outcome = reliability::run_limited([&] { return check_survivors(dir, closed); }, kTimeLimit);
        EXPECT_TRUE(outcome.ok()) << outcome.describe() << " after " << closed << " closed batches";
    }
}

} // namespace
