/* lifecycle_remove_test.cc: removal, replacement and compaction through the
 * public interface, checked against the raw records of the store. After a
 * random run of indexing, replacing and removing, every database must hold
 * exactly the records of the live documents (computed from their texts with
 * the word finder, independently of what the store kept), and lookup() must
 * answer as a plain evaluation over raw reads does. */
#include <gtest/gtest.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "store/articledb.h"
#include "lemmatizer/lemmatizer.h"
#include "reliability_child.h"
#include "reliability_corpus.h"
#include "gunzip_file.h"
#include "scratch_dir.h"
#include "trigram_postings.h"
#include "form_postings.h"
#include "varnu/lorvi.h"
#include "varnu/maintenance.h"

namespace fs = std::filesystem;
using varnu::lorvi::Lorvi;

namespace {

const char* const kStems[] = {"etxe", "liburu", "itsaso", "mendi", "fitxategi", "taula", "leiho", "botoi",
                              "menu",  "aukera", "irudi",  "testu", "gelaxka",  "zutabe", "datu", "orrialde"};
const char* const kEndings[] = {"", "a", "ak", "an", "ean", "ra", "ko", "rekin"};

/* Hyphenated compounds, whose parts are filed as forms of their own: some
 * share parts with each other and with the stems above. */
const char* const kCompounds[] = {"datu-taula", "datu-taulak", "taula-datuak", "letra-tipoa", "letra-tipo-aukera",
                                  "elkarrizketa-koadroan", "ipar-ekialdeko"};

std::vector<std::string> vocabulary()
{
    std::vector<std::string> words;
    for (const char* stem : kStems)
        for (const char* ending : kEndings)
            words.push_back(std::string(stem) + ending);
    for (const char* compound : kCompounds)
        words.emplace_back(compound);
    return words;
}

std::string random_text(std::mt19937& random, const std::vector<std::string>& words)
{
    std::string text = "Hau";
    const int length = 3 + static_cast<int>(random() % 25);
    for (int i = 0; i < length; ++i) {
        text += ' ';
        text += words[random() % words.size()];
    }
    return text;
}

/* Every record of a database, as (key, value) byte strings, read one at a time. */
std::vector<std::pair<std::string, std::string>> all_records(DB* db)
{
    std::vector<std::pair<std::string, std::string>> records;
    DBC* cursor = nullptr;
    EXPECT_EQ(db->cursor(db, nullptr, &cursor, 0), 0);
    DBT k = DBT(), v = DBT();
    k.flags = DB_DBT_MALLOC;
    v.flags = DB_DBT_MALLOC;
    while (cursor->get(cursor, &k, &v, DB_NEXT) == 0) {
        records.emplace_back(std::string(static_cast<const char*>(k.data), k.size),
                             std::string(static_cast<const char*>(v.data), v.size));
        std::free(k.data);
        std::free(v.data);
    }
    cursor->close(cursor);
    return records;
}

guint64 as_id(const std::string& bytes)
{
    guint64 id = 0;
    EXPECT_EQ(bytes.size(), sizeof id);
    std::memcpy(&id, bytes.data(), std::min(bytes.size(), sizeof id));
    return id;
}

/* The forms and trigram keys that the word finder gives text, each once. A
 * compound's parts are forms too: the first as written, each later one
 * behind the part mark. */
void text_records(const std::string& text, std::set<std::string>* forms, std::set<std::string>* trigrams)
{
    articledb_util_word_source* source = articledb_util_word_source_new(text.data(), static_cast<gint32>(text.size()));
    articledb_util_trigram_ring ring;
    articledb_util_trigram_reset(&ring);
    const char* word;
    gint32 length;
    while (articledb_util_next_word(source, &word, &length) == 1) {
        const std::string form(word, static_cast<size_t>(length));
        forms->insert(form);
        if (form.find('-') != std::string::npos) {
            std::string mark;
            for (size_t start = 0, stop; start < form.size(); start = stop + 1) {
                stop = std::min(form.find('-', start), form.size());
                forms->insert(mark + form.substr(start, stop - start));
                mark.assign(1, static_cast<char>(LEMMATIZER_PART_MARK));
            }
        }
        const char* key;
        gint32 key_length;
        if (articledb_util_trigram_push(&ring, word, length, &key, &key_length) == 1)
            trigrams->insert(std::string(key, static_cast<size_t>(key_length)));
    }
    articledb_util_word_source_free(source);
}

/* Opens the store of directory for raw reads, with the transducer the
 * library carries. */
struct RawStore {
    ArticleStore* store = nullptr;
    Lemmatizer* lemmatizer = nullptr;

    explicit RawStore(const std::string& directory)
    {
        store = articledb_store_new();
        EXPECT_EQ(articledb_create(store, directory.c_str(), FALSE), 0);
        char* transducer = nullptr;
        int fd = g_file_open_tmp("fst_lifecycle_XXXXXX", &transducer, nullptr);
        EXPECT_GE(fd, 0);
        FILE* file = fdopen(fd, "wb");
        std::fwrite(lemmatizer_transducer_image, 1, lemmatizer_transducer_image_length, file);
        std::fclose(file);
        lemmatizer = lemmatizer_create(transducer);
        g_remove(transducer);
        g_free(transducer);
    }
    ~RawStore()
    {
        if (lemmatizer != nullptr)
            lemmatizer_free(lemmatizer);
        articledb_close(store);
    }

    /* The URLs that hold, for every word of query, a form filed under the
     * word's lemma key: lemmadb, the form postings and urldb read record by
     * record, in identifier order. */
    std::vector<std::string> answer(const std::string& query)
    {
        std::set<guint64> matches;
        bool first = true;
        for (const std::string& word : reliability_words(query)) {
            GList* lemmas = lemmatizer_lemmas(lemmatizer, word.data(), static_cast<int>(word.size()));
            const std::string key = lemmas != nullptr ? static_cast<const char*>(lemmas->data) : word;
            lemmatizer_free_lemmas(lemmas);
            /* The forms linked to the key, without case as the postings
             * file them in a store with segments. */
            std::set<std::string> forms;
            for (const auto& [lemma, form] : lemma_links(store))
                if (lemma == key)
                    forms.insert(posted_form(store, form));
            std::set<guint64> documents;
            for (const auto& [form, id] : form_postings(store))
                if (forms.count(form) != 0)
                    documents.insert(id);
            if (first) {
                matches = documents;
                first = false;
            } else {
                std::set<guint64> both;
                std::set_intersection(matches.begin(), matches.end(), documents.begin(), documents.end(),
                                      std::inserter(both, both.end()));
                matches.swap(both);
            }
        }
        std::map<guint64, std::string> urls;
        for (const auto& [id, record] : all_records(store->urldb))
            urls[as_id(id)] = record.substr(0, record.find('|'));
        std::vector<std::string> answer;
        for (guint64 id : matches)
            if (urls.count(id) != 0)
                answer.push_back(urls[id]);
        return answer;
    }

    static std::vector<std::string> reliability_words(const std::string& query)
    {
        std::vector<std::string> words;
        std::string word;
        for (char c : query + " ") {
            if (g_ascii_isalpha(c) || (c == '-' && !word.empty())) {
                word += c;
            } else if (!word.empty()) {
                words.push_back(word);
                word.clear();
            }
        }
        return words;
    }
};

/* The index's records must be exactly those of the live documents, whose
 * texts are given by URL. */
void expect_exactly_live_records(RawStore& raw, const std::map<std::string, std::string>& live)
{
    ArticleStore* store = raw.store;
    std::map<std::string, guint64> id_of;
    for (const auto& [id, record] : all_records(store->urldb))
        id_of[record.substr(0, record.find('|'))] = as_id(id);
    std::set<std::string> urls;
    for (const auto& entry : id_of)
        urls.insert(entry.first);
    std::set<std::string> expected_urls;
    for (const auto& entry : live)
        expected_urls.insert(entry.first);
    ASSERT_EQ(urls, expected_urls) << "urldb";

    std::set<std::pair<std::string, guint64>> expected_forms, expected_trigrams;
    std::set<guint64> ids;
    for (const auto& [url, text] : live) {
        const guint64 id = id_of[url];
        ids.insert(id);
        std::set<std::string> forms, trigrams;
        text_records(text, &forms, &trigrams);
        for (const std::string& form : forms)
            expected_forms.emplace(posted_form(store, form), id);
        for (const std::string& trigram : trigrams)
            expected_trigrams.emplace(trigram, id);
    }
    std::set<std::pair<std::string, guint64>> forms = form_postings(store), trigrams;
    int walked = -1;
    trigrams = trigram_postings(store, &walked);
    ASSERT_EQ(walked, 0);
    EXPECT_EQ(forms, expected_forms) << "form postings";
    EXPECT_EQ(trigrams, expected_trigrams) << "trigram postings";

    std::set<std::pair<std::string, guint64>> url_entries, expected_url_entries;
    for (const auto& [url, id] : all_records(store->urlidx))
        url_entries.emplace(url, as_id(id));
    for (const auto& [url, id] : id_of)
        expected_url_entries.emplace(url, id);
    EXPECT_EQ(url_entries, expected_url_entries) << "urlidx";

    const std::pair<DB*, const char*> derived[] = {{store->datedb, "datedb"}, {store->sourcedb, "sourcedb"}};
    for (const auto& [db, name] : derived) {
        std::multiset<guint64> filed;
        for (const auto& record : all_records(db))
            filed.insert(as_id(record.second));
        EXPECT_EQ(filed, std::multiset<guint64>(ids.begin(), ids.end())) << name;
    }
    std::set<guint64> texts;
    for (const auto& record : all_records(store->txtdb))
        texts.insert(as_id(record.first));
    EXPECT_EQ(texts, ids) << "txtdb";
}

/* The lemma links must be exactly those of the live documents' forms: each
 * form under every lemma key the lemmatizer gives it, no link of a form
 * that only removed documents held. */
void expect_exactly_live_links(RawStore& raw, const std::map<std::string, std::string>& live)
{
    std::set<std::string> forms, trigrams;
    for (const auto& entry : live)
        text_records(entry.second, &forms, &trigrams);
    std::set<std::pair<std::string, std::string>> expected;
    for (const std::string& form : forms) {
        GList* lemmas = lemmatizer_index_lemmas(raw.lemmatizer, form.data(), static_cast<int>(form.size()));
        for (GList* l = lemmas; l != nullptr; l = l->next)
            expected.emplace(static_cast<const char*>(l->data), form);
        lemmatizer_free_lemmas(lemmas);
    }
    EXPECT_EQ(lemma_links(raw.store), expected) << "lemma links";
}

class LifecycleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(scratch_.path.empty());
        directory_ = (scratch_.path / "index").string();
    }
    std::unique_ptr<Lorvi> open() { return std::unique_ptr<Lorvi>(Lorvi::createInstance(directory_.c_str())); }

    ScratchDir scratch_{"lifecycle_XXXXXX"};
    std::string directory_;
};

TEST_F(LifecycleTest, RemovalAndReplacementLeaveExactlyTheLiveDocumentsRecords)
{
    const std::vector<std::string> words = vocabulary();
    std::mt19937 random(20261217);
    std::map<std::string, std::string> live;
    std::set<std::string> removed;
    {
        auto index = open();
        ASSERT_EQ(index->error(), 0);
        for (int step = 0; step < 600; ++step) {
            const std::string url = reliability::document_url("life", static_cast<int>(random() % 60));
            if (random() % 4 == 0) {
                const int expected = live.count(url) != 0 ? LORVI_OK : LORVI_ERROR_NOT_FOUND;
                ASSERT_EQ(index->remove(url.c_str()), expected) << step << " " << url;
                live.erase(url);
                removed.insert(url);
            } else {
                const std::string text = random_text(random, words);
                ASSERT_EQ(index->index(url.c_str(), text.c_str(), "text/plain"), 0) << step;
                live[url] = text;
                removed.erase(url);
            }
        }
        EXPECT_EQ(index->remove(nullptr), LORVI_ERROR_ARGUMENT);
        for (const auto& [url, text] : live) {
            /* every live document is found by each of its words */
            const std::string first_word = text.substr(4, text.find(' ', 4) - 4);
            const auto urls = reliability::search(*index, first_word);
            EXPECT_NE(std::find(urls.begin(), urls.end(), url), urls.end()) << url << " by " << first_word;
        }
        for (const std::string& word : words)
            for (const std::string& url : reliability::search(*index, word))
                EXPECT_EQ(removed.count(url), 0u) << "removed " << url << " found by " << word;
    }
    ASSERT_FALSE(live.empty());
    ASSERT_FALSE(removed.empty());
    {
        RawStore raw(directory_);
        ASSERT_NE(raw.lemmatizer, nullptr);
        expect_exactly_live_records(raw, live);
    }
    auto index = open();
    std::vector<std::vector<std::string>> answers;
    std::vector<std::string> queries = words;
    for (size_t i = 0; i < words.size(); ++i)
        queries.push_back(words[i] + " " + words[(i * 7 + 3) % words.size()]);
    for (const std::string& query : queries)
        answers.push_back(reliability::search(*index, query));
    /* Compaction purges what stats counted, and nothing is left after it. */
    varnu::lorvi::IndexStats stats;
    ASSERT_EQ(varnu::lorvi::indexStats(*index, &stats), LORVI_OK);
    varnu::lorvi::CompactReport report;
    ASSERT_EQ(varnu::lorvi::compactIndex(*index, &report), LORVI_OK);
    EXPECT_EQ(report.purged_records, stats.removed_records);
    EXPECT_EQ(report.purged_lemma_links, stats.stale_lemma_links);
    ASSERT_EQ(varnu::lorvi::indexStats(*index, &stats), LORVI_OK);
    EXPECT_EQ(stats.removed_records, 0u);
    EXPECT_EQ(stats.stale_lemma_links, 0u);
    index.reset();
    RawStore raw(directory_);
    expect_exactly_live_links(raw, live);
    for (size_t i = 0; i < queries.size(); ++i)
        EXPECT_EQ(answers[i], raw.answer(queries[i])) << queries[i];
    /* The compaction merged the trigram segments without the postings of
     * removed and replaced documents, which they held until then. */
    int walked = -1;
    const auto in_segments = trigram_postings(raw.store, &walked, true);
    EXPECT_EQ(in_segments, trigram_postings(raw.store, &walked));
    EXPECT_EQ(walked, 0);
    EXPECT_FALSE(in_segments.empty());
}

TEST_F(LifecycleTest, RemovingAllowsTheUrlToComeBackAndClosedInstancesRefuse)
{
    auto index = open();
    ASSERT_EQ(index->index("a", "etxean gaude", "text/plain"), 0);
    ASSERT_EQ(index->index("b", "<html><body><script>etxera goaz</script></body></html>", "text/html"),
              2); /* no visible text: refused */
    EXPECT_EQ(index->remove("b"), LORVI_ERROR_NOT_FOUND);
    EXPECT_EQ(index->remove(""), LORVI_ERROR_NOT_FOUND);
    EXPECT_EQ(index->remove("a"), LORVI_OK);
    EXPECT_EQ(index->remove("a"), LORVI_ERROR_NOT_FOUND);
    EXPECT_TRUE(reliability::search(*index, "etxe").empty());
    ASSERT_EQ(index->index("a", "<html><head><title>Etxea</title></head><body>mendian</body></html>",
                           "text/html"),
              0);
    EXPECT_EQ(reliability::search(*index, "etxe"), std::vector<std::string>{"a"});
    EXPECT_EQ(reliability::search(*index, "mendi"), std::vector<std::string>{"a"});
    EXPECT_EQ(index->remove("a"), LORVI_OK);
    EXPECT_TRUE(reliability::search(*index, "mendi").empty());
    index->close();
    EXPECT_EQ(index->remove("a"), LORVI_ERROR_CLOSED);
    EXPECT_EQ(varnu::lorvi::compactIndex(*index), LORVI_ERROR_CLOSED);
    varnu::lorvi::IndexStats stats;
    EXPECT_EQ(varnu::lorvi::indexStats(*index, &stats), LORVI_ERROR_CLOSED);
}

/* A zero byte that an HTML character reference makes does not hide the
 * words after it from removal. */
TEST_F(LifecycleTest, WordsAroundAReferenceToZeroAreRemovedToo)
{
    auto index = open();
    ASSERT_EQ(index->index("z", "<html><head><title>Etxea</title></head><body>lehen &#0; mendian</body></html>",
                           "text/html"),
              0);
    ASSERT_EQ(reliability::search(*index, "mendi"), std::vector<std::string>{"z"});
    ASSERT_EQ(index->remove("z"), LORVI_OK);
    varnu::lorvi::IndexStats stats;
    ASSERT_EQ(varnu::lorvi::indexStats(*index, &stats), LORVI_OK);
    EXPECT_EQ(stats.documents, 0u);
    EXPECT_EQ(stats.removed_records, 0u);
    EXPECT_EQ(stats.forms, 0u);
}

TEST_F(LifecycleTest, ADocumentReplacedTwoThousandTimesKeepsTheIndexSize)
{
    std::string text;
    for (int i = 0; text.size() < 2000; ++i)
        text += reliability::own_word(i % 150) + (i % 11 == 0 ? ". " : " ");
    auto index = open();
    ASSERT_EQ(index->error(), 0);
    const fs::path file = fs::path(directory_) / "lorvi.index";
    uintmax_t early = 0;
    for (int pass = 1; pass <= 2000; ++pass) {
        /* Two texts in turn, so that every replacement changes postings. */
        const std::string version = text + (pass % 2 == 0 ? " etxean" : " mendian");
        ASSERT_EQ(index->index("http://proba.eus/bat", version.c_str(), "text/plain"), 0) << pass;
        if (pass == 100) {
            index.reset(); /* the last close writes every page to the file */
            early = fs::file_size(file);
            index = open();
        }
    }
    index.reset();
    const uintmax_t late = fs::file_size(file);
    index = open();
    EXPECT_LE(late, early + early / 10) << "after 100: " << early << ", after 2000: " << late;
    varnu::lorvi::IndexStats stats;
    ASSERT_EQ(varnu::lorvi::indexStats(*index, &stats), LORVI_OK);
    EXPECT_EQ(stats.documents, 1u);
    EXPECT_EQ(stats.removed_identifiers, 0u);
    EXPECT_EQ(stats.last_identifier, 2000u);
    EXPECT_EQ(reliability::search(*index, "etxe"), std::vector<std::string>{"http://proba.eus/bat"});
    EXPECT_TRUE(reliability::search(*index, "mendi").empty());
}

/* An index written by the library before removal existed, over the six
 * sample documents, three of them indexed again with other texts (one
 * twice): their old identifiers kept their postings. Compaction purges them
 * and every query answers as before; so does a rebuild. */
TEST_F(LifecycleTest, IndexesWithTheReplacedDocumentsOfEarlierVersionsAreCompacted)
{
    ASSERT_TRUE(fs::create_directory(directory_));
    ASSERT_TRUE(gunzip(fs::path(LORVI_SOURCE_DIR) / "store/tests/data/store_replaced_documents.index.gz",
                       fs::path(directory_) / "lorvi.index"));
    std::vector<std::string> queries = vocabulary();
    for (const char* q : {"hondartza", "eguraldi", "euri", "liburutegi", "sukalde", "urdin", "etxe liburu"})
        queries.emplace_back(q);
    auto answers_of = [&](Lorvi& index) {
        std::vector<std::vector<std::string>> answers;
        for (const std::string& query : queries)
            answers.push_back(reliability::search(index, query));
        return answers;
    };
    auto index = open();
    ASSERT_EQ(index->error(), 0);
    const auto before = answers_of(*index);
    size_t found = 0;
    for (const auto& answer : before)
        found += answer.size();
    ASSERT_GT(found, 10u);

    varnu::lorvi::IndexStats stats;
    ASSERT_EQ(varnu::lorvi::indexStats(*index, &stats), LORVI_OK);
    EXPECT_EQ(stats.documents, 6u);
    EXPECT_EQ(stats.removed_identifiers, 4u);
    EXPECT_GT(stats.removed_records, 0u);
    const uint64_t forms_before = stats.forms;

    /* Forms that only the old texts held count as forms until their postings
     * are purged, but their links count as stale already. */
    EXPECT_GT(stats.stale_lemma_links, 0u);
    const uint64_t lemma_keys_before = stats.lemma_keys;

    varnu::lorvi::CompactReport report;
    ASSERT_EQ(varnu::lorvi::compactIndex(*index, &report), LORVI_OK);
    EXPECT_EQ(report.purged_records, stats.removed_records);
    EXPECT_EQ(report.purged_lemma_links, stats.stale_lemma_links);
    /* The compaction also moved the postings into segments, which take
     * pages of their own beside the emptied hash of forms. */
    EXPECT_LE(report.bytes_after, report.bytes_before + 4 * 4096);
    ASSERT_EQ(varnu::lorvi::indexStats(*index, &stats), LORVI_OK);
    EXPECT_EQ(stats.documents, 6u);
    EXPECT_EQ(stats.removed_identifiers, 0u);
    EXPECT_EQ(stats.removed_records, 0u);
    EXPECT_EQ(stats.stale_lemma_links, 0u);
    EXPECT_EQ(stats.lemma_keys, lemma_keys_before);
    EXPECT_LT(stats.forms, forms_before); /* forms only the old texts held are gone */
    EXPECT_EQ(answers_of(*index), before);

    uint64_t refiled = 0;
    ASSERT_EQ(varnu::lorvi::rebuildIndex(*index, &refiled), LORVI_OK);
    EXPECT_EQ(refiled, 6u);
    EXPECT_EQ(answers_of(*index), before);
    index.reset();
    index = open();
    EXPECT_EQ(answers_of(*index), before);
    ASSERT_EQ(varnu::lorvi::indexStats(*index, &stats), LORVI_OK);
    EXPECT_EQ(stats.documents, 6u);
    EXPECT_EQ(stats.removed_records, 0u);
    EXPECT_EQ(stats.last_identifier, 16u);
}

/* What stats count after removals is what an index of the remaining
 * documents filed afresh holds: the lemma keys of forms no document holds
 * any more do not count, and compaction deletes their links, reporting as
 * many records and links as stats counted; a rebuild ends the same way. An
 * index whose every document was removed counts no lemma key at all. */
TEST_F(LifecycleTest, StatsAfterRemovalAreThoseOfAFreshIndexOfTheRest)
{
    const std::vector<std::string> words = vocabulary();
    const struct {
        const char* name;
        int kept_every; /* document n stays when n % kept_every == 0; 0: none stays */
    } cases[] = {{"a third removed", 3}, {"every other removed", 2}, {"all removed", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string removed_dir = (scratch_.path / (std::string(c.name) + " removed")).string();
        const std::string fresh_dir = (scratch_.path / (std::string(c.name) + " fresh")).string();
        std::mt19937 random(7);
        std::map<std::string, std::string> texts;
        for (int n = 0; n < 60; ++n)
            texts[reliability::document_url("stats", n)] =
                random_text(random, words) + " " + reliability::own_word(n); /* a form of its own */
        {
            std::unique_ptr<Lorvi> index(Lorvi::createInstance(removed_dir.c_str()));
            ASSERT_EQ(index->error(), 0);
            for (const auto& [url, text] : texts)
                ASSERT_EQ(index->index(url.c_str(), text.c_str(), "text/plain"), 0);
        } /* closing files the trigram postings into a segment */
        std::map<std::string, std::string> live;
        std::unique_ptr<Lorvi> index(Lorvi::createInstance(removed_dir.c_str()));
        int n = 0;
        for (const auto& [url, text] : texts) {
            if (c.kept_every != 0 && n++ % c.kept_every == 0)
                live[url] = text;
            else
                ASSERT_EQ(index->remove(url.c_str()), LORVI_OK);
        }
        std::unique_ptr<Lorvi> fresh(Lorvi::createInstance(fresh_dir.c_str()));
        for (const auto& [url, text] : live)
            ASSERT_EQ(fresh->index(url.c_str(), text.c_str(), "text/plain"), 0);
        varnu::lorvi::IndexStats expected, stats;
        ASSERT_EQ(varnu::lorvi::indexStats(*fresh, &expected), LORVI_OK);
        EXPECT_EQ(expected.stale_lemma_links, 0u);
        EXPECT_EQ(expected.lemma_keys == 0, live.empty());

        ASSERT_EQ(varnu::lorvi::indexStats(*index, &stats), LORVI_OK);
        EXPECT_EQ(stats.documents, live.size());
        EXPECT_EQ(stats.forms, expected.forms);
        EXPECT_EQ(stats.lemma_keys, expected.lemma_keys);
        EXPECT_GT(stats.stale_lemma_links, 0u);
        EXPECT_GT(stats.removed_records, 0u); /* trigram postings in the segment */

        varnu::lorvi::CompactReport report;
        ASSERT_EQ(varnu::lorvi::compactIndex(*index, &report), LORVI_OK);
        EXPECT_EQ(report.purged_records, stats.removed_records);
        EXPECT_EQ(report.purged_lemma_links, stats.stale_lemma_links);
        const uint64_t lemma_keys = stats.lemma_keys;
        ASSERT_EQ(varnu::lorvi::indexStats(*index, &stats), LORVI_OK);
        EXPECT_EQ(stats.removed_records, 0u);
        EXPECT_EQ(stats.stale_lemma_links, 0u);
        EXPECT_EQ(stats.lemma_keys, lemma_keys);

        uint64_t refiled = 0;
        ASSERT_EQ(varnu::lorvi::rebuildIndex(*index, &refiled), LORVI_OK);
        EXPECT_EQ(refiled, live.size());
        ASSERT_EQ(varnu::lorvi::indexStats(*index, &stats), LORVI_OK);
        EXPECT_EQ(stats.forms, expected.forms);
        EXPECT_EQ(stats.lemma_keys, expected.lemma_keys);
        EXPECT_EQ(stats.removed_records, 0u);
        EXPECT_EQ(stats.stale_lemma_links, 0u);
        index.reset();
        fresh.reset();
        RawStore raw(removed_dir);
        expect_exactly_live_links(raw, live);
        RawStore raw_fresh(fresh_dir);
        EXPECT_EQ(lemma_links(raw.store), lemma_links(raw_fresh.store));
    }
}

/* When a compaction (of another process, or its own) has deleted the links
 * of forms that no document held any more, a writer must file them again
 * with its next documents, or those forms could never be found through their
 * lemma. Both ways of filing: one document at a time, and a batch. */
TEST_F(LifecycleTest, AWriterFilesAgainTheLinksACompactionDeleted)
{
    const struct {
        const char* name;
        bool other_process;
        bool batch;
    } cases[] = {{"another process, one at a time", true, false},
                 {"another process, a batch", true, true},
                 {"the writer itself, one at a time", false, false},
                 {"the writer itself, a batch", false, true}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string directory = (scratch_.path / ("writer" + std::to_string(n++))).string();
        std::unique_ptr<Lorvi> writer(Lorvi::createInstance(directory.c_str()));
        ASSERT_EQ(writer->error(), 0);
        ASSERT_EQ(writer->index("first", "Mendian etxe bat dago.", "text/plain"), 0);
        ASSERT_EQ(writer->remove("first"), LORVI_OK);
        auto compact = [](Lorvi& index) {
            varnu::lorvi::CompactReport report;
            if (varnu::lorvi::compactIndex(index, &report) != LORVI_OK)
                return 1;
            return report.purged_lemma_links > 0 ? 0 : 2;
        };
        if (c.other_process) {
            const reliability::ChildOutcome compacted = reliability::run_limited(
                [&] {
                    std::unique_ptr<Lorvi> other(Lorvi::createInstance(directory.c_str()));
                    return !other || other->error() != 0 ? 3 : compact(*other);
                },
                60);
            ASSERT_TRUE(compacted.ok()) << compacted.describe();
        } else {
            ASSERT_EQ(compact(*writer), 0);
        }
        if (c.batch) {
            varnu::lorvi::IndexBatch filing(*writer);
            ASSERT_EQ(filing.status(), LORVI_OK);
            ASSERT_EQ(writer->index("second", "Mendian etxe berri bat dago.", "text/plain"), 0);
            ASSERT_EQ(filing.commit(), LORVI_OK);
        } else {
            ASSERT_EQ(writer->index("second", "Mendian etxe berri bat dago.", "text/plain"), 0);
        }
        for (const char* query : {"mendi", "etxe", "berri", "mendian"})
            EXPECT_EQ(reliability::search(*writer, query), std::vector<std::string>{"second"}) << query;
        varnu::lorvi::IndexStats stats;
        ASSERT_EQ(varnu::lorvi::indexStats(*writer, &stats), LORVI_OK);
        EXPECT_EQ(stats.stale_lemma_links, 0u);
    }
}

} // namespace

/* An index written by the library before the parts of hyphenated compounds
 * were forms of their own: it holds the compounds alone, and a part found
 * them through links of the whole compound under each part's keys, which this
 * version no longer files. Its first open files the lemma links again and
 * posts the parts, so that the records are exactly those that filing the
 * texts now makes; every query answers as before; removing a document then
 * takes its part postings with it. */
TEST_F(LifecycleTest, IndexesFromBeforePartFormsGetTheirPartsOnTheFirstOpen)
{
    std::map<std::string, std::string> live = {
        {"koadroa", "Ireki elkarrizketa-koadroa eta sakatu F5 tekla."},
        {"letra", "Aldatu letra-tipoa testu osoan."},
        {"letra-tipo-apart", "Letra handia eta tipo berria."},
        {"datu-taula", "Sortu datu-taulak 2024an."},
        {"taula", "Taula bat eta zutabe bat."},
        {"datu-taula-berria", "Datu-taula berria: datu-taulak eta Datu-Taulak, datuak ere bai."},
        {"aukera", "Aukeratu letra-tipo-aukera zerrendan."},
    };
    ASSERT_TRUE(fs::create_directory(directory_));
    const fs::path data = fs::path(LORVI_SOURCE_DIR) / "store/tests/data";
    ASSERT_TRUE(gunzip(data / "store_before_part_forms.index.gz", fs::path(directory_) / "lorvi.index"));
    ASSERT_TRUE(gunzip(data / "store_before_part_forms.log.gz", fs::path(directory_) / "log.0000000001"));
    /* What the earlier version answered over this index. */
    const struct {
        const char* query;
        std::vector<std::string> urls;
    } answered[] = {
        {"taula", {"datu-taula", "taula", "datu-taula-berria"}},
        {"datu", {"datu-taula", "datu-taula-berria"}},
        {"koadro", {"koadroa"}},
        {"elkarrizketa", {"koadroa"}},
        {"tipo", {"letra", "letra-tipo-apart", "aukera"}},
        {"aukera", {"aukera"}},
        {"datu-taula", {"datu-taula", "datu-taula-berria"}},
        {"letra-tipo", {"letra"}},
        {"\"ireki koadro\"", {"koadroa"}},
        {"\"sortu taula\"", {"datu-taula"}},
        {"tau*", {"taula"}},
        {"koadro*", {}},
    };
    {
        auto index = open();
        ASSERT_EQ(index->error(), 0);
        for (const auto& a : answered)
            EXPECT_EQ(reliability::search(*index, a.query), a.urls) << a.query;
    }
    {
        RawStore raw(directory_);
        ASSERT_NE(raw.lemmatizer, nullptr);
        expect_exactly_live_records(raw, live);
        for (const char* word : {"taula", "datu", "koadro", "tipo", "aukera", "datu-taula"}) {
            const auto expected = std::find_if(std::begin(answered), std::end(answered),
                                               [&](const auto& a) { return std::string(a.query) == word; });
            std::vector<std::string> urls = raw.answer(word); /* in identifier order, as the index */
            EXPECT_EQ(urls, expected->urls) << word;
        }
    }
    {
        auto index = open();
        ASSERT_EQ(index->remove("datu-taula-berria"), LORVI_OK);
        live.erase("datu-taula-berria");
        EXPECT_EQ(reliability::search(*index, "taula"), (std::vector<std::string>{"datu-taula", "taula"}));
        EXPECT_EQ(reliability::search(*index, "datu"), std::vector<std::string>{"datu-taula"});
    }
    RawStore raw(directory_);
    expect_exactly_live_records(raw, live);
}
