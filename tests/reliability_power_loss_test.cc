/* Power cuts, simulated. A child indexes with every write, sync, file
 * creation and directory sync of the database engine journaled; the disk as
 * a power cut at any point of that journal would leave it is then rebuilt:
 * what was synced stays, what was not is dropped (or, in a second mode, a
 * random part of it is kept), and a file whose name no directory sync made
 * durable is gone, as a file system that keeps only what POSIX promises
 * allows. Each rebuilt index must open, pass the check, hold every document
 * of an earlier closed instance, and hold no document partly. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "reliability_child.h"
#include "reliability_corpus.h"
#include "store/articledb_io.h"
#include "varnu/lorvi.h"
#include "varnu/operations.h"

namespace fs = std::filesystem;
using varnu::lorvi::Lorvi;

namespace {

const unsigned kTimeLimit = 120;
const int kClosedDocuments = 60;
const int kRunDocuments = 80;

/* One journal record, as the child appends it. */
enum RecordType : char { kWrite = 'W', kSync = 'S', kCreate = 'C', kSyncDirectory = 'D', kCommitted = 'M' };
struct RecordHeader {
    char type;
    char name[23];   /* the file's name in the index directory */
    std::int64_t offset;
    std::uint32_t size;
};
struct Record {
    RecordHeader header;
    std::string data;
};

int journal_fd = -1;
std::string journaled_directory;

void append(char type, const std::string& name, std::int64_t offset, const void* data, size_t size)
{
    RecordHeader header = {};
    header.type = type;
    std::strncpy(header.name, name.c_str(), sizeof header.name - 1);
    header.offset = offset;
    header.size = static_cast<std::uint32_t>(size);
    std::string record(reinterpret_cast<const char*>(&header), sizeof header);
    record.append(static_cast<const char*>(data), size);
    /* One write per record: a record is in the journal whole or not at all. */
    if (write(journal_fd, record.data(), record.size()) != static_cast<ssize_t>(record.size()))
        _exit(90);
}

/* The name in the index directory of what fd or path designates; "" for
 * files elsewhere and for the region files, which recovery rebuilds. */
std::string index_file_name(const std::string& path)
{
    const fs::path p(path);
    if (p.parent_path() != journaled_directory)
        return "";
    const std::string name = p.filename().string();
    return name == "lorvi.index" || name.rfind("log.", 0) == 0 ? name : "";
}

std::string name_of_fd(int fd)
{
    char target[4096];
    const ssize_t length = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    return length > 0 ? index_file_name(std::string(target, static_cast<size_t>(length))) : "";
}

void journal(articledb_io_operation operation, int fd, const void* data, size_t size, off_t offset, void*)
{
    switch (operation) {
    case ARTICLEDB_IO_WRITE: {
        const std::string name = name_of_fd(fd);
        if (name.empty())
            return;
        if (offset < 0)
            offset = lseek(fd, 0, SEEK_CUR) - static_cast<off_t>(size);
        append(kWrite, name, offset, data, size);
        return;
    }
    case ARTICLEDB_IO_SYNC: {
        const std::string name = name_of_fd(fd);
        if (!name.empty())
            append(kSync, name, 0, nullptr, 0);
        return;
    }
    case ARTICLEDB_IO_CREATE: {
        const std::string name = index_file_name(std::string(static_cast<const char*>(data), size));
        if (!name.empty())
            append(kCreate, name, 0, nullptr, 0);
        return;
    }
    case ARTICLEDB_IO_SYNC_DIRECTORY:
        if (fs::path(std::string(static_cast<const char*>(data), size)) == journaled_directory)
            append(kSyncDirectory, "", 0, nullptr, 0);
        return;
    case ARTICLEDB_IO_OPEN:
        return;
    }
}

/* The journaled run: documents kClosedDocuments on, each commit marked;
 * halfway the instance is closed and opened again, so that the journal holds
 * a checkpoint. */
int journaled_run(const fs::path& dir, const fs::path& journal_path, unsigned options, bool directory_sync)
{
    journal_fd = open(journal_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC, 0600);
    if (journal_fd < 0)
        return 20;
    journaled_directory = dir.string();
    articledb_io_set_directory_sync(directory_sync);
    articledb_io_set_observer(journal, nullptr);
    std::unique_ptr<Lorvi> index(varnu::lorvi::openIndex(dir.c_str(), options));
    for (int n = kClosedDocuments; n < kClosedDocuments + kRunDocuments; ++n) {
        if (n == kClosedDocuments + kRunDocuments / 2)
            index.reset(varnu::lorvi::openIndex(dir.c_str(), options));
        if (index->error() != 0)
            return 21;
        const std::string text = reliability::large_document_text(n, 500);
        if (index->index(reliability::document_url("cut", n).c_str(), text.c_str(), "text/plain") != 0)
            return 22;
        append(kCommitted, "", n, nullptr, 0);
    }
    return 0;
}

std::vector<Record> read_journal(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<Record> records;
    for (;;) {
        Record record;
        if (!in.read(reinterpret_cast<char*>(&record.header), sizeof record.header))
            break;
        record.data.resize(record.header.size);
        if (!in.read(record.data.data(), record.header.size))
            break;
        records.push_back(std::move(record));
    }
    return records;
}

using Files = std::map<std::string, std::string>;

Files read_files(const fs::path& dir)
{
    Files files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name == "lorvi.index" || name.rfind("log.", 0) == 0 || name == "DB_CONFIG") {
            std::ifstream in(entry.path(), std::ios::binary);
            files[name] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    return files;
}

void write_at(std::string* file, std::int64_t offset, const std::string& data)
{
    const size_t end = static_cast<size_t>(offset) + data.size();
    if (file->size() < end)
        file->resize(end, '\0');
    file->replace(static_cast<size_t>(offset), data.size(), data);
}

/* The files a power cut after the first cut records leaves. keep_part: keep
 * a random part of the writes that were not synced yet. */
Files files_after_cut(const Files& before, const std::vector<Record>& records, size_t cut, bool keep_part,
                      std::mt19937* random)
{
    struct FileState {
        std::string durable;
        std::vector<const Record*> pending; /* writes since the file's last sync */
        bool name_durable = true;
    };
    std::map<std::string, FileState> files;
    for (const auto& [name, content] : before)
        files[name].durable = content;
    for (size_t i = 0; i < cut; ++i) {
        const Record& r = records[i];
        const std::string name = r.header.name;
        switch (r.header.type) {
        case kCreate:
            files[name] = FileState{};
            files[name].name_durable = false;
            break;
        case kWrite:
            files[name].pending.push_back(&r);
            break;
        case kSync: {
            FileState& f = files[name];
            for (const Record* w : f.pending)
                write_at(&f.durable, w->header.offset, w->data);
            f.pending.clear();
            break;
        }
        case kSyncDirectory:
            for (auto& [n, f] : files)
                f.name_durable = true;
            break;
        default:
            break;
        }
    }
    Files after;
    for (auto& [name, f] : files) {
        if (!f.name_durable)
            continue; /* its directory entry never reached the disk */
        std::string content = f.durable;
        if (keep_part) {
            for (const Record* w : f.pending)
                if ((*random)() % 2 == 0)
                    write_at(&content, w->header.offset, w->data);
        }
        after[name] = std::move(content);
    }
    return after;
}

/* What the rebuilt index holds: 0 sound, with *lost the commits before the
 * cut that it lacks; otherwise the number of the failed step. */
int examine(const fs::path& dir, int committed_before_cut, int* lost)
{
    char message[512];
    const int checked = lorvi_check(dir.c_str(), nullptr, nullptr, message, sizeof message);
    if (checked != LORVI_OK) {
        std::fprintf(stderr, "check: %s: %s\n", lorvi_status_name(checked), message);
        return 30;
    }
    std::unique_ptr<Lorvi> index(Lorvi::createInstance(dir.c_str()));
    if (index->error() != 0) {
        std::fprintf(stderr, "open: %s\n", index->errorMessage());
        return 31;
    }
    for (int n = 0; n < kClosedDocuments; ++n)
        if (reliability::search(*index, reliability::own_word(n)) !=
            std::vector<std::string>{reliability::document_url("closed", n)})
            return 32;
    int found_run = 0;
    int first_missing = -1;
    for (int n = kClosedDocuments; n < kClosedDocuments + kRunDocuments; ++n) {
        const std::vector<std::string> urls = reliability::search(*index, reliability::own_word(n));
        if (urls.size() > 1)
            return 33;
        if (urls.size() == 1) {
            ++found_run;
            if (first_missing >= 0)
                return 34; /* a later commit without an earlier one */
        } else if (first_missing < 0) {
            first_missing = n;
        }
    }
    /* A document is there whole or not at all: its shared word lists it
     * exactly when its own word does. */
    const std::vector<std::string> all = reliability::search(*index, reliability::shared_word());
    if (static_cast<int>(all.size()) != kClosedDocuments + found_run)
        return 35;
    if (found_run > committed_before_cut + 1)
        return 36; /* more than what was committed, and the one in flight */
    *lost = std::max(0, committed_before_cut - found_run);
    return 0;
}

struct TrialSummary {
    int trials = 0;
    int failed = 0;
    int most_lost = 0;
};

TrialSummary run_trials(const fs::path& root, unsigned options, bool directory_sync, int cuts, unsigned seed)
{
    TrialSummary summary;
    const fs::path dir = root / "index";
    fs::create_directories(dir);
    std::ofstream(dir / "DB_CONFIG") << "set_cachesize 0 4194304 1\n";
    reliability::ChildOutcome first = reliability::run_limited(
        [&] {
            std::unique_ptr<Lorvi> index(Lorvi::createInstance(dir.c_str()));
            for (int n = 0; n < kClosedDocuments; ++n)
                if (index->index(reliability::document_url("closed", n).c_str(),
                                 reliability::document_text(n, 30).c_str(), "text/plain") != 0)
                    return 1;
            return 0;
        },
        kTimeLimit);
    EXPECT_TRUE(first.ok()) << first.describe();
    const Files closed = read_files(dir);
    const fs::path journal_path = root / "journal";
    reliability::ChildOutcome run = reliability::run_limited(
        [&] { return journaled_run(dir, journal_path, options, directory_sync); }, kTimeLimit);
    EXPECT_TRUE(run.ok()) << run.describe();
    const std::vector<Record> records = read_journal(journal_path);
    EXPECT_GT(records.size(), 100u);
    if (records.size() <= 100u)
        return summary;

    /* Cut points: at random, and right around syncs and file creations
     * (checkpoints, log switches). */
    std::mt19937 random(seed);
    std::vector<size_t> points;
    std::vector<size_t> eventful;
    for (size_t i = 0; i < records.size(); ++i)
        if (records[i].header.type == kSync || records[i].header.type == kCreate)
            eventful.push_back(i);
    for (int i = 0; i < cuts; ++i) {
        if (i % 2 == 0 || eventful.empty())
            points.push_back(std::uniform_int_distribution<size_t>(1, records.size())(random));
        else
            points.push_back(eventful[std::uniform_int_distribution<size_t>(0, eventful.size() - 1)(random)] +
                             std::uniform_int_distribution<size_t>(0, 2)(random));
    }
    for (size_t t = 0; t < points.size(); ++t) {
        const size_t cut = std::min(points[t], records.size());
        const bool keep_part = t % 3 == 2;
        int committed = 0;
        for (size_t i = 0; i < cut; ++i)
            committed += records[i].header.type == kCommitted;
        const fs::path rebuilt = root / ("cut" + std::to_string(t));
        fs::create_directory(rebuilt);
        for (const auto& [name, content] : files_after_cut(closed, records, cut, keep_part, &random))
            std::ofstream(rebuilt / name, std::ios::binary) << content;
        int lost = 0;
        reliability::ChildOutcome outcome = reliability::run_limited(
            [&] {
                int lost_here = 0;
                const int status = examine(rebuilt, committed, &lost_here);
                return status != 0 ? status : std::min(lost_here, 29);
            },
            kTimeLimit);
        summary.trials += 1;
        if (!outcome.exited || outcome.code >= 30) {
            summary.failed += 1;
            std::fprintf(stderr, "cut %zu of %zu (%s): %s\n", cut, records.size(),
                         keep_part ? "part of the unsynced writes kept" : "unsynced writes dropped",
                         outcome.describe().c_str());
        } else {
            lost = outcome.code;
            summary.most_lost = std::max(summary.most_lost, lost);
        }
        /* LORVI_KEEP_CUTS=DIR keeps the indexes of failed cuts there. */
        if (getenv("LORVI_KEEP_CUTS") != nullptr && (!outcome.exited || outcome.code >= 30))
            fs::copy(rebuilt, fs::path(getenv("LORVI_KEEP_CUTS")) / rebuilt.filename());
        fs::remove_all(rebuilt);
    }
    return summary;
}

class PowerLossTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(scratch_.path.empty()); }
    reliability::ScratchDir scratch_{"reliability_power_loss_XXXXXX"};
};

TEST_F(PowerLossTest, EveryCutLeavesAnIndexThatOpensWhole)
{
    const TrialSummary summary = run_trials(scratch_.path, 0, true, 24, 20261217);
    EXPECT_EQ(summary.failed, 0) << "of " << summary.trials << " cuts";
    std::printf("power cuts: %d trials, %d failed, at most %d of the last commits lost\n", summary.trials,
                summary.failed, summary.most_lost);
}

TEST_F(PowerLossTest, DurableCommitsLoseNothing)
{
    const TrialSummary summary = run_trials(scratch_.path, LORVI_OPEN_DURABLE, true, 12, 20261218);
    EXPECT_EQ(summary.failed, 0) << "of " << summary.trials << " cuts";
    EXPECT_EQ(summary.most_lost, 0);
}

/* The simulation has teeth: without the directory syncs, the names of new
 * log files are lost, and with them the index. */
TEST_F(PowerLossTest, WithoutDirectorySyncsCutsBreakTheIndex)
{
    const TrialSummary summary = run_trials(scratch_.path, 0, false, 8, 20261219);
    articledb_io_set_directory_sync(true);
    EXPECT_GT(summary.failed, 0) << "of " << summary.trials << " cuts";
    std::printf("without directory syncs: %d of %d cuts broke the index\n", summary.failed, summary.trials);
}

} // namespace
