/* articledb_batch.cc: many documents in one transaction. A batch holds the
 * writer's turn from its beginning to its end and files each prepared
 * document into its transaction: a batch is in the store whole, or not at
 * all. Its trigram keys stay pending once it is committed: a segment is
 * made of them on a thread of its own while the next batch is prepared and
 * filed, and the next batch files it (and whatever else is pending) at its
 * end, in its own transaction. */
#include "articledb.h"

struct ArticleBatch {
    ArticleStore* store;
    DB_TXN* txn;
    ArticleTrigramPending* trigrams;
    /* The postings of the batch's documents, filed at its end as one
     * segment (articledb_transaction_file_held). */
    ArticleHeldPostings held;
    /* Forms whose lemma links the batch filed: later documents of the batch
     * skip them, and the instance's set learns them once it commits. */
    ArticleNewlyFiled newly_filed;
    ArticleFiledForms* linked_here;
    /* The first failure: the batch can then only be aborted. */
    int failure;
    /* Set when the batch filed the pending trigram postings: the mark they
     * reach once it commits. */
    bool filed_pending;
    guint64 filed_mark;
    /* The identifier of the batch's first document, 0 before it has one:
     * what is pending from before the batch lies below it. */
    guint64 first_id;
};

namespace {

void batch_free(ArticleBatch* batch)
{
    articledb_trigrams_pending_free(batch->trigrams);
    articledb_filed_forms_free(batch->linked_here);
    delete batch;
}

} // namespace

int articledb_batch_begin(ArticleStore* store, ArticleBatch** out)
{
    *out = nullptr;
    int ret = articledb_write_turn_begin(store);
    if (ret != 0)
        return ret;
    DB_ENV* env = store->env;
    DB_TXN* txn = nullptr;
    if ((ret = env->txn_begin(env, nullptr, &txn, 0)) != 0) {
        articledb_recover_end_write(env);
        return ret;
    }
    *out = new ArticleBatch{store, txn, articledb_trigrams_pending_new(), {}, {}, articledb_filed_forms_new(), 0, false, 0, 0};
    return 0;
}

int articledb_batch_index(ArticleBatch* batch, ArticlePrepared* document, articledb_next_word_fn next_word,
                          const ArticleFiledForms* filed_forms)
{
    if (batch->failure != 0)
        return batch->failure;
    articledb_transaction tr{batch->store, batch->txn, &batch->held};
    ArticleNewlyFiled newly_filed;
    guint64 id = 0;
    int ret = articledb_transaction_index_prepared(&tr, document, next_word, filed_forms, &newly_filed, &id,
                                                   batch->linked_here);
    if (ret != 0) {
        batch->failure = ret;
        return ret;
    }
    /* One generation for the whole batch: it holds the writer's turn. */
    batch->newly_filed.generation = newly_filed.generation;
    batch->newly_filed.forms.insert(batch->newly_filed.forms.end(), newly_filed.forms.begin(),
                                    newly_filed.forms.end());
    articledb_filed_forms_learn(batch->linked_here, &newly_filed);
    articledb_trigrams_note(batch->trigrams, id, &document->trigrams);
    if (batch->first_id == 0)
        batch->first_id = id;
    return 0;
}

int articledb_batch_remove(ArticleBatch* batch, const char* url, u_int32_t url_length,
                           articledb_next_word_fn next_word)
{
    if (batch->failure != 0)
        return batch->failure;
    articledb_transaction tr{batch->store, batch->txn};
    bool removed = false;
    GArray* ids = g_array_new(FALSE, FALSE, sizeof(guint64));
    int ret = articledb_transaction_find_url_ids(&tr, url, url_length, ids);
    for (guint i = 0; ret == 0 && i < ids->len; ++i) {
        gboolean live = FALSE;
        ret = articledb_transaction_remove_identifier(&tr, g_array_index(ids, guint64, i), url, url_length,
                                                      next_word, &live);
        removed = removed || live;
    }
    g_array_free(ids, TRUE);
    if (ret != 0) {
        batch->failure = ret;
        return ret;
    }
    return removed ? 0 : ARTICLEDB_KEY_ABSENT;
}

int articledb_batch_file_pending(ArticleBatch* batch, articledb_next_word_fn next_word)
{
    if (batch->failure != 0 || batch->filed_pending || !articledb_trigrams_pending_here(batch->store))
        return batch->failure;
    articledb_transaction tr{batch->store, batch->txn};
    const guint64 before = batch->first_id != 0 ? batch->first_id - 1 : G_MAXUINT64;
    int ret = articledb_trigrams_file(&tr, next_word, before, &batch->filed_mark);
    if (ret != 0)
        batch->failure = ret;
    else
        batch->filed_pending = true;
    return ret;
}

int articledb_batch_commit(ArticleBatch* batch, ArticleFiledForms* filed_forms)
{
    ArticleStore* store = batch->store;
    int ret = batch->failure;
    guint64 posting_mark = 0;
    if (ret == 0) {
        articledb_transaction tr{store, batch->txn};
        ret = articledb_transaction_file_held(&tr, batch->held, &posting_mark);
    }
    if (ret == 0) {
        ret = batch->txn->commit(batch->txn, 0); /* frees the transaction whatever it returns */
    } else {
        batch->txn->abort(batch->txn);
    }
    articledb_recover_end_write(store->env);
    if (ret == 0) {
        articledb_filed_forms_learn(filed_forms, &batch->newly_filed);
        if (batch->filed_pending)
            articledb_trigrams_filed(store, batch->filed_mark);
        articledb_postings_filed(store, posting_mark);
        /* The batch's segment may make merges due; postings a small batch
         * left recent are flushed when enough are. A failure leaves them as
         * they are, and the batch committed. */
        if (posting_mark != 0)
            articledb_postings_merge(store);
        else
            articledb_postings_progress(store, batch->held.documents.empty() ? 0 : batch->held.documents.back().first);
        /* Trigram merges the filing made due, out of the batch's
         * transaction; a failure is reported and the batch committed. */
        articledb_trigrams_merge(store);
        articledb_trigrams_adopt(store, batch->trigrams);
        /* Made while the next batch is prepared and filed; that batch, or
         * closing the store, files it. */
        articledb_trigrams_build_start(store);
        store->env->txn_checkpoint(store->env, ARTICLEDB_CHECKPOINT_KIB, 0, 0);
    }
    batch_free(batch);
    return ret;
}

void articledb_batch_abort(ArticleBatch* batch)
{
    if (batch == nullptr)
        return;
    batch->txn->abort(batch->txn);
    articledb_recover_end_write(batch->store->env);
    batch_free(batch);
}
