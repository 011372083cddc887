/* segment_test.cc: the segment format away from any store: varints, key
 * prefixes and meta records, blocks written and read back (against the
 * entries they were made from), damaged blocks, postings sorted from memory
 * and the merge of several segments' entries. */
#include "segment/segment.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <initializer_list>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using Entries = std::vector<std::pair<std::string, std::vector<guint64>>>;

// Pins the encoded size on both sides of each step: a byte carries seven bits, so 127 fits in one
// byte and 128 needs two, 16383 fits in two and 16384 needs three. A value with bit 63 set needs
// ten, since nine bytes hold only 63 bits.
TEST(SegmentVarint, RoundTripsAndRefusesTruncatedOrOverlongInput)
{
    const struct {
        guint64 value;
        size_t bytes;
    } cases[] = {{0, 1},       {127, 1},           {128, 2},  {16383, 2},
                 {16384, 3},   {G_MAXUINT32, 5},   {guint64(1) << 63, 10}, {G_MAXUINT64, 10}};
    for (const auto& c : cases) {
        std::string encoded;
        segment_put_varint(&encoded, c.value);
        EXPECT_EQ(encoded.size(), c.bytes) << c.value;
        const unsigned char* at = reinterpret_cast<const unsigned char*>(encoded.data());
        const unsigned char* end = at + encoded.size();
        guint64 decoded = 0;
        ASSERT_TRUE(segment_get_varint(&at, end, &decoded)) << c.value;
        EXPECT_EQ(decoded, c.value);
        EXPECT_EQ(at, end);

        /* Cut short by one byte, it does not decode. */
        at = reinterpret_cast<const unsigned char*>(encoded.data());
        // The earlier decode moved at to the end, hence its reset. What is missing is the byte
        // that ends the number; for 0 and 127 nothing remains, so this also covers empty input.
        EXPECT_FALSE(segment_get_varint(&at, end - 1, &decoded)) << c.value;
    }
    // Ten bytes that each announce another, then one that ends the number. The input is complete,
    // so it must be refused for its length: ten groups of seven bits already cover more than 64
    // bits.
    const unsigned char overlong[11] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
    const unsigned char* at = overlong;
    guint64 decoded = 0;
    EXPECT_FALSE(segment_get_varint(&at, overlong + sizeof overlong, &decoded));
}

TEST(SegmentKeys, PrefixIsBigEndianSoByteOrderIsNumberOrder)
{
    // Neighbours across a byte boundary show the order: 255 is 00 00 00 ff and 256 is 00 00 01 00,
    // which memcmp would rank the other way round if the low byte came first. 0x7fffffff and
    // 0x80000000 do the same for the top bit.
    const guint32 numbers[] = {0, 1, 255, 256, 0x01020304u, 0x7fffffffu, 0x80000000u, G_MAXUINT32};
    unsigned char previous[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < G_N_ELEMENTS(numbers); ++i) {
        unsigned char prefix[4];
        segment_prefix(numbers[i], prefix);
        EXPECT_EQ(segment_number(prefix), numbers[i]);
        if (i > 0) {
            EXPECT_LT(std::memcmp(previous, prefix, 4), 0) << numbers[i];
        }
        std::memcpy(previous, prefix, 4);
    }
    unsigned char prefix[4];
    segment_prefix(0x01020304u, prefix);
    EXPECT_EQ(prefix[0], 0x01);
    EXPECT_EQ(prefix[3], 0x04);
}

TEST(SegmentMetaRecord, RoundTripsAndSkipsOtherVersions)
{
    // Two of the values exceed 32 bits, so a field stored too narrow would not come back equal.
    const SegmentMeta m{7, 3, 123456789012ull, 17, 99999999999ull, 42};
    unsigned char record[kSegmentMetaBytes];
    segment_meta_encode(m, record);
    guint32 version = 0;
    // The version is the first four bytes, in the machine's own byte order; it is copied out
    // because a byte array need not be aligned for a guint32.
    std::memcpy(&version, record, 4);
    EXPECT_EQ(version, kSegmentVersion);

    SegmentMeta decoded{};
    ASSERT_TRUE(segment_meta_decode(7, record, &decoded));
    EXPECT_EQ(decoded.number, 7u);
    EXPECT_EQ(decoded.level, m.level);
    EXPECT_EQ(decoded.postings, m.postings);
    EXPECT_EQ(decoded.first_id, m.first_id);
    EXPECT_EQ(decoded.last_id, m.last_id);
    EXPECT_EQ(decoded.dead, m.dead);

    // Only the version changes and the rest of the record stays good, so nothing else can cause
    // the refusal below.
    const guint32 other = kSegmentVersion + 1;
    std::memcpy(record, &other, 4);
    // Filled with distinct values to show that a refused decode leaves the caller's struct as it
    // was.
    SegmentMeta untouched{1, 2, 3, 4, 5, 6};
    EXPECT_FALSE(segment_meta_decode(7, record, &untouched));
    EXPECT_EQ(untouched.number, 1u);
    EXPECT_EQ(untouched.dead, 6u);
}

/* Every entry of the blocks, in order, as the decoder reads them; fails the
 * test on a block that does not decode. */
Entries read_blocks(const std::vector<std::pair<std::string, std::string>>& blocks)
{
    Entries read;
    SegmentBlockDecoder decoder;
    for (const auto& [first_key, record] : blocks) {
        EXPECT_TRUE(decoder.load(record.data(), record.size()));
        bool first = true;
        int r;
        // next gives 1 for an entry, 0 at the end of the block and -1 for damage. The loop stops
        // on both of the last two, so the check after it tells them apart.
        while ((r = decoder.next()) == 1) {
            if (first) {
                // The key kept beside a record must be the first one inside it, or a search by
                // first key would pick the wrong block.
                EXPECT_EQ(decoder.key(), first_key);
            }
            first = false;
            read.emplace_back(decoder.key(), decoder.ids());
        }
        EXPECT_EQ(r, 0);
    }
    return read;
}

/* Keys that share long prefixes (front coding), many identifiers each, to
 * fill several blocks. */
Entries generated_entries(size_t count)
{
    std::mt19937 random(35);
    // The set drops repeats and yields the keys in byte order. The words and numbers make 8 * 8 *
    // 5000 = 320000 different keys; a larger count would keep the loop below running for ever.
    std::set<std::string> keys;
    const char* words[] = {"etxe", "etxea", "etxean", "mendi", "mendira", "itsaso", "a", ""};
    while (keys.size() < count) {
        std::string key = words[random() % G_N_ELEMENTS(words)];
        key += ' ';
        key += words[random() % G_N_ELEMENTS(words)];
        key += std::to_string(random() % 5000);
        keys.insert(key);
    }
    Entries entries;
    for (const std::string& key : keys) {
        std::vector<guint64> ids;
        guint64 id = random() % 3 + 1;
        // One to 40 identifiers, each at least 1 above the last because the step is added after
        // the push, so a list ascends strictly from a start of 1 to 3.
        for (size_t n = random() % 40 + 1; n > 0; --n, id += random() % 1000 + 1)
            ids.push_back(id);
        entries.emplace_back(key, ids);
    }
    return entries;
}

TEST(SegmentBlocks, WrittenEntriesReadBackAcrossBlocks)
{
    const Entries entries = generated_entries(6000);
    SegmentBlockBuilder builder;
    // Opposite extremes, so that the first entry replaces both.
    guint64 postings = 0, first = G_MAXUINT64, last = 0;
    for (const auto& [key, ids] : entries) {
        ASSERT_EQ(builder.add(key, ids), 0);
        postings += ids.size();
        first = std::min(first, ids.front());
        last = std::max(last, ids.back());
    }
    // It sorts after every generated key, so its absence from the blocks read back is due to its
    // empty list and not to its place.
    ASSERT_EQ(builder.add("zzz", {}), 0); /* a key without identifiers is left out */
    // The last block is rarely full, so it has to be closed by hand before blocks() is compared
    // with the entries.
    ASSERT_EQ(builder.close_block(), 0);
    ASSERT_GT(builder.blocks().size(), 2u);
    EXPECT_EQ(read_blocks(builder.blocks()), entries);
    EXPECT_EQ(builder.postings(), postings);
    EXPECT_EQ(builder.first_id(), first);
    EXPECT_EQ(builder.last_id(), last);

    size_t bytes = 0;
    // blocks_bytes counts first keys and compressed records, whereas the length in a record's
    // first four bytes is that of the raw entries. An entry here takes about 100 bytes at most, so
    // the allowance of 4096 is ample.
    for (const auto& [first_key, record] : builder.blocks()) {
        bytes += first_key.size() + record.size();
        guint32 raw = 0;
        std::memcpy(&raw, record.data(), 4);
        /* A block closes once it reaches its size, so none is much larger. */
        EXPECT_LT(raw, kSegmentBlockBytes + 4096);
    }
    EXPECT_EQ(builder.blocks_bytes(), bytes);
    // Widens the identifier range beyond what was added, here to the full range of guint64.
    builder.cover(0, G_MAXUINT64);
    EXPECT_EQ(builder.first_id(), 0u);
    EXPECT_EQ(builder.last_id(), G_MAXUINT64);
    builder.forget_blocks();
    EXPECT_TRUE(builder.blocks().empty());
    EXPECT_EQ(builder.blocks_bytes(), 0u);
}

/* A block record of raw entry bytes, compressed as the builder does. */
std::string block_record(const std::string& raw)
{
    // compress2 takes the room available in this variable and leaves the bytes used in it, which
    // is why the record is resized afterwards.
    uLongf compressed = compressBound(raw.size());
    std::string record(4 + compressed, '\0');
    const guint32 length = static_cast<guint32>(raw.size());
    std::memcpy(record.data(), &length, 4);
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(record.data() + 4), &compressed,
                        reinterpret_cast<const Bytef*>(raw.data()), raw.size(), Z_DEFAULT_COMPRESSION),
              Z_OK);
    record.resize(4 + compressed);
    return record;
}

// Joined with literal key bytes, this spells out entries by hand, including ones the builder would
// not write.
std::string varints(std::initializer_list<guint64> values)
{
    std::string out;
    for (guint64 v : values)
        segment_put_varint(&out, v);
    return out;
}

// Damage is caught at two stages: load refuses a record whose length or stream is wrong, and next
// refuses entries that inflate well but make no sense.
TEST(SegmentBlocks, DamagedRecordsAndEntriesAreRefused)
{
    SegmentBlockBuilder builder;
    ASSERT_EQ(builder.add("etxe", {3, 9}), 0);
    ASSERT_EQ(builder.close_block(), 0);
    const std::string good = builder.blocks().front().second;

    std::string wrong_length = good;
    // The one entry takes nine raw bytes: 0 shared, 4 more, the four letters, count 2, then 3 and
    // the difference 6. The stream itself stays intact.
    const guint32 longer = 1000;
    std::memcpy(wrong_length.data(), &longer, 4);
    std::string claims_too_much = good;
    const guint32 most = 0xfffffff0u;
    std::memcpy(claims_too_much.data(), &most, 4);
    std::string not_zlib = good;
    // Byte 5 is the second of the zlib header, after the four length bytes. The two header bytes
    // must form a multiple of 31, which flipping these four bits breaks.
    not_zlib[5] = static_cast<char>(not_zlib[5] ^ 0x55);
    const struct {
        const char* what;
        std::string record;
    } refused[] = {{"shorter than its length", good.substr(0, 3)},
                   {"length it does not have", wrong_length},
                   {"more than its stream could inflate to", claims_too_much},
                   {"not a zlib stream", not_zlib},
                   {"cut short", good.substr(0, good.size() - 2)}};
    for (const auto& c : refused) {
        SegmentBlockDecoder decoder;
        // A good block goes in first to show what a refusal leaves behind: a record under four
        // bytes leaves its entry readable, so next gives 1, while the other refusals leave nothing
        // and next gives 0.
        ASSERT_TRUE(decoder.load(good.data(), good.size()));
        EXPECT_FALSE(decoder.load(c.record.data(), c.record.size())) << c.what;
        /* Nothing of the good block is left to read after a refused one. */
        EXPECT_EQ(decoder.next(), c.record.size() < 4 ? 1 : 0) << c.what;
    }

    /* Entries: shared prefix, rest length, rest, count, differences. */
    const struct {
        const char* what;
        // Each is a first entry, so the previous key is empty and sharing 2 bytes is impossible.
        // In the repeated case the count is 2, the first identifier 4 and the next 4 + 0.
        std::string raw;
    } damaged[] = {
        {"shares more than the previous key", varints({2, 1}) + "a" + varints({1, 1})},
        {"rest past the block", varints({0, 9}) + "ab"},
        {"no identifiers", varints({0, 1}) + "a" + varints({0})},
        {"more identifiers than bytes", varints({0, 1}) + "a" + varints({5, 1})},
        {"identifier repeated", varints({0, 1}) + "a" + varints({2, 4, 0})},
        {"count cut off", varints({0, 1}) + "a"},
    };
    for (const auto& c : damaged) {
        const std::string record = block_record(c.raw);
        SegmentBlockDecoder decoder;
        // Length and stream are right here, so load accepts the record; only next looks into the
        // entries.
        ASSERT_TRUE(decoder.load(record.data(), record.size())) << c.what;
        EXPECT_EQ(decoder.next(), -1) << c.what;
    }
}

TEST(SegmentPostings, SortedByKeyThenIdentifierWithoutRepeats)
{
    /* Keys alike in their first 8 bytes, keys with zero bytes (their prefix
     * equals that of the shorter key), and repeated postings. */
    const std::string keys[] = {"abcdefghij", "abcdefgh",        "abcdefghi", std::string("ab\0", 3),
                                "ab",         std::string("ab\0\0x", 5), "\xff\xfe", "",
                                "b"};
    std::mt19937 random(5);
    std::vector<SegmentPosting> postings;
    std::map<std::string, std::set<guint64>> expected;
    for (int i = 0; i < 400; ++i) {
        const std::string& key = keys[random() % G_N_ELEMENTS(keys)];
        // 400 draws from 9 keys times 30 identifiers, 270 pairs, so repeats are certain.
        const guint64 id = random() % 30 + 1;
        postings.push_back(segment_posting(key, id));
        // Serves as the reference order: std::string compares bytes as unsigned, which puts the
        // key starting with 0xff last, and the set removes repeats.
        expected[key].insert(id);
    }
    Entries got;
    ASSERT_EQ(segment_add_sorted(&postings,
                                 [&got](std::string_view key, const std::vector<guint64>& ids) {
                                     got.emplace_back(std::string(key), ids);
                                     return 0;
                                 }),
              0);
    Entries want;
    for (const auto& [key, ids] : expected)
        want.emplace_back(key, std::vector<guint64>(ids.begin(), ids.end()));
    EXPECT_EQ(got, want);

    // A nonzero result from the callback must end the walk at once and come back unchanged: the
    // second key returns 77 and no third call follows.
    int calls = 0;
    EXPECT_EQ(segment_add_sorted(&postings,
                                 [&calls](std::string_view, const std::vector<guint64>&) { return ++calls == 2 ? 77 : 0; }),
              77);
    EXPECT_EQ(calls, 2);
}

/* A segment's entries from a table, as the merge reads a stored one. */
class TableReader {
public:
    // The default of -1 never fails, since next raises the position to 0 before comparing it.
    TableReader(Entries entries, int fail_at = -1) : entries_(std::move(entries)), fail_at_(fail_at) {}
    int next()
    {
        // The position starts before the first entry, so key and ids may be used only after next
        // has returned 1.
        ++at_;
        if (at_ == fail_at_)
            return 99;
        return at_ < static_cast<int>(entries_.size()) ? 1 : 0;
    }
    const std::string& key() const { return entries_[at_].first; }
    const std::vector<guint64>& ids() const { return entries_[at_].second; }

private:
    Entries entries_;
    int fail_at_;
    int at_ = -1;
};

TEST(SegmentMerge, JoinsKeysKeepsLiveIdentifiersAndCountsWhatItRead)
{
    // The identifiers of the older table all lie below those of the newer, and the readers are
    // passed in that order, so joining the lists of a shared key keeps them ascending: c gives 3,
    // then 11 and 12.
    TableReader older({{"a", {1, 2}}, {"c", {3}}, {"d", {2, 4}}, {"e", {4}}});
    TableReader newer({{"b", {10}}, {"c", {11, 12}}, {"d", {13}}});
    // A segment without entries ends at its first next and must not disturb the others.
    TableReader empty({});
    // Takes one identifier from c and two from d, one in each table, and the only one of e.
    const std::set<guint64> removed = {4, 11, 13};
    Entries got;
    guint64 input = 0;
    ASSERT_EQ(segment_merge_entries(
                  std::vector<TableReader*>{&older, &empty, &newer},
                  [&removed](guint64 id, bool* live) {
                      *live = removed.count(id) == 0;
                      return 0;
                  },
                  [&got](std::string_view key, const std::vector<guint64>& ids) {
                      got.emplace_back(std::string(key), ids);
                      return 0;
                  },
                  &input),
              0);
    /* A key whose documents are all removed is passed on empty: the writer leaves it out. */
    const Entries want = {{"a", {1, 2}}, {"b", {10}}, {"c", {3, 12}}, {"d", {2}}, {"e", {}}};
    EXPECT_EQ(got, want);
    // Counts what was read, removed identifiers included: 6 from the older table and 4 from the
    // newer.
    EXPECT_EQ(input, 10u);
}

// Each block makes a different step fail with its own code, which the merge must return as it is:
// a reader's first next, a later next, the check for live identifiers, and the callback that takes
// the merged entries.
TEST(SegmentMerge, StopsAtTheFirstFailure)
{
    auto keep = [](guint64, bool* live) {
        *live = true;
        return 0;
    };
    auto ignore = [](std::string_view, const std::vector<guint64>&) { return 0; };
    guint64 input = 0;
    {
        TableReader fails_first({{"a", {1}}}, 0);
        EXPECT_EQ(segment_merge_entries(std::vector<TableReader*>{&fails_first}, keep, ignore, &input), 99);
    }
    {
        TableReader fails_later({{"a", {1}}, {"b", {2}}}, 1);
        // Position 1 is the second call of next, so the failure comes after entry a has been read.
        EXPECT_EQ(segment_merge_entries(std::vector<TableReader*>{&fails_later}, keep, ignore, &input), 99);
    }
    {
        TableReader reader({{"a", {1}}, {"b", {2}}});
        EXPECT_EQ(segment_merge_entries(
                      std::vector<TableReader*>{&reader}, [](guint64, bool*) { return 5; }, ignore, &input),
                  5);
    }
    {
        TableReader reader({{"a", {1}}, {"b", {2}}});
        int added = 0;
        EXPECT_EQ(segment_merge_entries(
                      std::vector<TableReader*>{&reader}, keep,
                      [&added](std::string_view, const std::vector<guint64>&) { return ++added == 1 ? 6 : 0; },
                      &input),
                  6);
        // The callback would accept a second key, so a count of 1 proves that b was never passed
        // on after the failure.
        EXPECT_EQ(added, 1);
    }
}

} // namespace
