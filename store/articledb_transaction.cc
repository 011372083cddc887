/* articledb_transaction.cc: the record primitives of one indexing call. They
 * fill Berkeley DB descriptors in the store's formats, map the results that
 * are no failure for their purpose, and report or pass on the rest. */
#include "articledb.h"

#include "platform/lorvi_assert.h"

namespace {

/* Puts one pair; an existing pair counts as success, other failures are
 * reported through the database's error channel with the key. */
int put_pair(DB_TXN* txn, DB* db, const char* key, u_int32_t key_length, const void* value,
             u_int32_t value_length)
{
    DBT k, v;
    articledb_dbt_bytes(&k, key, key_length);
    articledb_dbt_bytes(&v, value, value_length);
    int ret = db->put(db, txn, &k, &v, DB_NODUPDATA);
    if (ret == 0 || ret == DB_KEYEXIST)
        return 0;
    if (articledb_is_conflict(ret))
        return ret; /* the whole call is tried again: nothing to report */
    db->err(db, ret, "a record could not be stored under the key \"%.*s\"", static_cast<int>(key_length), key);
    return ret;
}

/* Reads the counter, adds one and writes it back, inside txn. */
int draw_identifier(ArticleStore* store, DB_TXN* txn, guint64* id)
{
    DB* iddb = store->iddb;
    gint32 key_value = 0;
    guint64 counter = 0;
    DBT key, data;
    articledb_dbt_bytes(&key, &key_value, sizeof key_value);
    articledb_dbt_buffer(&data, &counter, sizeof counter);

    /* DB_RMW takes the write lock at the read, so two writers never both
     * read the same counter and then wait for each other's write-back. */
    int ret = iddb->get(iddb, txn, &key, &data, DB_RMW);
    if (ret == 0 && data.size != sizeof counter)
        ret = DB_BUFFER_SMALL; /* not a counter record: refuse rather than guess */
    if (ret != 0) {
        if (!articledb_is_conflict(ret))
            iddb->err(iddb, ret, "the identifier counter could not be read");
        return ret;
    }
    counter += 1;
    articledb_dbt_bytes(&data, &counter, sizeof counter);
    if ((ret = iddb->put(iddb, txn, &key, &data, 0)) != 0)
        return ret;
    *id = counter;
    return 0;
}

} // namespace

namespace {

/* work in transactions of its own, each committed when work returns 0 and
 * aborted otherwise, again after every lost deadlock, a bounded number of
 * times. */
int run_until_no_conflict(ArticleStore* store, articledb_transaction_work_fn work, void* context)
{
    /* How often the work is tried when it keeps losing deadlocks. Writers of
     * this library take turns (articledb_recover_begin_write), so a deadlock
     * needs another kind of writer of the same environment, or openers. */
    const int maximum_deadlocks = 64;
    DB_ENV* env = store->env;
    int ret = 0;
    for (int deadlocks = 0;;) {
        DB_TXN* txn = nullptr;
        if ((ret = env->txn_begin(env, nullptr, &txn, 0)) != 0)
            break;
        articledb_transaction tr{store, txn};
        ret = work(&tr, context);
        if (ret == 0) {
            ret = txn->commit(txn, 0); /* frees txn whatever it returns */
        } else {
            txn->abort(txn);
        }
        if (!articledb_is_conflict(ret) || ++deadlocks == maximum_deadlocks)
            break;
    }
    return ret;
}

} // namespace

int articledb_write_turn_begin(ArticleStore* store)
{
    if (articledb_is_read_only(store))
        return articledb_write_refusal(store);
    return articledb_recover_begin_write(store->env);
}

int articledb_transaction_run(ArticleStore* store, articledb_transaction_work_fn work, void* context)
{
    int ret = articledb_write_turn_begin(store);
    if (ret != 0)
        return ret;
    ret = run_until_no_conflict(store, work, context);
    articledb_recover_end_write(store->env);
    return ret;
}

int articledb_transaction_run_at_open(ArticleStore* store, articledb_transaction_work_fn work, void* context)
{
    return run_until_no_conflict(store, work, context);
}

int articledb_read_counter(ArticleStore* store, DB_TXN* txn, guint64* counter)
{
    gint32 key_value = 0;
    DBT k, v;
    articledb_dbt_bytes(&k, &key_value, sizeof key_value);
    articledb_dbt_buffer(&v, counter, sizeof *counter);
    *counter = 0;
    int ret = store->iddb->get(store->iddb, txn, &k, &v, 0);
    if (ret == DB_NOTFOUND)
        return 0;
    return ret == 0 && v.size != sizeof *counter ? ARTICLEDB_DAMAGED : ret;
}

int articledb_transaction_new_id(articledb_transaction* tr, guint64* id)
{
    if (tr->txn != nullptr)
        return draw_identifier(tr->store, tr->txn, id);
    /* A draw of its own: committed at once, so the identifier is used up. */
    DB_ENV* env = tr->store->env;
    DB_TXN* txn = nullptr;
    int ret = env->txn_begin(env, nullptr, &txn, 0);
    if (ret != 0)
        return ret;
    ret = draw_identifier(tr->store, txn, id);
    if (ret != 0) {
        txn->abort(txn);
        return ret;
    }
    return txn->commit(txn, 0);
}

int articledb_transaction_put_with_string_guint64(DB_TXN* txn, DB* db, const char* key,
                                                  u_int32_t key_length, guint64 value)
{
    return put_pair(txn, db, key, key_length, &value, sizeof value);
}

int articledb_transaction_put_with_string_string(DB_TXN* txn, DB* db, const char* key,
                                                 u_int32_t key_length, const char* value,
                                                 u_int32_t value_length)
{
    return put_pair(txn, db, key, key_length, value, value_length);
}

int articledb_transaction_put_url(articledb_transaction* tr, guint64 id, const char* url, u_int32_t length)
{
    return articledb_transaction_put_with_string_guint64(tr->txn, tr->store->urlidx, url, length, id);
}

int articledb_transaction_put_form(articledb_transaction* tr, const char* form, u_int32_t length, guint64 id)
{
    return articledb_transaction_put_with_string_guint64(tr->txn, tr->store->formdb, form, length, id);
}

int articledb_transaction_put_forms(articledb_transaction* tr, const std::vector<std::string>& forms, guint64 id)
{
    if (forms.empty())
        return 0;
    /* Each entry takes its bytes and two 32-bit words of directory; the
     * directory ends in one more word. A multiple of 8 keeps its words
     * aligned. */
    size_t key_bytes = 8, value_bytes = 8;
    for (const std::string& form : forms) {
        key_bytes += form.size() + 8;
        value_bytes += sizeof id + 8;
    }
    key_bytes = (key_bytes + 7) / 8 * 8;
    std::vector<guint64> key_buffer(key_bytes / 8), value_buffer(value_bytes / 8);
    DBT keys, values;
    articledb_dbt_buffer(&keys, key_buffer.data(), static_cast<u_int32_t>(key_bytes));
    articledb_dbt_buffer(&values, value_buffer.data(), static_cast<u_int32_t>(value_bytes));
    void* key_position = nullptr;
    void* value_position = nullptr;
    DB_MULTIPLE_WRITE_INIT(key_position, &keys);
    DB_MULTIPLE_WRITE_INIT(value_position, &values);
    for (const std::string& form : forms) {
        DB_MULTIPLE_WRITE_NEXT(key_position, &keys, form.data(), form.size());
        DB_MULTIPLE_WRITE_NEXT(value_position, &values, &id, sizeof id);
    }
    /* The buffers were sized for every entry. */
    LORVI_ASSERT("articledb", key_position != nullptr && value_position != nullptr);
    DB* db = tr->store->formdb;
    int ret = db->put(db, tr->txn, &keys, &values, DB_MULTIPLE);
    if (ret != 0 && !articledb_is_conflict(ret))
        db->err(db, ret, "the word forms of the document %llu could not be stored", static_cast<unsigned long long>(id));
    return ret;
}

int articledb_transaction_put_trigram(articledb_transaction* tr, const char* key, u_int32_t length, guint64 id)
{
    return articledb_transaction_put_with_string_guint64(tr->txn, tr->store->trigramdb, key, length, id);
}

int articledb_transaction_put_source(articledb_transaction* tr, const char* source, u_int32_t length, guint64 id)
{
    return articledb_transaction_put_with_string_guint64(tr->txn, tr->store->sourcedb, source, length, id);
}

int articledb_transaction_put_lemma(articledb_transaction* tr, const char* lemma, u_int32_t length,
                                    const char* form, u_int32_t form_length)
{
    return articledb_transaction_put_with_string_string(tr->txn, tr->store->lemmadb, lemma, length,
                                                        form, form_length);
}

int articledb_transaction_put_url_record(articledb_transaction* tr, const char* record, u_int32_t length, guint64 id)
{
    DB* db = tr->store->urldb;
    DBT key, data;
    articledb_dbt_bytes(&key, &id, sizeof id);
    articledb_dbt_bytes(&data, record, length);
    return db->put(db, tr->txn, &key, &data, 0);
}

int articledb_transaction_put_text(articledb_transaction* tr, guint64 id, const char* bytes, u_int32_t length)
{
    DB* db = tr->store->txtdb;
    DBT key, data;
    articledb_dbt_bytes(&key, &id, sizeof id);
    articledb_dbt_bytes(&data, bytes, length);
    return db->put(db, tr->txn, &key, &data, DB_NODUPDATA);
}

int articledb_transaction_put_date(articledb_transaction* tr, gint32 date, guint64 id)
{
    DB* db = tr->store->datedb;
    DBT key, data;
    articledb_dbt_bytes(&key, &date, sizeof date);
    articledb_dbt_bytes(&data, &id, sizeof id);
    int ret = db->put(db, tr->txn, &key, &data, DB_NODUPDATA);
    return ret == DB_KEYEXIST ? 0 : ret;
}

int articledb_transaction_find_url(articledb_transaction* tr, const char* url, u_int32_t length, guint64* id)
{
    DB* db = tr->store->urlidx;
    DBT key, data;
    articledb_dbt_bytes(&key, url, length);
    articledb_dbt_buffer(&data, id, sizeof *id);
    int ret = db->get(db, tr->txn, &key, &data, 0);
    return ret == DB_NOTFOUND ? ARTICLEDB_KEY_ABSENT : ret;
}

int articledb_transaction_find_url_ids(articledb_transaction* tr, const char* url, u_int32_t length, GArray* ids)
{
    DB* db = tr->store->urlidx;
    DBC* cursor = nullptr;
    int ret = db->cursor(db, tr->txn, &cursor, 0);
    if (ret != 0)
        return ret;
    DBT key, data;
    articledb_dbt_bytes(&key, url, length);
    guint64 id = 0;
    u_int32_t operation = DB_SET;
    for (;;) {
        articledb_dbt_buffer(&data, &id, sizeof id);
        ret = cursor->get(cursor, &key, &data, operation);
        if (ret != 0)
            break;
        operation = DB_NEXT_DUP;
        if (data.size == sizeof id)
            g_array_append_val(ids, id);
    }
    int close_ret = cursor->close(cursor);
    if (ret == DB_NOTFOUND)
        ret = 0;
    return ret != 0 ? ret : close_ret;
}

int articledb_transaction_delete_document(articledb_transaction* tr, const guint64* id)
{
    DBT key;
    articledb_dbt_bytes(&key, id, sizeof *id);
    int ret = tr->store->urldb->del(tr->store->urldb, tr->txn, &key, 0);
    if (ret != 0)
        return ret;
    articledb_dbt_bytes(&key, id, sizeof *id);
    return tr->store->txtdb->del(tr->store->txtdb, tr->txn, &key, 0);
}

int articledb_transaction_run_reading(ArticleStore* store, articledb_transaction_work_fn work, void* context)
{
    if (!articledb_is_read_only(store))
        return articledb_transaction_run(store, work, context);
    articledb_transaction tr{store, nullptr};
    return work(&tr, context);
}
