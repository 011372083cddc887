/* bench_store_floor.cc: the physical floor under the library's indexing and
 * queries on this machine: raw Berkeley DB puts and cursor reads of exactly
 * the records of an index that bench_lorvi built, in a fresh store with the
 * same environment, databases and commit settings, without any text work.
 *   bench_store_floor SOURCE_INDEX_DIR SCRATCH_DIR
 * Prints one "engine=bdb-floor ..." line per phase. */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "store/articledb.h"
#include "bench_corpus.h"

namespace {

struct Record {
    DB* ArticleStore::*database;
    std::string key;
    std::string value;
};

/* The databases whose records a document writes, with where its identifier
 * lies (value or key); lemmadb links carry none. */
struct Source {
    const char* name;
    DB* ArticleStore::*database;
    enum { InValue, InKey, None } identifier;
};
const Source kSources[] = {
    {"urldb", &ArticleStore::urldb, Source::InKey},     {"urlidx", &ArticleStore::urlidx, Source::InValue},
    {"datedb", &ArticleStore::datedb, Source::InValue}, {"sourcedb", &ArticleStore::sourcedb, Source::InValue},
    {"txtdb", &ArticleStore::txtdb, Source::InKey},     {"lemmadb", &ArticleStore::lemmadb, Source::None},
    {"formdb", &ArticleStore::formdb, Source::InValue},
};

ArticleStore* open_store(const std::string& directory, bool create)
{
    ArticleStore* store = articledb_store_new();
    if (store == nullptr || articledb_create(store, directory.c_str(), create ? TRUE : FALSE) != 0)
        bench_corpus_fail("cannot open a store in " + directory);
    return store;
}

/* Every record of the source store, grouped by the document it belongs to
 * (lemma links go with the documents in turn, as indexing files them). */
std::vector<std::vector<Record>> read_documents(ArticleStore* store, size_t* records)
{
    std::map<guint64, std::vector<Record>> by_document;
    std::vector<Record> links;
    *records = 0;
    for (const Source& source : kSources) {
        DB* db = store->*source.database;
        DBC* cursor = nullptr;
        if (db->cursor(db, nullptr, &cursor, 0) != 0) bench_corpus_fail("cannot read the source store");
        DBT key = DBT();
        DBT value = DBT();
        key.flags = DB_DBT_REALLOC;
        value.flags = DB_DBT_REALLOC;
        while (cursor->get(cursor, &key, &value, DB_NEXT) == 0) {
            Record record{source.database, std::string(static_cast<char*>(key.data), key.size),
                          std::string(static_cast<char*>(value.data), value.size)};
            ++*records;
            if (source.identifier == Source::None) {
                links.push_back(std::move(record));
                continue;
            }
            const std::string& bytes = source.identifier == Source::InKey ? record.key : record.value;
            guint64 id = 0;
            std::memcpy(&id, bytes.data(), std::min(bytes.size(), sizeof id));
            by_document[id].push_back(std::move(record));
        }
        std::free(key.data);
        std::free(value.data);
        cursor->close(cursor);
    }
    /* The word-trigram postings, wherever the source store keeps them, as
     * the "trigramdb" records that one put each would write. */
    struct Trigrams {
        std::map<guint64, std::vector<Record>>* by_document;
        size_t* records;
    } trigrams{&by_document, records};
    if (articledb_trigram_walk(
            store, nullptr, articledb_util_next_word, true,
            [](void* context, const char* key, u_int32_t length, guint64 id) {
                Trigrams* t = static_cast<Trigrams*>(context);
                (*t->by_document)[id].push_back(Record{&ArticleStore::trigramdb, std::string(key, length),
                                                       std::string(reinterpret_cast<const char*>(&id), sizeof id)});
                ++*t->records;
                return 0;
            },
            &trigrams) != 0)
        bench_corpus_fail("cannot read the source store's trigram postings");
    std::vector<std::vector<Record>> documents;
    for (auto& entry : by_document) documents.push_back(std::move(entry.second));
    for (size_t i = 0; i < links.size() && !documents.empty(); ++i)
        documents[i % documents.size()].push_back(std::move(links[i]));
    return documents;
}

void print_phase(const char* phase, size_t records, size_t transactions, double seconds, double cpu)
{
    std::printf("engine=bdb-floor phase=%s records=%zu transactions=%zu seconds=%.3f cpu_seconds=%.3f "
                "records_per_s=%.0f records_per_cpu_s=%.0f\n",
                phase, records, transactions, seconds, cpu, seconds > 0 ? records / seconds : 0.0,
                cpu > 0 ? records / cpu : 0.0);
}

/* How a put phase groups and filters the records. */
struct PutPlan {
    const char* phase;
    size_t documents_per_transaction;
    bool without_trigrams;
};

/* The indexer's own plan: one transaction per document, committed and
 * checkpointed as the indexer does, every record. */
constexpr PutPlan kIndexerPlan = {"put", 1, false};

/* Two plans that say where the floor goes: the same puts without the word
 * trigram records (which no query reads), and every record in transactions
 * of 256 documents (which the indexer cannot do: a document is committed
 * before index() returns). */
constexpr PutPlan kExplainingPlans[] = {{"put-no-trigrams", 1, true}, {"put-256-per-transaction", 256, false}};

/* The puts are the records as they are, with the indexer's flags. */
void put_documents(ArticleStore* store, const std::vector<std::vector<Record>>& documents, const PutPlan& plan)
{
    DB_ENV* env = store->env;
    size_t records = 0;
    size_t transactions = 0;
    DB_TXN* txn = nullptr;
    size_t in_transaction = 0;
    const double start = bench_corpus_now();
    const double cpu_start = bench_corpus_cpu_seconds();
    for (const std::vector<Record>& document : documents) {
        if (txn == nullptr && env->txn_begin(env, nullptr, &txn, 0) != 0) bench_corpus_fail("txn_begin");
        for (const Record& record : document) {
            if (plan.without_trigrams && record.database == &ArticleStore::trigramdb) continue;
            DB* db = store->*record.database;
            DBT key;
            DBT value;
            articledb_dbt_bytes(&key, record.key.data(), static_cast<u_int32_t>(record.key.size()));
            articledb_dbt_bytes(&value, record.value.data(), static_cast<u_int32_t>(record.value.size()));
            const bool replaces = record.database == &ArticleStore::urldb;
            int ret = db->put(db, txn, &key, &value, replaces ? 0 : DB_NODUPDATA);
            if (ret != 0 && ret != DB_KEYEXIST) bench_corpus_fail("put: " + std::string(db_strerror(ret)));
            ++records;
        }
        if (++in_transaction == plan.documents_per_transaction || &document == &documents.back()) {
            if (txn->commit(txn, 0) != 0) bench_corpus_fail("commit");
            txn = nullptr;
            in_transaction = 0;
            ++transactions;
            env->txn_checkpoint(env, ARTICLEDB_CHECKPOINT_KIB, 0, 0);
        }
    }
    print_phase(plan.phase, records, transactions, bench_corpus_now() - start, bench_corpus_cpu_seconds() - cpu_start);
}

/* The same transactions, each database's records of a document sorted by
 * key and handed to Berkeley DB in one bulk put (DB_MULTIPLE_KEY). */
void put_documents_bulk(ArticleStore* store, const std::vector<std::vector<Record>>& documents, size_t records)
{
    DB_ENV* env = store->env;
    std::vector<char> buffer(64u << 20);
    const double start = bench_corpus_now();
    const double cpu_start = bench_corpus_cpu_seconds();
    for (const std::vector<Record>& document : documents) {
        std::vector<const Record*> sorted;
        for (const Record& record : document) sorted.push_back(&record);
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const Record* a, const Record* b) { return a->key < b->key; });
        DB_TXN* txn = nullptr;
        if (env->txn_begin(env, nullptr, &txn, 0) != 0) bench_corpus_fail("txn_begin");
        for (const Source& source : kSources) {
            DBT keys;
            articledb_dbt_buffer(&keys, buffer.data(), static_cast<u_int32_t>(buffer.size()));
            void* position;
            DB_MULTIPLE_WRITE_INIT(position, &keys);
            size_t count = 0;
            for (const Record* record : sorted) {
                if (record->database != source.database) continue;
                DB_MULTIPLE_KEY_WRITE_NEXT(position, &keys, record->key.data(), record->key.size(),
                                           record->value.data(), record->value.size());
                if (position == nullptr) bench_corpus_fail("bulk buffer too small");
                ++count;
            }
            if (count == 0) continue;
            DB* db = store->*source.database;
            DBT unused = DBT();
            int ret = db->put(db, txn, &keys, &unused, DB_MULTIPLE_KEY);
            if (ret != 0) bench_corpus_fail("bulk put: " + std::string(db_strerror(ret)));
        }
        if (txn->commit(txn, 0) != 0) bench_corpus_fail("commit");
        env->txn_checkpoint(env, ARTICLEDB_CHECKPOINT_KIB, 0, 0);
    }
    print_phase("put-bulk", records, documents.size(), bench_corpus_now() - start,
                bench_corpus_cpu_seconds() - cpu_start);
}

/* Reads every record of every database in one snapshot, one cursor read a
 * record (bulk=false) or a buffer of records a read (DB_MULTIPLE_KEY). */
void read_all(ArticleStore* store, bool bulk)
{
    DB_TXN* txn = nullptr;
    if (articledb_read_begin(store, &txn) != 0) bench_corpus_fail("read transaction");
    std::vector<char> key_buffer(1 << 16);
    std::vector<char> buffer(1 << 20);
    size_t records = 0;
    size_t bytes = 0;
    const double start = bench_corpus_now();
    const double cpu_start = bench_corpus_cpu_seconds();
    for (const Source& source : kSources) {
        DB* db = store->*source.database;
        DBC* cursor = nullptr;
        if (db->cursor(db, txn, &cursor, 0) != 0) bench_corpus_fail("cursor");
        DBT key;
        DBT data;
        for (;;) {
            articledb_dbt_buffer(&key, key_buffer.data(), static_cast<u_int32_t>(key_buffer.size()));
            articledb_dbt_buffer(&data, buffer.data(), static_cast<u_int32_t>(buffer.size()));
            if (cursor->get(cursor, &key, &data, bulk ? DB_NEXT | DB_MULTIPLE_KEY : DB_NEXT) != 0) break;
            if (!bulk) {
                bytes += key.size + data.size;
                ++records;
                continue;
            }
            void* position;
            DB_MULTIPLE_INIT(position, &data);
            for (;;) {
                void* record_key = nullptr;
                void* record_value = nullptr;
                u_int32_t key_length = 0, value_length = 0;
                DB_MULTIPLE_KEY_NEXT(position, &data, record_key, key_length, record_value, value_length);
                if (position == nullptr || record_key == nullptr || record_value == nullptr) break;
                bytes += key_length + value_length;
                ++records;
            }
        }
        cursor->close(cursor);
    }
    print_phase(bulk ? "read-bulk" : "read", records, 1, bench_corpus_now() - start,
                bench_corpus_cpu_seconds() - cpu_start);
    if (bytes == 0) bench_corpus_fail("the store read back empty");
    articledb_read_end(txn);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_store_floor SOURCE_INDEX_DIR SCRATCH_DIR\n");
        return 2;
    }
    size_t records = 0;
    ArticleStore* source = open_store(argv[1], false);
    const std::vector<std::vector<Record>> documents = read_documents(source, &records);
    articledb_close(source);

    std::filesystem::remove_all(argv[2]);
    ArticleStore* store = open_store(argv[2], true);
    put_documents(store, documents, kIndexerPlan);
    read_all(store, false);
    read_all(store, true);
    articledb_close(store);
    std::filesystem::remove_all(argv[2]);

    store = open_store(argv[2], true);
    put_documents_bulk(store, documents, records);
    articledb_close(store);
    std::filesystem::remove_all(argv[2]);

    for (const PutPlan& plan : kExplainingPlans) {
        store = open_store(argv[2], true);
        put_documents(store, documents, plan);
        articledb_close(store);
        std::filesystem::remove_all(argv[2]);
    }
    return 0;
}
