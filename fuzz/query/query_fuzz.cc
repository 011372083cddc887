/* query_fuzz.cc: looks arbitrary query strings up in a small index built once
 * per process, and checks every answer against an oracle made from the same
 * lemmatizer: the query is split into runs of ASCII letters, each run takes
 * its first lemma key, and a document matches when every key is among the
 * keys of its words. Results must come in indexing order. */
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

/* Documents of plain letter words, so that their words are exactly their
 * runs of letters; several share lemma keys through different forms. */
const char* const kDocuments[] = {
    "Etxea handia da eta etxean bizi gara",
    "Mendian elurra dago, mendia zuri dago",
    "Etxeko atea irekita dago",
    "Gizona eta emakumea etxera doaz",
    "Txakurra eta katua lagunak dira",
    "Ura edan dute mendiko iturrian",
    "Liburua irakurri du gizonak",
    "Emakumeak liburuak idazten ditu etxean",
};
const size_t kDocumentCount = sizeof kDocuments / sizeof kDocuments[0];

/* Splits text into runs of ASCII letters, as the query splitter does. */
std::vector<std::string> letter_runs(const std::string& text)
{
    std::vector<std::string> runs;
    size_t i = 0;
    while (i < text.size()) {
        if (!g_ascii_isalpha(text[i])) {
            ++i;
            continue;
        }
        size_t start = i;
        while (i < text.size() && g_ascii_isalpha(text[i]))
            ++i;
        runs.push_back(text.substr(start, i - start));
    }
    return runs;
}

struct Fixture {
    char* root = nullptr;
    std::unique_ptr<varnu::lorvi::Lorvi> index;
    Lemmatizer* lemmatizer = nullptr;
    std::vector<std::set<std::string>> document_keys;  /* every key of every word */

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
            std::set<std::string> keys;
            for (const std::string& word : letter_runs(kDocuments[d])) {
                GList* lemmas = lemmatizer_index_lemmas(lemmatizer, word.data(), static_cast<int>(word.size()));
                for (GList* l = lemmas; l != nullptr; l = l->next)
                    keys.insert(static_cast<const char*>(l->data));
                lemmatizer_free_lemmas(lemmas);
            }
            document_keys.push_back(keys);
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

    /* The URLs the query must yield, in indexing order. */
    std::vector<std::string> expected(const std::string& query)
    {
        std::vector<std::string> keys;
        for (const std::string& word : letter_runs(query)) {
            GList* lemmas = lemmatizer_lemmas(lemmatizer, word.data(), static_cast<int>(word.size()));
            keys.push_back(lemmas != nullptr ? static_cast<const char*>(lemmas->data) : word);
            lemmatizer_free_lemmas(lemmas);
        }
        std::vector<std::string> urls;
        if (keys.empty())
            return urls;
        for (size_t d = 0; d < kDocumentCount; ++d) {
            bool all = true;
            for (const std::string& key : keys)
                all = all && document_keys[d].count(key) > 0;
            if (all)
                urls.push_back("doc" + std::to_string(d));
        }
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
    while (const char* url = it->next())
        found.emplace_back(url);
    check(it->next() == nullptr);
    it.reset();
    check(found == fixture.expected(query));
    return 0;
}
