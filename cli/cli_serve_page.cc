/* cli_serve_page.cc: what `lorvi serve` answers, apart from the network:
 * request arguments read and bounded, results as JSON, and the search page,
 * its script and its style (compiled in; nothing is read from disk). */
#include "cli.h"
#include "cli_serve.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using varnu::lorvi::SearchHit;
using varnu::lorvi::SearchOrder;
using varnu::lorvi::SearchResults;

/* The page's own words, in Basque and in English. */
struct Words {
    // Both tables below fill this struct by position, and every field has the same type, so the
    // compiler cannot notice two swapped strings. A new field needs its string at the same place
    // in kBasque and in kEnglish. This first one is more than a label: it is the html lang
    // attribute, the value written in lang= arguments, and the data-lang that picks the script's
    // word table.
    const char* lang;
    const char* title;
    const char* label;
    const char* button;
    const char* results_one;
    // Goes through format(), while the %zu patterns go through format_size(): the two conversions
    // may expect different integer types, so a pattern must stay with its own helper.
    const char* results_many;  /* printf format with one PRIu64 */
    const char* no_match;      /* before the query */
    const char* no_match_hint;
    const char* searched_for;  /* before how the query was read */
    const char* malformed;
    // Starts with a space in both tables because problem_text appends it directly to malformed.
    const char* at_character;  /* printf format with one %zu */
    const char* too_long;
    const char* bad_argument;
    const char* unavailable;
    const char* past_end;      /* printf format with one %zu: the last page */
    const char* back;
    const char* previous;
    const char* next;
    const char* page;          /* printf format with one %zu */
    // Written in the language it leads to, so a reader who cannot read the current page can still
    // find the link.
    const char* other_language;
    const char* intro;
};

// The result counts, the no-match text with its hint, and the word for the next page are repeated
// in the table at the top of kServeScript. Change them in both places, or the page will read
// differently once the script redraws the results.
const Words kBasque = {
    "eu",
    "Bilatu",
    "Bilatu testuetan",
    "Bilatu",
    "Emaitza 1",
    "%" PRIu64 " emaitza",
    "Ez dago emaitzarik bilaketa honetarako: ",
    "Saiatu beste hitz batekin edo hitz gutxiagorekin.",
    "Hau bilatu da: ",
    "Bilaketa ez dago ondo idatzita.",
    " %zu. karakterean.",
    "Bilaketa luzeegia da, edo hitz gehiegi ditu.",
    "Helbideko aukeraren bat ez da zuzena.",
    "Ezin da orain bilatu. Saiatu berriro geroago.",
    "Orri honetan ez dago ezer: emaitzak %zu. orrira arte daude.",
    "Itzuli azken orrira",
    "Aurrekoa",
    "Hurrengoa",
    "%zu. orria",
    "English",
    "Idatzi hitz bat edo gehiago: hitzen forma guztiak aurkitzen dira (etxe: etxea, etxean, etxera...).",
};

// Same field order as kBasque, and the same printf conversions in the strings that are patterns.
const Words kEnglish = {
    "en",
    "Search",
    "Search the texts",
    "Search",
    "1 result",
    "%" PRIu64 " results",
    "Nothing matches ",
    "Try another word, or fewer words.",
    "Searched for ",
    "The query is malformed.",
    " At character %zu.",
    "The query is too long, or has too many words.",
    "An option of the address is not valid.",
    "The index cannot be searched now. Try again later.",
    "There is nothing on this page: the results end on page %zu.",
    "Back to the last page",
    "Previous",
    "Next",
    "Page %zu",
    "Euskaraz",
    "Type one or more Basque words: every form of each is found (etxe: etxea, etxean, etxera...).",
};

// Whatever is not ENGLISH gets Basque, so a language added to the enum would show Basque words
// until it is handled here.
const Words& words_of(ServeLanguage language) {
    return language == ServeLanguage::ENGLISH ? kEnglish : kBasque;
}

/* Length of the valid UTF-8 sequence at text[at], or 0. */
size_t utf8_sequence(std::string_view text, size_t at) {
    // The caller must pass at < text.size(); both loops that call this check it first.
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    // NUL is valid UTF-8 but is reported as 0 here, which makes valid_utf8 refuse it and
    // serve_valid_utf8 replace it.
    if (lead < 0x80) return lead == 0 ? 0 : 1;
    size_t length;
    uint32_t code;
    // 0xc0 and 0xc1 are left out because they could only begin overlong forms of ASCII; likewise
    // leads above 0xf4 could only give values past U+10FFFF.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        code = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        code = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid. Written as a subtraction, which cannot
    // wrap because at is below the size.
    if (text.size() - at < length) return 0;
    for (size_t i = 1; i < length; i++) {
        const unsigned char c = static_cast<unsigned char>(text[at + i]);
        if ((c & 0xc0) != 0x80) return 0;
        // Each continuation byte adds six bits. For e2 82 ac the code goes 0x2, 0x82, 0x20ac,
        // which is the euro sign.
        code = (code << 6) | (c & 0x3f);
    }
    /* Overlong forms, surrogates and values past U+10FFFF. */
    if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10ffff)) ||
        (code >= 0xd800 && code <= 0xdfff))
        return 0;
    return length;
}

// Stops at the first bad byte. Empty text is valid, and a NUL makes the text invalid.
bool valid_utf8(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        const size_t length = utf8_sequence(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

/* A decimal number of at most maximum; false for anything else. */
bool read_number(std::string_view text, size_t maximum, size_t* out) {
    // Nine digits at most keep the value at or below 999999999, so the sum below cannot overflow
    // even a 32-bit size_t. Leading zeros count as digits: ten characters are refused whatever
    // their value.
    if (text.empty() || text.size() > 9) return false;
    size_t value = 0;
    for (char c : text) {
        // Signs, spaces and decimal points end here too, so "-1", "+5" and "1.0" are refused
        // rather than partly read.
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<size_t>(c - '0');
    }
    // *out is written only after this last check, so a refused argument leaves the caller's
    // default as it was.
    if (value > maximum) return false;
    *out = value;
    return true;
}

/* A weight of Accept-Language ("1", "0.8", "0.125"), read without the
 * locale's decimal point; 0 for anything else. */
double read_weight(std::string_view text) {
    // Only the first character gives the whole part, and an empty weight, as in "q=", counts as 0.
    if (text.empty() || (text[0] != '0' && text[0] != '1')) return 0;
    double weight = text[0] - '0';
    if (text.size() > 1 && text[1] == '.') {
        double place = 0.1;
        // Reads at most three decimals, the characters at index 2 to 4, so "0.1259" gives about
        // 0.125. It stops at the first character that is not a digit, so a space after the weight
        // does no harm.
        for (size_t i = 2; i < text.size() && i < 5 && text[i] >= '0' && text[i] <= '9'; i++, place /= 10)
            weight += (text[i] - '0') * place;
    }
    // Caps values such as "1.5" at 1, so that no language can outrank one with full weight.
    return weight > 1 ? 1 : weight;
}

/* Percent-encodes text for a query string value. */
std::string url_argument(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The bytes are taken as unsigned char so that c >> 4 stays between 0 and 15; a negative char
    // would index before kHex. A space becomes %20, and the two bytes c3 b1 become %C3%B1.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

/* The address of the search page for query at page, as an attribute value;
 * relative, like every link of the page, so that it works under any path a
 * reverse proxy puts it at. */
std::string page_link(const ServeRequest& request, size_t page) {
    // For the query "etxe handi" at page 2 with lang=en asked, the link before escaping is
    // ?q=etxe%20handi&page=2&lang=en. Page 1 is left implicit, as it is the default of
    // ServeRequest.
    std::string link = "?q=" + url_argument(request.query);
    if (page > 1) link += "&page=" + std::to_string(page);
    if (request.language_asked) link += std::string("&lang=") + words_of(request.language).lang;
    // This turns the & between arguments into &amp;. Callers put the result straight into href,
    // and escaping it again would break the link.
    return serve_html_text(link);
}

/* Whether a document's URL may be a link: only web addresses, so that no
 * indexed URL can run script (javascript:) or reach a local file. */
bool linkable(const std::string& url) {
    auto starts = [&](const char* scheme) { return strncasecmp(url.c_str(), scheme, std::strlen(scheme)) == 0; };
    return starts("http://") || starts("https://");
}

// The pattern must hold exactly one conversion, for a uint64_t. The result is cut at 127 bytes,
// which a longer translation has to respect.
std::string format(const char* pattern, uint64_t value) {
    char text[128];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// As format, but for the patterns with %zu.
std::string format_size(const char* pattern, size_t value) {
    char text[128];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

/* text with its runs of ASCII white space as one space and none at either
 * end: how a reading writes what was typed when it changed nothing. */
std::string single_spaced(std::string_view text) {
    std::string out;
    bool blank = false;
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            // A space is only remembered here and written before the next visible character, so
            // leading and trailing blanks never reach out. "  etxe \t handi " becomes "etxe
            // handi".
            blank = !out.empty();
            continue;
        }
        if (blank) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

// The list numbering comes from request.offset and the page links from request.page, and
// serve_read_request does not derive one from the other. The caller must make them agree, for
// instance offset 20 for page 3, or the numbers beside the hits will not match the page.
void append_results(const ServeRequest& request, const SearchResults& results, std::string* out) {
    const Words& words = words_of(request.language);
    /* A half-typed or mended query says how it was read, so that the
     * results are not taken for those of what was typed. */
    if (!results.reading.empty() && results.reading != single_spaced(request.query))
        *out += "<p class=\"reading\" id=\"reading\">" + serve_html_text(words.searched_for) + "<q>" +
                serve_html_text(serve_valid_utf8(results.reading)) + "</q></p>\n";
    // Must come before the test for empty hits: with no matches at all the hits are empty too, and
    // the past-the-end message would name page 0 as the last.
    if (results.total == 0) {
        *out += "<p class=\"none\" id=\"none\">" + serve_html_text(words.no_match) + "<q>" +
                serve_html_text(request.query) + "</q>. " + serve_html_text(words.no_match_hint) + "</p>\n";
        return;
    }
    // Rounds up: 40 matches give 49 / 10 = 4 pages, and 41 give 50 / 10 = 5.
    const size_t pages = static_cast<size_t>((results.total + SERVE_PAGE_SIZE - 1) / SERVE_PAGE_SIZE);
    // Page 1001 starts at offset 10000, the largest one allowed. serve_read_request computes the
    // same bound for page, so no link made here leads to a page that it would refuse.
    const size_t last_reachable = SERVE_OFFSET_MAXIMUM / SERVE_PAGE_SIZE + 1;
    // At least 1 from here on, because total is not 0.
    const size_t last = pages < last_reachable ? pages : last_reachable;
    if (results.hits.empty()) {
        /* A page past the end: no count over an empty list, but a way back. */
        *out += "<p class=\"none\" id=\"past-end\">" + serve_html_text(format_size(words.past_end, last)) +
                " <a id=\"back\" href=\"" + page_link(request, last) + "\">" + serve_html_text(words.back) +
                "</a></p>\n";
        return;
    }
    *out += "<p class=\"count\" id=\"count\">" +
            serve_html_text(results.total == 1 ? std::string(words.results_one)
                                               : format(words.results_many, results.total)) +
            "</p>\n<ol class=\"hits\" id=\"hits\" start=\"" + std::to_string(request.offset + 1) + "\">\n";
    for (const SearchHit& hit : results.hits) {
        const std::string url = serve_html_text(hit.url);
        // An untitled document shows its URL instead, so that the link has text to click on.
        const std::string title = serve_html_text(hit.title.empty() ? hit.url : hit.title);
        *out += "<li class=\"hit\"><h2>";
        // An address that fails the test is still shown, as plain text in the heading or below it,
        // but cannot be followed.
        if (linkable(hit.url))
            *out += "<a href=\"" + url + "\">" + title + "</a>";
        else
            *out += title;
        *out += "</h2><div class=\"url\">" + url + "</div><p class=\"snippet\">" + serve_snippet_html(hit) +
                "</p></li>\n";
    }
    *out += "</ol>\n";
    if (last > 1) {
        *out += "<nav class=\"pages\" id=\"pages\">";
        // Without this test the first page would link to page 0, which serve_read_request refuses.
        if (request.page > 1)
            *out += "<a rel=\"prev\" id=\"prev\" href=\"" + page_link(request, request.page - 1) + "\">" +
                    serve_html_text(words.previous) + "</a> ";
        *out += "<span class=\"current\">" + serve_html_text(format_size(words.page, request.page)) + "</span>";
        // Compared with the capped last, so page 1001 offers no next link even when more matches
        // exist.
        if (request.page < last)
            *out += " <a rel=\"next\" id=\"next\" href=\"" + page_link(request, request.page + 1) + "\">" +
                    serve_html_text(words.next) + "</a>";
        *out += "</nav>\n";
    }
}

} // namespace

// Checks the arguments one after another and returns the message of the first that fails. By then
// request may be partly filled: what was read before the failure stays. Absent arguments keep the
// defaults of ServeRequest.
std::string serve_read_request(const ServeArgument& q, const ServeArgument& limit, const ServeArgument& offset,
                               const ServeArgument& order, const ServeArgument& page, const ServeArgument& lang,
                               ServeRequest* request) {
    // Read before the others, so the language is already set when a later argument fails and the
    // error can be told in the language asked for.
    if (lang.present) {
        // The match is exact: "EN" or "en-GB" is an error here, although serve_language_of accepts
        // both in a header.
        if (lang.value == "en")
            request->language = ServeLanguage::ENGLISH;
        else if (lang.value == "eu")
            request->language = ServeLanguage::BASQUE;
        else
            return "lang must be eu or en";
        request->language_asked = true;
    }
    if (q.present) {
        // Counts bytes, not characters: 1024 bytes pass, and a letter such as ñ uses two of them.
        if (q.value.size() > SERVE_QUERY_MAXIMUM)
            return "the query is longer than " + std::to_string(SERVE_QUERY_MAXIMUM) + " bytes";
        // valid_utf8 would refuse a NUL as well; testing for it first gives the more exact
        // message.
        if (q.value.find('\0') != std::string_view::npos) return "the query holds a NUL byte";
        if (!valid_utf8(q.value)) return "the query is not valid UTF-8";
        request->query.assign(q.value);
        // A query of blanks is kept in query but does not count as one, so the page treats it like
        // a visit without a search.
        request->has_query = request->query.find_first_not_of(" \t\r\n") != std::string::npos;
    }
    // 0 is allowed. The argument is read only when present, so a missing limit stays at 10, while
    // an empty one is an error.
    if (limit.present && !read_number(limit.value, SERVE_LIMIT_MAXIMUM, &request->limit))
        return "limit must be a whole number from 0 to " + std::to_string(SERVE_LIMIT_MAXIMUM);
    if (offset.present && !read_number(offset.value, SERVE_OFFSET_MAXIMUM, &request->offset))
        return "offset must be a whole number from 0 to " + std::to_string(SERVE_OFFSET_MAXIMUM);
    // The value is copied into a string because a string_view need not end in NUL, as a C string
    // must. The copy lives until the call has returned.
    if (order.present && !varnu::lorvi::searchOrderFromName(std::string(order.value).c_str(), &request->order))
        return varnu::lorvi::searchOrderNames();
    if (page.present) {
        const size_t last_page = SERVE_OFFSET_MAXIMUM / SERVE_PAGE_SIZE + 1;
        // read_number has no lower bound, so page 0 needs its own test.
        if (!read_number(page.value, last_page, &request->page) || request->page == 0)
            return "page must be a whole number from 1 to " + std::to_string(last_page);
    }
    return "";
}

// For "en-GB,en;q=0.9,eu;q=0.8", English gets 1 from the first item, the second does not raise it,
// Basque gets 0.8, and the answer is English. For "en,eu" both have 1 and the answer is Basque.
ServeLanguage serve_language_of(const char* accept_language) {
    if (accept_language == nullptr) return ServeLanguage::BASQUE;
    /* The language with the highest weight of the two; Basque on a tie. */
    double basque = -1, english = -1;
    // Only views into the header are used from here on, so the caller's text must stay alive
    // during the call, but nothing of it is copied.
    std::string_view rest(accept_language);
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        // After the last item rest becomes empty, which ends the loop. An empty item, as between
        // two commas, matches neither language and is passed over.
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        const size_t semicolon = item.find(';');
        std::string_view tag = item.substr(0, semicolon);
        while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
        // An item without a weight counts as 1, as HTTP defines it.
        double weight = 1;
        if (semicolon != std::string_view::npos) {
            // The search begins at the semicolon so that only the parameters are looked at, never
            // the tag itself.
            const size_t q = item.find("q=", semicolon);
            if (q != std::string_view::npos) weight = read_weight(item.substr(q + 2));
        }
        // Only the part before the first hyphen counts, so "en-US" and "en-GB" are both English.
        // Without a hyphen find gives npos, and substr keeps the whole tag.
        const std::string_view primary = tag.substr(0, tag.find('-'));
        // Keeps the highest weight when a language is named more than once, in whatever order.
        if ((primary == "eu" || primary == "EU") && weight > basque) basque = weight;
        if ((primary == "en" || primary == "EN") && weight > english) english = weight;
    }
    // A weight of 0 means that the language is not acceptable, so "en;q=0" alone must not choose
    // English, although 0 is above the -1 of an unnamed Basque.
    return english > 0 && english > basque ? ServeLanguage::ENGLISH : ServeLanguage::BASQUE;
}

std::string serve_valid_utf8(std::string_view text) {
    std::string out;
    // Only a first guess: a replaced byte grows to three, and the string then grows by itself.
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const size_t length = utf8_sequence(text, at);
        if (length == 0) {
            out += "\xef\xbf\xbd";
            // Moves on by a single byte, so a valid character after a broken sequence is kept: e2
            // 82 followed by "a" gives two U+FFFD and then "a".
            at++;
        } else {
            out.append(text.data() + at, length);
            at += length;
        }
    }
    return out;
}

std::string serve_html_text(std::string_view text) {
    const std::string valid = serve_valid_utf8(text);
    std::string out;
    out.reserve(valid.size());
    // Going byte by byte is enough, because in UTF-8 the bytes of a longer sequence are all 0x80
    // or above and cannot be mistaken for one of these five characters.
    for (char c : valid) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// Marks count bytes of the raw snippet, so it is cut first and each piece escaped on its own;
// escaping first would shift the offsets. "R&D etxe" with the mark 4 to 8 becomes R&amp;D
// <mark>etxe</mark>.
std::string serve_snippet_html(const SearchHit& hit) {
    const std::string_view snippet(hit.snippet);
    std::string out;
    size_t at = 0;
    for (const varnu::lorvi::SearchMark& mark : hit.marks) {
        /* Ranges out of order or past the end are left unmarked. */
        if (mark.begin < at || mark.end < mark.begin || mark.end > snippet.size()) continue;
        out += serve_html_text(snippet.substr(at, mark.begin - at));
        out += "<mark>" + serve_html_text(snippet.substr(mark.begin, mark.end - mark.begin)) + "</mark>";
        // The next mark has to begin here or later. Of the marks 0 to 4 and 2 to 6, the second is
        // skipped and its text stays unmarked, so <mark> elements never nest.
        at = mark.end;
    }
    // Writes the text after the last mark, or the whole snippet when there is no usable mark.
    out += serve_html_text(snippet.substr(at));
    return out;
}

// Built by hand, with one hit to a line. Text from the index is made valid UTF-8 before it is
// quoted, since JSON must be valid UTF-8 and one bad byte could make the whole answer unreadable.
std::string serve_results_json(const SearchResults& results) {
    std::string out = "{\"total\": " + std::to_string(results.total) +
                      ", \"reading\": " + cli_json_text(serve_valid_utf8(results.reading)) + ", \"hits\": [";
    for (size_t i = 0; i < results.hits.size(); i++) {
        const SearchHit& hit = results.hits[i];
        char score[64];
        std::snprintf(score, sizeof score, "%.6f", hit.score);
        out += i == 0 ? "\n" : ",\n";
        out += "  {\"url\": " + cli_json_text(serve_valid_utf8(hit.url)) +
               ", \"title\": " + cli_json_text(serve_valid_utf8(hit.title)) +
               ", \"snippet\": " + cli_json_text(serve_valid_utf8(hit.snippet)) + ", \"score\": " + score +
               ", \"date\": " + (hit.has_date ? cli_json_text(cli_iso_date(hit.date)) : std::string("null")) +
               ", \"marks\": [";
        // Each mark is a pair of byte offsets, as in [[0, 4], [9, 13]]. Script strings count in
        // UTF-16 units, so kServeScript encodes the snippet to bytes before cutting it.
        for (size_t m = 0; m < hit.marks.size(); m++) {
            out += m == 0 ? "[" : ", [";
            out += std::to_string(hit.marks[m].begin) + ", " + std::to_string(hit.marks[m].end) + "]";
        }
        out += "]}";
    }
    // Without hits the list closes on the same line, as "hits": []}.
    out += results.hits.empty() ? "]}\n" : "\n]}\n";
    return out;
}

std::string serve_error_json(std::string_view message, ServePageProblem problem) {
    // The page's script compares with "too_long", so these names are part of the interface. NONE
    // leaves kind null, and the member is then left out rather than written empty.
    const char* kind = problem == ServePageProblem::QUERY            ? "query"
                       : problem == ServePageProblem::QUERY_TOO_LONG ? "too_long"
                       : problem == ServePageProblem::ARGUMENT       ? "argument"
                       : problem == ServePageProblem::UNAVAILABLE    ? "unavailable"
                                                                     : nullptr;
    std::string out = "{\"error\": " + cli_json_text(serve_valid_utf8(message));
    if (kind != nullptr) out += std::string(", \"problem\": \"") + kind + "\"";
    return out + "}\n";
}

namespace {

/* Where the parser stopped, in characters from 1, as its message gives it
 * ("at character 7", "opened at character 1"); 0 when it gives none. */
size_t error_character(const std::string& parser_message) {
    // Depends on the wording of the parser's messages. If "character " is not in them the result
    // is 0, and the page names the problem without a position.
    static constexpr std::string_view kAt = "character ";
    const size_t at = parser_message.find(kAt);
    if (at == std::string::npos) return 0;
    size_t character = 0;
    // Reads digits up to the first other character: "opened at character 12, ..." gives 12. With
    // no digit after the word the result stays 0, the same as no position.
    for (size_t i = at + kAt.size(); i < parser_message.size() && parser_message[i] >= '0' && parser_message[i] <= '9';
         i++)
        character = character * 10 + static_cast<size_t>(parser_message[i] - '0');
    return character;
}

/* The problem in the page's words. */
std::string problem_text(const Words& words, ServePageProblem problem, const std::string& parser_message) {
    switch (problem) {
    // The parser's English words are not shown; only the number is taken from them. Position 7
    // gives "The query is malformed. At character 7." on the English page.
    case ServePageProblem::QUERY: {
        const size_t character = error_character(parser_message);
        return std::string(words.malformed) + (character > 0 ? format_size(words.at_character, character) : "");
    }
    case ServePageProblem::QUERY_TOO_LONG:
        return words.too_long;
    case ServePageProblem::ARGUMENT:
        return words.bad_argument;
    case ServePageProblem::UNAVAILABLE:
        return words.unavailable;
    // serve_page_html does not call this for NONE; the case is listed so that the switch names
    // every value and a compiler can warn when a new one is added.
    case ServePageProblem::NONE:
        break;
    }
    return "";
}

} // namespace

// A problem wins over results, and with neither the page shows the intro. The ids q and results,
// the hidden lang input and the data- attributes are what kServeScript looks for, so renaming one
// here means changing the script too.
std::string serve_page_html(const ServeRequest& request, const SearchResults* results, ServePageProblem problem,
                            const std::string& parser_message) {
    const Words& words = words_of(request.language);
    // The language not in use, for the link that switches to it.
    const Words& other = words_of(request.language == ServeLanguage::ENGLISH ? ServeLanguage::BASQUE
                                                                              : ServeLanguage::ENGLISH);
    std::string out;
    out.reserve(8192);
    out += "<!DOCTYPE html>\n<html lang=\"";
    out += words.lang;
    out += "\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
    // The query is escaped here as everywhere else, since a "</title>" typed into it would
    // otherwise end the element early.
    out += request.has_query ? serve_html_text(request.query) + " - " + words.title : std::string(words.title);
    out += "</title>\n<link rel=\"stylesheet\" href=\"style.css\">\n"
           "<script src=\"app.js\" defer></script>\n</head>\n<body>\n<header>\n"
           "<form method=\"get\" action=\".\" role=\"search\" id=\"form\">\n<label for=\"q\">";
    out += serve_html_text(words.label);
    // Browsers count maxlength in UTF-16 units while serve_read_request counts bytes, so a query
    // with many accented letters can fit the box and still be refused by the server.
    out += "</label>\n<input type=\"search\" name=\"q\" id=\"q\" autocomplete=\"off\" maxlength=\"" +
           std::to_string(SERVE_QUERY_MAXIMUM) + "\" value=\"" + serve_html_text(request.query) + "\"";
    if (!request.has_query) out += " autofocus";
    out += ">\n";
    // Submitting a GET form replaces the whole query string, so without this field a search would
    // lose the chosen language. The script also tests for this input to decide whether its own
    // links carry lang.
    if (request.language_asked) out += std::string("<input type=\"hidden\" name=\"lang\" value=\"") + words.lang + "\">\n";
    out += "<button type=\"submit\">" + serve_html_text(words.button) + "</button>\n</form>\n<a class=\"lang\" href=\"?";
    // Keeps the query but not the page number, so switching language returns to the first page of
    // results. The & is escaped because this is inside an attribute.
    if (request.has_query) out += serve_html_text("q=" + url_argument(request.query) + "&");
    // The data- attributes hand the script its messages in the page's language. They sit on main
    // itself because the script empties its content before each redraw, which would take the words
    // with it if they were inside.
    out += std::string("lang=") + other.lang + "\" hreflang=\"" + other.lang + "\">" + words.other_language +
           "</a>\n</header>\n<main id=\"results\" data-lang=\"" + words.lang + "\" data-intro=\"" +
           serve_html_text(words.intro) + "\" data-title=\"" + serve_html_text(words.title) + "\" data-malformed=\"" +
           serve_html_text(words.malformed) + "\" data-too-long=\"" + serve_html_text(words.too_long) +
           "\" data-unavailable=\"" + serve_html_text(words.unavailable) + "\" data-searched-for=\"" +
           serve_html_text(words.searched_for) + "\">\n";
    // Tested first, because results is null when there is a problem.
    if (problem != ServePageProblem::NONE) {
        out += "<p class=\"error\" id=\"error\">" +
               serve_html_text(problem_text(words, problem, parser_message)) + "</p>\n";
    } else if (results != nullptr) {
        append_results(request, *results, &out);
    } else {
        out += "<p class=\"intro\">" + serve_html_text(words.intro) + "</p>\n";
    }
    out += "</main>\n</body>\n</html>\n";
    return out;
}

// The class names are shared by the markup above and by the elements the script creates. The label
// is moved off the screen rather than hidden with display: none, which would also hide it from
// screen readers. The rule for .error has to follow the grey one that also lists it, as the later
// of two equal selectors wins.
const char kServeStyle[] = R"CSS(body { font-family: sans-serif; max-width: 48rem; margin: 1rem auto; padding: 0 1rem; color: #222; }
header { display: flex; align-items: center; gap: 1rem; flex-wrap: wrap; }
form { display: flex; gap: .5rem; flex: 1; align-items: center; flex-wrap: wrap; }
label { position: absolute; left: -10000px; }
input[type=search] { flex: 1; min-width: 12rem; font-size: 1.1rem; padding: .4rem; }
button { font-size: 1.1rem; padding: .4rem .8rem; }
.count, .none, .error, .intro, .reading { color: #555; }
.error { color: #a00; }
.hits { padding-left: 1.5rem; }
.hit { margin: 1rem 0; }
.hit h2 { font-size: 1.1rem; margin: 0; }
.url { color: #060; font-size: .9rem; overflow-wrap: anywhere; }
.snippet { margin: .2rem 0; }
mark { background: #ffe066; }
.pages { margin: 1.5rem 0; display: flex; gap: 1rem; }
)CSS";

/* Results as one types, through /search; the page works without it. Every
 * text from the answer goes in as text nodes, never as markup. */
const char kServeScript[] = R"JS('use strict';
(function () {
  var words = {
    eu: { one: 'Emaitza 1', many: function (n) { return n + ' emaitza'; },
          none: 'Ez dago emaitzarik bilaketa honetarako: ', hint: 'Saiatu beste hitz batekin edo hitz gutxiagorekin.',
          next: 'Hurrengoa' },
    en: { one: '1 result', many: function (n) { return n + ' results'; },
          none: 'Nothing matches ', hint: 'Try another word, or fewer words.',
          next: 'Next' }
  };
  var input = document.getElementById('q');
  var main = document.getElementById('results');
  if (!input || !main || !window.fetch || !window.TextEncoder) return;
  var lang = main.getAttribute('data-lang') === 'en' ? 'en' : 'eu';
  var w = words[lang];
  var asked = document.querySelector('input[name=lang]') !== null;
  var timer = null;
  var latest = 0;

  function element(name, className, text) {
    var node = document.createElement(name);
    if (className) node.className = className;
    if (text !== undefined) node.appendChild(document.createTextNode(text));
    return node;
  }
  function pageLink(q, page) {
    return '?q=' + encodeURIComponent(q) + (page > 1 ? '&page=' + page : '') + (asked ? '&lang=' + lang : '');
  }
  function snippet(hit) {
    /* marks are byte ranges of the UTF-8 snippet. */
    var bytes = new TextEncoder().encode(hit.snippet);
    var decoder = new TextDecoder();
    var p = element('p', 'snippet');
    var at = 0;
    hit.marks.forEach(function (m) {
      if (m[0] < at || m[1] < m[0] || m[1] > bytes.length) return;
      p.appendChild(document.createTextNode(decoder.decode(bytes.subarray(at, m[0]))));
      p.appendChild(element('mark', '', decoder.decode(bytes.subarray(m[0], m[1]))));
      at = m[1];
    });
    p.appendChild(document.createTextNode(decoder.decode(bytes.subarray(at))));
    return p;
  }
  /* The answer's error is the parser's English, for programs: the page
   * says the problem in its own words, which the server gave it. */
  function said(name) { return main.getAttribute('data-' + name) || ''; }
  function problem(status, answer) {
    if (status >= 500) return said('unavailable');
    return answer.problem === 'too_long' ? said('too-long') : said('malformed');
  }
  /* As the server's single_spaced: what was typed, as a reading that
   * changed nothing writes it. */
  function singleSpaced(q) { return q.split(/[ \t\n\r\f\v]+/).filter(Boolean).join(' '); }
  function show(q, status, answer) {
    main.textContent = '';
    if (status !== 200) {
      main.appendChild(element('p', 'error', problem(status, answer)));
      return;
    }
    if (answer.reading && answer.reading !== singleSpaced(q)) {
      var reading = element('p', 'reading', said('searched-for'));
      reading.appendChild(element('q', '', answer.reading));
      main.appendChild(reading);
    }
    if (answer.total === 0) {
      var none = element('p', 'none', w.none);
      none.appendChild(element('q', '', q));
      none.appendChild(document.createTextNode('. ' + w.hint));
      main.appendChild(none);
      return;
    }
    main.appendChild(element('p', 'count', answer.total === 1 ? w.one : w.many(answer.total)));
    var list = element('ol', 'hits');
    answer.hits.forEach(function (hit) {
      var item = element('li', 'hit');
      var heading = element('h2');
      var title = hit.title || hit.url;
      if (/^https?:\/\//i.test(hit.url)) {
        var link = element('a', '', title);
        link.href = hit.url;
        heading.appendChild(link);
      } else {
        heading.appendChild(document.createTextNode(title));
      }
      item.appendChild(heading);
      item.appendChild(element('div', 'url', hit.url));
      item.appendChild(snippet(hit));
      list.appendChild(item);
    });
    main.appendChild(list);
    if (answer.total > answer.hits.length) {
      var nav = element('nav', 'pages');
      var next = element('a', '', w.next);
      next.href = pageLink(q, 2);
      nav.appendChild(next);
      main.appendChild(nav);
    }
  }
  /* An emptied box empties the page and its address. */
  function clear() {
    ++latest;
    main.textContent = '';
    main.appendChild(element('p', 'intro', said('intro')));
    history.replaceState(null, '', location.pathname + (asked ? '?lang=' + lang : ''));
    document.title = said('title');
  }
  function search() {
    var q = input.value;
    if (!/\S/.test(q)) {
      clear();
      return;
    }
    var ticket = ++latest;
    fetch('search?limit=10&q=' + encodeURIComponent(q), { headers: { Accept: 'application/json' } })
      .then(function (response) {
        return response.json().then(function (answer) { return [response.status, answer]; });
      })
      .then(function (got) {
        if (ticket !== latest) return;
        show(q, got[0], got[1]);
        history.replaceState(null, '', pageLink(q, 1));
      })
      .catch(function () {});
  }
  input.addEventListener('input', function () {
    clearTimeout(timer);
    timer = setTimeout(search, 150);
  });
})();
)JS";
