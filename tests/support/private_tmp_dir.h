/* private_tmp_dir.h: a temporary directory of the test program's own, made
 * TMPDIR for the whole run, so that files written there (the library should
 * write none) can be counted or go away with the run. Register it with
 * ::testing::AddGlobalTestEnvironment before any test runs. */
#ifndef LORVI_TESTS_PRIVATE_TMP_DIR_H
#define LORVI_TESTS_PRIVATE_TMP_DIR_H

#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

class PrivateTmpDir : public ::testing::Environment {
public:
    /* prefix names the directory: /tmp/<prefix>_XXXXXX (in TEMP on Windows). */
    explicit PrivateTmpDir(const char* prefix) : prefix_(prefix) {}

    void SetUp() override
    {
        // GLib reads the temporary directory once, from TEMP on Windows and
        // TMPDIR elsewhere: set it before anything asks.
#if defined(_WIN32)
        const char* variable = "TEMP";
        const char* system_tmp = g_getenv("TEMP");
#else
        const char* variable = "TMPDIR";
        const char* system_tmp = "/tmp";
#endif
        ASSERT_NE(system_tmp, nullptr);
        std::string pattern = std::string(system_tmp) + G_DIR_SEPARATOR_S + prefix_ + "_XXXXXX";
        ASSERT_NE(g_mkdtemp(pattern.data()), nullptr);
        path = pattern;
        g_setenv(variable, pattern.c_str(), TRUE);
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
