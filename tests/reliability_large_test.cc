/* Long runs and large documents: a 10 MB text commits in one transaction, is
 * found, and while it is written other processes of the same index go on
 * indexing and searching, so one large document never exhausts the
 * environment for the others; and a run that writes far more log than the
 * index holds keeps the log files within their bound. */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "store/articledb.h"
#include "private_tmp_dir.h"
#include "reliability_child.h"
#include "reliability_corpus.h"
#include "varnu/lorvi.h"

namespace fs = std::filesystem;
using reliability::ChildOutcome;
using varnu::lorvi::Lorvi;

namespace {

const auto* const kTmpEnvironment = ::testing::AddGlobalTestEnvironment(new PrivateTmpDir("reliability_large_tmp"));

const unsigned kTimeLimit = 600;
const size_t kLargeBytes = 10u << 20;

TEST(LargeDocumentTest, TenMegabytesCommitWhileOthersUseTheIndex)
{
    reliability::ScratchDir scratch("reliability_large_XXXXXX");
    ASSERT_FALSE(scratch.path.empty());
    const fs::path dir = scratch.path / "index";
    {
        std::unique_ptr<Lorvi> index(Lorvi::createInstance(dir.c_str()));
        ASSERT_EQ(index->error(), 0);
        ASSERT_EQ(index->index(reliability::document_url("small", 1).c_str(),
                               reliability::document_text(1).c_str(), "text/plain"),
                  0);
    }
    /* About 1.1 million words over a vocabulary of 20,000. */
    std::string text = reliability::large_document_text(0, 1);
    for (int part = 1; text.size() < kLargeBytes; ++part)
        text += " " + reliability::large_document_text(part * 1000, 20000);
    const std::string large_url = reliability::document_url("large", 0);

    pid_t writer = reliability::start_limited(
        [&] {
            std::unique_ptr<Lorvi> index(Lorvi::createInstance(dir.c_str()));
            if (index->error() != 0)
                return 10;
            return index->index(large_url.c_str(), text.c_str(), "text/plain") == 0 ? 0 : 11;
        },
        kTimeLimit);
    ASSERT_GT(writer, 0);
    /* Meanwhile: a searcher sees the small document and never the large one
     * half written; an indexer's documents wait for the large one's commit
     * and then go in. */
    ChildOutcome other = reliability::run_limited(
        [&] {
            std::unique_ptr<Lorvi> index(Lorvi::createInstance(dir.c_str()));
            if (index->error() != 0)
                return 20;
            for (int n = 2; n < 6; ++n) {
                const std::vector<std::string> found = reliability::search(*index, reliability::shared_word());
                if (found.empty() || found.front() != reliability::document_url("small", 1))
                    return 21;
                if (index->index(reliability::document_url("small", n).c_str(),
                                 reliability::document_text(n).c_str(), "text/plain") != 0)
                    return 22;
            }
            return 0;
        },
        kTimeLimit);
    ChildOutcome written = reliability::wait_child(writer);
    EXPECT_TRUE(written.ok()) << "large document: " << written.describe();
    EXPECT_TRUE(other.ok()) << "the other process: " << other.describe();

    std::unique_ptr<Lorvi> index(Lorvi::createInstance(dir.c_str()));
    ASSERT_EQ(index->error(), 0);
    EXPECT_EQ(reliability::search(*index, reliability::own_word(0)), std::vector<std::string>{large_url});
    EXPECT_EQ(reliability::search(*index, reliability::shared_word()).size(), 6u);
}

/* Total bytes of the log files ("log.*") in dir. */
std::uintmax_t log_bytes(const fs::path& dir)
{
    std::uintmax_t total = 0;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().rfind("log.", 0) == 0)
            total += entry.file_size();
    return total;
}

/* About 180 MB of log over a run: while indexing, the log never holds more
 * than what came since the last checkpoint plus the file being written; once
 * the index is closed, one log file is left. */
TEST(LargeDocumentTest, LogFilesStayWithinTheirBound)
{
    reliability::ScratchDir scratch("reliability_log_XXXXXX");
    ASSERT_FALSE(scratch.path.empty());
    const fs::path dir = scratch.path / "index";
    const std::uintmax_t bound =
        std::uintmax_t{ARTICLEDB_CHECKPOINT_KIB} * 1024 + 2 * std::uintmax_t{ARTICLEDB_LOG_FILE_BYTES};
    std::uintmax_t largest = 0;
    {
        std::unique_ptr<Lorvi> index(Lorvi::createInstance(dir.c_str()));
        ASSERT_EQ(index->error(), 0);
        for (int n = 0; n < 300; ++n) {
            ASSERT_EQ(index->index(reliability::document_url("log", n).c_str(),
                                   reliability::large_document_text(n, 1500).c_str(), "text/plain"),
                      0);
            largest = std::max(largest, log_bytes(dir));
        }
    }
    EXPECT_LE(largest, bound);
    EXPECT_GT(largest, std::uintmax_t{ARTICLEDB_LOG_FILE_BYTES}) << "the run wrote too little log to tell";
    EXPECT_LE(log_bytes(dir), std::uintmax_t{ARTICLEDB_LOG_FILE_BYTES});
}

} // namespace
