/* plain_documents.h: plain-text documents prepared as the public layer
 * prepares them, with a stand-in lemma function, for the tests of the store
 * that keep the transducer out. */
#pragma once

#include <gtest/gtest.h>
#include <glib.h>

#include <string>

#include "store/articledb.h"

/* Files every word under its lower-case spelling plus "+". */
inline GList* lowercase_lemma(Lemmatizer*, const char* word, int length)
{
    char* key = g_ascii_strdown(word, length);
    char* with_plus = g_strconcat(key, "+", nullptr);
    g_free(key);
    return g_list_append(nullptr, with_plus);
}

/* The plain-text document of url, its words keyed by lowercase_lemma. */
inline ArticlePrepared prepare_plain_text(const std::string& url, const std::string& text)
{
    GHashTable* t = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(t, const_cast<char*>("_url"), const_cast<char*>(url.c_str()));
    g_hash_table_insert(t, const_cast<char*>("source"), const_cast<char*>(""));
    g_hash_table_insert(t, const_cast<char*>("date"), const_cast<char*>(""));
    g_hash_table_insert(t, const_cast<char*>("lang"), const_cast<char*>("eu"));
    g_hash_table_insert(t, const_cast<char*>("mime"), const_cast<char*>("text/plain"));
    articledb_util_word_source* source = articledb_prepare_text(t, text.data(), static_cast<gint32>(text.size()));
    ArticlePrepared prepared;
    EXPECT_NE(source, nullptr);
    if (source != nullptr) {
        EXPECT_EQ(articledb_prepare_document(t, articledb_util_next_word, source, lowercase_lemma, nullptr, &prepared),
                  0);
    }
    articledb_util_word_source_free(source);
    g_free(g_hash_table_lookup(t, "_txt"));
    g_hash_table_destroy(t);
    return prepared;
}
