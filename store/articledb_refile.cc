/* articledb_refile.cc: keeps the lemma links of a store in step with the
 * lemmatizer of the library that opens it. A new transducer, or new rules for
 * cutting keys out of its analyses, changes the keys of some forms; links
 * filed under the old keys would hide those forms from queries. The store
 * records which lemmatizer filed its links ("iddb", key "lemmatizer"), and an
 * open by another one files every form of "formdb" again, and gives the parts
 * of compounds the postings that indexes of earlier versions lack. */
#include "articledb.h"
#include "articledb_rank.h"
#include "platform/lorvi_message.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace {

/* A terminal sees the progress of a re-filing once it has passed this many
 * forms, and then after every further step of as many. */
const guint64 kProgressStep = 10000;

/* A descriptor that reads nothing of a record: for walks that need only the
 * position (or, as a key, only to find out that there is one). */
void nothing_of(DBT* dbt)
{
    articledb_dbt_buffer(dbt, nullptr, 0);
    dbt->flags |= DB_DBT_PARTIAL;
}

void identity_key(DBT* key)
{
    articledb_dbt_bytes(key, ARTICLEDB_LEMMATIZER_KEY, sizeof ARTICLEDB_LEMMATIZER_KEY - 1);
}

/* Reads the recorded identity into buffer, write-locking it for txn. 0 with
 * *length set, DB_NOTFOUND without a record, or a Berkeley DB code. */
int read_identity(ArticleStore* store, DB_TXN* txn, void* buffer, u_int32_t capacity, u_int32_t* length)
{
    DBT key, data;
    identity_key(&key);
    articledb_dbt_buffer(&data, buffer, capacity);
    int ret = store->iddb->get(store->iddb, txn, &key, &data, DB_RMW);
    if (ret == DB_BUFFER_SMALL)
        ret = 0; /* longer than any identity we write: certainly another one */
    *length = data.size;
    return ret;
}

/* Whether "formdb" holds no form at all. */
int has_no_forms(ArticleStore* store, DB_TXN* txn, bool* empty)
{
    DBC* cursor = nullptr;
    int ret = store->formdb->cursor(store->formdb, txn, &cursor, 0);
    if (ret != 0)
        return ret;
    DBT key, data;
    nothing_of(&key);
    nothing_of(&data);
    ret = cursor->get(cursor, &key, &data, DB_FIRST);
    *empty = ret == DB_NOTFOUND;
    if (ret == DB_NOTFOUND)
        ret = 0;
    int closed = cursor->close(cursor);
    return ret != 0 ? ret : closed;
}

/* Deletes every record of "lemmadb" in txn. */
int empty_lemmadb(ArticleStore* store, DB_TXN* txn)
{
    DBC* cursor = nullptr;
    int ret = store->lemmadb->cursor(store->lemmadb, txn, &cursor, 0);
    if (ret != 0)
        return ret;
    DBT key, data;
    nothing_of(&key);
    nothing_of(&data);
    while ((ret = cursor->get(cursor, &key, &data, DB_NEXT | DB_RMW)) == 0) {
        if ((ret = cursor->del(cursor, 0)) != 0)
            break;
    }
    if (ret == DB_NOTFOUND)
        ret = 0;
    int closed = cursor->close(cursor);
    return ret != 0 ? ret : closed;
}

/* Files every form of "formdb" under the keys lemma_list gives it, in txn,
 * and adds to compounds each hyphenated form whose parts may still lack
 * postings of their own. */
int file_every_form(articledb_transaction* tr, articledb_lemma_list_fn lemma_list, Lemmatizer* lemmatizer,
                    bool show_progress, guint64* count, std::vector<std::string>* compounds)
{
    DB* formdb = tr->store->formdb;
    DBC* cursor = nullptr;
    int ret = formdb->cursor(formdb, tr->txn, &cursor, 0);
    if (ret != 0)
        return ret;
    DBT key, data;
    key = DBT();
    key.flags = DB_DBT_REALLOC; /* forms of any length */
    nothing_of(&data); /* the postings are not needed */
    *count = 0;
    while ((ret = cursor->get(cursor, &key, &data, DB_NEXT_NODUP)) == 0) {
        const char* form = static_cast<const char*>(key.data);
        if (key.size > 2 && form[0] != LEMMATIZER_PART_MARK && std::memchr(form + 1, '-', key.size - 2) != nullptr)
            compounds->emplace_back(form, key.size);
        GList* lemmas = lemma_list(lemmatizer, form, static_cast<int>(key.size));
        for (GList* l = lemmas; l != nullptr && ret == 0; l = l->next) {
            const char* lemma = static_cast<const char*>(l->data);
            ret = articledb_transaction_put_lemma(tr, lemma, static_cast<u_int32_t>(std::strlen(lemma)), form,
                                                  key.size);
        }
        lemmatizer_free_lemmas(lemmas);
        if (ret != 0)
            break;
        if (++*count % kProgressStep == 0 && show_progress)
            lorvi_message_emit(LORVI_OK, "filing lemma links again: %llu forms", static_cast<unsigned long long>(*count));
    }
    if (ret == DB_NOTFOUND)
        ret = 0;
    if (show_progress && *count >= kProgressStep)
        lorvi_message_emit(LORVI_OK, "filing lemma links again: %llu forms%s", static_cast<unsigned long long>(*count),
                           ret == 0 ? ", done" : ", failed");
    free(key.data);
    int closed = cursor->close(cursor);
    return ret != 0 ? ret : closed;
}

/* Indexes filed before compounds' parts were forms of their own hold the
 * compounds alone: a query for a part found them through links of the whole
 * compound under each part's keys, which the keys of this library no longer
 * give. Posts each part, for every document of its compound, as filing that
 * document now would (lemmatizer_part_forms), and files the part's links; a
 * posting or link that is there already stays as it is. Removal then finds
 * the part postings by walking the stored text, as for any document filed
 * now. */
int post_compound_parts(articledb_transaction* tr, articledb_lemma_list_fn lemma_list, Lemmatizer* lemmatizer,
                        const std::vector<std::string>& compounds)
{
    DB* formdb = tr->store->formdb;
    DBC* cursor = nullptr;
    int ret = formdb->cursor(formdb, tr->txn, &cursor, 0);
    if (ret != 0)
        return ret;
    std::unordered_set<std::string> linked_parts;
    std::vector<std::string> parts;
    std::vector<guint64> ids;
    for (const std::string& compound : compounds) {
        ids.clear();
        /* Every read fills caller memory: the key comes back as it went in. */
        std::string key_bytes = compound;
        DBT key, data;
        articledb_dbt_sought(&key, key_bytes.data(), static_cast<u_int32_t>(key_bytes.size()));
        guint64 id = 0;
        articledb_dbt_buffer(&data, &id, sizeof id);
        for (ret = cursor->get(cursor, &key, &data, DB_SET); ret == 0;
             ret = cursor->get(cursor, &key, &data, DB_NEXT_DUP)) {
            if (data.size == sizeof id)
                ids.push_back(id);
        }
        if (ret != DB_NOTFOUND)
            break;
        ret = 0;
        lemmatizer_part_forms(compound.data(), static_cast<u_int32_t>(compound.size()), &parts);
        for (const std::string& part : parts) {
            const u_int32_t length = static_cast<u_int32_t>(part.size());
            for (size_t i = 0; i < ids.size() && ret == 0; i++)
                ret = articledb_transaction_put_form(tr, part.data(), length, ids[i]);
            if (ret == 0 && linked_parts.insert(part).second) {
                GList* lemmas = lemma_list(lemmatizer, part.data(), static_cast<int>(length));
                for (GList* l = lemmas; l != nullptr && ret == 0; l = l->next) {
                    const char* lemma = static_cast<const char*>(l->data);
                    ret = articledb_transaction_put_lemma(tr, lemma, static_cast<u_int32_t>(std::strlen(lemma)),
                                                          part.data(), length);
                }
                lemmatizer_free_lemmas(lemmas);
            }
            if (ret != 0)
                break;
        }
        if (ret != 0)
            break;
    }
    int closed = cursor->close(cursor);
    return ret != 0 ? ret : closed;
}

/* One attempt inside txn: compares, and re-files when needed. */
int refile_in(articledb_transaction* tr, articledb_next_word_fn next_word, articledb_lemma_list_fn lemma_list,
              Lemmatizer* lemmatizer, const void* identity, u_int32_t identity_length, bool cleared, guint64* refiled)
{
    ArticleStore* store = tr->store;
    unsigned char recorded[64];
    u_int32_t recorded_length = 0;
    int ret = read_identity(store, tr->txn, recorded, sizeof recorded, &recorded_length);
    if (ret != 0 && ret != DB_NOTFOUND)
        return ret;
    if (ret == 0 && recorded_length == identity_length && std::memcmp(recorded, identity, identity_length) == 0)
        return 0;
    bool empty = false;
    if (cleared) {
        /* A store with segments, cleared before this transaction
         * (articledb_refile_lemmas): its links are among the postings. */
        if ((ret = articledb_transaction_file_postings_again(tr, next_word, lemma_list, lemmatizer, refiled)) != 0)
            return ret;
    } else if (ret == DB_NOTFOUND && (ret = has_no_forms(store, tr->txn, &empty)) != 0) {
        return ret;
    }
    if (!cleared && !empty) {
        /* A store from before the record, or filed by another lemmatizer. */
        if ((ret = empty_lemmadb(store, tr->txn)) != 0)
            return ret;
        std::vector<std::string> compounds;
        if ((ret = file_every_form(tr, lemma_list, lemmatizer, lorvi_message_wanted(), refiled, &compounds)) != 0)
            return ret;
        if ((ret = post_compound_parts(tr, lemma_list, lemmatizer, compounds)) != 0)
            return ret;
    }
    DBT key, data;
    identity_key(&key);
    articledb_dbt_bytes(&data, identity, identity_length);
    return store->iddb->put(store->iddb, tr->txn, &key, &data, 0);
}

/* Whether the identity recorded in the committed store is identity: read in
 * a snapshot, which waits for no writer (an indexer holds the page of the
 * identifier counter until it commits). */
bool recorded_already(ArticleStore* store, const void* identity, u_int32_t identity_length)
{
    DB_TXN* reads = nullptr;
    if (articledb_read_begin(store, &reads) != 0)
        return false;
    unsigned char recorded[64];
    u_int32_t recorded_length = 0;
    DBT key, data;
    identity_key(&key);
    articledb_dbt_buffer(&data, recorded, sizeof recorded);
    const int ret = store->iddb->get(store->iddb, reads, &key, &data, 0);
    recorded_length = data.size;
    articledb_read_end(reads);
    return ret == 0 && recorded_length == identity_length && std::memcmp(recorded, identity, identity_length) == 0;
}

} // namespace

int articledb_refile_lemmas(ArticleStore* store, articledb_next_word_fn next_word, articledb_lemma_list_fn lemma_list,
                            Lemmatizer* lemmatizer, const void* identity, u_int32_t identity_length, guint64* refiled)
{
    if (refiled != nullptr)
        *refiled = 0;
    if (recorded_already(store, identity, identity_length))
        return 0;
    /* A store with segments files every posting again: first they all go,
     * in a transaction of their own (the pages they give back are not taken
     * again in the one that files them). Killed in between, the store still
     * records the old lemmatizer, and the next open files them again. */
    /* A store without documents has nothing to file again: every process
     * that opens a new index at once comes here, and one that cleared the
     * postings another had just filed would lose them. */
    bool segmented = false;
    bool has_documents = false;
    DB_TXN* reads = nullptr;
    int ret = articledb_read_begin(store, &reads);
    if (ret == 0) {
        ret = articledb_postings_segmented(store, reads, &segmented);
        if (ret == 0 && segmented)
            ret = articledb_bulk_walk(store->urldb, reads, 64u << 10,
                                      [&has_documents](const void*, u_int32_t, const void*, u_int32_t) {
                                          has_documents = true;
                                          return false;
                                      });
        articledb_read_end(reads);
    }
    segmented = segmented && has_documents;
    if (ret == 0 && segmented)
        ret = articledb_postings_clear(store);
    if (ret != 0)
        return ret;
    struct Refiling {
        articledb_next_word_fn next_word;
        articledb_lemma_list_fn lemma_list;
        Lemmatizer* lemmatizer;
        const void* identity;
        u_int32_t identity_length;
        bool cleared;
        guint64 count;
    } refiling{next_word, lemma_list, lemmatizer, identity, identity_length, segmented, 0};
    ret = articledb_transaction_run(
        store,
        [](articledb_transaction* tr, void* context) {
            Refiling* r = static_cast<Refiling*>(context);
            r->count = 0;
            int result = refile_in(tr, r->next_word, r->lemma_list, r->lemmatizer, r->identity, r->identity_length,
                                   r->cleared, &r->count);
            /* Searches that kept the old links must read them again. */
            return result != 0 ? result : articledb_transaction_touch_rank(tr);
        },
        &refiling);
    if (ret != 0) {
        store->env->err(store->env, ret, "the lemma links could not be filed again");
        refiling.count = 0;
    }
    if (refiled != nullptr)
        *refiled = refiling.count;
    return ret;
}
