/* articledb.cc: the lifecycle of the index store: creating or opening the
 * Berkeley DB environment and its twelve databases, and closing them again.
 *
 * Layout of an index directory: Berkeley DB's region files ("__db.*"), its
 * write-ahead log ("log.*"), the user lock "lorvi.lock" (see
 * articledb_recover.cc), and one database file "lorvi.index" holding twelve
 * named databases. Every write happens inside a transaction. Identifiers are unsigned
 * 64-bit numbers, 8 bytes in host order wherever they are stored.
 *
 *   database   method  duplicates             key                     value
 *   urldb      btree   none, keys by number   identifier              URL record: url["|"name="value";...]
 *   urlidx     hash    sorted, bytewise       URL bytes               identifier
 *   datedb     hash    sorted, by identifier  date number (int32)     identifier
 *   sourcedb   hash    sorted, by identifier  "source" property       identifier
 *   txtdb      btree   sorted, bytewise;      identifier              uint32 text length + zlib stream
 *                      keys by number
 *   lemmadb    btree   sorted, bytewise       lemma key               word form (stores made before postingseg)
 *   formdb     hash    sorted, by identifier  word form               identifier (stores made before postingseg)
 *   trigramdb  btree   sorted, by identifier  w1\0w2\0w3\0            identifier (stores made before trigramseg)
 *   iddb       hash    none                   int32 0                 last identifier handed out
 *                                             "trigram mark", "rebuild bound", "lemmatizer"
 *   trigramseg btree   none                   segment, first trigram  compressed block (articledb_trigrams.cc)
 *   rankdb     btree   none, keys by number   identifier (0: totals)  word counts (articledb_rank.h)
 *   postingseg btree   none                   segment, term           posting list (articledb_postings.cc)
 *
 * The word forms of "formdb" are the words of the texts and the parts of their
 * hyphenated compounds: a compound's first part as written, each later one
 * behind LEMMATIZER_PART_MARK ("-taulak"), which begins no word.
 */
#include "articledb.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <glib/gstdio.h>

#include "articledb_error.h"
#include "articledb_io.h"
#include "platform/lorvi_message.h"

namespace {

const char kDatabaseFile[] = "lorvi.index";

/* Every database is opened in its own transaction. */
const u_int32_t kOpenFlags = DB_THREAD | DB_AUTO_COMMIT;
/* A read-only store has no transactions: its databases are opened as they are. */
const u_int32_t kReadOnlyOpenFlags = DB_THREAD | DB_RDONLY;

const char* step_name(int step);

/* Reports a failed step through the message channel, naming what failed, and
 * passes the code on. */
int report_step(DB_ENV* /*env*/, int code, int step)
{
    lorvi_message_emit(articledb_error_status(code), "cannot open the index: %s failed: %s", step_name(step),
                       articledb_error_reason(code));
    return code;
}

/* One named database to create, configure and open, with the numbers of its
 * steps for the error messages. */
struct DatabaseSpec {
    const char* name;
    DB* ArticleStore::*field;
    DBTYPE type;
    bool sorted_duplicates;
    bool by_identifier;
    /* Read by queries: keeps the versions of its pages that open snapshot
     * readers still see (DB_MULTIVERSION). Copying every page a writer
     * touches costs indexing time, so the databases that queries never
     * read go without. */
    bool snapshot_reads;
    /* A B-tree whose 8-byte identifier keys sort by number, so that the
     * records of consecutive identifiers lie together. */
    bool keys_by_identifier;
    int create_step;
    int flags_step;
    int compare_step;
    int open_step;
    /* Missing from stores made before it: a read-only open goes without. */
    bool optional = false;
};

/* The opening order; closing goes by field order instead. */
const DatabaseSpec kDatabases[] = {
    /* A B-tree in identifier order, not a hash: a query reads the URL
     * records of its results in that order, many at a time from one page
     * (articledb_url_reader_get). Stores made with a hash here still open. */
    {"urldb", &ArticleStore::urldb, DB_BTREE, false, false, true, true, 101, 0, 102, 103},
    {"urlidx", &ArticleStore::urlidx, DB_HASH, true, false, false, false, 106, 108, 0, 109},
    {"datedb", &ArticleStore::datedb, DB_HASH, true, true, false, false, 113, 115, 116, 117},
    {"sourcedb", &ArticleStore::sourcedb, DB_HASH, true, true, false, false, 120, 122, 123, 124},
    /* A B-tree in identifier order: texts are added in that order, so its
     * pages fill up, where a hash's buckets are half empty and its table
     * reserves the pages of its next doubling. Stores made with a hash here
     * still open. */
    {"txtdb", &ArticleStore::txtdb, DB_BTREE, true, false, false, true, 127, 129, 128, 130},
    /* A B-tree, not a hash: Berkeley DB 5.3's hash databases corrupt their
     * pages under many sorted duplicates of varying length, which is what a
     * lemma key's forms are. Stores made with a hash here still open. */
    {"lemmadb", &ArticleStore::lemmadb, DB_BTREE, true, false, true, false, 133, 135, 0, 136},
    /* A hash: queries read a form's postings about an eighth faster than
     * from a B-tree, and it takes less room on the disk; the pages it
     * reserves for the next doubling of its table count in the file's size
     * but stay unwritten (docs/indexing-findings.md). */
    {"formdb", &ArticleStore::formdb, DB_HASH, true, true, true, false, 139, 141, 142, 143},
    {"trigramdb", &ArticleStore::trigramdb, DB_BTREE, true, true, false, false, 146, 148, 149, 150},
    {"iddb", &ArticleStore::iddb, DB_HASH, false, false, false, false, 153, 0, 0, 155},
    /* Stores made before it lack it: opened read-only, they go without. */
    {"trigramseg", &ArticleStore::trigramseg, DB_BTREE, false, false, false, false, 161, 0, 0, 162, true},
    /* Read whole by queries into a table per open index, kept while its
     * totals record says nothing changed (articledb_rank.cc). Stores made
     * before it lack it: opened read-only, they go without. */
    {"rankdb", &ArticleStore::rankdb, DB_BTREE, false, false, true, true, 157, 0, 158, 159, true},
    /* Read by queries; stores made before it lack it: opened read-only,
     * they go without. */
    {"postingseg", &ArticleStore::postingseg, DB_BTREE, false, false, true, false, 175, 0, 0, 176, true},
};

/* What a step of opening does, in words, for the messages. */
const char* step_name(int step)
{
    if (step >= 87 && step <= 97)
        return "configuring the database environment";
    switch (step) {
    case 98: return "opening the database environment";
    case 99: return "releasing what dead processes held";
    case 169: return "writing the identifier counter";
    case 170: return "letting other openers in";
    case 171: return "checking the database file's length";
    case 172: return "reading the trigram mark";
    case 173: return "reading the posting mark";
    }
    for (const DatabaseSpec& spec : kDatabases) {
        if (step >= spec.create_step && step <= spec.open_step) {
            static thread_local char name[64];
            std::snprintf(name, sizeof name, "opening the database \"%s\"", spec.name);
            return name;
        }
    }
    return "opening the index";
}

/* Creates and configures the handle of one database, not yet opened, and
 * stores it in its field. as_hash leaves out what only a B-tree takes;
 * page_bytes (0: the file's own) is only for a database file yet to be
 * made, whose first database sets the page size of all. */
int configure_database(ArticleStore* store, const DatabaseSpec& spec, DB** out, bool as_hash = false,
                       u_int32_t page_bytes = 0)
{
    DB_ENV* env = store->env;
    DB* db = nullptr;
    int ret = db_create(&db, env, 0);
    if (ret != 0)
        return report_step(env, ret, spec.create_step);
    store->*spec.field = db;
    if (page_bytes != 0 && (ret = db->set_pagesize(db, page_bytes)) != 0)
        return report_step(env, ret, spec.flags_step);
    /* Every page of a new database file carries a checksum, tested when the
     * page is read: a damaged page is an error at once, where the engine
     * would otherwise follow its broken links round for ever. A file made
     * without them keeps going without: the flag lives in the file, and
     * every database of one file must agree on it. */
    if (page_bytes != 0 && (ret = db->set_flags(db, DB_CHKSUM)) != 0)
        return report_step(env, ret, spec.flags_step);
    if (spec.sorted_duplicates) {
        ret = db->set_flags(db, DB_DUPSORT);
        if (ret != 0)
            return report_step(env, ret, spec.flags_step);
    }
    if (spec.by_identifier) {
        ret = db->set_dup_compare(db, articledb_compare_guint64);
        if (ret != 0)
            return report_step(env, ret, spec.compare_step);
    }
    if (spec.keys_by_identifier && !as_hash) {
        ret = db->set_bt_compare(db, articledb_compare_guint64);
        if (ret != 0)
            return report_step(env, ret, spec.compare_step);
    }
    *out = db;
    return 0;
}

/* The access method of a database that exists already, or DB_UNKNOWN. */
DBTYPE existing_type(DB_ENV* env, const char* name, bool read_only)
{
    DBTYPE type = DB_UNKNOWN;
    DB* probe = nullptr;
    if (db_create(&probe, env, 0) != 0)
        return type;
    const u_int32_t flags = read_only ? kReadOnlyOpenFlags : kOpenFlags | DB_RDONLY;
    if (probe->open(probe, nullptr, kDatabaseFile, name, DB_UNKNOWN, flags, 0) == 0)
        probe->get_type(probe, &type);
    probe->close(probe, 0);
    return type;
}

int open_database(ArticleStore* store, const DatabaseSpec& spec, bool read_only, u_int32_t page_bytes)
{
    DB* db = nullptr;
    int ret = configure_database(store, spec, &db, false, page_bytes);
    if (ret != 0)
        return ret;
    const u_int32_t flags =
        read_only ? kReadOnlyOpenFlags : kOpenFlags | (spec.snapshot_reads ? DB_MULTIVERSION : 0);
    if (spec.type != DB_HASH || read_only) {
        /* An existing database opens with whatever access method it was
         * made with (older stores made every one but trigramdb a hash);
         * only a missing one is created with this method. */
        if (spec.keys_by_identifier && existing_type(store->env, spec.name, read_only) == DB_HASH) {
            /* A hash made by an earlier store refuses the key order of a
             * B-tree: it is opened as it is. */
            store->*spec.field = nullptr;
            db->close(db, 0);
            if ((ret = configure_database(store, spec, &db, true)) != 0)
                return ret;
        }
        ret = db->open(db, nullptr, kDatabaseFile, spec.name, DB_UNKNOWN, flags, 0);
        if (ret == ENOENT && read_only && spec.optional) {
            store->*spec.field = nullptr;
            db->close(db, 0);
            return 0;
        }
        if (ret != ENOENT || read_only) {
            if (ret != 0)
                return report_step(store->env, ret, spec.open_step);
            return 0;
        }
        /* A handle whose open failed cannot be opened again. */
        store->*spec.field = nullptr;
        db->close(db, 0);
        if ((ret = configure_database(store, spec, &db, false, page_bytes)) != 0)
            return ret;
    }
    ret = db->open(db, nullptr, kDatabaseFile, spec.name, spec.type, DB_CREATE | flags, 0);
    if (ret != 0)
        return report_step(store->env, ret, spec.open_step);
    return 0;
}

/* Looks at a file whose first page counts more pages than the cache holds,
 * and the pause between them, before it is taken for a cut one. */
constexpr int kCutShortLooks = 20;
constexpr gulong kCutShortLookMicroseconds = 5000;

/* 0 when the database file holds every page that its first page counts,
 * ARTICLEDB_FILE_CUT_SHORT when it lacks some (a file cut short by a full disk
 * or a broken copy): Berkeley DB 5.3 retries for ever the read of a database
 * whose root lies beyond the end of the file instead of failing it. The pages
 * are counted through the shared cache, which also knows the pages that
 * writers in other processes have added and not yet written out. */
int check_file_complete(ArticleStore* store)
{
    DB_MPOOLFILE* file = store->urldb->get_mpf(store->urldb);
    db_pgno_t last_counted = 0, last_cached = 0;
    /* A writer in another process that grows the file meanwhile counts its
     * new page and adds it to the cache one after the other, so the two may
     * differ for a moment: only a difference that stays is a cut. */
    for (int look = 0;; ++look) {
        db_pgno_t first = 0;
        void* page = nullptr;
        int ret = file->get(file, &first, nullptr, 0, &page);
        if (ret != 0)
            return ret;
        /* The last page number of the file, at bytes 32 to 35 of the
         * metadata page of the file's master database, in host order once
         * cached. */
        std::memcpy(&last_counted, static_cast<const unsigned char*>(page) + 32, sizeof last_counted);
        if ((ret = file->put(file, page, DB_PRIORITY_UNCHANGED, 0)) != 0)
            return ret;
        if ((ret = file->get_last_pgno(file, &last_cached)) != 0)
            return ret;
        if (last_counted <= last_cached)
            break;
        if (look == kCutShortLooks)
            return ARTICLEDB_FILE_CUT_SHORT;
        g_usleep(kCutShortLookMicroseconds);
    }
    /* The cache counts the pages of a file with checksums from what
     * recovery asked of it, which includes the pages cut off. The sole
     * opener has just recovered the file, which leaves every page on the
     * disk: there the file itself must hold them. */
    u_int32_t flags = 0;
    const char* home = nullptr;
    if (store->urldb->get_flags(store->urldb, &flags) != 0 || (flags & DB_CHKSUM) == 0 ||
        !articledb_recover_is_sole_opener(store->env) || store->env->get_home(store->env, &home) != 0 ||
        home == nullptr)
        return 0;
    gchar* path = g_build_filename(home, kDatabaseFile, nullptr);
    GStatBuf info;
    const int stat_ret = g_stat(path, &info);
    g_free(path);
    u_int32_t page_bytes = 0;
    if (stat_ret != 0 || store->urldb->get_pagesize(store->urldb, &page_bytes) != 0 || page_bytes == 0)
        return 0;
    const guint64 pages_on_disk = static_cast<guint64>(info.st_size) / page_bytes;
    return static_cast<guint64>(last_counted) + 1 > pages_on_disk ? ARTICLEDB_FILE_CUT_SHORT : 0;
}

/* Writes the counter of a new store, key int32 0 and value uint64 0, unless
 * a counter is there already. Whoever made the directory, every store that
 * opens can then take documents; of several openers racing on a new store
 * the first write wins and the others find it. */
int write_missing_counter(ArticleStore* store)
{
    gint32 key_value = 0;
    guint64 counter = 0;
    DBT key, data;
    articledb_dbt_bytes(&key, &key_value, sizeof key_value);
    articledb_dbt_bytes(&data, &counter, sizeof counter);
    DB_TXN* txn = nullptr;
    int ret = store->env->txn_begin(store->env, nullptr, &txn, 0);
    if (ret != 0)
        return ret;
    ret = store->iddb->put(store->iddb, txn, &key, &data, DB_NOOVERWRITE);
    if (ret != 0 && ret != DB_KEYEXIST) {
        txn->abort(txn);
        return ret;
    }
    return txn->commit(txn, 0);
}

} // namespace

int articledb_check_first_page(const char* directory)
{
    gchar* path = g_build_filename(directory, kDatabaseFile, nullptr);
    const int fd = g_open(path, O_RDONLY | O_CLOEXEC, 0);
    g_free(path);
    if (fd < 0)
        return 0; /* none yet, or unreadable: opening says so */
    unsigned char page[512];
    ssize_t got;
    while ((got = pread(fd, page, sizeof page, 0)) < 0 && errno == EINTR) {
    }
    GStatBuf info;
    const bool measured = fstat(fd, &info) == 0;
    close(fd);
    /* A file still being made by its first writer is shorter than a page,
     * and the engine waits for it. */
    if (got < static_cast<ssize_t>(sizeof page) || !measured)
        return 0;
    /* The metadata page of the file's master B-tree: magic number at byte
     * 12, version at 16, page size at 20, in the byte order of the machine
     * that made the file. */
    guint32 magic = 0, version = 0, page_bytes = 0;
    std::memcpy(&magic, page + 12, 4);
    std::memcpy(&version, page + 16, 4);
    std::memcpy(&page_bytes, page + 20, 4);
    if (magic == GUINT32_SWAP_LE_BE(static_cast<guint32>(DB_BTREEMAGIC))) {
        version = GUINT32_SWAP_LE_BE(version);
        page_bytes = GUINT32_SWAP_LE_BE(page_bytes);
    } else if (magic != DB_BTREEMAGIC) {
        return ARTICLEDB_DAMAGED;
    }
    const bool power_of_two = page_bytes >= 512 && page_bytes <= 65536 && (page_bytes & (page_bytes - 1)) == 0;
    if (version == 0 || version > DB_BTREEVERSION || !power_of_two)
        return ARTICLEDB_DAMAGED;
    return 0;
}

ArticleStore* articledb_store_new(void)
{
    return static_cast<ArticleStore*>(g_try_malloc0(sizeof(ArticleStore)));
}

int articledb_create(ArticleStore* store, const char* directory, gboolean create_new)
{
    return articledb_create_with_options(store, directory, create_new, 0);
}

int articledb_verify_file(DB_ENV* env)
{
    /* The file's structure first, without the order of keys and duplicates:
     * several databases order them by functions of their own, which a check
     * of the whole file does not know. */
    DB* db = nullptr;
    int ret = db_create(&db, env, 0);
    if (ret != 0)
        return ret;
    u_int32_t open_flags = 0;
    env->get_open_flags(env, &open_flags);
    const bool transactional = (open_flags & DB_INIT_TXN) != 0;
    /* DB->verify frees the handle whatever it returns. */
    int structure = db->verify(db, kDatabaseFile, nullptr, nullptr, DB_NOORDERCHK);
    if (structure != 0)
        return structure; /* a broken structure leaves the order unknowable */
    int first_failure = 0;
    /* Then each database's order, with its own functions. */
    for (const DatabaseSpec& spec : kDatabases) {
        if (spec.optional && existing_type(env, spec.name, !transactional) == DB_UNKNOWN)
            continue;
        ArticleStore probe = {};
        probe.env = env;
        const bool as_hash = spec.keys_by_identifier && existing_type(env, spec.name, !transactional) == DB_HASH;
        DB* handle = nullptr;
        ret = configure_database(&probe, spec, &handle, as_hash);
        if (ret != 0) {
            if (probe.*spec.field != nullptr)
                (probe.*spec.field)->close(probe.*spec.field, 0);
            return ret;
        }
        ret = handle->verify(handle, kDatabaseFile, spec.name, nullptr, DB_ORDERCHKONLY);
        if (ret != 0 && first_failure == 0)
            first_failure = ret;
    }
    return first_failure;
}

int articledb_open_databases(ArticleStore* store, gboolean read_only)
{
    /* A new store's pages are of one memory page (ARTICLEDB_PAGE_BYTES),
     * which a killed writer cannot tear; 8 KiB pages took 5% less room
     * (docs/indexing-findings.md). An existing file keeps the page size it
     * was made with. */
    u_int32_t page_bytes = 0;
    const char* home = nullptr;
    if (!read_only && store->env->get_home(store->env, &home) == 0 && home != nullptr) {
        gchar* path = g_build_filename(home, kDatabaseFile, nullptr);
        if (!g_file_test(path, G_FILE_TEST_EXISTS))
            page_bytes = ARTICLEDB_PAGE_BYTES;
        g_free(path);
    }
    for (const DatabaseSpec& spec : kDatabases) {
        int ret = open_database(store, spec, read_only, page_bytes);
        if (ret != 0)
            return ret;
        /* Before any database whose pages the cut may have taken. */
        if (!read_only && &spec == &kDatabases[0] && (ret = check_file_complete(store)) != 0)
            return report_step(store->env, ret, 171);
    }
    return 0;
}

namespace {

int create_with_options(ArticleStore* store, const char* directory, gboolean create_new, unsigned options);

} // namespace

int articledb_create_with_options(ArticleStore* store, const char* directory, gboolean create_new,
                                  unsigned options)
{
    /* A region that cannot grow for want of room fails whatever step needed
     * it, as out of memory or as the engine's panic: it is a full disk. */
    const int region_failures = articledb_io_region_space_failures();
    const int ret = create_with_options(store, directory, create_new, options);
    return ret != 0 && articledb_io_region_space_failures() > region_failures ? ENOSPC : ret;
}

namespace {

int create_with_options(ArticleStore* store, const char* directory, gboolean create_new, unsigned options)
{
    if (create_new) {
        if (g_mkdir(directory, 0700) != 0)
            return ARTICLEDB_CANNOT_CREATE_DIRECTORY;
        /* The new directory's name must outlive a power cut as well. */
        articledb_io_sync_parent_directory(directory);
    }
    articledb_io_install();
    /* The engine's recovery reads the file before anything here could, and
     * waits for ever on a first page it cannot take for a database's. */
    if (int damaged = articledb_check_first_page(directory); damaged != 0) {
        lorvi_message_emit(LORVI_ERROR_CORRUPT, "cannot open the index: the first page of its database file "
                                                "is not that of a database of this engine");
        return damaged;
    }

    DB_ENV* env = nullptr;
    int ret = db_env_create(&env, 0);
    if (ret != 0)
        return ret;
    store->env = env;
    articledb_error_route(env);

    /* A "DB_CONFIG" file in the directory, Berkeley DB's own tuning file,
     * overrides every size set here. */
    if ((ret = env->set_cachesize(env, 0, ARTICLEDB_CACHE_BYTES, 1)) != 0)
        return report_step(env, ret, 87);
    if ((ret = env->set_lk_max_locks(env, ARTICLEDB_MAX_LOCKS)) != 0)
        return report_step(env, ret, 88);
    if ((ret = env->set_lk_max_objects(env, ARTICLEDB_MAX_LOCKS)) != 0)
        return report_step(env, ret, 89);
    /* Berkeley DB sizes the lock table's hash by the most lock objects, and
     * clearing one that large took half the time of opening an index. */
    if ((ret = env->set_lk_tablesize(env, ARTICLEDB_LOCK_TABLE_SIZE)) != 0)
        return report_step(env, ret, 89);
    /* Before opening: who else uses the index, and whether to recover. */
    gboolean recover = FALSE;
    if ((ret = articledb_recover_prepare(env, directory, &recover)) != 0)
        return report_step(env, ret, 90);
    /* A cycle of lock waits is broken at once, and the transaction with the
     * fewest writes, which loses the least work, is the one tried again. */
    if ((ret = env->set_lk_detect(env, DB_LOCK_MINWRITE)) != 0)
        return report_step(env, ret, 91);
    if ((ret = env->set_lg_max(env, ARTICLEDB_LOG_FILE_BYTES)) != 0)
        return report_step(env, ret, 93);
    if ((ret = env->log_set_config(env, DB_LOG_AUTO_REMOVE, 1)) != 0)
        return report_step(env, ret, 94);
    /* A commit is written to the operating system before it returns, so it
     * survives the death of the process; it is not forced to the disk unless
     * the opener asks for durable commits. */
    if ((options & ARTICLEDB_OPEN_DURABLE) == 0 && (ret = env->set_flags(env, DB_TXN_WRITE_NOSYNC, 1)) != 0)
        return report_step(env, ret, 95);
    if ((ret = env->mutex_set_max(env, ARTICLEDB_MAX_MUTEXES)) != 0)
        return report_step(env, ret, 96);
    /* The mutex region is made at its largest when the environment is: grown
     * later, it needs room on the disk at an open that only reads, and a
     * reader on a full disk could then not join the index. */
    if ((ret = env->set_lg_bsize(env, 2097152)) != 0)
        return report_step(env, ret, 97);
    u_int32_t flags = DB_CREATE | DB_THREAD | DB_INIT_TXN | DB_INIT_LOG | DB_INIT_LOCK | DB_INIT_MPOOL;
    if (recover)
        flags |= DB_RECOVER;
    if ((ret = env->open(env, directory, flags, 0)) != 0)
        return report_step(env, ret, 98);
    if ((ret = articledb_recover_check(env)) != 0)
        return report_step(env, ret, 99);

    if ((ret = articledb_open_databases(store, FALSE)) != 0)
        return ret;
    if ((ret = write_missing_counter(store)) != 0)
        return report_step(env, ret, 169);
    if ((ret = articledb_trigrams_open(store)) != 0)
        return report_step(env, ret, 172);
    if ((ret = articledb_postings_open(store)) != 0)
        return report_step(env, ret, 173);
    /* The database file and the log files made so far keep their names
     * through a power cut from here on. */
    articledb_io_sync_directory(directory);
    if ((ret = articledb_recover_share(env)) != 0)
        return report_step(env, ret, 170);
    return 0;
}

} // namespace

int articledb_close(ArticleStore* store)
{
    if (store == nullptr)
        return 0;

    struct Closing {
        DB* ArticleStore::*field;
        const char* name;
    };
    static const Closing kFieldOrder[] = {
        {&ArticleStore::urldb, "urldb"},    {&ArticleStore::urlidx, "urlidx"},
        {&ArticleStore::datedb, "datedb"},   {&ArticleStore::sourcedb, "sourcedb"},
        {&ArticleStore::txtdb, "txtdb"},    {&ArticleStore::formdb, "formdb"},
        {&ArticleStore::trigramdb, "trigramdb"}, {&ArticleStore::lemmadb, "lemmadb"},
        {&ArticleStore::iddb, "iddb"}, {&ArticleStore::trigramseg, "trigramseg"},
        {&ArticleStore::rankdb, "rankdb"}, {&ArticleStore::postingseg, "postingseg"},
    };
    /* Berkeley DB frees a handle whatever its close returns, so a failure
     * cannot be retried: report the first one, but go on closing the rest and
     * free the record, or the environment and the later handles would leak. */
    int first_failure = 0;
    for (const Closing& c : kFieldOrder) {
        DB* db = store->*c.field;
        if (db == nullptr)
            continue;
        store->*c.field = nullptr;
        int ret = db->close(db, 0);
        if (ret != 0 && first_failure == 0) {
            lorvi_message_emit(articledb_error_status(ret), "closing the database \"%s\" failed: %s", c.name,
                               articledb_error_reason(ret));
            first_failure = ret;
        }
    }
    if (store->env != nullptr) {
        DB_ENV* env = store->env;
        store->env = nullptr;
        int ret = articledb_recover_close_env(env);
        if (ret != 0 && first_failure == 0) {
            lorvi_message_emit(articledb_error_status(ret), "closing the database environment failed: %s",
                               articledb_error_reason(ret));
            first_failure = ret;
        }
    }
    if (store->read_only != nullptr)
        articledb_read_only_free(store->read_only);
    articledb_trigrams_pending_free(store->trigrams);
    articledb_postings_free(store->postings);
    g_free(store);
    return first_failure;
}

int articledb_compare_guint64(DB* /*db*/, const DBT* dbta, const DBT* dbtb)
{
    /* Every record the store writes here is 8 bytes; another size comes from
     * a damaged page. An order cannot fail, so such records sort apart, by
     * size and then bytewise, and a check reports the page. */
    if (dbta->size != sizeof(guint64) || dbtb->size != sizeof(guint64)) {
        if (dbta->size != dbtb->size)
            return dbta->size < dbtb->size ? -1 : 1;
        const int bytes = dbta->size == 0 ? 0 : std::memcmp(dbta->data, dbtb->data, dbta->size);
        return bytes < 0 ? -1 : (bytes > 0 ? 1 : 0);
    }
    guint64 a, b;
    std::memcpy(&a, dbta->data, sizeof a);
    std::memcpy(&b, dbtb->data, sizeof b);
    return a < b ? -1 : (a > b ? 1 : 0);
}
