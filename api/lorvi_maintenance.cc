/* lorvi_maintenance.cc: removing a document (Lorvi::remove) and the upkeep of
 * a whole index (varnu/maintenance.h) over the store module, with the store's
 * results turned into the public status codes. */
#include "lorvi_impl.h"

#include "varnu/maintenance.h"

#include "platform/lorvi_error.h"
#include "store/articledb_error.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>

namespace varnu {
namespace lorvi {

namespace {

/* The public status of a store result. */
int store_status(int code)
{
    switch (code) {
    case 0:
        return LORVI_OK;
    case ARTICLEDB_KEY_ABSENT:
        return LORVI_ERROR_NOT_FOUND;
    case DB_RUNRECOVERY:
    case Z_DATA_ERROR:
        return LORVI_ERROR_CORRUPT;
    case Z_MEM_ERROR:
        return LORVI_ERROR_NO_MEMORY;
    default:
        return articledb_error_status(code);
    }
}

/* The open index behind a public instance, or null when it is closed or not
 * one of this library's instances. */
SharedIndex* open_index(Lorvi& index)
{
    LorviImpl* impl = dynamic_cast<LorviImpl*>(&index);
    return impl != nullptr ? impl->sharedIndex() : nullptr;
}

/* The public status of a failed store result, with the message "ACTION:
 * REASON" left in the instance's last error. */
int failure(SharedIndex* shared, int code, const char* action)
{
    const int status = store_status(code);
    lorvi_error described{};
    articledb_error_describe(&described, code, "%s", action);
    lorvi_error_set(&shared->last_error, status, "%s", described.message);
    return status;
}

/* LORVI_OK when the instance's store may be written (a store that opened
 * read-only for want of room is opened to write again if it can be);
 * otherwise the status of the refusal, with a message saying what right or
 * room is missing. */
int writable(SharedIndex* shared, const char* action)
{
    if (!articledb_is_read_only(shared->store))
        return LORVI_OK;
    const int refusal = shared->reopen_for_room();
    return refusal == 0 ? LORVI_OK : failure(shared, refusal, action);
}

/* LORVI_ERROR_CLOSED without an open index, LORVI_ERROR_BUSY while its batch
 * holds the writer's turn that upkeep needs (said in the instance's message,
 * with what could not be done), else LORVI_OK. */
int upkeep_status(SharedIndex* shared, const char* what)
{
    if (shared == nullptr)
        return LORVI_ERROR_CLOSED;
    lorvi_error_clear(&shared->last_error);
    if (shared->batch != nullptr)
        return lorvi_error_set(&shared->last_error, LORVI_ERROR_BUSY,
                               "cannot %s: this instance has a batch open (commit or abort it first)", what);
    return LORVI_OK;
}

} // namespace

int Lorvi::remove(const char* url)
{
    if (url == nullptr)
        return LORVI_ERROR_ARGUMENT;
    SharedIndex* shared = open_index(*this);
    if (shared == nullptr)
        return LORVI_ERROR_CLOSED;
    lorvi_error_clear(&shared->last_error);
    articledb_error_forget();
    if (shared->batch != nullptr)
        return store_status(shared->batch->remove(url));
    if (int refused = writable(shared, "cannot remove a document"); refused != LORVI_OK)
        return refused;
    /* The word finder that indexing files words with (LorviImpl::index). */
    const int ret = articledb_remove_document(shared->store, url, static_cast<u_int32_t>(std::strlen(url)),
                                              articledb_util_next_word);
    return ret == 0 || ret == ARTICLEDB_KEY_ABSENT ? store_status(ret)
                                                   : failure(shared, ret, "cannot remove a document");
}

int indexStats(Lorvi& index, IndexStats* stats)
{
    SharedIndex* shared = open_index(index);
    if (int busy = upkeep_status(shared, "count what the index holds"); busy != LORVI_OK)
        return busy;
    if (stats == nullptr)
        return LORVI_ERROR_ARGUMENT;
    lorvi_error_clear(&shared->last_error);
    articledb_error_forget();
    ArticleStats counted;
    /* A store open read-only reads between its own enter and leave. */
    int ret = articledb_read_only_enter(shared->store);
    if (ret == 0) {
        ret = articledb_stats(shared->store, shared->directory, &counted);
        articledb_read_only_leave(shared->store);
    }
    if (ret != 0)
        return failure(shared, ret, "cannot count what the index holds");
    *stats = IndexStats();
    stats->documents = counted.documents;
    stats->removed_identifiers = counted.dead_identifiers;
    stats->removed_records = counted.dead_records;
    stats->forms = counted.forms;
    stats->lemma_keys = counted.lemma_keys;
    stats->last_identifier = counted.last_identifier;
    for (int i = 0; i < INDEX_DATABASE_COUNT; ++i) {
        stats->databases[i].name = articledb_database_names[i];
        stats->databases[i].bytes = counted.database_bytes[i];
    }
    stats->free_bytes = counted.free_bytes;
    stats->file_bytes = counted.file_bytes;
    stats->log_bytes = counted.log_bytes;
    stats->stale_lemma_links = counted.stale_links;
    return LORVI_OK;
}

int compactIndex(Lorvi& index, CompactReport* report)
{
    SharedIndex* shared = open_index(index);
    if (int busy = upkeep_status(shared, "compact the index"); busy != LORVI_OK)
        return busy;
    lorvi_error_clear(&shared->last_error);
    articledb_error_forget();
    if (int refused = writable(shared, "cannot compact the index"); refused != LORVI_OK)
        return refused;
    ArticleCompaction done;
    int ret = articledb_compact(shared->store, shared->directory, articledb_util_next_word, lemmatizer_index_lemmas,
                                shared->lemmatizer, &done);
    if (report != nullptr)
        *report = CompactReport{done.purged_records, done.freed_pages, done.bytes_before, done.bytes_after,
                                done.purged_links};
    return ret == 0 ? LORVI_OK : failure(shared, ret, "cannot compact the index");
}

int rebuildIndex(Lorvi& index, uint64_t* documents)
{
    SharedIndex* shared = open_index(index);
    if (int busy = upkeep_status(shared, "rebuild the index"); busy != LORVI_OK)
        return busy;
    lorvi_error_clear(&shared->last_error);
    articledb_error_forget();
    if (int refused = writable(shared, "cannot rebuild the index"); refused != LORVI_OK)
        return refused;
    guint64 refiled = 0;
    int ret = articledb_rebuild(shared->store, shared->directory, articledb_util_next_word,
                                lemmatizer_index_lemmas, shared->lemmatizer, &refiled);
    if (documents != nullptr)
        *documents = refiled;
    return ret == 0 ? LORVI_OK : failure(shared, ret, "cannot rebuild the index");
}

} // namespace lorvi
} // namespace varnu
