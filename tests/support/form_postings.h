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
    DBC* cursor = nullptr;
    if (store->formdb->cursor(store->formdb, nullptr, &cursor, 0) != 0)
        return out;
    DBT k = DBT(), v = DBT();
    k.flags = DB_DBT_REALLOC;
    v.flags = DB_DBT_REALLOC;
    while (cursor->get(cursor, &k, &v, DB_NEXT) == 0) {
        guint64 id = 0;
        if (v.size == sizeof id)
            std::memcpy(&id, v.data, sizeof id);
        out.emplace(std::string(static_cast<const char*>(k.data), k.size), id);
    }
    std::free(k.data);
    std::free(v.data);
    cursor->close(cursor);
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
    DBC* cursor = nullptr;
    if (store->lemmadb->cursor(store->lemmadb, nullptr, &cursor, 0) != 0)
        return out;
    DBT k = DBT(), v = DBT();
    k.flags = DB_DBT_REALLOC;
    v.flags = DB_DBT_REALLOC;
    while (cursor->get(cursor, &k, &v, DB_NEXT) == 0)
        out.emplace(std::string(static_cast<const char*>(k.data), k.size),
                    std::string(static_cast<const char*>(v.data), v.size));
    std::free(k.data);
    std::free(v.data);
    cursor->close(cursor);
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
