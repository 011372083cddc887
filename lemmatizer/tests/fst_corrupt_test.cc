/* fst_corrupt_test.cc: damaged transducer files. Every truncation, random bytes
 * behind a valid marker, single-byte damage anywhere and out-of-range fields:
 * the load yields a null handle or a transducer that looks words up safely. */
#include "lemmatizer/fst_engine.h"
#include "fst_test_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

using fst_test::compile_att;
using fst_test::key_of;
using fst_test::TempFile;

// Two entry arcs on different inputs, a multi-character tag and a final state.
const char kSmallAtt[] =
    "0\t1\tw\t/\n0\t1\tv\t/\n1\t2\t@0@\ta\n2\t3\t@0@\t+tag\n3\t0.5\n"
    "0\t4\tch\t/\n4\t2\t@0@\tb\n";

// Reads four bytes as a little-endian number, highest byte first: 01 02 00 00 gives 0x0201, or
// 513. The uint8_t cast stops a byte of 0x80 or more from being sign-extended over the bits
// already gathered.
uint32_t get_u32(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = v << 8 | uint8_t(bytes[at + i]);
    return v;
}

// The inverse of get_u32. It overwrites in place, so the file keeps its length and a refusal comes
// from the field's value, not from a size mismatch.
void put_u32(std::string& bytes, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) bytes[at + i] = char(v >> (8 * i) & 0xff);
}

// Stores the bit pattern of the float, so NaN and the infinities reach the file unchanged.
void put_f32(std::string& bytes, size_t at, float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    put_u32(bytes, at, bits);
}

// Where the arrays of a transducer file start.
struct Layout {
    uint32_t symbols, name_units, states, arcs;
    size_t name_offsets, names, first_arc, final_weight, arc_records;

    // Each array starts where the one before it ends. Names are two-byte units padded to a
    // multiple of four: 5 units take 10 bytes and fill 12. The name offsets and first arcs have
    // one entry more than there are symbols or states, which closes the last range.
    explicit Layout(const std::string& b)
        : symbols(get_u32(b, 32)), name_units(get_u32(b, 36)), states(get_u32(b, 40)), arcs(get_u32(b, 44)) {
        name_offsets = FST_HEADER_SIZE;
        names = name_offsets + 4 * (symbols + 1);
        first_arc = names + (2 * name_units + 3) / 4 * 4;
        final_weight = first_arc + 4 * (states + 1);
        arc_records = final_weight + 4 * states;
    }
};

class FstCorrupt : public ::testing::Test {
protected:
    // The engine must be initialised before a load. A failed compile gives an empty string, which
    // the size check catches before any test cuts or patches it.
    void SetUp() override {
        lemmatizer_init();
        valid_ = compile_att(kSmallAtt, true);
        ASSERT_GT(valid_.size(), size_t(FST_HEADER_SIZE));
    }

    // Loads bytes; when the load succeeds, the transducer must answer lookups.
    int load(const std::string& bytes) {
        TempFile file;
        EXPECT_TRUE(file.write(bytes));
        Lemmatizer* handle = nullptr;
        int code = lemmatizer_load(&handle, file.path());
        EXPECT_EQ(handle != nullptr, code == LEMMATIZER_OK);
        if (handle != nullptr) {
            // Besides the three words that the transducer reads, these try a bare prefix of "ch",
            // the empty word, input left over after a final state, and a byte that is not UTF-8. A
            // word without an analysis still has a key, so null would be wrong for each of them.
            for (const char* word : {"w", "v", "ch", "c", "", "wv", "\xff"}) EXPECT_NE(key_of(handle, word), "<null>");
            lemmatizer_free(handle);
        }
        return code;
    }

    std::string valid_;
};

// Guards the other tests: if the base file did not load, their refusals would prove nothing. "w"
// runs through states 0, 1, 2 and 3 and gives "/a+tag", hence the key "a+"; "ch" joins that path
// at state 2 with "/b".
TEST_F(FstCorrupt, TheUndamagedFileLoads) {
    TempFile file;
    ASSERT_TRUE(file.write(valid_));
    Lemmatizer* handle = lemmatizer_create(file.path());
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(key_of(handle, "w"), "a+");
    EXPECT_EQ(key_of(handle, "ch"), "b+");
    lemmatizer_free(handle);
}

TEST_F(FstCorrupt, EveryTruncationIsRefused) {
    for (size_t length = 0; length < valid_.size(); length++) {
        // The marker starts at offset 10 and takes 17 letters and a zero byte, so it is complete
        // at 10 + 18 = 28 bytes. Shorter files fail the marker check, longer ones the load itself.
        int expected = length < 28 ? LEMMATIZER_BAD_HEADER : LEMMATIZER_LOAD_FAILED;
        EXPECT_EQ(load(valid_.substr(0, length)), expected) << "length " << length;
    }
}

TEST_F(FstCorrupt, TrailingBytesAreRefused) {
    EXPECT_EQ(load(valid_ + std::string(1, '\0')), LEMMATIZER_LOAD_FAILED);
    // Four bytes keep the length a multiple of four, so a check of alignment alone would miss
    // them.
    EXPECT_EQ(load(valid_ + std::string(4, '\0')), LEMMATIZER_LOAD_FAILED);
}

TEST_F(FstCorrupt, RandomBytesAfterTheMarkerAreRefused) {
    // A fixed seed repeats the same files on each run, so a reported trial number can be
    // reproduced.
    std::mt19937 random(20261216);
    for (int trial = 0; trial < 300; trial++) {
        std::string bytes = valid_.substr(0, 28);
        size_t length = random() % 700;
        for (size_t i = 0; i < length; i++) bytes.push_back(char(random() & 0xff));
        EXPECT_EQ(load(bytes), LEMMATIZER_LOAD_FAILED) << "trial " << trial;
    }
}

TEST_F(FstCorrupt, RandomBodiesBehindAValidHeaderAreSafe) {
    // Counts and sizes right, contents random: most fail a check, none may crash.
    std::mt19937 random(7);
    for (int trial = 0; trial < 300; trial++) {
        std::string bytes = valid_;
        for (size_t i = FST_HEADER_SIZE; i < bytes.size(); i++) bytes[i] = char(random() & 0xff);
        // The result code is left open, as random contents may happen to be valid; load itself
        // checks that the code and the handle agree and that lookups work.
        load(bytes);
    }
}

TEST_F(FstCorrupt, EverySingleByteDamageIsSafe) {
    for (size_t at = 0; at < valid_.size(); at++) {
        for (unsigned char value : {0x00, 0x01, 0x80, 0xff}) {
            std::string bytes = valid_;
            // Without the cast, a signed char of 0x80 would compare as -128 and not match 128.
            if (uint8_t(bytes[at]) == value) continue;
            bytes[at] = char(value);
            load(bytes);
        }
    }
}

struct FieldCase {
    const char* what;
    void (*damage)(std::string& bytes, const Layout& l);
};

TEST_F(FstCorrupt, OutOfRangeFieldsAreRefused) {
    const FieldCase cases[] = {
        {"version", [](std::string& b, const Layout&) { put_u32(b, 28, 2); }},
        {"reserved", [](std::string& b, const Layout&) { put_u32(b, 52, 1); }},
        {"no symbols", [](std::string& b, const Layout&) { put_u32(b, 32, 0); }},
        {"no states", [](std::string& b, const Layout&) { put_u32(b, 40, 0); }},
        {"huge counts", [](std::string& b, const Layout&) { put_u32(b, 44, 0xffffffffu); }},
        {"start state", [](std::string& b, const Layout& l) { put_u32(b, 48, l.states); }},
        {"epsilon with a name", [](std::string& b, const Layout& l) { put_u32(b, l.name_offsets + 4, 1); }},
        {"name offsets out of order",
         [](std::string& b, const Layout& l) { put_u32(b, l.name_offsets + 8, get_u32(b, l.name_offsets + 12)); }},
        {"name offsets past the names",
         [](std::string& b, const Layout& l) { put_u32(b, l.name_offsets + 4 * l.symbols, l.name_units + 1); }},
        {"first arc not zero", [](std::string& b, const Layout& l) { put_u32(b, l.first_arc, 1); }},
        {"first arcs past the arcs",
         [](std::string& b, const Layout& l) { put_u32(b, l.first_arc + 4, l.arcs + 1); }},
        {"NaN final weight",
         [](std::string& b, const Layout& l) {
             // Comparisons with NaN are false, so a plain range test can let it through.
             put_f32(b, l.final_weight, std::numeric_limits<float>::quiet_NaN());
         }},
        {"negative infinite final weight",
         [](std::string& b, const Layout& l) {
             put_f32(b, l.final_weight, -std::numeric_limits<float>::infinity());
         }},
        {"arc target", [](std::string& b, const Layout& l) { put_u32(b, l.arc_records, l.states); }},
        {"arc input symbol",
         [](std::string& b, const Layout& l) {
             // Symbol numbers are 16 bits wide, low byte first, and run from 0 to symbols - 1, so
             // the count itself is the first one out of range.
             b[l.arc_records + 4] = char(l.symbols & 0xff);
             b[l.arc_records + 5] = char(l.symbols >> 8);
         }},
        {"arc output symbol",
         [](std::string& b, const Layout& l) {
             b[l.arc_records + 6] = char(l.symbols & 0xff);
             b[l.arc_records + 7] = char(l.symbols >> 8);
         }},
        {"arc weight", [](std::string& b, const Layout& l) {
             put_f32(b, l.arc_records + 8, std::numeric_limits<float>::infinity());
         }},
        {"arcs not ordered by input",
         [](std::string& b, const Layout& l) {
             // The start state's first two arcs read different symbols.
             std::string first = b.substr(l.arc_records + 4, 2);
             // An arc record is 12 bytes: target at 0, input at 4, output at 6, weight at 8. The
             // second arc's input is therefore at 12 + 4 = 16. Only the inputs change places.
             b.replace(l.arc_records + 4, 2, b.substr(l.arc_records + 16, 2));
             b.replace(l.arc_records + 16, 2, first);
         }},
    };
    // Offsets come from the undamaged file, so a case that alters a count does not shift the
    // positions.
    Layout layout(valid_);
    ASSERT_GE(get_u32(valid_, layout.first_arc + 4), 2u);  // the start state has two arcs
    // With equal inputs the swap in the last case would change nothing and the file would still
    // load.
    ASSERT_NE(valid_.substr(layout.arc_records + 4, 2), valid_.substr(layout.arc_records + 16, 2));
    for (const FieldCase& c : cases) {
        std::string bytes = valid_;
        c.damage(bytes, layout);
        EXPECT_EQ(load(bytes), LEMMATIZER_LOAD_FAILED) << c.what;
    }
}

}  // namespace
