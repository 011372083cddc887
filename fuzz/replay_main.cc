/* replay_main.cc: runs a fuzz target's entry point once over each saved input,
 * without libFuzzer, so that the ordinary test builds (plain, sanitized,
 * 32-bit) replay the seed corpora and every input a fuzzer ever failed on.
 *   <target>_replay PATH...   (a file, or a folder whose files are read in name order) */
#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

/* The files that path names: itself, or the regular files directly in it, sorted. */
std::vector<std::string> inputs_of(const char* path)
{
    std::vector<std::string> files;
    if (!g_file_test(path, G_FILE_TEST_IS_DIR)) {
        files.emplace_back(path);
        return files;
    }
    GDir* dir = g_dir_open(path, 0, nullptr);
    if (dir == nullptr)
        return files;
    while (const char* name = g_dir_read_name(dir)) {
        char* file = g_build_filename(path, name, nullptr);
        if (g_file_test(file, G_FILE_TEST_IS_REGULAR))
            files.emplace_back(file);
        g_free(file);
    }
    g_dir_close(dir);
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PATH...\n", argv[0]);
        return 2;
    }
    size_t replayed = 0;
    for (int a = 1; a < argc; ++a) {
        for (const std::string& file : inputs_of(argv[a])) {
            gchar* contents = nullptr;
            gsize length = 0;
            GError* error = nullptr;
            if (!g_file_get_contents(file.c_str(), &contents, &length, &error)) {
                std::fprintf(stderr, "cannot read %s: %s\n", file.c_str(), error->message);
                g_error_free(error);
                return 1;
            }
            /* Named first, so that an abort inside the target says which input it was. */
            std::fprintf(stderr, "replaying %s (%zu bytes)\n", file.c_str(), static_cast<size_t>(length));
            /* An exact-size copy, so that the sanitizers see a read past the
             * input's end; never null, as libFuzzer's, even when empty. */
            std::unique_ptr<uint8_t[]> input(new uint8_t[length]);
            std::copy(contents, contents + length, input.get());
            g_free(contents);
            LLVMFuzzerTestOneInput(input.get(), length);
            ++replayed;
        }
    }
    /* A seed folder that went missing must not pass as a clean replay. */
    if (replayed == 0) {
        std::fprintf(stderr, "no input found to replay\n");
        return 1;
    }
    std::printf("replayed %zu inputs without a finding\n", replayed);
    return 0;
}
