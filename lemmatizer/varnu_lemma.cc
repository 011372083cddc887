/* varnu_lemma.cc: the public lemma interface (varnu/lemma.h) over the
 * lemmatizer, the word finder and the HTML extraction, beside them so that
 * the modules built on it (the SQLite and PostgreSQL extensions) need nothing
 * of the store or the classes above. Nothing here
 * analyses text itself: every key and every word comes from the same code the
 * index uses, so callers get the index's keys byte for byte. */
#include "varnu/lemma.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include <glib.h>

#include "text/articledb_util.h"
#include "lemmatizer/lemmatizer.h"

struct varnu_lemma {
    Lemmatizer* handle;
};

namespace {

/* A malloc'ed copy of length bytes plus a NUL, or null. */
char* malloc_copy(const char* bytes, size_t length) {
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy == nullptr) return nullptr;
    if (length > 0) std::memcpy(copy, bytes, length);
    copy[length] = '\0';
    return copy;
}

}  // namespace

extern "C" {

const char* varnu_lemma_version(void) {
    return LORVI_VERSION;
}

const char* varnu_lemma_status_text(int status) {
    switch (status) {
    case VARNU_LEMMA_OK: return "success";
    case VARNU_LEMMA_NO_MEMORY: return "out of memory";
    case VARNU_LEMMA_TEMPORARY_FILE: return "the transducer could not be written to a temporary file";
    case VARNU_LEMMA_LOAD_FAILED: return "the transducer could not be loaded";
    case VARNU_LEMMA_INVALID_ARGUMENT: return "invalid argument";
    case VARNU_LEMMA_NOT_HTML: return "the HTML page shows no text, or its character set cannot be read";
    default: return "unknown result";
    }
}

int varnu_lemma_open(varnu_lemma** out) {
    if (out == nullptr) return VARNU_LEMMA_INVALID_ARGUMENT;
    *out = nullptr;
    auto* lemma = static_cast<varnu_lemma*>(std::malloc(sizeof(varnu_lemma)));
    if (lemma == nullptr) return VARNU_LEMMA_NO_MEMORY;
    int status;
    switch (lemmatizer_create_embedded(&lemma->handle)) {
    case LEMMATIZER_OK: status = VARNU_LEMMA_OK; break;
    default: status = VARNU_LEMMA_LOAD_FAILED; break;
    }
    if (status != VARNU_LEMMA_OK) {
        std::free(lemma);
        return status;
    }
    *out = lemma;
    return VARNU_LEMMA_OK;
}

void varnu_lemma_close(varnu_lemma* lemma) {
    if (lemma == nullptr) return;
    lemmatizer_free(lemma->handle);
    std::free(lemma);
}

int varnu_lemma_key(varnu_lemma* lemma, const char* word, size_t length, char** key, size_t* key_length,
                    int* known) {
    if (key != nullptr) *key = nullptr;
    if (lemma == nullptr || key == nullptr || key_length == nullptr || (word == nullptr && length > 0) ||
        length > INT32_MAX) {
        return VARNU_LEMMA_INVALID_ARGUMENT;
    }
    /* The lemmatizer gathers analyses in a growing list whose allocation
     * failure is the one exception that can arise; it must not leave here. */
    GList* lemmas = nullptr;
    LemmatizerKeySource source = LEMMATIZER_KEY_FROM_WORD;
    try {
        lemmas = lemmatizer_lemmas_with_source(lemma->handle, word, static_cast<int>(length), &source);
    } catch (...) {
        return VARNU_LEMMA_NO_MEMORY;
    }
    if (lemmas == nullptr) return VARNU_LEMMA_NO_MEMORY;
    const char* found = static_cast<const char*>(lemmas->data);
    const size_t found_length = std::strlen(found);
    char* copy = malloc_copy(found, found_length);
    lemmatizer_free_lemmas(lemmas);
    if (copy == nullptr) return VARNU_LEMMA_NO_MEMORY;
    if (known != nullptr) *known = source == LEMMATIZER_KEY_FROM_LEXICON ? 1 : 0;
    *key = copy;
    *key_length = found_length;
    return VARNU_LEMMA_OK;
}

int varnu_lemma_index_keys(varnu_lemma* lemma, const char* word, size_t length,
                           int (*key)(void* context, const char* key, size_t key_length), void* context) {
    if (lemma == nullptr || key == nullptr || (word == nullptr && length > 0) || length > INT32_MAX) {
        return VARNU_LEMMA_INVALID_ARGUMENT;
    }
    try {
        /* The word itself, then each part as the index files it. */
        std::vector<std::string> forms{std::string(word, length)};
        std::vector<std::string> parts;
        lemmatizer_part_forms(word, static_cast<unsigned>(length), &parts);
        forms.insert(forms.end(), parts.begin(), parts.end());
        std::unordered_set<std::string> given;
        for (const std::string& form : forms) {
            GList* keys = lemmatizer_index_lemmas(lemma->handle, form.data(), static_cast<int>(form.size()));
            if (keys == nullptr) return VARNU_LEMMA_NO_MEMORY;
            int result = 0;
            for (GList* k = keys; k != nullptr && result == 0; k = k->next) {
                const char* text = static_cast<const char*>(k->data);
                if (given.insert(text).second) result = key(context, text, std::strlen(text));
            }
            lemmatizer_free_lemmas(keys);
            if (result != 0) return result;
        }
    } catch (const std::bad_alloc&) {
        return VARNU_LEMMA_NO_MEMORY;
    }
    return VARNU_LEMMA_OK;
}

void varnu_lemma_free(char* key) {
    std::free(key);
}

int varnu_lemma_next_word(const char* text, size_t length, size_t* offset, size_t* start, size_t* end) {
    if (offset == nullptr || start == nullptr || end == nullptr || (text == nullptr && length > 0) ||
        length > INT32_MAX) {
        return -VARNU_LEMMA_INVALID_ARGUMENT;
    }
    if (*offset >= length) {
        *offset = length;
        return 0;
    }
    /* The finder's source lives on the stack: it only points into the text. */
    articledb_util_word_source source;
    source.position = text + *offset;
    source.remaining = static_cast<gint32>(length - *offset);
    const char* word = nullptr;
    gint32 word_length = 0;
    if (articledb_util_next_word(&source, &word, &word_length) != 1) {
        *offset = length;
        return 0;
    }
    *start = static_cast<size_t>(word - text);
    *end = *start + static_cast<size_t>(word_length);
    *offset = *end;
    return 1;
}

int varnu_lemma_html_text(const char* html, size_t length, char** text, size_t* text_length) {
    if (text != nullptr) *text = nullptr;
    if (text == nullptr || text_length == nullptr || (html == nullptr && length > 0) ||
        length >= INT32_MAX) {
        return VARNU_LEMMA_INVALID_ARGUMENT;
    }
    char* extracted = nullptr;
    int extracted_length = 0;
    const int rc = articledb_util_html_extract(html, static_cast<int>(length), &extracted, &extracted_length,
                                               nullptr);
    if (rc == LORVI_ERROR_NO_MEMORY) return VARNU_LEMMA_NO_MEMORY;
    if (rc != LORVI_OK) return VARNU_LEMMA_NOT_HTML;
    /* The caller frees with varnu_lemma_free (free), the extraction's text
     * is GLib's: one copy keeps the two allocators apart. */
    char* out = static_cast<char*>(std::malloc(static_cast<size_t>(extracted_length) + 1));
    if (out == nullptr) {
        g_free(extracted);
        return VARNU_LEMMA_NO_MEMORY;
    }
    std::memcpy(out, extracted, static_cast<size_t>(extracted_length) + 1);
    g_free(extracted);
    *text = out;
    *text_length = static_cast<size_t>(extracted_length);
    return VARNU_LEMMA_OK;
}

int varnu_lemma_html_refusal(const char* html, size_t length, char* message, size_t capacity) {
    if (message != nullptr && capacity > 0) message[0] = '\0';
    lorvi_error error{};
    int rc;
    if ((html == nullptr && length > 0) || length >= INT32_MAX) {
        rc = lorvi_error_set(&error, LORVI_ERROR_ARGUMENT, "the document is missing or longer than 2 GiB");
    } else {
        char* text = nullptr;
        int text_length = 0;
        rc = articledb_util_html_extract(html, static_cast<int>(length), &text, &text_length, &error);
        g_free(text);
    }
    if (rc != LORVI_OK && message != nullptr && capacity > 0) {
        g_strlcpy(message, error.message, capacity);
    }
    return rc;
}

}  // extern "C"
