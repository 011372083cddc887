/* fst_image_test.cc: the prepared transducer image that the library carries and
 * views in place. It must give the keys of the transducer file it was prepared
 * from, byte for byte, and a damaged image must be refused with a result code
 * (or, where the damage is harmless, look words up safely), never crash. */
#include "fst_test_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using fst_test::analyses_of;
using fst_test::compile_att;
using fst_test::key_of;
using fst_test::MappedLemmatizer;
using fst_test::prepared_image;
using fst_test::TempFile;

// Every word of the texts under samples/ and, when it lies beside the
// checkout, of the Basque treebank, each also in capitals.
std::vector<std::string> basque_words() {
    // The set drops repeated words and sorts the rest, so the result does not depend on the
    // unspecified order in which the directory iterator yields the files.
    std::set<std::string> words;
    auto add_words_of = [&words](const std::string& text) {
        std::string word;
        // The added space ends a word that runs up to the last byte of the text; without it that
        // word would never be inserted.
        for (char c : text + " ") {
            const unsigned char u = static_cast<unsigned char>(c);
            // Bytes from 0x80 up are parts of multi-byte UTF-8 characters; keeping them leaves a
            // word with a letter such as ñ in one piece.
            if (g_ascii_isalnum(c) || c == '-' || u >= 0x80) {
                word += c;
            } else if (!word.empty()) {
                words.insert(word);
                word.clear();
            }
        }
    };
    for (const auto& entry : std::filesystem::directory_iterator(LORVI_SOURCE_DIR "/samples")) {
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        add_words_of(text.str());
    }
    // The treebank is optional: when the file cannot be opened, getline fails at once and the loop
    // adds nothing. A missing samples directory, by contrast, makes the iterator above throw.
    std::ifstream treebank(LORVI_SOURCE_DIR "/../shared/data/ud-basque-bdt-dev/eu_bdt-ud-dev.conllu");
    for (std::string line; std::getline(treebank, line);) {
        if (line.empty() || line[0] == '#') continue;
        // The word form is the second CoNLL-U column, between the first two tabs. For "1", tab,
        // "Etxean", tab, the tabs are at 1 and 8, so substr(2, 6) gives "Etxean". A line with
        // fewer than two tabs leaves next at npos and is skipped.
        const size_t tab = line.find('\t');
        const size_t next = tab == std::string::npos ? tab : line.find('\t', tab + 1);
        if (next != std::string::npos) add_words_of(line.substr(tab + 1, next - tab - 1));
    }
    std::vector<std::string> list(words.begin(), words.end());
    // The loop runs over a copy because push_back may reallocate list and invalidate its
    // iterators.
    for (const std::string& word : std::vector<std::string>(list)) {
        std::string upper = word;
        // Changes ASCII letters alone, so the bytes of multi-byte characters stay intact and the
        // word remains valid UTF-8.
        for (char& c : upper) c = g_ascii_toupper(c);
        list.push_back(upper);
    }
    return list;
}

// Joins the keys in list order, each followed by "|", so that one string comparison covers their
// bytes, number and order: "lan" and "lane" give "lan|lane|". Takes over the list and frees it; a
// null list gives an empty text.
std::string keys_text(GList* keys) {
    std::string text;
    for (GList* k = keys; k != nullptr; k = k->next) text += std::string(static_cast<const char*>(k->data)) + "|";
    lemmatizer_free_lemmas(keys);
    return text;
}

TEST(FstImage, TheEmbeddedImageGivesTheKeysOfTheTransducerFile) {
    const std::string file = LORVI_BINARY_DIR "/lemmatizer/basque.fst";
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    Lemmatizer* from_file = lemmatizer_create(file.c_str());
    ASSERT_NE(from_file, nullptr);
    Lemmatizer* in_place = nullptr;
    ASSERT_EQ(lemmatizer_create_embedded(&in_place), LEMMATIZER_OK);
    const std::vector<std::string> words = basque_words();
    // Guards against a comparison that passes because there was little to compare. The list holds
    // two entries for each distinct word, so more than 400 entries means more than 200 words.
    ASSERT_GT(words.size(), 400u);
    for (const std::string& word : words) {
        SCOPED_TRACE(word);
        const int length = int(word.size());
        LemmatizerKeySource file_source = LEMMATIZER_KEY_FROM_WORD, image_source = LEMMATIZER_KEY_FROM_WORD;
        ASSERT_EQ(keys_text(lemmatizer_lemmas_with_source(in_place, word.data(), length, &image_source)),
                  keys_text(lemmatizer_lemmas_with_source(from_file, word.data(), length, &file_source)));
        ASSERT_EQ(image_source, file_source);
        ASSERT_EQ(keys_text(lemmatizer_index_lemmas(in_place, word.data(), length)),
                  keys_text(lemmatizer_index_lemmas(from_file, word.data(), length)));
        ASSERT_EQ(analyses_of(in_place, word.c_str()), analyses_of(from_file, word.c_str()));
    }
    lemmatizer_free(in_place);
    lemmatizer_free(from_file);
}

TEST(FstImage, TheEmbeddedImageWrittenToAFileLoadsByPath) {
    TempFile file;
    ASSERT_TRUE(file.write(std::string(reinterpret_cast<const char*>(lemmatizer_transducer_image),
                                       lemmatizer_transducer_image_length)));
    // This test calls lemmatizer_load itself, without a helper such as MappedLemmatizer that runs
    // lemmatizer_init first.
    lemmatizer_init();
    Lemmatizer* by_path = nullptr;
    ASSERT_EQ(lemmatizer_load(&by_path, file.path()), LEMMATIZER_OK);
    Lemmatizer* in_place = nullptr;
    ASSERT_EQ(lemmatizer_create_embedded(&in_place), LEMMATIZER_OK);
    for (const char* word : {"etxean", "mendiko", "EBZren", "baitzen", "datu-taulak", "Kwzqx"})
        EXPECT_EQ(key_of(by_path, word), key_of(in_place, word)) << word;
    lemmatizer_free(in_place);
    lemmatizer_free(by_path);
}

// The fields of a prepared image's header (see fst_engine.cc).
enum : size_t {
    // Byte offsets of four-byte fields, up to the section table at 64.
    kByteOrder = 28, kBlockSize = 32, kArcSize = 36, kClosureSize = 40, kFlags = 44, kStartBlock = 48,
    kStates = 52, kArcs = 56, kSymbols = 60, kSectionTable = 64
};
// Indexes into the section table, so their order must match the image's. An entry takes 16 bytes:
// the section's offset in the first eight, its length in the next eight. For kBlocks, index 2, the
// offset is at 64 + 32 = 96 and the length at 104.
enum : size_t { kNameOffsets, kNameBytes, kBlocks, kSingleByte, kLongerStarts, kLongerList, kInputBits,
                kClosure, kClosureOutputs, kClosureIndex, kClosureStarts };

// A number of the image's header or sections, in the machine's byte order.
template <class T>
T get(const std::vector<unsigned char>& image, size_t at) {
    // Copying the bytes lets a number be read at an offset of any alignment, where a cast pointer
    // would be undefined behaviour. Nothing checks the bounds: the caller must keep at + sizeof(T)
    // within the image.
    T value;
    std::memcpy(&value, image.data() + at, sizeof value);
    return value;
}

// Overwrites sizeof(T) bytes and never grows the image. T follows the type of the argument, so a
// plain int would fill half of an eight-byte table entry; the wrappers below fix the width.
template <class T>
void put(std::vector<unsigned char>& image, size_t at, T value) {
    std::memcpy(image.data() + at, &value, sizeof value);
}

uint32_t get_u32(const std::vector<unsigned char>& image, size_t at) { return get<uint32_t>(image, at); }
void put_u32(std::vector<unsigned char>& image, size_t at, uint32_t value) { put(image, at, value); }
void put_u64(std::vector<unsigned char>& image, size_t at, uint64_t value) { put(image, at, value); }

size_t section_offset(const std::vector<unsigned char>& image, size_t section) {
    return size_t(get<uint64_t>(image, kSectionTable + 16 * section));
}

// Two entry arcs on different inputs, a multi-character input, a tag, and
// epsilon paths (so that the image has closures).
const char kSmallAtt[] =
    "0\t1\tw\t/\n0\t1\tv\t/\n1\t2\t@0@\ta\n2\t3\t@0@\t+tag\n3\t0.5\n"
    "0\t4\tch\t/\n4\t2\t@0@\tb\n";

// SetUp builds a fresh valid image for each test, and the tests damage copies of it, so one kind
// of damage cannot leak into the next.
class FstImageDamage : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed compilation or preparation yields an empty vector, which the size check below
        // catches. That check also makes the header and the eleven table entries, 64 + 176 = 240
        // bytes, readable for the damage functions. A fatal failure here keeps the test body from
        // running.
        valid_ = prepared_image(compile_att(kSmallAtt, true));
        ASSERT_GT(valid_.size(), size_t(kSectionTable + 16 * 11));
        ASSERT_EQ(get_u32(valid_, kFlags), 1u);  // closures are checked too
    }

    // Views image in place; when that succeeds, lookups must run safely.
    static int map(const std::vector<unsigned char>& image) {
        // Copies the bytes to aligned storage and frees the handle before that storage goes away,
        // since the lemmatizer views the image in place.
        MappedLemmatizer mapped(image);
        // The code and the handle must agree: a refused image leaves no handle behind, and an
        // accepted one supplies it.
        EXPECT_EQ(mapped.handle != nullptr, mapped.code == LEMMATIZER_OK);
        if (mapped.handle != nullptr) {
            // Besides the three inputs the net reads, the words cover the unfinished start of
            // "ch", an empty word, input left over after a complete path, and a byte that is not
            // valid UTF-8. A word without an analysis must still get a key.
            for (const char* word : {"w", "v", "ch", "c", "", "wv", "\xff"})
                EXPECT_NE(key_of(mapped.handle, word), "<null>");
        }
        return mapped.code;
    }

    std::vector<unsigned char> valid_;
};

TEST_F(FstImageDamage, TheUndamagedImageLoadsInPlaceAndByPath) {
    MappedLemmatizer mapped(valid_);
    ASSERT_EQ(mapped.code, LEMMATIZER_OK);
    // "w" follows states 0, 1, 2, 3 and outputs "/", "a", "+tag", which gives the key "a+". "ch"
    // is read as one symbol and reaches state 2 through state 4 with "b" instead, hence "b+".
    EXPECT_EQ(key_of(mapped.handle, "w"), "a+");
    EXPECT_EQ(key_of(mapped.handle, "ch"), "b+");
    TempFile file;
    ASSERT_TRUE(file.write(std::string(valid_.begin(), valid_.end())));
    Lemmatizer* by_path = nullptr;
    ASSERT_EQ(lemmatizer_load(&by_path, file.path()), LEMMATIZER_OK);
    EXPECT_EQ(key_of(by_path, "v"), "a+");
    lemmatizer_free(by_path);
}

TEST_F(FstImageDamage, DamagedHeadersAndSectionsAreRefused) {
    struct Case {
        const char* what;
        // The lambdas capture nothing, so they convert to this plain function pointer.
        void (*damage)(std::vector<unsigned char>&);
    };
    // Most cases change one field and leave the rest valid, so the refusal must come from the
    // check on that field. Counts are moved by one from their true value to probe the exact limit.
    // The length of 2^64 - 8 would wrap around when added to the section's offset, giving a small
    // end that looks valid, so a bounds check must not rely on that sum.
    const Case cases[] = {
        {"another format byte", [](auto& image) { image[9] = 3; }},
        {"no marker", [](auto& image) { image[10] = 'Y'; }},
        {"the other byte order", [](auto& image) { put_u32(image, kByteOrder, 0x04030201); }},
        {"another block layout", [](auto& image) { put_u32(image, kBlockSize, get_u32(image, kBlockSize) + 8); }},
        {"another arc layout", [](auto& image) { put_u32(image, kArcSize, 16); }},
        {"another closure layout", [](auto& image) { put_u32(image, kClosureSize, 64); }},
        {"unknown flags", [](auto& image) { put_u32(image, kFlags, 3); }},
        {"start inside a block", [](auto& image) { put_u32(image, kStartBlock, get_u32(image, kStartBlock) + 1); }},
        {"start past the blocks", [](auto& image) { put_u32(image, kStartBlock, 1u << 30); }},
        {"no states", [](auto& image) { put_u32(image, kStates, 0); }},
        {"one state too many", [](auto& image) { put_u32(image, kStates, get_u32(image, kStates) + 1); }},
        {"one state too few", [](auto& image) { put_u32(image, kStates, get_u32(image, kStates) - 1); }},
        {"one arc too many", [](auto& image) { put_u32(image, kArcs, get_u32(image, kArcs) + 1); }},
        {"no symbols", [](auto& image) { put_u32(image, kSymbols, 0); }},
        {"one symbol too many", [](auto& image) { put_u32(image, kSymbols, get_u32(image, kSymbols) + 1); }},
        {"a section off its alignment",
         [](auto& image) { put_u64(image, kSectionTable + 16 * kBlocks, section_offset(image, kBlocks) + 8); }},
        {"a section past the end",
         [](auto& image) { put_u64(image, kSectionTable + 16 * kClosureStarts, image.size() + 16); }},
        {"a section longer than the image",
         [](auto& image) { put_u64(image, kSectionTable + 16 * kBlocks + 8, ~uint64_t(0) - 7); }},
        {"a section inside the header", [](auto& image) { put_u64(image, kSectionTable + 16 * kNameBytes, 16); }},
        {"a part of an element",
         [](auto& image) { put_u64(image, kSectionTable + 16 * kNameOffsets + 8, 4 * get_u32(image, kSymbols) + 2); }},
        {"a short byte table",
         [](auto& image) { put_u64(image, kSectionTable + 16 * kSingleByte + 8, 2 * 255); }},
        {"an input bit past the set", [](auto& image) { image[section_offset(image, kInputBits) + 1] = 200; }},
        {"an arc into the middle of a block",
         [](auto& image) { put_u32(image, section_offset(image, kBlocks) + 80, 1); }},
        {"an arc output past the symbols",
         [](auto& image) { put_u32(image, section_offset(image, kBlocks) + 80 + 6, 0xffff); }},
        {"a closure entry past the entries",
         [](auto& image) { put_u32(image, section_offset(image, kClosureIndex), 1u << 20); }},
        {"a closure path past its outputs",
         [](auto& image) { put_u32(image, section_offset(image, kClosure) + 36, 1u << 31); }},
        {"closure groups out of order",
         [](auto& image) { put_u32(image, section_offset(image, kClosureStarts), 1u << 20); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<unsigned char> image = valid_;
        c.damage(image);
        // Proves that the damage changed something; writing a value that was already there would
        // test the valid image instead.
        ASSERT_NE(image, valid_);
        EXPECT_NE(map(image), LEMMATIZER_OK);
        TempFile file;
        ASSERT_TRUE(file.write(std::string(image.begin(), image.end())));
        // The same bytes must also be refused by the file loader. The earlier map call has already
        // run lemmatizer_init.
        Lemmatizer* by_path = nullptr;
        EXPECT_NE(lemmatizer_load(&by_path, file.path()), LEMMATIZER_OK);
        EXPECT_EQ(by_path, nullptr);
    }
}

TEST_F(FstImageDamage, EveryTruncationIsRefused) {
    // Starts with an empty image, for which AlignedBytes still supplies a non-null pointer, and
    // stops one byte short of the full size.
    for (size_t length = 0; length < valid_.size(); length++) {
        SCOPED_TRACE(length);
        ASSERT_NE(map(std::vector<unsigned char>(valid_.begin(), valid_.begin() + long(length))), LEMMATIZER_OK);
    }
}

TEST_F(FstImageDamage, EverySingleByteDamageIsSafe) {
    int refused = 0;
    for (size_t at = 0; at < valid_.size(); at++) {
        // Flips the lowest bit, the highest bit or all eight: 0x05 becomes 0x04, 0x85 or 0xfa. A
        // nonzero mask changes the byte whatever its value.
        for (unsigned char flip : {0x01, 0x80, 0xff}) {
            std::vector<unsigned char> image = valid_;
            image[at] ^= flip;
            // Either result is accepted here, since some damage is harmless; the checks and
            // lookups inside map do the testing. The count merely shows that some damage was
            // noticed.
            if (map(image) != LEMMATIZER_OK) refused++;
        }
    }
    EXPECT_GT(refused, 0);
}

TEST_F(FstImageDamage, AnImageOffItsAlignmentOrMissingIsRefused) {
    // The bytes themselves are valid and start four past a 16-byte boundary, so the alignment is
    // the sole reason to refuse them.
    MappedLemmatizer misaligned(valid_, 4);
    EXPECT_EQ(misaligned.code, LEMMATIZER_LOAD_FAILED);
    EXPECT_EQ(misaligned.handle, nullptr);
    // A non-null start value shows that the failing call itself sets the handle to null. The
    // pointer is never dereferenced.
    Lemmatizer* handle = reinterpret_cast<Lemmatizer*>(1);
    EXPECT_EQ(lemmatizer_load_image(&handle, nullptr, 0), LEMMATIZER_BAD_HEADER);
    EXPECT_EQ(handle, nullptr);
}

}  // namespace
