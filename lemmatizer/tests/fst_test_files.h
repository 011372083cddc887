/* fst_test_files.h: helpers for the lemmatizer tests: temporary files, small
 * transducers compiled from AT&T text with the build's fst_compile, and their
 * prepared images viewed in memory. */
#ifndef LORVI_FST_TEST_FILES_H
#define LORVI_FST_TEST_FILES_H

#include "lemmatizer/lemmatizer.h"
#include "lemmatizer/lemmatizer_internal.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace fst_test {

// A temporary file removed when the object goes away.
class TempFile {
public:
    TempFile() {
        int fd = g_file_open_tmp("fst_test_XXXXXX", &path_, nullptr);
        if (fd >= 0) ::close(fd);
    }
    ~TempFile() {
        if (path_ != nullptr) remove(path_);
        g_free(path_);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const char* path() const { return path_; }

    bool write(const std::string& bytes) const {
        FILE* file = fopen(path_, "wb");
        if (file == nullptr) return false;
        bool ok = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
        return fclose(file) == 0 && ok;
    }

    std::string read() const {
        std::string bytes;
        FILE* file = fopen(path_, "rb");
        if (file == nullptr) return bytes;
        char chunk[4096];
        size_t got;
        while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) bytes.append(chunk, got);
        fclose(file);
        return bytes;
    }

private:
    char* path_ = nullptr;
};

// Compiles AT&T text into a transducer file; plain keeps symbols as they are,
// otherwise the text is shaped like the Basque analyser, leaving out of its
// lexicon the nouns of the held_out lemmas. Returns the file bytes, or an
// empty string when the compiler failed.
inline std::string compile_att(const std::string& att, bool plain, const std::vector<std::string>& held_out = {}) {
    TempFile source, target, lemmas;
    if (!source.write(att)) return std::string();
    std::string list;
    for (const std::string& lemma : held_out) list += lemma + "\n";
    if (!lemmas.write(list)) return std::string();
    std::string compiler = LORVI_FST_COMPILE;
    std::vector<const char*> argv{compiler.c_str()};
    if (plain) argv.push_back("--plain");
    if (!held_out.empty()) {
        argv.push_back("--hold-out");
        argv.push_back(lemmas.path());
    }
    argv.insert(argv.end(), {source.path(), target.path(), nullptr});
    gint status = -1;
    gboolean ran = g_spawn_sync(nullptr, const_cast<char**>(argv.data()), nullptr, G_SPAWN_STDERR_TO_DEV_NULL,
                                nullptr, nullptr, nullptr, nullptr, &status, nullptr);
    if (!ran || !g_spawn_check_wait_status(status, nullptr)) return std::string();
    return target.read();
}

// A lemmatizer over a transducer compiled from att, with the file it came from.
struct CompiledLemmatizer {
    TempFile file;
    Lemmatizer* handle = nullptr;

    CompiledLemmatizer(const std::string& att, bool plain, const std::vector<std::string>& held_out = {}) {
        std::string bytes = compile_att(att, plain, held_out);
        if (!bytes.empty() && file.write(bytes)) handle = lemmatizer_create(file.path());
    }
    ~CompiledLemmatizer() { lemmatizer_free(handle); }
    CompiledLemmatizer(const CompiledLemmatizer&) = delete;
    CompiledLemmatizer& operator=(const CompiledLemmatizer&) = delete;
};

// The prepared image of the transducer file bytes, as fst_write_image makes
// it; empty when the bytes hold no transducer.
inline std::vector<unsigned char> prepared_image(const std::string& bytes) {
    std::vector<unsigned char> image;
    TempFile file;
    if (!file.write(bytes)) return image;
    lemmatizer_init();
    FstNet* net = fst_load(fopen(file.path(), "rb"));
    if (net != nullptr && !fst_write_image(net, image)) image.clear();
    fst_free(net);
    return image;
}

// Bytes at a 16-byte boundary, as lemmatizer_load_image needs them, and
// optionally some bytes past one.
class AlignedBytes {
public:
    explicit AlignedBytes(const std::vector<unsigned char>& bytes, size_t misalign = 0)
        : units_((bytes.size() + misalign) / sizeof(Unit) + 1), misalign_(misalign), size_(bytes.size()) {
        if (!bytes.empty()) std::memcpy(data(), bytes.data(), bytes.size());
    }
    unsigned char* data() { return reinterpret_cast<unsigned char*>(units_.data()) + misalign_; }
    size_t size() const { return size_; }

private:
    struct alignas(16) Unit {
        unsigned char bytes[16];
    };
    std::vector<Unit> units_;
    size_t misalign_, size_;
};

// A lemmatizer viewing a prepared image in place, the image with it.
struct MappedLemmatizer {
    AlignedBytes image;
    Lemmatizer* handle = nullptr;
    int code = -1;

    explicit MappedLemmatizer(const std::vector<unsigned char>& bytes, size_t misalign = 0) : image(bytes, misalign) {
        lemmatizer_init();
        code = lemmatizer_load_image(&handle, image.data(), image.size());
    }
    ~MappedLemmatizer() { lemmatizer_free(handle); }
    MappedLemmatizer(const MappedLemmatizer&) = delete;
    MappedLemmatizer& operator=(const MappedLemmatizer&) = delete;
};

// The key that handle gives the first length bytes of word.
inline std::string key_of(Lemmatizer* handle, const char* word, int length) {
    GList* lemmas = lemmatizer_lemmas(handle, word, length);
    if (lemmas == nullptr) return "<null>";
    std::string key = static_cast<const char*>(lemmas->data);
    if (lemmas->next != nullptr) key += "<more than one>";
    lemmatizer_free_lemmas(lemmas);
    return key;
}

inline std::string key_of(Lemmatizer* handle, const std::string& word) {
    return key_of(handle, word.data(), int(word.size()));
}

// Every analysis text that handle gives word, in the engine's order.
inline std::vector<std::string> analyses_of(Lemmatizer* handle, const char* word) {
    LemmatizerAnalyses list;
    int count = lemmatizer_analyse(handle, &list, word);
    std::vector<std::string> texts;
    for (size_t i = 0; i < list.size(); i++) texts.push_back(list.at(i));
    EXPECT_EQ(count, int(texts.size()));
    return texts;
}

}  // namespace fst_test

#endif
