/* lorvi_snippet.h: the snippet of a hit: a window of its stored text around
 * the passage that holds the most of the query's words, with every matched
 * form marked, as plain text with byte ranges, marked text and HTML. */
#ifndef LORVI_SNIPPET_H
#define LORVI_SNIPPET_H

#include <string>
#include <string_view>
#include <unordered_set>

#include "varnu/search.h"

namespace varnu {
namespace lorvi {

struct SnippetFormHash {
    using is_transparent = void;
    size_t operator()(std::string_view form) const { return std::hash<std::string_view>{}(form); }
};

/* The word forms that count as matches: those filed under the query's
 * words' lemma keys and those its prefixes begin. */
using SnippetForms = std::unordered_set<std::string, SnippetFormHash, std::equal_to<>>;

/* Words a snippet holds at most. */
enum { LORVI_SNIPPET_WORDS = 24 };

/* Fills the snippet fields of hit from text (a document's stored text, as
 * the word finder reads it), marking the words whose form is in forms, and
 * in a compound that matches only by its parts, those parts. The window
 * comes from the page's own text: past title (the document's title, which
 * a page's stored text begins with) and a first line that repeats it. A
 * text without a matching word gives the beginning of that text, unmarked.
 * A page's hidden text, from byte shown_length on, gives the window only
 * when the shown text holds no match. Bytes that are not UTF-8 come out as
 * U+FFFD. */
void lorvi_snippet_make(std::string_view text, const SnippetForms& forms, SearchHit* hit,
                        std::string_view title = {}, size_t shown_length = std::string_view::npos);

} // namespace lorvi
} // namespace varnu

#endif
