/* segment_postings_test.cc: posting list records with counts away from any
 * store: written and read back whole and block by block (against the
 * documents they were made from), the skip entries' bounds, and records
 * that do not decode. */
#include "segment/segment_postings.h"
#include "segment/segment.h"

#include <gtest/gtest.h>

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
