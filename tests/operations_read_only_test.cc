/* Searching an index that the account may only read: through the automatic
 * read-only open (another account, or a directory without write permission)
 * and the explicit option; readers and writers of the index keep out of each
 * other's way, and a reader sees what a writer added once it has closed. */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "reliability_child.h"
#include "reliability_corpus.h"
#include "varnu/lorvi.h"
#include "varnu/maintenance.h"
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

    /* Runs body in a child as an account that may only read the index: as
     * root, another account over a world-readable index; otherwise this
     * account over an index it may not write. */
    reliability::ChildOutcome run_as_reader(const std::function<int()>& body)
    {
        const bool as_root = geteuid() == 0;
        for (const auto& entry : fs::recursive_directory_iterator(scratch_.path))
            fs::permissions(entry.path(), entry.is_directory() ? fs::perms(0555) : fs::perms(0444));
        fs::permissions(scratch_.path, fs::perms(0555));
        reliability::ChildOutcome outcome = reliability::run_limited(
            [&] {
                if (as_root && (setgid(65534) != 0 || setuid(65534) != 0))
                    return 1;
                return body();
            },
            kTimeLimit);
        fs::permissions(scratch_.path, fs::perms(0700));
        for (const auto& entry : fs::recursive_directory_iterator(scratch_.path))
            fs::permissions(entry.path(), entry.is_directory() ? fs::perms(0700) : fs::perms(0600));
        return outcome;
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
    reliability::ChildOutcome outcome = run_as_reader([&] { return search_as_reader(dir_); });
    EXPECT_TRUE(outcome.ok()) << outcome.describe();
    /* The reader left nothing behind. */
    for (const auto& entry : fs::directory_iterator(dir_))
        EXPECT_NE(entry.path().filename().string().rfind("__db.", 0), 0u) << entry.path();
}

/* Whether the instance's last failure has code and a message holding part
 * and no region file's name; says which otherwise. */
bool refused(Lorvi& index, int code, const char* part)
{
    const std::string message = index.errorMessage();
    const bool right = index.errorCode() == code && message.find(part) != std::string::npos &&
                       message.find("__db.") == std::string::npos;
    if (!right)
        std::fprintf(stderr, "%s: %s\n", lorvi_status_name(index.errorCode()), message.c_str());
    return right;
}

/* Every write of the account that may only read, each refused with
 * READ_ONLY and the right it lacks; counting is a read and answers. 0 or the
 * number of the failed step. */
int write_as_reader(const fs::path& dir, const fs::path& unwritable)
{
    std::unique_ptr<Lorvi> index = open_writer(dir);
    if (index->error() != 0)
        return 20;
    const char* missing = "may not write the index directory";
    if (index->index("doc3", "Mendira goaz.", "text/plain") != 2 || !refused(*index, LORVI_ERROR_READ_ONLY, missing))
        return 21;
    if (index->remove("doc1") != LORVI_ERROR_READ_ONLY || !refused(*index, LORVI_ERROR_READ_ONLY, missing))
        return 22;
    if (index->beginBatch() != LORVI_ERROR_READ_ONLY || !refused(*index, LORVI_ERROR_READ_ONLY, missing))
        return 23;
    varnu::lorvi::CompactReport report{};
    if (varnu::lorvi::compactIndex(*index, &report) != LORVI_ERROR_READ_ONLY ||
        !refused(*index, LORVI_ERROR_READ_ONLY, missing))
        return 24;
    uint64_t refiled = 0;
    if (varnu::lorvi::rebuildIndex(*index, &refiled) != LORVI_ERROR_READ_ONLY ||
        !refused(*index, LORVI_ERROR_READ_ONLY, missing))
        return 25;
    varnu::lorvi::IndexStats stats{};
    if (varnu::lorvi::indexStats(*index, &stats) != LORVI_OK || stats.documents != 2)
        return 26;
    /* A new index where the account may not make a directory. */
    std::unique_ptr<Lorvi> elsewhere = open_writer(unwritable / "new");
    if (elsewhere->error() != 2 ||
        !refused(*elsewhere, LORVI_ERROR_PERMISSION, "may not write the directory that would hold it"))
        return 27;
    return 0;
}

TEST_F(ReadOnlyTest, EveryWriteOfAnAccountThatMayOnlyReadSaysWhichRightIsMissing)
{
    reliability::ChildOutcome outcome = run_as_reader([&] { return write_as_reader(dir_, scratch_.path); });
    EXPECT_TRUE(outcome.ok()) << outcome.describe();
    /* Nothing was written: the documents are as they were. */
    std::unique_ptr<Lorvi> writer = open_writer(dir_);
    ASSERT_EQ(writer->error(), 0);
    EXPECT_EQ(reliability::search(*writer, "etxe"), Urls{"doc1"});
    EXPECT_FALSE(fs::exists(scratch_.path / "new"));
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
