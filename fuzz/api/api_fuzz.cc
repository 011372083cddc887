/* api_fuzz.cc: drives the public interface as a host program would, with
 * arbitrary input: one document (URL, text, MIME type chosen by the first
 * byte) is indexed into a scratch index, then a query is looked up. Input
 * layout: MIME selector byte, then URL, text and query separated by NUL
 * bytes. Checks: index answers 0 or 2; a plain-text document that indexed
 * is found by each of its first few letter-only words, each asked for as the
 * query reader reads one word (quoted when it alone is an operator, such as
 * "OR"); every URL a lookup
 * returns belongs to a document given to the index. The index is rebuilt
 * every few thousand inputs so that it stays small. */
#include <glib.h>
#include <glib/gstdio.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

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

const char* const kMimeTypes[] = {
    "text/plain", "text/html", "TEXT/HTML; charset=utf-8", "text/plain;charset=latin1",
    "application/pdf", "", nullptr, "text/htm",
};
const size_t kMimeCount = sizeof kMimeTypes / sizeof kMimeTypes[0];
const int kInputsPerIndex = 2000;
const int kCheckedWords = 3;

/* The part of a URL that lookups give back: up to its first '|'. */
std::string returned_url(const std::string& url)
{
    return url.substr(0, url.find('|'));
}

void remove_directory(const char* dir)
{
    if (GDir* d = g_dir_open(dir, 0, nullptr)) {
        while (const char* name = g_dir_read_name(d)) {
            char* file = g_build_filename(dir, name, nullptr);
            g_remove(file);
            g_free(file);
        }
        g_dir_close(d);
    }
    g_rmdir(dir);
}

struct Fixture {
    char* root = nullptr;
    char* dir = nullptr;
    std::unique_ptr<varnu::lorvi::Lorvi> index;
    std::set<std::string> given_urls;
    int inputs = 0;

    Fixture()
    {
        root = g_dir_make_tmp("fuzz_api_XXXXXX", nullptr);
        check(root != nullptr);
        dir = g_build_filename(root, "index", nullptr);
        reopen();
    }
    ~Fixture()
    {
        index.reset();
        remove_directory(dir);
        g_rmdir(root);
        g_free(dir);
        g_free(root);
    }
    void reopen()
    {
        index.reset();
        remove_directory(dir);
        given_urls.clear();
        index.reset(varnu::lorvi::Lorvi::createInstance(dir));
        check(index && index->error() == 0);
    }
};

/* The next NUL-terminated field of the input, or the rest of it. */
std::string take_field(const uint8_t*& p, const uint8_t* end)
{
    const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
    const uint8_t* stop = nul != nullptr ? nul : end;
    std::string field(reinterpret_cast<const char*>(p), static_cast<size_t>(stop - p));
    p = nul != nullptr ? nul + 1 : end;
    return field;
}

std::vector<std::string> lookup(varnu::lorvi::Lorvi& index, const std::string& query)
{
    std::vector<std::string> urls;
    std::unique_ptr<varnu::lorvi::ResultIterator> it(index.lookup(query.c_str()));
    check(it != nullptr);
    while (const char* url = it->next())
        urls.emplace_back(url);
    check(it->next() == nullptr);
    return urls;
}

/* Up to kCheckedWords words of the text, as the indexer's word finder sees
 * them, that are plain ASCII letters and short enough to be read back. */
std::vector<std::string> letter_words(const std::string& text)
{
    std::vector<std::string> words;
    articledb_util_word_source* source =
        articledb_util_word_source_new(text.c_str(), static_cast<gint32>(text.size()));
    const char* word = nullptr;
    gint32 length = 0;
    while (words.size() < static_cast<size_t>(kCheckedWords) &&
           articledb_util_next_word(source, &word, &length) == 1) {
        bool letters = length > 0 && length <= 64;
        for (gint32 i = 0; letters && i < length; ++i)
            letters = g_ascii_isalpha(word[i]);
        if (letters)
            words.emplace_back(word, static_cast<size_t>(length));
    }
    articledb_util_word_source_free(source);
    return words;
}

/* A query that asks for exactly the one word: the word itself, or the word
 * quoted when the query reader reads it otherwise (an operator). Every word
 * that a document holds can be asked for, so one of the two must do. */
std::string one_word_query(const std::string& word)
{
    for (const std::string& query : {word, '"' + word + '"'}) {
        varnu_query_node* root = varnu_query_parse(query.c_str(), nullptr);
        const bool one_word = root != nullptr && root->kind == VARNU_QUERY_WORD && root->word == word;
        varnu_query_free(root);
        if (one_word)
            return query;
    }
    std::fprintf(stderr, "no query asks for the word '%s' alone\n", word.c_str());
    check(false);
    return word;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Fixture fixture;
    if (size == 0)
        return 0;
    if (++fixture.inputs % kInputsPerIndex == 0)
        fixture.reopen();

    const char* mime = kMimeTypes[data[0] % kMimeCount];
    const uint8_t* p = data + 1;
    const uint8_t* end = data + size;
    const std::string url = take_field(p, end);
    const std::string text = take_field(p, end);
    const std::string query = take_field(p, end);

    fixture.given_urls.insert(returned_url(url));
    const int status = fixture.index->index(url.c_str(), text.c_str(), mime);
    check(status == 0 || status == 2);
    check(fixture.index->error() == 0);

    if (status == 0 && mime != nullptr && g_ascii_strncasecmp(mime, "text/plain", 10) == 0) {
        for (const std::string& word : letter_words(text)) {
            std::vector<std::string> urls = lookup(*fixture.index, one_word_query(word));
            bool found = false;
            for (const std::string& u : urls)
                found = found || u == returned_url(url);
            if (!found)
                std::fprintf(stderr, "word '%s' of '%s' not found (%zu other results)\n", word.c_str(),
                             url.c_str(), urls.size());
            check(found);
        }
    }
    for (const std::string& u : lookup(*fixture.index, query))
        check(fixture.given_urls.count(u) > 0);
    return 0;
}
