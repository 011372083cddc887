/* Tests of document preparation and indexing at the store level: which
 * records one document leaves in which database, with a stand-in lemma
 * function so that the store's behaviour is seen apart from the transducer. */
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "store/articledb.h"
#include "segment/segment_postings.h"
#include "trigram_postings.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace {

/* Files every word under its lower-case spelling plus "+". */
GList* lowercase_lemma(Lemmatizer*, const char* word, int length)
{
    char* key = g_ascii_strdown(word, length);
    char* with_plus = g_strconcat(key, "+", nullptr);
    g_free(key);
    // The list and its string pass to the caller; neither is freed here.
    return g_list_append(nullptr, with_plus);
}

// Shared by the whole test program, so a test that reads the count sets it to 0 before the run it
// measures.
int lemma_calls = 0;

// Counts the call and then answers as lowercase_lemma does, so counting leaves the lemma links
// unchanged.
GList* counting_lemma(Lemmatizer* lemmatizer, const char* word, int length)
{
    ++lemma_calls;
    return lowercase_lemma(lemmatizer, word, length);
}

// A null GList is GLib's empty list, so this reports a word without any lemma rather than an
// error.
GList* no_lemmatizer(Lemmatizer*, const char*, int)
{
    return nullptr;
}

// Fails on the very first word. The indexer hands this -1 on as its own result, which is how tests
// bring about a failure in the middle of a document.
int failing_word_finder(articledb_util_word_source*, const char**, gint32*)
{
    return -1;
}

class IndexTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(scratch_.path.empty());
        root_ = scratch_.path;
        store_ = articledb_store_new();
        ASSERT_EQ(articledb_create(store_, (root_ / "index").string().c_str(), TRUE), 0);
    }
    // Runs before the fixture's members are destroyed, so the store is closed while scratch_ still
    // exists.
    void TearDown() override
    {
        EXPECT_EQ(articledb_close(store_), 0);
    }

    /* The table the public layer builds for one document. */
    static GHashTable* table(const char* url, const char* mime)
    {
        // Made without free functions, the table borrows its keys and values. The url and mime
        // passed in must outlive it, and anything allocated that is put in later must be freed by
        // hand.
        GHashTable* t = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(t, const_cast<char*>("_url"), const_cast<char*>(url));
        g_hash_table_insert(t, const_cast<char*>("source"), const_cast<char*>(""));
        g_hash_table_insert(t, const_cast<char*>("date"), const_cast<char*>(""));
        g_hash_table_insert(t, const_cast<char*>("lang"), const_cast<char*>("eu"));
        g_hash_table_insert(t, const_cast<char*>("mime"), const_cast<char*>(mime));
        return t;
    }

    /* Prepares and indexes one document the way the public layer does;
     * returns the indexer's result, or 1000 when preparation refused it. */
    int index(const char* url, const std::string& text, const char* mime = "text/plain",
              articledb_lemma_list_fn lemmas = lowercase_lemma,
              articledb_next_word_fn finder = articledb_util_next_word,
              ArticleFiledForms* filed_forms = nullptr)
    {
        // Follows the order the store needs: build the property table, prepare the text, which
        // adds to the table and yields the word source, then index from both. Everything is
        // released afterwards whether or not the document was accepted.
        GHashTable* t = table(url, mime);
        articledb_util_word_source* source =
            articledb_prepare_text(t, text.data(), static_cast<gint32>(text.size()));
        int ret = 1000;
        if (source != nullptr)
            ret = articledb_index_document(store_, t, finder, source, lemmas, nullptr, filed_forms);
        articledb_util_word_source_free(source);
        // The prepared text sits in the table under "_txt", and destroying the table would not
        // free it. When the key is absent the lookup gives null, which g_free ignores.
        g_free(g_hash_table_lookup(t, "_txt"));
        g_hash_table_destroy(t);
        return ret;
    }

    // Returns all values stored under one key, in the order the database keeps them. A key that is
    // not there gives an empty vector, which is what the tests for removed records check.
    std::vector<std::string> values(DB* db, const std::string& key)
    {
        std::vector<std::string> out;
        DBC* cursor = nullptr;
        EXPECT_EQ(db->cursor(db, nullptr, &cursor, 0), 0);
        DBT k, v;
        std::memset(&k, 0, sizeof k);
        k.data = const_cast<char*>(key.data());
        k.size = key.size();
        std::vector<char> buffer(1 << 16);
        // DB_SET goes to the first record of the key and DB_NEXT_DUP then walks its further
        // duplicates without moving on to the next key. Any nonzero result ends the walk.
        for (u_int32_t op = DB_SET;; op = DB_NEXT_DUP) {
            // Set up again on each round, because the engine overwrites v.size with the length of
            // the record it has just read.
            articledb_dbt_buffer(&v, buffer.data(), buffer.size());
            if (cursor->get(cursor, &k, &v, op) != 0)
                break;
            out.emplace_back(buffer.data(), v.size);
        }
        cursor->close(cursor);
        return out;
    }

    /* The documents whose postings hold a form, as identifier bytes. */
    std::vector<std::string> posted(const std::string& form)
    {
        ArticlePostingsReader reader;
        EXPECT_EQ(reader.open(store_, nullptr), 0);
        EXPECT_TRUE(reader.segmented());
        std::vector<SegmentDocument> documents;
        EXPECT_EQ(reader.read(ARTICLEDB_TERM_FORM + form, &documents), 0);
        std::vector<std::string> out;
        for (const SegmentDocument& d : documents)
            out.push_back(id(d.id));
        return out;
    }

    /* The forms linked to a lemma key, among the postings. */
    std::vector<std::string> linked(const std::string& key)
    {
        ArticlePostingsReader reader;
        EXPECT_EQ(reader.open(store_, nullptr), 0);
        std::vector<std::string> forms;
        EXPECT_EQ(reader.key_forms(key, &forms), 0);
        return forms;
    }

    /* The distinct forms that the postings hold. */
    size_t form_count()
    {
        std::vector<std::string> forms;
        EXPECT_EQ(articledb_postings_terms(store_, nullptr, ARTICLEDB_TERM_FORM, &forms), 0);
        return forms.size();
    }

    // Counts key and value pairs, not keys: a form posted for two documents counts twice. DB_NEXT
    // on a fresh cursor begins at the first record.
    size_t record_count(DB* db)
    {
        DBC* cursor = nullptr;
        EXPECT_EQ(db->cursor(db, nullptr, &cursor, 0), 0);
        DBT k, v;
        char kb[1024], vb[1 << 16];
        size_t n = 0;
        for (;;) {
            articledb_dbt_buffer(&k, kb, sizeof kb);
            articledb_dbt_buffer(&v, vb, sizeof vb);
            if (cursor->get(cursor, &k, &v, DB_NEXT) != 0)
                break;
            ++n;
        }
        cursor->close(cursor);
        return n;
    }

    // The identifier as the store keeps it: the eight raw bytes in the machine's own order. The
    // explicit length matters because small numbers consist mostly of zero bytes.
    static std::string id(guint64 value) { return std::string(reinterpret_cast<char*>(&value), 8); }

    // Tells the last identifier handed out by drawing the next one. On a store without documents
    // the draw gives 1 and the result is 0. Since the draw uses up an identifier, tests call this
    // as their last step.
    guint64 counter()
    {
        articledb_transaction tr{store_, nullptr};
        guint64 next = 0;
        EXPECT_EQ(articledb_transaction_new_id(&tr, &next), 0);
        return next - 1; /* the draw itself used one */
    }

    ScratchDir scratch_{"articledb_index_XXXXXX"};
    fs::path root_;
    ArticleStore* store_ = nullptr;
};

TEST_F(IndexTest, FirstDocumentWritesItsRecordsUnderIdentifierOne)
{
    const std::string text = "Etxean gaude gaur.";
    ASSERT_EQ(index("http://a/1", text), 0);

    const auto urls = values(store_->urldb, id(1));
    ASSERT_EQ(urls.size(), 1u);
    const std::string& record = urls[0];
    EXPECT_EQ(record.rfind("http://a/1|", 0), 0u) << record;
    for (const char* group : {"lang=\"eu\";", "source=\"\";", "date=\"\";", "mime=\"text/plain\";"})
        EXPECT_NE(record.find(group), std::string::npos) << group << " in " << record;
    EXPECT_EQ(values(store_->urlidx, "http://a/1"), std::vector<std::string>{id(1)});
    EXPECT_EQ(values(store_->sourcedb, ""), std::vector<std::string>{id(1)});
    EXPECT_EQ(values(store_->datedb, std::string(4, '\0')), std::vector<std::string>{id(1)});

    const auto texts = values(store_->txtdb, id(1));
    ASSERT_EQ(texts.size(), 1u);
    guint32 stored_length = 0;
    std::memcpy(&stored_length, texts[0].data(), 4);
    EXPECT_EQ(stored_length, text.size());
    std::vector<char> inflated(text.size() + 16);
    uLongf inflated_length = inflated.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(inflated.data()), &inflated_length,
                         reinterpret_cast<const Bytef*>(texts[0].data() + 4), texts[0].size() - 4),
              Z_OK);
    EXPECT_EQ(std::string(inflated.data(), inflated_length), text);

    EXPECT_EQ(posted("etxean"), std::vector<std::string>{id(1)}) << "a form is posted without case";
    EXPECT_TRUE(posted("Etxean").empty());
    EXPECT_EQ(linked("etxean+"), std::vector<std::string>{"Etxean"}) << "and linked as written";
    EXPECT_EQ(counter(), 1u);
}

TEST_F(IndexTest, FormsArePostedOncePerDocumentWithoutCaseAndLinkedWithIt)
{
    ASSERT_EQ(index("u1", "etxea Etxea etxea"), 0);
    ASSERT_EQ(index("u2", "etxea"), 0);
    EXPECT_EQ(posted("etxea"), (std::vector<std::string>{id(1), id(2)}));
    EXPECT_TRUE(posted("Etxea").empty());
    EXPECT_EQ(linked("etxea+"), (std::vector<std::string>{"Etxea", "etxea"}));
    EXPECT_EQ(record_count(store_->lemmadb), 0u) << "the links are among the postings";
}

/* A document's forms go to the store in one bulk write: every one of many,
 * of lengths from one letter to some dozens, is posted. */
TEST_F(IndexTest, EveryFormOfADocumentWithManyFormsIsPosted)
{
    std::vector<std::string> forms;
    std::string text;
    for (int n = 0; n < 3000; ++n) {
        std::string form;
        for (int rest = n; rest > 0 || form.empty(); rest /= 26)
            form += static_cast<char>('a' + rest % 26);
        form += std::string(static_cast<size_t>(n % 40), 'z');
        forms.push_back(form);
        text += form + " ";
    }
    ASSERT_EQ(index("u1", text), 0);
    EXPECT_EQ(form_count(), forms.size());
    for (const std::string& form : forms)
        ASSERT_EQ(posted(form), std::vector<std::string>{id(1)}) << form;
}

TEST_F(IndexTest, TrigramsOfConsecutiveWords)
{
    int status = -1;
    ASSERT_EQ(index("two", "bat bi"), 0);
    // Two words make no trigram, but the document still takes identifier 1, so the next one is
    // number 2.
    EXPECT_TRUE(trigram_postings(store_, &status).empty());
    ASSERT_EQ(index("four", "a bb c dd"), 0);
    // A trigram key is three words, each closed by a zero byte. The lengths 7 and 8 are given
    // because a plain literal would end at the first zero. Four words give two overlapping
    // trigrams.
    const std::set<std::pair<std::string, guint64>> expected{{std::string("a\0bb\0c\0", 7), 2},
                                                             {std::string("bb\0c\0dd\0", 8), 2}};
    /* Pending first, then filed in a segment: the same answer. */
    EXPECT_EQ(trigram_postings(store_, &status), expected);
    // With true as the last argument, postings still pending are left out, so nothing shows until
    // the flush has filed them.
    EXPECT_TRUE(trigram_postings(store_, &status, true).empty());
    ASSERT_EQ(articledb_trigrams_flush(store_, articledb_util_next_word), 0);
    EXPECT_EQ(trigram_postings(store_, &status, true), expected);
    EXPECT_EQ(trigram_postings(store_, &status), expected);
    EXPECT_EQ(status, 0);
    /* Nothing goes into the table of stores made before segments. */
    EXPECT_EQ(record_count(store_->trigramdb), 0u);
}

TEST_F(IndexTest, WithoutLemmatizerFormsAndTrigramsAreStillPosted)
{
    ASSERT_EQ(index("u", "a b c", "text/plain", no_lemmatizer), 0);
    EXPECT_EQ(form_count(), 3u);
    int status = -1;
    EXPECT_EQ(trigram_postings(store_, &status).size(), 1u);
    EXPECT_EQ(record_count(store_->lemmadb), 0u);
}

TEST_F(IndexTest, MimeTypesDecideThePreparation)
{
    struct Case {
        const char* mime;
        std::string text;
        bool indexed;
    };
    // The type is matched without regard to case and to parameters after the semicolon, but it
    // must match whole: "text/htm" is refused.
    const Case cases[] = {
        {"TEXT/PLAIN; charset=utf-8", "kaixo", true},
        {"text/html", "<title>T</title><body>kaixo</body>", true},
        {"Text/HTML; charset=iso-8859-1", "<title>T</title><body>x</body>", true},
        {"application/pdf", "kaixo", false},
        {"text/htm", "kaixo", false},
        {"text/html", "<p>no title here</p>", true},
        {"text/html", "<title>T</title><script>kaixo</script>", false}, /* no visible text */
        {"text/html", "<meta charset=x-no-such-set><p>kaixo", false},  /* an unreadable character set */
        {"text/plain", "", false},
    };
    guint64 expected_counter = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mime);
        int ret = index("doc", c.text, c.mime);
        if (c.indexed) {
            EXPECT_EQ(ret, 0);
            ++expected_counter;
        } else {
            EXPECT_EQ(ret, 1000); /* refused before any identifier is drawn */
        }
    }
    // Four of the nine cases are accepted. They share one URL, yet each takes a new identifier, so
    // the counter ends at 4.
    EXPECT_EQ(counter(), expected_counter);
}

/* The refusal is a result: the caller words it (the public layer names the
 * type); the store prints nothing. */
TEST_F(IndexTest, UnknownMimeTypeIsRefusedSilently)
{
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(index("doc", "kaixo", "application/pdf"), 1000);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    // A table without any "mime" entry is refused in the same silent way as an unknown type.
    GHashTable* t = g_hash_table_new(g_str_hash, g_str_equal);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(articledb_prepare_text(t, "kaixo", 5), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    g_hash_table_destroy(t);
}

/* Each new version replaces the earlier one, also the third time and later:
 * only the newest identifier keeps its URL and text records. */
TEST_F(IndexTest, ReindexingReplacesEveryEarlierVersion)
{
    for (int version = 1; version <= 4; ++version) {
        SCOPED_TRACE(version);
        ASSERT_EQ(index("http://same", "bertsioa " + std::to_string(version)), 0);
        for (int older = 1; older < version; ++older) {
            EXPECT_TRUE(values(store_->urldb, id(older)).empty());
            EXPECT_TRUE(values(store_->txtdb, id(older)).empty());
        }
        EXPECT_EQ(values(store_->urldb, id(version)).size(), 1u);
        EXPECT_EQ(values(store_->txtdb, id(version)).size(), 1u);
    }
    /* The earlier identifiers leave urlidx and the postings with them. */
    guint64 newest = 4;
    const std::string newest_bytes(reinterpret_cast<const char*>(&newest), sizeof newest);
    EXPECT_EQ(values(store_->urlidx, "http://same"), std::vector<std::string>{newest_bytes});
    EXPECT_EQ(posted("bertsioa"), std::vector<std::string>{newest_bytes});
}

/* The filed-forms set spares the lemma links of forms seen in earlier
 * documents (their keys are looked up all the same: the postings of the keys
 * need them), and leaves exactly the lemma links a run without it leaves. */
TEST_F(IndexTest, FiledFormsSpareRepeatedLemmaLinks)
{
    const std::string texts[] = {"etxea etxean Etxea", "etxean mendia", "mendia etxea berria"};
    ArticleFiledForms* filed = articledb_filed_forms_new();
    lemma_calls = 0;
    for (const std::string& text : texts)
        ASSERT_EQ(index(text.c_str(), text, "text/plain", counting_lemma, articledb_util_next_word, filed), 0);
    articledb_filed_forms_free(filed);
    EXPECT_EQ(lemma_calls, 8); /* every form of every document */

    /* A second store filled without the set holds the same links. */
    ArticleStore* plain = articledb_store_new();
    ASSERT_EQ(articledb_create(plain, (root_ / "plain").string().c_str(), TRUE), 0);
    std::swap(plain, store_);
    lemma_calls = 0;
    for (const std::string& text : texts)
        ASSERT_EQ(index(text.c_str(), text, "text/plain", counting_lemma), 0);
    EXPECT_EQ(lemma_calls, 8); /* once per distinct form and document: 3 + 2 + 3 */
    std::swap(plain, store_);
    for (const char* key : {"etxea+", "etxean+", "mendia+", "berria+"}) {
        SCOPED_TRACE(key);
        std::vector<std::string> with_set = linked(key);
        std::swap(plain, store_);
        std::vector<std::string> without_set = linked(key);
        std::swap(plain, store_);
        EXPECT_FALSE(with_set.empty());
        EXPECT_EQ(with_set, without_set);
    }
    EXPECT_EQ(articledb_close(plain), 0);
}

/* A document whose words cannot be read fails after its identifier, URL and
 * text records were written: all of it is rolled back, an earlier version of
 * the same URL stays as it was, and the identifier goes to the next document. */
TEST_F(IndexTest, FailedDocumentLeavesNothingBehind)
{
    ASSERT_EQ(index("kept", "lehen bertsioa"), 0);
    // The first failure has a URL new to the store, the second one that already has a version.
    // Both draw identifier 2 and give it back, so "good" receives 2 below.
    EXPECT_EQ(index("bad", "hitzak", "text/plain", lowercase_lemma, failing_word_finder), -1);
    EXPECT_EQ(index("kept", "bigarren bertsioa", "text/plain", lowercase_lemma, failing_word_finder), -1);
    EXPECT_TRUE(values(store_->urlidx, "bad").empty());
    EXPECT_EQ(values(store_->urlidx, "kept"), std::vector<std::string>{id(1)});
    EXPECT_EQ(values(store_->urldb, id(1)).size(), 1u);
    EXPECT_EQ(values(store_->txtdb, id(1)).size(), 1u);
    EXPECT_TRUE(values(store_->urldb, id(2)).empty());
    EXPECT_TRUE(values(store_->txtdb, id(2)).empty());
    ASSERT_EQ(index("good", "hitzak"), 0);
    EXPECT_EQ(values(store_->urlidx, "good"), std::vector<std::string>{id(2)});
}

TEST_F(IndexTest, MissingPropertiesTakeNoIdentifier)
{
    const char* required[] = {"source", "_url", "date", "lang"};
    for (const char* key : required) {
        SCOPED_TRACE(key);
        GHashTable* t = table("u", "text/plain");
        articledb_util_word_source* source = articledb_prepare_text(t, "hitza", 5);
        ASSERT_NE(source, nullptr);
        // Taken out only after preparation has succeeded, so that it is the indexer which meets
        // the missing property.
        g_hash_table_remove(t, key);
        EXPECT_EQ(articledb_index_document(store_, t, articledb_util_next_word, source, lowercase_lemma, nullptr),
                  ARTICLEDB_MISSING_PROPERTY);
        articledb_util_word_source_free(source);
        g_free(g_hash_table_lookup(t, "_txt"));
        g_hash_table_destroy(t);
    }
    EXPECT_EQ(counter(), 0u);
}

TEST_F(IndexTest, DateNumberReadsLikeStrtol)
{
    struct Case {
        const char* date;
        gint32 key;
    };
    // Leading blanks are skipped, reading stops at the first character that is not a digit, and
    // text without a number counts as 0. A value too large for 32 bits is held at 2147483647
    // instead of wrapping round.
    const Case cases[] = {{"", 0}, {"abc", 0}, {"  42xyz", 42}, {"-7", -7}, {"99999999999", G_MAXINT32}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.date);
        // The date text doubles as the URL, which keeps the cases apart as separate documents.
        GHashTable* t = table(c.date, "text/plain");
        g_hash_table_insert(t, const_cast<char*>("date"), const_cast<char*>(c.date));
        articledb_util_word_source* source = articledb_prepare_text(t, "hitza", 5);
        ASSERT_EQ(articledb_index_document(store_, t, articledb_util_next_word, source, lowercase_lemma, nullptr), 0);
        articledb_util_word_source_free(source);
        g_free(g_hash_table_lookup(t, "_txt"));
        g_hash_table_destroy(t);
        gint32 key = c.key;
        EXPECT_FALSE(values(store_->datedb, std::string(reinterpret_cast<char*>(&key), 4)).empty());
    }
}

TEST_F(IndexTest, ReferenceToZeroLeavesTheStoredTextWhole)
{
    /* A browser shows "&#0;" as U+FFFD, so the text holds no zero byte that
     * would cut the stored copy short. */
    ASSERT_EQ(index("h", "<title>T</title><body>aurretik&#0;ondoren</body>", "text/html"), 0);
    const auto texts = values(store_->txtdb, id(1));
    ASSERT_EQ(texts.size(), 1u);
    const std::string prepared("T\n\naurretik\xef\xbf\xbdondoren");
    char* text = nullptr;
    u_int32_t length = 0;
    ASSERT_EQ(articledb_read_text(store_, nullptr, 1, &text, &length), 0);
    EXPECT_EQ(std::string(text, length), prepared);
    g_free(text);
    EXPECT_FALSE(posted("ondoren").empty());
}

TEST_F(IndexTest, HtmlTextLongerThanThePageIsStoredWhole)
{
    /* windows-1252 letters take two bytes each in UTF-8. */
    const std::string page = "<p>etxe " + std::string(40, '\xe9');
    ASSERT_EQ(index("l", page, "text/html"), 0);
    const auto texts = values(store_->txtdb, id(1));
    ASSERT_EQ(texts.size(), 1u);
    guint32 stored_length = 0;
    std::memcpy(&stored_length, texts[0].data(), 4);
    EXPECT_EQ(stored_length, 5u + 80u);
    EXPECT_FALSE(posted("etxe").empty());
}

TEST(PropertiesString, UrlThenEveryPublicPropertyUnescaped)
{
    GHashTable* t = g_hash_table_new(g_str_hash, g_str_equal);
    // With no properties the record is the bare URL, without a closing bar.
    char* bare = articledb_properties_string("http://x|y", t);
    EXPECT_STREQ(bare, "http://x|y");
    g_free(bare);
    g_hash_table_insert(t, const_cast<char*>("_txt"), const_cast<char*>("hidden"));
    // Quotes, semicolons and bars in a value are written as they are, so a reader cannot split a
    // record on these characters alone.
    g_hash_table_insert(t, const_cast<char*>("a"), const_cast<char*>("q\"s;v|"));
    char* record = articledb_properties_string("u", t);
    EXPECT_STREQ(record, "u|a=\"q\"s;v|\";");
    g_free(record);
    g_hash_table_destroy(t);
}

} // namespace
