/* trigram_postings.h: the trigram postings a store answers with, as a set of
 * (key, identifier) pairs, for tests that compare them with what a text
 * should file. */
#ifndef TESTS_SUPPORT_TRIGRAM_POSTINGS_H
#define TESTS_SUPPORT_TRIGRAM_POSTINGS_H

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "store/articledb.h"
#include "store_records.h"

/* Every posting of the store (articledb_trigram_walk), or, with
 * segments_only, every posting its segments hold, removed documents'
 * included. Sets *status to the walk's result. */
inline std::set<std::pair<std::string, guint64>> trigram_postings(ArticleStore* store, int* status,
                                                                  bool segments_only = false)
{
    std::set<std::pair<std::string, guint64>> postings;
    auto collect = [](void* context, const char* key, u_int32_t length, guint64 id) {
        static_cast<std::set<std::pair<std::string, guint64>>*>(context)->emplace(std::string(key, length), id);
        return 0;
    };
    *status = segments_only ? articledb_trigram_segments_walk(store, nullptr, collect, &postings)
                            : articledb_trigram_walk(store, nullptr, articledb_util_next_word, true, collect, &postings);
    return postings;
}

/* Every posting the store's segments answer with, counted as often as it
 * comes: more than trigram_postings(..., true) holds when something was
 * filed twice. Sets *status to the walk's result. */
inline size_t trigram_segment_posting_visits(ArticleStore* store, int* status)
{
    size_t visits = 0;
    *status = articledb_trigram_segments_walk(
        store, nullptr,
        [](void* context, const char*, u_int32_t, guint64) {
            ++*static_cast<size_t*>(context);
            return 0;
        },
        &visits);
    return visits;
}

/* The URL of every document of the store, by identifier. */
inline std::map<guint64, std::string> urls_by_id(ArticleStore* store)
{
    std::map<guint64, std::string> urls;
    for_each_record(store->urldb, [&urls](std::string_view key, std::string_view record) {
        guint64 id = 0;
        if (key.size() == sizeof id) {
            std::memcpy(&id, key.data(), sizeof id);
            urls[id] = std::string(record.substr(0, record.find('|')));
        }
    });
    return urls;
}

/* trigram_postings with each identifier replaced by its document's URL, so
 * that two stores of the same documents compare whatever identifiers they
 * gave them. A posting of an identifier without a document keeps the URL
 * "?" and so never matches. */
inline std::set<std::pair<std::string, std::string>> trigram_postings_by_url(ArticleStore* store, int* status,
                                                                             bool segments_only = false)
{
    const std::map<guint64, std::string> urls = urls_by_id(store);
    std::set<std::pair<std::string, std::string>> postings;
    for (const auto& [key, id] : trigram_postings(store, status, segments_only)) {
        auto found = urls.find(id);
        postings.emplace(key, found != urls.end() ? found->second : "?");
    }
    return postings;
}

#endif
