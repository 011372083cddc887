/* query_reference_test.cc: the answers of lookup() against a plain reference
 * evaluation over the same store. Generated Basque-like documents are
 * indexed through the public interface; every query of the benchmark list
 * and of the other tests, every word of the generated vocabulary alone and
 * in pairs, and queries with every operator are then answered by the library
 * and by the reference, which reads urldb record by record and the forms of
 * every stored text, with their lemma keys, into std::set and combines them
 * with set algebra; a prefix takes every form filed that begins with it, and a phrase
 * is checked by brute force
 * against the lemma keys of every word (or compound part) of every stored
 * text. Both must give
 * the same URLs in the same order. */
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

#include <zlib.h>

#include <map>

#include "store/articledb.h"
#include "lemmatizer/lemmatizer.h"
#include "query/varnu_query.h"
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
        /* Now and then a compound of two stems, a name with a tilde, a number. */
        if (random() % 11 == 0) {
            text += std::string(" ") + kStems[random() % std::size(kStems)] + "-" +
                    words[static_cast<size_t>(skew * static_cast<double>(words.size()))];
        } else if (random() % 29 == 0) {
            text += std::string(" Iru\xc3\xb1") + kEndings[random() % std::size(kEndings)];
        } else if (random() % 31 == 0) {
            text += random() % 2 == 0 ? " 2024" : " F5";
        }
    }
    return text;
}

/* Lowers ASCII capitals and Latin-1 capitals in UTF-8, for prefixes. */
std::string folded(const std::string& text)
{
    std::string out = text;
    for (size_t i = 0; i < out.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(out[i]);
        if (c >= 'A' && c <= 'Z')
            out[i] = static_cast<char>(c + 32);
        else if (i > 0 && static_cast<unsigned char>(out[i - 1]) == 0xC3 && c >= 0x80 && c <= 0x9E && c != 0x97)
            out[i] = static_cast<char>(c + 32);
    }
    return out;
}

std::string key_of(Lemmatizer* lemmatizer, const std::string& word)
{
    GList* lemmas = lemmatizer_lemmas(lemmatizer, word.data(), static_cast<int>(word.size()));
    const std::string key = lemmas != nullptr ? static_cast<const char*>(lemmas->data) : word;
    lemmatizer_free_lemmas(lemmas);
    return key;
}

guint64 id_of(const std::string& value)
{
    guint64 id = 0;
    EXPECT_EQ(value.size(), sizeof id);
    std::memcpy(&id, value.data(), std::min(value.size(), sizeof id));
    return id;
}

/* The plain evaluation of parsed queries over one store. */
class Reference {
public:
    Reference(ArticleStore* store, DB_TXN* txn, Lemmatizer* lemmatizer)
        : store_(store), txn_(txn), lemmatizer_(lemmatizer)
    {
        read_texts();
    }

    /* The answer of query, read forgivingly as lookup() reads it: the URL of
     * each matching document in identifier order, skipping replaced
     * documents; nothing for a query past a bound. */
    std::vector<std::string> answer(const std::string& query)
    {
        varnu_query_node* root = varnu_query_read(query.c_str(), VARNU_QUERY_FORGIVING, nullptr);
        if (root == nullptr)
            return {};
        const std::set<guint64> matches = evaluate(root);
        varnu_query_free(root);
        std::vector<std::string> urls;
        for (guint64 id : matches) {
            DBT key;
            articledb_dbt_buffer(&key, &id, sizeof id);
            key.size = sizeof id;
            DBT data = DBT();
            data.flags = DB_DBT_MALLOC;
            if (store_->urldb->get(store_->urldb, txn_, &key, &data, 0) != 0)
                continue; /* replaced by a later document with the same URL */
            std::string record(static_cast<const char*>(data.data), data.size);
            std::free(data.data);
            const size_t bar = record.find('|');
            if (bar != std::string::npos)
                urls.push_back(record.substr(0, bar));
        }
        return urls;
    }

    size_t texts() const { return texts_.size(); }

private:
    /* Every stored text as the index keys of each of its words, in order. */
    void read_texts()
    {
        DBC* cursor = nullptr;
        ASSERT_EQ(store_->txtdb->cursor(store_->txtdb, txn_, &cursor, 0), 0);
        DBT k = DBT(), v = DBT();
        k.flags = DB_DBT_MALLOC;
        v.flags = DB_DBT_MALLOC;
        while (cursor->get(cursor, &k, &v, DB_NEXT) == 0) {
            const guint64 id = id_of(std::string(static_cast<const char*>(k.data), k.size));
            guint32 length = 0;
            std::memcpy(&length, v.data, 4);
            std::string text(length, '\0');
            uLongf out = length;
            EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(text.data()), &out,
                                 static_cast<const Bytef*>(v.data) + 4, v.size - 4), Z_OK);
            std::free(k.data);
            std::free(v.data);
            std::vector<Token> sequence;
            articledb_util_word_source* source = articledb_util_word_source_new(text.data(), static_cast<gint32>(text.size()));
            const char* word = nullptr;
            gint32 word_length = 0;
            while (articledb_util_next_word(source, &word, &word_length) == 1) {
                const std::string form(word, static_cast<size_t>(word_length));
                for (const std::string& filed : filed_forms(form)) {
                    postings_[filed].insert(id);
                    for (const std::string& key : filed_keys(filed))
                        key_postings_[key].insert(id);
                }
                Token token{&index_keys(form), {}};
                if (form.find('-') != std::string::npos) {
                    for (size_t start = 0; start <= form.size();) {
                        const size_t stop = std::min(form.find('-', start), form.size());
                        token.parts.push_back(key_of(lemmatizer_, form.substr(start, stop - start)));
                        start = stop + 1;
                    }
                }
                sequence.push_back(token);
            }
            articledb_util_word_source_free(source);
            texts_.emplace_back(id, std::move(sequence));
        }
        cursor->close(cursor);
    }

    /* The forms the index files for a word of a text: the word, and for a
     * compound its parts as forms of their own: the first as written, each
     * later one behind the part mark. */
    static std::vector<std::string> filed_forms(const std::string& form)
    {
        std::vector<std::string> filed{form};
        if (form.find('-') != std::string::npos) {
            std::string mark;
            for (size_t start = 0, stop; start < form.size(); start = stop + 1) {
                stop = std::min(form.find('-', start), form.size());
                filed.push_back(mark + form.substr(start, stop - start));
                mark.assign(1, static_cast<char>(LEMMATIZER_PART_MARK));
            }
        }
        return filed;
    }

    /* The lemma keys the index files one filed form under. */
    const std::vector<std::string>& filed_keys(const std::string& filed)
    {
        auto found = filed_keys_.find(filed);
        if (found != filed_keys_.end())
            return found->second;
        std::vector<std::string> keys;
        GList* lemmas = lemmatizer_index_lemmas(lemmatizer_, filed.data(), static_cast<int>(filed.size()));
        for (GList* l = lemmas; l != nullptr; l = l->next)
            keys.emplace_back(static_cast<const char*>(l->data));
        lemmatizer_free_lemmas(lemmas);
        return filed_keys_.emplace(filed, std::move(keys)).first->second;
    }

    const std::set<std::string>& index_keys(const std::string& form)
    {
        auto found = keys_.find(form);
        if (found != keys_.end())
            return found->second;
        /* A compound is found by its own keys and by those of its parts. */
        std::set<std::string> keys;
        for (const std::string& word : filed_forms(form)) {
            GList* lemmas = lemmatizer_index_lemmas(lemmatizer_, word.data(), static_cast<int>(word.size()));
            for (GList* l = lemmas; l != nullptr; l = l->next)
                keys.insert(static_cast<const char*>(l->data));
            lemmatizer_free_lemmas(lemmas);
        }
        return keys_.emplace(form, std::move(keys)).first->second;
    }

    /* A word of a stored text: its index keys and, for a hyphenated compound,
     * the key that a query gives each of its parts. */
    struct Token {
        const std::set<std::string>* keys;
        std::vector<std::string> parts;
    };

    /* Whether keys[i..] stand in sequence from unit (t, part) on, a unit being
     * a whole word (part -1) or one part of a compound: after a whole word, or
     * a compound's last part, comes the next word, whole or its first part;
     * after any other part, the compound's next part. */
    static bool phrase_from(const std::vector<Token>& sequence, const std::vector<std::string>& keys, size_t i,
                            size_t t, int part)
    {
        const Token& token = sequence[t];
        if (!(part < 0 ? token.keys->contains(keys[i]) : token.parts[static_cast<size_t>(part)] == keys[i]))
            return false;
        if (i + 1 == keys.size())
            return true;
        if (part >= 0 && static_cast<size_t>(part) + 1 < token.parts.size())
            return phrase_from(sequence, keys, i + 1, t, part + 1);
        if (t + 1 == sequence.size())
            return false;
        return phrase_from(sequence, keys, i + 1, t + 1, -1) ||
               (!sequence[t + 1].parts.empty() && phrase_from(sequence, keys, i + 1, t + 1, 0));
    }

    std::set<guint64> evaluate(const varnu_query_node* node)
    {
        std::set<guint64> out;
        switch (node->kind) {
        case VARNU_QUERY_WORD:
            if (auto found = key_postings_.find(key_of(lemmatizer_, node->word)); found != key_postings_.end())
                out.insert(found->second.begin(), found->second.end());
            break;
        case VARNU_QUERY_PREFIX: {
            const std::string start = folded(node->word);
            for (const auto& [form, ids] : postings_)
                if (folded(form).compare(0, start.size(), start) == 0 && form.size() >= start.size())
                    out.insert(ids.begin(), ids.end());
            break;
        }
        case VARNU_QUERY_PHRASE: {
            std::vector<std::string> keys;
            for (const varnu_query_node* child : node->children)
                keys.push_back(key_of(lemmatizer_, child->word));
            for (const auto& [id, sequence] : texts_) {
                bool found = false;
                for (size_t t = 0; t < sequence.size() && !found; ++t) {
                    found = phrase_from(sequence, keys, 0, t, -1);
                    for (int k = 0; k < static_cast<int>(sequence[t].parts.size()) && !found; ++k)
                        found = phrase_from(sequence, keys, 0, t, k);
                }
                if (found)
                    out.insert(id);
            }
            break;
        }
        case VARNU_QUERY_NOTHING:
            break;
        case VARNU_QUERY_OR:
            for (const varnu_query_node* child : node->children) {
                const std::set<guint64> side = evaluate(child);
                out.insert(side.begin(), side.end());
            }
            break;
        case VARNU_QUERY_AND: {
            bool first = true;
            for (const varnu_query_node* child : node->children) {
                if (child->kind == VARNU_QUERY_NOT)
                    continue;
                const std::set<guint64> side = evaluate(child);
                if (first) {
                    out = side;
                    first = false;
                    continue;
                }
                std::set<guint64> both;
                std::set_intersection(out.begin(), out.end(), side.begin(), side.end(),
                                      std::inserter(both, both.end()));
                out.swap(both);
            }
            for (const varnu_query_node* child : node->children) {
                if (child->kind != VARNU_QUERY_NOT)
                    continue;
                for (guint64 id : evaluate(child->children[0]))
                    out.erase(id);
            }
            break;
        }
        case VARNU_QUERY_NOT:
            ADD_FAILURE() << "NOT outside AND";
            break;
        }
        return out;
    }

    ArticleStore* store_;
    DB_TXN* txn_;
    Lemmatizer* lemmatizer_;
    std::map<std::string, std::set<std::string>> keys_;
    /* Every form filed, with the documents whose stored texts hold it; every
     * lemma key of those forms, with the same. */
    std::map<std::string, std::set<guint64>> postings_;
    std::map<std::string, std::set<guint64>> key_postings_;
    std::map<std::string, std::vector<std::string>> filed_keys_;
    std::vector<std::pair<guint64, std::vector<Token>>> texts_;
};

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
    /* Every operator alone and combined; names with a tilde, compounds, numbers. */
    for (const char* q : {"taula OR zutabe", "taula -zutabe", "taula zutabe", "tau*", "TAU*", "etxe*",
                          "\"etxe liburu\"", "\"liburu etxe\"", "\"dokumentu hau\"", "\"hau dokumentu\"",
                          "(etxe OR liburu) -itsaso", "(etxe OR liburu) (itsaso OR leiho)",
                          "dokumentu -(etxe OR liburu OR itsaso)", "dokumentu -\"dokumentu hau\"",
                          "\"dokumentu hau\" -tau*", "taula OR \"etxe liburu\" OR zut*", "gelaxka -gel*",
                          "Iru\xc3\xb1" "ea", "IRU\xc3\x91" "EAN", "iru\xc3\xb1*", "2024", "F5", "f5 OR 2024 -etxe",
                          "datu-taula", "datu", "taula-datu*", "\"datu-taula etxe\"", "\"etxe -taula\"",
                          "\"datu taula\"", "\"taula datu\"", "\"etxe datu taula\"", "\"taula etxe\"",
                          "(dokumentu", "-etxe", "a OR", "\"etxe"})
        queries.emplace_back(q);
    /* Phrases of two and three words: each vocabulary word before others. */
    for (size_t i = 0; i < words.size(); i += 3) {
        queries.push_back("\"" + words[i] + " " + words[(i * 5 + 1) % words.size()] + "\"");
        queries.push_back("\"" + words[(i * 11) % words.size()] + " " + words[i] + " " +
                          words[(i * 3 + 2) % words.size()] + "\"");
        queries.push_back(words[i] + " -" + words[(i * 13 + 5) % words.size()]);
        queries.push_back(words[i].substr(0, 4) + "* OR " + words[(i * 17 + 1) % words.size()]);
    }
    return queries;
}

/* Phrases that stand in the generated documents: two and three words taken
 * from the texts, so that phrase answers are not all empty. */
void add_phrases_from_documents(const std::vector<std::string>& words, std::vector<std::string>* queries)
{
    for (int n = 0; n < 400; n += 7) {
        std::vector<std::string> text_words;
        const std::string text = document_text(n, words);
        articledb_util_word_source* source =
            articledb_util_word_source_new(text.data(), static_cast<gint32>(text.size()));
        const char* word = nullptr;
        gint32 length = 0;
        while (articledb_util_next_word(source, &word, &length) == 1)
            text_words.emplace_back(word, static_cast<size_t>(length));
        articledb_util_word_source_free(source);
        if (text_words.size() < 5)
            continue;
        queries->push_back("\"" + text_words[2] + " " + text_words[3] + "\"");
        queries->push_back("\"" + text_words[3] + " " + text_words[4] + " " + text_words[5 % text_words.size()] + "\"");
        queries->push_back("\"" + text_words[4] + " " + text_words[2] + "\"");
    }
}

TEST(QueryReferenceTest, LookupAnswersAsThePlainEvaluationDoes)
{
    ScratchDir scratch("query_reference_XXXXXX");
    ASSERT_FALSE(scratch.path.empty());
    const std::string directory = (scratch.path / "index").string();
    const std::vector<std::string> words = vocabulary();
    std::vector<std::string> queries = all_queries(words);
    add_phrases_from_documents(words, &queries);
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
    size_t nonempty_phrases = 0;
    {
        Reference reference(store, txn, lemmatizer);
        EXPECT_GT(reference.texts(), static_cast<size_t>(kDocuments) * 8 / 10) << "replaced texts are gone";
        for (size_t i = 0; i < queries.size(); ++i) {
            SCOPED_TRACE("query '" + queries[i] + "'");
            EXPECT_EQ(answers[i], reference.answer(queries[i]));
            nonempty += answers[i].empty() ? 0 : 1;
            largest = std::max(largest, answers[i].size());
            if (queries[i][0] == '"' && !answers[i].empty())
                nonempty_phrases++;
        }
    }
    EXPECT_GT(nonempty_phrases, 40u) << "phrases that stand in the documents are found";
    EXPECT_EQ(articledb_read_end(txn), 0);
    lemmatizer_free(lemmatizer);
    EXPECT_EQ(articledb_close(store), 0);
    /* The comparison means something only if the answers are not all empty
     * and some are long enough to take several bulk reads per form. */
    EXPECT_GT(nonempty, queries.size() / 2);
    EXPECT_GT(largest, 1100u);
}

} // namespace
