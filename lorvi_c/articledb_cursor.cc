/* articledb_cursor.cc: the store reads that queries make. A cursor walks the
 * duplicates of one key; two generator kinds turn a formdb cursor into a
 * stream of document identifiers; the word generator unites those streams for
 * every form that lemmadb files under one lemma key; and the URL record of an
 * identifier is read from urldb into a caller's buffer. */
#include "articledb.h"

#include <cstring>

namespace {

/* Forms are read into a buffer of this size first; a longer form is read again
 * into a buffer of its own size. */
constexpr u_int32_t kFormBufferSize = 256;

/* Yields the records of one cursor. record.data points into storage the
 * generator does not own (the identifier generator's id). */
struct CursorGenerator {
    varnu_generator base;
    ArticleCursor* cursor;
    ArticleBuffer record;
};

/* Yields pointers to the 8-byte identifiers its inner cursor reads. */
struct IdentifierGenerator {
    varnu_generator base;
    CursorGenerator* inner;
    guint64 id;
};

int cursor_generator_next(varnu_generator* gener, void** out)
{
    auto* self = reinterpret_cast<CursorGenerator*>(gener);
    int status = articledb_cursor_next(self->cursor, &self->record);
    if (status == ARTICLEDB_READ_RECORD) {
        *out = &self->record;
        return 1;
    }
    return status == ARTICLEDB_READ_END ? 0 : 2;
}

int cursor_generator_free(varnu_generator* gener)
{
    auto* self = reinterpret_cast<CursorGenerator*>(gener);
    int status = articledb_cursor_close(self->cursor);
    g_free(self);
    return status;
}

int identifier_generator_next(varnu_generator* gener, void** out)
{
    auto* self = reinterpret_cast<IdentifierGenerator*>(gener);
    void* record = nullptr;
    int status = varnu_generator_next(&self->inner->base, &record);
    if (status != 1)
        return status;
    /* A shorter record would leave stale bytes in id: a damaged posting ends
     * the stream as a failed read does. */
    if (self->inner->record.length != sizeof self->id)
        return 2;
    *out = &self->id;
    return 1;
}

int identifier_generator_free(varnu_generator* gener)
{
    auto* self = reinterpret_cast<IdentifierGenerator*>(gener);
    int status = varnu_generator_free(&self->inner->base);
    g_free(self);
    return status;
}

/* The identifier stream of one form in formdb, or null when its cursor could
 * not be opened. */
varnu_generator* identifier_generator_open(DB* formdb, DB_TXN* txn, const void* form, u_int32_t form_length)
{
    ArticleCursor* cursor = nullptr;
    if (articledb_cursor_open(formdb, txn, &cursor, form, form_length) != 0)
        return nullptr;
    auto* identifiers = g_new0(IdentifierGenerator, 1);
    auto* records = g_new0(CursorGenerator, 1);
    varnu_generator_init(&identifiers->base, identifier_generator_next, identifier_generator_free);
    varnu_generator_init(&records->base, cursor_generator_next, cursor_generator_free);
    records->cursor = cursor;
    records->record.data = &identifiers->id;
    records->record.capacity = sizeof identifiers->id;
    identifiers->inner = records;
    return &identifiers->base;
}

void release_generator(gpointer gener)
{
    varnu_generator_free(static_cast<varnu_generator*>(gener));
}

} // namespace

int articledb_read_begin(ArticleStore* store, DB_TXN** out)
{
    *out = nullptr;
    return store->env->txn_begin(store->env, nullptr, out, DB_TXN_SNAPSHOT);
}

int articledb_read_end(DB_TXN* txn)
{
    /* Nothing was written: commit and abort both just end the snapshot. */
    return txn != nullptr ? txn->commit(txn, 0) : 0;
}

int articledb_cursor_open(DB* db, DB_TXN* txn, ArticleCursor** out, const void* key, u_int32_t key_length)
{
    auto* cursor = g_new0(ArticleCursor, 1);
    int status = db->cursor(db, txn, &cursor->cursor, 0);
    if (status != 0) {
        g_free(cursor);
        *out = nullptr;
        return status;
    }
    cursor->operation = DB_SET;
    /* Berkeley DB writes the key back on every read, so it needs a buffer of
     * its own that is exactly as long as the key. */
    cursor->key.data = g_memdup2(key, key_length);
    cursor->key.size = key_length;
    cursor->key.ulen = key_length;
    cursor->key.flags = DB_DBT_USERMEM;
    *out = cursor;
    return 0;
}

/* The operation moves on to DB_NEXT_DUP only after a successful read. Berkeley
 * DB leaves the cursor where it was when a read fails (DB_BUFFER_SMALL in
 * particular, with the record's full size reported), so a caller may repeat a
 * failed read with a larger buffer and get the same record. */
int articledb_cursor_next(ArticleCursor* cursor, ArticleBuffer* buffer)
{
    DBT data;
    articledb_dbt_buffer(&data, buffer->data, buffer->capacity);
    int status = cursor->cursor->get(cursor->cursor, &cursor->key, &data, cursor->operation);
    buffer->length = data.size;
    if (status == 0) {
        cursor->operation = DB_NEXT_DUP;
        return ARTICLEDB_READ_RECORD;
    }
    return status == DB_NOTFOUND ? ARTICLEDB_READ_END : status;
}

int articledb_cursor_close(ArticleCursor* cursor)
{
    if (cursor == nullptr)
        return 0;
    int status = cursor->cursor->close(cursor->cursor);
    g_free(cursor->key.data);
    g_free(cursor);
    return status;
}

int articledb_get_url(ArticleStore* store, DB_TXN* txn, guint64 id, void* buffer, u_int32_t* length)
{
    DBT key;
    DBT data;
    articledb_dbt_buffer(&key, &id, sizeof id);
    key.size = sizeof id;
    articledb_dbt_buffer(&data, buffer, *length);
    int status = store->urldb->get(store->urldb, txn, &key, &data, 0);
    switch (status) {
    case 0:
        *length = data.size;
        return 0;
    case DB_BUFFER_SMALL:
        *length = data.size;
        return ARTICLEDB_RECORD_TOO_LARGE;
    case DB_NOTFOUND:
        return ARTICLEDB_KEY_ABSENT;
    default:
        return status;
    }
}

int articledb_compare_ids(const void* x, const void* y)
{
    guint64 a;
    guint64 b;
    std::memcpy(&a, x, sizeof a);
    std::memcpy(&b, y, sizeof b);
    return a < b ? -1 : (a > b ? 1 : 0);
}

varnu_generator* articledb_word_generator(ArticleStore* store, DB_TXN* txn, const char* key, u_int32_t key_length)
{
    ArticleCursor* lemma_cursor = nullptr;
    if (articledb_cursor_open(store->lemmadb, txn, &lemma_cursor, key, key_length) != 0)
        return nullptr;

    char form_storage[kFormBufferSize];
    ArticleBuffer form = {form_storage, kFormBufferSize, 0};
    void* long_form_storage = nullptr;
    /* Newest first: the list runs from the last form read back to the first. */
    GList* identifiers = nullptr;
    bool cursor_failed = false;
    for (;;) {
        int status = articledb_cursor_next(lemma_cursor, &form);
        if (status == DB_BUFFER_SMALL && form.length > form.capacity) {
            void* larger = g_try_malloc(form.length);
            if (larger == nullptr)
                break;
            g_free(long_form_storage);
            long_form_storage = larger;
            form.data = larger;
            form.capacity = form.length;
            status = articledb_cursor_next(lemma_cursor, &form);
        }
        if (status != ARTICLEDB_READ_RECORD)
            break; /* after the last form, or on a failure: the forms so far count */
        varnu_generator* form_ids = identifier_generator_open(store->formdb, txn, form.data, form.length);
        if (form_ids == nullptr) {
            cursor_failed = true;
            break;
        }
        identifiers = g_list_prepend(identifiers, form_ids);
    }
    g_free(long_form_storage);

    if (cursor_failed) {
        articledb_cursor_close(lemma_cursor);
        g_list_free_full(identifiers, release_generator);
        return nullptr;
    }
    varnu_generator* word = varnu_generator_union_list(identifiers, articledb_compare_ids);
    articledb_cursor_close(lemma_cursor);
    g_list_free(identifiers);
    return word;
}

varnu_generator* articledb_generator_and(varnu_generator* left, varnu_generator* right)
{
    return varnu_generator_intersection(left, right, articledb_compare_ids);
}
