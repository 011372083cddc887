/* Crash tests through the public interface: a child process indexes and is
 * SIGKILLed, at chosen moments (right after a batch was closed, in the middle
 * of a batch, inside the write of a large document) and at random moments of
 * long runs whose pages overflow the cache. Then a fresh process must open the
 * index within a time limit, find every document whose index() had returned
 * 0, and index and find new documents. */
#include <gtest/gtest.h>

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "reliability_child.h"
#include "reliability_corpus.h"
#include "private_tmp_dir.h"
#include "varnu/lorvi.h"
#include "varnu/operations.h"

namespace fs = std::filesystem;

/* Berkeley DB does not free a database handle when the environment has
 * given up (DB_RUNRECOVERY) before the handle is closed: closing returns at
 * once. The tests of damaged files make it give up on purpose, so the leak
 * checker of sanitizer builds leaves out what the engine allocates (its
 * frames carry no frame pointers: the library is named, not its functions). */
extern "C" __attribute__((used, visibility("default"))) const char* __lsan_default_suppressions()
{
    return "leak:libdb-5.3.so\n";
}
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

using reliability::index_is_sound;

/* The process after the crash: every document of the closed batches is found
 * by its own word, the shared word finds them in indexing order, and new
 * documents are indexed and found. 0, or the number of the failed check. */
int check_survivors(const fs::path& dir, int closed_batches)
{
    if (!index_is_sound(dir))
        return 49;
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

/* ---- Random kills of a long run whose pages overflow the cache ---- */

const int kFirstRunDocuments = 200;    /* indexed and closed before the run that is killed */
const int kLargeDocumentWords = 1500;

/* The first run of a trial: documents that an orderly closed instance holds. */
int index_and_close(const fs::path& dir)
{
    std::unique_ptr<Lorvi> index(Lorvi::createInstance(dir.c_str()));
    if (!index || index->error() != 0)
        return 60;
    for (int n = 0; n < kFirstRunDocuments; ++n) {
        if (index->index(reliability::document_url("first", n).c_str(), reliability::document_text(n, 40).c_str(),
                         "text/plain") != 0)
            return 61;
    }
    return 0;
}

/* The run that is killed: large documents, one report byte after each one
 * whose index() returned 0, until the signal. */
int index_large_documents(const fs::path& dir, int report_fd)
{
    std::unique_ptr<Lorvi> index(Lorvi::createInstance(dir.c_str()));
    if (!index || index->error() != 0)
        return 62;
    for (int n = kFirstRunDocuments;; ++n) {
        const std::string text = reliability::large_document_text(n, kLargeDocumentWords);
        if (index->index(reliability::document_url("large", n).c_str(), text.c_str(), "text/plain") != 0)
            return 63;
        reliability::report(report_fd, 'D');
    }
}

/* After the kill: the first run's documents and every large document that
 * was reported are found by their own words, each exactly once; the shared
 * word lists no URL twice; and the index takes and finds a new document. */
int check_committed(const fs::path& dir, int reported)
{
    if (!index_is_sound(dir))
        return 69;
    std::unique_ptr<Lorvi> index(Lorvi::createInstance(dir.c_str()));
    if (!index || index->error() != 0) {
        std::fprintf(stderr, "open after the kill: status %d\n", index ? index->error() : -1);
        return 70;
    }
    for (int n = 0; n < kFirstRunDocuments + reported; ++n) {
        const std::string url =
            reliability::document_url(n < kFirstRunDocuments ? "first" : "large", n);
        if (reliability::search(*index, reliability::own_word(n)) != std::vector<std::string>{url}) {
            std::fprintf(stderr, "committed document %s not found exactly once\n", url.c_str());
            return 71;
        }
    }
    const std::vector<std::string> all = reliability::search(*index, reliability::shared_word());
    if (std::set<std::string>(all.begin(), all.end()).size() != all.size() ||
        all.size() < static_cast<size_t>(kFirstRunDocuments + reported)) {
        std::fprintf(stderr, "shared word: %zu results, %d committed\n", all.size(), kFirstRunDocuments + reported);
        return 72;
    }
    const int fresh = 999999;
    const std::string url = reliability::document_url("after", fresh);
    if (index->index(url.c_str(), reliability::document_text(fresh).c_str(), "text/plain") != 0)
        return 73;
    if (reliability::search(*index, reliability::own_word(fresh)) != std::vector<std::string>{url})
        return 74;
    return 0;
}

/* Kills land at random moments of a long run, after its pages have
 * overflowed the cache into "lorvi.index", so that the file holds pages of
 * documents that were not committed yet. Most trials shrink the cache with a
 * "DB_CONFIG" file so that this happens within a few documents; the last
 * ones run with the library's own cache and long enough to overflow it. */
TEST_F(CrashTest, CommittedDocumentsSurviveRandomKillsAfterTheCacheOverflowed)
{
    struct Trial {
        const char* cache_config;   /* DB_CONFIG line, or null for the library's cache */
        std::uintmax_t cache_bytes;
        int min_documents, max_documents;
    };
    std::vector<Trial> trials(8, Trial{"set_cachesize 0 4194304 1", 4u << 20, 15, 40});
    trials.push_back(Trial{nullptr, 64u << 20, 0, 0});
    std::mt19937 random(20261216);
    int trial_number = 0;
    for (const Trial& trial : trials) {
        SCOPED_TRACE("trial " + std::to_string(trial_number));
        const fs::path dir = root_ / ("random" + std::to_string(trial_number++));
        ASSERT_TRUE(fs::create_directory(dir));
        if (trial.cache_config != nullptr)
            std::ofstream(dir / "DB_CONFIG") << trial.cache_config << "\n";
        ChildOutcome first = reliability::run_limited([&] { return index_and_close(dir); }, kTimeLimit);
        ASSERT_TRUE(first.ok()) << first.describe();

        ReportingChild child = reliability::start_reporting(
            [&](int fd) { return index_large_documents(dir, fd); }, 4 * kTimeLimit);
        ASSERT_GT(child.pid, 0);
        /* Wait for a random number of documents and until the file has
         * outgrown the cache, then a random part of the next one. */
        const int target = trial.cache_config != nullptr
                               ? std::uniform_int_distribution<int>(trial.min_documents, trial.max_documents)(random)
                               : -1;
        int reported = 0;
        char byte = 0;
        std::error_code ec;
        while ((target >= 0 && reported < target) || fs::file_size(dir / "lorvi.index", ec) <= trial.cache_bytes) {
            if (!reliability::read_report(child.read_fd, &byte, 3 * kReportTimeoutMs))
                break;
            ++reported;
        }
        g_usleep(std::uniform_int_distribution<gulong>(0, 60000)(random));
        ChildOutcome killed = reliability::kill_child(child);
        while (reliability::read_report(child.read_fd, &byte, 0))
            ++reported;
        close(child.read_fd);
        ASSERT_EQ(killed.signal, SIGKILL) << "the indexer stopped early: " << killed.describe();
        ASSERT_GT(fs::file_size(dir / "lorvi.index"), trial.cache_bytes) << "the cache never overflowed";

        ChildOutcome outcome = reliability::run_limited([&] { return check_committed(dir, reported); }, kTimeLimit);
        EXPECT_TRUE(outcome.ok()) << outcome.describe() << " after " << reported << " committed large documents";
    }
}

/* ---- Damaged files of a closed index ---- */

/* Overwrites bytes [from, from + count) of path with generated noise. */
void scribble(const fs::path& path, std::uintmax_t from, std::uintmax_t count)
{
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(from));
    guint32 state = 12345;
    for (std::uintmax_t i = 0; i < count; ++i) {
        state = state * 1664525u + 1013904223u;
        file.put(static_cast<char>(state >> 24));
    }
}

/* What a process makes of a damaged index, as an exit code: 0 the open
 * failed with status 2; 1 it opened, and lookups and a new document each
 * gave an answer (results, or status 0 or 2); 2 anything else. */
int use_damaged(const fs::path& dir)
{
    /* The check says sound, damaged or not an index, and never crashes. */
    const int checked = lorvi_check(dir.c_str(), nullptr, nullptr, nullptr, 0);
    if (checked != LORVI_OK && checked != LORVI_ERROR_CORRUPT && checked != LORVI_ERROR_NO_INDEX &&
        checked != LORVI_ERROR_STORE)
        return 2;
    std::unique_ptr<Lorvi> index(Lorvi::createInstance(dir.c_str()));
    if (!index)
        return 2;
    if (index->error() == 2)
        return 0;
    if (index->error() != 0)
        return 2;
    for (int n = 0; n < kPerBatch; ++n)
        reliability::search(*index, reliability::own_word(n));
    reliability::search(*index, reliability::shared_word());
    const int status = index->index("http://proba.eus/berria", "Etxean gaude.", "text/plain");
    return status == 0 || status == 2 ? 1 : 2;
}

/* Damage done to the files of an index closed in order: every open ends in
 * status 2 or in an index that answers, within the time limit and without a
 * crash; damage that touches only what the next opener rebuilds is no harm. */
TEST_F(CrashTest, DamagedIndexFilesGiveErrorsNeverCrashesOrHangs)
{
    const struct {
        const char* what;
        void (*damage)(const fs::path& dir);
        int expected;  /* exit code of use_damaged, or -1 for 0 or 1 */
    } cases[] = {
        {"database file emptied", [](const fs::path& dir) { fs::resize_file(dir / "lorvi.index", 0); }, 0},
        {"database file cut in half",
         [](const fs::path& dir) { fs::resize_file(dir / "lorvi.index", fs::file_size(dir / "lorvi.index") / 2); },
         0},
        {"random bytes over the first pages", [](const fs::path& dir) { scribble(dir / "lorvi.index", 0, 16384); },
         0},
        {"random bytes over data pages",
         [](const fs::path& dir) {
             const std::uintmax_t size = fs::file_size(dir / "lorvi.index");
             scribble(dir / "lorvi.index", size / 2, size / 4);
         },
         -1},
        {"a region file of random bytes left behind",
         [](const fs::path& dir) {
             std::ofstream(dir / "__db.001", std::ios::binary) << std::string(5000, 'x');
             scribble(dir / "__db.001", 0, 5000);
         },
         1},
    };
    int case_number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = root_ / ("damaged" + std::to_string(case_number++));
        ChildOutcome written = reliability::run_limited(
            [&] {
                std::unique_ptr<Lorvi> index(Lorvi::createInstance(dir.c_str()));
                if (!index || index->error() != 0)
                    return 1;
                for (int n = 0; n < 200; ++n) {
                    if (index->index(reliability::document_url("damaged", n).c_str(),
                                     reliability::document_text(n, 40).c_str(), "text/plain") != 0)
                        return 2;
                }
                return 0;
            },
            kTimeLimit);
        ASSERT_TRUE(written.ok()) << written.describe();
        c.damage(dir);
        ::testing::internal::CaptureStderr();
        ChildOutcome outcome = reliability::run_limited([&] { return use_damaged(dir); }, kTimeLimit);
        ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(outcome.exited) << outcome.describe();
        if (c.expected >= 0)
            EXPECT_EQ(outcome.code, c.expected);
        else
            EXPECT_LE(outcome.code, 1);
    }
}

/* A writer dies with its last documents only in the log, and then pages of
 * the database file go bad: the recovery of the next open reads such a page,
 * and the check's message gives that page's failed checksum as the reason.
 * Before, it gave what the engine says after every open that fails once it
 * has made the regions, that it cannot join them to remove them, as if the
 * shared regions were at fault. */
TEST_F(CrashTest, APageThatRecoveryFindsDamagedIsTheReasonTheCheckGives)
{
    const fs::path dir = root_ / "damaged_before_recovery";
    ASSERT_TRUE(fs::create_directory(dir));
    /* A small cache, so that the pages reach the file before the death (and
     * room for the pages one large document writes). */
    std::ofstream(dir / "DB_CONFIG") << "set_cachesize 0 2097152 1\n";
    ChildOutcome died = reliability::run_limited(
        [&] {
            std::unique_ptr<Lorvi> index(Lorvi::createInstance(dir.c_str()));
            if (!index || index->error() != 0)
                return 1;
            for (int n = 0; n < 40; ++n) {
                const std::string text = reliability::large_document_text(n, kLargeDocumentWords);
                if (index->index(reliability::document_url("large", n).c_str(), text.c_str(), "text/plain") != 0)
                    return 2;
            }
            _exit(0); /* without closing: no checkpoint, the regions stay */
        },
        kTimeLimit);
    ASSERT_TRUE(died.ok()) << died.describe();
    /* Noise in the second half of every seventh page from the tenth on: the
     * pages keep their headers, and fail their checksums. */
    const std::uintmax_t kPageBytes = 4096; /* the pages of a new index's file */
    const std::uintmax_t pages = fs::file_size(dir / "lorvi.index") / kPageBytes;
    ASSERT_GT(pages, 100u);
    for (std::uintmax_t page = 10; page < pages; page += 7)
        scribble(dir / "lorvi.index", page * kPageBytes + kPageBytes * 5 / 8, 100);

    char message[1024];
    ::testing::internal::CaptureStderr();
    const int status = lorvi_check(dir.c_str(), nullptr, nullptr, message, sizeof message);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, LORVI_ERROR_CORRUPT) << message;
    EXPECT_NE(std::strstr(message, "checksum error"), nullptr) << message;
    EXPECT_EQ(std::strstr(message, "unable to join"), nullptr) << message;
}

} // namespace
