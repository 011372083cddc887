/* private_tmp_dir.h: a temporary directory of the test program's own, made
 * TMPDIR for the whole run, so that files the library writes there (its
 * transducer file) can be counted or go away with the run. Register it with
 * ::testing::AddGlobalTestEnvironment before any test runs. */
#ifndef LORVI_TESTS_PRIVATE_TMP_DIR_H
#define LORVI_TESTS_PRIVATE_TMP_DIR_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

class PrivateTmpDir : public ::testing::Environment {
public:
    /* prefix names the directory: /tmp/<prefix>_XXXXXX. */
    explicit PrivateTmpDir(const char* prefix) : prefix_(prefix) {}

    void SetUp() override
    {
        std::string pattern = "/tmp/" + prefix_ + "_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        path = pattern;
        setenv("TMPDIR", pattern.c_str(), 1);
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }

    /* The directory, once the environment is set up. */
    static inline std::filesystem::path path;

private:
    std::string prefix_;
};

#endif
