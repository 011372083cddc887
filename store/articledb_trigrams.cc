/* articledb_trigrams.cc: the word-trigram postings. No query reads them, so
 * they are filed apart from the documents' own transactions: a writer keeps
 * the trigram keys of the documents it committed in memory and files them
 * later, many documents at once, as one sorted, compressed segment in
 * "trigramseg"; segments are merged as they accumulate.
 *
 * "iddb" records the mark: every document with an identifier at or below it
 * has its trigrams in a segment (or, in stores made before segments, in
 * "trigramdb"); the documents above it are pending. Whoever files them reads
 * the mark and the counter in the writer's turn, so no document is half
 * written then, and takes each pending document's keys from memory or,
 * when this process does not hold them (it died, or another process filed
 * the document), from the stored text. The segment and the new mark commit
 * together; a kill loses nothing but memory.
 *
 * The segments' records, in "trigramseg", are laid out as segment/segment.h
 * describes. Each flush files a run of identifiers above the ones before, and merges
 * join neighbouring segments only, so segments hold disjoint ranges of
 * identifiers. A removed document's postings stay in the segment whose range
 * holds it, counted there as dead: a segment whose postings are all dead is
 * deleted unread, one more than half dead is written again without them.
 *
 * Merges run after the filing's transaction committed, one after another,
 * each in transactions of its own (plan_merges, merge_step): the output's
 * meta record is filed first at kWritingLevel, which readers skip and which
 * takes the inputs from every other merge; its blocks follow a bounded
 * number of bytes a transaction, each step resuming after the last key the
 * one before passed; the last step gives the output its level and marks the
 * inputs garbage (kGarbageLevel), deleted a bounded number of bytes a
 * transaction afterwards (collect_garbage). A merge left half written by a
 * killed process becomes garbage at the next open that is alone on the
 * index. A failed merge is reported, and merges wait for more filings. */
#include "articledb.h"

#include "articledb_merge.h"
#include "segment/segment.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

/* A segment made from keys held in memory, away from the store and the
 * writer's turn (articledb_trigrams_build_start), waiting to be filed. */
struct ArticleTrigramBuilt {
    /* The keys it was made from, by identifier: taken back into the pending
     * set when the segment cannot be filed as it is. */
    std::unordered_map<guint64, ArticleTrigramKeys> documents;
    size_t bytes = 0;
    /* Every document it holds with its number of postings, ascending. */
    std::vector<std::pair<guint64, guint64>> counts;
    /* (first key, record) of each block, in key order. */
    std::vector<std::pair<std::string, std::string>> blocks;
    guint64 postings = 0;
    guint64 first_id = 0; /* the range of identifiers with postings */
    guint64 last_id = 0;
    int status = 0;       /* 0, or the zlib code that made the build fail */
};

struct ArticleTrigramPending {
    /* Keys of committed documents not yet filed, by identifier. */
    std::unordered_map<guint64, ArticleTrigramKeys> documents;
    size_t bytes = 0;
    /* The mark as this process last saw it: documents above it may be pending. */
    guint64 known_mark = 0;
    /* Whether "trigramdb" held postings when the store was opened (a store
     * made before segments): removal then deletes from it too. */
    bool legacy = false;
    /* A segment being made on builder from documents taken out of
     * documents (up to building_last), and the one made, once joined,
     * until its documents are filed. */
    std::thread builder;
    std::unique_ptr<ArticleTrigramBuilt> building;
    std::atomic<bool> building_done{false};
    guint64 building_last = 0;
    std::unique_ptr<ArticleTrigramBuilt> built;
    /* Set when a filing committed a segment: merges may be due. */
    bool merge_wanted = false;
    /* The bytes of blocks a merge writes a transaction, the stop for
     * tests, and the wait in filings after failed merges. */
    ArticleMergeSchedule merges;

    ~ArticleTrigramPending()
    {
        if (builder.joinable())
            builder.join();
    }
};

namespace {

constexpr char kMarkKey[] = "trigram mark";
/* Segments of one level that are merged into one of the next. */
constexpr size_t kMergeFanIn = 4;
/* The level of a merged segment whose records wait to be deleted, a bounded
 * number at a time (collect_garbage): read by no one. */
constexpr guint32 kGarbageLevel = 0xFFFFFFFFu;
/* The level of a segment that a merge is still writing, over several
 * transactions: read by no one, and the segments inside its range are taken
 * (no other merge reads them) until its last transaction gives it its real
 * level. One that a killed process left behind becomes garbage at the next
 * sole open. */
constexpr guint32 kWritingLevel = 0xFFFFFFFEu;
/* Bytes of records one transaction of the collection deletes. */
constexpr size_t kGarbageBytesPerTransaction = 4u << 20;
/* What a merge step's writer returns once its transaction wrote its share:
 * the step ends there, at a key's end, and the next goes on after it. */
constexpr int kStepFull = ARTICLEDB_LIMIT_PASSED;
/* Pending documents or bytes of keys after which an indexing call files them. */
constexpr guint64 kDueDocuments = 1024;
constexpr size_t kDueBytes = 32u << 20;

int write_meta(ArticleStore* store, DB_TXN* txn, const SegmentMeta& m)
{
    unsigned char key[4];
    segment_prefix(m.number, key);
    unsigned char meta[kSegmentMetaBytes];
    segment_meta_encode(m, meta);
    DBT k, v;
    articledb_dbt_bytes(&k, key, sizeof key);
    articledb_dbt_bytes(&v, meta, sizeof meta);
    return store->trigramseg->put(store->trigramseg, txn, &k, &v, 0);
}

int read_u64(DB* db, DB_TXN* txn, const void* key, u_int32_t key_length, guint64* value, u_int32_t flags)
{
    DBT k, v;
    articledb_dbt_bytes(&k, key, key_length);
    articledb_dbt_buffer(&v, value, sizeof *value);
    int ret = db->get(db, txn, &k, &v, flags);
    if (ret == DB_NOTFOUND)
        return ARTICLEDB_KEY_ABSENT;
    if (ret == 0 && v.size != sizeof *value)
        return ARTICLEDB_DAMAGED;
    return ret;
}

int write_u64(DB* db, DB_TXN* txn, const void* key, u_int32_t key_length, guint64 value)
{
    DBT k, v;
    articledb_dbt_bytes(&k, key, key_length);
    articledb_dbt_bytes(&v, &value, sizeof value);
    return db->put(db, txn, &k, &v, 0);
}

int read_mark(ArticleStore* store, DB_TXN* txn, guint64* mark, u_int32_t flags)
{
    return read_u64(store->iddb, txn, kMarkKey, sizeof kMarkKey - 1, mark, flags);
}

/* Whether id has a stored text: a document that is still there. */
int has_text(ArticleStore* store, DB_TXN* txn, guint64 id, bool* present)
{
    DBT k, v;
    articledb_dbt_sought(&k, &id, sizeof id);
    v = DBT();
    v.flags = DB_DBT_PARTIAL | DB_DBT_USERMEM;
    int ret = store->txtdb->get(store->txtdb, txn, &k, &v, 0);
    *present = ret == 0;
    return ret == DB_NOTFOUND ? 0 : ret;
}

/* Memoised has_text: merges ask about the same identifiers again and again. */
struct Liveness {
    ArticleStore* store;
    DB_TXN* txn;
    std::unordered_map<guint64, bool> known;

    int live(guint64 id, bool* present)
    {
        auto found = known.find(id);
        if (found != known.end()) {
            *present = found->second;
            return 0;
        }
        int ret = has_text(store, txn, id, present);
        if (ret == 0)
            known.emplace(id, *present);
        return ret;
    }
};

/* The distinct trigram keys of a stored text, in text order. */
int text_trigrams(ArticleStore* store, DB_TXN* txn, guint64 id, articledb_next_word_fn next_word,
                  ArticleTrigramKeys* keys)
{
    char* text = nullptr;
    u_int32_t length = 0;
    int ret = articledb_read_text(store, txn, id, &text, &length);
    if (ret != 0)
        return ret;
    articledb_util_word_source* source = articledb_util_word_source_new(text, static_cast<gint32>(length));
    const ArticleTextRecordSink sink{nullptr,
                                     [](void* context, const char* key, u_int32_t key_length) {
                                         static_cast<ArticleTrigramKeys*>(context)->add(key, key_length);
                                         return 0;
                                     },
                                     keys, nullptr};
    ret = articledb_text_records(next_word, source, &sink);
    articledb_util_word_source_free(source);
    g_free(text);
    return ret;
}

/* ---- Writing a segment ---- */

/* Puts one block of segment number under its prefix and first key. */
int put_block(ArticleStore* store, DB_TXN* txn, guint32 number, const std::string& first_key,
              const std::string& value)
{
    std::string key(4, '\0');
    segment_prefix(number, reinterpret_cast<unsigned char*>(key.data()));
    key += first_key;
    DBT k, v;
    articledb_dbt_bytes(&k, key.data(), static_cast<u_int32_t>(key.size()));
    articledb_dbt_bytes(&v, value.data(), static_cast<u_int32_t>(value.size()));
    return store->trigramseg->put(store->trigramseg, txn, &k, &v, 0);
}

/* Writes a segment's blocks as they close. A merge writes one segment in
 * several steps, each with a writer of its own. */
class SegmentWriter {
public:
    SegmentWriter(ArticleStore* store, DB_TXN* txn, guint32 number) : store_(store), txn_(txn), number_(number) {}

    /* Adds one key with its identifiers, ascending; keys must ascend. */
    int add(std::string_view key, const std::vector<guint64>& ids)
    {
        int ret = builder_.add(key, ids);
        return ret != 0 || builder_.blocks().empty() ? ret : put_blocks();
    }

    /* Writes the open block: what was added is then all written. */
    int close()
    {
        int ret = builder_.close_block();
        return ret != 0 ? ret : put_blocks();
    }

    /* close(), then the meta record at level; a segment without postings
     * writes nothing. */
    int finish(guint32 level)
    {
        int ret = close();
        if (ret != 0 || builder_.postings() == 0)
            return ret;
        return write_meta(store_, txn_,
                          SegmentMeta{number_, level, builder_.postings(), builder_.first_id(), builder_.last_id(), 0});
    }

    guint64 postings() const { return builder_.postings(); }
    /* Bytes of blocks written, and of the open one before compression. */
    size_t bytes() const { return written_ + builder_.blocks_bytes() + builder_.open_bytes(); }

private:
    int put_blocks()
    {
        int ret = 0;
        for (size_t i = 0; ret == 0 && i < builder_.blocks().size(); ++i)
            ret = put_block(store_, txn_, number_, builder_.blocks()[i].first, builder_.blocks()[i].second);
        written_ += builder_.blocks_bytes();
        builder_.forget_blocks();
        return ret;
    }

    ArticleStore* store_;
    DB_TXN* txn_;
    guint32 number_;
    size_t written_ = 0;
    SegmentBlockBuilder builder_;
};

/* ---- Reading a segment ---- */

/* Walks the entries of one segment in key order; with after, from the
 * first key past it (a merge going on where its last step stopped). */
class SegmentReader {
public:
    SegmentReader(ArticleStore* store, DB_TXN* txn, guint32 number, const std::string* after = nullptr)
        : store_(store), txn_(txn), number_(number), resuming_(after != nullptr)
    {
        if (after != nullptr)
            after_ = *after;
    }
    ~SegmentReader()
    {
        if (cursor_ != nullptr)
            cursor_->close(cursor_);
    }
    SegmentReader(const SegmentReader&) = delete;
    SegmentReader& operator=(const SegmentReader&) = delete;

    /* Moves to the next entry: 1 with key() and ids() set, 0 at the end of
     * the segment, or a code (ARTICLEDB_DAMAGED for a block that does not
     * decode). */
    int next()
    {
        for (;;) {
            const int entry = decoder_.next();
            if (entry == 1) {
                if (resuming_ && decoder_.key() <= after_)
                    continue; /* the first block read may begin before after */
                resuming_ = false;
                return 1;
            }
            if (entry < 0)
                return ARTICLEDB_DAMAGED;
            int ret = next_block();
            if (ret != 1)
                return ret;
        }
    }

    const std::string& key() const { return decoder_.key(); }
    const std::vector<guint64>& ids() const { return decoder_.ids(); }

private:
    /* 1 with the next block decoded, 0 past the segment's last one, or a code. */
    int next_block()
    {
        DBT k, v;
        k = DBT();
        k.flags = DB_DBT_REALLOC;
        v = DBT();
        v.flags = DB_DBT_REALLOC;
        int ret;
        if (cursor_ == nullptr) {
            if ((ret = store_->trigramseg->cursor(store_->trigramseg, txn_, &cursor_, 0)) != 0)
                return ret;
            std::string start(4, '\0');
            segment_prefix(number_, reinterpret_cast<unsigned char*>(start.data()));
            if (resuming_)
                start += after_;
            k.data = std::malloc(start.size());
            if (k.data == nullptr)
                return ENOMEM;
            std::memcpy(k.data, start.data(), start.size());
            k.size = static_cast<u_int32_t>(start.size());
            ret = cursor_->get(cursor_, &k, &v, DB_SET_RANGE);
            /* A block is keyed by its first key: the keys past after begin
             * in the one keyed after itself, or else in the one before the
             * first keyed past it. */
            if (resuming_ && (ret == DB_NOTFOUND || (ret == 0 && (k.size != start.size() ||
                                                                  std::memcmp(k.data, start.data(), k.size) != 0))))
                ret = cursor_->get(cursor_, &k, &v, ret == 0 ? DB_PREV : DB_LAST);
            /* The meta record comes first; the blocks follow it. */
            if (ret == 0 && k.size == 4 && segment_number(k.data) == number_)
                ret = cursor_->get(cursor_, &k, &v, DB_NEXT);
        } else {
            ret = cursor_->get(cursor_, &k, &v, DB_NEXT);
        }
        int result;
        if (ret == DB_NOTFOUND) {
            result = 0;
        } else if (ret != 0) {
            result = ret;
        } else if (k.size < 4 || segment_number(k.data) != number_) {
            result = 0;
        } else {
            result = decoder_.load(v.data, v.size) ? 1 : ARTICLEDB_DAMAGED;
        }
        /* Memory that a DB_DBT_REALLOC descriptor holds belongs to the caller. */
        std::free(k.data);
        std::free(v.data);
        return result;
    }

    ArticleStore* store_;
    DB_TXN* txn_;
    guint32 number_;
    bool resuming_;
    std::string after_;
    DBC* cursor_ = nullptr;
    SegmentBlockDecoder decoder_;
};

/* Every readable segment's meta record, by number; with garbage, the meta
 * records of the merged ones waiting to be deleted, and with writing, those
 * a merge is still writing; with next, the number after the highest of all. */
int read_metas(ArticleStore* store, DB_TXN* txn, std::vector<SegmentMeta>* metas,
               std::vector<SegmentMeta>* garbage = nullptr, std::vector<SegmentMeta>* writing = nullptr,
               guint32* next = nullptr)
{
    metas->clear();
    if (garbage != nullptr)
        garbage->clear();
    if (writing != nullptr)
        writing->clear();
    if (next != nullptr)
        *next = 1;
    if (store->trigramseg == nullptr)
        return 0;
    DBC* cursor = nullptr;
    int ret = store->trigramseg->cursor(store->trigramseg, txn, &cursor, 0);
    if (ret != 0)
        return ret;
    guint32 number = 0;
    DBT k, v;
    k = DBT();
    k.flags = DB_DBT_REALLOC; /* the key found comes back here */
    unsigned char meta[kSegmentMetaBytes];
    for (;;) {
        void* position = std::realloc(k.data, 4);
        if (position == nullptr) {
            ret = ENOMEM;
            break;
        }
        k.data = position;
        segment_prefix(number, static_cast<unsigned char*>(k.data));
        k.size = 4;
        /* Only the first bytes of a value: a meta record whole, or the start of a block. */
        articledb_dbt_buffer(&v, meta, sizeof meta);
        v.flags |= DB_DBT_PARTIAL;
        v.dlen = sizeof meta;
        v.doff = 0;
        ret = cursor->get(cursor, &k, &v, DB_SET_RANGE);
        if (ret == DB_NOTFOUND) {
            ret = 0;
            break;
        }
        if (ret != 0 || k.size < 4)
            break;
        const guint32 found = segment_number(k.data);
        /* A block without its meta record would be damage; the check says so. */
        if (k.size == 4 && v.size == sizeof meta) {
            SegmentMeta m;
            if (segment_meta_decode(found, meta, &m)) {
                if (next != nullptr)
                    *next = found + 1;
                if (m.level == kGarbageLevel) {
                    if (garbage != nullptr)
                        garbage->push_back(m);
                } else if (m.level == kWritingLevel) {
                    if (writing != nullptr)
                        writing->push_back(m);
                } else {
                    metas->push_back(m);
                }
            }
        }
        if (found == G_MAXUINT32)
            break;
        number = found + 1;
    }
    std::free(k.data);
    int closed = cursor->close(cursor);
    return ret != 0 ? ret : closed;
}

/* Deletes the blocks of segment number, until bytes of them are deleted
 * (then stops at a block's end) or they end: then the meta record too, which
 * comes first and goes last, and *whole is set. 0 or a code. */
int delete_blocks(ArticleStore* store, DB_TXN* txn, guint32 number, size_t bytes, bool* whole)
{
    *whole = false;
    DBC* cursor = nullptr;
    int ret = store->trigramseg->cursor(store->trigramseg, txn, &cursor, 0);
    if (ret != 0)
        return ret;
    unsigned char prefix[4];
    segment_prefix(number, prefix);
    DBT k, v;
    k = DBT();
    k.data = std::malloc(sizeof prefix);
    if (k.data == nullptr) {
        cursor->close(cursor);
        return ENOMEM;
    }
    std::memcpy(k.data, prefix, sizeof prefix);
    k.size = sizeof prefix;
    k.flags = DB_DBT_REALLOC;
    v = DBT();
    v.flags = DB_DBT_REALLOC;
    size_t deleted = 0;
    bool ended = false;
    ret = cursor->get(cursor, &k, &v, DB_SET_RANGE);
    for (;; ret = cursor->get(cursor, &k, &v, DB_NEXT)) {
        if (ret == DB_NOTFOUND || (ret == 0 && (k.size < 4 || segment_number(k.data) != number))) {
            ended = true;
            ret = 0;
            break;
        }
        if (ret != 0)
            break;
        if (k.size == 4)
            continue; /* the meta record */
        if (deleted >= bytes)
            break;
        deleted += k.size + v.size;
        if ((ret = cursor->del(cursor, 0)) != 0)
            break;
    }
    std::free(k.data);
    std::free(v.data);
    int closed = cursor->close(cursor);
    if (ret == 0)
        ret = closed;
    if (ret != 0 || !ended)
        return ret;
    articledb_dbt_bytes(&k, prefix, sizeof prefix);
    ret = store->trigramseg->del(store->trigramseg, txn, &k, 0);
    *whole = ret == 0 || ret == DB_NOTFOUND;
    return *whole ? 0 : ret;
}

/* The number the next segment takes: past every one, those being written
 * and those waiting to be deleted included. */
int next_segment_number(ArticleStore* store, DB_TXN* txn, guint32* number)
{
    std::vector<SegmentMeta> metas;
    return read_metas(store, txn, &metas, nullptr, nullptr, number);
}

/* After a commit that gave pages back: see sync_file in
 * articledb_postings.cc, whose reasons hold here too (no transaction takes
 * pages back that it gave back itself, and the next one begins after the
 * file's cut is on the disk). */
int sync_file(ArticleStore* store)
{
    return store->trigramseg->sync(store->trigramseg, 0);
}

/* A merge of neighbouring segments (in identifier order) into one, without
 * the postings of documents that have no stored text any more, written over
 * several transactions. The first (plan_merges) files the output's meta
 * record at kWritingLevel over the inputs' range, which takes them from
 * other merges; each later one (merge_step) writes the keys after the last
 * one the committed steps passed, up to a bounded number of bytes, resuming
 * exactly since the inputs do not change; the last also gives the output
 * its level and marks the inputs garbage, so that readers see the inputs
 * until then and the output from then on. */
struct MergeJob {
    std::vector<SegmentMeta> inputs;
    SegmentMeta output{}; /* level: the one the last step gives it */
    guint32 level = 0;
    /* What the committed steps did. */
    bool started = false;
    std::string after; /* the last key they passed */
    guint64 input = 0; /* postings read */
    guint64 kept = 0;  /* postings written */
    bool done = false;
};

/* What one step did, folded into its job once its transaction commits (a
 * step run again after a lost lock conflict starts from the job as it was). */
struct MergeStep {
    std::string after;
    guint64 input = 0;
    guint64 kept = 0;
    bool done = false;
};

void merge_step_fold(const MergeStep& step, MergeJob* job)
{
    job->started = true;
    job->after = step.after;
    job->input += step.input;
    job->kept += step.kept;
    job->done = step.done;
}

/* How trigram segments are merged: every level, and a compaction leaves
 * a lone segment without dead postings as it is. */
constexpr ArticleMergeRule kTrigramMergeRule{kMergeFanIn, G_MAXUINT32, false};

/* Inside txn: deletes the segments whose postings are all dead (marks them
 * garbage), adding their postings to *unread, then plans the merges due (see
 * articledb_merges_due) into jobs, and files each output's meta record as being
 * written. */
int plan_merges(ArticleStore* store, DB_TXN* txn, bool everything, std::vector<MergeJob>* jobs, guint64* unread)
{
    jobs->clear();
    *unread = 0;
    std::vector<SegmentMeta> metas, writing, kept;
    guint32 number = 0;
    int ret = read_metas(store, txn, &metas, nullptr, &writing, &number);
    for (SegmentMeta& m : metas) {
        if (ret != 0)
            return ret;
        if (m.dead < m.postings || articledb_merge_is_taken(writing, m)) {
            kept.push_back(m);
            continue;
        }
        m.level = kGarbageLevel;
        ret = write_meta(store, txn, m);
        *unread += m.postings;
    }
    if (ret != 0)
        return ret;
    for (auto& [inputs, level] : articledb_merges_due(kept, writing, everything, kTrigramMergeRule)) {
        MergeJob job;
        job.inputs = std::move(inputs);
        job.level = level;
        job.output = SegmentMeta{number++, kWritingLevel, 0, job.inputs.front().first_id, 0, 0};
        for (const SegmentMeta& m : job.inputs) {
            job.output.first_id = std::min(job.output.first_id, m.first_id);
            job.output.last_id = std::max(job.output.last_id, m.last_id);
        }
        if ((ret = write_meta(store, txn, job.output)) != 0)
            return ret;
        jobs->push_back(std::move(job));
    }
    return 0;
}

/* Inside txn, once the inputs are read to their end: gives the output its
 * level, or deletes it when it kept no posting, and marks the inputs
 * garbage. Postings of documents removed while the merge ran may be in the
 * output: the inputs' dead counts, as they are now, less the postings the
 * merge left out, are the output's. */
int merge_finish(ArticleStore* store, DB_TXN* txn, const MergeJob& job, const MergeStep& step)
{
    std::vector<SegmentMeta> metas;
    int ret = read_metas(store, txn, &metas);
    if (ret != 0)
        return ret;
    guint64 dead = 0;
    for (const SegmentMeta& input : job.inputs) {
        auto now = std::find_if(metas.begin(), metas.end(),
                                [&input](const SegmentMeta& m) { return m.number == input.number; });
        if (now == metas.end())
            return ARTICLEDB_DAMAGED; /* an input no longer readable: only this merge may retire it */
        dead += now->dead;
        SegmentMeta retired = *now;
        retired.level = kGarbageLevel;
        if ((ret = write_meta(store, txn, retired)) != 0)
            return ret;
    }
    const guint64 kept = job.kept + step.kept;
    const guint64 dropped = job.input + step.input - kept;
    if (kept == 0) {
        bool whole = false;
        return delete_blocks(store, txn, job.output.number, G_MAXSIZE, &whole);
    }
    SegmentMeta output = job.output;
    output.level = job.level;
    output.postings = kept;
    output.dead = std::min(kept, dead > dropped ? dead - dropped : 0);
    return write_meta(store, txn, output);
}

/* Inside txn: writes job's keys after the last one its committed steps
 * passed, until bytes of blocks have been written (at a key's end) or the
 * inputs end, when it finishes the merge. */
int merge_step(ArticleStore* store, DB_TXN* txn, const MergeJob& job, size_t bytes, MergeStep* step)
{
    *step = MergeStep{};
    step->after = job.after;
    std::vector<std::unique_ptr<SegmentReader>> readers;
    std::vector<SegmentReader*> entries;
    for (const SegmentMeta& m : job.inputs) {
        readers.push_back(std::make_unique<SegmentReader>(store, txn, m.number, job.started ? &job.after : nullptr));
        entries.push_back(readers.back().get());
    }
    /* Asked afresh in each step: documents may be removed between them. */
    Liveness liveness{store, txn, {}};
    SegmentWriter writer(store, txn, job.output.number);
    int ret = segment_merge_entries(
        entries, [&liveness](guint64 id, bool* live) { return liveness.live(id, live); },
        [&](std::string_view key, const std::vector<guint64>& ids) {
            int r = writer.add(key, ids);
            step->after.assign(key);
            return r != 0 ? r : writer.bytes() >= bytes ? kStepFull : 0;
        },
        &step->input);
    const bool full = ret == kStepFull;
    if (full || ret == 0)
        ret = writer.close();
    step->kept = writer.postings();
    if (ret != 0 || full)
        return ret;
    readers.clear(); /* their cursors must be closed before the writes below */
    step->done = true;
    return merge_finish(store, txn, job, *step);
}

/* Deletes the records of merged segments, a bounded number of bytes in each
 * transaction (see articledb_merge_collect_garbage). */
int collect_garbage(ArticleStore* store)
{
    return articledb_merge_collect_garbage(
        store,
        [](articledb_transaction* tr, bool* finished) {
            std::vector<SegmentMeta> metas, garbage;
            int result = read_metas(tr->store, tr->txn, &metas, &garbage);
            *finished = result == 0 && garbage.empty();
            if (result != 0 || garbage.empty())
                return result;
            bool whole = false;
            return delete_blocks(tr->store, tr->txn, garbage.front().number, kGarbageBytesPerTransaction, &whole);
        },
        sync_file);
}

/* Turns what job wrote into garbage, and so frees its inputs for the next
 * merge. 0 or a code. */
int abandon_job(ArticleStore* store, const MergeJob& job)
{
    SegmentMeta retired = job.output;
    retired.level = kGarbageLevel;
    return articledb_transaction_run(
        store,
        [](articledb_transaction* tr, void* output) {
            return write_meta(tr->store, tr->txn, *static_cast<const SegmentMeta*>(output));
        },
        &retired);
}

/* Runs job's steps, each in a transaction of its own. A job that fails
 * turns its output into garbage, and its inputs are free for the next
 * merge; one stopped for a test is left as a killed process leaves it. */
int run_merge(ArticleStore* store, MergeJob* job)
{
    int ret = articledb_merge_run_steps<MergeJob, MergeStep>(
        store, &store->trigrams->merges, job,
        [](articledb_transaction* tr, const MergeJob& j, size_t bytes, MergeStep* step) {
            return merge_step(tr->store, tr->txn, j, bytes, step);
        },
        merge_step_fold);
    if (ret != 0) {
        abandon_job(store, *job);
        return ret;
    }
    if (!job->done)
        return 0;
    /* The last step may have given back the pages of an empty output. */
    ret = sync_file(store);
    return ret != 0 ? ret : collect_garbage(store);
}

/* Runs the merges due, one after another, each in transactions of its own
 * (with everything, those of a compaction: see articledb_merges_due); *dropped (may
 * be null) counts the postings they left out. */
int run_merges(ArticleStore* store, bool everything, guint64* dropped)
{
    ArticleTrigramPending* state = store->trigrams;
    for (;;) {
        if (state->merges.stopped)
            return 0;
        struct Plan {
            bool everything;
            std::vector<MergeJob> jobs;
            guint64 unread;
        } plan{everything, {}, 0};
        int ret = articledb_transaction_run(
            store,
            [](articledb_transaction* tr, void* context) {
                Plan* plan = static_cast<Plan*>(context);
                return plan_merges(tr->store, tr->txn, plan->everything, &plan->jobs, &plan->unread);
            },
            &plan);
        if (ret == 0 && dropped != nullptr)
            *dropped += plan.unread;
        if (ret == 0)
            ret = sync_file(store); /* segments without live postings may be garbage now */
        if (ret != 0 || plan.jobs.empty())
            return ret != 0 ? ret : collect_garbage(store);
        for (size_t i = 0; i < plan.jobs.size(); ++i) {
            if ((ret = run_merge(store, &plan.jobs[i])) != 0) {
                /* The compaction's other merges, planned with it, do not run. */
                for (size_t rest = i + 1; rest < plan.jobs.size(); ++rest)
                    abandon_job(store, plan.jobs[rest]);
                return ret;
            }
            if (dropped != nullptr && plan.jobs[i].done)
                *dropped += plan.jobs[i].input - plan.jobs[i].kept;
        }
        if (everything)
            return 0;
    }
}

/* Runs the merges due, unless merges failed lately: then only once enough
 * filings have gone by, twice as many after each failure in a row (up to
 * 2,048). A failure is reported; the batch or documents whose filing made
 * the merge due are committed whatever the merge does. */
int merge_after_failures(ArticleStore* store)
{
    return articledb_merge_when_due(
        store, &store->trigrams->merges, kMergeFanIn,
        [](ArticleStore* s) { return run_merges(s, false, nullptr); }, "trigram", "filings");
}

/* Turns the segments that merges left being written into garbage: only
 * when no other process can be writing them. *abandoned tells whether
 * there is garbage to collect now. */
int abandon_writing(articledb_transaction* tr, void* abandoned)
{
    std::vector<SegmentMeta> metas, garbage, writing;
    int ret = read_metas(tr->store, tr->txn, &metas, &garbage, &writing);
    *static_cast<bool*>(abandoned) = !writing.empty() || !garbage.empty();
    for (size_t i = 0; ret == 0 && i < writing.size(); ++i) {
        writing[i].level = kGarbageLevel;
        ret = write_meta(tr->store, tr->txn, writing[i]);
    }
    return ret;
}

/* Makes the segment of built->documents: sorted, grouped, compressed. */
void build_segment(ArticleTrigramBuilt* built)
{
    std::vector<guint64> ids;
    size_t posting_count = 0;
    for (const auto& [id, keys] : built->documents) {
        ids.push_back(id);
        posting_count += keys.size();
    }
    std::sort(ids.begin(), ids.end());
    std::vector<SegmentPosting> postings;
    postings.reserve(posting_count);
    for (guint64 id : ids) {
        const ArticleTrigramKeys& keys = built->documents.find(id)->second;
        built->counts.emplace_back(id, keys.size());
        for (size_t k = 0; k < keys.size(); ++k)
            postings.push_back(segment_posting(keys[k], id));
    }
    SegmentBlockBuilder blocks;
    int ret = segment_add_sorted(&postings, [&blocks](std::string_view key, const std::vector<guint64>& key_ids) {
        return blocks.add(key, key_ids);
    });
    if (ret == 0)
        ret = blocks.close_block();
    built->status = ret;
    built->blocks = std::move(blocks.blocks());
    built->postings = blocks.postings();
    built->first_id = blocks.first_id();
    built->last_id = blocks.last_id();
}

/* Joins a running build when it is done, or with wait at once, and keeps
 * what it made as pending->built. */
void collect_built(ArticleTrigramPending* pending, bool wait)
{
    if (!pending->builder.joinable() || (!wait && !pending->building_done.load()))
        return;
    pending->builder.join();
    pending->built = std::move(pending->building);
}

/* Gives the documents of a segment that will not be filed back to the
 * pending set, and drops the segment. */
void restore_built(ArticleTrigramPending* pending)
{
    for (auto& [id, keys] : pending->built->documents)
        pending->documents[id] = std::move(keys);
    pending->bytes += pending->built->bytes;
    pending->built.reset();
}

/* Files the segment made in memory, inside tr->txn, when it is exactly what
 * is pending from the mark up to its last document: every identifier there
 * with a stored text is one of its documents. Its documents removed since
 * are counted dead. *used tells whether it was filed (the mark then moved to
 * its last document); when not, nothing was written. 0 or a code. */
int file_built(articledb_transaction* tr, const ArticleTrigramBuilt* built, bool* used)
{
    ArticleStore* store = tr->store;
    *used = false;
    if (built->status != 0 || built->counts.empty())
        return 0;
    guint64 mark = 0;
    int ret = read_mark(store, tr->txn, &mark, DB_RMW);
    if (ret == ARTICLEDB_KEY_ABSENT)
        ret = 0;
    if (ret != 0)
        return ret;
    const guint64 last = built->counts.back().first;
    if (built->counts.front().first <= mark)
        return 0; /* another writer filed some of them from their stored texts */
    guint64 dead = 0;
    size_t next = 0;
    for (guint64 id = mark + 1; id <= last; ++id) {
        bool present = false;
        if ((ret = has_text(store, tr->txn, id, &present)) != 0)
            return ret;
        const bool held = built->counts[next].first == id;
        if (present && !held)
            return 0; /* a document this process does not hold */
        if (held) {
            if (!present)
                dead += built->counts[next].second;
            ++next;
        }
    }
    if (built->postings > 0) {
        guint32 number = 0;
        if ((ret = next_segment_number(store, tr->txn, &number)) != 0)
            return ret;
        for (size_t i = 0; ret == 0 && i < built->blocks.size(); ++i)
            ret = put_block(store, tr->txn, number, built->blocks[i].first, built->blocks[i].second);
        if (ret == 0)
            ret = write_meta(store, tr->txn,
                             SegmentMeta{number, 0, built->postings, built->first_id, built->last_id,
                                         std::min(dead, built->postings)});
    }
    if (ret == 0)
        ret = write_u64(store->iddb, tr->txn, kMarkKey, sizeof kMarkKey - 1, last);
    *used = ret == 0;
    return ret;
}

} // namespace

ArticleTrigramPending* articledb_trigrams_pending_new(void)
{
    return new ArticleTrigramPending();
}

void articledb_trigrams_pending_free(ArticleTrigramPending* pending)
{
    delete pending;
}

void articledb_trigrams_note(ArticleTrigramPending* pending, guint64 id, ArticleTrigramKeys* keys)
{
    pending->bytes += keys->bytes.size() + keys->size() * sizeof id;
    pending->documents[id] = std::move(*keys);
    keys->clear();
}

void articledb_trigrams_adopt(ArticleStore* store, ArticleTrigramPending* from)
{
    if (store->trigrams == nullptr)
        return;
    for (auto& [id, keys] : from->documents)
        store->trigrams->documents[id] = std::move(keys);
    store->trigrams->bytes += from->bytes;
    from->documents.clear();
    from->bytes = 0;
}

bool articledb_trigrams_due(const ArticleStore* store, guint64 last_id)
{
    const ArticleTrigramPending* pending = store->trigrams;
    return pending != nullptr &&
           (last_id >= std::max(pending->known_mark, pending->building_last) + kDueDocuments ||
            pending->bytes >= kDueBytes);
}

int articledb_trigrams_open(ArticleStore* store)
{
    store->trigrams = articledb_trigrams_pending_new();
    /* Whether "trigramdb" holds postings of an older store. */
    DBC* cursor = nullptr;
    int ret = store->trigramdb->cursor(store->trigramdb, nullptr, &cursor, 0);
    if (ret != 0)
        return ret;
    DBT k, v;
    k = DBT();
    k.flags = DB_DBT_PARTIAL | DB_DBT_USERMEM;
    v = DBT();
    v.flags = DB_DBT_PARTIAL | DB_DBT_USERMEM;
    ret = cursor->get(cursor, &k, &v, DB_FIRST);
    store->trigrams->legacy = ret == 0;
    int closed = cursor->close(cursor);
    if (ret != 0 && ret != DB_NOTFOUND)
        return ret;
    if (closed != 0 || articledb_is_read_only(store))
        return closed;
    store->trigrams->merges.size_steps(store->env);
    if (articledb_recover_is_sole_opener(store->env)) {
        /* No other process is writing a segment now: those being written
         * were left by a process that died, and go; the next merge collects
         * them, and what a dead process left of its collection. (A
         * transaction, run again when it loses a lock conflict to another
         * process opening at once; it writes only what it turns garbage.) */
        ret = articledb_transaction_run_at_open(store, abandon_writing, &store->trigrams->merge_wanted);
        if (ret != 0)
            return ret;
    }

    /* A store without a mark is new, or made before segments, when every
     * document filed its trigrams into "trigramdb": either way every
     * document there is covered. */
    return articledb_transaction_run_at_open(
        store,
        [](articledb_transaction* tr, void*) {
            guint64 mark = 0;
            int result = read_mark(tr->store, tr->txn, &mark, DB_RMW);
            if (result == ARTICLEDB_KEY_ABSENT) {
                result = articledb_read_counter(tr->store, tr->txn, &mark);
                if (result == 0)
                    result = write_u64(tr->store->iddb, tr->txn, kMarkKey, sizeof kMarkKey - 1, mark);
            }
            if (result == 0)
                tr->store->trigrams->known_mark = mark;
            return result;
        },
        nullptr);
}

bool articledb_trigrams_legacy(const ArticleStore* store)
{
    return store->trigrams != nullptr && store->trigrams->legacy;
}

namespace {

/* articledb_trigrams_file; with built_only, files the segment made in
 * memory, if there is one, and leaves the rest pending. */
int file_pending(articledb_transaction* tr, articledb_next_word_fn next_word, guint64 up_to, guint64* new_mark,
                 bool built_only)
{
    ArticleStore* store = tr->store;
    int ret = 0;
    bool filed_built = false;
    if (ArticleTrigramPending* pending = store->trigrams; pending != nullptr) {
        collect_built(pending, true);
        if (pending->built != nullptr) {
            if ((ret = file_built(tr, pending->built.get(), &filed_built)) != 0)
                return ret;
            if (!filed_built)
                restore_built(pending);
        }
    }
    guint64 mark = 0, counter = 0;
    ret = read_mark(store, tr->txn, &mark, DB_RMW);
    if (ret == ARTICLEDB_KEY_ABSENT)
        ret = 0; /* an index opened read-only elsewhere first: nothing was ever marked */
    if (ret == 0)
        ret = articledb_read_counter(store, tr->txn, &counter);
    if (ret != 0)
        return ret;
    counter = std::min(counter, up_to);
    if (built_only && filed_built) {
        *new_mark = mark;
        return 0;
    }
    *new_mark = std::max(mark, counter);
    if (mark >= counter)
        return 0;

    std::deque<ArticleTrigramKeys> read_back; /* keys of documents taken from their stored text */
    std::vector<SegmentPosting> postings;
    for (guint64 id = mark + 1; id <= counter; ++id) {
        bool present = false;
        if ((ret = has_text(store, tr->txn, id, &present)) != 0)
            return ret;
        if (!present)
            continue; /* removed since, or its transaction aborted */
        const ArticleTrigramKeys* keys = nullptr;
        if (store->trigrams != nullptr) {
            auto found = store->trigrams->documents.find(id);
            if (found != store->trigrams->documents.end())
                keys = &found->second;
        }
        if (keys == nullptr) {
            read_back.emplace_back();
            if ((ret = text_trigrams(store, tr->txn, id, next_word, &read_back.back())) != 0)
                return ret;
            keys = &read_back.back();
        }
        for (size_t k = 0; k < keys->size(); ++k)
            postings.push_back(segment_posting((*keys)[k], id));
    }

    guint32 number = 0;
    if ((ret = next_segment_number(store, tr->txn, &number)) != 0)
        return ret;
    SegmentWriter writer(store, tr->txn, number);
    ret = segment_add_sorted(&postings, [&writer](std::string_view key, const std::vector<guint64>& ids) {
        return writer.add(key, ids);
    });
    if (ret == 0)
        ret = writer.finish(0);
    if (ret == 0)
        ret = write_u64(store->iddb, tr->txn, kMarkKey, sizeof kMarkKey - 1, counter);
    return ret;
}

} // namespace

int articledb_trigrams_file(articledb_transaction* tr, articledb_next_word_fn next_word, guint64 up_to,
                            guint64* new_mark)
{
    return file_pending(tr, next_word, up_to, new_mark, false);
}

void articledb_trigrams_filed(ArticleStore* store, guint64 mark)
{
    ArticleTrigramPending* pending = store->trigrams;
    if (pending == nullptr)
        return;
    for (auto it = pending->documents.begin(); it != pending->documents.end();) {
        if (it->first <= mark) {
            const size_t held = it->second.bytes.size() + it->second.size() * sizeof it->first;
            pending->bytes -= std::min(pending->bytes, held);
            it = pending->documents.erase(it);
        } else {
            ++it;
        }
    }
    if (mark > pending->known_mark) {
        /* A segment may have been filed. */
        pending->merge_wanted = true;
        pending->merges.segment_filed();
    }
    pending->known_mark = std::max(pending->known_mark, mark);
    if (pending->built != nullptr &&
        (pending->built->counts.empty() || pending->built->counts.back().first <= mark))
        pending->built.reset();
}

namespace {

/* file_pending in a transaction of its own, in the writer's turn. */
int flush_pending(ArticleStore* store, articledb_next_word_fn next_word, bool built_only)
{
    if (store->trigrams == nullptr || articledb_is_read_only(store))
        return 0;
    struct Flush {
        articledb_next_word_fn next_word;
        bool built_only;
        guint64 mark;
    } flush{next_word, built_only, 0};
    int ret = articledb_transaction_run(
        store,
        [](articledb_transaction* tr, void* context) {
            Flush* f = static_cast<Flush*>(context);
            return file_pending(tr, f->next_word, G_MAXUINT64, &f->mark, f->built_only);
        },
        &flush);
    if (ret == 0) {
        articledb_trigrams_filed(store, flush.mark);
        /* What was filed stays committed whatever merging does; a failure
         * is reported there. */
        articledb_trigrams_merge(store);
    }
    return ret;
}

} // namespace

int articledb_trigrams_flush(ArticleStore* store, articledb_next_word_fn next_word)
{
    return flush_pending(store, next_word, false);
}

void articledb_trigrams_build_start(ArticleStore* store)
{
    ArticleTrigramPending* pending = store->trigrams;
    if (pending == nullptr || pending->builder.joinable() || pending->built != nullptr ||
        pending->documents.empty())
        return;
    auto job = std::make_unique<ArticleTrigramBuilt>();
    job->documents = std::move(pending->documents);
    pending->documents.clear();
    job->bytes = pending->bytes;
    pending->bytes = 0;
    for (auto it = job->documents.begin(); it != job->documents.end();) {
        pending->building_last = std::max(pending->building_last, it->first);
        /* A document replaced or removed already needs no postings; one
         * removed later is counted dead when the segment is filed. */
        bool present = true;
        if (has_text(store, nullptr, it->first, &present) == 0 && !present)
            it = job->documents.erase(it);
        else
            ++it;
    }
    pending->building = std::move(job);
    pending->building_done = false;
    try {
        pending->builder = std::thread([pending] {
            build_segment(pending->building.get());
            pending->building_done = true;
        });
    } catch (const std::system_error&) {
        /* No thread to be had: the segment is made here. */
        build_segment(pending->building.get());
        pending->built = std::move(pending->building);
    }
}

int articledb_trigrams_progress(ArticleStore* store, articledb_next_word_fn next_word, guint64 last_id)
{
    ArticleTrigramPending* pending = store->trigrams;
    if (pending == nullptr)
        return 0;
    int ret = 0;
    /* A build still running when as much again is due is waited for, so
     * that memory holds at most two flushes' worth of keys. */
    collect_built(pending, articledb_trigrams_due(store, last_id));
    if (pending->built != nullptr)
        ret = flush_pending(store, next_word, true);
    if (ret == 0 && articledb_trigrams_due(store, last_id))
        articledb_trigrams_build_start(store);
    return ret;
}

bool articledb_trigrams_pending_here(const ArticleStore* store)
{
    const ArticleTrigramPending* pending = store->trigrams;
    return pending != nullptr &&
           (!pending->documents.empty() || pending->builder.joinable() || pending->built != nullptr);
}

int articledb_trigrams_unfiled(articledb_transaction* tr, guint64 id, guint64 postings)
{
    if (postings == 0 || tr->store->trigramseg == nullptr)
        return 0;
    /* The segment whose range holds id, if its postings are filed there; a
     * pending document has none, nor one of "trigramdb". */
    std::vector<SegmentMeta> metas;
    int ret = read_metas(tr->store, tr->txn, &metas);
    for (size_t i = 0; ret == 0 && i < metas.size(); ++i) {
        SegmentMeta& m = metas[i];
        if (id < m.first_id || id > m.last_id)
            continue;
        m.dead = std::min(m.postings, m.dead + postings);
        return write_meta(tr->store, tr->txn, m);
    }
    return ret;
}

int articledb_trigrams_merge(ArticleStore* store)
{
    ArticleTrigramPending* state = store->trigrams;
    if (state == nullptr || store->trigramseg == nullptr || articledb_is_read_only(store) || !state->merge_wanted)
        return 0;
    state->merge_wanted = false;
    int ret = merge_after_failures(store);
    /* Merged segments another process left, or one a killed process was
     * writing (see articledb_trigrams_open). */
    return ret != 0 ? ret : collect_garbage(store);
}

int articledb_trigrams_merge_all(ArticleStore* store, guint64* dropped)
{
    *dropped = 0;
    if (store->trigramseg == nullptr || store->trigrams == nullptr)
        return 0;
    return run_merges(store, true, dropped);
}

int articledb_trigram_segment_count(ArticleStore* store, DB_TXN* txn, guint64* count, guint64* unfinished)
{
    std::vector<SegmentMeta> metas, garbage, writing;
    int ret = read_metas(store, txn, &metas, &garbage, &writing);
    *count = metas.size();
    if (unfinished != nullptr)
        *unfinished = garbage.size() + writing.size();
    return ret;
}

void articledb_trigrams_set_merge_steps(ArticleStore* store, size_t bytes, unsigned stop_after)
{
    ArticleTrigramPending* state = store->trigrams;
    if (state == nullptr)
        return;
    state->merges.set_steps(bytes, stop_after);
}

int articledb_trigram_segments_walk(ArticleStore* store, DB_TXN* txn, articledb_trigram_fn visit, void* context)
{
    std::vector<SegmentMeta> metas;
    int ret = read_metas(store, txn, &metas);
    for (size_t i = 0; ret == 0 && i < metas.size(); ++i) {
        SegmentReader reader(store, txn, metas[i].number);
        while ((ret = reader.next()) == 1)
            for (guint64 posted : reader.ids())
                if ((ret = visit(context, reader.key().data(), static_cast<u_int32_t>(reader.key().size()),
                                 posted)) != 0)
                    return ret;
    }
    return ret;
}

int articledb_trigram_walk(ArticleStore* store, DB_TXN* txn, articledb_next_word_fn next_word, bool live_only,
                           articledb_trigram_fn visit, void* context)
{
    Liveness liveness{store, txn, {}};
    auto deliver = [&](const char* key, u_int32_t length, guint64 id) -> int {
        bool live = true;
        int r = live_only ? liveness.live(id, &live) : 0;
        if (r != 0 || !live)
            return r;
        return visit(context, key, length, id);
    };

    /* Postings of stores made before segments. */
    DBC* cursor = nullptr;
    int ret = store->trigramdb->cursor(store->trigramdb, txn, &cursor, 0);
    if (ret != 0)
        return ret;
    DBT k, v;
    k = DBT();
    k.flags = DB_DBT_REALLOC;
    guint64 id = 0;
    articledb_dbt_buffer(&v, &id, sizeof id);
    while ((ret = cursor->get(cursor, &k, &v, DB_NEXT)) == 0)
        if (v.size == sizeof id && (ret = deliver(static_cast<const char*>(k.data), k.size, id)) != 0)
            break;
    std::free(k.data);
    int closed = cursor->close(cursor);
    if (ret == DB_NOTFOUND)
        ret = closed;
    if (ret != 0)
        return ret;

    struct Deliver {
        decltype(deliver)* to;
    } forward{&deliver};
    ret = articledb_trigram_segments_walk(
        store, txn,
        [](void* context, const char* key, u_int32_t length, guint64 id) {
            return (*static_cast<Deliver*>(context)->to)(key, length, id);
        },
        &forward);
    if (ret != 0)
        return ret;

    /* Pending documents, as a flush would file them. */
    guint64 mark = 0, counter = 0;
    ret = read_mark(store, txn, &mark, 0);
    if (ret == ARTICLEDB_KEY_ABSENT) {
        mark = 0;
        ret = 0;
    }
    if (ret == 0)
        ret = articledb_read_counter(store, txn, &counter);
    for (guint64 pending = mark + 1; ret == 0 && pending <= counter; ++pending) {
        ArticleTrigramKeys keys;
        ret = text_trigrams(store, txn, pending, next_word, &keys);
        if (ret == ARTICLEDB_KEY_ABSENT) {
            ret = 0;
            continue;
        }
        for (size_t i = 0; ret == 0 && i < keys.size(); ++i)
            ret = visit(context, keys[i].data(), static_cast<u_int32_t>(keys[i].size()), pending);
    }
    return ret;
}

int articledb_trigram_check(ArticleStore* store, DB_TXN* txn, articledb_check_report_fn report, void* context,
                            guint64 counter)
{
    /* Segments that a merge is writing, or that wait to be deleted, are
     * read by no one, and accepted as they are. */
    std::vector<SegmentMeta> metas;
    int ret = read_metas(store, txn, &metas);
    if (ret != 0)
        return ret;
    int damage = 0;
    for (const SegmentMeta& m : metas) {
        SegmentReader reader(store, txn, m.number);
        std::string previous;
        guint64 postings = 0;
        bool first = true;
        bool ordered = true;
        while ((ret = reader.next()) == 1) {
            if (!first && reader.key() <= previous)
                ordered = false;
            if (!reader.ids().empty() && reader.ids().back() > counter)
                ordered = false;
            previous = reader.key();
            first = false;
            postings += reader.ids().size();
        }
        char line[160];
        if (ret == ARTICLEDB_DAMAGED) {
            std::snprintf(line, sizeof line, "trigram segment %u: a block does not decode", m.number);
            report(line, context);
            damage = ARTICLEDB_DAMAGED;
            continue;
        }
        if (ret != 0)
            return ret;
        if (!ordered || postings != m.postings) {
            std::snprintf(line, sizeof line,
                          "trigram segment %u: keys out of order, identifiers past the counter, or %llu postings "
                          "where its record counts %llu",
                          m.number, static_cast<unsigned long long>(postings),
                          static_cast<unsigned long long>(m.postings));
            report(line, context);
            damage = ARTICLEDB_DAMAGED;
        }
    }
    guint64 mark = 0;
    ret = read_mark(store, txn, &mark, 0);
    if (ret == 0 && mark > counter) {
        report("the trigram mark is past the identifier counter", context);
        damage = ARTICLEDB_DAMAGED;
    }
    if (ret == ARTICLEDB_KEY_ABSENT)
        ret = 0;
    return ret != 0 ? ret : damage;
}
