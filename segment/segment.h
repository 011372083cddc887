/* segment.h: sorted, compressed posting segments, apart from where they are
 * stored: the byte format of their keys, meta records and blocks, the block
 * writer and reader, and the merge of several segments' entries into one.
 *
 * A segment is a set of records, keys in byte order:
 *   segment number (4 bytes, big-endian)                -> meta: version, level, postings,
 *                                                          first and last identifier, dead postings
 *   segment number, then the first key of a block        -> block
 * A block is its uncompressed length (4 bytes, host order) and a zlib stream
 * of entries in key order: the length of the prefix shared with the previous
 * key, the length of the rest, the rest, the number of identifiers, and the
 * identifiers as ascending differences, every number a base-128 varint.
 * Nothing here touches a database: the caller puts and gets the records. */
#pragma once

#include <glib.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/* The version a meta record carries; records of another version are not read. */
constexpr guint32 kSegmentVersion = 1;
constexpr size_t kSegmentMetaBytes = 40;
/* Uncompressed bytes of a block before it is closed. */
constexpr size_t kSegmentBlockBytes = 64 * 1024;

/* A segment's meta record. */
struct SegmentMeta {
    guint32 number;
    guint32 level;
    guint64 postings;
    guint64 first_id; /* the range of identifiers the segment covers */
    guint64 last_id;
    guint64 dead;     /* postings of removed documents */
};

/* Appends value as a base-128 varint. */
void segment_put_varint(std::string* out, guint64 value);
/* Reads a varint at *at, not past end, and moves *at past it: false when the
 * bytes end first or it runs longer than 64 bits. */
bool segment_get_varint(const unsigned char** at, const unsigned char* end, guint64* value);

/* The 4-byte key prefix of segment number, and the number a key begins with
 * (key holds at least 4 bytes). */
void segment_prefix(guint32 number, unsigned char out[4]);
guint32 segment_number(const void* key);

/* The value of m's meta record, with this version. */
void segment_meta_encode(const SegmentMeta& m, unsigned char out[kSegmentMetaBytes]);
/* The meta record of segment number: false, leaving *m as it was, when it is
 * of another version. */
bool segment_meta_decode(guint32 number, const unsigned char in[kSegmentMetaBytes], SegmentMeta* m);

/* Turns keys with their identifiers, given in key order, into blocks:
 * (first key, record) pairs whose records are ready to be put under the
 * segment's prefix and the first key. Touches no store, so that a segment
 * can be made on any thread. */
class SegmentBlockBuilder {
public:
    /* Adds one key with its identifiers, ascending; keys must ascend. 0, or
     * a zlib code when a full block cannot be compressed. */
    int add(std::string_view key, const std::vector<guint64>& ids);

    /* Closes the open block, if any, into blocks(). 0 or a zlib code. */
    int close_block();

    /* Widens the range of identifiers the segment covers: a merge's covers
     * the ranges of the segments it merges, removed documents' included. */
    void cover(guint64 first_id, guint64 last_id);

    /* The closed blocks, in key order; the owner may take them. */
    std::vector<std::pair<std::string, std::string>>& blocks() { return blocks_; }
    size_t blocks_bytes() const { return blocks_bytes_; }
    /* Bytes of the block not closed yet, before compression. */
    size_t open_bytes() const { return block_.size(); }
    void forget_blocks()
    {
        blocks_.clear();
        blocks_bytes_ = 0;
    }

    guint64 postings() const { return postings_; }
    guint64 first_id() const { return first_id_; }
    guint64 last_id() const { return last_id_; }

private:
    std::vector<std::pair<std::string, std::string>> blocks_;
    size_t blocks_bytes_ = 0;
    std::string block_;
    std::string first_key_;
    std::string previous_;
    guint64 postings_ = 0;
    bool has_range_ = false;
    guint64 first_id_ = 0;
    guint64 last_id_ = 0;
};

/* Walks the entries of one block record after another, as a reader gets
 * them from the store. */
class SegmentBlockDecoder {
public:
    /* Takes a block record (the bytes are copied): false, with no entries
     * left, when it does not uncompress to the length it records; false and
     * nothing changed for a record too short to hold that length. */
    bool load(const void* record, size_t size);

    /* 1 with key() and ids() set to the block's next entry, 0 when the
     * block has no more, -1 for an entry that does not decode. */
    int next();

    const std::string& key() const { return key_; }
    const std::vector<guint64>& ids() const { return ids_; }

private:
    std::string block_;
    const unsigned char* at_ = nullptr;
    const unsigned char* end_ = nullptr;
    std::string key_;
    std::vector<guint64> ids_;
};

/* One posting of a segment made from memory: a key held by its owner, and
 * its document. prefix is the key's first 8 bytes as a big-endian number
 * (zeros past its end), so that most comparisons of a sort need no memcmp. */
struct SegmentPosting {
    guint64 prefix;
    std::string_view key;
    guint64 id;
};

SegmentPosting segment_posting(std::string_view key, guint64 id);

/* Sorts postings by key, then identifier, and calls add(key, ids) for each
 * key with its distinct identifiers, ascending: 0 or add's first failure. */
template <typename Add>
int segment_add_sorted(std::vector<SegmentPosting>* postings, Add add)
{
    std::sort(postings->begin(), postings->end(), [](const SegmentPosting& a, const SegmentPosting& b) {
        if (a.prefix != b.prefix)
            return a.prefix < b.prefix;
        const int c = a.key.compare(b.key);
        return c != 0 ? c < 0 : a.id < b.id;
    });
    std::vector<guint64> ids;
    int ret = 0;
    for (size_t i = 0; i < postings->size() && ret == 0;) {
        const std::string_view key = (*postings)[i].key;
        ids.clear();
        for (; i < postings->size() && (*postings)[i].key == key; ++i)
            if (ids.empty() || ids.back() != (*postings)[i].id)
                ids.push_back((*postings)[i].id);
        ret = add(key, ids);
    }
    return ret;
}

/* Merges the entries of several segments in key order. Each reader gives
 * next() (1 on an entry, 0 at its end, another value a failure), key() and
 * ids(); live(id, bool*) says whether a document is kept (0 or a failure),
 * and add(key, ids) takes each key with the distinct kept identifiers,
 * ascending (0 or a failure). *input counts the postings read. Returns 0 or
 * the first failure. A template, so that the readers and the liveness
 * checks of a large merge are called directly. */
template <typename Reader, typename Live, typename Add>
int segment_merge_entries(const std::vector<Reader*>& readers, Live live, Add add, guint64* input)
{
    std::vector<int> state; /* 1: positioned on an entry; 0: done */
    for (Reader* reader : readers) {
        int r = reader->next();
        if (r < 0 || r > 1)
            return r;
        state.push_back(r);
    }
    std::vector<guint64> ids;
    std::string key;
    int ret = 0;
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
                ++*input;
                bool kept = false;
                if ((ret = live(id, &kept)) != 0)
                    break;
                if (kept)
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
        if ((ret = add(key, ids)) != 0)
            return ret;
    }
    return 0;
}
