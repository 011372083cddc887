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
 * Segment records, keys in byte order:
 *   segment number (4 bytes, big-endian)                -> meta: version, level, postings,
 *                                                          first and last identifier, dead postings
 *   segment number, then the first trigram of a block    -> block
 * A block is its uncompressed length (4 bytes, host order) and a zlib stream
 * of entries in key order: the length of the prefix shared with the previous
 * key, the length of the rest, the rest, the number of identifiers, and the
 * identifiers as ascending differences, every number a base-128 varint.
 * Each flush files a run of identifiers above the ones before, and merges
 * join neighbouring segments only, so segments hold disjoint ranges of
 * identifiers. A removed document's postings stay in the segment whose range
 * holds it, counted there as dead: a segment whose postings are all dead is
 * deleted unread, one more than half dead is written again without them. */
#include "articledb.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct ArticleTrigramPending {
    /* Keys of committed documents not yet filed, by identifier. */
    std::unordered_map<guint64, std::vector<std::string>> documents;
    size_t bytes = 0;
    /* The mark as this process last saw it: documents above it may be pending. */
    guint64 known_mark = 0;
    /* Whether "trigramdb" held postings when the store was opened (a store
     * made before segments): removal then deletes from it too. */
    bool legacy = false;
};

namespace {

constexpr char kMarkKey[] = "trigram mark";
constexpr guint32 kSegmentVersion = 1;
constexpr size_t kMetaBytes = 40;
/* Uncompressed bytes of a block before it is closed. */
constexpr size_t kBlockBytes = 64 * 1024;
/* A merge keeps the blocks it writes in memory up to this many bytes, and
 * writes them once the segments it merges are deleted, so that they take the
 * pages those gave back instead of growing the file; past it, it writes as
 * it goes. */
constexpr size_t kDeferredBytes = 64u << 20;
/* Segments of one level that are merged into one of the next. */
constexpr size_t kMergeFanIn = 4;
/* Pending documents or bytes of keys after which an indexing call files them. */
constexpr guint64 kDueDocuments = 1024;
constexpr size_t kDueBytes = 32u << 20;

struct SegmentMeta {
    guint32 number;
    guint32 level;
    guint64 postings;
    guint64 first_id; /* the range of identifiers the segment covers */
    guint64 last_id;
    guint64 dead;     /* postings of removed documents */
};

void segment_prefix(guint32 number, unsigned char out[4]);

int write_meta(ArticleStore* store, DB_TXN* txn, const SegmentMeta& m)
{
    unsigned char key[4];
    segment_prefix(m.number, key);
    unsigned char meta[kMetaBytes];
    std::memcpy(meta, &kSegmentVersion, 4);
    std::memcpy(meta + 4, &m.level, 4);
    std::memcpy(meta + 8, &m.postings, 8);
    std::memcpy(meta + 16, &m.first_id, 8);
    std::memcpy(meta + 24, &m.last_id, 8);
    std::memcpy(meta + 32, &m.dead, 8);
    DBT k, v;
    articledb_dbt_bytes(&k, key, sizeof key);
    articledb_dbt_bytes(&v, meta, sizeof meta);
    return store->trigramseg->put(store->trigramseg, txn, &k, &v, 0);
}

void put_varint(std::string* out, guint64 value)
{
    while (value >= 0x80) {
        out->push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out->push_back(static_cast<char>(value));
}

bool get_varint(const unsigned char** at, const unsigned char* end, guint64* value)
{
    guint64 result = 0;
    for (int shift = 0; shift < 64 && *at < end; shift += 7) {
        const unsigned char byte = *(*at)++;
        result |= static_cast<guint64>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) {
            *value = result;
            return true;
        }
    }
    return false;
}

void segment_prefix(guint32 number, unsigned char out[4])
{
    out[0] = static_cast<unsigned char>(number >> 24);
    out[1] = static_cast<unsigned char>(number >> 16);
    out[2] = static_cast<unsigned char>(number >> 8);
    out[3] = static_cast<unsigned char>(number);
}

guint32 segment_number(const void* key)
{
    const unsigned char* k = static_cast<const unsigned char*>(key);
    return (guint32(k[0]) << 24) | (guint32(k[1]) << 16) | (guint32(k[2]) << 8) | guint32(k[3]);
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

int read_counter(ArticleStore* store, DB_TXN* txn, guint64* counter)
{
    const gint32 key = 0;
    int ret = read_u64(store->iddb, txn, &key, sizeof key, counter, 0);
    if (ret == ARTICLEDB_KEY_ABSENT) {
        *counter = 0;
        return 0;
    }
    return ret;
}

int read_mark(ArticleStore* store, DB_TXN* txn, guint64* mark, u_int32_t flags)
{
    return read_u64(store->iddb, txn, kMarkKey, sizeof kMarkKey - 1, mark, flags);
}

/* Whether id has a stored text: a document that is still there. */
int has_text(ArticleStore* store, DB_TXN* txn, guint64 id, bool* present)
{
    DBT k, v;
    articledb_dbt_bytes(&k, &id, sizeof id);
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
                  std::vector<std::string>* keys)
{
    char* text = nullptr;
    u_int32_t length = 0;
    int ret = articledb_read_text(store, txn, id, &text, &length);
    if (ret != 0)
        return ret;
    articledb_util_word_source* source = articledb_util_word_source_new(text, static_cast<gint32>(length));
    const ArticleTextRecordSink sink{nullptr,
                                     [](void* context, const char* key, u_int32_t key_length) {
                                         static_cast<std::vector<std::string>*>(context)->emplace_back(key,
                                                                                                       key_length);
                                         return 0;
                                     },
                                     keys, nullptr};
    ret = articledb_text_records(next_word, source, &sink);
    articledb_util_word_source_free(source);
    g_free(text);
    return ret;
}

/* ---- Writing a segment ---- */

class SegmentWriter {
public:
    /* With defer, blocks wait in memory (up to kDeferredBytes) until
     * write_deferred() or finish(). */
    SegmentWriter(ArticleStore* store, DB_TXN* txn, guint32 number, guint32 level, bool defer = false)
        : store_(store), txn_(txn), number_(number), level_(level), defer_(defer)
    {
    }

    /* Writes the blocks kept in memory, and every later one as it is made. */
    int write_deferred()
    {
        defer_ = false;
        int ret = 0;
        for (size_t i = 0; ret == 0 && i < deferred_.size(); ++i)
            ret = put(deferred_[i].first, deferred_[i].second);
        deferred_.clear();
        deferred_bytes_ = 0;
        return ret;
    }

    /* Adds one key with its identifiers, ascending; keys must ascend. */
    int add(const std::string& key, const std::vector<guint64>& ids)
    {
        if (ids.empty())
            return 0;
        if (block_.empty())
            first_key_ = key;
        size_t shared = 0;
        if (!block_.empty())
            while (shared < key.size() && shared < previous_.size() && key[shared] == previous_[shared])
                ++shared;
        put_varint(&block_, shared);
        put_varint(&block_, key.size() - shared);
        block_.append(key, shared, std::string::npos);
        put_varint(&block_, ids.size());
        guint64 previous_id = 0;
        for (guint64 id : ids) {
            put_varint(&block_, id - previous_id);
            previous_id = id;
        }
        cover(ids.front(), ids.back());
        postings_ += ids.size();
        previous_ = key;
        return block_.size() >= kBlockBytes ? write_block() : 0;
    }

    /* Writes the last block and the meta record; a segment without postings
     * writes nothing. */
    int finish()
    {
        int ret = write_block();
        if (ret == 0)
            ret = write_deferred();
        if (ret != 0 || postings_ == 0)
            return ret;
        return write_meta(store_, txn_, SegmentMeta{number_, level_, postings_, first_id_, last_id_, 0});
    }

    /* Widens the range of identifiers the segment covers: a merge's covers
     * the ranges of the segments it merges, removed documents' included. */
    void cover(guint64 first_id, guint64 last_id)
    {
        first_id_ = has_range_ ? std::min(first_id_, first_id) : first_id;
        last_id_ = has_range_ ? std::max(last_id_, last_id) : last_id;
        has_range_ = true;
    }

    guint64 postings() const { return postings_; }

private:
    int write_block()
    {
        if (block_.empty())
            return 0;
        const uLong bound = compressBound(block_.size());
        std::string value(4 + bound, '\0');
        const guint32 raw = static_cast<guint32>(block_.size());
        std::memcpy(value.data(), &raw, 4);
        uLongf compressed = bound;
        int ret = compress2(reinterpret_cast<Bytef*>(value.data() + 4), &compressed,
                            reinterpret_cast<const Bytef*>(block_.data()), block_.size(), Z_DEFAULT_COMPRESSION);
        if (ret != Z_OK)
            return ret;
        value.resize(4 + compressed);
        std::string key(4, '\0');
        segment_prefix(number_, reinterpret_cast<unsigned char*>(key.data()));
        key += first_key_;
        block_.clear();
        previous_.clear();
        if (!defer_)
            return put(key, value);
        deferred_bytes_ += key.size() + value.size();
        deferred_.emplace_back(std::move(key), std::move(value));
        return deferred_bytes_ > kDeferredBytes ? write_deferred() : 0;
    }

    int put(const std::string& key, const std::string& value)
    {
        DBT k, v;
        articledb_dbt_bytes(&k, key.data(), static_cast<u_int32_t>(key.size()));
        articledb_dbt_bytes(&v, value.data(), static_cast<u_int32_t>(value.size()));
        return store_->trigramseg->put(store_->trigramseg, txn_, &k, &v, 0);
    }

    ArticleStore* store_;
    DB_TXN* txn_;
    guint32 number_;
    guint32 level_;
    bool defer_;
    std::vector<std::pair<std::string, std::string>> deferred_;
    size_t deferred_bytes_ = 0;
    std::string block_;
    std::string first_key_;
    std::string previous_;
    guint64 postings_ = 0;
    bool has_range_ = false;
    guint64 first_id_ = 0;
    guint64 last_id_ = 0;
};

/* ---- Reading a segment ---- */

/* Walks the entries of one segment in key order. */
class SegmentReader {
public:
    SegmentReader(ArticleStore* store, DB_TXN* txn, guint32 number) : store_(store), txn_(txn), number_(number) {}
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
        while (at_ == end_) {
            int ret = next_block();
            if (ret != 1)
                return ret;
        }
        guint64 shared = 0, rest = 0, count = 0;
        if (!get_varint(&at_, end_, &shared) || !get_varint(&at_, end_, &rest) || shared > key_.size() ||
            rest > static_cast<guint64>(end_ - at_))
            return ARTICLEDB_DAMAGED;
        key_.resize(shared);
        key_.append(reinterpret_cast<const char*>(at_), rest);
        at_ += rest;
        if (!get_varint(&at_, end_, &count) || count == 0 || count > static_cast<guint64>(end_ - at_))
            return ARTICLEDB_DAMAGED;
        ids_.clear();
        guint64 id = 0;
        for (guint64 i = 0; i < count; ++i) {
            guint64 difference = 0;
            if (!get_varint(&at_, end_, &difference) || (i > 0 && difference == 0))
                return ARTICLEDB_DAMAGED;
            id += difference;
            ids_.push_back(id);
        }
        return 1;
    }

    const std::string& key() const { return key_; }
    const std::vector<guint64>& ids() const { return ids_; }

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
            unsigned char prefix[4];
            segment_prefix(number_, prefix);
            k.data = std::malloc(sizeof prefix);
            if (k.data == nullptr)
                return ENOMEM;
            std::memcpy(k.data, prefix, sizeof prefix);
            k.size = sizeof prefix;
            /* The meta record comes first; the blocks follow it. */
            ret = cursor_->get(cursor_, &k, &v, DB_SET);
            if (ret == 0)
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
        } else if (v.size < 4) {
            result = ARTICLEDB_DAMAGED;
        } else {
            guint32 raw = 0;
            std::memcpy(&raw, v.data, 4);
            block_.resize(raw);
            uLongf inflated = raw;
            int z = uncompress(reinterpret_cast<Bytef*>(block_.data()), &inflated,
                               static_cast<const Bytef*>(v.data) + 4, v.size - 4);
            result = z == Z_OK && inflated == raw ? 1 : ARTICLEDB_DAMAGED;
            at_ = reinterpret_cast<const unsigned char*>(block_.data());
            end_ = at_ + (result == 1 ? raw : 0);
            key_.clear();
        }
        /* Memory that a DB_DBT_REALLOC descriptor holds belongs to the caller. */
        std::free(k.data);
        std::free(v.data);
        return result;
    }

    ArticleStore* store_;
    DB_TXN* txn_;
    guint32 number_;
    DBC* cursor_ = nullptr;
    std::string block_;
    const unsigned char* at_ = nullptr;
    const unsigned char* end_ = nullptr;
    std::string key_;
    std::vector<guint64> ids_;
};

/* Every segment's meta record, by number. */
int read_metas(ArticleStore* store, DB_TXN* txn, std::vector<SegmentMeta>* metas)
{
    metas->clear();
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
    unsigned char meta[kMetaBytes];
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
            SegmentMeta m{found, 0, 0, 0, 0, 0};
            guint32 version = 0;
            std::memcpy(&version, meta, 4);
            std::memcpy(&m.level, meta + 4, 4);
            std::memcpy(&m.postings, meta + 8, 8);
            std::memcpy(&m.first_id, meta + 16, 8);
            std::memcpy(&m.last_id, meta + 24, 8);
            std::memcpy(&m.dead, meta + 32, 8);
            if (version == kSegmentVersion)
                metas->push_back(m);
        }
        if (found == G_MAXUINT32)
            break;
        number = found + 1;
    }
    std::free(k.data);
    int closed = cursor->close(cursor);
    return ret != 0 ? ret : closed;
}

int delete_segment(ArticleStore* store, DB_TXN* txn, guint32 number)
{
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
    v.flags = DB_DBT_PARTIAL | DB_DBT_USERMEM;
    ret = cursor->get(cursor, &k, &v, DB_SET_RANGE);
    while (ret == 0 && k.size >= 4 && segment_number(k.data) == number) {
        if ((ret = cursor->del(cursor, 0)) != 0)
            break;
        ret = cursor->get(cursor, &k, &v, DB_NEXT);
    }
    std::free(k.data);
    if (ret == DB_NOTFOUND)
        ret = 0;
    int closed = cursor->close(cursor);
    return ret != 0 ? ret : closed;
}

guint32 next_segment_number(const std::vector<SegmentMeta>& metas)
{
    return metas.empty() ? 1 : metas.back().number + 1;
}

/* Merges the segments into one new segment of the given level, leaving out
 * the identifiers without a stored text, and deletes them. *dropped counts
 * the postings left out. */
int merge_segments(ArticleStore* store, DB_TXN* txn, const std::vector<SegmentMeta>& merged, guint32 number,
                   guint32 level, guint64* dropped)
{
    std::vector<std::unique_ptr<SegmentReader>> readers;
    std::vector<int> state; /* 1: positioned on an entry; 0: done */
    int ret = 0;
    for (const SegmentMeta& m : merged) {
        readers.push_back(std::make_unique<SegmentReader>(store, txn, m.number));
        int r = readers.back()->next();
        if (r < 0 || r > 1)
            return r;
        state.push_back(r);
    }
    Liveness liveness{store, txn, {}};
    SegmentWriter writer(store, txn, number, level, true);
    for (const SegmentMeta& m : merged)
        writer.cover(m.first_id, m.last_id);
    std::vector<guint64> ids;
    std::string key;
    guint64 input = 0;
    for (;;) {
        int smallest = -1;
        for (size_t i = 0; i < readers.size(); ++i)
            if (state[i] == 1 && (smallest < 0 || readers[i]->key() < readers[smallest]->key()))
                smallest = static_cast<int>(i);
        if (smallest < 0)
            break;
        key = readers[smallest]->key();
        ids.clear();
        for (size_t i = 0; i < readers.size() && ret == 0; ++i) {
            if (state[i] != 1 || readers[i]->key() != key)
                continue;
            for (guint64 id : readers[i]->ids()) {
                ++input;
                bool live = false;
                if ((ret = liveness.live(id, &live)) != 0)
                    break;
                if (live)
                    ids.push_back(id);
            }
            int r = readers[i]->next();
            if (r < 0 || r > 1)
                ret = r;
            else
                state[i] = r;
        }
        if (ret != 0)
            return ret;
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        if ((ret = writer.add(key, ids)) != 0)
            return ret;
    }
    readers.clear(); /* their cursors must be closed before the deletes */
    for (const SegmentMeta& m : merged)
        if ((ret = delete_segment(store, txn, m.number)) != 0)
            return ret;
    if ((ret = writer.finish()) != 0)
        return ret;
    *dropped = input - writer.postings();
    return 0;
}

/* Keeps the segments few and lean. A segment whose postings all belong to
 * removed documents is deleted unread, one more than half of whose postings
 * do is written again without them; then kMergeFanIn segments of one level
 * become one of the next (segments of one level are neighbours: older
 * segments have higher levels). With everything, all segments become one,
 * without removed documents' postings. */
int merge_as_needed(ArticleStore* store, DB_TXN* txn, bool everything)
{
    std::vector<SegmentMeta> metas;
    int ret = read_metas(store, txn, &metas);
    if (ret != 0)
        return ret;
    guint64 dropped = 0;
    if (everything) {
        guint32 top_level = 0;
        bool dead = false;
        for (const SegmentMeta& m : metas) {
            top_level = std::max(top_level, m.level);
            dead = dead || m.dead > 0;
        }
        if (metas.size() <= 1 && !dead)
            return 0;
        return merge_segments(store, txn, metas, next_segment_number(metas), top_level, &dropped);
    }
    guint32 next = next_segment_number(metas);
    for (const SegmentMeta& m : metas) {
        if (m.dead >= m.postings)
            ret = delete_segment(store, txn, m.number);
        else if (m.dead * 2 > m.postings)
            ret = merge_segments(store, txn, {m}, next++, m.level, &dropped);
        if (ret != 0)
            return ret;
    }
    if ((ret = read_metas(store, txn, &metas)) != 0)
        return ret;
    guint32 top_level = 0;
    for (const SegmentMeta& m : metas)
        top_level = std::max(top_level, m.level);
    for (guint32 level = 0; ret == 0 && level <= top_level; ++level) {
        std::vector<SegmentMeta> same;
        for (const SegmentMeta& m : metas)
            if (m.level == level)
                same.push_back(m);
        if (same.size() < kMergeFanIn)
            continue;
        ret = merge_segments(store, txn, same, next_segment_number(metas), level + 1, &dropped);
        if (ret == 0)
            ret = read_metas(store, txn, &metas);
        top_level = std::max(top_level, level + 1);
    }
    return ret;
}

/* One pending posting: a key held by a pending record, and its document. */
struct PendingPosting {
    const std::string* key;
    guint64 id;
};

} // namespace

ArticleTrigramPending* articledb_trigrams_pending_new(void)
{
    return new ArticleTrigramPending();
}

void articledb_trigrams_pending_free(ArticleTrigramPending* pending)
{
    delete pending;
}

void articledb_trigrams_note(ArticleTrigramPending* pending, guint64 id, std::vector<std::string>* keys)
{
    for (const std::string& key : *keys)
        pending->bytes += key.size() + sizeof id;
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
           (last_id >= pending->known_mark + kDueDocuments || pending->bytes >= kDueBytes);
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

    /* A store without a mark is new, or made before segments, when every
     * document filed its trigrams into "trigramdb": either way every
     * document there is covered. */
    DB_TXN* txn = nullptr;
    if ((ret = store->env->txn_begin(store->env, nullptr, &txn, 0)) != 0)
        return ret;
    guint64 mark = 0;
    ret = read_mark(store, txn, &mark, DB_RMW);
    if (ret == ARTICLEDB_KEY_ABSENT) {
        ret = read_counter(store, txn, &mark);
        if (ret == 0)
            ret = write_u64(store->iddb, txn, kMarkKey, sizeof kMarkKey - 1, mark);
    }
    if (ret != 0) {
        txn->abort(txn);
        return ret;
    }
    store->trigrams->known_mark = mark;
    return txn->commit(txn, 0);
}

bool articledb_trigrams_legacy(const ArticleStore* store)
{
    return store->trigrams != nullptr && store->trigrams->legacy;
}

int articledb_trigrams_file(articledb_transaction* tr, articledb_next_word_fn next_word,
                            ArticleTrigramPending* extra, guint64* new_mark)
{
    ArticleStore* store = tr->store;
    guint64 mark = 0, counter = 0;
    int ret = read_mark(store, tr->txn, &mark, DB_RMW);
    if (ret == ARTICLEDB_KEY_ABSENT)
        ret = 0; /* an index opened read-only elsewhere first: nothing was ever marked */
    if (ret == 0)
        ret = read_counter(store, tr->txn, &counter);
    if (ret != 0)
        return ret;
    *new_mark = std::max(mark, counter);
    if (mark >= counter)
        return 0;

    std::deque<std::vector<std::string>> read_back; /* keys of documents taken from their stored text */
    std::vector<PendingPosting> postings;
    for (guint64 id = mark + 1; id <= counter; ++id) {
        bool present = false;
        if ((ret = has_text(store, tr->txn, id, &present)) != 0)
            return ret;
        if (!present)
            continue; /* removed since, or its transaction aborted */
        const std::vector<std::string>* keys = nullptr;
        for (ArticleTrigramPending* source : {extra, store->trigrams}) {
            if (source == nullptr || keys != nullptr)
                continue;
            auto found = source->documents.find(id);
            if (found != source->documents.end())
                keys = &found->second;
        }
        if (keys == nullptr) {
            read_back.emplace_back();
            if ((ret = text_trigrams(store, tr->txn, id, next_word, &read_back.back())) != 0)
                return ret;
            keys = &read_back.back();
        }
        for (const std::string& key : *keys)
            postings.push_back({&key, id});
    }
    std::sort(postings.begin(), postings.end(), [](const PendingPosting& a, const PendingPosting& b) {
        const int c = a.key->compare(*b.key);
        return c != 0 ? c < 0 : a.id < b.id;
    });

    std::vector<SegmentMeta> metas;
    if ((ret = read_metas(store, tr->txn, &metas)) != 0)
        return ret;
    SegmentWriter writer(store, tr->txn, next_segment_number(metas), 0);
    std::vector<guint64> ids;
    for (size_t i = 0; i < postings.size() && ret == 0;) {
        const std::string& key = *postings[i].key;
        ids.clear();
        for (; i < postings.size() && *postings[i].key == key; ++i)
            if (ids.empty() || ids.back() != postings[i].id)
                ids.push_back(postings[i].id);
        ret = writer.add(key, ids);
    }
    if (ret == 0)
        ret = writer.finish();
    if (ret == 0)
        ret = write_u64(store->iddb, tr->txn, kMarkKey, sizeof kMarkKey - 1, counter);
    if (ret == 0)
        ret = merge_as_needed(store, tr->txn, false);
    return ret;
}

void articledb_trigrams_filed(ArticleStore* store, ArticleTrigramPending* extra, guint64 mark)
{
    for (ArticleTrigramPending* pending : {extra, store->trigrams}) {
        if (pending == nullptr)
            continue;
        for (auto it = pending->documents.begin(); it != pending->documents.end();) {
            if (it->first <= mark) {
                for (const std::string& key : it->second)
                    pending->bytes -= std::min(pending->bytes, key.size() + sizeof it->first);
                it = pending->documents.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (store->trigrams != nullptr)
        store->trigrams->known_mark = std::max(store->trigrams->known_mark, mark);
}

int articledb_trigrams_flush(ArticleStore* store, articledb_next_word_fn next_word)
{
    if (store->trigrams == nullptr || articledb_is_read_only(store))
        return 0;
    struct Flush {
        articledb_next_word_fn next_word;
        guint64 mark;
    } flush{next_word, 0};
    int ret = articledb_transaction_run(
        store,
        [](articledb_transaction* tr, void* context) {
            Flush* f = static_cast<Flush*>(context);
            return articledb_trigrams_file(tr, f->next_word, nullptr, &f->mark);
        },
        &flush);
    if (ret == 0)
        articledb_trigrams_filed(store, nullptr, flush.mark);
    return ret;
}

bool articledb_trigrams_pending_here(const ArticleStore* store)
{
    return store->trigrams != nullptr && !store->trigrams->documents.empty();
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

int articledb_trigrams_merge_all(ArticleStore* store)
{
    if (store->trigramseg == nullptr)
        return 0;
    return articledb_transaction_run(
        store, [](articledb_transaction* tr, void*) { return merge_as_needed(tr->store, tr->txn, true); }, nullptr);
}

int articledb_trigram_segment_count(ArticleStore* store, DB_TXN* txn, guint64* count)
{
    std::vector<SegmentMeta> metas;
    int ret = read_metas(store, txn, &metas);
    *count = metas.size();
    return ret;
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
        ret = read_counter(store, txn, &counter);
    for (guint64 pending = mark + 1; ret == 0 && pending <= counter; ++pending) {
        std::vector<std::string> keys;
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
