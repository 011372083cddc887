/* lemmatizer.cc: the lemma key of a word form, cut out of the first analysis that
 * the transducer engine delivers for it. Owns the engine's one-time set-up, the
 * file test before a load, and the one lock that serialises every engine call
 * (the engine keeps its working state in process-wide variables). */
#include "lemmatizer.h"
#include "lemmatizer_internal.h"

#include <cstring>

namespace {

GMutex lemmatizer_lock;  // static storage: usable without initialisation, never cleared
bool initialised = false;
LemmatizerAnalyses* current_collector = nullptr;  // set only inside lemmatizer_analyse

// The key that the first analysis gives word, as a new string, or null when the
// analysis has no "/" followed later by a "+".
char* key_from_analysis(const char* analysis) {
    const char* slash = std::strchr(analysis, '/');
    const char* plus = std::strchr(analysis, '+');
    if (slash == nullptr || plus == nullptr || plus < slash) return nullptr;
    return g_strndup(slash + 1, size_t(plus - slash));
}

}  // namespace

int lemmatizer_init(void) {
    g_mutex_lock(&lemmatizer_lock);
    if (!initialised) {
        fst_initialise();
        fst_set_option(FST_OPTION_TRAVERSAL, 0);
        fst_set_option(FST_OPTION_LOAD_PROGRESS, 0);
        initialised = true;
    }
    g_mutex_unlock(&lemmatizer_lock);
    return 0;
}

gboolean lemmatizer_check_header(FILE* file) {
    if (fseek(file, 10, SEEK_SET) != 0) return FALSE;
    int c;
    while ((c = fgetc(file)) != EOF && c != 'X') {
    }
    if (c == EOF) return FALSE;
    if (fseek(file, -1, SEEK_CUR) != 0) return FALSE;
    char marker[sizeof fst_file_marker];  // "Xerox Corporation" and its zero byte
    if (fread(marker, 1, sizeof marker, file) != sizeof marker) return FALSE;
    if (std::memcmp(marker, fst_file_marker, sizeof marker) != 0) return FALSE;
    return fseek(file, 0, SEEK_SET) == 0;
}

int lemmatizer_load(Lemmatizer** out, const char* path) {
    *out = nullptr;
    g_mutex_lock(&lemmatizer_lock);
    bool ready = initialised;
    g_mutex_unlock(&lemmatizer_lock);
    if (!ready) return LEMMATIZER_NOT_INITIALISED;
    FILE* file = path == nullptr ? nullptr : fopen(path, "rb");
    if (file == nullptr) return LEMMATIZER_CANNOT_OPEN;
    if (!lemmatizer_check_header(file)) {
        fclose(file);
        return LEMMATIZER_BAD_HEADER;
    }
    g_mutex_lock(&lemmatizer_lock);
    FstNet* net = fst_load(file);  // closes file
    g_mutex_unlock(&lemmatizer_lock);
    if (net == nullptr) return LEMMATIZER_LOAD_FAILED;
    *out = reinterpret_cast<Lemmatizer*>(net);
    return LEMMATIZER_OK;
}

Lemmatizer* lemmatizer_create(const char* path) {
    lemmatizer_init();
    Lemmatizer* handle = nullptr;
    if (path == nullptr) return nullptr;
    if (lemmatizer_load(&handle, path) != LEMMATIZER_OK) return nullptr;
    return handle;
}

int lemmatizer_free(Lemmatizer* handle) {
    if (handle != nullptr) {
        g_mutex_lock(&lemmatizer_lock);
        fst_free(reinterpret_cast<FstNet*>(handle));
        g_mutex_unlock(&lemmatizer_lock);
    }
    return 0;
}

void lemmatizer_collect(const FstPath* path) {
    fst_count_result();
    int count = 0;
    const uint16_t* symbols = fst_path_symbols(path, &count);
    // Five bytes per output symbol, as the analysis text is meant to need.
    char text[5 * FST_MAX_OUTPUT_PATH];
    size_t size = 5 * size_t(count);
    if (size > sizeof text) size = sizeof text;
    if (size == 0) {
        text[0] = '\0';
    } else {
        fst_result_text(symbols, count, text, size);
    }
    current_collector->append(g_strdup(text));
}

int lemmatizer_analyse(Lemmatizer* handle, LemmatizerAnalyses* analyses, const char* word) {
    g_mutex_lock(&lemmatizer_lock);
    current_collector = analyses;
    fst_set_continue(1);
    const FstNet* net = reinterpret_cast<const FstNet*>(handle);
    const FstInput* input = fst_prepare_input(net, word);
    int count = fst_apply_up(input, net, lemmatizer_collect);
    current_collector = nullptr;
    g_mutex_unlock(&lemmatizer_lock);
    return count;
}

GList* lemmatizer_lemmas(Lemmatizer* handle, const char* word, int length) {
    if (handle == nullptr) return nullptr;
    if (length < 0 || word == nullptr) length = 0;
    // Most words fit the stack buffer; the key is copied out in any case.
    char small[256];
    char* copy = size_t(length) < sizeof small ? small : static_cast<char*>(g_malloc(size_t(length) + 1));
    if (length > 0) std::memcpy(copy, word, size_t(length));
    copy[length] = '\0';
    char* key = nullptr;
    {
        LemmatizerAnalyses analyses;
        lemmatizer_analyse(handle, &analyses, copy);
        if (analyses.size() > 0) key = key_from_analysis(analyses.at(0));
    }
    if (key == nullptr) key = g_strdup(copy);
    if (copy != small) g_free(copy);
    return g_list_prepend(nullptr, key);
}

void lemmatizer_free_lemmas(GList* lemmas) {
    g_list_free_full(lemmas, g_free);
}
