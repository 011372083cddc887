/* articledb_rebuild.cc: files every document of a store again from the text
 * the store keeps of it, so that its postings are those that the current word
 * finder and lemmatizer make. How an index moves to a new word rule. */
#include "articledb.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

/* Rebuilt documents between two checkpoints, which bound the log. */
constexpr guint64 kCheckpointEvery = 256;

/* The URL of a "urldb" record: the record up to one of its '|' (or the whole
 * record) that "urlidx" files id under. A URL may itself hold '|', so every
 * cut is tried, shortest first. 0 with *url_length, 6 when none is, or a
 * Berkeley DB code. */
int find_record_url(articledb_transaction* tr, guint64 id, const char* record, u_int32_t record_length,
                    u_int32_t* url_length)
{
    DB* urlidx = tr->store->urlidx;
    for (u_int32_t cut = 0; cut <= record_length; ++cut) {
        if (cut < record_length && record[cut] != '|')
            continue;
        std::string key(record, cut);
        guint64 value = id;
        DBT k, v;
        articledb_dbt_sought(&k, key.data(), static_cast<u_int32_t>(key.size()));
        articledb_dbt_sought(&v, &value, sizeof value);
        int ret = urlidx->get(urlidx, tr->txn, &k, &v, DB_GET_BOTH);
        if (ret == 0) {
            *url_length = cut;
            return 0;
        }
        if (ret != DB_NOTFOUND)
            return ret;
    }
    return ARTICLEDB_KEY_ABSENT;
}

/* A Berkeley DB read of the record of id in db, into memory that GLib owns.
 * 0, 6 when absent, or a code. */
int read_bytes(DB* db, DB_TXN* txn, guint64 id, std::string* out)
{
    DBT key, data;
    articledb_dbt_sought(&key, &id, sizeof id);
    data = DBT();
    data.flags = DB_DBT_MALLOC;
    int ret = db->get(db, txn, &key, &data, DB_RMW);
    if (ret == DB_NOTFOUND)
        return ARTICLEDB_KEY_ABSENT;
    if (ret != 0)
        return ret;
    out->assign(static_cast<const char*>(data.data), data.size);
    std::free(data.data);
    return 0;
}

struct Refiling {
    guint64 old_id;
    articledb_next_word_fn next_word;
    articledb_lemma_list_fn lemma_list;
    Lemmatizer* lemmatizer;
    ArticleLemmaCache* cache;
    const ArticleFiledForms* filed_forms;
    ArticleNewlyFiled newly_filed;
    bool refiled;
    guint64 new_id;
};

/* Files the document of r->old_id under a new identifier in tr->txn, and
 * removes the old one. A document that is gone, or whose URL or text
 * cannot be found, is left as it is. */
int refile_document(articledb_transaction* tr, void* context)
{
    Refiling* r = static_cast<Refiling*>(context);
    r->refiled = false;
    r->newly_filed.forms.clear();
    ArticlePrepared document;
    int ret = articledb_prepare_stored(tr, r->old_id, r->next_word, r->lemma_list, r->lemmatizer, r->cache, &document);
    if (ret == ARTICLEDB_KEY_ABSENT)
        return 0;
    guint64 id = 0;
    if (ret == 0)
        ret = articledb_transaction_new_id(tr, &id);
    if (ret == 0)
        ret = articledb_transaction_remove_identifier(tr, r->old_id, document.url.data(),
                                                      static_cast<u_int32_t>(document.url.size()), r->next_word,
                                                      nullptr);
    if (ret == 0)
        ret = articledb_transaction_file_prepared(tr, id, &document, r->filed_forms, &r->newly_filed);
    r->refiled = ret == 0;
    r->new_id = id;
    return ret;
}

/* The key in "iddb" of an unfinished rebuild: its value is the last
 * identifier handed out when it began. Every live document at or below it
 * is still to be filed again; documents filed again get identifiers above
 * it, in the order of their old ones. A rebuild that was interrupted is
 * resumed from the record, so that the documents it had filed again stay
 * in front of the rest, as they were. */
constexpr char kRebuildKey[] = "rebuild bound";

/* Reads the bound of an unfinished rebuild, or records last as the bound of
 * a new one. 0 with *bound, or a Berkeley DB code. */
int begin_rebuild(ArticleStore* store, guint64 last, guint64* bound)
{
    struct Begin {
        guint64 last;
        guint64* bound;
    } begin{last, bound};
    return articledb_transaction_run(
        store,
        [](articledb_transaction* tr, void* context) {
            Begin* b = static_cast<Begin*>(context);
            DB* iddb = tr->store->iddb;
            DBT key, data;
            articledb_dbt_bytes(&key, kRebuildKey, sizeof kRebuildKey - 1);
            articledb_dbt_buffer(&data, b->bound, sizeof *b->bound);
            int ret = iddb->get(iddb, tr->txn, &key, &data, DB_RMW);
            if (ret == 0 && data.size == sizeof *b->bound)
                return 0;
            if (ret != 0 && ret != DB_NOTFOUND)
                return ret;
            *b->bound = b->last;
            articledb_dbt_bytes(&data, b->bound, sizeof *b->bound);
            return iddb->put(iddb, tr->txn, &key, &data, 0);
        },
        &begin);
}

int end_rebuild(ArticleStore* store)
{
    return articledb_transaction_run(
        store,
        [](articledb_transaction* tr, void*) {
            DB* iddb = tr->store->iddb;
            DBT key;
            articledb_dbt_bytes(&key, kRebuildKey, sizeof kRebuildKey - 1);
            int ret = iddb->del(iddb, tr->txn, &key, 0);
            return ret == DB_NOTFOUND ? 0 : ret;
        },
        nullptr);
}

} // namespace

int articledb_prepare_stored(articledb_transaction* tr, guint64 id, articledb_next_word_fn next_word,
                             articledb_lemma_list_fn lemma_list, Lemmatizer* lemmatizer, ArticleLemmaCache* cache,
                             ArticlePrepared* document)
{
    std::string record, text_record;
    int ret = read_bytes(tr->store->urldb, tr->txn, id, &record);
    if (ret == 0)
        ret = read_bytes(tr->store->txtdb, tr->txn, id, &text_record);
    u_int32_t url_length = 0;
    if (ret == 0)
        ret = find_record_url(tr, id, record.data(), static_cast<u_int32_t>(record.size()), &url_length);
    char* text = nullptr;
    u_int32_t text_length = 0;
    if (ret == 0)
        ret = articledb_read_text(tr->store, tr->txn, id, &text, &text_length);
    if (ret != 0)
        return ret;
    const char* source = "";
    u_int32_t source_length = 0;
    const char* date = "";
    u_int32_t date_length = 0;
    const u_int32_t record_length = static_cast<u_int32_t>(record.size());
    articledb_record_property(record.data(), record_length, url_length, "source", &source, &source_length);
    articledb_record_property(record.data(), record_length, url_length, "date", &date, &date_length);
    document->url = record.substr(0, url_length);
    document->url_record = record;
    document->source.assign(source, source_length);
    document->date = articledb_date_number(date, date_length);
    document->text_record = std::move(text_record);
    /* The trigrams are filed from the stored text after the documents. */
    articledb_util_word_source* words = articledb_util_word_source_new(text, static_cast<gint32>(text_length));
    ret = articledb_prepare_words(next_word, words, lemma_list, lemmatizer, document, cache);
    articledb_util_word_source_free(words);
    g_free(text);
    return ret;
}

int articledb_rebuild(ArticleStore* store, const char* directory, articledb_next_word_fn next_word,
                      articledb_lemma_list_fn lemma_list, Lemmatizer* lemmatizer, guint64* refiled)
{
    guint64 count = 0;
    std::vector<guint64> ids;
    guint64 last = 0;
    guint64 bound = 0;
    int ret = articledb_live_identifiers(store, &ids, &last);
    if (ret == 0)
        ret = begin_rebuild(store, last, &bound);
    /* Documents above the bound were filed since the rebuild began: by it,
     * or by other writers; either way with the current rule. */
    ids.erase(std::upper_bound(ids.begin(), ids.end(), bound), ids.end());
    /* A store made before segments moves its postings first, so that the
     * documents filed again and those still to be are read alike. */
    bool migrated = false;
    if (ret == 0)
        ret = articledb_postings_migrate(store, next_word, lemma_list, lemmatizer, &migrated);
    ArticleFiledForms* filed_forms = articledb_filed_forms_new();
    ArticleLemmaCache* cache = articledb_lemma_cache_new();
    Refiling refiling{0, next_word, lemma_list, lemmatizer, cache, filed_forms, {}, false, 0};
    for (size_t i = 0; ret == 0 && i < ids.size(); ++i) {
        refiling.old_id = ids[i];
        ret = articledb_transaction_run(store, refile_document, &refiling);
        if (ret == 0 && refiling.refiled) {
            articledb_filed_forms_learn(filed_forms, &refiling.newly_filed);
            articledb_postings_progress(store, refiling.new_id);
            if (++count % kCheckpointEvery == 0)
                store->env->txn_checkpoint(store->env, 0, 0, 0);
        }
    }
    articledb_filed_forms_free(filed_forms);
    articledb_lemma_cache_free(cache);
    if (refiled != nullptr)
        *refiled = count;
    if (ret == 0)
        ret = end_rebuild(store);
    /* What the old word rule filed and the new one does not make stays under
     * the old identifiers, which are no documents any more: compaction
     * purges it. */
    /* The trigrams of the documents filed again come from their stored texts. */
    if (ret == 0)
        ret = articledb_trigrams_flush(store, next_word);
    if (ret == 0)
        ret = articledb_compact(store, directory, next_word, lemma_list, lemmatizer, nullptr);
    return ret;
}
