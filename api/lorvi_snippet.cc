/* lorvi_snippet.cc: snippets: the text's words found with the word finder
 * that filed them, the window of LORVI_SNIPPET_WORDS words holding the most
 * distinct matched forms (then the most matches, then the earliest), and
 * the window copied out with white space collapsed and marks recorded. */
#include "lorvi_snippet.h"

#include <glib.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "store/articledb.h"
#include "text/articledb_util.h"

namespace varnu {
namespace lorvi {

namespace {

/* A word of the text; a compound that matches only by some of its parts
 * has those parts' byte ranges in marks, a matched word its own. */
struct Word {
    size_t begin;
    size_t end;
    bool matched;
    std::vector<std::pair<size_t, size_t>> marks;
};

/* Where the page's own text starts: past the title at the start of the
 * stored text and past a first line that repeats it (a page's <h1>), unless
 * nothing would be left. */
size_t body_start(std::string_view text, std::string_view title)
{
    if (title.empty())
        return 0;
    size_t at = 0;
    auto skip_title_line = [&](std::string_view separator) {
        if (text.substr(at, title.size()) != title)
            return false;
        const std::string_view after = text.substr(at + title.size());
        if (!after.empty() && after.substr(0, separator.size()) != separator && after[0] != '\n')
            return false;
        at += title.size();
        while (at < text.size() && (text[at] == '\n' || text[at] == ' '))
            at++;
        return true;
    };
    if (!skip_title_line("\n\n"))
        return 0;
    skip_title_line("\n");
    return at < text.size() ? at : 0;
}

/* The parts of a compound at text[begin, end) whose forms match: their
 * byte ranges, and the form of the first. */
void matched_parts(std::string_view text, size_t begin, size_t end, const SnippetForms& forms, Word* word,
                   std::string_view* first_form)
{
    std::vector<std::string> parts;
    lemmatizer_part_forms(text.data() + begin, static_cast<u_int32_t>(end - begin), &parts);
    size_t at = begin;
    for (const std::string& part : parts) {
        const size_t stop = std::min(end, text.find('-', at));
        const auto found = forms.find(part);
        if (found != forms.end()) {
            word->marks.emplace_back(at, stop);
            if (first_form->empty())
                *first_form = *found;
        }
        at = stop + 1;
    }
}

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

void lorvi_snippet_make(std::string_view text, const SnippetForms& forms, SearchHit* hit, std::string_view title,
                        size_t shown_length)
{
    std::vector<Word> words;
    std::vector<size_t> form_of; /* per matched word, a number for its form */
    std::vector<std::string_view> distinct;
    size_t region_end = 0;
    /* The words of text[from, to). */
    auto collect = [&](size_t from, size_t to) {
        words.clear();
        form_of.clear();
        distinct.clear();
        region_end = to;
        articledb_util_word_source source;
        source.position = text.data() + from;
        source.remaining = static_cast<gint32>(to - from);
        const char* word = nullptr;
        gint32 length = 0;
        while (articledb_util_next_word(&source, &word, &length) == 1) {
            std::string_view form(word, static_cast<size_t>(length));
            const size_t begin = static_cast<size_t>(word - text.data());
            Word found{begin, begin + form.size(), forms.find(form) != forms.end(), {}};
            if (found.matched) {
                found.marks.emplace_back(found.begin, found.end);
            } else if (form.find('-') != std::string_view::npos) {
                std::string_view part_form;
                matched_parts(text, found.begin, found.end, forms, &found, &part_form);
                found.matched = !found.marks.empty();
                form = part_form;
            }
            const bool matched = found.matched;
            words.push_back(std::move(found));
            if (matched) {
                const auto at = std::find(distinct.begin(), distinct.end(), form);
                form_of.push_back(static_cast<size_t>(at - distinct.begin()));
                if (at == distinct.end())
                    distinct.push_back(form);
            } else {
                form_of.push_back(SIZE_MAX);
            }
        }
    };
    const size_t shown = std::min(shown_length, text.size());
    const size_t start_at = std::min(body_start(text.substr(0, shown), title), shown);
    collect(start_at, shown);
    if (distinct.empty() && shown < text.size()) {
        collect(shown, text.size());
        if (distinct.empty())
            collect(start_at, shown);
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
    const size_t window_end = stop < words.size() ? words[stop - 1].end : region_end;
    for (size_t k = best_start; k < stop; k++) {
        copy_text(text, at, words[k].begin, &out);
        at = words[k].begin;
        for (const auto& [mark_from, mark_to] : words[k].marks) {
            copy_text(text, at, mark_from, &out);
            const size_t mark_begin = out.size();
            copy_text(text, mark_from, mark_to, &out);
            hit->marks.push_back(SearchMark{mark_begin, out.size()});
            at = mark_to;
        }
        copy_text(text, at, words[k].end, &out);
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
