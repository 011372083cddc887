/* articledb_remove.cc: takes a document out of the store. Its postings are
 * found again by walking its stored text through the word finder that filed
 * them; its other records by its identifier, its URL and the properties of
 * its "urldb" record.
 *
 * Lemma links stay. A link pairs a lemma key with a form, whatever document
 * holds the form, and finding out which forms lost their last posting, and
 * under which keys they are linked, would cost every removal and
 * replacement; a form without postings costs a query one empty read.
 * Compaction deletes those links, and moves the link generation on so that
 * no open writer goes on trusting the forms it remembers as linked
 * (ArticleFiledForms). */
#include "articledb.h"
#include "articledb_rank.h"

#include <zlib.h>

#include <cstring>

namespace {

/* A key or value that Berkeley DB reads in place and may write back the same
 * bytes into, as DB_THREAD asks of the descriptors of a positioning read. */
void in_place(DBT* dbt, const void* data, u_int32_t size)
{
    articledb_dbt_buffer(dbt, const_cast<void*>(data), size);
    dbt->size = size;
}

/* Deletes the one pair key -> value through cursor; a pair that is not there
 * is no failure. */
int delete_pair(DBC* cursor, const void* key, u_int32_t key_length, const void* value, u_int32_t value_length)
{
    DBT k, v;
    in_place(&k, key, key_length);
    in_place(&v, value, value_length);
    int ret = cursor->get(cursor, &k, &v, DB_GET_BOTH | DB_RMW);
    if (ret == DB_NOTFOUND)
        return 0;
    if (ret != 0)
        return ret;
    return cursor->del(cursor, 0);
}

/* Deletes key -> value from db in txn through a cursor of its own. */
int delete_one_pair(DB* db, DB_TXN* txn, const void* key, u_int32_t key_length, const void* value,
                    u_int32_t value_length)
{
    DBC* cursor = nullptr;
    int ret = db->cursor(db, txn, &cursor, 0);
    if (ret != 0)
        return ret;
    ret = delete_pair(cursor, key, key_length, value, value_length);
    int closed = cursor->close(cursor);
    return ret != 0 ? ret : closed;
}

/* Deletes the record of key (every duplicate); an absent one is no failure. */
int delete_key(DB* db, DB_TXN* txn, const void* key, u_int32_t key_length)
{
    DBT k;
    articledb_dbt_bytes(&k, key, key_length);
    int ret = db->del(db, txn, &k, 0);
    return ret == DB_NOTFOUND ? 0 : ret;
}

/* The postings of one identifier being removed, one cursor per database. */
struct Unposting {
    guint64 id;
    DBC* forms;    /* "formdb" of a store made before posting segments, or null */
    DBC* trigrams; /* "trigramdb" of a store made before segments, or null */
    guint64 trigram_count;
};

int unpost_form(void* context, const char* form, u_int32_t length)
{
    Unposting* u = static_cast<Unposting*>(context);
    return u->forms == nullptr ? 0 : delete_pair(u->forms, form, length, &u->id, sizeof u->id);
}

int unpost_trigram(void* context, const char* key, u_int32_t length)
{
    Unposting* u = static_cast<Unposting*>(context);
    ++u->trigram_count;
    return u->trigrams == nullptr ? 0 : delete_pair(u->trigrams, key, length, &u->id, sizeof u->id);
}

/* Deletes the postings of id that the words of text make: its forms from
 * "formdb" (records of the document itself) and its trigrams from
 * "trigramdb" (records derived from it) in a store made before segments.
 * Postings in segments stay until a merge drops them: the document is
 * recorded as removed, so that reads leave them out, and counted dead, so
 * that the merge comes. */
int remove_postings(articledb_transaction* tr, guint64 id, const char* text, u_int32_t length,
                    articledb_next_word_fn next_word)
{
    ArticleStore* store = tr->store;
    Unposting unposting{id, nullptr, nullptr, 0};
    bool segmented = false;
    int ret = articledb_postings_segmented(store, tr->txn, &segmented);
    if (ret == 0)
        ret = segmented ? articledb_transaction_postings_removed(tr, id)
                        : store->formdb->cursor(store->formdb, tr->txn, &unposting.forms, 0);
    if (ret == 0 && articledb_trigrams_legacy(store))
        ret = store->trigramdb->cursor(store->trigramdb, tr->txn, &unposting.trigrams, 0);
    if (ret == 0) {
        articledb_util_word_source* source = articledb_util_word_source_new(text, static_cast<gint32>(length));
        const ArticleTextRecordSink sink{unpost_form, unpost_trigram, &unposting, nullptr};
        ret = articledb_text_records(next_word, source, &sink);
        articledb_util_word_source_free(source);
    }
    for (DBC* cursor : {unposting.forms, unposting.trigrams}) {
        if (cursor == nullptr)
            continue;
        int closed = cursor->close(cursor);
        if (ret == 0)
            ret = closed;
    }
    if (ret == 0)
        ret = articledb_trigrams_unfiled(tr, id, unposting.trigram_count);
    return ret;
}

/* The records of id that its text does not make: "urldb", "txtdb" and the
 * "urlidx" entry are the document's own; the "datedb" and "sourcedb"
 * entries, read from its properties, are derived from it. */
int remove_own_records(articledb_transaction* tr, guint64 id, const char* url, u_int32_t url_length)
{
    ArticleStore* store = tr->store;
    int ret = delete_key(store->urldb, tr->txn, &id, sizeof id);
    if (ret == 0)
        ret = delete_key(store->txtdb, tr->txn, &id, sizeof id);
    if (ret == 0)
        ret = delete_one_pair(store->urlidx, tr->txn, url, url_length, &id, sizeof id);
    return ret;
}

int remove_derived_records(articledb_transaction* tr, guint64 id, const char* record, u_int32_t record_length,
                           u_int32_t url_length)
{
    ArticleStore* store = tr->store;
    const char* value = nullptr;
    u_int32_t value_length = 0;
    int ret = 0;
    if (articledb_record_property(record, record_length, url_length, "date", &value, &value_length)) {
        const gint32 date = articledb_date_number(value, value_length);
        ret = delete_one_pair(store->datedb, tr->txn, &date, sizeof date, &id, sizeof id);
    }
    if (ret == 0 && articledb_record_property(record, record_length, url_length, "source", &value, &value_length))
        ret = delete_one_pair(store->sourcedb, tr->txn, value, value_length, &id, sizeof id);
    return ret;
}

/* The "urldb" record of id, read in txn: 0 with *record (g_free it), 6 when
 * absent, or a Berkeley DB code. */
int read_record(ArticleStore* store, DB_TXN* txn, guint64 id, char** record, u_int32_t* length)
{
    DBT key, data;
    articledb_dbt_sought(&key, &id, sizeof id);
    data = DBT();
    data.flags = DB_DBT_MALLOC;
    int ret = store->urldb->get(store->urldb, txn, &key, &data, DB_RMW);
    if (ret == DB_NOTFOUND)
        return ARTICLEDB_KEY_ABSENT;
    if (ret != 0)
        return ret;
    /* Berkeley DB allocated it with malloc: hand the caller a GLib copy. */
    *record = static_cast<char*>(g_memdup2(data.data, data.size));
    *length = data.size;
    std::free(data.data);
    return 0;
}

} // namespace

int articledb_read_text(ArticleStore* store, DB_TXN* txn, guint64 id, char** text, u_int32_t* length)
{
    DBT key, data;
    articledb_dbt_sought(&key, &id, sizeof id);
    data = DBT();
    data.flags = DB_DBT_MALLOC;
    int ret = store->txtdb->get(store->txtdb, txn, &key, &data, 0);
    if (ret == DB_NOTFOUND)
        return ARTICLEDB_KEY_ABSENT;
    if (ret != 0)
        return ret;
    ret = Z_DATA_ERROR;
    guint32 expected = 0;
    if (data.size >= 4) {
        std::memcpy(&expected, data.data, 4);
        char* buffer = static_cast<char*>(g_try_malloc(static_cast<gsize>(expected) + 1));
        if (buffer == nullptr) {
            ret = Z_MEM_ERROR;
        } else {
            uLongf inflated = expected;
            ret = uncompress(reinterpret_cast<Bytef*>(buffer), &inflated,
                             reinterpret_cast<const Bytef*>(data.data) + 4, data.size - 4);
            if (ret == Z_OK && inflated != expected)
                ret = Z_DATA_ERROR;
            if (ret == Z_OK) {
                buffer[expected] = '\0';
                *text = buffer;
                *length = expected;
            } else {
                g_free(buffer);
            }
        }
    }
    std::free(data.data);
    return ret;
}

bool articledb_record_property(const char* record, u_int32_t record_length, u_int32_t url_length,
                               const char* name, const char** value, u_int32_t* value_length)
{
    if (url_length >= record_length || record[url_length] != '|')
        return false;
    const std::string_view properties(record + url_length + 1, record_length - url_length - 1);
    const std::string opening = std::string(name) + "=\"";
    /* Each property is name="value"; the first one starts the list, every
     * other one follows the '";' that ends the one before. */
    for (size_t at = 0; at < properties.size();) {
        if (properties.compare(at, opening.size(), opening) == 0) {
            const size_t start = at + opening.size();
            const size_t end = properties.find("\";", start);
            if (end == std::string_view::npos)
                return false;
            *value = properties.data() + start;
            *value_length = static_cast<u_int32_t>(end - start);
            return true;
        }
        const size_t next = properties.find("\";", at);
        if (next == std::string_view::npos)
            return false;
        at = next + 2;
    }
    return false;
}

int articledb_transaction_remove_identifier(articledb_transaction* tr, guint64 id, const char* url,
                                            u_int32_t url_length, articledb_next_word_fn next_word,
                                            gboolean* removed)
{
    char* record = nullptr;
    u_int32_t record_length = 0;
    int ret = read_record(tr->store, tr->txn, id, &record, &record_length);
    if (ret != 0 && ret != ARTICLEDB_KEY_ABSENT)
        return ret;
    if (removed != nullptr)
        *removed = ret == 0;

    char* text = nullptr;
    u_int32_t text_length = 0;
    ret = articledb_read_text(tr->store, tr->txn, id, &text, &text_length);
    if (ret == 0)
        ret = remove_postings(tr, id, text, text_length, next_word);
    else if (ret == ARTICLEDB_KEY_ABSENT)
        ret = 0;
    g_free(text);
    if (ret == 0 && record != nullptr)
        ret = remove_derived_records(tr, id, record, record_length, url_length);
    g_free(record);
    if (ret == 0)
        ret = remove_own_records(tr, id, url, url_length);
    if (ret == 0)
        ret = articledb_transaction_delete_rank(tr, id);
    return ret;
}

int articledb_remove_document(ArticleStore* store, const char* url, u_int32_t url_length,
                              articledb_next_word_fn next_word)
{
    struct Removal {
        const char* url;
        u_int32_t url_length;
        articledb_next_word_fn next_word;
        bool removed;
    } removal{url, url_length, next_word, false};
    int ret = articledb_transaction_run(
        store,
        [](articledb_transaction* tr, void* context) {
            Removal* r = static_cast<Removal*>(context);
            r->removed = false;
            GArray* ids = g_array_new(FALSE, FALSE, sizeof(guint64));
            int result = articledb_transaction_find_url_ids(tr, r->url, r->url_length, ids);
            for (guint i = 0; result == 0 && i < ids->len; ++i) {
                gboolean live = FALSE;
                result = articledb_transaction_remove_identifier(tr, g_array_index(ids, guint64, i), r->url,
                                                                 r->url_length, r->next_word, &live);
                r->removed = r->removed || live;
            }
            g_array_free(ids, TRUE);
            return result;
        },
        &removal);
    if (ret != 0)
        return ret;
    /* A segment left without documents goes; a failure leaves it for later. */
    articledb_postings_progress(store, 0);
    store->env->txn_checkpoint(store->env, ARTICLEDB_CHECKPOINT_KIB, 0, 0);
    return removal.removed ? 0 : ARTICLEDB_KEY_ABSENT;
}
