/* lorvi_fts5_html.cc: maps the words of the text extracted from an HTML
 * document back to their bytes in the document, for the tokenizer's offsets. */
#include "lorvi_fts5_html.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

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

/* Whether the tag at html[i] == '<' is a start tag of the lower-case name. */
bool starts_element(const char* html, size_t length, size_t i, const char* name) {
    const size_t n = std::strlen(name);
    if (length - i < n + 2) return false;
    for (size_t k = 0; k < n; k++) {
        char c = html[i + 1 + k];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != name[k]) return false;
    }
    const char after = html[i + 1 + n];
    return after == '>' || after == '/' || after == ' ' || after == '\t' || after == '\n' || after == '\r' ||
           after == '\f';
}

/* The offset of the end tag "</name" from i on (any case), or length. */
size_t end_tag_offset(const char* html, size_t length, size_t i, const char* name) {
    const size_t n = std::strlen(name);
    for (; i + 2 + n <= length; i++) {
        if (html[i] != '<' || html[i + 1] != '/') continue;
        size_t k = 0;
        while (k < n) {
            char c = html[i + 2 + k];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != name[k]) break;
            k++;
        }
        if (k == n) return i;
    }
    return length;
}

/* Elements whose text the page does not show as its text: a script's or a
 * style's is no text at all; a title's or a text area's is text that no mark
 * may go into. */
struct RawElement {
    const char* name;
    bool text;
};
constexpr RawElement kRawElements[] = {{"script", false}, {"style", false}, {"title", true}, {"textarea", true}};

}  // namespace

LorviFts5HtmlLocator::LorviFts5HtmlLocator(const char* html, size_t length) : html_(html) {
    /* The source with its markup blanked out keeps every offset; the word
     * rule over it gives the candidates. */
    std::string masked(html, length);
    struct Region {
        size_t start;
        size_t end;
    };
    std::vector<Region> unshown;
    for (size_t i = 0; i < length;) {
        if (html[i] != '<') {
            i++;
            continue;
        }
        const size_t end = markup_end(html, length, i);
        std::memset(&masked[i], ' ', end - i);
        const RawElement* raw = nullptr;
        for (const RawElement& element : kRawElements)
            if (starts_element(html, length, i, element.name)) raw = &element;
        i = end;
        if (raw == nullptr) continue;
        const size_t close = end_tag_offset(html, length, i, raw->name);
        if (raw->text) {
            unshown.push_back(Region{i, close});
        } else {
            std::memset(&masked[i], ' ', close - i);
        }
        i = close;
    }
    size_t offset = 0, start = 0, end = 0;
    size_t region = 0;
    while (varnu_lemma_next_word(masked.data(), masked.size(), &offset, &start, &end) == 1) {
        while (region < unshown.size() && unshown[region].end <= start) region++;
        const bool inside = region < unshown.size() && unshown[region].start <= start;
        candidates_.push_back(Span{start, end, !inside});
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
