/* Tests of the store's recovery from processes that died while using it: a
 * child holds a lock of the environment (inside a put, in the middle of a
 * counter draw, with a snapshot cursor open, or nothing at all), or is stopped
 * inside a commit or a checkpoint, or has written uncommitted pages to the
 * file; it is SIGKILLed, and a later opener must get in without waiting, find
 * exactly what was committed, and write again. Everything that could hang runs
 * in a child with a time limit. */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "store/articledb.h"
#include "../../tests/reliability_child.h"

namespace fs = std::filesystem;
using reliability::ChildOutcome;
using reliability::ReportingChild;

namespace {

const unsigned kTimeLimit = 30;        /* seconds for any child that might hang */
const int kReportTimeoutMs = 20000;
const char kClosedForm[] = "itxita";   /* posted by a store that was closed */
const char kNewForm[] = "berria";      /* posted after the crash */
const guint64 kClosedIds[] = {3, 1, 2, 700, 256};

/* Whether the check finds the database file's pages sound. These stores post
 * identifiers that no counter handed out and no document holds, so the
 * references between the databases are not those of an index; the pages are
 * what a crash could damage. */
bool pages_sound(ArticleStore* store)
{
    bool sound = true;
    const int ret = articledb_check(
        store,
        [](const char* damage, void* context) {
            if (std::strncmp(damage, "database file:", 14) == 0) {
                std::fprintf(stderr, "check: %s\n", damage);
                *static_cast<bool*>(context) = false;
            }
        },
        &sound);
    return sound && (ret == 0 || ret == ARTICLEDB_DAMAGED);
}

/* Opens the store as the library does: create, else open the existing one. */
int open_store(const fs::path& dir, ArticleStore** out)
{
    *out = nullptr;
    const gboolean attempts[] = {TRUE, FALSE};
    for (gboolean create_new : attempts) {
        ArticleStore* store = articledb_store_new();
        int ret = articledb_create(store, dir.c_str(), create_new);
        if (ret == 0) {
            *out = store;
            return 0;
        }
        articledb_close(store);
        if (!create_new)
            return ret;
    }
    return -1;
}

/* The identifiers filed under form in formdb, in duplicate order. */
int form_ids(ArticleStore* store, const std::string& form, std::vector<guint64>* ids)
{
    DB* db = store->formdb;
    DBC* cursor = nullptr;
    int ret = db->cursor(db, nullptr, &cursor, 0);
    if (ret != 0)
        return ret;
    DBT k, v;
    std::memset(&k, 0, sizeof k);
    k.data = const_cast<char*>(form.data());
    k.size = static_cast<u_int32_t>(form.size());
    guint64 id = 0;
    for (u_int32_t op = DB_SET;; op = DB_NEXT_DUP) {
        std::memset(&v, 0, sizeof v);
        v.data = &id;
        v.ulen = sizeof id;
        v.flags = DB_DBT_USERMEM;
        ret = cursor->get(cursor, &k, &v, op);
        if (ret != 0)
            break;
        ids->push_back(id);
    }
    cursor->close(cursor);
    return ret == DB_NOTFOUND ? 0 : ret;
}

int put_form(ArticleStore* store, const char* form, guint64 id)
{
    articledb_transaction tr{store, nullptr};
    return articledb_transaction_put_form(&tr, form, static_cast<u_int32_t>(std::strlen(form)), id);
}

/* The opener after a crash, run in a time-limited child: open, find the
 * closed store's postings and the counter past them, draw and post anew,
 * read that back and close. 0, or the number of the check that failed. */
int reopen_and_use(const fs::path& dir)
{
    ArticleStore* store = nullptr;
    int ret = open_store(dir, &store);
    if (ret != 0) {
        std::fprintf(stderr, "open after the crash: %d\n", ret);
        return 10;
    }
    if (!pages_sound(store))
        return 16;
    std::vector<guint64> ids;
    if ((ret = form_ids(store, kClosedForm, &ids)) != 0 || ids != std::vector<guint64>{1, 2, 3, 256, 700}) {
        std::fprintf(stderr, "closed postings: read %d, %zu found\n", ret, ids.size());
        return 11;
    }
    articledb_transaction tr{store, nullptr};
    guint64 id = 0;
    if ((ret = articledb_transaction_new_id(&tr, &id)) != 0 || id <= 5) {
        std::fprintf(stderr, "counter draw: %d, id %llu\n", ret, static_cast<unsigned long long>(id));
        return 12;
    }
    if ((ret = put_form(store, kNewForm, id)) != 0)
        return 13;
    ids.clear();
    if (form_ids(store, kNewForm, &ids) != 0 || ids.empty() || ids.back() != id)
        return 14;
    return articledb_close(store) == 0 ? 0 : 15;
}

/* Where the killed process stands when the signal comes. */
enum class DeathPoint {
    BetweenWrites,      /* nothing held, committed pages only in the cache */
    DrawingIdentifier,  /* a transaction holding the counter's write lock */
    InsidePut,          /* inside DB->put on formdb, in a transaction */
    ReadCursorOpen,     /* a searcher with a snapshot cursor on formdb */
    FlushedAhead,       /* uncommitted postings past the counter written out
                           to the file, as cache eviction does, then killed */
};

/* The identifier the FlushedAhead death point posts without drawing it. */
const guint64 kFlushedId = 900; /* above every closed identifier */

int g_report_fd = -1;

/* A duplicate order that stops the process inside the put that calls it. */
int stalling_compare(DB* db, const DBT* a, const DBT* b)
{
    reliability::report(g_report_fd, 'R');
    for (;;)
        pause();
    return articledb_compare_guint64(db, a, b);
}

/* Child body: opens the store, writes a little, reaches the death point,
 * reports 'R' and waits for the signal. */
int reach_death_point(const fs::path& dir, DeathPoint point, int report_fd)
{
    g_report_fd = report_fd;
    ArticleStore* store = nullptr;
    if (open_store(dir, &store) != 0)
        return 20;
    articledb_transaction tr{store, nullptr};
    guint64 id = 0;
    for (int i = 0; i < 50; ++i) {
        if (articledb_transaction_new_id(&tr, &id) != 0 || put_form(store, "hilda", id) != 0)
            return 21;
    }
    DBT key, data;
    std::memset(&key, 0, sizeof key);
    std::memset(&data, 0, sizeof data);
    switch (point) {
    case DeathPoint::BetweenWrites:
        break;
    case DeathPoint::FlushedAhead: {
        DB_TXN* txn = nullptr;
        if (store->env->txn_begin(store->env, nullptr, &txn, 0) != 0)
            return 26;
        articledb_transaction uncommitted{store, txn};
        guint64 drawn = 0;
        if (articledb_transaction_new_id(&uncommitted, &drawn) != 0 ||
            articledb_transaction_put_form(&uncommitted, kClosedForm, sizeof kClosedForm - 1, kFlushedId) != 0 ||
            store->env->memp_sync(store->env, nullptr) != 0)
            return 26;
        break;
    }
    case DeathPoint::DrawingIdentifier: {
        DB_TXN* txn = nullptr;
        articledb_transaction drawing{store, nullptr};
        if (store->env->txn_begin(store->env, nullptr, &txn, 0) != 0)
            return 22;
        drawing.txn = txn;
        if (articledb_transaction_new_id(&drawing, &id) != 0)
            return 22;
        break;
    }
    case DeathPoint::InsidePut: {
        /* A second handle on formdb whose duplicate order never returns. */
        DB* db = nullptr;
        DB_TXN* txn = nullptr;
        if (db_create(&db, store->env, 0) != 0 || db->set_flags(db, DB_DUPSORT) != 0 ||
            db->set_dup_compare(db, stalling_compare) != 0 ||
            db->open(db, nullptr, "lorvi.index", "formdb", DB_UNKNOWN, DB_THREAD | DB_AUTO_COMMIT, 0) != 0 ||
            store->env->txn_begin(store->env, nullptr, &txn, 0) != 0)
            return 23;
        guint64 value = 999;
        key.data = const_cast<char*>(kClosedForm);
        key.size = sizeof kClosedForm - 1;
        data.data = &value;
        data.size = sizeof value;
        db->put(db, txn, &key, &data, DB_NODUPDATA);
        return 24; /* the comparison stalls; reaching here is a failure */
    }
    case DeathPoint::ReadCursorOpen: {
        guint64 value = 0;
        key.data = const_cast<char*>(kClosedForm);
        key.size = sizeof kClosedForm - 1;
        data.data = &value;
        data.ulen = sizeof value;
        data.flags = DB_DBT_USERMEM;
        DB_TXN* reads = nullptr;
        DBC* cursor = nullptr;
        if (articledb_read_begin(store, &reads) != 0 ||
            store->formdb->cursor(store->formdb, reads, &cursor, 0) != 0 ||
            cursor->get(cursor, &key, &data, DB_SET) != 0)
            return 25;
        break;
    }
    }
    reliability::report(report_fd, 'R');
    for (;;)
        pause();
}

class RecoverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(scratch_.path.empty());
        root_ = scratch_.path;
        dir_ = root_ / "index";
    }

    /* A store that was written and closed: the postings that must survive. */
    void write_closed_store()
    {
        ArticleStore* store = nullptr;
        ASSERT_EQ(open_store(dir_, &store), 0);
        articledb_transaction tr{store, nullptr};
        for (guint64 id : kClosedIds) {
            guint64 drawn = 0;
            ASSERT_EQ(articledb_transaction_new_id(&tr, &drawn), 0);
            ASSERT_EQ(put_form(store, kClosedForm, id), 0);
        }
        ASSERT_EQ(articledb_close(store), 0);
    }

    /* Starts a child that dies at point: it is killed once it says it is there. */
    void kill_at(DeathPoint point)
    {
        ReportingChild child = reliability::start_reporting(
            [&](int fd) { return reach_death_point(dir_, point, fd); }, kTimeLimit);
        ASSERT_GT(child.pid, 0);
        char byte = 0;
        bool reached = reliability::read_report(child.read_fd, &byte, kReportTimeoutMs);
        ChildOutcome outcome = reliability::kill_child(child);
        close(child.read_fd);
        ASSERT_TRUE(reached) << "the child did not reach its death point: " << outcome.describe();
        ASSERT_EQ(outcome.signal, SIGKILL);
    }

    /* A child that keeps the store open until told to close it (a byte on
     * its command pipe), so that the environment has a live user. */
    struct Holder {
        ReportingChild child;
        int command_fd = -1;
    };
    Holder start_holder()
    {
        Holder holder;
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        const int command_read = fds[0];
        holder.child = reliability::start_reporting(
            [&, command_read](int fd) {
                ArticleStore* store = nullptr;
                if (open_store(dir_, &store) != 0)
                    return 30;
                reliability::report(fd, 'O');
                char byte;
                if (!reliability::read_report(command_read, &byte, kTimeLimit * 1000))
                    return 31;
                articledb_close(store); /* may report what the dead process left */
                return 0;
            },
            kTimeLimit);
        close(command_read);
        holder.command_fd = fds[1];
        char byte = 0;
        EXPECT_TRUE(reliability::read_report(holder.child.read_fd, &byte, kReportTimeoutMs));
        return holder;
    }
    ChildOutcome stop_holder(Holder& holder)
    {
        reliability::report(holder.command_fd, 'C');
        close(holder.command_fd);
        ChildOutcome outcome = reliability::wait_child(holder.child.pid);
        close(holder.child.read_fd);
        return outcome;
    }

    reliability::ScratchDir scratch_{"articledb_recover_XXXXXX"};
    fs::path root_;
    fs::path dir_;
};

/* The process that died was the environment's only user: the next opener
 * rebuilds the regions and works as on a store closed in order. */
TEST_F(RecoverTest, SoleUserKilledAnywhereLeavesAStoreThatOpensAndWrites)
{
    const struct {
        const char* what;
        DeathPoint point;
    } cases[] = {
        {"between writes", DeathPoint::BetweenWrites},
        {"drawing an identifier", DeathPoint::DrawingIdentifier},
        {"inside a put", DeathPoint::InsidePut},
        {"with a read cursor open", DeathPoint::ReadCursorOpen},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove_all(dir_, ec);
        write_closed_store();
        kill_at(c.point);
        ChildOutcome outcome = reliability::run_limited([&] { return reopen_and_use(dir_); }, kTimeLimit);
        EXPECT_TRUE(outcome.ok()) << outcome.describe();
        /* And a second time, now after an orderly close. */
        outcome = reliability::run_limited([&] { return reopen_and_use(dir_); }, kTimeLimit);
        EXPECT_TRUE(outcome.ok()) << outcome.describe();
    }
}

/* Draws one identifier in a time-limited child; the exit code says whether
 * it was above floor (0), at or below it (1), or failed (2). */
ChildOutcome draw_above(const fs::path& dir, guint64 floor)
{
    return reliability::run_limited(
        [&] {
            ArticleStore* store = nullptr;
            if (open_store(dir, &store) != 0)
                return 2;
            articledb_transaction tr{store, nullptr};
            guint64 id = 0;
            int ret = articledb_transaction_new_id(&tr, &id);
            articledb_close(store);
            if (ret != 0)
                return 2;
            std::fprintf(stderr, "drew %llu\n", static_cast<unsigned long long>(id));
            return id > floor ? 0 : 1;
        },
        kTimeLimit);
}

/* Pages of a killed process that reached the file (evicted from the cache)
 * hold a transaction that never committed: recovery takes it back out, so
 * the file holds exactly what was committed, and the counter goes on from
 * the last committed draw. */
TEST_F(RecoverTest, UncommittedPagesThatReachedTheFileAreRolledBack)
{
    write_closed_store();
    kill_at(DeathPoint::FlushedAhead);
    ChildOutcome outcome = reliability::run_limited(
        [&] {
            ArticleStore* store = nullptr;
            if (open_store(dir_, &store) != 0)
                return 10;
            std::vector<guint64> ids;
            if (form_ids(store, kClosedForm, &ids) != 0 || ids != std::vector<guint64>{1, 2, 3, 256, 700})
                return 11;
            articledb_transaction tr{store, nullptr};
            guint64 id = 0;
            /* 5 closed draws and 50 by the killed process before the rolled-back one. */
            if (articledb_transaction_new_id(&tr, &id) != 0 || id != 56)
                return 12;
            return articledb_close(store) == 0 ? 0 : 13;
        },
        kTimeLimit);
    EXPECT_TRUE(outcome.ok()) << outcome.describe();
}

/* Only a process that died with the index open makes the next opener scan
 * the databases: after orderly closes the counter is trusted as it is, so a
 * posting written past it (possible only by hand) is left alone. */
TEST_F(RecoverTest, CounterIsTrustedAfterOrderlyCloses)
{
    write_closed_store();
    ArticleStore* store = nullptr;
    ASSERT_EQ(open_store(dir_, &store), 0);
    ASSERT_EQ(put_form(store, "eskuz", kFlushedId), 0);
    ASSERT_EQ(articledb_close(store), 0);
    ChildOutcome outcome = draw_above(dir_, kFlushedId);
    EXPECT_EQ(outcome.code, 1) << outcome.describe();
}

/* A killed searcher while another process keeps the store open: its read
 * lock is released, so writing to the same database does not wait for ever. */
TEST_F(RecoverTest, DeadReaderIsReleasedWhileOthersUseTheStore)
{
    write_closed_store();
    Holder holder = start_holder();
    kill_at(DeathPoint::ReadCursorOpen);
    ChildOutcome outcome = reliability::run_limited([&] { return reopen_and_use(dir_); }, kTimeLimit);
    EXPECT_TRUE(outcome.ok()) << outcome.describe();
    ChildOutcome holder_outcome = stop_holder(holder);
    EXPECT_TRUE(holder_outcome.ok()) << holder_outcome.describe();
}

/* A writer killed inside a put while another process keeps the store open:
 * the regions cannot be rebuilt under the live user, so opening fails with
 * DB_RUNRECOVERY at once instead of waiting; once the other user has gone,
 * the next opener rebuilds and finds the closed store's postings. */
TEST_F(RecoverTest, DeadWriterWithLiveUsersFailsCleanlyUntilTheyClose)
{
    write_closed_store();
    Holder holder = start_holder();
    kill_at(DeathPoint::InsidePut);
    ChildOutcome outcome = reliability::run_limited(
        [&] {
            ArticleStore* store = nullptr;
            int ret = open_store(dir_, &store);
            articledb_close(store);
            return ret == DB_RUNRECOVERY ? 0 : 1;
        },
        kTimeLimit);
    EXPECT_TRUE(outcome.ok()) << outcome.describe();
    ChildOutcome holder_outcome = stop_holder(holder);
    EXPECT_NE(holder_outcome.signal, SIGALRM) << "closing the live user hung";
    outcome = reliability::run_limited([&] { return reopen_and_use(dir_); }, kTimeLimit);
    EXPECT_TRUE(outcome.ok()) << outcome.describe();
}

/* The size of the newest log file in dir, -1 without one. */
long long newest_log_size(const fs::path& dir)
{
    fs::path newest;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().rfind("log.", 0) == 0 && entry.path() > newest)
            newest = entry.path();
    return newest.empty() ? -1 : static_cast<long long>(fs::file_size(newest));
}

/* Berkeley DB makes a log file its full size at once; the last user to close
 * cuts the newest where its records end, and the index opens and writes on
 * from there, through closes and a kill. A user who is not the last leaves
 * it whole. */
TEST_F(RecoverTest, TheLastCloserCutsTheNewestLogFileWhereItsRecordsEnd)
{
    ArticleStore* store = nullptr;
    ASSERT_EQ(open_store(dir_, &store), 0);
    std::vector<guint64> expected;
    for (guint64 id = 1; id <= 200; ++id) {
        ASSERT_EQ(put_form(store, "moztua", id), 0);
        expected.push_back(id);
    }
    ArticleStore* other = nullptr;
    ASSERT_EQ(open_store(dir_, &other), 0);
    const long long whole = newest_log_size(dir_);
    ASSERT_EQ(articledb_close(store), 0);
    EXPECT_EQ(newest_log_size(dir_), whole) << "cut while another user had the index open";
    ASSERT_EQ(articledb_close(other), 0);
    const long long cut = newest_log_size(dir_);
    EXPECT_GT(cut, 0);
    EXPECT_LT(cut, whole);

    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(open_store(dir_, &store), 0);
        std::vector<guint64> ids;
        ASSERT_EQ(form_ids(store, "moztua", &ids), 0);
        EXPECT_EQ(ids, expected) << "round " << round;
        const guint64 first = 1000u * static_cast<guint64>(round + 1);
        for (guint64 id = first; id < first + 100; ++id) {
            ASSERT_EQ(put_form(store, "moztua", id), 0);
            expected.push_back(id);
        }
        EXPECT_TRUE(pages_sound(store));
        ASSERT_EQ(articledb_close(store), 0);
        EXPECT_LT(newest_log_size(dir_), whole);
    }
    /* Killed while writing on after a cut: recovery reads the cut file. The
     * closed store's postings are then those of write_closed_store. */
    std::filesystem::remove_all(dir_);
    write_closed_store();
    kill_at(DeathPoint::InsidePut);
    ChildOutcome outcome = reliability::run_limited([&] { return reopen_and_use(dir_); }, kTimeLimit);
    EXPECT_TRUE(outcome.ok()) << outcome.describe();
}

/* A second store of the same process over the same directory joins the open
 * environment instead of rebuilding it: it sees what the first wrote but has
 * not flushed, and the lock file stays with the index. */
TEST_F(RecoverTest, SecondOpenerJoinsTheLiveEnvironment)
{
    ArticleStore* first = nullptr;
    ASSERT_EQ(open_store(dir_, &first), 0);
    ASSERT_EQ(put_form(first, "lehena", 42), 0);
    ArticleStore* second = nullptr;
    ASSERT_EQ(open_store(dir_, &second), 0);
    std::vector<guint64> ids;
    EXPECT_EQ(form_ids(second, "lehena", &ids), 0);
    EXPECT_EQ(ids, std::vector<guint64>{42});
    ASSERT_EQ(put_form(second, "bigarrena", 43), 0);
    ids.clear();
    EXPECT_EQ(form_ids(first, "bigarrena", &ids), 0);
    EXPECT_EQ(ids, std::vector<guint64>{43});
    EXPECT_EQ(articledb_close(second), 0);
    EXPECT_EQ(articledb_close(first), 0);
    EXPECT_TRUE(fs::exists(dir_ / "lorvi.lock"));
}

/* ---- Kills inside a commit and inside a checkpoint ---- */

const int kFormsPerTransaction = 2000;

std::string transaction_form(int transaction, int i)
{
    return "t" + std::to_string(transaction) + "f" + std::to_string(i);
}

/* While armed, the write that Berkeley DB makes after skip others (through
 * its replaceable system calls) reports 'S' and stops the process there, in
 * the middle of the call that is writing. */
bool g_stall_armed = false;
int g_stall_skip = 0;

void stall_if_armed()
{
    if (!g_stall_armed)
        return;
    if (g_stall_skip-- > 0)
        return;
    reliability::report(g_report_fd, 'S');
    for (;;)
        pause();
}

ssize_t stalling_write(int fd, const void* buffer, size_t size)
{
    stall_if_armed();
    return write(fd, buffer, size);
}

ssize_t stalling_pwrite(int fd, const void* buffer, size_t size, off_t offset)
{
    stall_if_armed();
    return pwrite(fd, buffer, size, offset);
}

int stalling_fsync(int fd)
{
    stall_if_armed();
    return fsync(fd);
}

/* Child body: commits transactions 1, 2, ... each posting its own forms
 * under its number, and reports 'D' after each commit; the third commit (one
 * write of the log), or the forced checkpoint after the second (page writes,
 * log writes and file syncs), is stopped after skip of its writes. */
int stall_inside(const fs::path& dir, bool in_checkpoint, int skip, int report_fd)
{
    g_report_fd = report_fd;
    g_stall_skip = skip;
    ArticleStore* store = nullptr;
    if (open_store(dir, &store) != 0)
        return 40;
    /* After the open, which installs the store's own write hook. */
    if (db_env_set_func_write(stalling_write) != 0 || db_env_set_func_pwrite(stalling_pwrite) != 0 ||
        db_env_set_func_fsync(stalling_fsync) != 0)
        return 45;
    for (int t = 1; t <= 3; ++t) {
        DB_TXN* txn = nullptr;
        if (store->env->txn_begin(store->env, nullptr, &txn, 0) != 0)
            return 41;
        articledb_transaction tr{store, txn};
        for (int i = 0; i < kFormsPerTransaction; ++i) {
            const std::string form = transaction_form(t, i);
            if (articledb_transaction_put_form(&tr, form.data(), static_cast<u_int32_t>(form.size()),
                                               static_cast<guint64>(t)) != 0)
                return 42;
        }
        g_stall_armed = !in_checkpoint && t == 3;
        if (txn->commit(txn, 0) != 0)
            return 43;
        reliability::report(report_fd, 'D');
        if (in_checkpoint && t == 2) {
            g_stall_armed = true;
            store->env->txn_checkpoint(store->env, 0, 0, DB_FORCE);
        }
    }
    return 44; /* never stopped: a failure */
}

/* After the kill: the forms of every transaction are all there or none, all
 * of those that were reported committed, and the store takes new writes. */
int check_transactions(const fs::path& dir, int committed)
{
    ArticleStore* store = nullptr;
    if (open_store(dir, &store) != 0)
        return 50;
    if (!pages_sound(store))
        return 56;
    for (int t = 1; t <= 3; ++t) {
        int present = 0;
        for (int i = 0; i < kFormsPerTransaction; ++i) {
            std::vector<guint64> ids;
            if (form_ids(store, transaction_form(t, i), &ids) != 0)
                return 51;
            present += ids == std::vector<guint64>{static_cast<guint64>(t)};
        }
        if (present != 0 && present != kFormsPerTransaction) {
            std::fprintf(stderr, "transaction %d: %d of %d forms\n", t, present, kFormsPerTransaction);
            return 52;
        }
        if (t <= committed && present == 0) {
            std::fprintf(stderr, "committed transaction %d is gone\n", t);
            return 53;
        }
    }
    if (put_form(store, kNewForm, 99) != 0)
        return 54;
    return articledb_close(store) == 0 ? 0 : 55;
}

TEST_F(RecoverTest, KillsInsideACommitOrACheckpointKeepEveryTransactionWhole)
{
    const struct {
        const char* what;
        bool in_checkpoint;
        int skip;            /* writes of the call that go through before it stops */
        int committed;       /* transactions whose commit returned */
    } cases[] = {
        {"at the write of a commit", false, 0, 2},
        {"at the first write of a checkpoint", true, 0, 2},
        {"in the middle of a checkpoint", true, 20, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove_all(dir_, ec);
        ReportingChild child = reliability::start_reporting(
            [&](int fd) { return stall_inside(dir_, c.in_checkpoint, c.skip, fd); }, kTimeLimit);
        ASSERT_GT(child.pid, 0);
        int committed = 0;
        bool stalled = false;
        char byte = 0;
        while (!stalled && reliability::read_report(child.read_fd, &byte, kReportTimeoutMs)) {
            committed += byte == 'D';
            stalled = byte == 'S';
        }
        ChildOutcome killed = reliability::kill_child(child);
        close(child.read_fd);
        ASSERT_TRUE(stalled) << "the child never reached the write: " << killed.describe();
        EXPECT_EQ(committed, c.committed);
        ChildOutcome outcome =
            reliability::run_limited([&] { return check_transactions(dir_, committed); }, kTimeLimit);
        EXPECT_TRUE(outcome.ok()) << outcome.describe();
    }
}

/* The log of a closed store damaged, emptied or deleted by hand: the next
 * open fails with an error code, in a child with a time limit, so never with
 * a crash or a hang. (The database file needs its log: such an index has to
 * be rebuilt from the documents.) */
TEST_F(RecoverTest, DamagedOrMissingLogFilesFailTheOpenCleanly)
{
    const struct {
        const char* what;
        void (*damage)(const fs::path& log);
    } cases[] = {
        {"random bytes", [](const fs::path& log) {
             std::string noise(100000, '\0');
             guint32 state = 7;
             for (char& c : noise) {
                 state = state * 1664525u + 1013904223u;
                 c = static_cast<char>(state >> 24);
             }
             std::ofstream(log, std::ios::binary | std::ios::trunc) << noise;
         }},
        {"emptied", [](const fs::path& log) { fs::resize_file(log, 0); }},
        {"deleted", [](const fs::path& log) { fs::remove(log); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove_all(dir_, ec);
        write_closed_store();
        int logs = 0;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            if (entry.path().filename().string().rfind("log.", 0) == 0) {
                c.damage(entry.path());
                ++logs;
            }
        }
        ASSERT_GT(logs, 0);
        ChildOutcome outcome = reliability::run_limited(
            [&] {
                ArticleStore* store = nullptr;
                return open_store(dir_, &store) != 0 ? 0 : 1;
            },
            kTimeLimit);
        EXPECT_TRUE(outcome.ok()) << outcome.describe();
    }
}

} // namespace
