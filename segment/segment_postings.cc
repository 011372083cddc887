/* segment_postings.cc: posting list records with counts (segment_postings.h):
 * the builder, and the reader that decodes skip entries and blocks. */
#include "segment/segment_postings.h"

#include "segment/segment.h"

#include <algorithm>

// Writes a posting list as skip entries followed by blocks of documents, and reads it back block
// by block. The builder collects documents in identifier order and finish encodes them; the
// reader's open checks the skip entries and works out where each block lies, so that read_block
// can decode one block alone. The cursor lays the blocks of several lists and an uncompressed tail
// in one row: reset comes first, seek_block picks a block, load decodes it without removed
// documents, and find searches what is loaded.
bool SegmentListBuilder::add(const SegmentDocument& document)
{
    // Identifier 0 is refused because differences count from 0 and the reader takes a difference
    // of 0 for damage.
    if (document.id == 0 || (!documents_.empty() && document.id <= documents_.back().id))
        return false;
    documents_.push_back(document);
    return true;
}

// Skip entries and blocks grow in separate strings, because an entry holds its block's byte
// length, known only once the block is written. The builder is empty afterwards and can take
// another list.
std::string SegmentListBuilder::finish()
{
    std::string skips, blocks;
    guint64 previous_last = 0;
    const size_t count = documents_.size();
    const size_t block_count = (count + kSegmentListBlockDocuments - 1) / kSegmentListBlockDocuments;
    for (size_t start = 0; start < count; start += kSegmentListBlockDocuments) {
        const size_t end = std::min(count, start + kSegmentListBlockDocuments);
        const size_t before = blocks.size();
        // Differences run on from the previous block's last identifier. If that was 40, a block of
        // 43 and 50 stores 3 and 7, and its skip entry stores 10.
        guint64 previous = previous_last;
        guint32 max_body = 0, max_title = 0, min_length = G_MAXUINT32;
        for (size_t i = start; i < end; ++i) {
            segment_put_varint(&blocks, documents_[i].id - previous);
            previous = documents_[i].id;
        }
        // The counts follow all of the block's identifiers, so that a reader wanting identifiers
        // only can stop before them.
        for (size_t i = start; i < end; ++i) {
            const SegmentDocument& d = documents_[i];
            segment_put_varint(&blocks, d.body);
            segment_put_varint(&blocks, d.title);
            segment_put_varint(&blocks, d.length);
            max_body = std::max(max_body, d.body);
            max_title = std::max(max_title, d.title);
            min_length = std::min(min_length, d.length);
        }
        segment_put_varint(&skips, documents_[end - 1].id - previous_last);
        segment_put_varint(&skips, blocks.size() - before);
        segment_put_varint(&skips, max_body);
        segment_put_varint(&skips, max_title);
        segment_put_varint(&skips, min_length);
        previous_last = documents_[end - 1].id;
    }
    std::string record;
    segment_put_varint(&record, count);
    segment_put_varint(&record, block_count);
    record += skips;
    record += blocks;
    documents_.clear();
    return record;
}

namespace {

/* segment_get_varint with the one-byte case inline: most identifier
 * differences and counts of a block are below 128. */
inline bool get_varint(const unsigned char** at, const unsigned char* end, guint64* value)
{
    if (*at < end && **at < 0x80) {
        *value = *(*at)++;
        return true;
    }
    return segment_get_varint(at, end, value);
}

bool get32(const unsigned char** at, const unsigned char* end, guint32* value)
{
    guint64 wide = 0;
    // A value too wide for 32 bits is refused, not cut down.
    if (!get_varint(at, end, &wide) || wide > G_MAXUINT32)
        return false;
    *value = static_cast<guint32>(wide);
    return true;
}

} // namespace

// The record is not copied, so its bytes must outlive the reader. The block table and document
// count are set only after every check has passed; a failed open leaves a reader with no blocks.
bool SegmentListReader::open(const void* record, size_t size)
{
    record_ = static_cast<const unsigned char*>(record);
    size_ = size;
    blocks_.clear();
    documents_ = 0;
    const unsigned char* at = record_;
    const unsigned char* end = record_ + size;
    guint64 documents = 0, block_count = 0;
    if (!segment_get_varint(&at, end, &documents) || !segment_get_varint(&at, end, &block_count))
        return false;
    /* Every block holds a document and takes a byte at least. */
    if (block_count > size || documents < block_count || documents > block_count * kSegmentListBlockDocuments)
        return false;
    guint64 last = 0;
    std::vector<SegmentListBlock> blocks;
    // The count was held against the record's size above, so a damaged one cannot ask for memory
    // out of proportion.
    blocks.reserve(static_cast<size_t>(block_count));
    for (guint64 b = 0; b < block_count; ++b) {
        guint64 delta = 0, bytes = 0;
        SegmentListBlock block{};
        // The test against G_MAXUINT64 - last keeps the sum of differences from wrapping, so last
        // identifiers strictly ascend.
        if (!segment_get_varint(&at, end, &delta) || !segment_get_varint(&at, end, &bytes) ||
            !get32(&at, end, &block.max_body) || !get32(&at, end, &block.max_title) ||
            !get32(&at, end, &block.min_length) || delta == 0 || delta > G_MAXUINT64 - last || bytes > size)
            return false;
        last += delta;
        block.last_id = last;
        block.bytes = static_cast<size_t>(bytes);
        blocks.push_back(block);
    }
    // Blocks lie end to end behind the skip entries: if these end at byte 20 and the blocks take
    // 30 and 12 bytes, the offsets are 20 and 50 and the record must be 62 bytes long.
    size_t offset = static_cast<size_t>(at - record_);
    for (SegmentListBlock& block : blocks) {
        // offset never exceeds size here, so the subtraction cannot wrap as a sum might.
        if (block.bytes > size - offset)
            return false;
        block.offset = offset;
        offset += block.bytes;
    }
    if (offset != size)
        return false;
    blocks_ = std::move(blocks);
    documents_ = documents;
    return true;
}

// Only the last block may be part-filled: if a block held 100 documents, 250 would lie as 100, 100
// and 50.
size_t SegmentListReader::documents_in_block(size_t i) const
{
    return i + 1 < blocks_.size() ? kSegmentListBlockDocuments
                                  : static_cast<size_t>(documents_ - (blocks_.size() - 1) * kSegmentListBlockDocuments);
}

// Appends to out; on failure out is cut back to the length it came with.
bool SegmentListReader::read_block(size_t i, std::vector<SegmentDocument>* out, bool counts) const
{
    if (i >= blocks_.size())
        return false;
    const SegmentListBlock& block = blocks_[i];
    const size_t in_block = documents_in_block(i);
    const unsigned char* at = record_ + block.offset;
    const unsigned char* end = at + block.bytes;
    const size_t first = out->size();
    // The skip entry before this one gives the starting identifier, so no earlier block has to be
    // decoded.
    guint64 id = i > 0 ? blocks_[i - 1].last_id : 0;
    for (size_t k = 0; k < in_block; ++k) {
        guint64 delta = 0;
        if (!get_varint(&at, end, &delta) || delta == 0 || delta > G_MAXUINT64 - id) {
            out->resize(first);
            return false;
        }
        id += delta;
        out->push_back(SegmentDocument{id, 0, 0, 0});
    }
    bool sound = id == block.last_id;
    // Without counts the three numbers stay 0, and the bytes behind the identifiers are neither
    // read nor checked.
    if (!counts) {
        if (!sound)
            out->resize(first);
        return sound;
    }
    for (size_t k = first; sound && k < out->size(); ++k) {
        SegmentDocument& d = (*out)[k];
        sound = get32(&at, end, &d.body) && get32(&at, end, &d.title) && get32(&at, end, &d.length);
    }
    if (!sound || at != end) {
        out->resize(first);
        return false;
    }
    return true;
}

// On failure the blocks read before the bad one stay in out.
bool SegmentListReader::read_all(std::vector<SegmentDocument>* out) const
{
    out->reserve(out->size() + static_cast<size_t>(documents_));
    for (size_t i = 0; i < blocks_.size(); ++i)
        if (!read_block(i, out))
            return false;
    return true;
}

// Only pointers are kept, so lists, tail and removed must outlive their use here. Lists must come
// in ascending identifier order with the tail after them, since blocks are searched as one
// sequence.
void SegmentListCursor::reset(const SegmentListReader* lists, size_t list_count, const SegmentDocument* tail,
                              size_t tail_count, const std::vector<guint64>* removed)
{
    lists_ = lists;
    list_count_ = list_count;
    tail_ = tail;
    tail_count_ = tail_count;
    removed_ = removed;
    blocks_.clear();
    loaded_.clear();
    loaded_block_ = SIZE_MAX;
    at_ = 0;
    filed_ = tail_count;
    for (size_t l = 0; l < list_count; ++l) {
        const std::vector<SegmentListBlock>& in_list = lists[l].blocks();
        filed_ += lists[l].documents();
        for (size_t i = 0; i < in_list.size(); ++i) {
            const SegmentListBlock& b = in_list[i];
            blocks_.push_back(SegmentCursorBlock{b.last_id, b.max_body, b.max_title, b.min_length,
                                                 static_cast<guint32>(l), static_cast<guint32>(i)});
        }
    }
    if (tail_count > 0) {
        // The tail becomes one block whose list number is list_count, one past the last reader;
        // load and live_documents know it by that.
        SegmentCursorBlock b{tail[tail_count - 1].id, 0, 0, G_MAXUINT32, static_cast<guint32>(list_count), 0};
        for (size_t i = 0; i < tail_count; ++i) {
            b.max_body = std::max(b.max_body, tail[i].body);
            b.max_title = std::max(b.max_title, tail[i].title);
            b.min_length = std::min(b.min_length, tail[i].length);
        }
        blocks_.push_back(b);
    }
}

size_t SegmentListCursor::seek_block(size_t from, guint64 id) const
{
    return segment_gallop(blocks_, from, id, [](const SegmentCursorBlock& b) { return b.last_id; });
}

// Starts from the number filed and takes off one for each removed identifier that is really
// present, decoding only blocks whose range may hold one. The removed identifiers must ascend.
bool SegmentListCursor::live_documents(guint64* count) const
{
    *count = filed_;
    if (removed_ == nullptr)
        return true;
    std::vector<SegmentDocument> ids;
    const auto by_id = [](const SegmentDocument& d, guint64 v) { return d.id < v; };
    size_t b = 0;
    for (auto removed = removed_->begin(); removed != removed_->end();) {
        if ((b = seek_block(b, *removed)) == blocks_.size())
            break;
        const SegmentCursorBlock& block = blocks_[b];
        ids.clear();
        if (block.list == list_count_)
            ids.assign(tail_, tail_ + tail_count_);
        else if (!lists_[block.list].read_block(block.index, &ids, false))
            return false;
        // Taking all removed identifiers up to the block's end means the block is decoded once for
        // them.
        for (; removed != removed_->end() && *removed <= block.last_id; ++removed) {
            const auto found = std::lower_bound(ids.begin(), ids.end(), *removed, by_id);
            if (found != ids.end() && found->id == *removed)
                --*count;
        }
    }
    return true;
}

bool SegmentListCursor::load(size_t b, bool counts)
{
    // A block loaded with counts also serves a request without them, but not the reverse. The
    // position of find is kept.
    if (b == loaded_block_ && (loaded_counts_ || !counts))
        return true;
    loaded_.clear();
    // Marked as not loaded until all has succeeded, so that a failed block is not taken for a
    // loaded one by the next call.
    loaded_block_ = SIZE_MAX;
    at_ = 0;
    if (b >= blocks_.size())
        return false;
    const SegmentCursorBlock& block = blocks_[b];
    if (block.list == list_count_)
        loaded_.assign(tail_, tail_ + tail_count_);
    else if (!lists_[block.list].read_block(block.index, &loaded_, counts))
        return false;
    /* A list's first block starts from 0: it must still lie past the list
     * before it. */
    if (b > 0 && !loaded_.empty() && loaded_.front().id <= blocks_[b - 1].last_id) {
        loaded_.clear();
        return false;
    }
    if (removed_ != nullptr && !removed_->empty()) {
        const guint64 low = loaded_.empty() ? 0 : loaded_.front().id;
        const auto first = std::lower_bound(removed_->begin(), removed_->end(), low);
        // When no removed identifier falls between the block's first and last, the search for each
        // document is spared.
        if (first != removed_->end() && *first <= block.last_id)
            loaded_.erase(std::remove_if(loaded_.begin(), loaded_.end(),
                                         [this](const SegmentDocument& d) {
                                             return std::binary_search(removed_->begin(), removed_->end(), d.id);
                                         }),
                          loaded_.end());
    }
    loaded_block_ = b;
    // Tail documents are copied whole, so they have their counts even if none were asked for.
    loaded_counts_ = counts || block.list == list_count_;
    return true;
}

// Searches the loaded block only, going on from the last position, which makes ascending requests
// cheap. Null means the identifier is absent or removed; a result points into the loaded block and
// holds until another load or reset.
const SegmentDocument* SegmentListCursor::find(guint64 id)
{
    // If the document before the position has identifier 50, a request for 50 or less starts again
    // from the front, while 51 goes on from here.
    if (at_ > 0 && (at_ > loaded_.size() || loaded_[at_ - 1].id >= id))
        at_ = 0; /* an earlier one than the last asked for */
    at_ = segment_gallop(loaded_, at_, id, [](const SegmentDocument& d) { return d.id; });
    return at_ < loaded_.size() && loaded_[at_].id == id ? &loaded_[at_] : nullptr;
}
