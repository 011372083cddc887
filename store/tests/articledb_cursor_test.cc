/* articledb_cursor_test.cc: the store reads of a query against a real store in
 * a scratch directory: duplicate cursors and their retry after a too-small
 * buffer, the word generator over lemmadb and formdb, URL records, the
 * identifier order, and the release of cursors when opening one fails. */
#include "store/articledb.h"
#include "store_without_segments.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Fixture that gives each test a store of its own, made in SetUp and closed in TearDown. The
// helpers write straight to lemmadb (word key to form) and formdb (form to document identifiers),
// so a test states exactly which postings exist and then reads them back through cursors or
// generators.
class CursorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(scratch_.path.empty());
        root_ = scratch_.path;
        store_ = articledb_store_new();
        ASSERT_NE(store_, nullptr);
        ASSERT_EQ(articledb_create(store_, (root_ / "index").string().c_str(), TRUE), 0);
        /* The reads of postings in "formdb"; those of segments are tested
         * with the segments. */
        ASSERT_EQ(store_without_segments(store_), 0);
        // With no transaction here, what the helpers write can be read by the tests at once with a
        // null transaction and no commit in between.
        tr_.store = store_;
        tr_.txn = nullptr;
    }
    void TearDown() override
    {
        // The close is part of what is tested: a store that cannot be closed without error fails
        // the test that used it.
        EXPECT_EQ(articledb_close(store_), 0);
    }

    // Adds one form under a word key; repeated calls with the same key add duplicates. An ASSERT
    // in a void helper returns from the helper alone, so the test goes on after a failed put,
    // already marked as failed.
    void put_lemma(const std::string& key, const std::string& form)
    {
        ASSERT_EQ(articledb_transaction_put_lemma(&tr_, key.data(), key.size(), form.data(), form.size()), 0);
    }
    void put_form(const std::string& form, guint64 id)
    {
        ASSERT_EQ(articledb_transaction_put_form(&tr_, form.data(), form.size(), id), 0);
    }
    /* A raw formdb value of any size, as a damaged store might hold. */
    void put_raw_form(const std::string& form, const std::string& value)
    {
        // Goes to the database handle directly because put_form takes an identifier and so can
        // store nothing but values of that size. The DBTs must be zeroed first: Berkeley DB also
        // reads their flags and other fields. Sizes count the bytes without a terminator.
        DBT key;
        DBT data;
        std::memset(&key, 0, sizeof key);
        std::memset(&data, 0, sizeof data);
        key.data = const_cast<char*>(form.data());
        key.size = form.size();
        data.data = const_cast<char*>(value.data());
        data.size = value.size();
        ASSERT_EQ(store_->formdb->put(store_->formdb, nullptr, &key, &data, 0), 0);
    }

    /* Every identifier a generator yields until its first result other than 1. */
    static std::vector<guint64> drain(varnu_generator* gener, int* final_status = nullptr)
    {
        std::vector<guint64> ids;
        void* out = nullptr;
        int status;
        while ((status = varnu_generator_next(gener, &out)) == 1) {
            // The identifier is copied out before the next call to the generator, and by memcpy,
            // so nothing is assumed about the alignment of the memory behind out. That memory is
            // not freed here.
            guint64 id;
            std::memcpy(&id, out, sizeof id);
            ids.push_back(id);
        }
        // Lets a caller tell the plain end, 0, from another result that stopped the loop.
        if (final_status != nullptr)
            *final_status = status;
        return ids;
    }

    // Opens, drains and frees the generator of one word. A generator that cannot be opened gives
    // an empty list together with a recorded failure. The final status is not passed on; a test
    // that needs it calls drain itself.
    std::vector<guint64> word_ids(const std::string& key)
    {
        varnu_generator* g = articledb_word_generator(store_, nullptr, key.data(), key.size());
        EXPECT_NE(g, nullptr);
        if (g == nullptr)
            return {};
        std::vector<guint64> ids = drain(g);
        EXPECT_EQ(varnu_generator_free(g), 0);
        return ids;
    }

    /* Locks currently held in the environment; every open read cursor holds one. */
    u_int32_t held_locks()
    {
        // Berkeley DB allocates the statistics and leaves them to the caller to free. The count
        // covers the whole environment, not just cursors, so the tests compare it with a baseline
        // taken earlier instead of with zero.
        DB_LOCK_STAT* stat = nullptr;
        EXPECT_EQ(store_->env->lock_stat(store_->env, &stat, 0), 0);
        u_int32_t count = stat ? stat->st_nlocks : 0;
        std::free(stat);
        return count;
    }

    ScratchDir scratch_{"articledb_cursor_XXXXXX"};
    fs::path root_;
    ArticleStore* store_ = nullptr;
    articledb_transaction tr_{};
};

TEST_F(CursorTest, DuplicatesComeInIdentifierOrderAcrossByteBoundaries)
{
    // Values on which a wrong order shows. Compared as little-endian bytes, 256 (00 01) would come
    // before 1 (01 00); cut to 32 bits, 0x100000000 would equal 0; compared as signed,
    // 0x8000000000000000 would come first. The right order is 1, 2, 255, 256, 65536, 0xFFFFFFFF,
    // 0x100000000, 0x8000000000000000.
    const std::vector<guint64> ids = {256, 1, 0x100000000ULL, 255, 65536, 2, 0xFFFFFFFFULL,
                                      0x8000000000000000ULL};
    for (guint64 id : ids)
        put_form("etxe", id);
    std::vector<guint64> expected = ids;
    std::sort(expected.begin(), expected.end());

    ArticleCursor* cursor = nullptr;
    ASSERT_EQ(articledb_cursor_open(store_->formdb, nullptr, &cursor, "etxe", 4), 0);
    ASSERT_NE(cursor, nullptr);
    guint64 id = 0;
    // The fields are the data pointer, the capacity, which the caller sets, and the length, which
    // each read fills in.
    ArticleBuffer buffer = {&id, sizeof id, 0};
    std::vector<guint64> read;
    int status;
    while ((status = articledb_cursor_next(cursor, &buffer)) == ARTICLEDB_READ_RECORD) {
        EXPECT_EQ(buffer.length, sizeof id);
        read.push_back(id);
    }
    EXPECT_EQ(status, ARTICLEDB_READ_END);
    EXPECT_EQ(read, expected);
    EXPECT_EQ(articledb_cursor_next(cursor, &buffer), ARTICLEDB_READ_END) << "the end is sticky";
    EXPECT_EQ(articledb_cursor_close(cursor), 0);
}

TEST_F(CursorTest, AbsentKeyEndsOnFirstRead)
{
    put_form("etxe", 1);
    // A prefix of the stored key, an extension of it and the empty key. A search for the nearest
    // key at or after the one given would land on "etxe" for the first and the last, so this holds
    // the cursor to exact matches. Opening succeeds for an absent key; it is the first read that
    // reports the end.
    for (const std::string& key : {std::string("etx"), std::string("etxea"), std::string()}) {
        SCOPED_TRACE("key '" + key + "'");
        ArticleCursor* cursor = nullptr;
        ASSERT_EQ(articledb_cursor_open(store_->formdb, nullptr, &cursor, key.data(), key.size()), 0);
        guint64 id = 0;
        ArticleBuffer buffer = {&id, sizeof id, 0};
        EXPECT_EQ(articledb_cursor_next(cursor, &buffer), ARTICLEDB_READ_END);
        EXPECT_EQ(articledb_cursor_close(cursor), 0);
    }
}

TEST_F(CursorTest, TooSmallBufferCanBeRetriedWithoutLosingTheRecord)
{
    /* Bytewise duplicate order: the long first form is met by the positioning
     * read, the other long one by a next-duplicate read. */
    const std::vector<std::string> forms = {std::string(300, 'a'), "b", std::string(400, 'c'), "d"};
    for (const auto& form : forms)
        put_lemma("gako", form);

    ArticleCursor* cursor = nullptr;
    ASSERT_EQ(articledb_cursor_open(store_->lemmadb, nullptr, &cursor, "gako", 4), 0);
    // Large enough for the longest form, 400 bytes, while the capacity passed in starts at 256.
    // The storage therefore never limits the retry, only the stated capacity does.
    std::vector<char> storage(512);
    for (const auto& form : forms) {
        SCOPED_TRACE(form.substr(0, 8));
        ArticleBuffer buffer = {storage.data(), 256, 0};
        // For the form of 300 bytes the first read returns DB_BUFFER_SMALL and sets length to 300.
        // With the capacity raised to 300 the second read must return that same record; had the
        // cursor moved on, it would return "b" instead.
        if (form.size() > 256) {
            ASSERT_EQ(articledb_cursor_next(cursor, &buffer), DB_BUFFER_SMALL);
            EXPECT_EQ(buffer.length, form.size());
            buffer.capacity = buffer.length;
        }
        ASSERT_EQ(articledb_cursor_next(cursor, &buffer), ARTICLEDB_READ_RECORD);
        EXPECT_EQ(std::string(storage.data(), buffer.length), form);
    }
    ArticleBuffer buffer = {storage.data(), 256, 0};
    EXPECT_EQ(articledb_cursor_next(cursor, &buffer), ARTICLEDB_READ_END);
    EXPECT_EQ(articledb_cursor_close(cursor), 0);
}

/* count identifiers from first on, step apart. */
std::vector<guint64> spaced(guint64 first, guint64 step, int count)
{
    // spaced(1, 2, 2500) gives 1, 3, 5 and so on up to 4999. The arithmetic is unsigned 64-bit, so
    // a start at or past 2^63 works as well.
    std::vector<guint64> ids;
    for (int i = 0; i < count; ++i)
        ids.push_back(first + step * static_cast<guint64>(i));
    return ids;
}

TEST_F(CursorTest, WordGeneratorUnitesTheFormsOfALemmaKey)
{
    struct Case {
        const char* label;
        std::string key;
        std::map<std::string, std::vector<guint64>> forms; /* form -> its documents */
    };
    // Each case gives a different shape of union. In "several forms" 9 is in two forms and must
    // come once: 1, 2, 3, 9, 255, 256, 257. In "overlapping forms close together", with offsets
    // from 2^63, the first form covers 0 to 299, the second the even offsets 150 to 748, of which
    // 225 are new, and the third adds only 1000, so 526 identifiers are expected.
    const std::vector<Case> cases = {
        {"several forms", "etxe", {{"etxe", {3, 9, 256}}, {"etxea", {1, 9}}, {"etxeak", {2, 255, 257}}}},
        {"one form", "mendi", {{"mendian", {4, 0x100000001ULL}}}},
        {"form without postings", "ur", {{"ura", {}}, {"urak", {7}}}},
        {"long form in the middle", "luze",
         {{"aa", {5}}, {std::string(300, 'm'), {2, 6, 8}}, {"zz", {6, 11}}}},
        {"long first and last forms", "luzeago",
         {{std::string(257, 'a'), {12}}, {"b", {1}}, {std::string(1000, 'z'), {13, 1}}}},
        {"form longer than a bulk read of forms", "handi",
         {{"a", {1}}, {std::string(40000, 'h'), {2, 9}}, {"z", {3}}}},
        /* More identifiers than one bulk read holds, across the 32-bit boundary. */
        {"forms read in several chunks", "asko",
         {{"askoa", spaced(1, 2, 2500)}, {"askok", spaced(0xFFFFFF00ULL, 3, 1800)}, {"askotan", {5, 7}}}},
        /* Close identifiers shared by several forms, ordered through a bitmap
         * of their span, which here starts past 2^63. */
        {"overlapping forms close together", "ohiko",
         {{"ohikoa", spaced(0x8000000000000000ULL, 1, 300)},
          {"ohikoak", spaced(0x8000000000000000ULL + 150, 2, 300)},
          {"ohikoan", {0x8000000000000000ULL + 63, 0x8000000000000000ULL + 64, 0x8000000000000000ULL + 1000}}}},
        /* Identifiers far apart for their number, which are sorted instead. */
        {"overlapping forms far apart", "urrun",
         {{"urruna", {1, 1000000, 0xFFFFFFFFFFFFFFFFULL}}, {"urrunak", {1000000, 5}}}},
    };
    // The postings of all cases are stored before the first is read, so each word is read among
    // the others. "luze" and "luzeago" share a prefix and must not mix. A form with an empty list
    // gets its lemma link and no posting.
    for (const auto& c : cases) {
        for (const auto& [form, ids] : c.forms) {
            put_lemma(c.key, form);
            for (guint64 id : ids)
                put_form(form, id);
        }
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The set yields the expected answer by itself: ascending and without duplicates, as the
        // generator must deliver it.
        std::set<guint64> all;
        for (const auto& [form, ids] : c.forms)
            all.insert(ids.begin(), ids.end());
        EXPECT_EQ(word_ids(c.key), std::vector<guint64>(all.begin(), all.end()));
    }
}

TEST_F(CursorTest, WordGeneratorOfAbsentKeyYieldsNothing)
{
    // Another word is stored, so the empty answer comes from the missing key and not from an empty
    // store.
    put_lemma("etxe", "etxea");
    put_form("etxea", 1);
    // An absent word still gives a generator, one that ends at once with status 0. A null result
    // is kept for failure, as FailedCursorOpenReleasesEverythingBuilt checks.
    varnu_generator* g = articledb_word_generator(store_, nullptr, "mendi", 5);
    ASSERT_NE(g, nullptr);
    int final_status = -1;
    EXPECT_TRUE(drain(g, &final_status).empty());
    EXPECT_EQ(final_status, 0);
    EXPECT_EQ(varnu_generator_free(g), 0);
}

TEST_F(CursorTest, DamagedPostingsEndOnlyTheirOwnForm)
{
    // The damaged forms stand beside a sound one under the same key. Neither 4 nor 12 bytes make
    // an identifier, so the values must be neither padded nor cut into one, and the word must
    // still yield 3 from "hitza".
    put_lemma("hitz", "hitza");
    put_lemma("hitz", "hitzak");
    put_lemma("hitz", "hitzez");
    put_form("hitza", 3);
    put_raw_form("hitzak", std::string(4, '\x01'));  /* shorter than an identifier */
    put_raw_form("hitzez", std::string(12, '\x02')); /* longer than an identifier */
    EXPECT_EQ(word_ids("hitz"), std::vector<guint64>{3});
}

TEST_F(CursorTest, GeneratorAndKeepsDocumentsOfBothWords)
{
    put_lemma("etxe", "etxea");
    put_lemma("etxe", "etxeak");
    put_lemma("mendi", "mendian");
    for (guint64 id : {1, 4, 6, 300})
        put_form("etxea", id);
    for (guint64 id : {2, 6})
        put_form("etxeak", id);
    for (guint64 id : {2, 3, 6, 300, 301})
        put_form("mendian", id);
    // Only the combined generator is freed below, so it takes over the two word generators. The
    // first word yields 1, 2, 4, 6, 300 and the second 2, 3, 6, 300, 301, which leaves 2, 6 and
    // 300. Of these, 2 comes from "etxeak" alone and 300 from "etxea" alone, so both forms must
    // count.
    varnu_generator* g = articledb_generator_and(articledb_word_generator(store_, nullptr, "etxe", 4),
                                                 articledb_word_generator(store_, nullptr, "mendi", 5));
    EXPECT_EQ(drain(g), (std::vector<guint64>{2, 6, 300}));
    EXPECT_EQ(varnu_generator_free(g), 0);
}

TEST_F(CursorTest, GetUrlReportsSizeAndAbsence)
{
    const std::string record = "http://a.eus/x|lang=\"eu\";";
    // Both 32-bit halves of this identifier are 1. The cases that ask for 1 and for 0x100000000
    // would find this record if either half were dropped from the key.
    ASSERT_EQ(articledb_transaction_put_url_record(&tr_, record.data(), record.size(), 0x100000001ULL), 0);
    ASSERT_EQ(articledb_transaction_put_url_record(&tr_, "", 0, 7), 0);
    struct Case {
        const char* label;
        guint64 id;
        u_int32_t capacity;
        int expected;
        u_int32_t expected_length;
        std::string expected_bytes;
    };
    const u_int32_t size = record.size();
    // The length goes in as the capacity. It comes back as the size of the record, also when the
    // record does not fit: 25 for a buffer of 24. For an absent key it stays as passed, 512.
    const std::vector<Case> cases = {
        {"roomy buffer", 0x100000001ULL, 512, 0, size, record},
        {"exact buffer", 0x100000001ULL, size, 0, size, record},
        {"one byte short", 0x100000001ULL, size - 1, ARTICLEDB_RECORD_TOO_LARGE, size, ""},
        {"empty record", 7, 16, 0, 0, ""},
        {"low half only", 1, 512, ARTICLEDB_KEY_ABSENT, 512, ""},
        {"high half only", 0x100000000ULL, 512, ARTICLEDB_KEY_ABSENT, 512, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // One byte more than the capacity told to the reader; it must still hold '#' afterwards,
        // even when the record fits exactly.
        std::vector<char> buffer(c.capacity + 1, '#');
        u_int32_t length = c.capacity;
        EXPECT_EQ(articledb_get_url(store_, nullptr, c.id, buffer.data(), &length), c.expected);
        EXPECT_EQ(length, c.expected_length);
        if (c.expected == 0) {
            EXPECT_EQ(std::string(buffer.data(), length), c.expected_bytes);
        }
        EXPECT_EQ(buffer[c.capacity], '#') << "nothing written past the buffer";
    }
}

/* Makes, in a directory that does not exist yet, the urldb of an earlier
 * logged store: a hash. */
void make_hash_urldb(const fs::path& dir)
{
    // The environment is opened with transactions, log, locks and buffer pool, and only urldb is
    // made in it. The database handle is closed before its environment, as Berkeley DB requires.
    ASSERT_TRUE(fs::create_directory(dir));
    DB_ENV* env = nullptr;
    ASSERT_EQ(db_env_create(&env, 0), 0);
    ASSERT_EQ(env->open(env, dir.string().c_str(),
                        DB_CREATE | DB_INIT_TXN | DB_INIT_LOG | DB_INIT_LOCK | DB_INIT_MPOOL, 0),
              0);
    DB* db = nullptr;
    ASSERT_EQ(db_create(&db, env, 0), 0);
    ASSERT_EQ(db->open(db, nullptr, "lorvi.index", "urldb", DB_HASH, DB_CREATE | DB_AUTO_COMMIT, 0), 0);
    db->close(db, 0);
    env->close(env, 0);
}

/* The URL reader answers every read as a plain get of the same record does,
 * whatever the gaps between the identifiers a query reads, over the B-tree of
 * a new store (bulk reads) and the hash of an earlier one. */
TEST(UrlReader, AnswersAsPlainReadsForAnyGaps)
{
    ScratchDir scratch("articledb_url_reader_XXXXXX");
    ASSERT_FALSE(scratch.path.empty());
    struct Sequence {
        const char* label;
        guint64 step;
        guint64 jitter; /* every other step is this much longer */
    };
    // Steps count positions in ids, not identifiers, and the jitter is added after each odd turn.
    // "close results" visits positions 0, 2, 7, 9, 14; "mixed" visits 0, 1, 72, 73, 144, so that
    // near and far reads alternate.
    const std::vector<Sequence> sequences = {
        {"every identifier", 1, 0}, {"close results", 2, 3}, {"at the closeness bound", 64, 1},
        {"far apart", 100, 0},      {"mixed", 1, 70},
    };
    for (bool earlier_store : {false, true}) {
        SCOPED_TRACE(earlier_store ? "hash urldb" : "B-tree urldb");
        const fs::path dir = scratch.path / (earlier_store ? "hash" : "btree");
        if (earlier_store) {
            make_hash_urldb(dir);
        }
        ArticleStore* store = articledb_store_new();
        ::testing::internal::CaptureStderr();
        // The hash store already exists and is opened without the create flag; the B-tree store is
        // made here. The type check below proves that opening kept the existing hash.
        ASSERT_EQ(articledb_create(store, dir.string().c_str(), !earlier_store), 0);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "either kind opens silently";
        DBTYPE type;
        ASSERT_EQ(store->urldb->get_type(store->urldb, &type), 0);
        EXPECT_EQ(type, earlier_store ? DB_HASH : DB_BTREE);
        articledb_transaction tr{store, nullptr};
        /* Multiples of 7 absent, a record longer than a read buffer, an empty
         * one, and identifiers across the 32-bit boundary. */
        std::vector<guint64> ids;
        for (guint64 id = 1; id <= 400; ++id)
            ids.push_back(id);
        for (guint64 id = 0xFFFFFFF0ULL; id <= 0x100000010ULL; ++id)
            ids.push_back(id);
        // 50 and 51 are neighbours and both exceed the 512 bytes first offered, so "every
        // identifier" meets two oversized records in a row, between the absent 49 and 56. 60 is
        // present but empty, which must not be taken for absent.
        for (guint64 id : ids) {
            if (id % 7 == 0)
                continue;
            std::string record = id == 60 ? "" : "http://a.eus/" + std::to_string(id) + "|lang=\"eu\";";
            if (id == 50 || id == 51)
                record += std::string(700, 'x');
            ASSERT_EQ(articledb_transaction_put_url_record(&tr, record.data(), record.size(), id), 0);
        }
        DB_TXN* txn = nullptr;
        // One read transaction serves both kinds of read in all sequences. Each reader is closed
        // before the transaction ends.
        ASSERT_EQ(articledb_read_begin(store, &txn), 0);
        for (const Sequence& sequence : sequences) {
            SCOPED_TRACE(sequence.label);
            ArticleUrlReader* reader = nullptr;
            ASSERT_EQ(articledb_url_reader_open(store, txn, &reader), 0);
            size_t position = 0;
            for (int turn = 0; position < ids.size(); ++turn) {
                const guint64 id = ids[position];
                SCOPED_TRACE(id);
                std::vector<char> got(512, '#');
                std::vector<char> expected(512, '#');
                u_int32_t got_length = 512;
                u_int32_t expected_length = 512;
                int status = articledb_url_reader_get(reader, id, got.data(), &got_length);
                int expected_status = articledb_get_url(store, txn, id, expected.data(), &expected_length);
                ASSERT_EQ(status, expected_status);
                EXPECT_EQ(got_length, expected_length);
                // After a refusal the same identifier is asked for again with the reported length,
                // so the reader must be able to answer it twice running. The status keeps its
                // first value, which is why the comparison below accepts it too: by then both
                // buffers hold the whole record.
                if (status == ARTICLEDB_RECORD_TOO_LARGE) {
                    got.assign(got_length, '#');
                    expected.assign(got_length, '#');
                    ASSERT_EQ(articledb_url_reader_get(reader, id, got.data(), &got_length), 0);
                    ASSERT_EQ(articledb_get_url(store, txn, id, expected.data(), &expected_length), 0);
                }
                if (status == 0 || status == ARTICLEDB_RECORD_TOO_LARGE) {
                    EXPECT_EQ(std::string(got.data(), got_length), std::string(expected.data(), expected_length));
                }
                position += sequence.step + (turn % 2 == 1 ? sequence.jitter : 0);
            }
            EXPECT_EQ(articledb_url_reader_close(reader), 0);
        }
        EXPECT_EQ(articledb_read_end(txn), 0);
        EXPECT_EQ(articledb_close(store), 0);
    }
}

TEST(ArticledbCompareIds, OrdersUnsigned64BitValues)
{
    struct Case {
        guint64 x;
        guint64 y;
        int expected;
    };
    const std::vector<Case> cases = {
        {1, 2, -1},
        {5, 5, 0},
        {0xFFFFFFFFULL, 0x100000000ULL, -1},                /* low half all ones vs high half 1 */
        {0x100000002ULL, 0x200000001ULL, -1},               /* high halves decide */
        {0x8000000000000000ULL, 1, 1},                      /* high half compared unsigned */
        {0x80000000ULL, 0x7FFFFFFFULL, 1},                  /* low half compared unsigned */
        {~0ULL, ~0ULL, 0},
        {0, ~0ULL, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << " vs " << c.y);
        // The result must be exactly -1, 0 or 1, and swapping the arguments must negate it; an
        // order that failed this would not sort duplicates consistently.
        EXPECT_EQ(articledb_compare_ids(&c.x, &c.y), c.expected);
        EXPECT_EQ(articledb_compare_ids(&c.y, &c.x), -c.expected);
    }
}

/* Stands in for DB->cursor: lets a number of calls through to the real one,
 * then fails. */
int (*real_open_cursor)(DB*, DB_TXN*, DBC**, u_int32_t) = nullptr;
int cursor_opens_left = 0;

int failing_open_cursor(DB* db, DB_TXN* txn, DBC** out, u_int32_t flags)
{
    if (cursor_opens_left == 0)
        return ENOMEM;
    --cursor_opens_left;
    return real_open_cursor(db, txn, out, flags);
}

TEST_F(CursorTest, FailedCursorOpenReleasesEverythingBuilt)
{
    for (const char* form : {"a", "b", "c", "d"}) {
        put_lemma("gako", form);
        put_form(form, 1);
    }
    // Taken after the writes and before any generator, so a later difference points to a cursor
    // left open.
    const u_int32_t baseline = held_locks();
    {
        /* The failure must be what makes the word generator give up: over
         * the same key, a healthy one answers. */
        varnu_generator* g = articledb_word_generator(store_, nullptr, "gako", 4);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(drain(g), std::vector<guint64>{1});
        varnu_generator_free(g);
        EXPECT_EQ(held_locks(), baseline);
    }
    struct Case {
        const char* label;
        // A pointer to member, so that a case can name the database whose cursor opens are to
        // fail.
        DB* ArticleStore::*database;
        int successful_opens;
    };
    /* A word read at once needs no formdb cursor; one past the gathering
     * bound does (WordGeneratorPastTheGatheringBoundMergesLazily). */
    const std::vector<Case> cases = {
        {"lemma cursor", &ArticleStore::lemmadb, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        DB* db = store_->*c.database;
        real_open_cursor = db->cursor;
        db->cursor = failing_open_cursor;
        cursor_opens_left = c.successful_opens;
        varnu_generator* g = articledb_word_generator(store_, nullptr, "gako", 4);
        db->cursor = real_open_cursor;
        EXPECT_EQ(g, nullptr);
        EXPECT_EQ(cursor_opens_left, 0) << "every allowed cursor was opened";
        EXPECT_EQ(held_locks(), baseline) << "every cursor opened was closed";
    }
    // Starts as a non-null pointer that is never followed, to show that a failed open itself sets
    // the caller's pointer to null.
    ArticleCursor* cursor = reinterpret_cast<ArticleCursor*>(&cursor_opens_left);
    real_open_cursor = store_->formdb->cursor;
    store_->formdb->cursor = failing_open_cursor;
    cursor_opens_left = 0;
    EXPECT_EQ(articledb_cursor_open(store_->formdb, nullptr, &cursor, "a", 1), ENOMEM);
    store_->formdb->cursor = real_open_cursor;
    EXPECT_EQ(cursor, nullptr);
}

/* A word in more documents than are read at once is merged form by form,
 * lazily, with the same result. */
TEST_F(CursorTest, WordGeneratorPastTheGatheringBoundMergesLazily)
{
    // Each form has to count towards passing the bound. Were the maximum 400, half would be 300:
    // "askoa" would hold 1 to 300, below the bound, and "askoz" 150 to 600, and their union of 600
    // would be past it.
    const guint64 half = ARTICLEDB_GATHERED_IDS_MAXIMUM * 3 / 4;
    DB_TXN* txn = nullptr;
    // One transaction for the whole load, in place of the fixture's tr_, so that this many puts
    // share a single commit.
    ASSERT_EQ(store_->env->txn_begin(store_->env, nullptr, &txn, 0), 0);
    articledb_transaction tr{store_, txn};
    ASSERT_EQ(articledb_transaction_put_lemma(&tr, "asko", 4, "askoa", 5), 0);
    ASSERT_EQ(articledb_transaction_put_lemma(&tr, "asko", 4, "askoz", 5), 0);
    for (guint64 id = 1; id <= half; ++id)
        ASSERT_EQ(articledb_transaction_put_form(&tr, "askoa", 5, id), 0);
    for (guint64 id = half / 2; id <= 2 * half; ++id)
        ASSERT_EQ(articledb_transaction_put_form(&tr, "askoz", 5, id), 0);
    ASSERT_EQ(txn->commit(txn, 0), 0);

    const std::vector<guint64> ids = word_ids("asko");
    // The size together with ids[i] == i + 1 rules out gaps, repeats from the overlap and a wrong
    // order. ASSERT stops at the first mismatch instead of reporting thousands.
    ASSERT_EQ(ids.size(), 2 * half);
    for (guint64 i = 0; i < ids.size(); ++i)
        ASSERT_EQ(ids[i], i + 1) << "at " << i;

    /* The streams share one formdb cursor: when it cannot be opened, the
     * word fails and leaves nothing open. */
    const u_int32_t baseline = held_locks();
    // Here lemmadb still opens its cursors and only formdb fails, so what the generator had opened
    // by then must be released as well.
    real_open_cursor = store_->formdb->cursor;
    store_->formdb->cursor = failing_open_cursor;
    cursor_opens_left = 0;
    EXPECT_EQ(articledb_word_generator(store_, nullptr, "asko", 4), nullptr);
    store_->formdb->cursor = real_open_cursor;
    EXPECT_EQ(held_locks(), baseline);
}

} // namespace
