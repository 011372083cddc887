/* articledb_util_html.cc: reduces an HTML document to its title, a blank line
 * and the text a browser shows of it, reading the markup as a browser's
 * tokenizer does: comments, scripts, styles and templates hold no text, every
 * character reference is decoded, block elements and <br> separate words. */

#include "articledb_util.h"
#include "articledb_util_html_charset.h"
#include "articledb_util_html_entities.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

bool is_alpha(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

bool is_alnum(unsigned char c) {
    return is_alpha(c) || is_digit(c);
}

unsigned char lower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

/* Whether the bytes at p, case folded, are the lower-case name. */
bool equals_folded(const char* p, const char* name, size_t length) {
    for (size_t k = 0; k < length; k++) {
        if (lower(static_cast<unsigned char>(p[k])) != static_cast<unsigned char>(name[k])) return false;
    }
    return true;
}

/* ---- Collapsing white space ----
 * A run of white space between two pieces of text becomes two line feeds
 * when it holds two adjacent line feeds, one when it holds one, else a space;
 * white space before the first text goes; white space of the document after
 * the last text becomes one line feed. <br> adds a line feed and <p> two to
 * the run they stand in; other block boundaries ask for at least a line
 * break without adding to it. */
class Collapser {
public:
    explicit Collapser(std::string* out) : out_(out) {}

    void text(const char* p, size_t n) {
        size_t i = 0;
        while (i < n) {
            const unsigned char c = static_cast<unsigned char>(p[i]);
            if (is_space(c)) {
                white(c, true);
                i++;
                continue;
            }
            if (c == 0) {  /* a browser shows no NUL */
                i++;
                continue;
            }
            size_t j = i + 1;
            while (j < n && !is_space(static_cast<unsigned char>(p[j])) && p[j] != 0) j++;
            if (pending_) flush_run();
            out_->append(p + i, j - i);
            started_ = true;
            trailing_source_ = false;
            i = j;
        }
    }

    void line_feed() { white('\n', false); }

    void block() {
        pending_ = true;
        run_line_feed_ = true;
    }

    /* Ends the text: with keep_trailing, the white space of the document
     * after the last text becomes one line feed; breaks from markup alone
     * leave nothing. */
    void finish(bool keep_trailing) {
        if (keep_trailing && pending_ && started_ && trailing_source_) out_->push_back('\n');
        pending_ = false;
    }


private:
    void white(unsigned char c, bool source) {
        pending_ = true;
        if (c == '\n') {
            if (last_line_feed_) run_paragraph_ = true;
            run_line_feed_ = true;
            last_line_feed_ = true;
        } else {
            last_line_feed_ = false;
        }
        if (source) trailing_source_ = true;
    }

    void flush_run() {
        if (started_) {
            if (run_paragraph_) {
                out_->append("\n\n");
            } else if (run_line_feed_) {
                out_->push_back('\n');
            } else {
                out_->push_back(' ');
            }
        }
        pending_ = run_line_feed_ = run_paragraph_ = last_line_feed_ = false;
    }

    std::string* out_;
    bool started_ = false;
    bool pending_ = false;
    bool run_line_feed_ = false;
    bool run_paragraph_ = false;
    bool last_line_feed_ = false;
    bool trailing_source_ = false;
};

/* ---- Elements ---- */

enum class Kind {
    other,
    block,       /* starts and ends a line */
    br,
    p,
    heading,     /* h2 to h6: a block that also ends the capture of an h1 */
    h1,
    title,       /* its text is the title, read as RCDATA */
    textarea,    /* RCDATA, shown */
    script,      /* script data, not shown */
    hidden_raw,  /* raw text, not shown: style, noscript, iframe, noembed, noframes */
    shown_raw,   /* raw text, shown as written: xmp */
    plaintext,   /* everything after it is text as written */
    template_,   /* its content is parsed but not shown */
    foreign,     /* svg and math, where CDATA sections are text */
};

struct Element {
    std::string_view name;
    Kind kind;
};

/* Sorted by name for the binary search. */
constexpr Element kElements[] = {
    {"address", Kind::block},    {"article", Kind::block},    {"aside", Kind::block},
    {"blockquote", Kind::block}, {"body", Kind::block},       {"br", Kind::br},
    {"caption", Kind::block},    {"center", Kind::block},     {"dd", Kind::block},
    {"details", Kind::block},    {"dialog", Kind::block},     {"dir", Kind::block},
    {"div", Kind::block},        {"dl", Kind::block},         {"dt", Kind::block},
    {"fieldset", Kind::block},   {"figcaption", Kind::block}, {"figure", Kind::block},
    {"footer", Kind::block},     {"form", Kind::block},       {"h1", Kind::h1},
    {"h2", Kind::heading},       {"h3", Kind::heading},       {"h4", Kind::heading},
    {"h5", Kind::heading},       {"h6", Kind::heading},       {"head", Kind::block},
    {"header", Kind::block},     {"hgroup", Kind::block},     {"hr", Kind::block},
    {"html", Kind::block},       {"iframe", Kind::hidden_raw}, {"legend", Kind::block},
    {"li", Kind::block},         {"listing", Kind::block},    {"main", Kind::block},
    {"math", Kind::foreign},     {"menu", Kind::block},       {"nav", Kind::block},
    {"noembed", Kind::hidden_raw}, {"noframes", Kind::hidden_raw}, {"noscript", Kind::hidden_raw},
    {"ol", Kind::block},         {"optgroup", Kind::block},   {"option", Kind::block},
    {"p", Kind::p},              {"plaintext", Kind::plaintext}, {"pre", Kind::block},
    {"script", Kind::script},    {"section", Kind::block},    {"select", Kind::block},
    {"style", Kind::hidden_raw}, {"summary", Kind::block},    {"svg", Kind::foreign},
    {"table", Kind::block},      {"tbody", Kind::block},      {"td", Kind::block},
    {"template", Kind::template_}, {"textarea", Kind::textarea}, {"tfoot", Kind::block},
    {"th", Kind::block},         {"thead", Kind::block},      {"title", Kind::title},
    {"tr", Kind::block},         {"ul", Kind::block},         {"xmp", Kind::shown_raw},
};

constexpr size_t kLongestElementName = 10;

Kind kind_of(std::string_view lowered) {
    const Element* end = kElements + sizeof kElements / sizeof kElements[0];
    const Element* found = std::lower_bound(kElements, end, lowered,
                                            [](const Element& e, std::string_view n) { return e.name < n; });
    return (found != end && found->name == lowered) ? found->kind : Kind::other;
}

/* ---- Character references ---- */

/* Code points that a numeric reference from 80 to 9F hex stands for, read as
 * windows-1252 as browsers do; 0 where the reference keeps its own value. */
constexpr unsigned short kNumericC1[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

size_t encode_utf8(unsigned long cp, char* out) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

const char* entity_bytes(std::string_view name) {
    const auto* begin = kArticledbUtilHtmlEntities;
    const auto* end = begin + sizeof kArticledbUtilHtmlEntities / sizeof kArticledbUtilHtmlEntities[0];
    const auto* found = std::lower_bound(begin, end, name, [](const ArticledbUtilHtmlEntity& e, std::string_view n) {
        return std::string_view(e.name) < n;
    });
    return (found != end && std::string_view(found->name) == name) ? found->bytes : nullptr;
}

/* Decodes the reference at d[i] == '&' into out (room for 8 bytes). Returns
 * the bytes of the document it takes and sets *written; 0 when the '&'
 * starts no reference and stands for itself. */
size_t decode_reference(const char* d, size_t n, size_t i, char* out, size_t* written) {
    size_t k = i + 1;
    if (k < n && d[k] == '#') {
        k++;
        bool hex = false;
        if (k < n && (d[k] == 'x' || d[k] == 'X')) {
            hex = true;
            k++;
        }
        const size_t digits = k;
        unsigned long value = 0;
        while (k < n) {
            const unsigned char c = static_cast<unsigned char>(d[k]);
            unsigned digit;
            if (is_digit(c)) {
                digit = c - '0';
            } else if (hex && lower(c) >= 'a' && lower(c) <= 'f') {
                digit = lower(c) - 'a' + 10u;
            } else {
                break;
            }
            value = value * (hex ? 16 : 10) + digit;
            if (value > 0x10FFFF) value = 0x110000; /* saturates: any longer number is out of range */
            k++;
        }
        if (k == digits) return 0;
        if (k < n && d[k] == ';') k++;
        unsigned long cp = value;
        if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            cp = 0xFFFD;
        } else if (cp >= 0x80 && cp <= 0x9F && kNumericC1[cp - 0x80] != 0) {
            cp = kNumericC1[cp - 0x80];
        }
        *written = encode_utf8(cp, out);
        return k - i;
    }
    const size_t start = k;
    while (k < n && k - start < static_cast<size_t>(kArticledbUtilHtmlEntityNameMax) &&
           is_alnum(static_cast<unsigned char>(d[k]))) {
        k++;
    }
    if (k == start) return 0;
    if (k < n && d[k] == ';') {
        const char* bytes = entity_bytes(std::string_view(d + start, k + 1 - start));
        if (bytes != nullptr) {
            *written = std::strlen(bytes);
            std::memcpy(out, bytes, *written);
            return k + 1 - i;
        }
    }
    /* Without its ';', only the names old pages used that way: the longest
     * such name the letters begin with. */
    for (size_t length = k - start; length >= 2; length--) {
        const char* bytes = entity_bytes(std::string_view(d + start, length));
        if (bytes != nullptr) {
            *written = std::strlen(bytes);
            std::memcpy(out, bytes, *written);
            return length + 1;
        }
    }
    return 0;
}

/* ---- Markup ---- */

/* What skip_attributes returns when the document ends inside the tag, which
 * then counts for nothing. */
constexpr size_t kUnterminated = static_cast<size_t>(-1);

/* Whether an attribute hides its element from view: hidden, aria-hidden="true"
 * or an inline style with display:none. name and value are as written. */
bool attribute_hides(const char* name, size_t name_length, const char* value, size_t value_length) {
    if (name_length == 6 && equals_folded(name, "hidden", 6)) return true;
    if (name_length == 11 && equals_folded(name, "aria-hidden", 11))
        return value_length == 4 && equals_folded(value, "true", 4);
    if (name_length != 5 || !equals_folded(name, "style", 5)) return false;
    /* Declarations are compared without white space or case: "Display : None". */
    std::string compact;
    for (size_t k = 0; k < value_length; k++) {
        const unsigned char c = static_cast<unsigned char>(value[k]);
        if (!is_space(c)) compact.push_back(static_cast<char>(lower(c)));
    }
    for (size_t at = compact.find("display:none"); at != std::string::npos;
         at = compact.find("display:none", at + 1)) {
        const bool starts = at == 0 || compact[at - 1] == ';' || compact[at - 1] == '{';
        const size_t after = at + 12;
        const bool ends = after == compact.size() || compact[after] == ';' || compact[after] == '!';
        if (starts && ends) return true;
    }
    return false;
}

/* Skips the attributes of a tag from i (after its name) as a browser's
 * tokenizer reads them, so that a '>' inside a quoted value does not end the
 * tag. Returns the offset after the tag's '>', or kUnterminated. When hides
 * is not null, *hides tells whether an attribute hides the element. */
size_t skip_attributes(const char* d, size_t n, size_t i, bool* self_closing, bool* hides = nullptr) {
    *self_closing = false;
    if (hides != nullptr) *hides = false;
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(d[i]);
        if (is_space(c)) {
            i++;
            continue;
        }
        if (c == '>') return i + 1;
        if (c == '/') {
            i++;
            if (i < n && d[i] == '>') {
                *self_closing = true;
                return i + 1;
            }
            continue;
        }
        const size_t name_start = i;
        i++; /* the first byte of a name, '=' included */
        while (i < n && !is_space(static_cast<unsigned char>(d[i])) && d[i] != '/' && d[i] != '>' && d[i] != '=') i++;
        const size_t name_end = i;
        size_t value_start = i, value_end = i;
        while (i < n && is_space(static_cast<unsigned char>(d[i]))) i++;
        if (i < n && d[i] == '=') {
            i++;
            while (i < n && is_space(static_cast<unsigned char>(d[i]))) i++;
            if (i >= n) return kUnterminated;
            if (d[i] == '"' || d[i] == '\'') {
                const void* close = std::memchr(d + i + 1, d[i], n - i - 1);
                if (close == nullptr) return kUnterminated;
                value_start = i + 1;
                value_end = static_cast<size_t>(static_cast<const char*>(close) - d);
                i = value_end + 1;
            } else {
                value_start = i;
                while (i < n && !is_space(static_cast<unsigned char>(d[i])) && d[i] != '>') i++;
                value_end = i;
            }
        }
        if (hides != nullptr && !*hides &&
            attribute_hides(d + name_start, name_end - name_start, d + value_start, value_end - value_start))
            *hides = true;
    }
    return kUnterminated;
}

/* Whether an end tag of the lower-case name starts at d[i] == '<': "</",
 * the name in any case, then white space, '/' or '>'. */
bool end_tag_at(const char* d, size_t n, size_t i, const char* name, size_t length) {
    return n - i > length + 2 && d[i + 1] == '/' && equals_folded(d + i + 2, name, length) &&
           (is_space(static_cast<unsigned char>(d[i + 2 + length])) || d[i + 2 + length] == '/' ||
            d[i + 2 + length] == '>');
}

/* The offset of the end tag that closes raw text or RCDATA from i on, or n. */
size_t raw_text_end(const char* d, size_t n, size_t i, const char* name, size_t length) {
    while (i < n) {
        const void* lt = std::memchr(d + i, '<', n - i);
        if (lt == nullptr) return n;
        i = static_cast<size_t>(static_cast<const char*>(lt) - d);
        if (end_tag_at(d, n, i, name, length)) return i;
        i++;
    }
    return n;
}

/* The offset of the end tag that closes a script from i on, or n. Inside
 * "<!--" a "<script>" opens a nested part in which "</script>" does not end
 * the element; "-->" leaves both, as a browser's script data states do. */
size_t script_end(const char* d, size_t n, size_t i) {
    enum { data, escaped, double_escaped } state = data;
    while (i < n) {
        if (state == data) {
            const void* lt = std::memchr(d + i, '<', n - i);
            if (lt == nullptr) return n;
            i = static_cast<size_t>(static_cast<const char*>(lt) - d);
            if (end_tag_at(d, n, i, "script", 6)) return i;
            if (n - i >= 4 && std::memcmp(d + i, "<!--", 4) == 0) {
                state = escaped;
                i += 4;
                continue;
            }
            i++;
            continue;
        }
        const char c = d[i];
        if (c == '-' && n - i >= 3 && d[i + 1] == '-' && d[i + 2] == '>') {
            state = data;
            i += 3;
            continue;
        }
        if (c == '<') {
            if (state == escaped) {
                if (end_tag_at(d, n, i, "script", 6)) return i;
                if (n - i > 7 && equals_folded(d + i + 1, "script", 6) &&
                    (is_space(static_cast<unsigned char>(d[i + 7])) || d[i + 7] == '/' || d[i + 7] == '>')) {
                    state = double_escaped;
                    i += 7;
                    continue;
                }
            } else if (end_tag_at(d, n, i, "script", 6)) {
                state = escaped;
                i += 8;
                continue;
            }
        }
        i++;
    }
    return n;
}

/* The offset after a comment that starts at d[i] ("<!--"): after "-->" or
 * "--!>", after "<!-->" and "<!--->" at once, or n. */
size_t comment_end(const char* d, size_t n, size_t i) {
    size_t k = i + 4;
    if (k < n && d[k] == '>') return k + 1;
    if (n - k >= 2 && d[k] == '-' && d[k + 1] == '>') return k + 2;
    while (k < n) {
        const void* dash = std::memchr(d + k, '-', n - k);
        if (dash == nullptr) return n;
        k = static_cast<size_t>(static_cast<const char*>(dash) - d);
        if (n - k >= 3 && d[k + 1] == '-' && d[k + 2] == '>') return k + 3;
        if (n - k >= 4 && d[k + 1] == '-' && d[k + 2] == '!' && d[k + 3] == '>') return k + 4;
        k++;
    }
    return n;
}

/* The offset after the next '>' from i, or n. */
size_t after_gt(const char* d, size_t n, size_t i) {
    const void* gt = std::memchr(d + i, '>', n - i);
    return gt != nullptr ? static_cast<size_t>(static_cast<const char*>(gt) - d) + 1 : n;
}

/* ---- The reader ---- */

class Reader {
public:
    Reader(const char* d, size_t n)
        : d_(d),
          n_(n),
          title_(&title_text_),
          h1_(&h1_text_),
          body_(&body_text_),
          frame_(&frame_text_),
          hidden_(&hidden_text_) {
        body_text_.reserve(n / 2 + 16);
    }

    void read();

    std::string title_text_;
    std::string h1_text_;
    std::string body_text_;
    /* The text of the page's frame: banners, navigation, asides and footers
     * outside its articles and sections. */
    std::string frame_text_;
    /* The text of elements a browser hides until a script or a style shows
     * it (the hidden attribute, aria-hidden, display:none). */
    std::string hidden_text_;

private:
    /* An open element whose text is kept out of the body: its place in
     * open_elements_, whether it hides its text or holds the frame, and
     * where its start tag begins. */
    struct Exclusion {
        size_t level;
        bool hidden;
        size_t from;
    };

public:
    /* A range of the document's bytes whose text the body does not hold:
     * kind frame, hidden, none (scripts and the like), or unmarked (text
     * the body holds but that stands inside a title or a text area). */
    enum class RangeKind { frame, hidden, none, unmarked };
    struct Range {
        size_t start;
        size_t end;
        RangeKind kind;
    };
    std::vector<Range> ranges_;

private:

    /* Where shown text goes: the body, the frame, or the hidden text. */
    Collapser* target() {
        if (hidden_open_ > 0) return &hidden_;
        return frame_open_ > 0 ? &frame_ : &body_;
    }

    void open_element(std::string_view name, bool hides, size_t from);
    void close_element(std::string_view name, size_t at);

    /* Text of the document: shown unless inside a template. */
    void shown(const char* p, size_t n) {
        if (template_depth_ > 0) return;
        target()->text(p, n);
        if (h1_state_ == capturing && hidden_open_ == 0) h1_.text(p, n);
    }

    /* Text with its character references decoded, into sink. */
    template <typename Sink>
    void decoded(size_t from, size_t to, Sink sink) {
        while (from < to) {
            const void* amp = std::memchr(d_ + from, '&', to - from);
            const size_t stop = amp != nullptr ? static_cast<size_t>(static_cast<const char*>(amp) - d_) : to;
            if (stop > from) sink(d_ + from, stop - from);
            if (amp == nullptr) return;
            char bytes[8];
            size_t written = 0;
            const size_t taken = decode_reference(d_, to, stop, bytes, &written);
            if (taken == 0) {
                sink(d_ + stop, 1);
                from = stop + 1;
            } else {
                sink(bytes, written);
                from = stop + taken;
            }
        }
    }

    void line_break() {
        if (template_depth_ > 0) return;
        target()->line_feed();
        if (h1_state_ == capturing) h1_.text(" ", 1);
    }

    void paragraph() {
        if (template_depth_ > 0) return;
        target()->line_feed();
        target()->line_feed();
        if (h1_state_ == capturing) h1_.text(" ", 1);
    }

    void block() {
        if (template_depth_ > 0) return;
        target()->block();
        if (h1_state_ == capturing) h1_.text(" ", 1);
    }

    size_t start_tag(size_t i);
    size_t end_tag(size_t i);

    const char* d_;
    size_t n_;
    Collapser title_;
    Collapser h1_;
    Collapser body_;
    Collapser frame_;
    Collapser hidden_;
    std::vector<std::string> open_elements_; /* names of the open elements, outermost first */
    std::vector<Exclusion> exclusions_;      /* innermost last */
    int hidden_open_ = 0;                    /* exclusions that hide */
    int frame_open_ = 0;                     /* exclusions of the frame */
    bool title_seen_ = false;
    enum { before, capturing, captured } h1_state_ = before;
    int template_depth_ = 0;
    int foreign_depth_ = 0;
};

/* Reads the name of a tag from i into lowered (empty when it is longer than
 * any name that matters) and returns the offset after it. */
size_t tag_name(const char* d, size_t n, size_t i, char* lowered, size_t* lowered_length) {
    size_t k = i;
    while (k < n && !is_space(static_cast<unsigned char>(d[k])) && d[k] != '/' && d[k] != '>') k++;
    const size_t length = k - i;
    if (length <= kLongestElementName) {
        for (size_t m = 0; m < length; m++) lowered[m] = static_cast<char>(lower(static_cast<unsigned char>(d[i + m])));
        *lowered_length = length;
    } else {
        *lowered_length = 0;
    }
    return k;
}

size_t Reader::start_tag(size_t i) {
    char name[kLongestElementName];
    size_t name_length = 0;
    const size_t after_name = tag_name(d_, n_, i + 1, name, &name_length);
    bool self_closing = false;
    bool hides = false;
    const size_t after = skip_attributes(d_, n_, after_name, &self_closing, &hides);
    if (after == kUnterminated) return n_;
    const Kind kind = kind_of(std::string_view(name, name_length));
    if (kind != Kind::title) open_element(std::string_view(name, name_length), hides, i);
    switch (kind) {
    case Kind::other:
        return after;
    case Kind::block:
        block();
        return after;
    case Kind::br:
        line_break();
        return after;
    case Kind::p:
        paragraph();
        return after;
    case Kind::h1:
        block();
        if (h1_state_ == before && template_depth_ == 0 && hidden_open_ == 0) h1_state_ = capturing;
        return after;
    case Kind::heading:
        if (h1_state_ == capturing) h1_state_ = captured;
        block();
        return after;
    case Kind::title: {
        if (foreign_depth_ > 0) return after; /* an SVG title: a description, not the page's */
        const size_t end = raw_text_end(d_, n_, after, "title", 5);
        if (!title_seen_ && template_depth_ == 0) {
            title_seen_ = true;
            decoded(after, end, [this](const char* p, size_t n) { title_.text(p, n); });
            ranges_.push_back(Range{after, end, RangeKind::unmarked});
        } else {
            ranges_.push_back(Range{after, end, RangeKind::none});
        }
        return end;
    }
    case Kind::textarea: {
        const size_t end = raw_text_end(d_, n_, after, "textarea", 8);
        ranges_.push_back(Range{after, end, RangeKind::unmarked});
        block();
        decoded(after, end, [this](const char* p, size_t n) { shown(p, n); });
        block();
        return end;
    }
    case Kind::script: {
        if (self_closing && foreign_depth_ > 0) return after;
        const size_t end = script_end(d_, n_, after);
        ranges_.push_back(Range{after, end, RangeKind::none});
        return end;
    }
    case Kind::hidden_raw: {
        if (self_closing && foreign_depth_ > 0) return after;
        const size_t end = raw_text_end(d_, n_, after, name, name_length);
        ranges_.push_back(Range{after, end, RangeKind::none});
        return end;
    }
    case Kind::shown_raw: {
        const size_t end = raw_text_end(d_, n_, after, name, name_length);
        block();
        shown(d_ + after, end - after);
        block();
        return end;
    }
    case Kind::plaintext:
        block();
        shown(d_ + after, n_ - after);
        return n_;
    case Kind::template_:
        template_depth_++;
        return after;
    case Kind::foreign:
        if (!self_closing) foreign_depth_++;
        return after;
    }
    return after;
}

size_t Reader::end_tag(size_t i) {
    char name[kLongestElementName];
    size_t name_length = 0;
    const size_t after_name = tag_name(d_, n_, i + 2, name, &name_length);
    bool self_closing = false;
    const size_t after = skip_attributes(d_, n_, after_name, &self_closing);
    if (after == kUnterminated) return n_;
    close_element(std::string_view(name, name_length), i);
    switch (kind_of(std::string_view(name, name_length))) {
    case Kind::br: /* "</br>" is read as "<br>" */
        line_break();
        break;
    case Kind::h1:
    case Kind::heading:
        if (h1_state_ == capturing) h1_state_ = captured;
        block();
        break;
    case Kind::block:
    case Kind::p:
    case Kind::textarea:
    case Kind::shown_raw:
        block();
        break;
    case Kind::template_:
        if (template_depth_ > 0) template_depth_--;
        break;
    case Kind::foreign:
        if (foreign_depth_ > 0) foreign_depth_--;
        break;
    default:
        break;
    }
    return after;
}

/* Elements without content: no end tag closes what their start tag opens. */
bool is_void_element(std::string_view name) {
    static constexpr std::string_view kVoid[] = {"area", "base",  "br",    "col",   "embed", "hr",   "img",
                                                 "input", "link", "meta",  "param", "source", "track", "wbr"};
    return std::find(std::begin(kVoid), std::end(kVoid), name) != std::end(kVoid);
}

/* The page's frame: navigation and asides, and headers and footers that
 * belong to the page rather than to one of its articles or sections. */
bool is_frame(std::string_view name, const std::vector<std::string>& open) {
    if (name == "nav" || name == "aside") return true;
    if (name != "header" && name != "footer") return false;
    return std::none_of(open.begin(), open.end(), [](const std::string& element) {
        return element == "article" || element == "section" || element == "main";
    });
}

void Reader::open_element(std::string_view name, bool hides, size_t from) {
    /* A name longer than any known element comes as empty: such an
     * element cannot be told apart from others at its end tag. */
    if (name.empty() || is_void_element(name)) return;
    /* A paragraph or list item ends where the next one starts. */
    if ((name == "p" || name == "li") && !open_elements_.empty() && open_elements_.back() == name)
        close_element(name, from);
    const bool frame = is_frame(name, open_elements_);
    open_elements_.emplace_back(name);
    if (!hides && !frame) return;
    exclusions_.push_back(Exclusion{open_elements_.size() - 1, hides, from});
    (hides ? hidden_open_ : frame_open_)++;
}

void Reader::close_element(std::string_view name, size_t at) {
    if (name.empty()) return;
    /* The element ends, with any left open inside it. */
    for (size_t k = open_elements_.size(); k-- > 0;) {
        if (open_elements_[k] != name) continue;
        open_elements_.resize(k);
        while (!exclusions_.empty() && exclusions_.back().level >= k) {
            const Exclusion& closed = exclusions_.back();
            (closed.hidden ? hidden_open_ : frame_open_)--;
            ranges_.push_back(Range{closed.from, at, closed.hidden ? RangeKind::hidden : RangeKind::frame});
            exclusions_.pop_back();
        }
        return;
    }
}

void Reader::read() {
    const char* d = d_;
    const size_t n = n_;
    size_t i = 0;
    while (i < n) {
        const void* lt = std::memchr(d + i, '<', n - i);
        const size_t text_end = lt != nullptr ? static_cast<size_t>(static_cast<const char*>(lt) - d) : n;
        if (text_end > i) decoded(i, text_end, [this](const char* p, size_t m) { shown(p, m); });
        if (lt == nullptr) break;
        i = text_end;
        if (n - i < 2) {
            shown("<", 1);
            break;
        }
        const unsigned char next = static_cast<unsigned char>(d[i + 1]);
        if (is_alpha(next)) {
            i = start_tag(i);
        } else if (next == '/') {
            if (n - i < 3) {
                shown("</", 2);
                break;
            }
            const unsigned char after_slash = static_cast<unsigned char>(d[i + 2]);
            if (is_alpha(after_slash)) {
                i = end_tag(i);
            } else if (after_slash == '>') {
                i += 3;
            } else {
                i = after_gt(d, n, i + 2); /* a bogus comment */
            }
        } else if (next == '!') {
            if (n - i >= 4 && d[i + 2] == '-' && d[i + 3] == '-') {
                i = comment_end(d, n, i);
            } else if (foreign_depth_ > 0 && n - i >= 9 && std::memcmp(d + i + 2, "[CDATA[", 7) == 0) {
                const size_t start = i + 9;
                size_t end = start;
                while (end < n && !(n - end >= 3 && d[end] == ']' && d[end + 1] == ']' && d[end + 2] == '>')) {
                    const void* bracket = std::memchr(d + end + 1, ']', n - end - 1);
                    end = bracket != nullptr ? static_cast<size_t>(static_cast<const char*>(bracket) - d) : n;
                }
                shown(d + start, end - start);
                i = end < n ? end + 3 : n;
            } else {
                i = after_gt(d, n, i + 2); /* a doctype, or a bogus comment */
            }
        } else if (next == '?') {
            i = after_gt(d, n, i + 2);
        } else {
            shown("<", 1);
            i++;
        }
    }
    title_.finish(false);
    h1_.finish(false);
    body_.finish(true);
    frame_.finish(true);
    hidden_.finish(false);
    for (const Exclusion& open : exclusions_)
        ranges_.push_back(Range{open.from, n, open.hidden ? RangeKind::hidden : RangeKind::frame});
}

/* Whether the text holds anything but white space and no-break spaces. */
bool has_visible_text(const std::string& text) {
    for (size_t k = 0; k < text.size(); k++) {
        const unsigned char c = static_cast<unsigned char>(text[k]);
        if (is_space(c)) continue;
        if (c == 0xC2 && k + 1 < text.size() && static_cast<unsigned char>(text[k + 1]) == 0xA0) {
            k++;
            continue;
        }
        return true;
    }
    return false;
}

}  // namespace

namespace {

/* Brings the document to UTF-8, reads it, and hands the reader and the
 * document it read (the given bytes, or a converted copy) to use, whose
 * result it returns; or the refusal of the conversion. */
template <typename Use>
int read_page(const char* html, int length, lorvi_error* error, Use use) {
    std::string converted;
    const char* document = nullptr;
    size_t document_length = 0;
    const int decoded = articledb_util_html_decode(html != nullptr ? html : "", static_cast<size_t>(length),
                                                   &converted, &document, &document_length, error);
    if (decoded != LORVI_OK) return decoded;
    Reader reader(document, document_length);
    reader.read();
    return use(reader, document, document_length);
}

/* The text of the page; with_hidden, the hidden text follows the shown text
 * behind a form feed, which the shown text never holds. */
int extract(const char* html, int length, char** text, int* text_length, int* title_length, bool with_hidden,
            lorvi_error* error) {
    lorvi_error_clear(error);
    if (title_length != nullptr) *title_length = 0;
    if (text == nullptr || text_length == nullptr || length < 0 || (html == nullptr && length > 0)) {
        return lorvi_error_set(error, LORVI_ERROR_ARGUMENT, "no document was given");
    }
    *text = nullptr;
    *text_length = 0;
    try {
        return read_page(html, length, error, [&](Reader& reader, const char*, size_t) -> int {
            /* The frame is left out of a page that has text of its own; a page
             * that is nothing but frame keeps it. */
            if (!has_visible_text(reader.body_text_)) reader.body_text_.swap(reader.frame_text_);
            /* So is hidden text out of a page that shows nothing else. */
            if (!has_visible_text(reader.body_text_)) reader.body_text_.swap(reader.hidden_text_);
            if (!has_visible_text(reader.hidden_text_) || !with_hidden) reader.hidden_text_.clear();
            if (!reader.hidden_text_.empty()) {
                while (!reader.body_text_.empty() && reader.body_text_.back() == '\n') reader.body_text_.pop_back();
                reader.body_text_.append("\n" ARTICLEDB_UTIL_HIDDEN_MARK "\n").append(reader.hidden_text_);
            }
            if (!has_visible_text(reader.body_text_)) {
                return lorvi_error_set(error, LORVI_ERROR_NO_TEXT,
                                       "the page has no visible text: nothing outside its title, markup, "
                                       "comments, scripts and styles");
            }
            const std::string& title = reader.title_text_.empty() ? reader.h1_text_ : reader.title_text_;
            const size_t total = title.size() + (title.empty() ? 0 : 2) + reader.body_text_.size();
            if (total >= static_cast<size_t>(INT_MAX)) {
                return lorvi_error_set(error, LORVI_ERROR_LIMIT, "the page's text is too long");
            }
            char* out = static_cast<char*>(g_try_malloc(total + 1));
            if (out == nullptr) return lorvi_error_set(error, LORVI_ERROR_NO_MEMORY, "out of memory");
            size_t o = 0;
            if (!title.empty()) {
                std::memcpy(out, title.data(), title.size());
                o = title.size();
                out[o++] = '\n';
                out[o++] = '\n';
            }
            std::memcpy(out + o, reader.body_text_.data(), reader.body_text_.size());
            o += reader.body_text_.size();
            out[o] = '\0';
            *text = out;
            *text_length = static_cast<int>(o);
            if (title_length != nullptr) *title_length = static_cast<int>(title.size());
            return LORVI_OK;
        });
    } catch (const std::bad_alloc&) {
        return lorvi_error_set(error, LORVI_ERROR_NO_MEMORY, "out of memory");
    }
}

}  // namespace

int articledb_util_html_extract(const char* html, int length, char** text, int* text_length, lorvi_error* error) {
    return extract(html, length, text, text_length, nullptr, false, error);
}

int articledb_util_html_extract_titled(const char* html, int length, char** text, int* text_length,
                                       int* title_length, lorvi_error* error) {
    return extract(html, length, text, text_length, title_length, true, error);
}

int articledb_util_html_ranges(const char* html, int length, articledb_util_html_range_fn range, void* context) {
    if (range == nullptr || length < 0 || (html == nullptr && length > 0)) return LORVI_ERROR_ARGUMENT;
    try {
        auto report = [&](Reader& reader, const char* document, size_t document_length) -> int {
            /* Offsets into a converted copy say nothing of the document's own. */
            if (html == nullptr || document < html || document + document_length > html + length) return LORVI_OK;
            const size_t base = static_cast<size_t>(document - html);
            /* As the extraction does: a page of nothing but frame shows its
             * frame, one of nothing but hidden text its hidden text. */
            const bool frame_shown = !has_visible_text(reader.body_text_);
            const bool hidden_shown = frame_shown && !has_visible_text(reader.frame_text_);
            for (const Reader::Range& r : reader.ranges_) {
                if ((r.kind == Reader::RangeKind::frame && frame_shown) ||
                    (r.kind == Reader::RangeKind::hidden && hidden_shown))
                    continue;
                const int kind = r.kind == Reader::RangeKind::unmarked ? ARTICLEDB_UTIL_HTML_UNMARKED
                                                                        : ARTICLEDB_UTIL_HTML_UNSHOWN;
                range(context, base + r.start, base + r.end, kind);
            }
            return LORVI_OK;
        };
        return read_page(html, length, nullptr, report);
    } catch (const std::bad_alloc&) {
        return LORVI_ERROR_NO_MEMORY;
    }
}

int articledb_util_html_to_text(const char* html, int length, char* out, int* out_length) {
    if (out_length == nullptr) return LORVI_ERROR_ARGUMENT;
    char* text = nullptr;
    int text_length = 0;
    const int rc = articledb_util_html_extract(html, length, &text, &text_length, nullptr);
    if (rc != LORVI_OK) return rc;
    const bool fits = out != nullptr && text_length < *out_length;
    if (fits) {
        std::memcpy(out, text, static_cast<size_t>(text_length));
        *out_length = text_length;
    }
    g_free(text);
    return fits ? LORVI_OK : LORVI_ERROR_LIMIT;
}
