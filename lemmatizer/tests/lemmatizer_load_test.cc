/* lemmatizer_load_test.cc: the file test before a load, the load's result codes,
 * closing the file on every path, and independent handles. */
#include "fst_test_files.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <string>

namespace {

using fst_test::CompiledLemmatizer;
using fst_test::compile_att;
using fst_test::key_of;
using fst_test::TempFile;

// The explicit length of 18 keeps the closing zero byte after the 17 letters and the space;
// without it the string would end before that byte. Ten leading bytes plus these 18 give 28, the
// shortest file that can pass.
const std::string kMarker("Xerox Corporation\0", 18);

// The open file descriptors of the process, or -1 where they cannot be
// counted. Under Wine /proc/self/fd lists Wine's own descriptors, which come
// and go with its internal work, so the Windows build does not count.
int open_descriptors() {
#if defined(_WIN32)
    return -1;
#endif
    // The total also counts the "." and ".." entries and the descriptor that opendir itself holds.
    // That surplus is the same on every call, so only a comparison of two results means anything.
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (readdir(dir) != nullptr) count++;
    closedir(dir);
    return count;
}

// A valid transducer file with one analysis: "w" -> "/w+x".
std::string small_transducer() {
    // Columns are source state, target state, input and output; @0@ is the empty symbol. The first
    // arc consumes "w" and writes "/", the next three write "w", "+" and "x" without input, and
    // the lone 4 marks the final state.
    return compile_att("0\t1\tw\t/\n1\t2\t@0@\tw\n2\t3\t@0@\t+\n3\t4\t@0@\tx\n4\n", true);
}

struct HeaderCase {
    const char* what;
    std::string bytes;
    bool passes;
};

TEST(LemmatizerHeader, MarkerAtTheFirstXFromOffsetTen) {
    // Only the first capital X from offset 10 on is tried. With "X" at offset 10 and the marker at
    // 11, the comparison starts at 10 and fails, and no later X is tried. The cut-short case has
    // 12 + 17 = 29 bytes, so it passes the length limit and fails on the marker itself.
    const HeaderCase cases[] = {
        {"empty file", "", false},
        {"shorter than 28 bytes", std::string(10, 'a') + kMarker.substr(0, 17), false},
        {"marker at offset 10", std::string(10, 'a') + kMarker, true},
        {"marker later, no X before it", std::string(30, 'b') + kMarker + "tail", true},
        {"no X from offset 10 on", std::string(40, 'c'), false},
        {"X only before offset 10", "aaXerox Corporation" + std::string(1, '\0') + std::string(20, 'd'), false},
        {"marker without its zero byte", std::string(10, 'a') + "Xerox Corporations" + std::string(10, '\0'),
         false},
        {"marker behind another X", std::string(10, 'a') + "X" + kMarker, false},
        {"marker cut short at the end", std::string(12, 'a') + kMarker.substr(0, 17), false},
        {"lower-case x does not count", std::string(10, 'a') + "x" + kMarker, true},
    };
    for (const HeaderCase& c : cases) {
        TempFile file;
        ASSERT_TRUE(file.write(c.bytes)) << c.what;
        FILE* f = fopen(file.path(), "rb");
        ASSERT_NE(f, nullptr);
        // Starting at offset 5 shows that the check does not rely on the caller's position and
        // that a pass rewinds to 0.
        fseek(f, 5, SEEK_SET);
        EXPECT_EQ(bool(lemmatizer_check_header(f)), c.passes) << c.what;
        if (c.passes) {
            EXPECT_EQ(ftell(f), 0L) << c.what;
        }
        fclose(f);
    }
}

struct LoadCase {
    const char* what;
    std::string bytes;
    int code;
};

TEST(LemmatizerLoad, ResultCodesAndFilesClosed) {
    lemmatizer_init();
    std::string valid = small_transducer();
    // An empty string here would also make the substr(10) below throw.
    ASSERT_FALSE(valid.empty());
    const LoadCase cases[] = {
        {"valid transducer", valid, LEMMATIZER_OK},
        {"short file", "tiny", LEMMATIZER_BAD_HEADER},
        {"no marker", std::string(100, 'z'), LEMMATIZER_BAD_HEADER},
        {"marker but no transducer", std::string(10, 'a') + kMarker + std::string(64, '\0'),
         LEMMATIZER_LOAD_FAILED},
        {"marker only", std::string(10, 'a') + kMarker, LEMMATIZER_LOAD_FAILED},
        {"valid transducer behind a foreign prefix", std::string(10, 'a') + valid.substr(10),
         LEMMATIZER_LOAD_FAILED},
    };
    // Taken after set-up and compilation, so descriptors those steps may keep are not mistaken for
    // leaks. Where counting is impossible, both sides are -1 and the comparisons hold trivially.
    int descriptors = open_descriptors();
    for (const LoadCase& c : cases) {
        TempFile file;
        ASSERT_TRUE(file.write(c.bytes)) << c.what;
        Lemmatizer* handle = reinterpret_cast<Lemmatizer*>(&descriptors);  // must be overwritten
        EXPECT_EQ(lemmatizer_load(&handle, file.path()), c.code) << c.what;
        EXPECT_EQ(handle != nullptr, c.code == LEMMATIZER_OK) << c.what;
        // After a failed load the handle is null, so this also exercises freeing null.
        lemmatizer_free(handle);
        EXPECT_EQ(open_descriptors(), descriptors) << c.what;
        handle = lemmatizer_create(file.path());
        EXPECT_EQ(handle != nullptr, c.code == LEMMATIZER_OK) << c.what;
        lemmatizer_free(handle);
    }
    EXPECT_EQ(open_descriptors(), descriptors);
}

TEST(LemmatizerLoad, MissingFile) {
    lemmatizer_init();
    Lemmatizer* handle = nullptr;
    EXPECT_EQ(lemmatizer_load(&handle, "/nonexistent/dir/fst_missing"), LEMMATIZER_CANNOT_OPEN);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(lemmatizer_create("/nonexistent/dir/fst_missing"), nullptr);
}

TEST(LemmatizerLoad, HandlesAreIndependent) {
    EXPECT_EQ(lemmatizer_init(), 0);
    EXPECT_EQ(lemmatizer_init(), 0);
    // Both transducers accept "w" but write different letters, so state shared between the handles
    // would show up as a wrong key.
    CompiledLemmatizer first("0\t1\tw\t/\n1\t2\t@0@\ta\n2\t3\t@0@\t+\n3\n", true);
    CompiledLemmatizer second("0\t1\tw\t/\n1\t2\t@0@\tb\n2\t3\t@0@\t+\n3\n", true);
    ASSERT_NE(first.handle, nullptr);
    ASSERT_NE(second.handle, nullptr);
    EXPECT_EQ(key_of(first.handle, "w"), "a+");
    EXPECT_EQ(key_of(second.handle, "w"), "b+");
    EXPECT_EQ(lemmatizer_free(first.handle), 0);
    first.handle = nullptr;
    // The second handle must still answer after the first one's memory is gone.
    EXPECT_EQ(key_of(second.handle, "w"), "b+");
}

TEST(LemmatizerLoad, TheEmbeddedImagePassesTheFileTest) {
    ASSERT_GT(lemmatizer_transducer_image_length, 28ul);
    TempFile file;
    // The image is binary, so its length is passed explicitly; a zero byte would otherwise cut the
    // copy short.
    ASSERT_TRUE(file.write(std::string(reinterpret_cast<const char*>(lemmatizer_transducer_image),
                                       lemmatizer_transducer_image_length)));
    Lemmatizer* handle = lemmatizer_create(file.path());
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(key_of(handle, "etxean"), "etxe+");
    lemmatizer_free(handle);
}

}  // namespace
