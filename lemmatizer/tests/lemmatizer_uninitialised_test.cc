/* lemmatizer_uninitialised_test.cc: a load from a file or from memory before the
 * engine's one-time set-up fails with its own code; this must be the process's
 * first lemmatizer call. */
#include "fst_test_files.h"

#include <gtest/gtest.h>

namespace {

TEST(LemmatizerUninitialised, LoadBeforeInitFailsThenCreateInitialises) {
    std::string bytes = fst_test::compile_att("0\t1\tw\t/\n1\t2\t@0@\ta\n2\t3\t@0@\t+\n3\n", true);
    ASSERT_FALSE(bytes.empty());
    fst_test::TempFile file;
    ASSERT_TRUE(file.write(bytes));
    Lemmatizer* handle = nullptr;
    EXPECT_EQ(lemmatizer_load(&handle, file.path()), LEMMATIZER_NOT_INITIALISED);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(lemmatizer_load_image(&handle, lemmatizer_transducer_image, lemmatizer_transducer_image_length),
              LEMMATIZER_NOT_INITIALISED);
    EXPECT_EQ(handle, nullptr);
    handle = lemmatizer_create(file.path());
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(fst_test::key_of(handle, "w"), "a+");
    lemmatizer_free(handle);
}

}  // namespace
