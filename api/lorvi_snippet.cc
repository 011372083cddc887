/* lorvi_snippet.cc: snippets: the text's words found with the word finder
 * that filed them, the window of LORVI_SNIPPET_WORDS words holding the most
 * distinct matched forms (then the most matches, then the earliest), and
 * the window copied out with white space collapsed and marks recorded. */
#include "lorvi_snippet.h"

#include <glib.h>

#include <algorithm>
#include <set>
#include <vector>

#include "text/articledb_util.h"

namespace varnu {
namespace lorvi {

namespace {

struct Word {
    size_t begin;
    size_t end;
    bool matched;
};

bool is_space(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

/* Copies text[begin, end) to out, white space runs as one space, bytes that
 * are not UTF-8 as U+FFFD. */
void copy_text(std::string_view text, size_t begin, size_t end, std::string* out)
{
    size_t i = begin;
    while (i < end) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (is_space(c)) {
            if (out->empty() || out->back() != ' ')
                out->push_back(' ');
            i++;
            continue;
        }
        if (c < 0x80) {
            out->push_back(c == 0 ? ' ' : static_cast<char>(c));
            i++;
            continue;
        }
        const gchar* start = text.data() + i;
        const gunichar decoded = g_utf8_get_char_validated(start, static_cast<gssize>(end - i));
        if (decoded == static_cast<gunichar>(-1) || decoded == static_cast<gunichar>(-2)) {
            out->append("\xEF\xBF\xBD");
            i++;
            continue;
        }
        const size_t bytes = static_cast<size_t>(g_utf8_next_char(start) - start);
        out->append(start, bytes);
        i += bytes;
    }
}

void append_escaped(std::string_view text, std::string* out)
{
    for (char c : text) {
        switch (c) {
        case '&': out->append("&amp;"); break;
        case '<': out->append("&lt;"); break;
        case '>': out->append("&gt;"); break;
        case '"': out->append("&quot;"); break;
        case '\'': out->append("&#39;"); break;
        default: out->push_back(c);
        }
    }
}

} // namespace

void lorvi_snippet_make(std::string_view text, const SnippetForms& forms, SearchHit* hit)
{
    std::vector<Word> words;
    std::vector<size_t> form_of; /* per matched word, a number for its form */
    std::vector<std::string_view> distinct;
    articledb_util_word_source source;
    source.position = text.data();
    source.remaining = static_cast<gint32>(text.size());
    const char* word = nullptr;
    gint32 length = 0;
    while (articledb_util_next_word(&source, &word, &length) == 1) {
        const std::string_view form(word, static_cast<size_t>(length));
        const size_t begin = static_cast<size_t>(word - text.data());
        const bool matched = forms.find(form) != forms.end();
        words.push_back(Word{begin, begin + form.size(), matched});
        if (matched) {
            const auto at = std::find(distinct.begin(), distinct.end(), form);
            form_of.push_back(static_cast<size_t>(at - distinct.begin()));
            if (at == distinct.end())
                distinct.push_back(form);
        } else {
            form_of.push_back(SIZE_MAX);
        }
    }
    hit->snippet.clear();
    hit->marks.clear();
    hit->snippet_marked.clear();
    hit->snippet_html.clear();
    if (words.empty())
        return;

    /* The best window: each window that starts a few words before a match. */
    const size_t span = LORVI_SNIPPET_WORDS;
    size_t best_start = 0;
    size_t best_distinct = 0, best_matches = 0;
    for (size_t i = 0; i < words.size(); i++) {
        if (!words[i].matched)
            continue;
        const size_t start = i >= 3 ? i - 3 : 0;
        const size_t stop = std::min(words.size(), start + span);
        std::set<size_t> seen;
        size_t matches = 0;
        for (size_t k = start; k < stop; k++) {
            if (words[k].matched) {
                matches++;
                seen.insert(form_of[k]);
            }
        }
        if (seen.size() > best_distinct || (seen.size() == best_distinct && matches > best_matches)) {
            best_start = start;
            best_distinct = seen.size();
            best_matches = matches;
        }
        if (best_distinct == distinct.size() && matches == stop - start)
            break;
    }
    const size_t stop = std::min(words.size(), best_start + span);
    /* The window's text: from its first word to its last, with what stands
     * between words (punctuation) up to the next word kept. */
    std::string& out = hit->snippet;
    if (best_start > 0)
        out.append("... ");
    size_t at = words[best_start].begin;
    const size_t window_end = stop < words.size() ? words[stop - 1].end : text.size();
    for (size_t k = best_start; k < stop; k++) {
        copy_text(text, at, words[k].begin, &out);
        const size_t mark_begin = out.size();
        copy_text(text, words[k].begin, words[k].end, &out);
        if (words[k].matched)
            hit->marks.push_back(SearchMark{mark_begin, out.size()});
        at = words[k].end;
    }
    copy_text(text, at, window_end, &out);
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    if (stop < words.size())
        out.append(" ...");

    size_t from = 0;
    for (const SearchMark& mark : hit->marks) {
        hit->snippet_marked.append(out, from, mark.begin - from);
        hit->snippet_marked.push_back('[');
        hit->snippet_marked.append(out, mark.begin, mark.end - mark.begin);
        hit->snippet_marked.push_back(']');
        append_escaped(std::string_view(out).substr(from, mark.begin - from), &hit->snippet_html);
        hit->snippet_html.append("<mark>");
        append_escaped(std::string_view(out).substr(mark.begin, mark.end - mark.begin), &hit->snippet_html);
        hit->snippet_html.append("</mark>");
        from = mark.end;
    }
    hit->snippet_marked.append(out, from, std::string::npos);
    append_escaped(std::string_view(out).substr(from), &hit->snippet_html);
}

} // namespace lorvi
} // namespace varnu
