/* articledb_check.cc: whether an index is sound: the database file's pages
 * (DB->verify), then the references between the databases that hold in every
 * sound index, whatever was indexed, replaced or removed. */
#include "articledb.h"
#include "segment/segment_postings.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "articledb_error.h"
#include "varnu/operations.h"

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

/* More damage than this is summed up in one line. */
const unsigned kReportedDamage = 100;

struct Checking {
    articledb_check_report_fn report;
    void* context;
    unsigned damage = 0;
    unsigned benign = 0; /* findings of the verification that are no damage */

    void found(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        damage += 1;
        if (damage > kReportedDamage || report == nullptr)
            return;
        char line[1024];
        va_list arguments;
        va_start(arguments, format);
        if (std::vsnprintf(line, sizeof line, format, arguments) < 0)
            line[0] = '\0';
        va_end(arguments);
        report(line, context);
    }
};

/* A page whose checksum fails stops the engine with a chain of messages:
 * the damage is named once, as verification names others ("Page 3: ..."),
 * and the consequences (the engine's panic, its call for recovery) are
 * left out. An empty result drops the message. */
std::string plain_verify_message(const char* message)
{
    static const char* const kConsequences[] = {"PANIC", "DB_RUNRECOVERY", "fatal region error", "pgin failed"};
    for (const char* consequence : kConsequences) {
        if (std::strstr(message, consequence) != nullptr)
            return "";
    }
    unsigned long page = 0;
    if (std::sscanf(message, "checksum error: page %lu", &page) == 1)
        return "Page " + std::to_string(page) + ": checksum error: the page is damaged";
    if (std::strstr(message, "DB_VERIFY_BAD: Database verification failed") != nullptr)
        return ""; /* the summary of the findings named before it */
    return message;
}

/* Whether a finding of the verification is no damage: pages past the last
 * one the file's first page counts. The engine gives pages freed at the end
 * of the file back to the file system; a power cut that loses the shortening
 * but not the log of it leaves them, unreferenced, and the engine writes over
 * them as it grows the file again. */
bool is_pages_past_the_end(const char* message)
{
    unsigned long counted = 0, found = 0;
    return std::sscanf(message, "Page 0: last_pgno is not correct: %lu != %lu", &counted, &found) == 2 &&
           counted < found;
}

void collect_verify_message(const char* message, void* context)
{
    Checking* checking = static_cast<Checking*>(context);
    if (is_pages_past_the_end(message)) {
        checking->benign++;
        return;
    }
    const std::string plain = plain_verify_message(message);
    if (!plain.empty())
        checking->found("database file: %s", plain.c_str());
}

/* Walks every record of db in its order: visit(key, value) for each, with
 * DB_DBT_REALLOC buffers. 0 or the code of a failed read. */
template <typename Visit>
int walk(DB* db, DB_TXN* txn, Visit visit)
{
    DBC* cursor = nullptr;
    int ret = db->cursor(db, txn, &cursor, 0);
    if (ret != 0)
        return ret;
    DBT key = {}, value = {};
    key.flags = DB_DBT_REALLOC;
    value.flags = DB_DBT_REALLOC;
    while ((ret = cursor->get(cursor, &key, &value, DB_NEXT)) == 0)
        visit(key, value);
    free(key.data);
    free(value.data);
    int closed = cursor->close(cursor);
    if (ret == DB_NOTFOUND)
        ret = 0;
    return ret != 0 ? ret : closed;
}

guint64 read_id(const DBT& dbt)
{
    guint64 id = 0;
    std::memcpy(&id, dbt.data, sizeof id);
    return id;
}

std::string printable(const void* data, u_int32_t size)
{
    std::string text(static_cast<const char*>(data), std::min<u_int32_t>(size, 200));
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20)
            c = '?';
    }
    return text;
}

/* Whether (key, id) is a pair of db. */
bool has_pair(DB* db, DB_TXN* txn, const void* key, u_int32_t key_size, guint64 id, int* error)
{
    DBT k, v;
    articledb_dbt_bytes(&k, key, key_size);
    articledb_dbt_bytes(&v, &id, sizeof id);
    DBC* cursor = nullptr;
    int ret = db->cursor(db, txn, &cursor, 0);
    if (ret == 0) {
        ret = cursor->get(cursor, &k, &v, DB_GET_BOTH);
        cursor->close(cursor);
    }
    if (ret != 0 && ret != DB_NOTFOUND)
        *error = ret;
    return ret == 0;
}

bool has_key(DB* db, DB_TXN* txn, const void* key, u_int32_t key_size, int* error)
{
    DBT k, v;
    articledb_dbt_bytes(&k, key, key_size);
    /* Whether it is there, reading none of its bytes. */
    articledb_dbt_buffer(&v, nullptr, 0);
    v.flags |= DB_DBT_PARTIAL;
    int ret = db->get(db, txn, &k, &v, 0);
    if (ret == 0)
        return true;
    if (ret != DB_NOTFOUND)
        *error = ret;
    return false;
}

/* The postings of a database keyed by anything whose values are identifiers
 * in ascending order per key: each must be 8 bytes, from 1 to the counter,
 * and above the one before under the same key. */
int check_postings(DB* db, const char* name, DB_TXN* txn, guint64 counter, Checking* checking,
                   std::vector<bool>* posted = nullptr)
{
    std::string previous_key;
    bool have_previous = false;
    guint64 previous_id = 0;
    return walk(db, txn, [&](const DBT& key, const DBT& value) {
        std::string this_key(static_cast<const char*>(key.data), key.size);
        const bool same_key = have_previous && this_key == previous_key;
        if (value.size != sizeof(guint64)) {
            checking->found("%s: a posting of \"%s\" is %u bytes long instead of 8", name,
                            printable(key.data, key.size).c_str(), value.size);
            return;
        }
        const guint64 id = read_id(value);
        if (id == 0 || id > counter)
            checking->found("%s: \"%s\" lists document %llu, beyond the counter (%llu)", name,
                            printable(key.data, key.size).c_str(), static_cast<unsigned long long>(id),
                            static_cast<unsigned long long>(counter));
        if (posted != nullptr && id < posted->size())
            (*posted)[id] = true;
        if (same_key && id <= previous_id)
            checking->found("%s: the postings of \"%s\" are out of order (%llu after %llu)", name,
                            printable(key.data, key.size).c_str(), static_cast<unsigned long long>(id),
                            static_cast<unsigned long long>(previous_id));
        previous_key.swap(this_key);
        have_previous = true;
        previous_id = id;
    });
}

int check_references(ArticleStore* store, DB_TXN* txn, Checking* checking)
{
    /* The counter. */
    gint32 counter_key = 0;
    guint64 counter = 0;
    DBT key, value;
    articledb_dbt_bytes(&key, &counter_key, sizeof counter_key);
    articledb_dbt_buffer(&value, &counter, sizeof counter);
    int ret = store->iddb->get(store->iddb, txn, &key, &value, 0);
    if (ret == DB_NOTFOUND) {
        checking->found("iddb: the identifier counter is missing");
    } else if (ret == DB_BUFFER_SMALL || (ret == 0 && value.size != sizeof counter)) {
        checking->found("iddb: the identifier counter is not 8 bytes long");
        ret = 0;
    } else if (ret != 0) {
        return ret;
    }

    /* Every document: below the counter, and filed under its URL. The URL
     * is the record up to the "|" that begins its properties; a URL that
     * holds "|" itself is filed under a longer prefix, so every prefix that
     * ends before a "|" is a candidate. */
    std::vector<guint64> documents;
    int lookup_error = 0;
    ret = walk(store->urldb, txn, [&](const DBT& k, const DBT& v) {
        if (k.size != sizeof(guint64)) {
            checking->found("urldb: a key is %u bytes long instead of 8", k.size);
            return;
        }
        const guint64 id = read_id(k);
        documents.push_back(id);
        if (id == 0 || id > counter)
            checking->found("urldb: document %llu is beyond the counter (%llu)", static_cast<unsigned long long>(id),
                            static_cast<unsigned long long>(counter));
        const char* record = static_cast<const char*>(v.data);
        bool filed = false;
        for (u_int32_t end = 0; end <= v.size && !filed; ++end) {
            if (end < v.size && record[end] != '|')
                continue;
            filed = has_pair(store->urlidx, txn, record, end, id, &lookup_error);
        }
        if (!filed)
            checking->found("urlidx: document %llu (%s) is not filed under its URL",
                            static_cast<unsigned long long>(id), printable(v.data, v.size).c_str());
    });
    if (ret != 0)
        return ret;
    if (lookup_error != 0)
        return lookup_error;

    ret = walk(store->urlidx, txn, [&](const DBT& k, const DBT& v) {
        if (v.size != sizeof(guint64)) {
            checking->found("urlidx: the identifier of \"%s\" is %u bytes long instead of 8",
                            printable(k.data, k.size).c_str(), v.size);
            return;
        }
        const guint64 id = read_id(v);
        if (id == 0 || id > counter)
            checking->found("urlidx: \"%s\" names document %llu, beyond the counter (%llu)",
                            printable(k.data, k.size).c_str(), static_cast<unsigned long long>(id),
                            static_cast<unsigned long long>(counter));
    });
    if (ret != 0)
        return ret;

    struct Postings {
        DB* db;
        const char* name;
    };
    const Postings postings[] = {
        {store->formdb, "formdb"},
        {store->datedb, "datedb"},
        {store->sourcedb, "sourcedb"},
        {store->trigramdb, "trigramdb"},
    };
    /* Which identifiers have postings in formdb, to tell removed documents
     * from replaced ones; a counter too large for the map counts as
     * removals. */
    const bool mapped = counter < (guint64{1} << 28);
    std::vector<bool> posted(mapped ? counter + 1 : 0, false);
    for (const Postings& p : postings) {
        if ((ret = check_postings(p.db, p.name, txn, counter, checking, p.db == store->formdb ? &posted : nullptr)) !=
            0)
            return ret;
    }

    /* The segments of each kind, where the store has their database. */
    const struct {
        DB* db;
        int (*check)(ArticleStore*, DB_TXN*, articledb_check_report_fn, void*, guint64);
    } segment_kinds[] = {{store->postingseg, articledb_postings_check}, {store->trigramseg, articledb_trigram_check}};
    for (const auto& kind : segment_kinds) {
        if (kind.db == nullptr)
            continue;
        ret = kind.check(
            store, txn, [](const char* damage, void* context) { static_cast<Checking*>(context)->found("%s", damage); },
            checking, counter);
        if (ret == ARTICLEDB_DAMAGED)
            ret = 0; /* each damage is counted already */
        if (ret != 0)
            return ret;
    }

    ret = walk(store->txtdb, txn, [&](const DBT& k, const DBT&) {
        if (k.size != sizeof(guint64) || read_id(k) == 0 || read_id(k) > counter)
            checking->found("txtdb: a text belongs to no identifier up to the counter");
    });
    if (ret != 0)
        return ret;

    /* The ranking data: a record for documents only, and totals that sum
     * the records. An index made before it has none at all. */
    if (store->rankdb != nullptr) {
        std::sort(documents.begin(), documents.end());
        guint64 ranked = 0, words = 0;
        guint64 totals[4] = {0, 0, 0, 0};
        bool has_totals = false;
        ret = walk(store->rankdb, txn, [&](const DBT& k, const DBT& v) {
            const guint64 id = k.size == sizeof(guint64) ? read_id(k) : 0;
            /* The totals: 24 bytes, or 32 with the title words. */
            if (k.size == sizeof(guint64) && id == 0 && (v.size == 3 * sizeof totals[0] || v.size == sizeof totals)) {
                std::memcpy(totals, v.data, v.size);
                has_totals = true;
                return;
            }
            if (k.size != sizeof(guint64) || v.size < 12) {
                checking->found("rankdb: a record is not an identifier and its counts");
                return;
            }
            if (!std::binary_search(documents.begin(), documents.end(), id))
                checking->found("rankdb: identifier %llu has ranking data but no document",
                                static_cast<unsigned long long>(id));
            guint32 length = 0;
            std::memcpy(&length, v.data, sizeof length);
            ranked++;
            words += length;
        });
        if (ret != 0)
            return ret;
        if ((ranked > 0 || has_totals) && (totals[0] != ranked || totals[1] != words))
            checking->found("rankdb: the totals (%llu documents, %llu words) are not the sum of the records "
                            "(%llu, %llu)",
                            static_cast<unsigned long long>(totals[0]), static_cast<unsigned long long>(totals[1]),
                            static_cast<unsigned long long>(ranked), static_cast<unsigned long long>(words));
    }

    /* A form without postings is sound only where documents were removed:
     * their postings go, while the lemma links of their forms stay. An
     * identifier up to the counter that has no document was replaced, and
     * kept its postings, or removed, and lost them. */
    std::sort(documents.begin(), documents.end());
    bool removals = !mapped;
    for (guint64 id = 1; id <= counter && !removals; ++id)
        removals = !posted[id] && !std::binary_search(documents.begin(), documents.end(), id);
    ArticlePostingsReader segments;
    if ((ret = segments.open(store, txn)) != 0)
        return ret;
    std::vector<SegmentDocument> form_postings;
    /* Whether a form has postings: in the segments of a store that has them. */
    auto has_postings = [&](const DBT& form) {
        if (!segments.segmented())
            return has_key(store->formdb, txn, form.data, form.size, &lookup_error);
        const int read =
            segments.read(ARTICLEDB_TERM_FORM + std::string(static_cast<const char*>(form.data), form.size),
                          &form_postings);
        if (read != 0 && lookup_error == 0)
            lookup_error = read;
        return !form_postings.empty();
    };
    ret = walk(store->lemmadb, txn, [&](const DBT& k, const DBT& v) {
        if (!has_postings(v) && !removals)
            checking->found("lemmadb: the form \"%s\" of \"%s\" has no postings", printable(v.data, v.size).c_str(),
                            printable(k.data, k.size).c_str());
    });
    if (ret != 0)
        return ret;
    return lookup_error;
}

/* Verifies the database file in an environment of its own, in this
 * process's memory: a damaged page makes the engine give up on the
 * environment that reads it, and that must not be the store's, which others
 * may share. The store's cache was checkpointed into the file just before. */
int verify_in_private_environment(const char* home)
{
    DB_ENV* env = nullptr;
    int ret = db_env_create(&env, 0);
    if (ret != 0)
        return ret;
    articledb_error_route(env);
    env->set_cachesize(env, 0, 8u << 20, 1);
    ret = env->open(env, home, DB_CREATE | DB_PRIVATE | DB_INIT_MPOOL | DB_THREAD, 0);
    if (ret == 0)
        ret = articledb_verify_file(env);
    env->close(env, 0);
    return ret;
}

#if defined(_WIN32)
int verify_privately(DB_ENV* store_env)
{
    const char* home = nullptr;
    int ret = store_env->get_home(store_env, &home);
    return ret != 0 ? ret : verify_in_private_environment(home);
}
#else
int g_verify_pipe = -1;

void send_verify_message(const char* message, void* /*context*/)
{
    const std::string line = std::string(message) + "\n";
    if (write(g_verify_pipe, line.data(), line.size()) < 0)
        _exit(3);
}

/* Berkeley DB 5.3's verification can crash on pages of noise (a double free
 * in its structure pass): it runs in a child process, which reports the
 * engine's findings through a pipe and its result as its exit status. */
int verify_privately(DB_ENV* store_env)
{
    const char* home = nullptr;
    int ret = store_env->get_home(store_env, &home);
    if (ret != 0)
        return ret;
    int channel[2];
    if (pipe(channel) != 0)
        return errno;
    const pid_t child = fork();
    if (child < 0) {
        const int error = errno;
        close(channel[0]);
        close(channel[1]);
        return error;
    }
    if (child == 0) {
        close(channel[0]);
        g_verify_pipe = channel[1];
        /* The host's callback belongs to the parent (and its threads). */
        lorvi_set_message_callback(nullptr, nullptr);
        articledb_error_collect(send_verify_message, nullptr);
        const int verified = verify_in_private_environment(home);
        _exit(verified == 0 ? 0 : verified == DB_VERIFY_BAD ? 1 : 2);
    }
    close(channel[1]);
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(channel[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        pending.append(buffer, static_cast<size_t>(got));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            articledb_error_report_collected(pending.substr(0, end).c_str());
            pending.erase(0, end + 1);
        }
    }
    close(channel[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return errno;
    }
    if (WIFEXITED(status)) {
        switch (WEXITSTATUS(status)) {
        case 0: return 0;
        case 1: return DB_VERIFY_BAD;
        default: return DB_VERIFY_BAD; /* broken off by the file's contents */
        }
    }
    articledb_error_report_collected("the verification crashed on damaged pages");
    return DB_VERIFY_BAD;
}
#endif

} // namespace

int articledb_check(ArticleStore* store, articledb_check_report_fn report, void* context)
{
    Checking checking{report, context};
    const bool read_only = articledb_is_read_only(store);
    int ret = 0;
    if (read_only) {
        if ((ret = articledb_read_only_enter(store)) != 0)
            return ret;
    } else {
        /* Writers of this library wait, and whatever they committed goes
         * from the cache into the file, which verification reads. */
        if ((ret = articledb_recover_begin_write(store->env)) != 0)
            return ret;
        ret = store->env->txn_checkpoint(store->env, 0, 0, DB_FORCE);
    }
    if (ret == 0) {
        articledb_error_collect(collect_verify_message, &checking);
        int verified = verify_privately(store->env);
        articledb_error_collect(nullptr, nullptr);
        /* A verification that breaks off on the file's contents found damage;
         * one that the system broke off (memory, disk) found nothing. */
        const int status = articledb_error_status(verified);
        const bool system_failure = status == LORVI_ERROR_NO_MEMORY || status == LORVI_ERROR_NO_SPACE ||
                                    status == LORVI_ERROR_IO || status == LORVI_ERROR_PERMISSION;
        if (verified != 0 && system_failure)
            ret = verified;
        else if (verified != 0 && checking.damage == 0 && !(verified == DB_VERIFY_BAD && checking.benign > 0))
            checking.found("database file: the verification failed: %s", articledb_error_reason(verified));
    }
    /* Damaged pages are not read: walking them may make the engine give up
     * on the environment, and the damage is found already. */
    if (ret == 0 && checking.damage == 0) {
        DB_TXN* txn = nullptr;
        if ((ret = articledb_read_begin(store, &txn)) == 0) {
            ret = check_references(store, txn, &checking);
            articledb_read_end(txn);
        }
    }
    if (read_only)
        articledb_read_only_leave(store);
    else
        articledb_recover_end_write(store->env);
    if (ret != 0)
        return ret;
    if (checking.damage > kReportedDamage && report != nullptr) {
        char line[128];
        std::snprintf(line, sizeof line, "and %u more damage", checking.damage - kReportedDamage);
        report(line, context);
    }
    return checking.damage == 0 ? 0 : ARTICLEDB_DAMAGED;
}
