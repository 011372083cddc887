/* query_reference_test.cc: the answers of lookup() against a plain reference
 * evaluation over the same store. Generated Basque-like documents are
 * indexed through the public interface; every query of the benchmark list
 * and of the other tests, and every word of the generated vocabulary alone and
 * in pairs, is then answered by the library and by the reference, which reads
 * lemmadb, formdb and urldb record by record into std::set and intersects
 * them. Both must give the same URLs in the same order. */
#include <gtest/gtest.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "store/articledb.h"
#include "lemmatizer/lemmatizer.h"
#include "reliability_corpus.h"
#include "scratch_dir.h"
#include "varnu/lorvi.h"

namespace {

/* Stems of the benchmark's queries and of common help-page words, and the
 * endings that inflect them, so that lemma keys gather several forms. */
const char* const kStems[] = {
    "fitxategi", "dokumentu", "gelaxka", "taula", "testu", "formatu", "orrialde", "irudi", "letra",
    "errenkada", "zutabe", "diapositiba", "funtzio", "estilo", "inprimatu", "diagrama", "elkarrizketa",
    "gorde", "formula", "txertatu", "tamaina", "aurkezpen", "datu", "base", "etxe", "liburu", "itsaso",
    "amaiera", "leiho", "aukera", "botoi", "menu", "tresna", "barra",
};
const char* const kEndings[] = {"", "a", "ak", "an", "aren", "etan", "ko", "ra", "rekin", "ean", "ek"};

std::vector<std::string> vocabulary()
{
    std::vector<std::string> words;
    for (const char* stem : kStems)
        for (const char* ending : kEndings)
            words.push_back(std::string(stem) + ending);
    return words;
}

/* Document number's text: ten to forty vocabulary words, drawn with a skew so
 * that some forms are in nearly every document (their postings take several
 * bulk reads) and others in few; "dokumentu" is in every one. */
std::string document_text(int number, const std::vector<std::string>& words)
{
    std::mt19937 random(static_cast<unsigned>(number) * 7919u + 1u);
    std::string text = "Dokumentu hau";
    const int length = 10 + static_cast<int>(random() % 31);
    for (int i = 0; i < length; ++i) {
        const double skew = std::pow(static_cast<double>(random() % 10000) / 10000.0, 3.0);
        text += ' ';
        text += words[static_cast<size_t>(skew * static_cast<double>(words.size()))];
        if (random() % 9 == 0)
            text += '.';
    }
    return text;
}

/* The words of a query as lookup() splits it: runs of ASCII letters. */
std::vector<std::string> query_words(const std::string& query)
{
    std::vector<std::string> words;
    std::string word;
    for (char c : query + " ") {
        if (g_ascii_isalpha(c)) {
            word += c;
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    return words;
}

/* Every value filed under key in db, read one record at a time. */
std::vector<std::string> duplicates(DB* db, DB_TXN* txn, const std::string& key)
{
    std::vector<std::string> values;
    DBC* cursor = nullptr;
    EXPECT_EQ(db->cursor(db, txn, &cursor, 0), 0);
    std::string key_copy = key; /* Berkeley DB writes the key back into it */
    DBT k;
    articledb_dbt_buffer(&k, key_copy.data(), static_cast<u_int32_t>(key_copy.size()));
    k.size = k.ulen;
    DBT v = DBT();
    v.flags = DB_DBT_MALLOC;
    for (u_int32_t op = DB_SET; cursor->get(cursor, &k, &v, op) == 0; op = DB_NEXT_DUP) {
        values.emplace_back(static_cast<const char*>(v.data), v.size);
        std::free(v.data);
    }
    cursor->close(cursor);
    return values;
}

/* The answer of query, evaluated the plain way: per word its lemma key, the
 * key's forms, their documents as a set; the intersection of the words; the
 * URL of each document in identifier order, skipping replaced documents. */
std::vector<std::string> reference_answer(ArticleStore* store, DB_TXN* txn, Lemmatizer* lemmatizer,
                                          const std::string& query)
{
    std::vector<std::string> words = query_words(query);
    if (words.empty())
        return {};
    std::set<guint64> matches;
    for (size_t w = 0; w < words.size(); ++w) {
        GList* lemmas = lemmatizer_lemmas(lemmatizer, words[w].data(), static_cast<int>(words[w].size()));
        const std::string key = lemmas != nullptr ? static_cast<const char*>(lemmas->data) : words[w];
        lemmatizer_free_lemmas(lemmas);
        std::set<guint64> documents;
        for (const std::string& form : duplicates(store->lemmadb, txn, key)) {
            for (const std::string& value : duplicates(store->formdb, txn, form)) {
                guint64 id;
                EXPECT_EQ(value.size(), sizeof id);
                std::memcpy(&id, value.data(), sizeof id);
                documents.insert(id);
            }
        }
        if (w == 0) {
            matches = documents;
        } else {
            std::set<guint64> both;
            std::set_intersection(matches.begin(), matches.end(), documents.begin(), documents.end(),
                                  std::inserter(both, both.end()));
            matches.swap(both);
        }
    }
    std::vector<std::string> urls;
    for (guint64 id : matches) {
        DBT key;
        articledb_dbt_buffer(&key, &id, sizeof id);
        key.size = sizeof id;
        DBT data = DBT();
        data.flags = DB_DBT_MALLOC;
        if (store->urldb->get(store->urldb, txn, &key, &data, 0) != 0)
            continue; /* replaced by a later document with the same URL */
        std::string record(static_cast<const char*>(data.data), data.size);
        std::free(data.data);
        const size_t bar = record.find('|');
        if (bar != std::string::npos)
            urls.push_back(record.substr(0, bar));
    }
    return urls;
}

/* The queries of the benchmark list, of the other tests, and of the
 * vocabulary: each word alone and next to a word further down the list. */
std::vector<std::string> all_queries(const std::vector<std::string>& words)
{
    std::vector<std::string> queries;
    std::ifstream list(std::string(LORVI_SOURCE_DIR) + "/bench/engines/queries.txt");
    EXPECT_TRUE(list.good()) << "the benchmark's query list";
    for (std::string line; std::getline(list, line);)
        if (!line.empty() && line[0] != '#')
            queries.push_back(line);
    for (const char* q : {"etxe", "etxea", "ETXEA", "etxe liburu", "etxe 7 etxe", "liburu", "itsaso",
                          "kwzqx", "123", "", "amaiera", "amaieran", "Dokumentu hau", "hau"})
        queries.emplace_back(q);
    for (size_t i = 0; i < words.size(); ++i) {
        queries.push_back(words[i]);
        queries.push_back(words[i] + " " + words[(i * 7 + 3) % words.size()]);
    }
    return queries;
}

TEST(QueryReferenceTest, LookupAnswersAsThePlainEvaluationDoes)
{
    ScratchDir scratch("query_reference_XXXXXX");
    ASSERT_FALSE(scratch.path.empty());
    const std::string directory = (scratch.path / "index").string();
    const std::vector<std::string> words = vocabulary();
    const std::vector<std::string> queries = all_queries(words);
    constexpr int kDocuments = 1300;

    std::vector<std::vector<std::string>> answers;
    {
        std::unique_ptr<varnu::lorvi::Lorvi> index(varnu::lorvi::Lorvi::createInstance(directory.c_str()));
        ASSERT_EQ(index->error(), 0);
        for (int n = 0; n < kDocuments; ++n) {
            /* Every tenth URL comes again later: its first document is replaced. */
            const int url_number = n % 10 == 9 ? n - 9 : n;
            const std::string url = reliability::document_url("ref", url_number) + (n % 13 == 0 ? "|x" : "");
            ASSERT_EQ(index->index(url.c_str(), document_text(n, words).c_str(), "text/plain"), 0) << n;
        }
        for (const std::string& query : queries)
            answers.push_back(reliability::search(*index, query));
    }

    ArticleStore* store = articledb_store_new();
    ASSERT_EQ(articledb_create(store, directory.c_str(), FALSE), 0);
    char* transducer = nullptr;
    {
        GError* error = nullptr;
        int fd = g_file_open_tmp("fst_reference_XXXXXX", &transducer, &error);
        ASSERT_GE(fd, 0);
        FILE* file = fdopen(fd, "wb");
        ASSERT_EQ(std::fwrite(lemmatizer_transducer_image, 1, lemmatizer_transducer_image_length, file),
                  lemmatizer_transducer_image_length);
        std::fclose(file);
    }
    Lemmatizer* lemmatizer = lemmatizer_create(transducer);
    g_remove(transducer);
    g_free(transducer);
    ASSERT_NE(lemmatizer, nullptr);
    DB_TXN* txn = nullptr;
    ASSERT_EQ(articledb_read_begin(store, &txn), 0);
    size_t nonempty = 0;
    size_t largest = 0;
    for (size_t i = 0; i < queries.size(); ++i) {
        SCOPED_TRACE("query \"" + queries[i] + "\"");
        EXPECT_EQ(answers[i], reference_answer(store, txn, lemmatizer, queries[i]));
        nonempty += answers[i].empty() ? 0 : 1;
        largest = std::max(largest, answers[i].size());
    }
    EXPECT_EQ(articledb_read_end(txn), 0);
    lemmatizer_free(lemmatizer);
    EXPECT_EQ(articledb_close(store), 0);
    /* The comparison means something only if the answers are not all empty
     * and some are long enough to take several bulk reads per form. */
    EXPECT_GT(nonempty, queries.size() / 2);
    EXPECT_GT(largest, 1100u);
}

} // namespace
