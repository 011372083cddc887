/* form_postings.h: every (form, document) posting of a store, read term by
 * term from its posting segments, or from "formdb" in a store made before
 * them: what tests compare with what the stored texts should file. */
#pragma once

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "segment/segment_postings.h"
#include "store/articledb.h"
#include "store_records.h"

inline std::set<std::pair<std::string, guint64>> form_postings(ArticleStore* store)
{
    std::set<std::pair<std::string, guint64>> out;
    ArticlePostingsReader reader;
    if (reader.open(store, nullptr) != 0)
        return out;
    if (reader.segmented()) {
        std::vector<std::string> forms;
        articledb_postings_terms(store, nullptr, ARTICLEDB_TERM_FORM, &forms);
        std::vector<SegmentDocument> documents;
        for (const std::string& form : forms) {
            reader.read(ARTICLEDB_TERM_FORM + form, &documents);
            for (const SegmentDocument& d : documents)
                out.emplace(form, d.id);
        }
        return out;
    }
    for_each_record(store->formdb, [&out](std::string_view form, std::string_view value) {
        guint64 id = 0;
        if (value.size() == sizeof id)
            std::memcpy(&id, value.data(), sizeof id);
        out.emplace(std::string(form), id);
    });
    return out;
}

/* The lemma links (key, form) of a store: among its postings in a store with
 * segments (those of forms some document holds), in "lemmadb" in one made
 * before them. */
inline std::set<std::pair<std::string, std::string>> lemma_links(ArticleStore* store)
{
    std::set<std::pair<std::string, std::string>> out;
    ArticlePostingsReader reader;
    if (reader.open(store, nullptr) != 0)
        return out;
    if (reader.segmented()) {
        std::vector<std::pair<std::string, std::string>> links;
        guint64 stale = 0;
        articledb_postings_links(store, nullptr, &links, &stale);
        out.insert(links.begin(), links.end());
        return out;
    }
    for_each_record(store->lemmadb, [&out](std::string_view key, std::string_view form) {
        out.emplace(std::string(key), std::string(form));
    });
    return out;
}

/* A form as the postings of the store file it: without case (g_utf8_strdown)
 * in a store with segments, as written in one made before them. */
inline std::string posted_form(ArticleStore* store, const std::string& form)
{
    bool segmented = false;
    if (articledb_postings_segmented(store, nullptr, &segmented) != 0 || !segmented)
        return form;
    gchar* lowered = g_utf8_strdown(form.data(), static_cast<gssize>(form.size()));
    std::string out = lowered != nullptr ? lowered : form;
    g_free(lowered);
    return out;
}
