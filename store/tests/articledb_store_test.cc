/* Tests of the store's lifecycle and record primitives against real Berkeley DB
 * environments in scratch directories: formats, duplicate orders, the
 * identifier counter, and bad directories or files. */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <zlib.h>

#include "store/articledb.h"
#include "varnu/operations.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace {

// Each test gets a scratch directory and a path inside it for a store that does not exist yet.
// open_store makes or opens that store and leaves the record in store_; the tests then write
// through the record primitives and read the result back, often by walking the Berkeley DB handles
// directly. reopen closes and opens again, so that what follows sees what was kept on disk. store_
// is the one record the fixture owns: a test that closes it itself sets it to nullptr.
class StoreTest : public ::testing::Test {
protected:
    // dir_ is only named here, not made: the first articledb_create with TRUE has to make it.
    // Tests that need it to exist beforehand create it themselves.
    void SetUp() override
    {
        ASSERT_FALSE(scratch_.path.empty());
        root_ = scratch_.path;
        dir_ = root_ / "index";
    }
    // Runs after a failed ASSERT too, so a store left open by an abandoned test is still closed. A
    // record already closed by the test must not be left in store_, or it would be closed twice.
    void TearDown() override
    {
        articledb_close(store_);
    }

    /* Opens the store the way the library does: create, else open. */
    int open_store(const fs::path& dir)
    {
        store_ = articledb_store_new();
        int ret = articledb_create(store_, dir.c_str(), TRUE);
        if (ret == 0)
            return 0;
        // Failure is expected when the directory exists, since TRUE then gives -1. The used record
        // is closed and the second attempt starts from a fresh one.
        articledb_close(store_);
        store_ = articledb_store_new();
        ret = articledb_create(store_, dir.c_str(), FALSE);
        if (ret != 0) {
            articledb_close(store_);
            store_ = nullptr;
        }
        // This is the code of the second attempt; that of the first is dropped. On failure store_
        // is already null, so TearDown has no dead record to close.
        return ret;
    }

    // The ASSERTs return from this helper only, so after a failure the calling test goes on, with
    // store_ null.
    void reopen()
    {
        ASSERT_EQ(articledb_close(store_), 0);
        store_ = nullptr;
        ASSERT_EQ(open_store(dir_), 0);
    }

    // With a null Berkeley DB transaction, each primitive runs on its own instead of as part of a
    // larger unit. The result holds the current store_ pointer, so it has to be taken anew after
    // reopen.
    articledb_transaction tr() { return articledb_transaction{store_, nullptr}; }

    /* Every duplicate stored under key, as raw byte strings. */
    static std::vector<std::string> duplicates(DB* db, const std::string& key)
    {
        std::vector<std::string> values;
        DBC* cursor = nullptr;
        EXPECT_EQ(db->cursor(db, nullptr, &cursor, 0), 0);
        DBT k, v;
        std::memset(&k, 0, sizeof k);
        k.data = const_cast<char*>(key.data());
        k.size = key.size();
        char buffer[512];
        // DB_SET moves to the first value of exactly this key, and DB_NEXT_DUP then steps through
        // the rest without running on into the next key. The values come in the database's own
        // duplicate order, which the tests compare. An absent key ends the loop at once and gives
        // an empty vector.
        u_int32_t operation = DB_SET;
        for (;;) {
            articledb_dbt_buffer(&v, buffer, sizeof buffer);
            if (cursor->get(cursor, &k, &v, operation) != 0)
                break;
            // Built from the returned size, not as a C string, because identifiers contain zero
            // bytes.
            values.emplace_back(buffer, v.size);
            operation = DB_NEXT_DUP;
        }
        cursor->close(cursor);
        return values;
    }

    // The eight bytes as they lie in memory, which is how the identifiers are stored: on a
    // little-endian machine 256 becomes 00 01 followed by six zeros.
    static std::string id_bytes(guint64 id) { return std::string(reinterpret_cast<char*>(&id), sizeof id); }

    // The counter lies in iddb under a key of four zero bytes and holds the last identifier handed
    // out, not the next. A failed read also returns 0, so callers must look at ret to tell it from
    // a new store's counter.
    static guint64 read_counter(DB* iddb, int* ret)
    {
        gint32 zero = 0;
        guint64 counter = 0;
        DBT k, v;
        std::memset(&k, 0, sizeof k);
        std::memset(&v, 0, sizeof v);
        k.data = &zero;
        k.size = sizeof zero;
        v.data = &counter;
        v.ulen = sizeof counter;
        // Berkeley DB copies the value straight into counter, up to ulen bytes, so there is no
        // memory of its own to free or outlive.
        v.flags = DB_DBT_USERMEM;
        *ret = iddb->get(iddb, nullptr, &k, &v, 0);
        EXPECT_TRUE(*ret != 0 || v.size == 8);
        return counter;
    }

    ScratchDir scratch_{"articledb_store_XXXXXX"};
    fs::path root_;
    fs::path dir_;
    ArticleStore* store_ = nullptr;
};

TEST_F(StoreTest, NewStoreCreatesPrivateDirectoryDatabaseFileAndZeroCounter)
{
    ASSERT_EQ(open_store(dir_), 0);
    struct stat st;
    ASSERT_EQ(stat(dir_.c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: everything for the owner,
    // nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::exists(dir_ / "lorvi.index"));
    for (DB* db : {store_->urldb, store_->urlidx, store_->datedb, store_->sourcedb, store_->txtdb,
                   store_->formdb, store_->trigramdb, store_->lemmadb, store_->iddb})
        EXPECT_NE(db, nullptr);
    int ret = 0;
    EXPECT_EQ(read_counter(store_->iddb, &ret), 0u);
    // Without this, a missing counter record would pass as a counter of zero.
    EXPECT_EQ(ret, 0);
}

TEST_F(StoreTest, IdentifiersCountFromOneAndSurviveReopening)
{
    ASSERT_EQ(open_store(dir_), 0);
    articledb_transaction t = tr();
    for (guint64 expected = 1; expected <= 3; ++expected) {
        guint64 id = 0;
        ASSERT_EQ(articledb_transaction_new_id(&t, &id), 0);
        EXPECT_EQ(id, expected);
    }
    reopen();
    int ret = 0;
    EXPECT_EQ(read_counter(store_->iddb, &ret), 3u);
    // The earlier t still points to the record that reopen closed.
    t = tr();
    guint64 id = 0;
    ASSERT_EQ(articledb_transaction_new_id(&t, &id), 0);
    EXPECT_EQ(id, 4u);
}

TEST_F(StoreTest, CounterCarriesIntoTheHighHalf)
{
    ASSERT_EQ(open_store(dir_), 0);
    gint32 zero = 0;
    // The largest value of the low 32 bits. One more must give 0x100000000; a counter kept or
    // added in 32 bits would wrap to 0.
    guint64 counter = 0xFFFFFFFFull;
    DBT k, v;
    std::memset(&k, 0, sizeof k);
    std::memset(&v, 0, sizeof v);
    k.data = &zero;
    k.size = sizeof zero;
    v.data = &counter;
    v.size = sizeof counter;
    // Written under the same four-byte zero key that read_counter uses, so the next draw starts
    // from this value.
    ASSERT_EQ(store_->iddb->put(store_->iddb, nullptr, &k, &v, 0), 0);
    articledb_transaction t = tr();
    guint64 id = 0;
    ASSERT_EQ(articledb_transaction_new_id(&t, &id), 0);
    EXPECT_EQ(id, 0x100000000ull);
}

/* Whoever made the directory, a store that opens can take documents. */
TEST_F(StoreTest, ExistingEmptyDirectoryGetsACounter)
{
    ASSERT_TRUE(fs::create_directory(dir_));
    store_ = articledb_store_new();
    EXPECT_EQ(articledb_create(store_, dir_.c_str(), TRUE), -1);
    EXPECT_EQ(store_->env, nullptr); /* the directory step touches nothing */
    articledb_close(store_);
    store_ = articledb_store_new();
    ASSERT_EQ(articledb_create(store_, dir_.c_str(), FALSE), 0);
    articledb_transaction t = tr();
    // A start value that no correct draw gives here, so an output left unwritten cannot pass for
    // the expected 1.
    guint64 id = 77;
    EXPECT_EQ(articledb_transaction_new_id(&t, &id), 0);
    EXPECT_EQ(id, 1u);
}

/* Berkeley DB's own tuning file in the index directory overrides the sizes
 * the store sets: here a cache far smaller than the store's. */
TEST_F(StoreTest, ConfigurationFileOverridesTheCacheSize)
{
    ASSERT_TRUE(fs::create_directory(dir_));
    // Berkeley DB reads this file when the environment is opened, so it must be in place before
    // articledb_create. The line asks for 0 gigabytes plus 8388608 bytes in one cache.
    std::ofstream(dir_ / "DB_CONFIG") << "set_cachesize 0 8388608 1\n";
    store_ = articledb_store_new();
    ASSERT_EQ(articledb_create(store_, dir_.c_str(), FALSE), 0);
    u_int32_t gbytes = 1, bytes = 0;
    int caches = 0;
    ASSERT_EQ(store_->env->get_cachesize(store_->env, &gbytes, &bytes, &caches), 0);
    EXPECT_EQ(gbytes, 0u);
    // Not an exact match, because Berkeley DB enlarges small caches to cover its own overhead. The
    // upper bound below then shows that the size did not come from the store's own setting.
    EXPECT_GE(bytes, 8388608u);
    EXPECT_LT(bytes, static_cast<u_int32_t>(ARTICLEDB_CACHE_BYTES) / 2);
}

/* Directories and files that cannot hold a store: an error code, and closing
 * the record afterwards frees everything (the sanitizer build checks leaks). */
TEST_F(StoreTest, UnusableDirectoriesGiveErrorCodes)
{
    // prepare puts the obstacle under the scratch root and returns the path to try as a store
    // directory.
    struct Case {
        const char* what;
        std::function<fs::path(const fs::path&)> prepare;
    };
    const Case cases[] = {
        {"missing parent", [](const fs::path& root) { return root / "no" / "such" / "dir"; }},
        {"regular file",
         [](const fs::path& root) {
             std::ofstream(root / "plain-file") << "not a directory";
             return root / "plain-file";
         }},
        {"garbage database file",
         [](const fs::path& root) {
             fs::create_directory(root / "garbage");
             std::ofstream out(root / "garbage" / "lorvi.index", std::ios::binary);
             // A fixed pattern (7, 138, 13, ...) instead of random bytes, so that each run meets
             // the same file.
             for (int i = 0; i < 8192; ++i)
                 out.put(static_cast<char>((i * 131 + 7) & 0xFF));
             return root / "garbage";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path dir = c.prepare(root_);
        ArticleStore* store = articledb_store_new();
        // Making the directory fails in all three cases: the parent is missing, or the name is
        // already taken by a file or a directory. The second attempt, with FALSE, fails for
        // differing reasons, so only a nonzero code is asked of it.
        EXPECT_EQ(articledb_create(store, dir.c_str(), TRUE), -1);
        articledb_close(store);
        store = articledb_store_new();
        EXPECT_NE(articledb_create(store, dir.c_str(), FALSE), 0);
        articledb_close(store);
    }
}

TEST_F(StoreTest, IdentifierDuplicatesSortNumericallyAcrossByteBoundaries)
{
    ASSERT_EQ(open_store(dir_), 0);
    articledb_transaction t = tr();
    // Put in neither order, and chosen so that the two orders differ. By their little-endian bytes
    // they sort as 0x100000000, 256, 1, 255; by number as 1, 255, 256, 0x100000000.
    const guint64 ids[] = {256, 1, 255, 0x100000000ull};
    for (guint64 id : ids) {
        ASSERT_EQ(articledb_transaction_put_form(&t, "etxea", 5, id), 0);
        ASSERT_EQ(articledb_transaction_put_source(&t, "", 0, id), 0);
        ASSERT_EQ(articledb_transaction_put_date(&t, 0, id), 0);
        // The length of 6 takes in the literal's closing zero byte, so the key is three words,
        // each ended by a zero.
        ASSERT_EQ(articledb_transaction_put_trigram(&t, "a\0b\0c", 6, id), 0);
        ASSERT_EQ(articledb_transaction_put_url(&t, id, "u", 1), 0);
    }
    const std::vector<std::string> numeric = {id_bytes(1), id_bytes(255), id_bytes(256),
                                              id_bytes(0x100000000ull)};
    gint32 date = 0;
    EXPECT_EQ(duplicates(store_->formdb, "etxea"), numeric);
    EXPECT_EQ(duplicates(store_->sourcedb, ""), numeric);
    EXPECT_EQ(duplicates(store_->datedb, std::string(reinterpret_cast<char*>(&date), 4)), numeric);
    EXPECT_EQ(duplicates(store_->trigramdb, std::string("a\0b\0c", 6)), numeric);

    /* urlidx keeps Berkeley DB's bytewise order of the little-endian values. */
    std::vector<std::string> bytewise = numeric;
    std::sort(bytewise.begin(), bytewise.end());
    EXPECT_EQ(duplicates(store_->urlidx, "u"), bytewise);
    // Its four lowest bytes are zero, so it comes first bytewise although it is the largest
    // number.
    EXPECT_EQ(bytewise.front(), id_bytes(0x100000000ull));
}

TEST_F(StoreTest, RepeatedPutsAreStoredOnceExceptTheText)
{
    ASSERT_EQ(open_store(dir_), 0);
    articledb_transaction t = tr();
    // The second round puts exactly the same pairs. Each put must still return 0, so a caller need
    // not check whether a pair is already there.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(articledb_transaction_put_form(&t, "etxea", 5, 7), 0);
        EXPECT_EQ(articledb_transaction_put_lemma(&t, "etxe+", 5, "etxea", 5), 0);
        EXPECT_EQ(articledb_transaction_put_date(&t, 20240101, 7), 0);
        EXPECT_EQ(articledb_transaction_put_url(&t, 7, "http://a", 8), 0);
        EXPECT_EQ(articledb_transaction_put_url_record(&t, "http://a|x=\"y\";", 15, 7), 0);
    }
    EXPECT_EQ(duplicates(store_->formdb, "etxea").size(), 1u);
    EXPECT_EQ(duplicates(store_->lemmadb, "etxe+"), std::vector<std::string>{"etxea"});
    EXPECT_EQ(articledb_transaction_put_text(&t, 7, "abcd", 4), 0);
    // A text belongs to one identifier and is not replaced: a second put is refused even when the
    // bytes are equal.
    EXPECT_EQ(articledb_transaction_put_text(&t, 7, "abcd", 4), DB_KEYEXIST);
}

TEST_F(StoreTest, FindAndDeleteDocumentRecords)
{
    ASSERT_EQ(open_store(dir_), 0);
    articledb_transaction t = tr();
    guint64 id = 99;
    EXPECT_EQ(articledb_transaction_find_url(&t, "http://never", 12, &id), ARTICLEDB_KEY_ABSENT);
    // When the URL is absent the output keeps its old value, so a caller has to go by the return
    // code.
    EXPECT_EQ(id, 99u);

    // Two identifiers under one URL, the larger first, so that the order found below comes from
    // the database and not from the order of the puts.
    ASSERT_EQ(articledb_transaction_put_url(&t, 5, "http://a", 8), 0);
    ASSERT_EQ(articledb_transaction_put_url(&t, 3, "http://a", 8), 0);
    ASSERT_EQ(articledb_transaction_put_url_record(&t, "http://a", 8, 5), 0);
    ASSERT_EQ(articledb_transaction_put_text(&t, 5, "t", 1), 0);
    ASSERT_EQ(articledb_transaction_find_url(&t, "http://a", 8, &id), 0);
    EXPECT_EQ(id, 3u); /* the first in bytewise order */

    GArray* ids = g_array_new(FALSE, FALSE, sizeof(guint64));
    ASSERT_EQ(articledb_transaction_find_url_ids(&t, "http://a", 8, ids), 0);
    ASSERT_EQ(ids->len, 2u);
    EXPECT_EQ(g_array_index(ids, guint64, 0), 3u);
    EXPECT_EQ(g_array_index(ids, guint64, 1), 5u);
    g_array_set_size(ids, 0);
    // Unlike find_url, a search for all identifiers treats an unknown URL as success with an empty
    // result.
    ASSERT_EQ(articledb_transaction_find_url_ids(&t, "http://none", 11, ids), 0);
    EXPECT_EQ(ids->len, 0u);
    g_array_free(ids, TRUE);

    guint64 five = 5;
    EXPECT_EQ(articledb_transaction_delete_document(&t, &five), 0);
    EXPECT_EQ(articledb_transaction_delete_document(&t, &five), DB_NOTFOUND);
}

TEST_F(StoreTest, TrigramKeyKeepsItsBytesIncludingTheLastZero)
{
    ASSERT_EQ(open_store(dir_), 0);
    articledb_transaction t = tr();
    // An array rather than a string literal, so sizeof counts just these seven bytes and the last
    // zero is part of the key, not a terminator added by the compiler.
    const char key[] = {'a', 0, 'b', 'c', 0, 'd', 0};
    ASSERT_EQ(articledb_transaction_put_trigram(&t, key, sizeof key, 1), 0);
    DBC* cursor = nullptr;
    ASSERT_EQ(store_->trigramdb->cursor(store_->trigramdb, nullptr, &cursor, 0), 0);
    char kb[64], vb[16];
    DBT k, v;
    articledb_dbt_buffer(&k, kb, sizeof kb);
    articledb_dbt_buffer(&v, vb, sizeof vb);
    // DB_FIRST needs no key to search for and returns the key as stored, so a zero lost on the way
    // in would show in k.size.
    ASSERT_EQ(cursor->get(cursor, &k, &v, DB_FIRST), 0);
    cursor->close(cursor);
    EXPECT_EQ(std::string(kb, k.size), std::string(key, sizeof key));
}

/* A sequence of lemma links (from a fuzzing run) whose sorted duplicates of
 * varying length corrupt a Berkeley DB 5.3 hash database; every link must be
 * stored and read back. */
TEST_F(StoreTest, ManyLemmaLinksOfVaryingLengthStayReadable)
{
    ASSERT_EQ(open_store(dir_), 0);
    std::ifstream in(std::string(LORVI_SOURCE_DIR) + "/store/tests/data/lemmadb_puts.txt");
    ASSERT_TRUE(in.good());
    // Two hex digits make one byte: "6574" gives "et".
    auto unhex = [](const std::string& hex) {
        std::string bytes;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        return bytes;
    };
    std::map<std::string, std::set<std::string>> expected;
    articledb_transaction t = tr();
    std::string database, key_hex, value_hex;
    size_t key_length = 0, value_length = 0;
    while (in >> database >> key_length >> value_length >> key_hex >> value_hex) {
        const std::string key = unhex(key_hex), value = unhex(value_hex);
        // Checks the decoded key against the length noted in the data file, so a damaged line
        // fails here and not as a puzzling mismatch later.
        ASSERT_EQ(key.size(), key_length);
        ASSERT_EQ(articledb_transaction_put_lemma(&t, key.data(), key.size(), value.data(), value.size()), 0);
        expected[key].insert(value);
    }
    // If reading stopped early, the loop below would have little or nothing to compare and would
    // pass.
    ASSERT_GT(expected.size(), 100u);
    reopen();
    for (const auto& [key, values] : expected) {
        std::vector<std::string> stored = duplicates(store_->lemmadb, key);
        EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()), values);
        EXPECT_TRUE(std::is_sorted(stored.begin(), stored.end()));
    }
}

/* A database file cut short fails to open, however little it lacks, rather
 * than leaving reads that would wait for pages beyond its end for ever. */
TEST_F(StoreTest, DatabaseFileCutShortDoesNotOpen)
{
    const struct {
        const char* what;
        // Gives the size to keep from the full size. Both cuts end on a page boundary: a file of
        // 21 pages keeps 10 in the first case and 20 in the second.
        std::uintmax_t (*keep)(std::uintmax_t size);
    } cases[] = {
        {"cut in half", [](std::uintmax_t size) { return size / 2 / ARTICLEDB_PAGE_BYTES * ARTICLEDB_PAGE_BYTES; }},
        {"last page cut off", [](std::uintmax_t size) { return size - ARTICLEDB_PAGE_BYTES; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = root_ / c.what;
        ASSERT_EQ(open_store(dir), 0);
        articledb_transaction t = tr();
        for (int i = 0; i < 4000; ++i) {
            // 7919 and 4000 share no factor, so every key from 0 to 3999 comes once, but
            // scattered: 0, 3919, 3838 and so on. The inserts thus land all over the database
            // instead of at its end.
            const std::string key = "gako" + std::to_string(i * 7919 % 4000) + "+";
            const std::string form = "forma" + std::to_string(i);
            ASSERT_EQ(articledb_transaction_put_lemma(&t, key.data(), key.size(), form.data(), form.size()), 0);
        }
        ASSERT_EQ(articledb_close(store_), 0);
        store_ = nullptr;
        const std::uintmax_t size = fs::file_size(dir / "lorvi.index");
        ASSERT_GT(size, 16u * ARTICLEDB_PAGE_BYTES);
        // Shows that the file is sound before the cut, so the later failure can only come from the
        // missing pages.
        ASSERT_EQ(open_store(dir), 0) << "the whole file opens";
        ASSERT_EQ(articledb_close(store_), 0);
        store_ = nullptr;
        fs::resize_file(dir / "lorvi.index", c.keep(size));
        /* Said on the message channel, not on stderr. */
        std::string said;
        lorvi_set_message_callback(
            [](int, const char* message, void* context) { *static_cast<std::string*>(context) += message; }, &said);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(open_store(dir), ARTICLEDB_FILE_CUT_SHORT);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        // The callback holds a pointer to said, which ends with this round of the loop, so it must
        // be removed before then.
        lorvi_set_message_callback(nullptr, nullptr);
        EXPECT_NE(said.find("the database file is cut short"), std::string::npos) << said;
    }
}

/* Makes, as a store of an older library would have, a database file with
 * Berkeley DB's default page size holding one database: a hash with sorted
 * duplicates named name, with the one record key -> value. */
void make_older_store(const fs::path& dir, const char* name, const std::string& key, const std::string& value)
{
    ASSERT_TRUE(fs::create_directory(dir));
    DB_ENV* env = nullptr;
    ASSERT_EQ(db_env_create(&env, 0), 0);
    ASSERT_EQ(env->open(env, dir.c_str(), DB_CREATE | DB_INIT_CDB | DB_INIT_MPOOL, 0), 0);
    DB* db = nullptr;
    ASSERT_EQ(db_create(&db, env, 0), 0);
    // Sorted duplicates are a property fixed when the database is made, so the flag has to be set
    // before open.
    ASSERT_EQ(db->set_flags(db, DB_DUPSORT), 0);
    ASSERT_EQ(db->open(db, nullptr, "lorvi.index", name, DB_HASH, DB_CREATE, 0), 0);
    DBT k, v;
    std::memset(&k, 0, sizeof k);
    std::memset(&v, 0, sizeof v);
    k.data = const_cast<char*>(key.data());
    k.size = static_cast<u_int32_t>(key.size());
    v.data = const_cast<char*>(value.data());
    v.size = static_cast<u_int32_t>(value.size());
    ASSERT_EQ(db->put(db, nullptr, &k, &v, 0), 0);
    db->close(db, 0);
    env->close(env, 0);
}

/* Stores whose lemma database was made as a hash still open and read. */
TEST_F(StoreTest, OlderStoreWithHashLemmaDatabaseOpens)
{
    // The helper's own ASSERTs only leave the helper; this wrapper stops the test as well.
    ASSERT_NO_FATAL_FAILURE(make_older_store(dir_, "lemmadb", "etxe+", "etxean"));
    ASSERT_EQ(open_store(dir_), 0);
    DBTYPE type;
    ASSERT_EQ(store_->lemmadb->get_type(store_->lemmadb, &type), 0);
    EXPECT_EQ(type, DB_HASH);
    EXPECT_EQ(duplicates(store_->lemmadb, "etxe+"), std::vector<std::string>{"etxean"});
    articledb_transaction t = tr();
    EXPECT_EQ(articledb_transaction_put_lemma(&t, "etxe+", 5, "etxera", 6), 0);
    EXPECT_EQ(duplicates(store_->lemmadb, "etxe+"), (std::vector<std::string>{"etxean", "etxera"}));
}

/* A store made with Berkeley DB's default page size and a hash of texts
 * keeps both: its texts are read, new ones join them, and the databases it
 * lacks are made with its page size. */
TEST_F(StoreTest, OlderStoreWithSmallPagesAndHashTextsOpens)
{
    const std::string text = "etxean gaude";
    // A stored text is its unpacked length in four bytes, then the zlib stream. Here the length is
    // 12.
    std::string record(4, '\0');
    const guint32 length = static_cast<guint32>(text.size());
    std::memcpy(record.data(), &length, 4);
    uLongf packed_length = compressBound(length);
    std::string packed(packed_length, '\0');
    ASSERT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &packed_length,
                       reinterpret_cast<const Bytef*>(text.data()), length),
              Z_OK);
    // compress has lowered packed_length from the upper bound to the real size; the unused rest of
    // the buffer must stay out of the record.
    record.append(packed.data(), packed_length);
    const guint64 id = 1;
    ASSERT_NO_FATAL_FAILURE(
        make_older_store(dir_, "txtdb", std::string(reinterpret_cast<const char*>(&id), sizeof id), record));
    ASSERT_EQ(open_store(dir_), 0);
    DBTYPE type;
    ASSERT_EQ(store_->txtdb->get_type(store_->txtdb, &type), 0);
    EXPECT_EQ(type, DB_HASH);
    // txtdb came with the older file, while the other two are made by this open. Databases in one
    // file share its page size, so they must follow it.
    for (DB* db : {store_->txtdb, store_->urldb, store_->rankdb}) {
        u_int32_t page_bytes = 0;
        ASSERT_EQ(db->get_pagesize(db, &page_bytes), 0);
        EXPECT_EQ(page_bytes, 4096u);
    }
    std::string read;
    ASSERT_EQ(articledb_read_text(store_, nullptr, 1, &read), 0);
    EXPECT_EQ(read, text);
    articledb_transaction t = tr();
    // put_text takes the record already packed. A new identifier is needed, as 1 already has a
    // text.
    ASSERT_EQ(articledb_transaction_put_text(&t, 2, record.data(), static_cast<u_int32_t>(record.size())), 0);
    ASSERT_EQ(articledb_read_text(store_, nullptr, 2, &read), 0);
    EXPECT_EQ(read, text);
}

TEST_F(StoreTest, NewStoreMakesItsBtreesWithPagesOfOneMemoryPageSilently)
{
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(open_store(dir_), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    for (DB* db : {store_->lemmadb, store_->txtdb, store_->urldb}) {
        DBTYPE type;
        ASSERT_EQ(db->get_type(db, &type), 0);
        EXPECT_EQ(type, DB_BTREE);
        u_int32_t page_bytes = 0;
        ASSERT_EQ(db->get_pagesize(db, &page_bytes), 0);
        EXPECT_EQ(page_bytes, ARTICLEDB_PAGE_BYTES);
        /* A page the engine writes in one write is all or nothing when a
         * writer is killed only if no memory page boundary lies inside it. */
        EXPECT_LE(page_bytes, static_cast<u_int32_t>(sysconf(_SC_PAGESIZE)));
    }
}

TEST(StoreCompare, UnsignedSixtyFourBitOrder)
{
    struct Case {
        guint64 a, b;
        int expected;
    };
    // Each unequal pair catches a wrong way to compare: bytewise order puts 256 before 1, 32-bit
    // truncation turns 0x100000000 into 0, and a signed comparison makes 0x8000000000000000
    // negative.
    const Case cases[] = {
        {1, 256, -1}, {256, 255, 1}, {42, 42, 0},
        {0x100000000ull, 0xFFFFFFFFull, 1}, {0x8000000000000000ull, 1, 1},
    };
    for (const Case& c : cases) {
        DBT a, b;
        std::memset(&a, 0, sizeof a);
        std::memset(&b, 0, sizeof b);
        guint64 va = c.a, vb = c.b;
        a.data = &va;
        a.size = 8;
        b.data = &vb;
        b.size = 8;
        EXPECT_EQ(articledb_compare_guint64(nullptr, &a, &b), c.expected) << c.a << " vs " << c.b;
    }
}

/* Two processes draw identifiers from one store at the same time: none is
 * handed out twice and none is lost. */
TEST_F(StoreTest, ConcurrentProcessesNeverShareAnIdentifier)
{
    ASSERT_EQ(open_store(dir_), 0);
    // Berkeley DB handles must not be carried across a fork, so the parent only creates the store
    // and each child opens it for itself.
    ASSERT_EQ(articledb_close(store_), 0);
    store_ = nullptr;

    const int kProcesses = 2, kDraws = 300;
    std::vector<fs::path> outputs;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        outputs.push_back(root_ / ("ids-" + std::to_string(p)));
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ArticleStore* store = articledb_store_new();
            if (articledb_create(store, dir_.c_str(), FALSE) != 0)
                _exit(3);
            articledb_transaction t{store, nullptr};
            FILE* out = std::fopen(outputs.back().c_str(), "w");
            for (int i = 0; i < kDraws; ++i) {
                guint64 id = 0;
                if (articledb_transaction_new_id(&t, &id) != 0)
                    _exit(4);
                std::fprintf(out, "%llu\n", static_cast<unsigned long long>(id));
            }
            // _exit does not flush stdio buffers, so without this the last identifiers would be
            // missing from the file. _exit is used so that the child does not run the test
            // program's own exit work.
            std::fclose(out);
            _exit(articledb_close(store) == 0 ? 0 : 5);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    std::set<unsigned long long> seen;
    for (const fs::path& path : outputs) {
        std::ifstream in(path);
        unsigned long long id;
        while (in >> id)
            EXPECT_TRUE(seen.insert(id).second) << "identifier " << id << " handed out twice";
    }
    // 600 different identifiers, the smallest 1 and the largest 600, can only be the unbroken run
    // from 1 to 600: no gaps and no repeats.
    ASSERT_EQ(seen.size(), static_cast<size_t>(kProcesses * kDraws));
    EXPECT_EQ(*seen.begin(), 1u);
    EXPECT_EQ(*seen.rbegin(), static_cast<unsigned long long>(kProcesses * kDraws));
}

} // namespace
