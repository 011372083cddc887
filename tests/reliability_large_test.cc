/* The largest documents the store takes in one transaction: a 10 MB text
 * commits, is found, and while it is written other processes of the same
 * index go on indexing and searching, so one large document never exhausts
 * the environment for the others. */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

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

} // namespace
