/* faults_test.cc: what a server meets besides its own calls: a disk that
 * fills up (small tmpfs mounts, as root only), a damaged database file, and
 * a directory of other files where an index was asked for. Each case runs in
 * a child with a time limit, so that a signal or a hang fails the case and
 * not the suite. */
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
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

namespace {

const unsigned kTimeLimit = 120;

std::unique_ptr<Lorvi> open_index(const fs::path& dir, unsigned options = 0)
{
    return std::unique_ptr<Lorvi>(varnu::lorvi::openIndex(dir.c_str(), options));
}

/* A document of its own words, so that every one takes room. */
std::string document_text(int n)
{
    std::string text = "Etxean gaude eta liburua irakurtzen dugu.";
    for (int i = 0; i < 400; ++i)
        text += " hitz" + std::to_string(n) + "x" + std::to_string(i);
    return text;
}

/* A tmpfs of megabytes mounted on a new directory of the scratch folder for
 * the life of the record; mounted() is false where mounting is not allowed
 * (not root, or no tmpfs). */
class SmallDisk {
public:
    SmallDisk(const fs::path& where, int megabytes) : path(where)
    {
        fs::create_directories(path);
        const std::string size = "size=" + std::to_string(megabytes) + "m";
        mounted_ = geteuid() == 0 && mount("tmpfs", path.c_str(), "tmpfs", 0, size.c_str()) == 0;
    }
    ~SmallDisk()
    {
        if (mounted_)
            umount2(path.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    /* Gives the mount megabytes of room in all. */
    bool grow(int megabytes) const
    {
        const std::string size = "size=" + std::to_string(megabytes) + "m";
        return mount("tmpfs", path.c_str(), "tmpfs", MS_REMOUNT, size.c_str()) == 0;
    }

    fs::path path;

private:
    bool mounted_ = false;
};

/* Whether the instance's last failure is a full disk, said as one. */
bool says_disk_full(Lorvi& index)
{
    const std::string message = index.errorMessage();
    const bool right = index.errorCode() == LORVI_ERROR_NO_SPACE && message.find("disk is full") != std::string::npos &&
                       message.find("__db.") == std::string::npos;
    if (!right)
        std::fprintf(stderr, "%s: %s\n", lorvi_status_name(index.errorCode()), message.c_str());
    return right;
}

/* Indexes documents into disk until the disk is full, one a call or in
 * batches of 50; the failure must be NO_SPACE. Then the disk grows and the
 * same instance indexes again. 0 or the number of the failed step. */
int fill_then_grow(const SmallDisk& disk, bool batches)
{
    std::unique_ptr<Lorvi> index = open_index(disk.path / "index");
    if (index->error() != 0)
        return 10;
    int n = 0;
    for (bool failed = false; !failed && n < 100000;) {
        if (batches && index->beginBatch() != LORVI_OK) {
            failed = true;
            break;
        }
        for (int i = 0; i < (batches ? 50 : 1) && !failed; ++i, ++n) {
            const std::string url = "doc" + std::to_string(n);
            failed = index->index(url.c_str(), document_text(n).c_str(), "text/plain") != 0;
        }
        if (batches && !failed)
            failed = index->commitBatch() != LORVI_OK;
    }
    if (n >= 100000)
        return 11; /* never full */
    if (!says_disk_full(*index))
        return 12;
    index->abortBatch();
    if (!disk.grow(512))
        return 13;
    if (batches && index->beginBatch() != LORVI_OK)
        return 14;
    if (index->index("after", "Mendira goaz.", "text/plain") != 0)
        return 15;
    if (batches && index->commitBatch() != LORVI_OK)
        return 16;
    if (reliability::search(*index, "mendi") != std::vector<std::string>{"after"})
        return 17;
    index.reset();
    return lorvi_check((disk.path / "index").c_str(), nullptr, nullptr, nullptr, 0) == LORVI_OK ? 0 : 18;
}

TEST(FaultsTest, AFullDiskFailsWithNoSpaceAndTheSameInstanceIndexesOnceThereIsRoom)
{
    reliability::ScratchDir scratch{"faults_full_XXXXXX"};
    /* The region files fill the smaller disks, the log the larger. */
    const struct {
        const char* what;
        bool batches;
        int megabytes;
    } cases[] = {
        {"one document a call, 12 MB", false, 12}, {"one document a call, 16 MB", false, 16},
        {"one document a call, 24 MB", false, 24}, {"in batches, 12 MB", true, 12},
        {"in batches, 16 MB", true, 16},           {"in batches, 24 MB", true, 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SmallDisk disk(scratch.path / std::to_string(&c - cases), c.megabytes);
        if (!disk.mounted())
            GTEST_SKIP() << "mounting a small tmpfs needs root";
        reliability::ChildOutcome outcome =
            reliability::run_limited([&] { return fill_then_grow(disk, c.batches); }, kTimeLimit);
        EXPECT_TRUE(outcome.ok()) << outcome.describe();
    }
}

/* An index on a disk that another file filled up opens, searches, refuses
 * to index with NO_SPACE, and indexes once the file is gone. 0 or the
 * number of the failed step. */
int open_on_full_disk(const SmallDisk& disk)
{
    const fs::path dir = disk.path / "index";
    {
        std::unique_ptr<Lorvi> index = open_index(dir);
        if (index->error() != 0 || index->index("doc1", "Etxean gaude.", "text/plain") != 0)
            return 20;
    }
    {
        std::ofstream filler(disk.path / "filler", std::ios::binary);
        const std::string block(1 << 16, 'x');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())))
            filler.flush();
    }
    std::unique_ptr<Lorvi> index = open_index(dir);
    if (index->error() != 0)
        return 21;
    if (reliability::search(*index, "etxe") != std::vector<std::string>{"doc1"})
        return 22;
    varnu::lorvi::IndexStats stats{};
    if (varnu::lorvi::indexStats(*index, &stats) != LORVI_OK || stats.documents != 1)
        return 26;
    if (lorvi_check(dir.c_str(), nullptr, nullptr, nullptr, 0) != LORVI_OK)
        return 27;
    if (index->index("doc2", "Mendira goaz.", "text/plain") != 2 || !says_disk_full(*index))
        return 23;
    fs::remove(disk.path / "filler");
    if (index->index("doc2", "Mendira goaz.", "text/plain") != 0)
        return 24;
    return reliability::search(*index, "mendi") == std::vector<std::string>{"doc2"} ? 0 : 25;
}

TEST(FaultsTest, AnIndexOnAFullDiskSearchesAndIndexesOnceThereIsRoom)
{
    reliability::ScratchDir scratch{"faults_open_full_XXXXXX"};
    SmallDisk disk(scratch.path / "disk", 32);
    if (!disk.mounted())
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    reliability::ChildOutcome outcome = reliability::run_limited([&] { return open_on_full_disk(disk); }, kTimeLimit);
    EXPECT_TRUE(outcome.ok()) << outcome.describe();
}

/* Every call on a damaged index returns in bounded time; one that does not
 * open says the index is damaged, names the check and the backup. 0 or the
 * number of the failed step. */
int use_damaged(const fs::path& dir, bool must_refuse_open)
{
    std::unique_ptr<Lorvi> index = open_index(dir);
    if (index->error() != 0) {
        const std::string message = index->errorMessage();
        if (index->errorCode() != LORVI_ERROR_CORRUPT || message.find("lorvi check") == std::string::npos ||
            message.find("backup") == std::string::npos) {
            std::fprintf(stderr, "%s: %s\n", lorvi_status_name(index->errorCode()), message.c_str());
            return 30;
        }
        return 0;
    }
    if (must_refuse_open)
        return 31;
    reliability::search(*index, "etxe");
    index->index("new", "Mendira goaz.", "text/plain");
    index->remove("samples/etxea.txt");
    varnu::lorvi::IndexStats stats{};
    varnu::lorvi::indexStats(*index, &stats);
    varnu::lorvi::compactIndex(*index);
    varnu::lorvi::rebuildIndex(*index);
    lorvi_check(dir.c_str(), nullptr, nullptr, nullptr, 0);
    return 0;
}

TEST(FaultsTest, NoiseInTheDatabaseFileGivesErrorsInBoundedTime)
{
    reliability::ScratchDir scratch{"faults_noise_XXXXXX"};
    const fs::path sound = scratch.path / "sound";
    {
        std::unique_ptr<Lorvi> index = open_index(sound);
        ASSERT_EQ(index->error(), 0);
        for (int n = 0; n < 300; ++n) {
            const std::string url = "doc" + std::to_string(n);
            ASSERT_EQ(index->index(url.c_str(), document_text(n).c_str(), "text/plain"), 0);
        }
    }
    const std::uintmax_t size = fs::file_size(sound / "lorvi.index");
    const struct {
        const char* what;
        std::uintmax_t offset;
        bool must_refuse_open;
    } cases[] = {
        {"the magic number of the first page", 12, true},
        {"the page size", 20, true},
        {"the first page's records", 100, true},
        {"a page of records", 3 * 8192 + 200, false},
        {"the middle of the file", size / 2, false},
        {"the last page", size - 4000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path copy = scratch.path / "copy";
        fs::remove_all(copy);
        fs::copy(sound, copy);
        {
            std::fstream file(copy / "lorvi.index", std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(static_cast<std::streamoff>(c.offset));
            for (int i = 0; i < 64; ++i)
                file.put(static_cast<char>(i * 89 + 41));
        }
        reliability::ChildOutcome outcome =
            reliability::run_limited([&] { return use_damaged(copy, c.must_refuse_open); }, kTimeLimit);
        EXPECT_TRUE(outcome.ok()) << outcome.describe();
    }
}

TEST(FaultsTest, ADirectoryOfOtherFilesIsNoIndexUnlessAskedToMakeOneThere)
{
    reliability::ScratchDir scratch{"faults_other_XXXXXX"};
    const fs::path dir = scratch.path / "documents";
    fs::create_directory(dir);
    std::ofstream(dir / "letter.txt") << "Kaixo.";
    {
        std::unique_ptr<Lorvi> refused = open_index(dir);
        EXPECT_EQ(refused->error(), 2);
        EXPECT_EQ(refused->errorCode(), LORVI_ERROR_NOT_AN_INDEX);
        EXPECT_NE(std::string(refused->errorMessage()).find("holds other files"), std::string::npos)
            << refused->errorMessage();
    }
    /* Nothing was added to the directory. */
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"letter.txt"});

    std::unique_ptr<Lorvi> made = open_index(dir, LORVI_OPEN_CREATE_IN_EXISTING);
    ASSERT_EQ(made->error(), 0) << made->errorMessage();
    ASSERT_EQ(made->index("doc1", "Etxean gaude.", "text/plain"), 0);
    made.reset();
    /* Once it holds an index, it opens as any index does. */
    std::unique_ptr<Lorvi> again = open_index(dir);
    ASSERT_EQ(again->error(), 0) << again->errorMessage();
    EXPECT_EQ(reliability::search(*again, "etxe"), std::vector<std::string>{"doc1"});
}

} // namespace
