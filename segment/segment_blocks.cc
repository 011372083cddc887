/* segment_blocks.cc: a segment's blocks: entries of keys with their
 * identifiers, front-coded and compressed with zlib, written from keys in
 * order and read back one entry at a time. */
#include "segment/segment.h"

#include <zlib.h>

#include <cstring>

// Packs keys and their identifiers into compressed block records and reads them back. add appends
// a front-coded entry to one open buffer; once that holds kSegmentBlockBytes, close_block
// compresses it and files it under the block's first key. A last block below that size stays open
// until the caller closes it. In the other direction load inflates one record and next rebuilds
// each key from the one before it, so a block can only be read from its start. segment_posting
// prepares postings held in memory for sorting.
int SegmentBlockBuilder::add(std::string_view key, const std::vector<guint64>& ids)
{
    // A key without identifiers gets no entry: next() rejects a count of 0, and front() below
    // needs an element.
    if (ids.empty())
        return 0;
    if (block_.empty())
        first_key_.assign(key);
    // After "tafel" the key "tag" shares 2 bytes and is written as 2, 1, "g". A block's first key
    // shares nothing, because the decoder starts each block with an empty key.
    size_t shared = 0;
    if (!block_.empty())
        while (shared < key.size() && shared < previous_.size() && key[shared] == previous_[shared])
            ++shared;
    segment_put_varint(&block_, shared);
    segment_put_varint(&block_, key.size() - shared);
    block_.append(key.substr(shared));
    segment_put_varint(&block_, ids.size());
    guint64 previous_id = 0;
    for (guint64 id : ids) {
        // Identifiers 5, 9, 12 are written as 5, 4, 3; a repeated one would give a 0 that next()
        // refuses.
        segment_put_varint(&block_, id - previous_id);
        previous_id = id;
    }
    cover(ids.front(), ids.back());
    postings_ += ids.size();
    previous_.assign(key);
    return block_.size() >= kSegmentBlockBytes ? close_block() : 0;
}

int SegmentBlockBuilder::close_block()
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
    // On failure the open block is left as it was, and nothing is filed.
    if (ret != Z_OK)
        return ret;
    value.resize(4 + compressed);
    blocks_bytes_ += first_key_.size() + value.size();
    blocks_.emplace_back(std::move(first_key_), std::move(value));
    first_key_.clear();
    block_.clear();
    previous_.clear();
    return 0;
}

void SegmentBlockBuilder::cover(guint64 first_id, guint64 last_id)
{
    first_id_ = has_range_ ? std::min(first_id_, first_id) : first_id;
    last_id_ = has_range_ ? std::max(last_id_, last_id) : last_id;
    has_range_ = true;
}

bool SegmentBlockDecoder::load(const void* record, size_t size)
{
    if (size < 4)
        return false;
    guint32 raw = 0;
    std::memcpy(&raw, record, 4);
    /* Deflate packs at most 1032 bytes into one: a record that claims more
     * is damaged, and its claim must not decide how much memory is taken. */
    constexpr guint64 kDeflateMostRatio = 1032;
    // A record of 104 bytes has 100 compressed ones, so it may claim 103200 bytes at most.
    if (raw > (static_cast<guint64>(size) - 4) * kDeflateMostRatio) {
        at_ = end_ = nullptr;
        key_.clear();
        return false;
    }
    block_.resize(raw);
    uLongf inflated = raw;
    int z = uncompress(reinterpret_cast<Bytef*>(block_.data()), &inflated, static_cast<const Bytef*>(record) + 4,
                       size - 4);
    const bool decoded = z == Z_OK && inflated == raw;
    at_ = reinterpret_cast<const unsigned char*>(block_.data());
    end_ = at_ + (decoded ? raw : 0);
    key_.clear();
    return decoded;
}

int SegmentBlockDecoder::next()
{
    if (at_ == end_)
        return 0;
    guint64 shared = 0, rest = 0, count = 0;
    if (!segment_get_varint(&at_, end_, &shared) || !segment_get_varint(&at_, end_, &rest) || shared > key_.size() ||
        rest > static_cast<guint64>(end_ - at_))
        return -1;
    key_.resize(shared);
    key_.append(reinterpret_cast<const char*>(at_), rest);
    at_ += rest;
    // An identifier takes one byte or more, so a count above the bytes left is refused before the
    // loop.
    if (!segment_get_varint(&at_, end_, &count) || count == 0 || count > static_cast<guint64>(end_ - at_))
        return -1;
    ids_.clear();
    guint64 id = 0;
    for (guint64 i = 0; i < count; ++i) {
        guint64 difference = 0;
        // Only the first difference may be 0, for identifier 0 itself.
        if (!segment_get_varint(&at_, end_, &difference) || (i > 0 && difference == 0))
            return -1;
        id += difference;
        ids_.push_back(id);
    }
    return 1;
}

SegmentPosting segment_posting(std::string_view key, guint64 id)
{
    unsigned char bytes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    if (!key.empty())
        std::memcpy(bytes, key.data(), std::min<size_t>(sizeof bytes, key.size()));
    guint64 prefix = 0;
    // "ab" becomes 0x6162000000000000. Equal prefixes do not prove equal keys, so the sort then
    // compares the keys themselves.
    for (unsigned char byte : bytes)
        prefix = prefix << 8 | byte;
    return SegmentPosting{prefix, key, id};
}
