/* Tests of filing the lemma links again when the lemmatizer changes: at the
 * store level with stand-in lemma functions, and through the public interface
 * with an index whose links were filed under keys that the library's
 * lemmatizer no longer gives. */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <varnu/lorvi.h>

#include "store/articledb.h"
#include "segment/segment_postings.h"
#include "store_without_segments.h"
#include "scratch_dir.h"

namespace {

/* The old lemmatizer: every word under itself plus "+old". */
GList* old_keys(Lemmatizer*, const char* word, int length)
{
    // The word comes as a pointer and a length, so it is bounded by a std::string before GLib
    // reads it as a C string; that temporary lives until the whole expression ends. "Etxea" gives
    // the one key "Etxea+old", with its case kept.
    return g_list_append(nullptr, g_strconcat(std::string(word, length).c_str(), "+old", nullptr));
}

/* The new one: two keys a word, its lower-case spelling and "any". */
GList* new_keys(Lemmatizer*, const char* word, int length)
{
    // g_ascii_strdown copies at most length bytes and lowers only A to Z, so "Etxea" gives
    // "etxea". "any" is duplicated rather than passed as a literal, so that both elements of the
    // list are heap strings, as in old_keys.
    GList* keys = g_list_append(nullptr, g_ascii_strdown(word, length));
    return g_list_append(keys, g_strdup("any"));
}

// The identities are arrays, not pointers, so that sizeof minus one gives the length without the
// terminator: 14 for kOld.
const char kOld[] = "old lemmatizer";
const char kNew[] = "new lemmatizer";

/* Indexes a plain text the way the public layer does, its words keyed by
 * lemmas. */
void index_plain_text(ArticleStore* store, const char* url, const char* text, articledb_lemma_list_fn lemmas)
{
    GHashTable* t = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(t, const_cast<char*>("_url"), const_cast<char*>(url));
    g_hash_table_insert(t, const_cast<char*>("source"), const_cast<char*>(""));
    g_hash_table_insert(t, const_cast<char*>("date"), const_cast<char*>(""));
    g_hash_table_insert(t, const_cast<char*>("lang"), const_cast<char*>("eu"));
    g_hash_table_insert(t, const_cast<char*>("mime"), const_cast<char*>("text/plain"));
    articledb_util_word_source* source = articledb_prepare_text(t, text, static_cast<gint32>(std::strlen(text)));
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(articledb_index_document(store, t, articledb_util_next_word, source, lemmas, nullptr), 0);
    articledb_util_word_source_free(source);
    g_free(g_hash_table_lookup(t, "_txt"));
    g_hash_table_destroy(t);
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

class RefileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(scratch_.path.empty());
        open();
    }
    void TearDown() override { EXPECT_EQ(articledb_close(store_), 0); }

    /* The links of "lemmadb", in a store made before posting segments; the
     * links among the postings are tested apart. */
    void open()
    {
        store_ = articledb_store_new();
        const std::string dir = (scratch_.path / "index").string();
        const bool create = !std::filesystem::exists(dir);
        ASSERT_EQ(articledb_create(store_, dir.c_str(), create), 0);
        if (create) {
            ASSERT_EQ(store_without_segments(store_), 0);
        }
    }

    void index(const char* url, const char* text, articledb_lemma_list_fn lemmas)
    {
        index_plain_text(store_, url, text, lemmas);
    }

    int refile(articledb_lemma_list_fn lemmas, const char* identity, guint64* refiled)
    {
        return articledb_refile_lemmas(store_, articledb_util_next_word, lemmas, nullptr, identity, static_cast<u_int32_t>(std::strlen(identity)),
                                       refiled);
    }

    /* Every (key, value) pair of db, in its order. */
    Pairs pairs(DB* db)
    {
        Pairs out;
        DBC* cursor = nullptr;
        EXPECT_EQ(db->cursor(db, nullptr, &cursor, 0), 0);
        // A key has to fit in 4096 bytes and a value in 65536: a non-zero return from the cursor
        // ends the loop below, whatever its cause.
        std::vector<char> kb(1 << 12), vb(1 << 16);
        DBT k, v;
        for (;;) {
            // k and v are declared without initial values, so they are set up before the first
            // get, and again on later turns because get writes the sizes of the record it returns.
            articledb_dbt_buffer(&k, kb.data(), static_cast<u_int32_t>(kb.size()));
            articledb_dbt_buffer(&v, vb.data(), static_cast<u_int32_t>(vb.size()));
            if (cursor->get(cursor, &k, &v, DB_NEXT) != 0)
                break;
            // The strings are built from the returned sizes, since keys and values may hold zero
            // bytes, as the counter in iddb does.
            out.emplace_back(std::string(kb.data(), k.size), std::string(vb.data(), v.size));
        }
        cursor->close(cursor);
        return out;
    }

    std::string recorded_identity()
    {
        for (const auto& [key, value] : pairs(store_->iddb))
            if (key == ARTICLEDB_LEMMATIZER_KEY)
                return value;
        return "<none>";
    }

    ScratchDir scratch_{"refile_test_XXXXXX"};
    ArticleStore* store_ = nullptr;
};

TEST_F(RefileTest, NewStoreRecordsTheIdentityAndFilesNothing)
{
    // Starting from 99 shows that refile writes the count even when it is zero.
    guint64 refiled = 99;
    EXPECT_EQ(refile(new_keys, kNew, &refiled), 0);
    EXPECT_EQ(refiled, 0u);
    EXPECT_EQ(recorded_identity(), kNew);
    EXPECT_TRUE(pairs(store_->lemmadb).empty());
}

TEST_F(RefileTest, AnotherLemmatizerFilesEveryFormAgainOnce)
{
    // Recording kOld while the store is empty makes the later call with kOld a repeat, not a first
    // record.
    ASSERT_EQ(refile(old_keys, kOld, nullptr), 0);
    index("a", "Etxea eta mendia.", old_keys);
    index("b", "Etxea bai.", old_keys);
    const Pairs forms = pairs(store_->formdb);
    const Pairs counter = pairs(store_->iddb);
    // The two texts hold five words but four distinct forms: Etxea, eta, mendia and bai. old_keys
    // gives one key a form, and the link of the repeated Etxea is stored once.
    ASSERT_EQ(pairs(store_->lemmadb).size(), 4u);

    // The same lemmatizer again: nothing to do.
    guint64 refiled = 99;
    EXPECT_EQ(refile(old_keys, kOld, &refiled), 0);
    EXPECT_EQ(refiled, 0u);
    EXPECT_EQ(pairs(store_->lemmadb).size(), 4u);

    // Another one: the old links go, every form is filed under its new keys.
    EXPECT_EQ(refile(new_keys, kNew, &refiled), 0);
    // The count is of forms, not links: four forms with two keys each make the eight pairs below.
    EXPECT_EQ(refiled, 4u);
    // Keys come in bytewise order, and so do the forms under one key: "Etxea" precedes "bai" under
    // "any" because capital E sorts before small b.
    const Pairs expected{{"any", "Etxea"}, {"any", "bai"},      {"any", "eta"},   {"any", "mendia"},
                         {"bai", "bai"},   {"eta", "eta"},      {"etxea", "Etxea"}, {"mendia", "mendia"}};
    EXPECT_EQ(pairs(store_->lemmadb), expected);
    EXPECT_EQ(pairs(store_->formdb), forms);
    EXPECT_EQ(recorded_identity(), kNew);
    // The identifier counter is untouched.
    Pairs without_identity;
    // The identity record has rightly changed from kOld to kNew, so it is left out of both sides
    // before the rest is compared.
    for (const auto& pair : pairs(store_->iddb))
        if (pair.first != ARTICLEDB_LEMMATIZER_KEY)
            without_identity.push_back(pair);
    Pairs counter_only;
    for (const auto& pair : counter)
        if (pair.first != ARTICLEDB_LEMMATIZER_KEY)
            counter_only.push_back(pair);
    EXPECT_EQ(without_identity, counter_only);

    // Recorded: the next open with the same lemmatizer files nothing.
    EXPECT_EQ(articledb_close(store_), 0);
    // The directory exists by now, so this opens the store without creating it. It also gives
    // TearDown a store to close.
    open();
    EXPECT_EQ(refile(new_keys, kNew, &refiled), 0);
    // refiled still held 4 from the earlier call, so this zero was written by the last one.
    EXPECT_EQ(refiled, 0u);
    EXPECT_EQ(pairs(store_->lemmadb), expected);
}

TEST_F(RefileTest, StoreFromBeforeTheRecordIsFiledAgain)
{
    index("a", "Etxea eta mendia.", old_keys);  // no identity recorded
    guint64 refiled = 0;
    EXPECT_EQ(refile(new_keys, kNew, &refiled), 0);
    // One document with three distinct forms: Etxea, eta and mendia.
    EXPECT_EQ(refiled, 3u);
    EXPECT_EQ(recorded_identity(), kNew);
    for (const auto& [key, form] : pairs(store_->lemmadb))
        EXPECT_EQ(key.find("+old"), std::string::npos) << key;
}

/* A store with posting segments files every posting again, links and lists
 * of lemma keys alike, under another lemmatizer's keys. */
TEST(RefileSegmentsTest, AnotherLemmatizerFilesThePostingsAgain)
{
    ScratchDir scratch("refile_segments_XXXXXX");
    ASSERT_FALSE(scratch.path.empty());
    const std::string dir = (scratch.path / "index").string();
    ArticleStore* store = articledb_store_new();
    ASSERT_EQ(articledb_create(store, dir.c_str(), TRUE), 0);
    ASSERT_EQ(articledb_refile_lemmas(store, articledb_util_next_word, old_keys, nullptr, kOld, sizeof kOld - 1, nullptr),
              0);
    for (const char* text : {"Etxea eta mendia.", "Etxea bai."})
        index_plain_text(store, text, text, old_keys);
    auto documents_of = [store](const std::string& key) {
        ArticlePostingsReader reader;
        EXPECT_EQ(reader.open(store, nullptr), 0);
        std::vector<SegmentDocument> documents;
        EXPECT_EQ(reader.read(ARTICLEDB_TERM_KEY + key, &documents), 0);
        return documents.size();
    };
    EXPECT_EQ(documents_of("any"), 0u);
    guint64 refiled = 0;
    ASSERT_EQ(articledb_refile_lemmas(store, articledb_util_next_word, new_keys, nullptr, kNew, sizeof kNew - 1,
                                      &refiled),
              0);
    EXPECT_EQ(refiled, 4u) << "Etxea, eta, mendia, bai";
    EXPECT_EQ(documents_of("any"), 2u) << "every form under the new keys";
    ArticlePostingsReader reader;
    ASSERT_EQ(reader.open(store, nullptr), 0);
    std::vector<std::string> forms;
    ASSERT_EQ(reader.key_forms("any", &forms), 0);
    EXPECT_EQ(forms, (std::vector<std::string>{"Etxea", "bai", "eta", "mendia"}));
    ASSERT_EQ(articledb_close(store), 0);
}

/* Through the public interface: an index whose links were filed under keys
 * that this library's lemmatizer does not give ("etxe+old" for "etxean") is
 * filed again when it is opened, and its documents are found. */
TEST(RefileApiTest, OpeningAnIndexFiledByAnotherLemmatizerFindsItsDocuments)
{
    ScratchDir scratch("refile_api_XXXXXX");
    ASSERT_FALSE(scratch.path.empty());
    const std::string dir = (scratch.path / "index").string();
    {
        ArticleStore* store = articledb_store_new();
        ASSERT_EQ(articledb_create(store, dir.c_str(), TRUE), 0);
        ASSERT_EQ(articledb_refile_lemmas(store, articledb_util_next_word, old_keys, nullptr, kOld, sizeof kOld - 1, nullptr), 0);
        index_plain_text(store, "doc", "Etxean gaude.", old_keys);
        ASSERT_EQ(articledb_close(store), 0);
    }
    std::unique_ptr<varnu::lorvi::Lorvi> index(varnu::lorvi::Lorvi::createInstance(dir.c_str()));
    ASSERT_EQ(index->error(), 0);
    std::unique_ptr<varnu::lorvi::ResultIterator> hits(index->lookup("etxe"));
    ASSERT_NE(hits, nullptr);
    const char* url = hits->next();
    ASSERT_NE(url, nullptr);
    EXPECT_STREQ(url, "doc");
    EXPECT_EQ(hits->next(), nullptr);
}

}  // namespace
