/* articledb.h: the index store, one Berkeley DB environment with twelve named
 * databases in the file "lorvi.index". Declarations are grouped by the file
 * that implements them: the store's lifecycle, the record primitives of one
 * indexing call, document indexing, and the reads that queries make. */
#ifndef ARTICLEDB_H
#define ARTICLEDB_H

#include <db.h>
#include <glib.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "segment/segment_postings.h"
#include "text/articledb_util.h"
#include "lemmatizer/lemmatizer.h"
#include "query/varnu_generator.h"

/* Result codes of the store module besides 0 and the codes of Berkeley DB,
 * PCRE and zlib, which pass through unchanged. */
enum {
    ARTICLEDB_CANNOT_CREATE_DIRECTORY = -1,
    ARTICLEDB_READ_RECORD = 1,        /* a cursor read delivered a record */
    ARTICLEDB_READ_END = 2,           /* a cursor read found no more duplicates */
    ARTICLEDB_MISSING_PROPERTY = 4,   /* a required document property is absent */
    ARTICLEDB_RECORD_TOO_LARGE = 5,   /* a URL record larger than the buffer */
    ARTICLEDB_KEY_ABSENT = 6,         /* a looked-up key does not exist */
    ARTICLEDB_FILE_CUT_SHORT = 7,     /* the database file lacks pages that it counts */
    /* Negative, unlike the codes above, so that no errno value that
     * Berkeley DB passes on can be taken for them. */
    ARTICLEDB_WRITER_PRESENT = -2,    /* a read-only store met a process that has the index open to write */
    ARTICLEDB_NEEDS_RECOVERY = -3,    /* a read-only store met an index left open by a dead process */
    ARTICLEDB_READ_ONLY = -4,         /* a write through a read-only store */
    ARTICLEDB_DAMAGED = -5,           /* a check found damage */
    ARTICLEDB_LIMIT_PASSED = -6,      /* a read would return more than its bound */
    ARTICLEDB_TEXT_DAMAGED = -7,      /* a stored text does not uncompress to its length */
    /* Writes through a store opened read-only because the account could
     * not open it to write: it may not write the index directory, or the
     * index's files in it. */
    ARTICLEDB_NO_WRITE_DIRECTORY = -8,
    ARTICLEDB_NO_WRITE_FILES = -9,
    ARTICLEDB_NOT_AN_INDEX = -10,     /* the directory holds other files and no index */
};

/* ======== Record descriptors, shared by the store's files ======== */

/* Describes size bytes at data that Berkeley DB reads: a key, or a value to
 * store. The descriptor is zeroed first. */
inline void articledb_dbt_bytes(DBT* dbt, const void* data, u_int32_t size)
{
    *dbt = DBT();
    dbt->data = const_cast<void*>(data);
    dbt->size = size;
}

/* Describes caller memory of capacity bytes that a read fills, as DB_THREAD
 * requires of every read; after it, dbt->size is the record's size. */
inline void articledb_dbt_buffer(DBT* dbt, void* buffer, u_int32_t capacity)
{
    *dbt = DBT();
    dbt->data = buffer;
    dbt->ulen = capacity;
    dbt->flags = DB_DBT_USERMEM;
}

/* Describes size bytes at bytes, caller memory, as what a read looks for:
 * its key, or the value of a DB_GET_BOTH. Berkeley DB may write them back
 * (a B-tree's reads write the key), which DB_THREAD only allows into caller
 * memory. */
inline void articledb_dbt_sought(DBT* dbt, void* bytes, u_int32_t size)
{
    articledb_dbt_buffer(dbt, bytes, size);
    dbt->size = size;
}

/* Reads every record of db in key order through one cursor in txn (null: no
 * transaction), bulk_bytes at a time, handing each to visit(key,
 * key_length, value, value_length). visit returns whether to read on: once
 * it has said no, the rest of the bulk read already made is still handed
 * over, and no more is read. *complete (may be null) tells whether the walk
 * reached the end. 0, or the Berkeley DB code of the cursor. */
template <typename Visit>
int articledb_bulk_walk(DB* db, DB_TXN* txn, u_int32_t bulk_bytes, Visit visit, bool* complete = nullptr)
{
    if (complete != nullptr)
        *complete = false;
    DBC* cursor = nullptr;
    int ret = db->cursor(db, txn, &cursor, 0);
    if (ret != 0)
        return ret;
    std::vector<char> bulk(bulk_bytes);
    DBT key, data;
    key = DBT();
    key.flags = DB_DBT_REALLOC; /* the cursor's key comes back too */
    articledb_dbt_buffer(&data, bulk.data(), bulk_bytes);
    bool reading = true;
    while (reading && (ret = cursor->get(cursor, &key, &data, DB_NEXT | DB_MULTIPLE_KEY)) == 0) {
        void* position;
        DB_MULTIPLE_INIT(position, &data);
        for (;;) {
            void *k, *v;
            u_int32_t k_length, v_length;
            DB_MULTIPLE_KEY_NEXT(position, &data, k, k_length, v, v_length);
            if (position == nullptr)
                break;
            if (!visit(static_cast<const void*>(k), k_length, static_cast<const void*>(v), v_length))
                reading = false;
        }
    }
    if (ret == DB_NOTFOUND) {
        ret = 0;
        if (complete != nullptr)
            *complete = true;
    }
    const int closed = cursor->close(cursor);
    std::free(key.data);
    return ret != 0 ? ret : closed;
}

/* Whether a Berkeley DB result only says that the transaction lost a lock
 * conflict (a deadlock): the transaction must be aborted, and the same work
 * may succeed when tried again. */
inline bool articledb_is_conflict(int code)
{
    return code == DB_LOCK_DEADLOCK || code == DB_LOCK_NOTGRANTED;
}

/* ======== Store lifecycle (articledb.cc) ======== */

/* One open store. Each handle is null until it has been created. */
typedef struct ArticleStore {
    DB_ENV* env;
    DB* urldb;
    DB* urlidx;
    DB* datedb;
    DB* sourcedb;
    DB* txtdb;
    DB* formdb;
    DB* trigramdb;
    DB* lemmadb;
    DB* iddb;
    /* Word-trigram segments (articledb_trigrams.cc); null in a store made
     * before them and opened read-only. */
    DB* trigramseg;
    /* The trigram keys this process has committed and not yet filed. */
    struct ArticleTrigramPending* trigrams;
    /* Ranking data (articledb_rank.h); null in a read-only view of an index
     * made before it. */
    DB* rankdb;
    /* The posting segments that queries read (articledb_postings.cc); null
     * in a read-only view of an index made before them. */
    DB* postingseg;
    struct ArticlePostingState* postings;
    /* Set only for a store opened read-only (articledb_readonly.cc). */
    struct ArticleReadOnly* read_only;
    /* What a write through a read-only store returns: ARTICLEDB_READ_ONLY
     * (the default, when 0) for a store the caller asked to open read-only;
     * the reason it was not opened to write otherwise (ENOSPC,
     * ARTICLEDB_NO_WRITE_DIRECTORY, ...), set by whoever fell back. */
    int write_refusal;
} ArticleStore;

/* A new record with every handle null, or null when memory is short. */
ArticleStore* articledb_store_new(void);

/* Opens the logged environment in directory, recovering it first when no
 * other process uses it, and opens, creating where absent, the twelve
 * databases; a store without an identifier counter gets one. With create_new
 * the directory is created first (mode 0700). Returns 0; -1 when the
 * directory cannot be created (or exists); otherwise the Berkeley DB code of
 * the failing step. On failure the handles made so far stay in store: close it
 * with articledb_close. */
int articledb_create(ArticleStore* store, const char* directory, gboolean create_new);

/* Options of articledb_create_with_options. */
enum : unsigned {
    /* Every commit is synced to the disk before it returns (instead of only
     * written to the operating system). */
    ARTICLEDB_OPEN_DURABLE = 1,
};

/* As articledb_create, with a combination of the options above. */
int articledb_create_with_options(ArticleStore* store, const char* directory, gboolean create_new,
                                  unsigned options);

/* Opens the twelve databases into store, whose environment is open: creating
 * the missing ones in a transaction each, or, with read_only, opening the
 * existing ones as they are (a missing one fails with ENOENT). 0 or the
 * code of the failing step. */
int articledb_open_databases(ArticleStore* store, gboolean read_only);

/* Closes every handle that is set, in field order, then the environment, and
 * frees the record. Returns 0, or the code of the first close that failed
 * (said on the message channel); the other handles are closed and the record freed all
 * the same, since Berkeley DB invalidates a handle whatever close returns.
 * Null is a no-op. */
int articledb_close(ArticleStore* store);

/* Duplicate order of the identifier-valued databases: ascending unsigned
 * 64-bit value. Both items must be 8 bytes. */
int articledb_compare_guint64(DB* db, const DBT* a, const DBT* b);

/* Sizes of a new environment; a "DB_CONFIG" file in the index directory
 * overrides them. The cache holds the pages that indexing works on and the
 * older page versions that snapshot readers may still need; a transaction
 * holds one lock per page it has touched and one mutex per page version, so
 * the lock table and the mutex count bound the largest document. Both leave
 * room for a 12 MB text; past the cache, page versions go to "__db.freezer"
 * files. */
enum : u_int32_t {
    ARTICLEDB_CACHE_BYTES = 64u << 20,
    ARTICLEDB_MAX_LOCKS = 200000,
    ARTICLEDB_LOCK_TABLE_SIZE = 16384,
    /* The page size of a new database file: one memory page. The engine
     * writes a page in one write, and a process killed while the kernel
     * copies a write into the page cache leaves only the memory pages
     * already copied: a larger page is then torn, its header new and its
     * end old, and fails its checksum at the next recovery. */
    ARTICLEDB_PAGE_BYTES = 4096,
    ARTICLEDB_MAX_MUTEXES = 400000,
    /* Small log files: the closed index keeps its newest log file (cut
     * where its records end by the last user to close), and the
     * checkpoints remove the others. Larger ones would mean fewer syncs
     * while indexing, but a larger newest file at rest. */
    ARTICLEDB_LOG_FILE_BYTES = 2u << 20,
    /* Indexing checkpoints after this much log (in KiB) since the last
     * checkpoint; the log files before it are then removed. */
    ARTICLEDB_CHECKPOINT_KIB = 32768,
};

/* ======== Recovery after a dead process (articledb_recover.cc) ======== */

/* The index directory's lock file, and its byte that read-only readers hold
 * shared while they read and every other opener holds exclusively while it
 * opens: the two never overlap (see articledb_read_only_enter). */
inline constexpr char ARTICLEDB_LOCK_FILE[] = "lorvi.lock";
enum : off_t { ARTICLEDB_LOCK_READERS_BYTE = 3 };

/* Before DB_ENV->open: turns on Berkeley DB's tracking of the threads that use
 * the environment and takes the index directory's user lock ("lorvi.lock",
 * kept in env->app_private). An opener that finds no other live user removes
 * the region files that dead processes may have left and sets *recover: it
 * opens with DB_RECOVER, and holds the lock exclusively until
 * articledb_recover_share. Otherwise it waits for a shared lock. 0, or an
 * errno or Berkeley DB code. A missing directory is no failure here (opening
 * the environment then fails). */
int articledb_recover_prepare(DB_ENV* env, const char* directory, gboolean* recover);

/* After DB_ENV->open succeeded and before any database is opened: an opener
 * that joined others frees what dead processes hold, as
 * articledb_recover_release_dead (the sole opener has just recovered). 0 or
 * a code. */
int articledb_recover_check(DB_ENV* env);

/* After the store is complete: the sole user's exclusive lock becomes a
 * shared one, letting waiting openers in. 0 or an errno value. */
int articledb_recover_share(DB_ENV* env);

/* Whether env's opener is the sole user that recovered it and has not yet
 * let others in (articledb_recover_share). */
bool articledb_recover_is_sole_opener(const DB_ENV* env);

/* DB_ENV->failchk: aborts the transactions of processes that died while they
 * used the environment and releases their locks (said on stderr). 0, or
 * DB_RUNRECOVERY when a process died inside Berkeley DB while others still
 * have the environment open; the environment is then marked failed, so that
 * no live user waits for what the dead one held, and it stays unusable until
 * every user has closed it and the next opener recovers. */
int articledb_recover_release_dead(DB_ENV* env);

/* Before a writing transaction: waits for the index's writer lock (byte 1 of
 * "lorvi.lock"), which every writer of this library holds from before its
 * transaction begins until after it ends. The kernel drops it when its
 * holder dies; the next writer then finds the dead writer's mark and frees
 * what it held in the environment (articledb_recover_release_dead) before
 * it starts. So a writer never waits for ever for a dead one, and writers
 * of this library never deadlock with each other. 0, DB_RUNRECOVERY, or an
 * errno value. */
int articledb_recover_begin_write(DB_ENV* env);

/* After the writing transaction has ended: clears the mark and lets the next
 * writer in. */
void articledb_recover_end_write(DB_ENV* env);

/* Checkpoints (when the environment was opened), closes the environment
 * handle (DB_ENV->close), then releases its user lock. The first failure's
 * code, or 0. */
int articledb_recover_close_env(DB_ENV* env);

/* Verifies the database file of the open environment env with DB->verify:
 * its page structure, then each database's key and duplicate order by its
 * own comparison functions. Reads the file from the disk and through the
 * cache: no writer may change it meanwhile, and the cache must hold no page
 * newer than the file (a checkpoint). The engine describes every fault on the
 * environment's error channel. 0, DB_VERIFY_BAD, or another code. */
int articledb_verify_file(DB_ENV* env);

/* ======== Read-only stores (articledb_readonly.cc) ======== */

/* Opens the index in directory for reading only, writing nothing there: a
 * private environment (its cache in this process's memory) over the database
 * file as the last writer left it, without transactions. It needs the file to
 * be complete: no process may have the index open to write
 * (ARTICLEDB_WRITER_PRESENT), and the last one must have closed it
 * (ARTICLEDB_NEEDS_RECOVERY when a dead one left it to be recovered). 0, or
 * a code; on failure close the record with articledb_close. */
int articledb_open_read_only(ArticleStore* store, const char* directory);

/* 0 when the database file in directory is missing, still being made, or
 * begins with the metadata page of a B-tree file of this engine (known
 * version, a page size it can have); ARTICLEDB_DAMAGED otherwise. Reads only
 * the first 512 bytes: run before the engine reads the file. */
int articledb_check_first_page(const char* directory);

/* Whether the store was opened by articledb_open_read_only. */
inline bool articledb_is_read_only(const ArticleStore* store)
{
    return store != nullptr && store->read_only != nullptr;
}

/* The code a write through a read-only store fails with (see
 * ArticleStore::write_refusal). */
inline int articledb_write_refusal(const ArticleStore* store)
{
    return store->write_refusal != 0 ? store->write_refusal : ARTICLEDB_READ_ONLY;
}

/* Around every read of a read-only store (a query from its start until its
 * last cursor is closed; calls nest): while any read runs, writers of this
 * library wait before they open the index, and a read begins only while no
 * writer has it open. The first read after a writer changed the database
 * file opens the store again, so that no page of the old file is read from
 * the cache. 0, ARTICLEDB_WRITER_PRESENT, ARTICLEDB_NEEDS_RECOVERY or a
 * code of opening; enter and leave pair only when enter returned 0. For a
 * store that is not read-only both do nothing. */
int articledb_read_only_enter(ArticleStore* store);
void articledb_read_only_leave(ArticleStore* store);

/* Frees what articledb_open_read_only set up besides the handles; called by
 * articledb_close after the environment is closed. */
void articledb_read_only_free(struct ArticleReadOnly* read_only);

/* ======== Operations: check and hot backup (articledb_check.cc, articledb_backup.cc) ======== */

/* Called with each damage a check finds, as one English line. */
typedef void (*articledb_check_report_fn)(const char* damage, void* context);

/* Checks the open store: verifies the page structure of the database file,
 * then what refers to what: every document identifier of "urldb" is filed in
 * "urlidx" under its URL, the counter is at least every identifier stored,
 * each key's postings ascend, every form of "lemmadb" has postings unless
 * documents were removed, and "rankdb" holds records of documents only,
 * summed by its totals. Writers of this library wait meanwhile. 0 when
 * sound, ARTICLEDB_DAMAGED with each damage passed to report, or the code
 * that kept the check from running. */
int articledb_check(ArticleStore* store, articledb_check_report_fn report, void* context);

/* Copies the index in directory to destination (which must not exist) while
 * others use it: the database file, then every log file from the oldest one
 * present when the copy began, then catastrophic recovery of the copy, made in
 * a temporary directory beside destination and renamed at the end. 0, EEXIST
 * when destination exists, ENOENT when directory holds no index, or another
 * code. */
int articledb_backup(const char* directory, const char* destination);

/* ======== Record primitives (articledb_transaction.cc) ======== */

/* The writer context of one indexing call: txn is the transaction that every
 * write of the call goes into; it commits or aborts as a whole. */
typedef struct articledb_transaction {
    ArticleStore* store;
    DB_TXN* txn;
    /* Where the documents filed in txn leave their postings, to be filed as
     * one segment at its end (a batch); null: among the recent postings. */
    struct ArticleHeldPostings* held = nullptr;
} articledb_transaction;

/* The work of one transaction, in tr->txn; 0 lets it commit, any other
 * result aborts it. */
typedef int (*articledb_transaction_work_fn)(articledb_transaction* tr, void* context);

/* Runs work(tr, context) in a transaction of its own, committed when work
 * returns 0 and aborted otherwise, once it is this process's turn to write
 * (articledb_recover_begin_write). A run that loses a deadlock is run again
 * from the start (work must redo everything), a bounded number of times.
 * Returns 0, the code of work or of the commit, or that of waiting for the
 * turn (DB_RUNRECOVERY when a dead process left the environment unusable). */
int articledb_transaction_run(ArticleStore* store, articledb_transaction_work_fn work, void* context);

/* Waits for this process's turn to write in store: 0, after which the
 * caller ends the turn with articledb_recover_end_write; the refusal of a
 * read-only store (articledb_write_refusal); or the code of the wait. */
int articledb_write_turn_begin(ArticleStore* store);

/* While a store is being opened, before the writers' turns are set up:
 * work in a transaction of its own, run again when it loses a lock conflict
 * (other processes opening the same new index at once write the same
 * records), a bounded number of times. 0 or the code of work or the
 * commit. */
int articledb_transaction_run_at_open(ArticleStore* store, articledb_transaction_work_fn work, void* context);

/* For work that only reads but must see the store between two writers'
 * transactions: articledb_transaction_run on a store that may be written; on
 * a read-only store, which no writer changes while a read is entered
 * (articledb_read_only_enter), work runs at once with a null transaction. */
int articledb_transaction_run_reading(ArticleStore* store, articledb_transaction_work_fn work, void* context);

/* The last identifier handed out, read from the counter in "iddb" in txn:
 * 0 in a store without one. 0, ARTICLEDB_DAMAGED for a record that is not a
 * counter, or a Berkeley DB code. */
int articledb_read_counter(ArticleStore* store, DB_TXN* txn, guint64* counter);

/* Draws the next document identifier from the counter in "iddb". Inside a
 * transaction the counter stays write-locked until it ends, so identifiers
 * are handed out in commit order and an aborted call hands its identifier to
 * the next one; with tr->txn null the draw is a transaction of its own,
 * committed before it returns. Returns 0 with *id set, or a Berkeley DB code. */
int articledb_transaction_new_id(articledb_transaction* tr, guint64* id);

/* Puts key -> 8-byte value with DB_NODUPDATA; an existing pair counts as
 * success. Other failures are reported through db->err with the key. */
int articledb_transaction_put_with_string_guint64(DB_TXN* txn, DB* db, const char* key,
                                                  u_int32_t key_length, guint64 value);

/* Puts key -> value bytes with DB_NODUPDATA, as the 8-byte variant. */
int articledb_transaction_put_with_string_string(DB_TXN* txn, DB* db, const char* key,
                                                 u_int32_t key_length, const char* value,
                                                 u_int32_t value_length);

int articledb_transaction_put_url(articledb_transaction* tr, guint64 id, const char* url, u_int32_t length);
/* Files id under each of forms (distinct, none filed under id yet) in one
 * bulk put: one call into Berkeley DB for the document instead of one per
 * form. 0 or the Berkeley DB code. */
int articledb_transaction_put_forms(articledb_transaction* tr, const std::vector<std::string>& forms, guint64 id);
int articledb_transaction_put_form(articledb_transaction* tr, const char* form, u_int32_t length, guint64 id);
int articledb_transaction_put_trigram(articledb_transaction* tr, const char* key, u_int32_t length, guint64 id);
int articledb_transaction_put_source(articledb_transaction* tr, const char* source, u_int32_t length, guint64 id);
int articledb_transaction_put_lemma(articledb_transaction* tr, const char* lemma, u_int32_t length,
                                    const char* form, u_int32_t form_length);
/* Replaces the identifier's URL record; the put's code unchanged, no message. */
int articledb_transaction_put_url_record(articledb_transaction* tr, const char* record, u_int32_t length, guint64 id);
/* The put's code unchanged, DB_KEYEXIST included; no message. */
int articledb_transaction_put_text(articledb_transaction* tr, guint64 id, const char* bytes, u_int32_t length);
/* 0 for success and for an existing pair, otherwise the code; no message. */
int articledb_transaction_put_date(articledb_transaction* tr, gint32 date, guint64 id);

/* Looks the URL up in "urlidx": 0 with *id set to the first identifier in the
 * duplicate order, 6 when absent (*id untouched), or a Berkeley DB code. */
int articledb_transaction_find_url(articledb_transaction* tr, const char* url, u_int32_t length, guint64* id);

/* Appends to ids (a GArray of guint64) every identifier ever filed under the
 * URL in "urlidx", in its duplicate order. 0 (also when there is none), or a
 * Berkeley DB code. */
int articledb_transaction_find_url_ids(articledb_transaction* tr, const char* url, u_int32_t length, GArray* ids);

/* Deletes the "urldb" and then the "txtdb" record of *id. 0 or a Berkeley DB
 * code (DB_NOTFOUND when a record is already gone). */
int articledb_transaction_delete_document(articledb_transaction* tr, const guint64* id);

/* ======== Document indexing (articledb_index.cc) ======== */

/* Hands out the next word of a text: 1 with a word, 2 at the end, else an error. */
typedef int (*articledb_next_word_fn)(articledb_util_word_source* source, const char** word, gint32* length);

/* The lemma keys of a word as a list the callee owns, or null without a lemmatizer. */
typedef GList* (*articledb_lemma_list_fn)(Lemmatizer* lemmatizer, const char* word, int length);

/* Checks the "mime" property, derives the prepared text (a plain-text copy or
 * the text of an HTML document), stores it under "_txt", the document length
 * under "_length" and the bytes of an HTML page's title at the start of the
 * text under "_title_length" (0 without one), and returns a new word source over it; null when the document
 * cannot be indexed, with the HTML extraction's reason in why (may be null)
 * when it refused the page. The caller frees "_txt" with g_free and the word
 * source. */
articledb_util_word_source* articledb_prepare_text(GHashTable* properties, const char* document, gint32 length,
                                                   lorvi_error* why = nullptr);

/* Word forms whose lemma links are known to be in "lemmadb" already, so
 * that indexing may skip both the lemma lookup and the put for them.
 * Removal leaves links in place; only compaction deletes them (those of
 * forms that no document holds any more), and each compaction that does
 * moves the store's link generation on ("iddb", ARTICLEDB_LINK_GENERATION_KEY).
 * The set remembers the generation its forms were linked under: a filing
 * that reads another one trusts none of them, and the set starts again
 * (articledb_filed_forms_learn). Belongs to one open store and one thread at
 * a time; it holds at most a bounded number of forms. */
typedef struct ArticleFiledForms ArticleFiledForms;

/* The key in "iddb" of the link generation: 8 bytes in host order, counting
 * the compactions that deleted lemma links; absent until the first. */
inline constexpr char ARTICLEDB_LINK_GENERATION_KEY[] = "lemma link generation";

/* The link generation, read in txn (0 when absent). 0 or a Berkeley DB code. */
int articledb_link_generation(ArticleStore* store, DB_TXN* txn, guint64* generation);

/* Moves the link generation on, inside txn, in which lemma links were just
 * deleted. 0 or a Berkeley DB code. */
int articledb_link_generation_advance(ArticleStore* store, DB_TXN* txn);

/* The forms one filing linked, for articledb_filed_forms_learn once it has
 * committed, and the link generation it read (G_MAXUINT64 until a filing
 * has read one: learning then changes nothing). */
struct ArticleNewlyFiled {
    std::vector<std::string> forms;
    guint64 generation = G_MAXUINT64;
};

/* A new, empty set (never null); free it with articledb_filed_forms_free. */
ArticleFiledForms* articledb_filed_forms_new(void);

/* Frees the set; null does nothing. */
void articledb_filed_forms_free(ArticleFiledForms* forms);

/* Writes one prepared document and its postings under a new identifier,
 * replacing every earlier document with the same URL (which is removed
 * with all its records, as articledb_transaction_remove_identifier does),
 * as one transaction; its trigram postings follow in a later flush
 * (articledb_trigrams_flush), which this call makes when enough are pending:
 * when it returns 0 the document is committed (to the log, which survives
 * the death of the process), otherwise nothing of it is stored. Writers take
 * turns: the call first waits for any other writer of the index to finish
 * (articledb_recover_begin_write). A call that loses a deadlock is rolled
 * back and run again from the start, a bounded number of times. DB_RUNRECOVERY when a dead process left the environment
 * unusable. Returns 0;
 * 4 for a missing property; a zlib or Berkeley DB code; or the next-word
 * function's error. filed_forms, when given, spares the lemma work of forms
 * filed by earlier calls and learns the forms this call commits; what is
 * stored is the same with or without it. */
int articledb_index_document(ArticleStore* store, GHashTable* properties,
                             articledb_next_word_fn next_word, articledb_util_word_source* source,
                             articledb_lemma_list_fn lemma_list, Lemmatizer* lemmatizer,
                             ArticleFiledForms* filed_forms = nullptr);

/* A document's distinct trigram keys, packed into one buffer rather than a
 * string each: key i is bytes[ends[i - 1], ends[i]) (from 0 for the first). */
struct ArticleTrigramKeys {
    std::string bytes;
    std::vector<u_int32_t> ends;

    size_t size() const { return ends.size(); }
    bool empty() const { return ends.empty(); }
    std::string_view operator[](size_t i) const
    {
        const u_int32_t begin = i == 0 ? 0 : ends[i - 1];
        return std::string_view(bytes.data() + begin, ends[i] - begin);
    }
    void add(const char* key, size_t length)
    {
        bytes.append(key, length);
        ends.push_back(static_cast<u_int32_t>(bytes.size()));
    }
    void clear()
    {
        bytes.clear();
        ends.clear();
    }
};

/* How often a document holds one term of the posting segments
 * (articledb_postings.cc): in its body (the whole text, title included, 0
 * for a form held only in a page's hidden text) and in its title. */
struct ArticleTermCount {
    std::string term;
    guint32 body;
    guint32 title;
};

/* The postings of one document: every term it holds, and its length as
 * ranking weighs it (articledb_rank_weighted_length). */
struct ArticleDocumentPostings {
    std::vector<ArticleTermCount> terms;
    guint32 length = 0;
};

/* A document made ready for filing: its own records and what its words
 * file, made without the store, so that one thread may prepare a document
 * while another files the one before. */
struct ArticlePrepared {
    std::string url;
    std::string url_record;   /* url, then "|" and the properties */
    std::string source;
    gint32 date = 0;
    std::string text_record;  /* the stored text: 4 bytes of length, then zlib */
    std::vector<std::string> forms;                /* distinct, in text order */
    std::vector<std::vector<std::string>> lemmas;  /* the lemma keys of forms[i] */
    ArticleTrigramKeys trigrams;                   /* distinct trigram keys */
    std::string rank_record;                       /* its "rankdb" record (articledb_rank.h) */
    ArticleDocumentPostings postings;              /* what the posting segments file of it */
};

/* The lemma keys of forms looked up before, for one lemmatizer and one
 * thread; bounded. */
typedef struct ArticleLemmaCache ArticleLemmaCache;

/* A new, empty cache (never null); free it with articledb_lemma_cache_free
 * (null does nothing). */
ArticleLemmaCache* articledb_lemma_cache_new(void);
void articledb_lemma_cache_free(ArticleLemmaCache* cache);

/* Walks source with next_word into out's forms, their lemma keys, the
 * trigram keys, the ranking record (with the date of out->url_record, which
 * must be set, as out->url) and the postings. cache (may be null) spares
 * lookups of forms met before. 0 or the next-word function's error. */
int articledb_prepare_words(articledb_next_word_fn next_word, articledb_util_word_source* source,
                            articledb_lemma_list_fn lemma_list, Lemmatizer* lemmatizer, ArticlePrepared* out,
                            ArticleLemmaCache* cache = nullptr);

/* Prepares the document of properties (from articledb_prepare_text) and
 * its word source: the URL record, source, date, compressed text, then
 * articledb_prepare_words. 0; 4 for a missing property; a zlib code; or
 * the next-word function's error. */
int articledb_prepare_document(GHashTable* properties, articledb_next_word_fn next_word,
                               articledb_util_word_source* source, articledb_lemma_list_fn lemma_list,
                               Lemmatizer* lemmatizer, ArticlePrepared* out, ArticleLemmaCache* cache = nullptr);

/* articledb_index_document for a prepared document: files it in a
 * transaction of its own, then takes its trigram keys (out of document) to
 * the store's pending set and files them when enough are pending. */
int articledb_index_prepared(ArticleStore* store, ArticlePrepared* document, articledb_next_word_fn next_word,
                             ArticleFiledForms* filed_forms);

/* Writes, inside tr->txn, the records of a prepared document under
 * identifier id (its "urlidx", "urldb", "sourcedb", "datedb" and "txtdb"
 * records), its form postings and the lemma links of forms that neither
 * filed_forms nor also_filed (each may be null) holds; those forms are
 * appended to newly_filed, for articledb_filed_forms_learn once the
 * transaction has committed. filed_forms counts only when its generation is
 * the store's: otherwise every form is linked, and the forms preparation did
 * not look up are looked up now, with document's lemma_list. Trigram
 * postings are not written here: articledb_trigrams_file files them later.
 * 0 or the first failing code. */
int articledb_transaction_file_prepared(articledb_transaction* tr, guint64 id, const ArticlePrepared* document,
                                        const ArticleFiledForms* filed_forms, ArticleNewlyFiled* newly_filed,
                                        const ArticleFiledForms* also_filed = nullptr);

/* Inside tr->txn: draws an identifier (*id), removes every earlier document
 * with the document's URL (walking their stored texts with next_word), and
 * files the document (articledb_transaction_file_prepared; newly_filed is
 * emptied first). 0 or the first failing code. */
int articledb_transaction_index_prepared(articledb_transaction* tr, const ArticlePrepared* document,
                                         articledb_next_word_fn next_word, const ArticleFiledForms* filed_forms,
                                         ArticleNewlyFiled* newly_filed, guint64* id,
                                         const ArticleFiledForms* also_filed = nullptr);

/* Adds the forms of a committed call to filed_forms (null does nothing),
 * up to its bound, and empties newly_filed. A set of another generation
 * than newly_filed's is emptied first. */
void articledb_filed_forms_learn(ArticleFiledForms* filed_forms, ArticleNewlyFiled* newly_filed);

/* The URL record: url, then "|" and name="value"; per property whose key does
 * not begin with "_", or the bare URL without such properties. g_free it. */
char* articledb_properties_string(const char* url, GHashTable* properties);

/* Receives what a document's text files under: each distinct word form and
 * each distinct trigram key once, in the order the text first holds them. A
 * hyphenated compound's parts count as forms too, right after the compound:
 * its first part as written, each later one behind LEMMATIZER_PART_MARK
 * ("datu-taulak": "datu-taulak", "datu", "-taulak"). Trigrams are of whole
 * words.
 * A callback that is null is not called; a non-zero result ends the walk. */
typedef struct ArticleTextRecordSink {
    int (*form)(void* context, const char* form, u_int32_t length);
    int (*trigram)(void* context, const char* key, u_int32_t length);
    void* context;
    /* Receives every word of the text, repeats included, before form sees it
     * (the ranking counts); the bytes stay valid as long as the text. */
    void (*occurrence)(void* context, const char* form, u_int32_t length);
} ArticleTextRecordSink;

/* The records derived from a document's text: walks source with next_word
 * and hands sink every distinct form and trigram. Filing and removal both
 * walk a text through this one function, so that removal finds exactly what
 * filing wrote as long as the word finder is the same. Returns 0 at the end
 * of the text, the first non-zero result of a callback, or the next-word
 * function's error. */
int articledb_text_records(articledb_next_word_fn next_word, articledb_util_word_source* source,
                           const ArticleTextRecordSink* sink);

/* Where the hidden text of a page's stored text (length bytes at text)
 * starts: its ARTICLEDB_UTIL_HIDDEN_MARK, for a document whose URL record
 * (its URL being the first url_length bytes) says it is HTML; null when it
 * has none. A plain text's form feeds are its own. */
const char* articledb_hidden_text(const std::string& url_record, size_t url_length, const char* text,
                                  size_t length);


/* ======== Document removal (articledb_remove.cc) ======== */

/* A document's stored text: the txtdb record of id inflated, read in txn.
 * 0 with *text (g_free it; a zero byte follows the *length bytes), 6 when id
 * has no text record, Z_DATA_ERROR for a record that does not inflate to
 * its recorded length, Z_MEM_ERROR, or a Berkeley DB code. */
int articledb_read_text(ArticleStore* store, DB_TXN* txn, guint64 id, char** text, u_int32_t* length);

/* Removes, inside tr->txn, everything filed for identifier id under the URL:
 * the document's own records (its "urldb" and "txtdb" records, its "urlidx"
 * entry and its "formdb" postings) and the records derived from it (its
 * "trigramdb" postings, its "datedb" and "sourcedb" entries). Postings are
 * found by walking the stored text with next_word, which must be the word
 * finder that filed them. An identifier without a text record (a document
 * replaced by an older version of the library) loses its "urlidx" entry
 * only; compaction purges the rest. Lemma links stay until a compaction
 * (see articledb_remove.cc). *removed,
 * when not null, tells whether id was a live document (had a "urldb"
 * record). 0, or a Berkeley DB or zlib code. */
int articledb_transaction_remove_identifier(articledb_transaction* tr, guint64 id, const char* url,
                                            u_int32_t url_length, articledb_next_word_fn next_word,
                                            gboolean* removed);

/* Removes the document with the URL, and whatever an older library left
 * under it, as one transaction like articledb_index_document (the writer's
 * turn, retried after a lost deadlock, committed to the log or not at all).
 * 0 when a document was removed, 6 (ARTICLEDB_KEY_ABSENT) when no document
 * has the URL, or a Berkeley DB or zlib code. */
int articledb_remove_document(ArticleStore* store, const char* url, u_int32_t url_length,
                              articledb_next_word_fn next_word);

/* The value of a property in a "urldb" record ("url|name=\"value\";..."),
 * whose URL is the first url_length bytes: true with *value set when the
 * record holds the property. Values are not escaped, so a value holding the
 * two characters '";' is cut there. */
bool articledb_record_property(const char* record, u_int32_t record_length, u_int32_t url_length,
                               const char* name, const char** value, u_int32_t* value_length);

/* The date key of a date property's text, as indexing files it. */
gint32 articledb_date_number(const char* text, u_int32_t length);

/* ======== Batches (articledb_batch.cc) ======== */

/* Many documents in one transaction, which holds the writer's turn from
 * articledb_batch_begin to the commit or abort. Used by one thread at a
 * time. */
typedef struct ArticleBatch ArticleBatch;

/* Waits for the writer's turn and begins the batch's transaction. 0 with
 * *out, ARTICLEDB_READ_ONLY, or a code (*out is then null). */
int articledb_batch_begin(ArticleStore* store, ArticleBatch** out);

/* Files a prepared document into the batch, replacing earlier documents
 * with its URL (also those of the same batch); its trigram keys are taken
 * out of document and filed at the commit. The first failure leaves the
 * batch able only to be aborted: it is returned again by every later call
 * and by the commit. filed_forms may be null. */
int articledb_batch_index(ArticleBatch* batch, ArticlePrepared* document, articledb_next_word_fn next_word,
                          const ArticleFiledForms* filed_forms);

/* Removes the document with the URL inside the batch. 0 when one was
 * removed, ARTICLEDB_KEY_ABSENT when none has the URL, or a code (which
 * fails the batch as articledb_batch_index does). */
int articledb_batch_remove(ArticleBatch* batch, const char* url, u_int32_t url_length,
                           articledb_next_word_fn next_word);

/* Files, inside the batch, the trigram postings of every document pending
 * from before it (articledb_trigrams_file): those of earlier batches and
 * calls of this process, and those it walks from stored texts; the batch's
 * own stay pending once it commits. Does nothing when this process holds
 * none, or once done. A failure fails the batch. */
int articledb_batch_file_pending(ArticleBatch* batch, articledb_next_word_fn next_word);

/* Commits the batch, or aborts a failed one; then gives the writer's turn
 * back and frees the batch. On success filed_forms (may be null) learns the
 * forms the batch linked, and the batch's trigram keys join the store's
 * pending set. 0, the batch's failure, or the code of the commit (nothing
 * of the batch is then stored). */
int articledb_batch_commit(ArticleBatch* batch, ArticleFiledForms* filed_forms);

/* Aborts the batch: nothing of it is stored. Frees it; null does nothing. */
void articledb_batch_abort(ArticleBatch* batch);

/* ======== Word-trigram postings (articledb_trigrams.cc) ======== */

/* Trigram keys of committed documents that are not filed yet, by document. */
typedef struct ArticleTrigramPending ArticleTrigramPending;

/* An empty set (never null); free it with articledb_trigrams_pending_free. */
ArticleTrigramPending* articledb_trigrams_pending_new(void);
void articledb_trigrams_pending_free(ArticleTrigramPending* pending);

/* After the store's databases are open: gives the store its pending set,
 * notes whether "trigramdb" holds postings of a store made before segments,
 * and (unless read-only) records the trigram mark of a store that has none:
 * every document there is covered. 0 or a Berkeley DB code. */
int articledb_trigrams_open(ArticleStore* store);

/* Whether "trigramdb" held postings when the store was opened: removal
 * deletes a document's postings from it as well. */
bool articledb_trigrams_legacy(const ArticleStore* store);

/* Takes the keys of the committed document id into pending (keys is left
 * empty). */
void articledb_trigrams_note(ArticleTrigramPending* pending, guint64 id, ArticleTrigramKeys* keys);

/* Moves every document of from into the store's pending set. */
void articledb_trigrams_adopt(ArticleStore* store, ArticleTrigramPending* from);

/* Whether enough is pending, with last_id the last identifier committed,
 * that an indexing call should file it (articledb_trigrams_flush). */
bool articledb_trigrams_due(const ArticleStore* store, guint64 last_id);

/* Whether this process holds keys that are not filed. */
bool articledb_trigrams_pending_here(const ArticleStore* store);

/* Files, inside tr->txn, the trigram postings of every document above the
 * mark up to the identifier up_to, and moves the mark there (or to the
 * counter, when lower): first the segment made in the background
 * (articledb_trigrams_build_start) when it is what is pending next, then
 * the rest as one new segment, with keys from the store's pending set or
 * else walked from the stored text with next_word; documents without a
 * stored text are passed over. Merges are not run here: once the
 * transaction committed, articledb_trigrams_filed notes that they may be
 * due, and articledb_trigrams_merge runs them. *new_mark is the mark once committed: call articledb_trigrams_filed with
 * it after the commit. 0 or a code. */
int articledb_trigrams_file(articledb_transaction* tr, articledb_next_word_fn next_word, guint64 up_to,
                            guint64* new_mark);

/* After the transaction of articledb_trigrams_file committed: forgets the
 * keys of documents at or below mark that the store holds. */
void articledb_trigrams_filed(ArticleStore* store, guint64 mark);

/* articledb_trigrams_file in a transaction of its own, in the writer's turn.
 * A read-only store does nothing. 0 or a code. */
int articledb_trigrams_flush(ArticleStore* store, articledb_next_word_fn next_word);

/* Starts making, on a thread of its own, the segment of every document
 * whose keys the store holds, unless one is being made or waits to be
 * filed. The documents stay pending until a later filing puts the segment
 * in (articledb_trigrams_file, which waits for it); freeing the pending set
 * waits for the thread. */
void articledb_trigrams_build_start(ArticleStore* store);

/* What an indexing call does after committing document last_id: files a
 * segment made in the background once it is ready, and starts the next
 * when enough is pending (waiting for the one being made when as much
 * again is due). 0 or the code of the failed flush, which leaves the keys
 * pending. */
int articledb_trigrams_progress(ArticleStore* store, articledb_next_word_fn next_word, guint64 last_id);

/* Inside tr->txn, for a document being removed that had postings trigram
 * postings: when they were filed, counts them as dead, so that merges know
 * how much they would reclaim. 0 or a code. */
int articledb_trigrams_unfiled(articledb_transaction* tr, guint64 id, guint64 postings);

/* After a filing committed (articledb_trigrams_filed): runs the merges due,
 * one after another, each in transactions of its own that write a bounded
 * number of bytes, then deletes the merged segments a bounded number of
 * bytes a transaction. A failure is reported on the message channel, and
 * merges wait for more filings before the next try; what was filed stays
 * committed. A read-only store does nothing. 0 or the failure's code. */
int articledb_trigrams_merge(ArticleStore* store);

/* Merges each run of neighbouring segments that no other process's merge
 * has taken (all of them, when none is taken) into one without the postings
 * of removed documents, in bounded transactions as articledb_trigrams_merge
 * does; *dropped counts the postings left out. 0 or a code. */
int articledb_trigrams_merge_all(ArticleStore* store, guint64* dropped);

/* For tests: the bytes of blocks one transaction of a merge writes (0 keeps
 * the size chosen from the cache), and the merge transactions after which
 * this store's merges stop where they are, as a killed process leaves them
 * (0: never). */
void articledb_trigrams_set_merge_steps(ArticleStore* store, size_t bytes, unsigned stop_after);

/* Called with each trigram posting; a non-zero result ends the walk. */
typedef int (*articledb_trigram_fn)(void* context, const char* key, u_int32_t length, guint64 id);

/* The number of trigram segments that reads see, in txn (may be null);
 * with unfinished (may be null), the number of those that are not read:
 * being written by a merge, or merged and waiting to be deleted. 0 or a
 * code. */
int articledb_trigram_segment_count(ArticleStore* store, DB_TXN* txn, guint64* count,
                                    guint64* unfinished = nullptr);

/* Every posting of the trigram segments, removed documents' included, in
 * txn (may be null). 0, a code, or visit's result. */
int articledb_trigram_segments_walk(ArticleStore* store, DB_TXN* txn, articledb_trigram_fn visit, void* context);

/* Every trigram posting the store holds for its documents, in txn: those of
 * "trigramdb", those of the segments, and those of pending documents, walked
 * from their stored texts with next_word, so that the answer is the same
 * before and after a flush. With live_only, postings of removed documents
 * are left out. Not in one global order. 0, a code, or visit's result. */
int articledb_trigram_walk(ArticleStore* store, DB_TXN* txn, articledb_next_word_fn next_word, bool live_only,
                           articledb_trigram_fn visit, void* context);

/* Checks that every segment decodes, that its keys ascend and its postings
 * are as many as its record says, and that no identifier and no mark is past
 * counter. 0, ARTICLEDB_DAMAGED (each damage reported), or a code. */
int articledb_trigram_check(ArticleStore* store, DB_TXN* txn, articledb_check_report_fn report, void* context,
                            guint64 counter);

/* ======== Posting segments (articledb_postings.cc) ======== */

/* The first byte of a term of the posting segments says what it is. */
inline constexpr char ARTICLEDB_TERM_KEY = 'L';   /* then a lemma key: the document's forms of it */
inline constexpr char ARTICLEDB_TERM_FORM = 'F';  /* then a word form without case (g_utf8_strdown) */
inline constexpr char ARTICLEDB_TERM_TITLE = 'H'; /* then a whole title's hash, 8 hex digits */
/* Then a lemma key, a zero byte and a form as filed: the lemma link of the
 * form, with no list (what "lemmadb" holds in a store made before
 * segments). */
inline constexpr char ARTICLEDB_TERM_LINK = 'K';

/* The term of a whole title's hash (articledb_rank_title_hash). */
std::string articledb_title_term(guint32 title_hash);

/* Documents filed in one transaction whose postings wait for its end. */
struct ArticleHeldPostings {
    std::vector<std::pair<guint64, ArticleDocumentPostings>> documents;
};

/* After the databases are open: the posting state of the store; a store
 * that never held a document (and can be written) gets the records of
 * segments, one whose postings are in "formdb" keeps them there until it is
 * migrated. 0 or a code. */
int articledb_postings_open(ArticleStore* store);
void articledb_postings_free(struct ArticlePostingState* state);

/* Whether the store's postings are in segments, as txn sees it: false for a
 * store made before them, whose postings are in "formdb". 0 or a code. */
int articledb_postings_segmented(ArticleStore* store, DB_TXN* txn, bool* segmented);

/* Inside tr->txn of a store with segments: files the document's postings
 * among the recent ones, or into tr->held when set. 0 or a code. */
int articledb_transaction_put_postings(articledb_transaction* tr, guint64 id, const ArticleDocumentPostings& document);

/* Inside tr->txn of a store with segments: records that id was removed, so
 * that reads leave its postings out until a merge or flush drops them. */
int articledb_transaction_postings_removed(articledb_transaction* tr, guint64 id);

/* Inside tr->txn, at the end of a batch: files the postings it held, as a
 * segment of their own (with whatever recent postings lie before them) when
 * they are many, else among the recent postings. *new_mark is the mark it
 * moved to, 0 when it did not move. 0 or a code. */
int articledb_transaction_file_held(articledb_transaction* tr, const ArticleHeldPostings& held, guint64* new_mark);

/* After a commit that moved the mark to mark. */
void articledb_postings_filed(ArticleStore* store, guint64 mark);

/* After a document with identifier last_id (0: none) was committed or
 * removed: flushes the recent postings when enough are due, or merges when a
 * segment is due, in transactions of their own. A failure leaves them as
 * they were (and found), for the next time. 0 or a code. */
int articledb_postings_progress(ArticleStore* store, guint64 last_id);

/* Flushes the recent postings, then merges the segments that are due, each
 * in a transaction of its own. 0 or a code. */
int articledb_postings_flush(ArticleStore* store);

/* Whether this process filed recent postings since the last flush it saw. */
bool articledb_postings_recent_here(const ArticleStore* store);

/* After a commit that filed a segment: merges the segments that are due, in
 * a transaction of its own. 0 or a code. */
int articledb_postings_merge(ArticleStore* store);

/* Flushes, then merges every segment into one without removed documents'
 * postings, in one transaction. *dropped counts the removed documents whose
 * postings went, *dropped_links the lemma links of forms that no document
 * holds any more. 0 or a code. */
int articledb_postings_merge_all(ArticleStore* store, guint64* dropped, guint64* dropped_links);

/* The lemma links of a store with segments (lemma key, form), each once and
 * sorted: those of a form that a document holds. *stale counts the others,
 * which merges drop. Reads every segment: for statistics and tests. 0 or a
 * code. */
int articledb_postings_links(ArticleStore* store, DB_TXN* txn, std::vector<std::pair<std::string, std::string>>* links,
                             guint64* stale);

/* The distinct terms of one type (ARTICLEDB_TERM_*, which they are given
 * without) that some document not removed holds, sorted, as txn sees them.
 * Reads every list: for statistics and tests. 0 or a code. */
int articledb_postings_terms(ArticleStore* store, DB_TXN* txn, char type, std::vector<std::string>* terms);

/* Adds the removed documents whose postings segments still hold to ids,
 * and their number to *records. 0 or a code. */
int articledb_postings_removed_count(ArticleStore* store, DB_TXN* txn, guint64* records, std::vector<guint64>* ids);

/* The number of posting segments that reads see, in txn; with unfinished
 * (may be null), the number of those that are not read: being written by a
 * merge, or merged and waiting to be deleted. 0 or a code. */
int articledb_postings_segment_count(ArticleStore* store, DB_TXN* txn, guint64* count,
                                     guint64* unfinished = nullptr);

/* For tests: the bytes of lists one transaction of a merge writes (0 keeps
 * the size chosen from the cache), and the merge transactions after which
 * this store's merges stop where they are, as a killed process leaves them
 * (0: never); with hold_paused, the merges stopped so stay where they are,
 * as another process's would, while new ones run. */
void articledb_postings_set_merge_steps(ArticleStore* store, size_t bytes, unsigned stop_after,
                                        bool hold_paused = false);

/* Moves the postings of a store made before segments into segments, from
 * every document's stored text, in one transaction in the writer's turn:
 * killed, the store stays as it was. *migrated tells whether it did (false
 * for a store that has segments already). "formdb" is left for compaction
 * to empty. 0 or a code. */
int articledb_postings_migrate(ArticleStore* store, articledb_next_word_fn next_word,
                               articledb_lemma_list_fn lemma_list, Lemmatizer* lemmatizer, bool* migrated);

/* Deletes every posting, segment and the posting state in a transaction of
 * its own: a store then reads as one made before segments, with none in
 * "formdb", until articledb_transaction_file_postings_again. 0 or a code. */
int articledb_postings_clear(ArticleStore* store);

/* Inside tr->txn of a store without postings (one made before segments, or
 * cleared): files the postings of every document from its stored text,
 * their lemma links included; recounts the ranking totals. *forms counts the distinct
 * forms. 0 or a code. */
int articledb_transaction_file_postings_again(articledb_transaction* tr, articledb_next_word_fn next_word,
                                              articledb_lemma_list_fn lemma_list, Lemmatizer* lemmatizer,
                                              guint64* forms);

/* Checks the posting segments in txn: every list decodes, lies in its
 * segment's range, and the mark is at most counter. Reports each damage. 0,
 * ARTICLEDB_DAMAGED or a code. */
int articledb_postings_check(ArticleStore* store, DB_TXN* txn, articledb_check_report_fn report, void* context,
                             guint64 counter);

/* One term's postings as a snapshot sees them, for walking with its cursor:
 * the list of every segment that holds the term, in identifier order, and
 * the recent postings above them (removed documents among them; the
 * cursor leaves those out). Made by ArticlePostingsReader::open_list; its
 * lists view the reader's buffers, valid until the reader is opened again. */
struct ArticleTermList {
    std::vector<SegmentListReader> lists;
    std::vector<SegmentDocument> recent;
    SegmentListCursor cursor;
};

/* The postings of terms as one snapshot sees them: every segment's list in
 * identifier order, then the recent postings, without removed documents.
 * A reader may be opened again for each snapshot: its buffers are kept. */
class ArticlePostingsReader {
public:
    ArticlePostingsReader();
    ~ArticlePostingsReader();
    ArticlePostingsReader(const ArticlePostingsReader&) = delete;
    ArticlePostingsReader& operator=(const ArticlePostingsReader&) = delete;

    /* Reads the state, the segments and the removed documents in txn (which
     * must outlive the reader, or its close). 0 or a code. */
    int open(ArticleStore* store, DB_TXN* txn);

    /* Lets go of the snapshot (its cursor); the buffers stay for the next
     * open. */
    void close();

    /* The term's lists into *list, its cursor set on them: nothing is
     * decoded but the lists' skip entries. 0, ARTICLEDB_DAMAGED for a list
     * that does not decode or lies outside its segment, or a code. */
    int open_list(std::string_view term, ArticleTermList* list);

    /* Whether the store has segments (false: its postings are in "formdb"). */
    bool segmented() const { return segmented_; }

    /* Lets the buffers of every list opened so far be used again: those
     * lists must not be read after it. */
    void forget_lists() { records_used_ = 0; }

    /* The term's documents, ascending, into *out (emptied first). 0,
     * ARTICLEDB_DAMAGED for a list that does not decode, or a code. */
    int read(std::string_view term, std::vector<SegmentDocument>* out);

    /* Whether a document was removed while its postings are still filed. */
    bool removed(guint64 id) const;

    /* The terms that begin with start (given without it), each once,
     * sorted, up to limit: *over when there are more (terms is then left
     * empty). 0 or a code. */
    int terms_from(std::string_view start, size_t limit, std::vector<std::string>* terms, bool* over);

    /* The forms linked to a lemma key, sorted. 0 or a code. */
    int key_forms(std::string_view key, std::vector<std::string>* forms);

private:
    struct Segment {
        guint32 number;
        guint64 first_id;
        guint64 last_id;
    };
    struct RecentCursor;
    /* A buffer for the next list record read; the buffers from `used` on
     * are free (reads_ keep them between snapshots). */
    std::vector<char>* record_buffer();

    DB* db_ = nullptr;
    DB_TXN* txn_ = nullptr;
    bool segmented_ = false;
    guint64 mark_ = 0;
    std::vector<Segment> metas_;
    std::vector<guint64> dead_;
    std::vector<std::unique_ptr<std::vector<char>>> records_;
    size_t records_used_ = 0;
    ArticleTermList scratch_; /* of read() */
    std::unique_ptr<RecentCursor> recent_;
};

/* ======== Maintenance (articledb_compact.cc, articledb_rebuild.cc) ======== */

/* The databases of a store, in the field order of ArticleStore. */
enum { ARTICLEDB_DATABASE_COUNT = 12 };

/* The names of the databases in field order ("urldb", "urlidx", ...). */
extern const char* const articledb_database_names[ARTICLEDB_DATABASE_COUNT];

/* The handle of database number i in field order. */
DB* articledb_database(ArticleStore* store, int i);

/* The identifiers of the live documents (every "urldb" key), ascending, and
 * the last identifier handed out, read together in one transaction in the
 * writer's turn. 0 or a Berkeley DB code. */
int articledb_live_identifiers(ArticleStore* store, std::vector<guint64>* ids, guint64* last_identifier);

/* What a store holds. */
typedef struct ArticleStats {
    guint64 documents;           /* live documents: "urldb" records */
    guint64 dead_identifiers;    /* identifiers without a "urldb" record that still have records */
    guint64 dead_records;        /* the records of those identifiers */
    guint64 forms;               /* distinct word forms with postings (without case in a store with segments) */
    guint64 lemma_keys;          /* distinct lemma keys linked to a form with postings */
    guint64 stale_links;         /* lemma links of forms without postings (once the dead records are purged) */
    guint64 last_identifier;     /* the last identifier handed out */
    guint64 trigram_segments;    /* segments of trigram postings, which merges keep few */
    guint64 database_bytes[ARTICLEDB_DATABASE_COUNT]; /* pages in use, in bytes, field order */
    guint64 free_bytes;          /* pages of the file on its free list */
    guint64 file_bytes;          /* size of "lorvi.index" */
    guint64 log_bytes;           /* size of the log files */
} ArticleStats;

/* Counts what the store holds, reading every database (a full walk of the
 * postings to find the records of removed identifiers). Reads only: no
 * writer waits for it longer than one page. 0 or a Berkeley DB code. */
int articledb_stats(ArticleStore* store, const char* directory, ArticleStats* stats);

/* What a compaction did. */
typedef struct ArticleCompaction {
    guint64 purged_records;      /* records of removed identifiers deleted, trigram postings included */
    guint64 purged_links;        /* lemma links deleted, whose form had no postings left */
    guint64 freed_pages;         /* pages given back to the file system */
    guint64 bytes_before;        /* size of "lorvi.index" before */
    guint64 bytes_after;         /* and after */
} ArticleCompaction;

/* Compacts the store: deletes every record of identifiers that have no
 * "urldb" record (the replaced documents of older libraries and leftovers
 * of a changed word rule), in transactions of a bounded number of deletions
 * that each take the writer's turn, so other writers go on between them;
 * merges the trigram segments without the postings of removed documents;
 * deletes the lemma links of forms that no document holds any more, in the
 * same kind of transactions, each moving the link generation on; then moves pages within each database so that free pages gather at the
 * end of the file and gives them back to the file system (DB->compact with
 * DB_FREE_SPACE), again in short transactions. Queries read their snapshot
 * throughout; a killed compaction leaves every committed step in place and
 * the store whole. directory is the index directory (for sizes). 0 or a
 * Berkeley DB code; report, when not null, says what was done. */
int articledb_compact(ArticleStore* store, const char* directory, articledb_next_word_fn next_word,
                      articledb_lemma_list_fn lemma_list, Lemmatizer* lemmatizer, ArticleCompaction* report);

/* Files every live document again from its stored text with the current
 * word finder and lemmatizer: each document in a transaction of its own
 * gets a new identifier (in the order of the old ones, so results keep
 * their order), its records are written as indexing writes them and the old
 * identifier's are removed; then the store is compacted, which purges what
 * an earlier word rule filed. Documents indexed, replaced or removed
 * meanwhile are left as they are. A rebuild that was interrupted (its
 * bound stays recorded in "iddb") goes on where it stopped; until then the
 * documents it filed again come after the others in results. *refiled,
 * when not null, counts the documents filed again. 0 or a Berkeley DB or
 * zlib code, or the error of next_word. */
/* Prepares, inside tr->txn, the stored document id as indexing would
 * prepare it again from its URL record and stored text: its URL, record,
 * source, date, stored text and words (articledb_prepare_words).
 * ARTICLEDB_KEY_ABSENT when its URL record, text or URL entry is missing,
 * or a code. */
int articledb_prepare_stored(articledb_transaction* tr, guint64 id, articledb_next_word_fn next_word,
                             articledb_lemma_list_fn lemma_list, Lemmatizer* lemmatizer, ArticleLemmaCache* cache,
                             ArticlePrepared* document);

int articledb_rebuild(ArticleStore* store, const char* directory, articledb_next_word_fn next_word,
                      articledb_lemma_list_fn lemma_list, Lemmatizer* lemmatizer, guint64* refiled);

/* ======== Lemma links filed again (articledb_refile.cc) ======== */

/* The key in "iddb" under which the store records which lemmatizer filed its
 * lemma links; the value is that lemmatizer's identity bytes. Being longer
 * than the 4-byte key of the identifier counter, it never meets it. */
inline constexpr char ARTICLEDB_LEMMATIZER_KEY[] = "lemmatizer";

/* Puts the store's lemma links in step with a lemmatizer whose identity is
 * the identity_length bytes at identity (at most 64). When the recorded
 * identity differs, or is missing from a store that holds forms (a store
 * from before the record), "lemmadb" is emptied and every form of "formdb"
 * filed again under the keys lemma_list gives it; "formdb" and the postings
 * stay. A store with posting segments files its postings again from the
 * stored texts, found with next_word, and with them the links. Then the identity is recorded. All of it is one transaction, tried
 * again when it loses a lock conflict: on failure nothing has changed. While
 * forms are filed, the message channel, when anybody listens, hears how many.
 * Returns 0 (also when the links were in step already), or a Berkeley DB
 * code, reported through the environment's error channel. *refiled, when
 * not null, is set to the number of forms filed again. */
int articledb_refile_lemmas(ArticleStore* store, articledb_next_word_fn next_word, articledb_lemma_list_fn lemma_list,
                            Lemmatizer* lemmatizer,
                            const void* identity, u_int32_t identity_length, guint64* refiled);

/* ======== Query reads (articledb_cursor.cc) ======== */

/* A caller-owned read buffer. */
typedef struct ArticleBuffer {
    void* data;
    u_int32_t capacity;
    u_int32_t length;   /* size of the record the last read returned */
} ArticleBuffer;

/* A walk over the duplicates of one key of one database. */
typedef struct ArticleCursor {
    DBC* cursor;
    DBT key;            /* owns a heap copy of the key bytes */
    u_int32_t operation;
} ArticleCursor;

/* Begins the read transaction of one query: a snapshot of the committed
 * store as it is now. Reads in it never wait for a writer and never see a
 * document half written, whatever is indexed meanwhile. 0 with *out, or a
 * Berkeley DB code (*out is then null). End it with articledb_read_end once
 * every cursor opened in it is closed. */
int articledb_read_begin(ArticleStore* store, DB_TXN** out);

/* Ends a read transaction; null does nothing. 0 or a Berkeley DB code. */
int articledb_read_end(DB_TXN* txn);

/* Opens a cursor positioned for the key's first duplicate, reading in txn (a
 * read transaction, or null for reads that each see the latest commit). 0,
 * or the Berkeley DB error of opening it (*out is then null). */
int articledb_cursor_open(DB* db, DB_TXN* txn, ArticleCursor** out, const void* key, u_int32_t key_length);

/* 1: a duplicate was read into buffer; 2: no more; else the Berkeley DB code.
 * buffer->length is the record's size, also with DB_BUFFER_SMALL. A failed read
 * leaves the cursor where it was: repeated with a large enough buffer, it
 * returns the same record. */
int articledb_cursor_next(ArticleCursor* cursor, ArticleBuffer* buffer);

/* Closes the cursor and frees the record; the status of closing the cursor. */
int articledb_cursor_close(ArticleCursor* cursor);

/* Reads the URL record of id into buffer. 0 with *length the record size; 5 when
 * it is larger than *length (set to its full size); 6 when absent; else a code. */
int articledb_get_url(ArticleStore* store, DB_TXN* txn, guint64 id, void* buffer, u_int32_t* length);

/* Reads the URL records of one query's results, whose identifiers ascend.
 * Through one urldb cursor kept open between reads; where urldb is a B-tree
 * in identifier order (stores made since) and results come close together,
 * one bulk read fetches the records of a run of identifiers and the next
 * results are served from it. */
typedef struct ArticleUrlReader ArticleUrlReader;

/* A reader in txn (a read transaction, or null): 0 with *out, or the
 * Berkeley DB code of opening its cursor (*out is then null). */
int articledb_url_reader_open(ArticleStore* store, DB_TXN* txn, ArticleUrlReader** out);

/* As articledb_get_url. Identifiers must ascend from call to call; only a
 * call answered with 5 may be repeated, for the same id with a larger buffer. */
int articledb_url_reader_get(ArticleUrlReader* reader, guint64 id, void* buffer, u_int32_t* length);

/* Closes the cursor and frees the reader; null does nothing. The status of
 * closing the cursor. */
int articledb_url_reader_close(ArticleUrlReader* reader);

/* Ascending unsigned 64-bit order of two 8-byte identifiers: -1, 0 or 1. */
int articledb_compare_ids(const void* x, const void* y);

/* Up to this many postings over all the forms of a word, the word
 * generator reads its identifiers at once (8 bytes each, so 1 MiB, and a read
 * buffer that grows to hold the largest form, at most 4 MiB); beyond it, it
 * merges the forms' streams lazily. */
#define ARTICLEDB_GATHERED_IDS_MAXIMUM (1u << 17)

/* The generator of the documents holding any form filed under the lemma key
 * in "lemmadb": empty without forms, in ascending identifier order, each
 * document once. Forms of any length are read, in bulk through one formdb
 * cursor. A word with at most ARTICLEDB_GATHERED_IDS_MAXIMUM postings is
 * read here whole and holds no cursor afterwards; a larger one becomes one
 * lazy stream per form, merged, whose first chunks are read here. A form
 * whose read fails adds what was read of it before the failure (nothing
 * when the word is read at once).
 * Null when the lemmadb or the formdb cursor could not be opened (nothing is
 * left open). The caller frees the generator, which may hold a cursor in
 * txn, before it ends txn. */
varnu_generator* articledb_word_generator(ArticleStore* store, DB_TXN* txn, const char* key, u_int32_t key_length);

/* Appends to forms every form linked to the lemma key (among the postings of
 * a store with segments, in "lemmadb" of one made before them), in ascending
 * byte order. 0 (also when there is none; a read of "lemmadb" that fails
 * ends the list where it failed), or a code. */
int articledb_lemma_forms(ArticleStore* store, DB_TXN* txn, const char* key, u_int32_t key_length,
                          std::vector<std::string>* forms);

/* The generator of the documents holding any of the forms, as
 * articledb_word_generator makes it for a lemma key's forms. Null when the
 * formdb cursor could not be opened. */
varnu_generator* articledb_forms_generator(ArticleStore* store, DB_TXN* txn, const std::vector<std::string>& forms);

/* ======== Reads for phrases and prefixes (articledb_query_reads.cc) ======== */

/* The prepared text of document id from "txtdb", uncompressed, into *text.
 * 0; ARTICLEDB_KEY_ABSENT when there is no record; ARTICLEDB_TEXT_DAMAGED when
 * the record is not a length and a zlib stream of that length; or a Berkeley
 * DB code. */
int articledb_read_text(ArticleStore* store, DB_TXN* txn, guint64 id, std::string* text);

/* Appends to forms, sorted and each once, every form filed that begins with
 * the prefix, letters compared without case: in a store with segments, the
 * forms without case (g_utf8_strdown) of a range of their terms; in one made
 * before them, the forms of "lemmadb" (ASCII and Latin-1 capitals folded),
 * all of it read in bulk. 0; ARTICLEDB_LIMIT_PASSED when more than limit
 * forms begin so (forms then holds none); or a Berkeley DB code. */
int articledb_prefix_forms(ArticleStore* store, DB_TXN* txn, const char* prefix, u_int32_t prefix_length,
                           size_t limit, std::vector<std::string>* forms);

/* The intersection of two identifier generators; takes ownership of both. */
varnu_generator* articledb_generator_and(varnu_generator* left, varnu_generator* right);

#endif
