/* fst_load_fuzzer.cc: feeds arbitrary bytes to the transducer loader as a
 * transducer file. A file that loads must then answer lookups of a few words,
 * its own first bytes among them, without fault. Seeds: small valid files made
 * by fst_compile (see seeds/fst_load_fuzzer/) and their prepared images, which
 * the loader takes from files as well. */
#include "lemmatizer/lemmatizer.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

/* The scratch file every input is written to; removed when the process ends. */
struct ScratchFile {
    char path[32] = "/tmp/fst_fuzz_XXXXXX";
    bool made = false;
    ScratchFile() {
        const int fd = mkstemp(path);
        made = fd >= 0;
        if (made) close(fd);
    }
    ~ScratchFile() {
        if (made) unlink(path);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ScratchFile scratch;
    if (!scratch.made) return 0;
    const char* path = scratch.path;
    FILE* file = fopen(path, "wb");
    if (file == nullptr) return 0;
    bool written = fwrite(data, 1, size, file) == size;
    if (fclose(file) != 0 || !written) return 0;

    Lemmatizer* handle = lemmatizer_create(path);
    if (handle == nullptr) return 0;
    const char* words[] = {"w", "etxean", "", "ch", "ETXEA", "a@b.eus"};
    for (const char* word : words) lemmatizer_free_lemmas(lemmatizer_lemmas(handle, word, int(std::strlen(word))));
    std::string head(reinterpret_cast<const char*>(data), size < 12 ? size : 12);
    lemmatizer_free_lemmas(lemmatizer_lemmas(handle, head.data(), int(head.size())));
    lemmatizer_free(handle);
    return 0;
}
