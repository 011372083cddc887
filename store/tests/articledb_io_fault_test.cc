/* Full disks and failing disks, injected under the database engine: writes,
 * syncs or opens fail from a random moment of an indexing run on. Indexing
 * then fails with a named error, never hangs or crashes, loses nothing that
 * was committed, and takes documents again once the disk has room, on the
 * same instance. */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "store/articledb_io.h"
#include "varnu/lorvi.h"
#include "varnu/operations.h"
#include "../../tests/reliability_child.h"
#include "../../tests/reliability_corpus.h"

namespace fs = std::filesystem;
using varnu::lorvi::Lorvi;

namespace {

const unsigned kTimeLimit = 120;
const int kClosedDocuments = 20;

/* Fails every operation of one kind from the count-th on, while armed. */
struct Fault {
    articledb_io_operation operation;
    int error;
    std::atomic<long> remaining{0};
    std::atomic<bool> armed{false};
};

int inject(articledb_io_operation operation, const char* /*path*/, int /*fd*/, size_t /*size*/, void* context)
{
    Fault* fault = static_cast<Fault*>(context);
    if (!fault->armed.load() || operation != fault->operation)
        return 0;
    return fault->remaining.fetch_sub(1) <= 0 ? fault->error : 0;
}

std::string url_of(int n) { return reliability::document_url("fault", n); }

/* One trial, in a child: 0, or the number of the failed step. */
int run_trial(const fs::path& dir, articledb_io_operation operation, int error, long after, int expected_code)
{
    {
        std::unique_ptr<Lorvi> index(Lorvi::createInstance(dir.c_str()));
        for (int n = 0; n < kClosedDocuments; ++n)
            if (index->index(url_of(n).c_str(), reliability::document_text(n, 20).c_str(), "text/plain") != 0)
                return 10;
    }
    Fault fault;
    fault.operation = operation;
    fault.error = error;
    articledb_io_set_fault(inject, &fault);
    std::unique_ptr<Lorvi> index(Lorvi::createInstance(dir.c_str()));
    if (index->error() != 0)
        return 11;
    fault.remaining = after;
    fault.armed = true;
    std::vector<int> committed;
    int n = kClosedDocuments;
    for (; n < kClosedDocuments + 400; ++n) {
        const std::string text = reliability::large_document_text(n, 400);
        if (index->index(url_of(n).c_str(), text.c_str(), "text/plain") != 0)
            break;
        committed.push_back(n);
    }
    if (n == kClosedDocuments + 400)
        return 12; /* the fault never struck */
    const int code = index->errorCode();
    const std::string message = index->errorMessage();
    if (code != expected_code && !(code == LORVI_ERROR_STORE && message.find("disk") != std::string::npos)) {
        std::fprintf(stderr, "failure: %s: %s\n", lorvi_status_name(code), message.c_str());
        return 13;
    }
    /* A few more attempts while the fault lasts. Each commit writes the
     * log, so with failing writes each fails; syncs and opens happen only
     * at checkpoints and new log files, so small documents may go in. */
    for (int i = 0; i < 3; ++i) {
        const int extra = 1000 + i;
        const int status = index->index(url_of(extra).c_str(), reliability::document_text(extra).c_str(), "text/plain");
        if (status == 0 && operation != ARTICLEDB_IO_WRITE)
            committed.push_back(extra);
        else if (status != 2 || index->errorCode() == LORVI_OK)
            return 14;
    }
    /* Room again: the same instance takes documents. */
    fault.armed = false;
    const int fresh = 5000;
    int status = index->index(url_of(fresh).c_str(), reliability::document_text(fresh).c_str(), "text/plain");
    if (status != 0) {
        std::fprintf(stderr, "after the fault: %s: %s\n", lorvi_status_name(index->errorCode()), index->errorMessage());
        return 15;
    }
    committed.push_back(fresh);
    if (reliability::search(*index, reliability::own_word(fresh)) != std::vector<std::string>{url_of(fresh)})
        return 16;
    index.reset();
    articledb_io_set_fault(nullptr, nullptr);

    /* Everything committed is there, once, and the index is sound. */
    if (lorvi_check(dir.c_str(), nullptr, nullptr, nullptr, 0) != LORVI_OK)
        return 17;
    index.reset(Lorvi::createInstance(dir.c_str()));
    for (int m = 0; m < kClosedDocuments; ++m)
        committed.push_back(m);
    for (int m : committed)
        if (reliability::search(*index, reliability::own_word(m)) != std::vector<std::string>{url_of(m)}) {
            std::fprintf(stderr, "document %d lost\n", m);
            return 18;
        }
    return 0;
}

class IoFaultTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(scratch_.path.empty()); }
    reliability::ScratchDir scratch_{"articledb_io_fault_XXXXXX"};
};

TEST_F(IoFaultTest, IndexingSurvivesAFullOrFailingDisk)
{
    const struct {
        const char* what;
        articledb_io_operation operation;
        int error;
        int code;
        long max_after; /* the fault strikes after up to this many operations */
    } cases[] = {
        {"full disk on write", ARTICLEDB_IO_WRITE, ENOSPC, LORVI_ERROR_NO_SPACE, 200},
        {"quota on write", ARTICLEDB_IO_WRITE, EDQUOT, LORVI_ERROR_NO_SPACE, 200},
        {"I/O error on write", ARTICLEDB_IO_WRITE, EIO, LORVI_ERROR_IO, 200},
        {"I/O error on sync", ARTICLEDB_IO_SYNC, EIO, LORVI_ERROR_IO, 3},
        {"full disk on open", ARTICLEDB_IO_OPEN, ENOSPC, LORVI_ERROR_NO_SPACE, 3},
    };
    std::mt19937 random(20261217);
    int trial = 0;
    for (const auto& c : cases) {
        for (int repeat = 0; repeat < 3; ++repeat) {
            const long after = std::uniform_int_distribution<long>(0, c.max_after)(random);
            SCOPED_TRACE(std::string(c.what) + ", after " + std::to_string(after));
            const fs::path dir = scratch_.path / ("trial" + std::to_string(trial++));
            reliability::ChildOutcome outcome = reliability::run_limited(
                [&] { return run_trial(dir, c.operation, c.error, after, c.code); }, kTimeLimit);
            EXPECT_TRUE(outcome.ok()) << outcome.describe();
        }
    }
}

} // namespace
