/* lorvi_maintenance.cc: removing a document (Lorvi::remove) and the upkeep of
 * a whole index (varnu/maintenance.h) over the store module, with the store's
 * results turned into the public status codes. */
#include "lorvi_impl.h"

#include "varnu/maintenance.h"

#include "platform/lorvi_error.h"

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
    case ARTICLEDB_FILE_CUT_SHORT:
    case DB_RUNRECOVERY:
    case Z_DATA_ERROR:
        return LORVI_ERROR_CORRUPT;
    case Z_MEM_ERROR:
        return LORVI_ERROR_NO_MEMORY;
    default:
        /* Berkeley DB passes the errno of a failed system call through. */
        return code > 0 ? lorvi_error_from_errno(code, LORVI_ERROR_STORE) : LORVI_ERROR_STORE;
    }
}

/* The open index behind a public instance, or null when it is closed or not
 * one of this library's instances. */
SharedIndex* open_index(Lorvi& index)
{
    LorviImpl* impl = dynamic_cast<LorviImpl*>(&index);
    return impl != nullptr ? impl->sharedIndex() : nullptr;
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
    if (shared->batch != nullptr)
        return store_status(shared->batch->remove(url));
    /* The word finder that indexing files words with (LorviImpl::index). */
    return store_status(articledb_remove_document(shared->store, url, static_cast<u_int32_t>(std::strlen(url)),
                                                  articledb_util_next_word));
}

int indexStats(Lorvi& index, IndexStats* stats)
{
    SharedIndex* shared = open_index(index);
    if (int busy = upkeep_status(shared, "count what the index holds"); busy != LORVI_OK)
        return busy;
    if (stats == nullptr)
        return LORVI_ERROR_ARGUMENT;
    ArticleStats counted;
    int ret = articledb_stats(shared->store, shared->directory, &counted);
    if (ret != 0)
        return store_status(ret);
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
    ArticleCompaction done;
    int ret = articledb_compact(shared->store, shared->directory, &done);
    if (report != nullptr)
        *report = CompactReport{done.purged_records, done.freed_pages, done.bytes_before, done.bytes_after,
                                done.purged_links};
    return store_status(ret);
}

int rebuildIndex(Lorvi& index, uint64_t* documents)
{
    SharedIndex* shared = open_index(index);
    if (int busy = upkeep_status(shared, "rebuild the index"); busy != LORVI_OK)
        return busy;
    guint64 refiled = 0;
    int ret = articledb_rebuild(shared->store, shared->directory, articledb_util_next_word,
                                lemmatizer_index_lemmas, shared->lemmatizer, &refiled);
    if (documents != nullptr)
        *documents = refiled;
    return store_status(ret);
}

} // namespace lorvi
} // namespace varnu
