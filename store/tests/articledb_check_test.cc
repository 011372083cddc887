/* Tests of the index check: a sound index passes, whatever was replaced or
 * removed; each kind of damage done directly to the databases of a closed
 * index is found and named; what is no index says so. */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "store/articledb.h"
#include "store/articledb_rank.h"
#include "varnu/lorvi.h"
#include "varnu/operations.h"
#include "../../tests/reliability_child.h"

namespace fs = std::filesystem;

namespace {

const char* const kUrls[] = {"http://a.eus/1", "http://a.eus/2", "http://a.eus/3"};

/* An index of three documents, the second indexed twice (replaced). */
/* Indexes the documents of kUrls; with replaced, the second is indexed again,
 * which leaves an identifier with no document and no postings. */
void build_index(const fs::path& dir, bool replaced = true)
{
    std::unique_ptr<varnu::lorvi::Lorvi> index(varnu::lorvi::Lorvi::createInstance(dir.c_str()));
    ASSERT_EQ(index->error(), 0);
    for (const char* url : kUrls)
        ASSERT_EQ(index->index(url, "Etxean gaude, mendian ez.", "text/plain"), 0);
    if (replaced) {
        ASSERT_EQ(index->index(kUrls[1], "Liburua irakurri dut etxean.", "text/plain"), 0);
    }
}

DBT bytes(const void* data, size_t size)
{
    DBT dbt;
    articledb_dbt_bytes(&dbt, data, static_cast<u_int32_t>(size));
    return dbt;
}

/* Runs damage on the open store of dir, then closes it. */
void with_store(const fs::path& dir, const std::function<void(ArticleStore*)>& damage)
{
    ArticleStore* store = articledb_store_new();
    ASSERT_EQ(articledb_create(store, dir.c_str(), FALSE), 0);
    damage(store);
    EXPECT_EQ(articledb_close(store), 0);
}

struct Report {
    int status;
    std::vector<std::string> damage;
    std::string message;
};

Report check(const fs::path& dir)
{
    Report report;
    char message[512] = "";
    report.status = lorvi_check(
        dir.c_str(),
        [](const char* damage, void* context) { static_cast<std::vector<std::string>*>(context)->push_back(damage); },
        &report.damage, message, sizeof message);
    report.message = message;
    return report;
}

bool mentions(const std::vector<std::string>& lines, const char* words)
{
    for (const std::string& line : lines)
        if (line.find(words) != std::string::npos)
            return true;
    return false;
}

class CheckTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(scratch_.path.empty());
        dir_ = scratch_.path / "index";
        build_index(dir_);
    }
    reliability::ScratchDir scratch_{"articledb_check_XXXXXX"};
    fs::path dir_;
};

TEST_F(CheckTest, ASoundIndexPasses)
{
    Report report = check(dir_);
    EXPECT_EQ(report.status, LORVI_OK) << report.message;
    EXPECT_TRUE(report.damage.empty());
}

TEST_F(CheckTest, EachDamageIsFoundAndNamed)
{
    const struct {
        const char* what;
        std::function<void(ArticleStore*)> damage;
        const char* named; /* words of one damage line */
        bool replaced = true; /* build the index with a replaced document */
    } cases[] = {
        {"a document missing from urlidx",
         [](ArticleStore* store) {
             DBT key = bytes(kUrls[0], std::strlen(kUrls[0]));
             ASSERT_EQ(store->urlidx->del(store->urlidx, nullptr, &key, DB_AUTO_COMMIT), 0);
         },
         "not filed under its URL"},
        {"a counter below the identifiers",
         [](ArticleStore* store) {
             gint32 zero = 0;
             guint64 counter = 1;
             DBT key = bytes(&zero, sizeof zero), value = bytes(&counter, sizeof counter);
             ASSERT_EQ(store->iddb->put(store->iddb, nullptr, &key, &value, DB_AUTO_COMMIT), 0);
         },
         "beyond the counter"},
        {"postings out of order",
         [](ArticleStore* store) {
             /* A handle without the identifier order files 256 before 1. */
             DB* bytewise = nullptr;
             ASSERT_EQ(db_create(&bytewise, store->env, 0), 0);
             ASSERT_EQ(bytewise->set_flags(bytewise, DB_DUPSORT), 0);
             ASSERT_EQ(bytewise->open(bytewise, nullptr, "lorvi.index", "formdb", DB_UNKNOWN,
                                      DB_AUTO_COMMIT | DB_THREAD, 0),
                       0);
             for (guint64 id : {guint64{1}, guint64{256}}) {
                 DBT key = bytes("zzqq", 4), value = bytes(&id, sizeof id);
                 ASSERT_EQ(bytewise->put(bytewise, nullptr, &key, &value, DB_AUTO_COMMIT), 0);
             }
             bytewise->close(bytewise, 0);
         },
         "out of order"},
        /* Only in an index without removals: a removal leaves the lemma
         * links of the forms whose last posting went, by design. */
        {"a form without postings",
         [](ArticleStore* store) {
             DBT key = bytes("zzqq+", 5), value = bytes("zzqqak", 6);
             ASSERT_EQ(store->lemmadb->put(store->lemmadb, nullptr, &key, &value, DB_AUTO_COMMIT), 0);
         },
         "has no postings", false},
        {"ranking data of no document",
         [](ArticleStore* store) {
             guint64 id = 999;
             const char record[12] = {3, 0, 0, 0};
             DBT key = bytes(&id, sizeof id), value = bytes(record, sizeof record);
             ASSERT_EQ(store->rankdb->put(store->rankdb, nullptr, &key, &value, DB_AUTO_COMMIT), 0);
         },
         "has ranking data but no document"},
        {"ranking totals that are not the sum of the records",
         [](ArticleStore* store) {
             guint64 id = 0;
             const guint64 totals[3] = {1, 1, 1};
             DBT key = bytes(&id, sizeof id), value = bytes(totals, sizeof totals);
             ASSERT_EQ(store->rankdb->put(store->rankdb, nullptr, &key, &value, DB_AUTO_COMMIT), 0);
         },
         "are not the sum of the records"},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = scratch_.path / ("damaged" + std::to_string(number++));
        build_index(dir, c.replaced);
        with_store(dir, c.damage);
        Report report = check(dir);
        EXPECT_EQ(report.status, LORVI_ERROR_CORRUPT) << report.message;
        EXPECT_TRUE(mentions(report.damage, c.named)) << (report.damage.empty() ? "" : report.damage.front());
    }
}

TEST_F(CheckTest, RemovedDocumentsAreNoDamage)
{
    /* Removal takes a document out of urldb, urlidx, txtdb and rankdb and
     * records it as removed in the posting segments; the lemma links of its
     * forms stay, one of them to a form that no other document holds. */
    with_store(dir_, [](ArticleStore* store) {
        guint64 id = 1;
        DBT key = bytes(&id, sizeof id);
        ASSERT_EQ(store->urldb->del(store->urldb, nullptr, &key, DB_AUTO_COMMIT), 0);
        ASSERT_EQ(store->txtdb->del(store->txtdb, nullptr, &key, DB_AUTO_COMMIT), 0);
        DBT url = bytes(kUrls[0], std::strlen(kUrls[0]));
        ASSERT_EQ(store->urlidx->del(store->urlidx, nullptr, &url, DB_AUTO_COMMIT), 0);
        DBT lemma = bytes("zzqq+", 5), linked = bytes("zzqqon", 6);
        ASSERT_EQ(store->lemmadb->put(store->lemmadb, nullptr, &lemma, &linked, DB_AUTO_COMMIT), 0);
        DB_TXN* txn = nullptr;
        ASSERT_EQ(store->env->txn_begin(store->env, nullptr, &txn, 0), 0);
        articledb_transaction removal{store, txn};
        ASSERT_EQ(articledb_transaction_delete_rank(&removal, id), 0);
        ASSERT_EQ(articledb_transaction_postings_removed(&removal, id), 0);
        ASSERT_EQ(txn->commit(txn, 0), 0);
    });
    Report report = check(dir_);
    EXPECT_EQ(report.status, LORVI_OK) << report.message << (report.damage.empty() ? "" : report.damage.front());
}

TEST_F(CheckTest, WhatIsNoIndexSaysSo)
{
    EXPECT_EQ(check(scratch_.path / "missing").status, LORVI_ERROR_NO_INDEX);
    const fs::path empty = scratch_.path / "empty";
    fs::create_directory(empty);
    EXPECT_EQ(check(empty).status, LORVI_ERROR_NO_INDEX);
    EXPECT_FALSE(fs::exists(empty / "lorvi.index")) << "the check created an index";

    const fs::path noise = scratch_.path / "noise";
    fs::create_directory(noise);
    {
        std::ofstream file(noise / "lorvi.index", std::ios::binary);
        for (int i = 0; i < 65536; ++i)
            file.put(static_cast<char>(i * 131));
    }
    Report report = check(noise);
    EXPECT_EQ(report.status, LORVI_ERROR_CORRUPT) << lorvi_status_name(report.status) << ": " << report.message;
    EXPECT_FALSE(report.message.empty());
}

/* Damage to the pages themselves: the verification reports it. */
TEST_F(CheckTest, ScribbledPagesAreFound)
{
    /* A document of its own last, so that the file ends in pages of its
     * stored text and postings, which opening the index does not read. */
    {
        std::unique_ptr<varnu::lorvi::Lorvi> index(varnu::lorvi::Lorvi::createInstance(dir_.c_str()));
        ASSERT_EQ(index->error(), 0);
        std::string text;
        for (int i = 0; text.size() < 40000; ++i)
            text += "hitza" + std::to_string(i * 7919 % 100003) + " ";
        ASSERT_EQ(index->index("http://proba.eus/azkena", text.c_str(), "text/plain"), 0);
    }
    const fs::path file = dir_ / "lorvi.index";
    const auto size = fs::file_size(file);
    ASSERT_GT(size, 3u * 4096);
    {
        std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
        /* The last page: a page that opening the index does not read (a
         * page it reads makes the engine give up on the open instead). */
        out.seekp(static_cast<std::streamoff>(size - 4096));
        for (int i = 0; i < 4096; ++i)
            out.put(static_cast<char>(i * 97 + 13));
    }
    /* The index was closed after a checkpoint: recovery at the next open
     * redoes nothing, and the damage stays for the check to find. */
    Report report = check(dir_);
    EXPECT_EQ(report.status, LORVI_ERROR_CORRUPT) << lorvi_status_name(report.status) << ": " << report.message;
}

} // namespace
