/* Hot backups: taken while another process indexes, a copy passes the check,
 * answers searches and holds every document committed before it began; a
 * backup killed midway leaves no destination that looks whole, and the index
 * it copied is untouched. */
#include <gtest/gtest.h>

#include <glib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "reliability_child.h"
#include "reliability_corpus.h"
#include "varnu/lorvi.h"
#include "varnu/operations.h"

namespace fs = std::filesystem;
using varnu::lorvi::Lorvi;

namespace {

const unsigned kTimeLimit = 120;
// Splits the document numbers between two writers: SetUp commits 0 to 59 under "first", and the
// indexing child goes on from 60 under "live". No number is used twice, so a number alone tells
// which URL to expect.
const int kFirstDocuments = 60;

// The lambda captures nothing, so it can be passed as a plain callback, and the string travels
// through the context pointer instead. Only the first damage is kept, and only if the string was
// empty on entry; a null pointer drops the text and leaves just the status.
int check_status(const fs::path& dir, std::string* first_damage = nullptr)
{
    char message[512];
    return lorvi_check(
        dir.c_str(),
        [](const char* damage, void* context) {
            auto* first = static_cast<std::string*>(context);
            if (first != nullptr && first->empty())
                *first = damage;
        },
        first_damage, message, sizeof message);
}

/* Indexes documents kFirstDocuments, kFirstDocuments + 1, ... one report
 * byte after each commit, until killed. */
int index_until_killed(const fs::path& dir, int report_fd)
{
    // The loop has no exit of its own, so a return always means failure: 30 for opening, 31 for
    // indexing.
    std::unique_ptr<Lorvi> index(Lorvi::createInstance(dir.c_str()));
    if (index->error() != 0)
        return 30;
    for (int n = kFirstDocuments;; ++n) {
        const std::string text = reliability::large_document_text(n, 600);
        if (index->index(reliability::document_url("live", n).c_str(), text.c_str(), "text/plain") != 0)
            return 31;
        // Reported only after index() has succeeded, so the parent's count never runs ahead of the
        // commits. A kill between the two steps leaves the count one short, which is harmless.
        reliability::report(report_fd, 'D');
    }
}

class BackupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(scratch_.path.empty());
        dir_ = scratch_.path / "index";
        // The directory has to exist before DB_CONFIG can be written into it, and Berkeley DB
        // reads that file when the environment is opened, so both steps precede createInstance.
        fs::create_directory(dir_);
        /* A small cache: pages of uncommitted documents reach the file that
         * the backup copies. */
        std::ofstream(dir_ / "DB_CONFIG") << "set_cachesize 0 4194304 1\n";
        // Destroyed when SetUp returns, so the parent has no instance open on this index when a
        // test starts its child.
        std::unique_ptr<Lorvi> index(Lorvi::createInstance(dir_.c_str()));
        ASSERT_EQ(index->error(), 0);
        for (int n = 0; n < kFirstDocuments; ++n)
            ASSERT_EQ(index->index(reliability::document_url("first", n).c_str(),
                                   reliability::document_text(n, 30).c_str(), "text/plain"),
                      0);
    }
    reliability::ScratchDir scratch_{"operations_backup_XXXXXX"};
    fs::path dir_;
};

TEST_F(BackupTest, ABackupDuringIndexingIsSoundAndComplete)
{
    reliability::ReportingChild child =
        reliability::start_reporting([&](int fd) { return index_until_killed(dir_, fd); }, kTimeLimit);
    ASSERT_GT(child.pid, 0);
    int committed = 0;
    char byte = 0;
    for (int trial = 0; trial < 3; ++trial) {
        SCOPED_TRACE("backup " + std::to_string(trial));
        // Waits for up to eight more commits, so that the backup starts while the child is
        // indexing and each trial meets a larger index. A failed read ends the wait early.
        for (int wait = 0; wait < 8 && reliability::read_report(child.read_fd, &byte, 30000); ++wait)
            ++committed;
        // Takes the reports that have already arrived, without waiting for new ones, to bring the
        // count up to date.
        while (reliability::read_report(child.read_fd, &byte, 0))
            ++committed;
        // Fixed before the backup starts: documents committed during the copying may be missing
        // from it, but these may not.
        const int committed_before = committed;
        // Each trial needs a new name, because a backup refuses a destination that exists.
        const fs::path copy = scratch_.path / ("copy" + std::to_string(trial));
        char message[512];
        ASSERT_EQ(lorvi_backup(dir_.c_str(), copy.c_str(), message, sizeof message), LORVI_OK) << message;
        std::string damage;
        EXPECT_EQ(check_status(copy, &damage), LORVI_OK) << damage;

        std::unique_ptr<Lorvi> restored(Lorvi::createInstance(copy.c_str()));
        ASSERT_EQ(restored->error(), 0) << restored->errorMessage();
        // With 8 reports, n runs from 0 to 67: 0 to 59 are looked up as "first", 60 to 67 as
        // "live". Each document's own word must find that document and nothing else.
        for (int n = 0; n < kFirstDocuments + committed_before; ++n) {
            const std::string url = reliability::document_url(n < kFirstDocuments ? "first" : "live", n);
            ASSERT_EQ(reliability::search(*restored, reliability::own_word(n)), std::vector<std::string>{url});
        }
        /* Whatever else it holds is whole: each document once. */
        const std::vector<std::string> all = reliability::search(*restored, reliability::shared_word());
        // A lower bound only, since the copy may also hold documents committed while it was being
        // made.
        EXPECT_GE(all.size(), static_cast<size_t>(kFirstDocuments + committed_before));
        EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());
    }
    // The child is killed before its reports lose their reader, so that SIGKILL is what ends it.
    // Any other outcome means that it had stopped indexing earlier.
    reliability::ChildOutcome killed = reliability::kill_child(child);
    close(child.read_fd);
    EXPECT_EQ(killed.signal, SIGKILL) << "the indexer stopped: " << killed.describe();
    EXPECT_EQ(check_status(dir_), LORVI_OK);
}

TEST_F(BackupTest, AKilledBackupLeavesNoDestinationAndTheIndexIntact)
{
    // The fixed seed repeats the same random sequence in every run, though scheduling still shifts
    // the point where the kill lands.
    std::mt19937 random(20261217);
    const fs::path copy = scratch_.path / "copy";
    for (int trial = 0; trial < 6; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const pid_t pid = reliability::start_limited(
            [&] { return lorvi_backup(dir_.c_str(), copy.c_str(), nullptr, 0) == LORVI_OK ? 0 : 1; }, kTimeLimit);
        ASSERT_GT(pid, 0);
        // The delay is in microseconds, so the kill comes up to about 40 ms after the start:
        // before, during or after the copying.
        g_usleep(std::uniform_int_distribution<gulong>(0, 40000)(random));
        // The child may have finished already. Its pid stays reserved until wait_child collects
        // it, so the signal cannot hit another process.
        kill(pid, SIGKILL);
        reliability::ChildOutcome outcome = reliability::wait_child(pid);
        EXPECT_TRUE(outcome.ok() || outcome.signal == SIGKILL) << outcome.describe();
        if (fs::exists(copy)) {
            EXPECT_TRUE(outcome.ok()) << "a destination from a killed backup";
            EXPECT_EQ(check_status(copy), LORVI_OK);
            // Clears the way for the next trial, which would otherwise be refused because the
            // destination exists.
            fs::remove_all(copy);
        }
        EXPECT_EQ(check_status(dir_), LORVI_OK);
    }
    char message[512];
    // After the killed attempts, a backup to the same destination must still succeed. Nothing
    // writes to the index in this test, so the count is exact.
    ASSERT_EQ(lorvi_backup(dir_.c_str(), copy.c_str(), message, sizeof message), LORVI_OK) << message;
    std::unique_ptr<Lorvi> restored(Lorvi::createInstance(copy.c_str()));
    EXPECT_EQ(reliability::search(*restored, reliability::shared_word()).size(),
              static_cast<size_t>(kFirstDocuments));
}

TEST_F(BackupTest, RefusalsSayWhy)
{
    char message[512];
    const fs::path taken = scratch_.path / "taken";
    // Even an empty directory counts as an existing destination.
    fs::create_directory(taken);
    EXPECT_EQ(lorvi_backup(dir_.c_str(), taken.c_str(), message, sizeof message), LORVI_ERROR_ARGUMENT);
    EXPECT_NE(std::string(message).find("exists"), std::string::npos) << message;
    EXPECT_EQ(lorvi_backup((scratch_.path / "none").c_str(), (scratch_.path / "c").c_str(), message, sizeof message),
              LORVI_ERROR_NO_INDEX);
    // A refused backup must not leave its destination behind.
    EXPECT_FALSE(fs::exists(scratch_.path / "c"));
}

} // namespace
