/* html_to_text_fuzz.cc: feeds arbitrary bytes to the HTML text extraction as a
 * document in a buffer of its exact size, checks the bounds the caller relies
 * on, and walks the words of every extracted text as indexing would. */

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

    /* The capacity the indexing gives (the document's length), then one that
     * the first byte makes smaller. */
    const int capacities[] = {length, size > 0 ? data[0] % (length + 1) : 0};
    for (int capacity : capacities) {
        std::vector<char> out(static_cast<size_t>(capacity) + 1, kSentinel);
        int out_length = capacity;
        const int rc = articledb_util_html_to_text(doc.data(), length, out.data(), &out_length);
        if (rc != 0) {
            check(rc == 1 || rc < 0);
            continue;
        }
        check(out_length >= 0 && out_length < capacity && out_length <= length);
        for (size_t i = static_cast<size_t>(out_length); i < out.size(); i++) check(out[i] == kSentinel);

        articledb_util_word_source* source = articledb_util_word_source_new(out.data(), out_length);
        const char* word = nullptr;
        gint32 word_length = 0;
        int next;
        while ((next = articledb_util_next_word(source, &word, &word_length)) == 1) {
            check(word >= out.data() && word_length > 0 && word + word_length <= out.data() + out_length);
        }
        check(next == 2);
        articledb_util_word_source_free(source);
    }
    return 0;
}
