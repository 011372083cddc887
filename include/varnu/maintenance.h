/* varnu/maintenance.h: keeping an index in shape over years of use: what it
 * holds, giving back the room of removed and replaced documents, and filing
 * every document again from the text the index keeps of it. Removing one
 * document is Lorvi::remove (varnu/lorvi.h). */
#ifndef VARNU_MAINTENANCE_H
#define VARNU_MAINTENANCE_H

#include <stdint.h>

#include "lorvi.h"

namespace varnu {
namespace lorvi {

/* The number of databases in an index; IndexStats names each. */
enum { INDEX_DATABASE_COUNT = 12 };

/* What an index holds, as indexStats counts it. */
struct IndexStats {
    uint64_t documents;            /* documents a query can find */
    uint64_t removed_identifiers;  /* removed or replaced documents whose records are still there */
    uint64_t removed_records;      /* those records, which compactIndex deletes */
    uint64_t forms;                /* distinct word forms */
    uint64_t lemma_keys;           /* distinct lemma keys that lead to a document */
    uint64_t last_identifier;      /* the last document identifier handed out */
    struct {
        const char* name;          /* static: "urldb", "formdb", ... */
        uint64_t bytes;            /* pages in use */
    } databases[INDEX_DATABASE_COUNT];
    uint64_t free_bytes;           /* pages of the index file free for reuse */
    uint64_t file_bytes;           /* size of the index file */
    uint64_t log_bytes;            /* size of the write-ahead log files */
    /* Lemma links of forms that no document holds any more (removed
     * documents left them), which compactIndex deletes; lemma_keys counts
     * only the keys linked to a form that some document holds, as in an
     * index of the same documents filed afresh. */
    uint64_t stale_lemma_links;
};

/* What compactIndex did. */
struct CompactReport {
    uint64_t purged_records;       /* records of removed documents deleted */
    uint64_t freed_pages;          /* pages given back to the file system */
    uint64_t bytes_before;         /* size of the index file before */
    uint64_t bytes_after;          /* and after */
    uint64_t purged_lemma_links;   /* lemma links deleted whose form no document held */
};

/* Counts what index holds, reading all of it. LORVI_OK, LORVI_ERROR_CLOSED,
 * or the store's failure (LORVI_ERROR_STORE, LORVI_ERROR_IO, ...). */
LORVI_EXPORT int indexStats(Lorvi& index, IndexStats* stats);

/* Deletes the records of every removed or replaced document that an older
 * version of the library left behind, the trigram postings of removed
 * documents, and the lemma links of forms no document holds any more;
 * then gives the free pages of the index file back to the file system.
 * purged_records is what indexStats counted as removed_records just before,
 * purged_lemma_links what it counted as stale_lemma_links. Other instances
 * and processes may go on meanwhile: queries read the snapshot they started
 * with, writers wait for their turn between short steps. A compaction that is killed
 * leaves the index whole, with the steps done so far. report may be null.
 * LORVI_OK, LORVI_ERROR_CLOSED, or the store's failure. */
LORVI_EXPORT int compactIndex(Lorvi& index, CompactReport* report = nullptr);

/* Files every document again from the text the index keeps of it, with the
 * current word rule and lemma keys, then compacts. Documents keep their
 * order; each is filed again in a transaction of its own, so a killed
 * rebuild leaves every document findable, under its old postings or its new
 * ones. *documents (may be null) is the number filed again. Same results
 * as compactIndex. */
LORVI_EXPORT int rebuildIndex(Lorvi& index, uint64_t* documents = nullptr);

} // namespace lorvi
} // namespace varnu

#endif
