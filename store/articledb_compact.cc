/* articledb_compact.cc: what a store holds, and giving back the room of the
 * documents it no longer holds. Records of identifiers without a "urldb"
 * record (documents replaced by older versions of the library, or postings
 * that an earlier word rule made) are found by walking the databases and
 * deleted in short transactions; then Berkeley DB moves pages so that the
 * free ones gather at the end of the file, and gives those back. */
#include "articledb.h"

#include "segment/segment_postings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

const char* const articledb_database_names[ARTICLEDB_DATABASE_COUNT] = {
    "urldb", "urlidx", "datedb", "sourcedb", "txtdb", "formdb", "trigramdb", "lemmadb", "iddb", "trigramseg",
    "rankdb", "postingseg",
};

DB* articledb_database(ArticleStore* store, int i)
{
    DB* ArticleStore::*const fields[ARTICLEDB_DATABASE_COUNT] = {
        &ArticleStore::urldb,  &ArticleStore::urlidx,    &ArticleStore::datedb,
        &ArticleStore::sourcedb, &ArticleStore::txtdb,   &ArticleStore::formdb,
        &ArticleStore::trigramdb, &ArticleStore::lemmadb, &ArticleStore::iddb,
        &ArticleStore::trigramseg, &ArticleStore::rankdb, &ArticleStore::postingseg,
    };
    return store->*fields[i];
}

namespace {

/* Bulk reads of a walk land in a buffer of this size. */
constexpr u_int32_t kWalkBulkBytes = 1u << 20;

/* Dead records gathered by one round of a walk before they are deleted:
 * bounds the memory of a compaction (some tens of MB). */
constexpr size_t kRoundRecords = 1u << 20;

/* Deletions per transaction: each takes the writer's turn, so other writers
 * wait at most this long, and a transaction holds few locks. */
constexpr size_t kDeletionsPerTransaction = 5000;

/* At most this many passes of page moves over the databases. */
constexpr int kCompactPasses = 8;

/* How often a round of a walk that lost a lock conflict to a writer starts
 * again. */
constexpr int kWalkAttempts = 64;

/* The identifiers that are documents: every "urldb" key, and every
 * identifier above the last one handed out when they were read (documents
 * that writers file meanwhile). An identifier once without a "urldb"
 * record never gets one again: identifiers are never reused. */
struct LiveSet {
    std::vector<guint64> ids; /* ascending */
    guint64 last_identifier = 0;

    bool contains(guint64 id) const
    {
        return id > last_identifier || std::binary_search(ids.begin(), ids.end(), id);
    }
};

/* Reads the live set in one transaction, taken in the writer's turn so that
 * no document is half filed while the counter and "urldb" are read. */
int read_live_set(ArticleStore* store, LiveSet* live)
{
    return articledb_transaction_run_reading(
        store,
        [](articledb_transaction* tr, void* context) {
            LiveSet* l = static_cast<LiveSet*>(context);
            l->ids.clear();
            int ret = articledb_read_counter(tr->store, tr->txn, &l->last_identifier);
            if (ret != 0)
                return ret;
            ret = articledb_bulk_walk(tr->store->urldb, tr->txn, kWalkBulkBytes,
                                      [l](const void* k, u_int32_t k_length, const void*, u_int32_t) {
                                          guint64 id;
                                          if (k_length == sizeof id) {
                                              std::memcpy(&id, k, sizeof id);
                                              l->ids.push_back(id);
                                          }
                                          return true;
                                      });
            std::sort(l->ids.begin(), l->ids.end()); /* a hash urldb of an older store is unordered */
            return ret;
        },
        live);
}

/* A database whose records name an identifier, and where. */
struct Walked {
    DB* ArticleStore::*field;
    bool id_is_key; /* txtdb: the key; the others: the value */
};

const Walked kWalked[] = {
    {&ArticleStore::formdb, false},   {&ArticleStore::trigramdb, false}, {&ArticleStore::urlidx, false},
    {&ArticleStore::datedb, false},   {&ArticleStore::sourcedb, false},  {&ArticleStore::txtdb, true},
};

/* Records of dead identifiers: their keys end to end in one string, and per
 * record where its key ends and its identifier. */
struct DeadRecords {
    std::string keys;
    std::vector<size_t> ends;
    std::vector<guint64> ids;

    size_t size() const { return ids.size(); }
    void clear()
    {
        keys.clear();
        ends.clear();
        ids.clear();
    }
};

/* The forms whose every posting belongs to an identifier that is no
 * document: compaction deletes those postings, and with them the form.
 * Found while "formdb" is walked, whose duplicates of a key come one after
 * another. */
struct EmptiedForms {
    std::unordered_set<std::string> forms;
    std::string current;
    bool current_live = false;
    bool started = false;

    void see(const void* key, u_int32_t length, bool live)
    {
        const std::string_view form(static_cast<const char*>(key), length);
        if (!started || form != current) {
            end();
            current.assign(form);
            current_live = false;
            started = true;
        }
        current_live = current_live || live;
    }
    void end()
    {
        if (started && !current_live)
            forms.insert(current);
        started = false;
    }
    void clear()
    {
        forms.clear();
        started = false;
    }
};

/* One round of a walk over db without a transaction. With dead, gathers
 * into it the records whose identifier is not live, up to kRoundRecords;
 * without, counts them into *counted and walks to the end. Appends every
 * dead identifier it meets to dead_ids when that is not null. *complete
 * tells whether the walk reached the end of the database. A cursor without a
 * transaction holds a lock on its page only while it stands there, so
 * writers go on; when one of them wins a lock conflict against it, the
 * Berkeley DB code says so and the round may start again. */
int walk_round(DB* db, bool id_is_key, const LiveSet& live, DeadRecords* dead, guint64* counted,
               std::vector<guint64>* dead_ids, bool* complete, EmptiedForms* emptied = nullptr)
{
    int ret = articledb_bulk_walk(
        db, nullptr, kWalkBulkBytes,
        [&](const void* k, u_int32_t k_length, const void* v, u_int32_t v_length) {
            const void* id_bytes = id_is_key ? k : v;
            if ((id_is_key ? k_length : v_length) != sizeof(guint64)) {
                if (emptied != nullptr)
                    emptied->see(k, k_length, true); /* not judged: kept */
                return true; /* not an identifier: nothing this walk may judge */
            }
            guint64 id;
            std::memcpy(&id, id_bytes, sizeof id);
            if (emptied != nullptr)
                emptied->see(k, k_length, live.contains(id));
            if (live.contains(id))
                return true;
            if (dead == nullptr) {
                *counted += 1;
            } else {
                dead->keys.append(static_cast<const char*>(k), k_length);
                dead->ends.push_back(dead->keys.size());
                dead->ids.push_back(id);
            }
            if (dead_ids != nullptr)
                dead_ids->push_back(id);
            /* A round gathers at most kRoundRecords before they are deleted. */
            return dead == nullptr || dead->size() < kRoundRecords;
        },
        complete);
    if (emptied != nullptr)
        emptied->end();
    return ret;
}

/* Deletes count gathered records of db, kDeletionsPerTransaction in each
 * transaction (each takes the writer's turn, so other writers wait at most
 * that long): delete_one(tr, cursor, i, &deleted) deletes the i-th through
 * a cursor of db in tr->txn, counting what went into deleted; a record that
 * is already gone is no failure. With links, a transaction that deleted any
 * also moves the link generation on. *purged counts what went. */
template <typename DeleteOne>
int delete_gathered(ArticleStore* store, DB* db, size_t count, bool links, DeleteOne delete_one, guint64* purged)
{
    struct Batch {
        DB* db;
        bool links;
        DeleteOne* delete_one;
        size_t from;
        size_t to;
        guint64 deleted;
    } batch{db, links, &delete_one, 0, 0, 0};
    for (size_t from = 0; from < count; from += kDeletionsPerTransaction) {
        batch.from = from;
        batch.to = std::min(count, from + kDeletionsPerTransaction);
        int ret = articledb_transaction_run(
            store,
            [](articledb_transaction* tr, void* context) {
                Batch* b = static_cast<Batch*>(context);
                b->deleted = 0;
                DBC* cursor = nullptr;
                int result = b->db->cursor(b->db, tr->txn, &cursor, 0);
                if (result != 0)
                    return result;
                for (size_t i = b->from; result == 0 && i < b->to; ++i)
                    result = (*b->delete_one)(tr, cursor, i, &b->deleted);
                int closed = cursor->close(cursor);
                if (result == 0)
                    result = closed;
                if (result == 0 && b->links && b->deleted > 0)
                    result = articledb_link_generation_advance(tr->store, tr->txn);
                return result;
            },
            &batch);
        if (ret != 0)
            return ret;
        *purged += batch.deleted;
    }
    return 0;
}

/* Deletes the gathered records of db. */
int delete_dead(ArticleStore* store, DB* db, bool id_is_key, const DeadRecords& dead, guint64* purged)
{
    return delete_gathered(
        store, db, dead.size(), false,
        [&](articledb_transaction*, DBC* cursor, size_t i, guint64* deleted) {
            const size_t start = i == 0 ? 0 : dead.ends[i - 1];
            std::string key = dead.keys.substr(start, dead.ends[i] - start);
            guint64 id = dead.ids[i];
            DBT k, v;
            articledb_dbt_sought(&k, key.data(), static_cast<u_int32_t>(key.size()));
            int result;
            if (id_is_key) {
                /* The record and its duplicates belong to the identifier. */
                articledb_dbt_buffer(&v, nullptr, 0);
                v.flags |= DB_DBT_PARTIAL;
                result = cursor->get(cursor, &k, &v, DB_SET | DB_RMW);
                while (result == 0) {
                    if ((result = cursor->del(cursor, 0)) != 0)
                        break;
                    *deleted += 1;
                    result = cursor->get(cursor, &k, &v, DB_NEXT_DUP | DB_RMW);
                }
            } else {
                articledb_dbt_sought(&v, &id, sizeof id);
                result = cursor->get(cursor, &k, &v, DB_GET_BOTH | DB_RMW);
                if (result == 0 && (result = cursor->del(cursor, 0)) == 0)
                    *deleted += 1;
            }
            return result == DB_NOTFOUND ? 0 : result;
        },
        purged);
}

/* Walks every database that names identifiers. With purge the dead records
 * are deleted, round after round; without, they are only counted. */
int walk_dead(ArticleStore* store, const LiveSet& live, bool purge, guint64* records, std::vector<guint64>* dead_ids,
              EmptiedForms* emptied = nullptr)
{
    bool segmented = false;
    if (int ret = articledb_postings_segmented(store, nullptr, &segmented); ret != 0)
        return ret;
    /* A store with posting segments reads nothing of "formdb": what a
     * migration left there goes whole, after the records of removed
     * documents, and does not count among them. */
    const LiveSet none{{}, G_MAXUINT64};
    Walked emptied_forms{&ArticleStore::formdb, false};
    std::vector<std::pair<const Walked*, const LiveSet*>> walks;
    for (const Walked& walked : kWalked)
        walks.emplace_back(&walked, &live);
    if (segmented && purge)
        walks.emplace_back(&emptied_forms, &none);
    for (const auto& [walking, kept_set] : walks) {
        const Walked& walked = *walking;
        const LiveSet& kept = *kept_set;
        DB* db = store->*walked.field;
        DeadRecords dead;
        EmptiedForms* tracked = walked.field == &ArticleStore::formdb && !purge ? emptied : nullptr;
        for (int attempts = 0;;) {
            dead.clear();
            if (tracked != nullptr)
                tracked->clear();
            guint64 counted = 0;
            bool complete = false;
            int ret = walk_round(db, walked.id_is_key, kept, purge ? &dead : nullptr, &counted,
                                 &kept == &none ? nullptr : dead_ids, &complete, tracked);
            if (articledb_is_conflict(ret) && ++attempts < kWalkAttempts)
                continue; /* identifiers met twice are counted once; records only at the end */
            if (ret != 0)
                return ret;
            /* What a migration left in "formdb" is no removed document's. */
            guint64 left_by_migration = 0;
            guint64* counts = &kept == &none ? &left_by_migration : records;
            if (!purge) {
                *counts += counted;
                break;
            }
            if ((ret = delete_dead(store, db, walked.id_is_key, dead, counts)) != 0)
                return ret;
            /* The next round starts from the beginning, which no longer holds
             * the records just deleted. */
            if (complete)
                break;
        }
    }
    return 0;
}

/* Whether "formdb" holds form, read in txn (null: no transaction). */
int form_has_postings(ArticleStore* store, DB_TXN* txn, const void* form, u_int32_t length, bool* has)
{
    std::string key_bytes(static_cast<const char*>(form), length); /* the read may write the key back */
    DBT key, data;
    articledb_dbt_sought(&key, key_bytes.data(), length);
    articledb_dbt_buffer(&data, nullptr, 0);
    data.flags |= DB_DBT_PARTIAL; /* only whether there is one */
    int ret = store->formdb->get(store->formdb, txn, &key, &data, 0);
    *has = ret == 0;
    return ret == DB_NOTFOUND ? 0 : ret;
}

/* Whether the lemma links of "lemmadb" lead to postings, as one transaction
 * (null: none) sees them: to those of "formdb" in a store made before
 * segments; in a store with segments (whose links are among its postings,
 * "lemmadb" holding only what its migration left), whether the segments hold
 * the same link. */
class FormPostings {
public:
    int open(ArticleStore* store, DB_TXN* txn)
    {
        store_ = store;
        txn_ = txn;
        return reader_.open(store, txn);
    }

    bool segmented() const { return reader_.segmented(); }

    int has(const void* key, u_int32_t key_length, const void* form, u_int32_t length, bool* has)
    {
        if (!reader_.segmented())
            return form_has_postings(store_, txn_, form, length, has);
        const std::string_view lemma(static_cast<const char*>(key), key_length);
        int ret = 0;
        if (lemma != key_) {
            key_.assign(lemma);
            ret = reader_.key_forms(lemma, &forms_);
        }
        *has = std::binary_search(forms_.begin(), forms_.end(),
                                  std::string(static_cast<const char*>(form), length));
        return ret;
    }

private:
    ArticleStore* store_ = nullptr;
    DB_TXN* txn_ = nullptr;
    ArticlePostingsReader reader_;
    std::string key_;
    std::vector<std::string> forms_; /* of key_, sorted */
};

/* Walks "lemmadb" in the snapshot txn, handing visit(lemma, lemma_length,
 * form, form_length, live) each link, live telling whether its form still
 * has postings (in "formdb", and not among emptied, which may be null).
 * visit returns whether to read on. 0 or a Berkeley DB code. */
template <typename Visit>
int walk_links(ArticleStore* store, DB_TXN* txn, const EmptiedForms* emptied, Visit visit, bool* complete)
{
    FormPostings postings;
    int lookup = postings.open(store, txn);
    if (lookup != 0)
        return lookup;
    bool reading = true;
    int ret = articledb_bulk_walk(
        store->lemmadb, txn, kWalkBulkBytes,
        [&](const void* k, u_int32_t k_length, const void* v, u_int32_t v_length) {
            if (!reading)
                return false; /* the rest of a bulk read after a stop */
            bool live = false;
            if ((lookup = postings.has(k, k_length, v, v_length, &live)) != 0)
                return reading = false;
            if (live && emptied != nullptr && !emptied->forms.empty() &&
                emptied->forms.contains(std::string(static_cast<const char*>(v), v_length)))
                live = false;
            return reading = visit(k, k_length, v, v_length, live);
        },
        complete);
    return ret != 0 ? ret : lookup;
}

/* Links gathered for deletion: each lemma key and form end to end in one
 * string, and where each ends. */
struct LinkList {
    std::string bytes;
    std::vector<size_t> ends; /* two a link: its lemma key's end, then its form's */

    size_t size() const { return ends.size() / 2; }
    void add(const void* lemma, u_int32_t lemma_length, const void* form, u_int32_t form_length)
    {
        bytes.append(static_cast<const char*>(lemma), lemma_length);
        ends.push_back(bytes.size());
        bytes.append(static_cast<const char*>(form), form_length);
        ends.push_back(bytes.size());
    }
    std::string part(size_t i) const
    {
        const size_t start = i == 0 ? 0 : ends[i - 1];
        return bytes.substr(start, ends[i] - start);
    }
    std::string lemma(size_t link) const { return part(2 * link); }
    std::string form(size_t link) const { return part(2 * link + 1); }
};

/* Counts the links whose form no document holds any more (what
 * delete_stale_links deletes once the emptied forms are purged), and the
 * lemma keys that keep a link to a form with postings. */
int count_links(ArticleStore* store, const EmptiedForms& emptied, guint64* stale, guint64* lemma_keys)
{
    DB_TXN* snapshot = nullptr;
    int ret = articledb_read_begin(store, &snapshot);
    if (ret != 0)
        return ret;
    std::string lemma;
    bool lemma_counted = false;
    ret = walk_links(
        store, snapshot, &emptied,
        [&](const void* k, u_int32_t k_length, const void*, u_int32_t, bool live) {
            const std::string_view key(static_cast<const char*>(k), k_length);
            if (key != lemma) {
                lemma.assign(key);
                lemma_counted = false;
            }
            if (!live) {
                *stale += 1;
            } else if (!lemma_counted) {
                *lemma_keys += 1;
                lemma_counted = true;
            }
            return true;
        },
        nullptr);
    const int ended = articledb_read_end(snapshot);
    return ret != 0 ? ret : ended;
}

/* Deletes the gathered links whose form still has no postings when it is
 * their turn: a writer may have filed the form again since they were found.
 * Each transaction that deletes any moves the link generation on, so that no
 * writer trusts its set of linked forms past it. */
int delete_links(ArticleStore* store, const LinkList& links, guint64* purged)
{
    return delete_gathered(
        store, store->lemmadb, links.size(), true,
        [&](articledb_transaction* tr, DBC* cursor, size_t i, guint64* deleted) {
            std::string lemma = links.lemma(i);
            std::string form = links.form(i);
            /* Read in this transaction: a flush or merge may have changed the
             * segments since the links were gathered. */
            FormPostings postings;
            bool has = false;
            int result = postings.open(tr->store, tr->txn);
            if (result == 0)
                result = postings.has(lemma.data(), static_cast<u_int32_t>(lemma.size()), form.data(),
                                      static_cast<u_int32_t>(form.size()), &has);
            /* A store with segments needs nothing of "lemmadb": every link
             * goes, and counts as purged when the segments lack it. */
            if (result != 0 || (has && !postings.segmented()))
                return result;
            DBT k, v;
            articledb_dbt_sought(&k, lemma.data(), static_cast<u_int32_t>(lemma.size()));
            articledb_dbt_sought(&v, form.data(), static_cast<u_int32_t>(form.size()));
            result = cursor->get(cursor, &k, &v, DB_GET_BOTH | DB_RMW);
            if (result == 0 && (result = cursor->del(cursor, 0)) == 0 && !has)
                *deleted += 1;
            return result == DB_NOTFOUND ? 0 : result;
        },
        purged);
}

/* Deletes every link whose form no longer has postings, found in rounds of
 * at most kRoundRecords links, each from a snapshot of its own. */
int purge_stale_links(ArticleStore* store, guint64* purged)
{
    for (;;) {
        LinkList links;
        DB_TXN* snapshot = nullptr;
        int ret = articledb_read_begin(store, &snapshot);
        if (ret != 0)
            return ret;
        bool complete = false;
        bool segmented = false;
        ret = articledb_postings_segmented(store, snapshot, &segmented);
        if (ret == 0)
            ret = walk_links(
                store, snapshot, nullptr,
                [&](const void* k, u_int32_t k_length, const void* v, u_int32_t v_length, bool live) {
                    if (!live || segmented)
                        links.add(k, k_length, v, v_length);
                    return links.size() < kRoundRecords;
                },
                &complete);
        const int ended = articledb_read_end(snapshot);
        if (ret == 0)
            ret = ended;
        if (ret == 0)
            ret = delete_links(store, links, purged);
        if (ret != 0 || complete || links.size() == 0)
            return ret;
    }
}

guint64 file_size(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<guint64>(info.st_size) : 0;
}

guint64 log_bytes(const char* directory)
{
    guint64 total = 0;
    GDir* dir = g_dir_open(directory, 0, nullptr);
    if (dir == nullptr)
        return 0;
    while (const char* name = g_dir_read_name(dir)) {
        if (std::strncmp(name, "log.", 4) == 0)
            total += file_size(std::string(directory) + "/" + name);
    }
    g_dir_close(dir);
    return total;
}

/* Pages in use by db (every kind, its metadata page included), and the free
 * pages of the file, from a full statistics walk. */
int database_pages(DB* db, guint64* pages, guint64* free_pages, guint64* keys, u_int32_t* page_size)
{
    DBTYPE type = DB_UNKNOWN;
    int ret = db->get_type(db, &type);
    if (ret != 0)
        return ret;
    void* statistics = nullptr;
    if ((ret = db->stat(db, nullptr, &statistics, 0)) != 0)
        return ret;
    if (type == DB_HASH) {
        const DB_HASH_STAT* h = static_cast<const DB_HASH_STAT*>(statistics);
        *pages = 1ull + h->hash_buckets + h->hash_overflows + h->hash_bigpages + h->hash_dup;
        *free_pages = h->hash_free;
        *keys = h->hash_nkeys;
        *page_size = h->hash_pagesize;
    } else {
        const DB_BTREE_STAT* b = static_cast<const DB_BTREE_STAT*>(statistics);
        *pages = 1ull + b->bt_int_pg + b->bt_leaf_pg + b->bt_dup_pg + b->bt_over_pg;
        *free_pages = b->bt_free;
        *keys = b->bt_nkeys;
        *page_size = b->bt_pagesize;
    }
    std::free(statistics);
    return 0;
}

} // namespace

int articledb_live_identifiers(ArticleStore* store, std::vector<guint64>* ids, guint64* last_identifier)
{
    LiveSet live;
    int ret = read_live_set(store, &live);
    if (ret == 0) {
        ids->swap(live.ids);
        *last_identifier = live.last_identifier;
    }
    return ret;
}

namespace {

/* What the posting segments hold, read in a snapshot, which writers do not
 * wait for: the forms and lemma keys some document holds, the stale lemma
 * links, and the removed documents whose postings are still there. */
int segment_stats(ArticleStore* store, ArticleStats* stats, guint64* forms_held, std::vector<guint64>* dead_ids)
{
    DB_TXN* snapshot = nullptr;
    int ret = articledb_read_begin(store, &snapshot);
    if (ret != 0)
        return ret;
    std::vector<std::string> terms;
    ret = articledb_postings_terms(store, snapshot, ARTICLEDB_TERM_FORM, &terms);
    *forms_held = terms.size();
    if (ret == 0)
        ret = articledb_postings_terms(store, snapshot, ARTICLEDB_TERM_KEY, &terms);
    stats->lemma_keys = terms.size();
    std::vector<std::pair<std::string, std::string>> links;
    guint64 stale = 0;
    if (ret == 0)
        ret = articledb_postings_links(store, snapshot, &links, &stale);
    stats->stale_links += stale;
    if (ret == 0)
        ret = articledb_postings_removed_count(store, snapshot, &stats->dead_records, dead_ids);
    const int ended = articledb_read_end(snapshot);
    return ret != 0 ? ret : ended;
}

} // namespace

int articledb_stats(ArticleStore* store, const char* directory, ArticleStats* stats)
{
    *stats = ArticleStats();
    LiveSet live;
    int ret = read_live_set(store, &live);
    if (ret != 0)
        return ret;
    stats->documents = live.ids.size();
    stats->last_identifier = live.last_identifier;
    std::vector<guint64> dead_ids;
    EmptiedForms emptied;
    ret = walk_dead(store, live, false, &stats->dead_records, &dead_ids, &emptied);
    if (ret != 0)
        return ret;
    /* Lemma keys count only with a form that documents hold, as in an index
     * of the same documents filed afresh. */
    if ((ret = count_links(store, emptied, &stats->stale_links, &stats->lemma_keys)) != 0)
        return ret;
    /* Trigram postings of removed documents that segments still hold. */
    struct DeadTrigrams {
        const LiveSet* live;
        guint64* records;
        std::vector<guint64>* ids;
    } dead_trigrams{&live, &stats->dead_records, &dead_ids};
    ret = articledb_trigram_segments_walk(
        store, nullptr,
        [](void* context, const char*, u_int32_t, guint64 id) {
            DeadTrigrams* d = static_cast<DeadTrigrams*>(context);
            if (!d->live->contains(id)) {
                *d->records += 1;
                d->ids->push_back(id);
            }
            return 0;
        },
        &dead_trigrams);
    if (ret != 0)
        return ret;
    if ((ret = articledb_trigram_segment_count(store, nullptr, &stats->trigram_segments)) != 0)
        return ret;
    bool segmented = false;
    guint64 segment_forms = 0;
    if ((ret = articledb_postings_segmented(store, nullptr, &segmented)) != 0)
        return ret;
    if (segmented && (ret = segment_stats(store, stats, &segment_forms, &dead_ids)) != 0)
        return ret;
    std::sort(dead_ids.begin(), dead_ids.end());
    stats->dead_identifiers =
        static_cast<guint64>(std::unique(dead_ids.begin(), dead_ids.end()) - dead_ids.begin());
    for (int i = 0; i < ARTICLEDB_DATABASE_COUNT; ++i) {
        guint64 pages = 0, free_pages = 0, keys = 0;
        u_int32_t page_size = 0;
        if (articledb_database(store, i) == nullptr)
            continue; /* a store made before it, opened read-only */
        if ((ret = database_pages(articledb_database(store, i), &pages, &free_pages, &keys, &page_size)) != 0)
            return ret;
        stats->database_bytes[i] = pages * page_size;
        stats->free_bytes = free_pages * page_size;
        if (articledb_database(store, i) == store->formdb && !segmented)
            stats->forms = keys;
    }
    if (segmented)
        stats->forms = segment_forms;
    stats->file_bytes = file_size(std::string(directory) + "/lorvi.index");
    stats->log_bytes = log_bytes(directory);
    return 0;
}

int articledb_compact(ArticleStore* store, const char* directory, articledb_next_word_fn next_word,
                      articledb_lemma_list_fn lemma_list, Lemmatizer* lemmatizer, ArticleCompaction* report)
{
    ArticleCompaction done = ArticleCompaction();
    const std::string file = std::string(directory) + "/lorvi.index";
    /* Pages that are only in the cache and the log do not count in the
     * file's size yet: a checkpoint writes them first. */
    int ret = store->env->txn_checkpoint(store->env, 0, 0, DB_FORCE);
    if (ret != 0)
        return ret;
    done.bytes_before = file_size(file);
    /* A store made before posting segments moves its postings into them;
     * the walk below then empties "formdb". */
    bool migrated = false;
    ret = articledb_postings_migrate(store, next_word, lemma_list, lemmatizer, &migrated);
    LiveSet live;
    if (ret == 0)
        ret = read_live_set(store, &live);
    if (ret == 0)
        ret = walk_dead(store, live, true, &done.purged_records, nullptr);
    /* Trigram segments drop the postings of removed documents by merging. */
    if (ret == 0) {
        guint64 dropped = 0;
        ret = articledb_trigrams_merge_all(store, &dropped);
        done.purged_records += dropped;
    }
    /* And the posting segments, which leave out removed documents and the
     * lemma links of forms that none holds any more. */
    if (ret == 0) {
        guint64 dropped = 0, dropped_links = 0;
        ret = articledb_postings_merge_all(store, &dropped, &dropped_links);
        done.purged_records += dropped;
        done.purged_links += dropped_links;
    }
    /* Then the lemma links of forms that the purged postings emptied. */
    if (ret == 0)
        ret = purge_stale_links(store, &done.purged_links);
    /* Each database in turn, in the writer's turn: Berkeley DB commits its
     * page moves in transactions of its own, which readers' snapshots do not
     * see. The file's free pages can only be given back from its end, once
     * no database holds a page behind them; a database compacted later may
     * free pages behind those of one compacted earlier, so passes go on
     * while they give pages back (on the help pages, the second pass gives
     * back as much as the first). */
    for (int pass = 0; ret == 0 && pass < kCompactPasses; ++pass) {
        guint64 truncated = 0;
        for (int i = 0; ret == 0 && i < ARTICLEDB_DATABASE_COUNT; ++i) {
            DB* db = articledb_database(store, i);
            if (db == nullptr)
                continue;
            if ((ret = articledb_recover_begin_write(store->env)) != 0)
                break;
            DB_COMPACT compaction;
            std::memset(&compaction, 0, sizeof compaction);
            ret = db->compact(db, nullptr, nullptr, nullptr, &compaction, DB_FREE_SPACE, nullptr);
            articledb_recover_end_write(store->env);
            truncated += compaction.compact_pages_truncated;
        }
        done.freed_pages += truncated;
        if (truncated == 0 && pass > 0)
            break;
    }
    if (ret == 0) {
        /* The moves are in the log; a checkpoint puts them into the file and
         * lets the log files before it go. */
        ret = store->env->txn_checkpoint(store->env, 0, 0, DB_FORCE);
    }
    done.bytes_after = file_size(file);
    if (report != nullptr)
        *report = done;
    return ret;
}
