/* scratch_dir.h: a private temporary directory for one test, removed with
 * everything in it when the test is over. */
#ifndef LORVI_TESTS_SCRATCH_DIR_H
#define LORVI_TESTS_SCRATCH_DIR_H

#include <glib.h>

#include <filesystem>
#include <system_error>

class ScratchDir {
public:
    /* pattern is a g_dir_make_tmp template ("name_XXXXXX"); path stays empty
     * when the directory cannot be made. */
    explicit ScratchDir(const char* pattern)
    {
        if (char* made = g_dir_make_tmp(pattern, nullptr)) {
            path = made;
            g_free(made);
        }
    }
    ~ScratchDir()
    {
        std::error_code ignored;
        if (!path.empty())
            std::filesystem::remove_all(path, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::filesystem::path path;
};

#endif
