/* segment_postings.h: the posting list of one term in one segment, with the
 * counts that ranking needs: per document its identifier, how often the
 * document holds the term in its body and in its title, and its length.
 *
 * A list record is
 *   varint documents, varint blocks,
 *   per block a skip entry: varint difference of its last identifier from
 *     the previous block's last (from 0 for the first), varint bytes of the
 *     block, varint largest body count, varint largest title count, varint
 *     smallest length,
 *   then the blocks, each of at most kSegmentListBlockDocuments documents:
 *     their identifiers as varint differences (the first from the previous
 *     block's last identifier, or from 0), then per document varint body
 *     count, varint title count, varint length.
 * The skip entries let a reader pass over blocks without decoding them, and
 * bound what any document of a block can score. Nothing here touches a
 * database. */
#pragma once

#include <glib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

/* Documents of one block of a list. */
constexpr size_t kSegmentListBlockDocuments = 128;

/* One document of a posting list. length is the document's length as
 * ranking weighs it, the same in every list that holds the document. */
struct SegmentDocument {
    guint64 id;
    guint32 body;
    guint32 title;
    guint32 length;
};

/* The skip entry of one block, decoded. */
struct SegmentListBlock {
    guint64 last_id;
    size_t offset; /* of the block's first byte in the record */
    size_t bytes;
    guint32 max_body;
    guint32 max_title;
    guint32 min_length;
};

/* Builds one list record from documents added in ascending identifier order. */
class SegmentListBuilder {
public:
    /* Adds a document; identifiers must ascend strictly (false, and nothing
     * added, when one does not). */
    bool add(const SegmentDocument& document);

    size_t documents() const { return documents_.size(); }
    bool empty() const { return documents_.empty(); }

    /* The record of the documents added so far; the builder is empty again. */
    std::string finish();

private:
    std::vector<SegmentDocument> documents_;
};

/* Reads a list record. Every function refuses a record that does not decode
 * or whose identifiers do not ascend, rather than read past its end. */
class SegmentListReader {
public:
    /* Takes a view of record, which must outlive the reader: false when its
     * header or skip entries do not decode. */
    bool open(const void* record, size_t size);

    guint64 documents() const { return documents_; }
    const std::vector<SegmentListBlock>& blocks() const { return blocks_; }

    /* Appends the documents of block i to out: false when it does not decode.
     * Without counts, only the identifiers are decoded (the counts and
     * lengths are left 0). */
    bool read_block(size_t i, std::vector<SegmentDocument>* out, bool counts = true) const;

    /* Appends every document to out: false when a block does not decode. */
    bool read_all(std::vector<SegmentDocument>* out) const;

private:
    size_t documents_in_block(size_t i) const;

    const unsigned char* record_ = nullptr;
    size_t size_ = 0;
    guint64 documents_ = 0;
    std::vector<SegmentListBlock> blocks_;
};

/* The first position from `from` on in items (ascending by key_of) whose
 * key is at least key, or items.size(): gallops from `from`, then searches
 * the range found, so that keys asked for in ascending order cost the log
 * of the distance moved. */
template <typename Item, typename KeyOf>
size_t segment_gallop(const std::vector<Item>& items, size_t from, guint64 key, KeyOf key_of)
{
    size_t step = 1, low = from, high = from;
    while (high < items.size() && key_of(items[high]) < key) {
        low = high + 1;
        high += step;
        step *= 2;
    }
    high = std::min(high, items.size());
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        if (key_of(items[middle]) < key)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

/* The bounds of one block of a SegmentListCursor: every document in it has
 * an identifier in (previous block's last_id, last_id], a body count of at
 * most max_body, a title count of at most max_title and a length of at
 * least min_length. */
struct SegmentCursorBlock {
    guint64 last_id;
    guint32 max_body;
    guint32 max_title;
    guint32 min_length;
    guint32 list;  /* the list it is in; the tail's is the list count */
    guint32 index; /* its number in that list */
};

/* One term's documents across several lists, ascending, a block at a time:
 * blocks are decoded only when asked for, and documents the caller counts
 * as removed are left out of what is decoded. The lists' identifier ranges
 * must ascend without overlapping; the tail (documents not yet in a list,
 * ascending, above every list's) counts as one more block. The cursor keeps
 * views of the lists, the tail and the removed identifiers: they must
 * outlive it, or its next reset. */
class SegmentListCursor {
public:
    void reset(const SegmentListReader* lists, size_t list_count, const SegmentDocument* tail, size_t tail_count,
               const std::vector<guint64>* removed);

    const std::vector<SegmentCursorBlock>& blocks() const { return blocks_; }

    /* The documents filed, removed ones included. */
    guint64 filed() const { return filed_; }

    /* The documents filed less the removed ones among them, decoding only
     * the identifiers of blocks whose range holds a removed one: false
     * when one does not decode. */
    bool live_documents(guint64* count) const;

    /* The first block from `from` on whose last identifier is at least id
     * (the block that holds id if any block does), or blocks().size(). */
    size_t seek_block(size_t from, guint64 id) const;

    /* Decodes block b (with counts or identifiers only) unless it is the
     * one decoded last with at least as much: false when it does not
     * decode or its identifiers do not lie past the block before it.
     * loaded() then holds its documents, removed ones left out. */
    bool load(size_t b, bool counts);
    const std::vector<SegmentDocument>& loaded() const { return loaded_; }

    /* The loaded block's document id, or null. Quickest for ids that
     * ascend. */
    const SegmentDocument* find(guint64 id);

private:
    const SegmentListReader* lists_ = nullptr;
    size_t list_count_ = 0;
    const SegmentDocument* tail_ = nullptr;
    size_t tail_count_ = 0;
    const std::vector<guint64>* removed_ = nullptr;
    guint64 filed_ = 0;
    std::vector<SegmentCursorBlock> blocks_;
    std::vector<SegmentDocument> loaded_;
    size_t loaded_block_ = SIZE_MAX;
    bool loaded_counts_ = false;
    size_t at_ = 0;
};
