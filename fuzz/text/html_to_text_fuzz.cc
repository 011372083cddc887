/* html_to_text_fuzz.cc: feeds arbitrary bytes to the HTML text extraction as a
 * document in a buffer of its exact size, checks what callers rely on (a
 * known result, a reason with every refusal, UTF-8 text without NUL bytes,
 * the bounded copy agreeing with the allocated text) and walks the words of
 * every extracted text as indexing would. */

#include "text/articledb_util.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr char kSentinel = '\x5a';

void check(bool condition) {
    if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    const int length = static_cast<int>(size);
    std::vector<char> doc(data, data + size);
    doc.shrink_to_fit();

    char* text = nullptr;
    int text_length = -1;
    lorvi_error error{};
    const int rc = articledb_util_html_extract(doc.data(), length, &text, &text_length, &error);
    check(rc == error.code);
    if (rc != LORVI_OK) {
        check(rc == LORVI_ERROR_NO_TEXT || rc == LORVI_ERROR_CHARSET);
        check(text == nullptr && error.message[0] != '\0');
    } else {
        check(text != nullptr && text_length > 0 && text[text_length] == '\0');
        check(std::memchr(text, '\0', static_cast<size_t>(text_length)) == nullptr);
        check(g_utf8_validate(text, text_length, nullptr));
    }

    /* The bounded copy, with the capacity the indexing once gave (the
     * document's length), then one that the first byte makes smaller. */
    const int capacities[] = {length, size > 0 ? data[0] % (length + 1) : 0};
    for (int capacity : capacities) {
        std::vector<char> out(static_cast<size_t>(capacity) + 1, kSentinel);
        int out_length = capacity;
        const int bounded = articledb_util_html_to_text(doc.data(), length, out.data(), &out_length);
        if (bounded != LORVI_OK) {
            check(bounded == rc || (rc == LORVI_OK && bounded == LORVI_ERROR_LIMIT && text_length >= capacity));
            continue;
        }
        check(rc == LORVI_OK && out_length == text_length && out_length < capacity);
        check(std::memcmp(out.data(), text, static_cast<size_t>(out_length)) == 0);
        for (size_t i = static_cast<size_t>(out_length); i < out.size(); i++) check(out[i] == kSentinel);
    }

    if (text != nullptr) {
        articledb_util_word_source* source = articledb_util_word_source_new(text, text_length);
        const char* word = nullptr;
        gint32 word_length = 0;
        int next;
        while ((next = articledb_util_next_word(source, &word, &word_length)) == 1) {
            check(word >= text && word_length > 0 && word + word_length <= text + text_length);
        }
        check(next == 2);
        articledb_util_word_source_free(source);
    }
    g_free(text);
    return 0;
}
