/* segment_postings_test.cc: posting list records with counts away from any
 * store: written and read back whole and block by block (against the
 * documents they were made from), the skip entries' bounds, and records
 * that do not decode. */
#include "segment/segment_postings.h"
#include "segment/segment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

bool same(const SegmentDocument& a, const SegmentDocument& b)
{
    return a.id == b.id && a.body == b.body && a.title == b.title && a.length == b.length;
}

std::vector<SegmentDocument> random_documents(size_t count, unsigned seed)
{
    std::mt19937_64 random(seed);
    std::vector<SegmentDocument> documents;
    guint64 id = 0;
    for (size_t i = 0; i < count; ++i) {
        /* Gaps from 1 to past a varint's first byte, and now and then past
         * 32 bits. */
        id += 1 + random() % (i % 97 == 0 ? (guint64{1} << 33) : 300);
        documents.push_back(SegmentDocument{id, static_cast<guint32>(random() % 3 == 0 ? 0 : random() % 400),
                                            static_cast<guint32>(random() % 5), static_cast<guint32>(random() % 100000)});
    }
    return documents;
}

TEST(SegmentList, ReadsBackWhatItWasMadeOfInBlocksOfAHundredAndTwentyEight)
{
    for (size_t count : {size_t{1}, size_t{127}, size_t{128}, size_t{129}, size_t{1000}}) {
        SCOPED_TRACE(count);
        const std::vector<SegmentDocument> documents = random_documents(count, static_cast<unsigned>(count));
        SegmentListBuilder builder;
        for (const SegmentDocument& d : documents)
            ASSERT_TRUE(builder.add(d));
        const std::string record = builder.finish();
        EXPECT_TRUE(builder.empty());

        SegmentListReader reader;
        ASSERT_TRUE(reader.open(record.data(), record.size()));
        EXPECT_EQ(reader.documents(), count);
        ASSERT_EQ(reader.blocks().size(), (count + kSegmentListBlockDocuments - 1) / kSegmentListBlockDocuments);
        std::vector<SegmentDocument> read;
        ASSERT_TRUE(reader.read_all(&read));
        ASSERT_EQ(read.size(), count);
        for (size_t i = 0; i < count; ++i)
            ASSERT_TRUE(same(read[i], documents[i])) << i;

        /* Each block alone, with the bounds its skip entry gives. */
        for (size_t b = 0; b < reader.blocks().size(); ++b) {
            std::vector<SegmentDocument> block;
            ASSERT_TRUE(reader.read_block(b, &block));
            const SegmentListBlock& skip = reader.blocks()[b];
            EXPECT_EQ(block.back().id, skip.last_id);
            for (size_t i = 0; i < block.size(); ++i) {
                ASSERT_TRUE(same(block[i], documents[b * kSegmentListBlockDocuments + i]));
                EXPECT_LE(block[i].body, skip.max_body);
                EXPECT_LE(block[i].title, skip.max_title);
                EXPECT_GE(block[i].length, skip.min_length);
            }
        }
    }
}

TEST(SegmentList, RefusesIdentifiersThatDoNotAscend)
{
    SegmentListBuilder builder;
    EXPECT_FALSE(builder.add(SegmentDocument{0, 1, 0, 1})) << "no document has identifier 0";
    ASSERT_TRUE(builder.add(SegmentDocument{5, 1, 0, 1}));
    EXPECT_FALSE(builder.add(SegmentDocument{5, 2, 0, 1}));
    EXPECT_FALSE(builder.add(SegmentDocument{4, 2, 0, 1}));
    EXPECT_EQ(builder.documents(), 1u);
}

TEST(SegmentList, RecordsThatDoNotDecodeAreRefused)
{
    SegmentListBuilder builder;
    for (const SegmentDocument& d : random_documents(300, 7))
        builder.add(d);
    const std::string record = builder.finish();

    SegmentListReader reader;
    /* Cut anywhere, a record is refused, at the open or at the read. */
    for (size_t cut = 0; cut < record.size(); cut += 7) {
        std::vector<SegmentDocument> read;
        const bool opened = reader.open(record.data(), cut);
        EXPECT_FALSE(opened && reader.read_all(&read) && read.size() == 300) << cut;
    }
    /* More documents claimed than the blocks can hold. */
    std::string claims;
    segment_put_varint(&claims, 1000);
    segment_put_varint(&claims, 1);
    EXPECT_FALSE(reader.open(claims.data(), claims.size()));
    /* A byte changed in a block's identifiers: the block's last identifier
     * no longer matches its skip entry, or a difference is 0. */
    ASSERT_TRUE(reader.open(record.data(), record.size()));
    const size_t at = reader.blocks()[1].offset;
    for (unsigned char byte : {0x00, 0x7f}) {
        std::string damaged = record;
        damaged[at] = static_cast<char>(byte);
        std::vector<SegmentDocument> read;
        SegmentListReader damaged_reader;
        ASSERT_TRUE(damaged_reader.open(damaged.data(), damaged.size()));
        EXPECT_FALSE(damaged_reader.read_block(1, &read)) << int{byte};
        EXPECT_TRUE(read.empty()) << "a refused block adds nothing";
    }
    std::vector<SegmentDocument> read;
    EXPECT_FALSE(reader.read_block(reader.blocks().size(), &read)) << "past the last block";
}

} // namespace

namespace {

/* The documents of several lists and a tail, as one cursor walks them,
 * and identifiers taken as removed. */
struct CursorCase {
    std::vector<std::string> records;
    std::vector<SegmentListReader> readers;
    std::vector<SegmentDocument> tail;
    std::vector<SegmentDocument> all; /* lists then tail */
    std::vector<guint64> removed;

    CursorCase(const std::vector<size_t>& counts, size_t tail_count)
    {
        const std::vector<SegmentDocument> documents =
            random_documents(std::accumulate(counts.begin(), counts.end(), tail_count), 35);
        size_t at = 0;
        for (size_t count : counts) {
            SegmentListBuilder builder;
            for (size_t i = 0; i < count; ++i)
                EXPECT_TRUE(builder.add(documents[at++]));
            records.push_back(builder.finish());
        }
        tail.assign(documents.begin() + static_cast<std::ptrdiff_t>(at), documents.end());
        all = documents;
        /* Held ones, and mostly ones between the held. */
        for (size_t i = 3; i < all.size(); i += 41) {
            removed.push_back(all[i].id);
            removed.push_back(all[i].id + 1);
        }
        std::sort(removed.begin(), removed.end());
        removed.erase(std::unique(removed.begin(), removed.end()), removed.end());
        readers.resize(records.size());
        for (size_t r = 0; r < records.size(); ++r)
            EXPECT_TRUE(readers[r].open(records[r].data(), records[r].size()));
    }

    bool is_removed(guint64 id) const { return std::binary_search(removed.begin(), removed.end(), id); }
};

} // namespace

TEST(SegmentListCursor, WalksListsAndTailBlockByBlockWithoutRemovedDocuments)
{
    for (const auto& [counts, tail] : std::vector<std::pair<std::vector<size_t>, size_t>>{
             {{1000}, 0}, {{128, 300, 5}, 17}, {{}, 40}, {{129}, 1}}) {
        SCOPED_TRACE(std::to_string(counts.size()) + " lists, tail " + std::to_string(tail));
        CursorCase c(counts, tail);
        SegmentListCursor cursor;
        cursor.reset(c.readers.data(), c.readers.size(), c.tail.data(), c.tail.size(), &c.removed);
        EXPECT_EQ(cursor.filed(), c.all.size());
        guint64 live = 0;
        ASSERT_TRUE(cursor.live_documents(&live));
        std::vector<SegmentDocument> expected;
        for (const SegmentDocument& d : c.all)
            if (!c.is_removed(d.id))
                expected.push_back(d);
        EXPECT_EQ(live, expected.size());
        ASSERT_LT(live, c.all.size()) << "some removed identifiers are held";

        /* Whole blocks in order, with counts, within their bounds. */
        std::vector<SegmentDocument> walked;
        for (size_t b = 0; b < cursor.blocks().size(); ++b) {
            ASSERT_TRUE(cursor.load(b, true));
            const SegmentCursorBlock& block = cursor.blocks()[b];
            for (const SegmentDocument& d : cursor.loaded()) {
                EXPECT_LE(d.id, block.last_id);
                EXPECT_LE(d.body, block.max_body);
                EXPECT_LE(d.title, block.max_title);
                EXPECT_GE(d.length, block.min_length);
                walked.push_back(d);
            }
        }
        ASSERT_EQ(walked.size(), expected.size());
        for (size_t i = 0; i < walked.size(); ++i)
            ASSERT_TRUE(same(walked[i], expected[i])) << i;

        /* Every filed identifier and the one past it, looked up through
         * the block that holds it, identifiers only; then backwards. */
        size_t block = 0;
        for (const SegmentDocument& d : c.all) {
            block = cursor.seek_block(block, d.id);
            ASSERT_LT(block, cursor.blocks().size());
            ASSERT_TRUE(cursor.load(block, false));
            const SegmentDocument* found = cursor.find(d.id);
            EXPECT_EQ(found != nullptr, !c.is_removed(d.id)) << d.id;
            if (found != nullptr) {
                EXPECT_EQ(found->id, d.id);
            }
            EXPECT_EQ(cursor.find(d.id + 1) != nullptr,
                      std::binary_search(walked.begin(), walked.end(), SegmentDocument{d.id + 1, 0, 0, 0},
                                         [](const SegmentDocument& a, const SegmentDocument& b) { return a.id < b.id; }));
        }
        EXPECT_EQ(cursor.seek_block(0, c.all.back().id + 1), cursor.blocks().size());
        ASSERT_TRUE(cursor.load(0, false));
        for (size_t i = std::min<size_t>(expected.size(), kSegmentListBlockDocuments); i-- > 0;)
            if (expected[i].id <= cursor.blocks()[0].last_id) {
                EXPECT_NE(cursor.find(expected[i].id), nullptr) << expected[i].id;
            }
    }
}

TEST(SegmentListCursor, ABlockThatDoesNotDecodeIsRefused)
{
    CursorCase c({300}, 0);
    c.records[0].back() = '\x80'; /* the last block's last varint runs past its end */
    ASSERT_TRUE(c.readers[0].open(c.records[0].data(), c.records[0].size()));
    SegmentListCursor cursor;
    cursor.reset(c.readers.data(), 1, nullptr, 0, nullptr);
    EXPECT_TRUE(cursor.load(0, true));
    EXPECT_FALSE(cursor.load(2, true));
    EXPECT_TRUE(cursor.loaded().empty());
    EXPECT_FALSE(cursor.load(3, false)) << "past the last block";
}

TEST(SegmentListCursor, ListsWhoseRangesOverlapAreRefused)
{
    CursorCase c({200, 200}, 0);
    /* The second list again in first place: its first block starts below
     * where the list before it ends. */
    std::vector<SegmentListReader> swapped{c.readers[1], c.readers[0]};
    SegmentListCursor cursor;
    cursor.reset(swapped.data(), swapped.size(), nullptr, 0, nullptr);
    ASSERT_EQ(cursor.blocks().size(), 4u);
    EXPECT_TRUE(cursor.load(0, false));
    EXPECT_TRUE(cursor.load(1, false));
    EXPECT_FALSE(cursor.load(2, false));
}
