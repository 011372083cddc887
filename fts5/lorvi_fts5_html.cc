/* lorvi_fts5_html.cc: maps the words of the text extracted from an HTML
 * document back to their bytes in the document, for the tokenizer's offsets. */
#include "lorvi_fts5_html.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "text/articledb_util.h"
#include "varnu/lemma.h"

namespace {

/* The end of the markup that starts with the '<' at i: past "-->" for a
 * comment, past the next '>' for a tag, or the end of the document. */
size_t markup_end(const char* html, size_t length, size_t i) {
    if (length - i >= 4 && std::memcmp(html + i, "<!--", 4) == 0) {
        for (size_t j = i + 4; j + 3 <= length; j++) {
            if (std::memcmp(html + j, "-->", 3) == 0) return j + 3;
        }
        return length;
    }
    const void* close = std::memchr(html + i, '>', length - i);
    return close != nullptr ? static_cast<size_t>(static_cast<const char*>(close) - html) + 1 : length;
}

/* The document's bytes by what they may give: 0 shown text, 1 text no mark
 * may go into, 2 nothing (articledb_util_html_ranges). */
void note_range(void* context, size_t start, size_t end, int kind) {
    auto* kinds = static_cast<std::vector<char>*>(context);
    const char value = kind == ARTICLEDB_UTIL_HTML_UNMARKED ? 1 : 2;
    for (size_t i = start; i < end && i < kinds->size(); i++)
        if ((*kinds)[i] < value) (*kinds)[i] = value;
}

}  // namespace

LorviFts5HtmlLocator::LorviFts5HtmlLocator(const char* html, size_t length) : html_(html) {
    /* The source with its markup blanked out keeps every offset; the word
     * rule over it gives the candidates. */
    std::string masked(html, length);
    for (size_t i = 0; i < length;) {
        if (html[i] != '<') {
            i++;
            continue;
        }
        const size_t end = markup_end(html, length, i);
        std::memset(&masked[i], ' ', end - i);
        i = end;
    }
    /* What the extraction leaves out is no candidate: a word of a script,
     * of the navigation or of hidden text would take the place of the same
     * word of the page's text. Words of the title and of text areas are
     * candidates that take no mark. */
    std::vector<char> kinds(length, 0);
    if (length <= static_cast<size_t>(INT_MAX))
        articledb_util_html_ranges(html, static_cast<int>(length), note_range, &kinds);
    for (size_t i = 0; i < length; i++)
        if (kinds[i] == 2) masked[i] = ' ';
    size_t offset = 0, start = 0, end = 0;
    while (varnu_lemma_next_word(masked.data(), masked.size(), &offset, &start, &end) == 1) {
        candidates_.push_back(Span{start, end, kinds[start] == 0});
    }
}

void LorviFts5HtmlLocator::locate(const char* word, size_t length, size_t* start, size_t* end) {
    const size_t last = std::min(candidates_.size(), next_ + kLookahead);
    for (size_t k = next_; k < last; k++) {
        const Span& candidate = candidates_[k];
        if (candidate.end - candidate.start == length && std::memcmp(html_ + candidate.start, word, length) == 0) {
            *start = candidate.start;
            *end = candidate.shown ? candidate.end : candidate.start;
            next_ = k + 1;
            previous_end_ = candidate.end;
            return;
        }
    }
    *start = previous_end_;
    *end = previous_end_;
}
