/* query_fuzz.cc: looks arbitrary query strings up in a small index built once
 * per process, and checks every answer against an oracle made from the same
 * lemmatizer and query parser: a malformed query must give status 2 and no
 * results; otherwise a word matches a document when its first lemma key is
 * among the keys of the document's words, a phrase when those keys follow
 * each other, a prefix when a word of the document begins with it (without
 * case), and AND, OR and NOT combine as sets. Results must come in indexing
 * order. */
#include <glib.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lemmatizer/lemmatizer.h"
#include "query/varnu_query.h"
#include "text/articledb_util.h"
#include "varnu/lorvi.h"

namespace {

/* A failed check names its line before it aborts, so a finding says what broke. */
void check_at(bool condition, int line)
{
    if (condition)
        return;
    std::fprintf(stderr, "check failed at %s:%d\n", __FILE__, line);
    abort();
}
#define check(condition) check_at((condition), __LINE__)

/* Documents whose words share lemma keys through different forms; a name
 * with a tilde, compounds and numbers among them. */
const char* const kDocuments[] = {
    "Etxea handia da eta etxean bizi gara",
    "Mendian elurra dago, mendia zuri dago",
    "Etxeko atea irekita dago 2024an",
    "Gizona eta emakumea etxera doaz Iru\xc3\xb1" "era",
    "Txakurra eta katua lagunak dira",
    "Ura edan dute mendiko iturrian, mendi-etxean",
    "Liburua irakurri du gizonak F5 sakatuta",
    "Emakumeak liburuak idazten ditu etxean eta liburu-dendan",
};
const size_t kDocumentCount = sizeof kDocuments / sizeof kDocuments[0];

/* The words of text by the index's word rule. */
std::vector<std::string> words_of(const std::string& text)
{
    std::vector<std::string> words;
    articledb_util_word_source* source = articledb_util_word_source_new(text.data(), static_cast<gint32>(text.size()));
    const char* word = nullptr;
    gint32 length = 0;
    while (articledb_util_next_word(source, &word, &length) == 1)
        words.emplace_back(word, static_cast<size_t>(length));
    articledb_util_word_source_free(source);
    return words;
}

/* ASCII and Latin-1 capitals lowered, for prefixes. */
std::string folded(std::string text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 'A' && c <= 'Z')
            text[i] = static_cast<char>(c + 32);
        else if (i > 0 && static_cast<unsigned char>(text[i - 1]) == 0xC3 && c >= 0x80 && c <= 0x9E && c != 0x97)
            text[i] = static_cast<char>(c + 32);
    }
    return text;
}

struct Fixture {
    char* root = nullptr;
    std::unique_ptr<varnu::lorvi::Lorvi> index;
    Lemmatizer* lemmatizer = nullptr;
    std::vector<std::vector<std::string>> document_words;
    std::vector<std::vector<std::set<std::string>>> word_keys;  /* every key of every word, in order */

    Fixture()
    {
        root = g_dir_make_tmp("fuzz_query_XXXXXX", nullptr);
        check(root != nullptr);
        char* dir = g_build_filename(root, "index", nullptr);
        index.reset(varnu::lorvi::Lorvi::createInstance(dir));
        g_free(dir);
        check(index && index->error() == 0);

        char* path = g_build_filename(root, "transducer", nullptr);
        check(g_file_set_contents(path, reinterpret_cast<const char*>(lemmatizer_transducer_image),
                                  static_cast<gssize>(lemmatizer_transducer_image_length), nullptr));
        lemmatizer = lemmatizer_create(path);
        g_remove(path);
        g_free(path);
        check(lemmatizer != nullptr);

        for (size_t d = 0; d < kDocumentCount; ++d) {
            std::string url = "doc" + std::to_string(d);
            check(index->index(url.c_str(), kDocuments[d], "text/plain") == 0);
            document_words.push_back(words_of(kDocuments[d]));
            std::vector<std::set<std::string>> keys;
            for (const std::string& word : document_words.back()) {
                /* A compound is found by its own keys and by those of its
                 * parts, filed as forms of their own (later ones marked). */
                std::vector<std::string> filed{word};
                std::string mark;
                for (size_t start = 0, stop; word.find('-') != std::string::npos && start < word.size();
                     start = stop + 1) {
                    stop = std::min(word.find('-', start), word.size());
                    filed.push_back(mark + word.substr(start, stop - start));
                    mark.assign(1, static_cast<char>(LEMMATIZER_PART_MARK));
                }
                keys.emplace_back();
                for (const std::string& form : filed) {
                    GList* lemmas = lemmatizer_index_lemmas(lemmatizer, form.data(), static_cast<int>(form.size()));
                    for (GList* l = lemmas; l != nullptr; l = l->next)
                        keys.back().insert(static_cast<const char*>(l->data));
                    lemmatizer_free_lemmas(lemmas);
                }
            }
            word_keys.push_back(keys);
        }
    }
    ~Fixture()
    {
        index.reset();
        lemmatizer_free(lemmatizer);
        char* dir = g_build_filename(root, "index", nullptr);
        if (GDir* d = g_dir_open(dir, 0, nullptr)) {
            while (const char* name = g_dir_read_name(d)) {
                char* file = g_build_filename(dir, name, nullptr);
                g_remove(file);
                g_free(file);
            }
            g_dir_close(d);
        }
        g_rmdir(dir);
        g_free(dir);
        g_rmdir(root);
        g_free(root);
    }

    std::string key_of(const std::string& word)
    {
        GList* lemmas = lemmatizer_lemmas(lemmatizer, word.data(), static_cast<int>(word.size()));
        const std::string key = lemmas != nullptr ? static_cast<const char*>(lemmas->data) : word;
        lemmatizer_free_lemmas(lemmas);
        return key;
    }

    /* The query keys of the parts of word t of document d; none for a word
     * that is no compound. */
    std::vector<std::string> part_keys(size_t d, size_t t)
    {
        std::vector<std::string> parts;
        const std::string& word = document_words[d][t];
        if (word.find('-') == std::string::npos)
            return parts;
        for (size_t start = 0; start <= word.size();) {
            const size_t stop = std::min(word.find('-', start), word.size());
            parts.push_back(key_of(word.substr(start, stop - start)));
            start = stop + 1;
        }
        return parts;
    }

    /* Whether phrase[i..] stands in document d from unit (t, part) on: a unit
     * is a whole word (part -1) or a part of a compound, which may also be
     * read as its parts one after another. */
    bool phrase_from(size_t d, const std::vector<std::string>& phrase, size_t i, size_t t, int part)
    {
        const std::vector<std::string> parts = part_keys(d, t);
        if (!(part < 0 ? word_keys[d][t].count(phrase[i]) > 0 : parts[static_cast<size_t>(part)] == phrase[i]))
            return false;
        if (i + 1 == phrase.size())
            return true;
        if (part >= 0 && static_cast<size_t>(part) + 1 < parts.size())
            return phrase_from(d, phrase, i + 1, t, part + 1);
        if (t + 1 == word_keys[d].size())
            return false;
        return phrase_from(d, phrase, i + 1, t + 1, -1) ||
               (!part_keys(d, t + 1).empty() && phrase_from(d, phrase, i + 1, t + 1, 0));
    }

    /* Whether document d matches node. */
    bool matches(size_t d, const varnu_query_node* node)
    {
        const std::vector<std::set<std::string>>& keys = word_keys[d];
        switch (node->kind) {
        case VARNU_QUERY_WORD: {
            const std::string key = key_of(node->word);
            for (const auto& word : keys)
                if (word.count(key) > 0)
                    return true;
            return false;
        }
        case VARNU_QUERY_PREFIX: {
            const std::string start = folded(node->word);
            for (const std::string& word : document_words[d])
                if (folded(word).compare(0, start.size(), start) == 0)
                    return true;
            return false;
        }
        case VARNU_QUERY_PHRASE: {
            std::vector<std::string> phrase;
            for (const varnu_query_node* child : node->children)
                phrase.push_back(key_of(child->word));
            for (size_t t = 0; t < keys.size(); ++t) {
                if (phrase_from(d, phrase, 0, t, -1))
                    return true;
                for (int k = 0; k < static_cast<int>(part_keys(d, t).size()); ++k)
                    if (phrase_from(d, phrase, 0, t, k))
                        return true;
            }
            return false;
        }
        case VARNU_QUERY_OR:
            for (const varnu_query_node* child : node->children)
                if (matches(d, child))
                    return true;
            return false;
        case VARNU_QUERY_AND:
            for (const varnu_query_node* child : node->children)
                if (child->kind == VARNU_QUERY_NOT ? matches(d, child->children[0]) : !matches(d, child))
                    return false;
            return true;
        case VARNU_QUERY_NOTHING:
            return false;
        case VARNU_QUERY_NOT:
            break;
        }
        check(false);
        return false;
    }

    /* The URLs the query must yield, read forgivingly as lookup() reads it,
     * in indexing order; none for a query past a bound. */
    std::vector<std::string> expected(const std::string& query)
    {
        std::vector<std::string> urls;
        varnu_query_node* root = varnu_query_read(query.c_str(), VARNU_QUERY_FORGIVING, nullptr);
        if (root == nullptr)
            return urls;
        for (size_t d = 0; d < kDocumentCount; ++d)
            if (matches(d, root))
                urls.push_back("doc" + std::to_string(d));
        varnu_query_free(root);
        return urls;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Fixture fixture;
    /* The query is a C string: it ends at the first NUL. */
    const std::string query(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));

    std::vector<std::string> found;
    std::unique_ptr<varnu::lorvi::ResultIterator> it(fixture.index->lookup(query.c_str()));
    check(it != nullptr);
    lorvi_error error{};
    varnu_query_node* root = varnu_query_read(query.c_str(), VARNU_QUERY_FORGIVING, &error);
    check((root == nullptr) == (it->status() == 2));
    check((root == nullptr) == (std::strlen(it->errorMessage()) > 0));
    /* Only a bound refuses the forgiving reading. */
    check(root != nullptr || error.code == LORVI_ERROR_LIMIT);
    /* A query the strict reading takes reads the same either way, and how a
     * query was read, read strictly, is the same tree. */
    varnu_query_node* strict = varnu_query_parse(query.c_str(), nullptr);
    check(strict == nullptr || (root != nullptr && varnu_query_describe(strict) == varnu_query_describe(root)));
    varnu_query_free(strict);
    if (root != nullptr && root->kind != VARNU_QUERY_NOTHING) {
        varnu_query_node* again = varnu_query_parse(varnu_query_reading(root).c_str(), nullptr);
        check(again != nullptr && varnu_query_describe(again) == varnu_query_describe(root));
        varnu_query_free(again);
    }
    varnu_query_free(root);
    while (const char* url = it->next())
        found.emplace_back(url);
    check(it->next() == nullptr);
    it.reset();
    check(found == fixture.expected(query));
    return 0;
}
