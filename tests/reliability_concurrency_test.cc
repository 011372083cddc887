/* Concurrency tests as the library allows it: threads of one process, each
 * with its own instance over its own index; several processes indexing into
 * one index at once; one process searching while another indexes. Every
 * process runs with a time limit, so a lock that is never released fails the
 * test instead of hanging it. */
#include <gtest/gtest.h>

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store/articledb.h"
#include "reliability_child.h"
#include "reliability_corpus.h"
#include "varnu/lorvi.h"

namespace fs = std::filesystem;
using reliability::ChildOutcome;
using varnu::lorvi::Lorvi;

namespace {

const unsigned kTimeLimit = 60;

class ConcurrencyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(scratch_.path.empty());
        root_ = scratch_.path;
    }
    reliability::ScratchDir scratch_{"reliability_concurrency_XXXXXX"};
    fs::path root_;
};

/* Indexes documents first..first+count-1 of prefix into an open instance;
 * 0, or the number of the document that failed plus one. */
int index_range(Lorvi& index, const std::string& prefix, int first, int count)
{
    for (int n = first; n < first + count; ++n) {
        if (index.index(reliability::document_url(prefix, n).c_str(), reliability::document_text(n).c_str(),
                        "text/plain") != 0)
            return n + 1;
    }
    return 0;
}

/* What one thread found in its own index. */
struct ThreadResult {
    int status = -1;
    int index_failure = -1;
    std::vector<std::string> shared_hits;
    std::vector<std::vector<std::string>> own_hits;
};

TEST_F(ConcurrencyTest, ThreadsWithOwnInstancesOverOwnIndexes)
{
    const int kThreads = 4, kDocuments = 15;
    std::vector<ThreadResult> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const fs::path dir = root_ / ("index" + std::to_string(t));
            const std::string prefix = "thread" + std::to_string(t);
            std::unique_ptr<Lorvi> index(Lorvi::createInstance(dir.c_str()));
            ThreadResult& r = results[t];
            r.status = index->error();
            if (r.status != 0)
                return;
            /* Each thread owns its own documents; numbers overlap between
             * threads on purpose, so a mix-up of indexes would show. */
            r.index_failure = index_range(*index, prefix, t * 5, kDocuments);
            r.shared_hits = reliability::search(*index, reliability::shared_word());
            for (int n = t * 5; n < t * 5 + kDocuments; ++n)
                r.own_hits.push_back(reliability::search(*index, reliability::own_word(n)));
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        const ThreadResult& r = results[t];
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.index_failure, 0);
        const std::string prefix = "thread" + std::to_string(t);
        std::vector<std::string> expected;
        for (int n = t * 5; n < t * 5 + kDocuments; ++n)
            expected.push_back(reliability::document_url(prefix, n));
        EXPECT_EQ(r.shared_hits, expected);
        ASSERT_EQ(r.own_hits.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(r.own_hits[i], std::vector<std::string>{expected[i]});
    }
}

/* Every identifier filed under each URL in urlidx, read straight from the store. */
std::map<std::string, std::vector<guint64>> identifiers_by_url(const fs::path& dir,
                                                              const std::vector<std::string>& urls)
{
    std::map<std::string, std::vector<guint64>> ids;
    ArticleStore* store = articledb_store_new();
    EXPECT_EQ(articledb_create(store, dir.c_str(), FALSE), 0);
    articledb_transaction tr{store, nullptr};
    for (const std::string& url : urls) {
        GArray* found = g_array_new(FALSE, FALSE, sizeof(guint64));
        EXPECT_EQ(articledb_transaction_find_url_ids(&tr, url.data(), static_cast<u_int32_t>(url.size()), found), 0);
        for (guint i = 0; i < found->len; ++i)
            ids[url].push_back(g_array_index(found, guint64, i));
        g_array_free(found, TRUE);
    }
    EXPECT_EQ(articledb_close(store), 0);
    return ids;
}

/* Every document p*1000+i (i < documents) of "proc<p>" is found by its own
 * word, exactly once by the shared word, and holds an identifier of its own
 * from the counter's range. */
void expect_each_found_once(const fs::path& dir, int processes, int documents)
{
    std::vector<std::string> urls;
    std::unique_ptr<Lorvi> index(Lorvi::createInstance(dir.c_str()));
    ASSERT_EQ(index->error(), 0);
    for (int p = 0; p < processes; ++p) {
        for (int n = p * 1000; n < p * 1000 + documents; ++n) {
            const std::string url = reliability::document_url("proc" + std::to_string(p), n);
            urls.push_back(url);
            EXPECT_EQ(reliability::search(*index, reliability::own_word(n)), std::vector<std::string>{url});
        }
    }
    std::vector<std::string> all = reliability::search(*index, reliability::shared_word());
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()), std::set<std::string>(urls.begin(), urls.end()));
    EXPECT_EQ(all.size(), urls.size()) << "a document came back twice";
    index.reset();

    std::set<guint64> seen;
    for (const auto& [url, ids] : identifiers_by_url(dir, urls)) {
        ASSERT_EQ(ids.size(), 1u) << url;
        EXPECT_TRUE(seen.insert(ids[0]).second) << "identifier " << ids[0] << " handed out twice";
        EXPECT_GE(ids[0], 1u);
        EXPECT_LE(ids[0], urls.size());
    }
    EXPECT_EQ(seen.size(), urls.size());
}

TEST_F(ConcurrencyTest, ProcessesIndexingIntoOneIndexGetUniqueIdentifiers)
{
    const int kProcesses = 3, kDocuments = 20;
    const fs::path dir = root_ / "index";
    {
        std::unique_ptr<Lorvi> index(Lorvi::createInstance(dir.c_str()));
        ASSERT_EQ(index->error(), 0);
    }
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        children.push_back(reliability::start_limited(
            [&, p] {
                /* Two instances per process, one after the other, so that
                 * opening and closing also meet the others' writes. */
                const int half = kDocuments / 2;
                for (int part = 0; part < 2; ++part) {
                    std::unique_ptr<Lorvi> index(Lorvi::createInstance(dir.c_str()));
                    if (index->error() != 0)
                        return 60;
                    if (index_range(*index, "proc" + std::to_string(p), p * 1000 + part * half, half) != 0)
                        return 61;
                }
                return 0;
            },
            kTimeLimit));
        ASSERT_GT(children.back(), 0);
    }
    for (pid_t pid : children) {
        ChildOutcome outcome = reliability::wait_child(pid);
        EXPECT_TRUE(outcome.ok()) << outcome.describe();
    }

    expect_each_found_once(dir, kProcesses, kDocuments);
}

/* One process indexes documents while another searches over and over. Every
 * search finishes; it returns only URLs of documents that were given to the
 * indexer, in indexing order, and each of them is complete: its own word,
 * posted before the shared word, finds it too. */
TEST_F(ConcurrencyTest, SearchingWhileAnotherProcessIndexes)
{
    const int kDocuments = 60;
    const fs::path dir = root_ / "index";
    {
        std::unique_ptr<Lorvi> index(Lorvi::createInstance(dir.c_str()));
        ASSERT_EQ(index->error(), 0);
    }
    const fs::path started_marker = root_ / "searcher-started";
    const fs::path done_marker = root_ / "indexer-done";
    pid_t indexer = reliability::start_limited(
        [&] {
            std::unique_ptr<Lorvi> index(Lorvi::createInstance(dir.c_str()));
            if (index->error() != 0)
                return 70;
            /* Start only once the searcher is searching, so the two overlap. */
            while (!fs::exists(started_marker))
                g_usleep(1000);
            if (index_range(*index, "live", 0, kDocuments) != 0)
                return 71;
            index.reset();
            std::fclose(std::fopen(done_marker.c_str(), "w"));
            return 0;
        },
        kTimeLimit);
    ASSERT_GT(indexer, 0);
    pid_t searcher = reliability::start_limited(
        [&] {
            std::unique_ptr<Lorvi> index(Lorvi::createInstance(dir.c_str()));
            if (index->error() != 0)
                return 80;
            const std::string first_url = reliability::document_url("live", 0);
            const std::string base = first_url.substr(0, first_url.size() - 1);
            int searches = 0;
            size_t last_count = 0;
            for (bool done = false; !done; ++searches) {
                done = fs::exists(done_marker); /* one full search after the end */
                /* The shared word reads two posting lists at once, and every
                 * hit is checked with a second lookup while the first
                 * iterator is still open. */
                std::unique_ptr<varnu::lorvi::ResultIterator> it(index->lookup(reliability::shared_word()));
                if (!it)
                    return 81;
                size_t count = 0;
                int previous = -1;
                while (const char* next = it->next()) {
                    const std::string url = next;
                    const int n = url.compare(0, base.size(), base) == 0 ? std::atoi(url.c_str() + base.size()) : -1;
                    if (n <= previous || n >= kDocuments || url != reliability::document_url("live", n)) {
                        std::fprintf(stderr, "URL %s unknown or out of order\n", url.c_str());
                        return 82;
                    }
                    previous = n;
                    ++count;
                    if (reliability::search(*index, reliability::own_word(n)) != std::vector<std::string>{url}) {
                        std::fprintf(stderr, "document %d found by the shared word but not by its own\n", n);
                        return 83;
                    }
                }
                if (count < last_count)
                    return 84; /* documents never disappear */
                last_count = count;
                if (searches == 0)
                    std::fclose(std::fopen(started_marker.c_str(), "w"));
            }
            if (last_count != static_cast<size_t>(kDocuments)) {
                std::fprintf(stderr, "the last search found %zu documents\n", last_count);
                return 85;
            }
            return 0;
        },
        kTimeLimit);
    ASSERT_GT(searcher, 0);
    ChildOutcome indexed = reliability::wait_child(indexer);
    ChildOutcome searched = reliability::wait_child(searcher);
    EXPECT_TRUE(indexed.ok()) << "indexer " << indexed.describe();
    EXPECT_TRUE(searched.ok()) << "searcher " << searched.describe();
}

/* Processes started together on a directory that does not exist yet (or
 * that a user made empty beforehand): every one opens the index and indexes
 * all its documents, whichever of them creates it. */
TEST_F(ConcurrencyTest, ProcessesStartingTogetherOnANewIndexAllIndex)
{
    const struct {
        int processes;
        bool empty_directory_first;
    } cases[] = {{2, false}, {4, false}, {8, false}, {4, true}};
    const int kDocuments = 15;
    int case_number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.processes) + (c.empty_directory_first ? " processes, empty directory" : " processes"));
        const fs::path dir = root_ / ("index" + std::to_string(case_number++));
        if (c.empty_directory_first) {
            ASSERT_TRUE(fs::create_directory(dir));
        }
        /* The children wait for the end of this pipe, then start at once. */
        int gate[2];
        ASSERT_EQ(pipe(gate), 0);
        std::vector<pid_t> children;
        for (int p = 0; p < c.processes; ++p) {
            children.push_back(reliability::start_limited(
                [&, p] {
                    close(gate[1]);
                    char byte;
                    while (read(gate[0], &byte, 1) > 0) {
                    }
                    std::unique_ptr<Lorvi> index(Lorvi::createInstance(dir.c_str()));
                    if (index->error() != 0) {
                        /* Says why in the test's output, where the exit code alone would not. */
                        std::fprintf(stderr, "process %d cannot open the index: %s [%d]\n", p, index->errorMessage(),
                                     index->errorCode());
                        return 90;
                    }
                    return index_range(*index, "proc" + std::to_string(p), p * 1000, kDocuments) == 0 ? 0 : 91;
                },
                kTimeLimit));
            ASSERT_GT(children.back(), 0);
        }
        close(gate[0]);
        close(gate[1]);
        for (pid_t pid : children) {
            ChildOutcome outcome = reliability::wait_child(pid);
            EXPECT_TRUE(outcome.ok()) << outcome.describe();
        }
        expect_each_found_once(dir, c.processes, kDocuments);
    }
}

/* An iterator reads the index as it was at its lookup, for as long as it is
 * open: another process indexing new documents and new versions of listed
 * ones, and then its own instance indexing more, change nothing it returns. */
TEST_F(ConcurrencyTest, AnOpenIteratorReturnsExactlyItsSnapshot)
{
    const int kBefore = 10;
    const fs::path dir = root_ / "index";
    std::unique_ptr<Lorvi> index(Lorvi::createInstance(dir.c_str()));
    ASSERT_EQ(index->error(), 0);
    ASSERT_EQ(index_range(*index, "before", 0, kBefore), 0);
    const std::vector<std::string> snapshot = reliability::search(*index, reliability::shared_word());
    ASSERT_EQ(snapshot.size(), static_cast<size_t>(kBefore));

    std::unique_ptr<varnu::lorvi::ResultIterator> it(index->lookup(reliability::shared_word()));
    ASSERT_NE(it, nullptr);
    std::vector<std::string> seen;
    seen.emplace_back(it->next());
    ChildOutcome other = reliability::run_limited(
        [&] {
            std::unique_ptr<Lorvi> writer(Lorvi::createInstance(dir.c_str()));
            if (writer->error() != 0)
                return 100;
            /* New versions of documents the iterator has not reached yet,
             * and new documents. */
            if (index_range(*writer, "before", 5, 3) != 0 || index_range(*writer, "other", 100, 10) != 0)
                return 101;
            return 0;
        },
        kTimeLimit);
    ASSERT_TRUE(other.ok()) << other.describe();
    ASSERT_EQ(index_range(*index, "same", 200, 10), 0);
    while (const char* url = it->next())
        seen.emplace_back(url);
    EXPECT_EQ(seen, snapshot);
    it.reset();
    EXPECT_EQ(reliability::search(*index, reliability::shared_word()).size(), static_cast<size_t>(kBefore + 20));
}

/* Indexes a plain text at the store level, as the library does. */
int index_plain_text(ArticleStore* store, const std::string& url, const std::string& text)
{
    GHashTable* properties = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(properties, const_cast<char*>("_url"), const_cast<char*>(url.c_str()));
    g_hash_table_insert(properties, const_cast<char*>("source"), const_cast<char*>(""));
    g_hash_table_insert(properties, const_cast<char*>("date"), const_cast<char*>(""));
    g_hash_table_insert(properties, const_cast<char*>("lang"), const_cast<char*>("eu"));
    g_hash_table_insert(properties, const_cast<char*>("mime"), const_cast<char*>("text/plain"));
    articledb_util_word_source* source =
        articledb_prepare_text(properties, text.data(), static_cast<gint32>(text.size()));
    int ret = source == nullptr ? -1
                                : articledb_index_document(store, properties, articledb_util_next_word, source,
                                                           lemmatizer_lemmas, nullptr);
    articledb_util_word_source_free(source);
    g_free(g_hash_table_lookup(properties, "_txt"));
    g_hash_table_destroy(properties);
    return ret;
}

/* A child that opens its own store over dir, then indexes text under url
 * once a byte arrives on go_fd, and exits with 0 when that returned 0. */
struct WaitingIndexer {
    reliability::ReportingChild child;
    int go_fd = -1;
};

/* Starts the child and waits until its store is open; child.pid is not
 * positive when it could not be started or did not open. */
WaitingIndexer start_waiting_indexer(const fs::path& dir, const std::string& url, const std::string& text)
{
    WaitingIndexer indexer;
    int go[2];
    if (pipe(go) != 0)
        return indexer;
    indexer.child = reliability::start_reporting(
        [&](int report_fd) {
            close(go[1]);
            ArticleStore* own = articledb_store_new();
            if (articledb_create(own, dir.c_str(), FALSE) != 0)
                return 120;
            reliability::report(report_fd, 'O');
            char byte;
            if (!reliability::read_report(go[0], &byte, kTimeLimit * 1000))
                return 121;
            int ret = index_plain_text(own, url, text);
            articledb_close(own);
            return ret == 0 ? 0 : 122;
        },
        kTimeLimit);
    close(go[0]);
    indexer.go_fd = go[1];
    char opened = 0;
    if (indexer.child.pid > 0 && !reliability::read_report(indexer.child.read_fd, &opened, 20000)) {
        reliability::kill_child(indexer.child);
        indexer.child.pid = -1;
    }
    return indexer;
}

/* Closes the go pipe (the child gives up if it was never told) and waits. */
ChildOutcome stop_waiting_indexer(WaitingIndexer& indexer)
{
    close(indexer.go_fd);
    ChildOutcome outcome = reliability::wait_child(indexer.child.pid);
    close(indexer.child.read_fd);
    return outcome;
}

/* Lock requests of the environment so far that had to wait. */
uintmax_t lock_waits(ArticleStore* store)
{
    DB_LOCK_STAT* stats = nullptr;
    if (store->env->lock_stat(store->env, &stats, 0) != 0)
        return 0;
    const uintmax_t waits = stats->st_lock_wait;
    free(stats);
    return waits;
}

/* Two writers that wait for each other: one holds many pages of the recent
 * postings and then
 * asks for the identifier counter, while the indexer holds the counter and
 * waits for one of those pages. Deadlock detection rolls back the writer
 * with fewer writes, the indexer, which runs its document again once the
 * other has committed: nothing is lost and no identifier is shared. */
TEST_F(ConcurrencyTest, AnIndexerThatLosesADeadlockIsRunAgain)
{
    const fs::path dir = root_ / "index";
    ArticleStore* store = articledb_store_new();
    ASSERT_EQ(articledb_create(store, dir.c_str(), TRUE), 0);
    const char kContested[] = "gatazka";

    int command[2], holder_start[2];
    ASSERT_EQ(pipe(command), 0);
    ASSERT_EQ(pipe(holder_start), 0);
    reliability::ReportingChild holder = reliability::start_reporting(
        [&](int report_fd) {
            close(command[1]);
            close(holder_start[1]);
            ArticleStore* own = articledb_store_new();
            if (articledb_create(own, dir.c_str(), FALSE) != 0)
                return 110;
            char start_writing;
            if (!reliability::read_report(holder_start[0], &start_writing, kTimeLimit * 1000))
                return 117;
            DB_TXN* txn = nullptr;
            if (own->env->txn_begin(own->env, nullptr, &txn, 0) != 0)
                return 111;
            articledb_transaction tr{own, txn};
            /* Enough long forms to hold more pages than the indexer will. */
            ArticleDocumentPostings postings;
            for (int i = 0; i < 2000; ++i) {
                const std::string form =
                    i == 0 ? std::string(kContested) : reliability::own_word(5000 + i) + std::string(60, 'x');
                postings.terms.push_back(ArticleTermCount{ARTICLEDB_TERM_FORM + form, 1, 0});
            }
            if (articledb_transaction_put_postings(&tr, 777, postings) != 0)
                return 112;
            reliability::report(report_fd, 'L');
            char go;
            if (!reliability::read_report(command[0], &go, kTimeLimit * 1000))
                return 113;
            guint64 id = 0;
            int ret = articledb_transaction_new_id(&tr, &id);
            if (ret != 0) {
                txn->abort(txn);
                return 114;
            }
            if (txn->commit(txn, 0) != 0)
                return 115;
            return articledb_close(own) == 0 ? 0 : 116;
        },
        kTimeLimit);
    close(command[0]);
    close(holder_start[0]);
    char byte = 0;

    /* Opened before the holder writes; indexes when told. */
    const std::string url = "http://proba.eus/gatazka";
    WaitingIndexer indexer = start_waiting_indexer(dir, url, "Hemen gatazka bat dago");
    ASSERT_GT(indexer.child.pid, 0);
    reliability::report(holder_start[1], 'H');
    ASSERT_TRUE(reliability::read_report(holder.read_fd, &byte, 20000));
    const uintmax_t waits_before = lock_waits(store);
    reliability::report(indexer.go_fd, 'I');
    /* Let the holder ask for the counter only once the indexer waits. */
    for (int tries = 0; tries < 2000 && lock_waits(store) == waits_before; ++tries)
        g_usleep(5000);
    reliability::report(command[1], 'G');
    close(command[1]);
    close(holder_start[1]);
    ChildOutcome indexed = stop_waiting_indexer(indexer);
    ChildOutcome held = reliability::wait_child(holder.pid);
    close(holder.read_fd);
    EXPECT_TRUE(indexed.ok()) << "indexer " << indexed.describe();
    EXPECT_TRUE(held.ok()) << "holder " << held.describe();

    DB_LOCK_STAT* stats = nullptr;
    ASSERT_EQ(store->env->lock_stat(store->env, &stats, 0), 0);
    EXPECT_GE(stats->st_ndeadlocks, 1u) << "no deadlock happened";
    free(stats);
    ASSERT_EQ(articledb_close(store), 0);
    /* The holder drew identifier 1; the indexer, run again, drew 2. */
    const auto ids = identifiers_by_url(dir, {url});
    EXPECT_EQ(ids.at(url), std::vector<guint64>{2});
}

/* A writer whose store was already open when another writer died in the
 * middle of its document, holding the identifier counter: the kernel hands
 * it the writer lock, it frees what the dead process holds, and its document
 * goes in, while the index never stopped being used (the test process keeps
 * it open throughout). */
TEST_F(ConcurrencyTest, AWriterWaitingForADeadProcessGetsThrough)
{
    const fs::path dir = root_ / "index";
    ArticleStore* store = articledb_store_new();
    ASSERT_EQ(articledb_create(store, dir.c_str(), TRUE), 0);

    const std::string url = "http://proba.eus/ondoren";
    WaitingIndexer writer = start_waiting_indexer(dir, url, "Etxean gaude");
    ASSERT_GT(writer.child.pid, 0);
    char byte = 0;

    reliability::ReportingChild dying = reliability::start_reporting(
        [&](int report_fd) {
            /* As the library's indexing does it, killed in the middle. */
            ArticleStore* own = articledb_store_new();
            DB_TXN* txn = nullptr;
            if (articledb_create(own, dir.c_str(), FALSE) != 0 || articledb_recover_begin_write(own->env) != 0 ||
                own->env->txn_begin(own->env, nullptr, &txn, 0) != 0)
                return 130;
            articledb_transaction tr{own, txn};
            guint64 id = 0;
            if (articledb_transaction_new_id(&tr, &id) != 0)
                return 131;
            reliability::report(report_fd, 'H');
            for (;;)
                pause();
        },
        kTimeLimit);
    ASSERT_TRUE(reliability::read_report(dying.read_fd, &byte, 20000));
    ChildOutcome killed = reliability::kill_child(dying);
    close(dying.read_fd);
    ASSERT_EQ(killed.signal, SIGKILL);

    reliability::report(writer.go_fd, 'G');
    ChildOutcome outcome = stop_waiting_indexer(writer);
    EXPECT_TRUE(outcome.ok()) << outcome.describe();
    ASSERT_EQ(articledb_close(store), 0);
    const auto ids = identifiers_by_url(dir, {url});
    ASSERT_EQ(ids.count(url), 1u);
    EXPECT_EQ(ids.at(url), std::vector<guint64>{1});
}

} // namespace
