/* Searching an index that the account may only read: through the automatic
 * read-only open (another account, or a directory without write permission)
 * and the explicit option; readers and writers of the index keep out of each
 * other's way, and a reader sees what a writer added once it has closed. */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "reliability_child.h"
#include "reliability_corpus.h"
#include "varnu/lorvi.h"
#include "varnu/operations.h"

namespace fs = std::filesystem;
using varnu::lorvi::Lorvi;
using varnu::lorvi::ResultIterator;

namespace {

const unsigned kTimeLimit = 60;
using Urls = std::vector<std::string>;

std::unique_ptr<Lorvi> open_writer(const fs::path& dir)
{
    return std::unique_ptr<Lorvi>(Lorvi::createInstance(dir.c_str()));
}

std::unique_ptr<Lorvi> open_reader(const fs::path& dir)
{
    return std::unique_ptr<Lorvi>(varnu::lorvi::openIndex(dir.c_str(), LORVI_OPEN_READ_ONLY));
}

class ReadOnlyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(scratch_.path.empty());
        dir_ = scratch_.path / "index";
        std::unique_ptr<Lorvi> writer = open_writer(dir_);
        ASSERT_EQ(writer->error(), 0);
        ASSERT_EQ(writer->index("doc1", "Etxean gaude.", "text/plain"), 0);
        ASSERT_EQ(writer->index("doc2", "Liburua irakurri dut.", "text/plain"), 0);
    }
    reliability::ScratchDir scratch_{"operations_read_only_XXXXXX"};
    fs::path dir_;
};

/* What the account that may only read does: searches, is refused a write
 * with READ_ONLY, and checks the index. 0 or the number of the failed step. */
int search_as_reader(const fs::path& dir)
{
    std::unique_ptr<Lorvi> index = open_writer(dir); /* falls back to reading only */
    if (index->error() != 0) {
        std::fprintf(stderr, "open: %s\n", index->errorMessage());
        return 10;
    }
    if (reliability::search(*index, "etxe") != Urls{"doc1"})
        return 11;
    if (index->index("doc3", "Mendira goaz.", "text/plain") != 2 || index->errorCode() != LORVI_ERROR_READ_ONLY)
        return 12;
    if (lorvi_check(dir.c_str(), nullptr, nullptr, nullptr, 0) != LORVI_OK)
        return 13;
    return 0;
}

TEST_F(ReadOnlyTest, AnAccountThatMayOnlyReadSearches)
{
    /* As root, the reader is another account over a world-readable index;
     * otherwise this account over an index it may not write. */
    const bool as_root = geteuid() == 0;
    for (const auto& entry : fs::recursive_directory_iterator(scratch_.path))
        fs::permissions(entry.path(), entry.is_directory() ? fs::perms(0555) : fs::perms(0444));
    fs::permissions(scratch_.path, fs::perms(0555));
    reliability::ChildOutcome outcome = reliability::run_limited(
        [&] {
            if (as_root && (setgid(65534) != 0 || setuid(65534) != 0))
                return 1;
            return search_as_reader(dir_);
        },
        kTimeLimit);
    fs::permissions(scratch_.path, fs::perms(0700));
    for (const auto& entry : fs::recursive_directory_iterator(scratch_.path))
        fs::permissions(entry.path(), entry.is_directory() ? fs::perms(0700) : fs::perms(0600));
    EXPECT_TRUE(outcome.ok()) << outcome.describe();
    /* The reader left nothing behind. */
    for (const auto& entry : fs::directory_iterator(dir_))
        EXPECT_NE(entry.path().filename().string().rfind("__db.", 0), 0u) << entry.path();
}

TEST_F(ReadOnlyTest, AReaderWaitsForNoWriterAndSeesItsWork)
{
    {
        std::unique_ptr<Lorvi> writer = open_writer(dir_);
        ASSERT_EQ(writer->error(), 0);
        std::unique_ptr<Lorvi> refused = open_reader(dir_);
        EXPECT_EQ(refused->error(), 2);
        EXPECT_EQ(refused->errorCode(), LORVI_ERROR_PERMISSION);
        EXPECT_NE(std::string(refused->errorMessage()).find("open to write"), std::string::npos)
            << refused->errorMessage();
    }
    std::unique_ptr<Lorvi> reader = open_reader(dir_);
    ASSERT_EQ(reader->error(), 0) << reader->errorMessage();
    EXPECT_EQ(reliability::search(*reader, "liburu"), Urls{"doc2"});
    {
        /* A writer comes and goes between two searches. */
        std::unique_ptr<Lorvi> writer = open_writer(dir_);
        ASSERT_EQ(writer->error(), 0);
        std::unique_ptr<ResultIterator> during(reader->lookup("etxe"));
        EXPECT_EQ(during->next(), nullptr);
        EXPECT_EQ(reader->errorCode(), LORVI_ERROR_PERMISSION);
        for (int n = 3; n < 40; ++n) {
            const std::string url = "doc" + std::to_string(n);
            ASSERT_EQ(writer->index(url.c_str(), "Etxera noa.", "text/plain"), 0);
        }
    }
    const Urls found = reliability::search(*reader, "etxe");
    EXPECT_EQ(reader->errorCode(), LORVI_OK) << reader->errorMessage();
    ASSERT_EQ(found.size(), 38u);
    EXPECT_EQ(found.front(), "doc1");
    EXPECT_EQ(found.back(), "doc39");
}

TEST_F(ReadOnlyTest, AWriterWaitsWhileAReaderReads)
{
    std::unique_ptr<Lorvi> reader = open_reader(dir_);
    ASSERT_EQ(reader->error(), 0) << reader->errorMessage();
    std::unique_ptr<ResultIterator> reading(reader->lookup("etxe"));
    reliability::ReportingChild child = reliability::start_reporting(
        [&](int fd) {
            std::unique_ptr<Lorvi> writer = open_writer(dir_);
            reliability::report(fd, writer->error() == 0 ? 'O' : 'F');
            return 0;
        },
        kTimeLimit);
    ASSERT_GT(child.pid, 0);
    char byte = 0;
    EXPECT_FALSE(reliability::read_report(child.read_fd, &byte, 500)) << "the writer opened during a read";
    ASSERT_NE(reading->next(), nullptr);
    EXPECT_EQ(reading->next(), nullptr); /* the end of the results ends the read */
    ASSERT_TRUE(reliability::read_report(child.read_fd, &byte, 20000));
    EXPECT_EQ(byte, 'O');
    close(child.read_fd);
    EXPECT_TRUE(reliability::wait_child(child.pid).ok());
}

} // namespace
