/* articledb_util_html_charset.cc: brings an HTML document's bytes to UTF-8
 * before its markup is read, as a browser picks the encoding: a byte order
 * mark first, then a <meta> declaration near the start, else UTF-8 when the
 * bytes are valid UTF-8 and windows-1252 when they are not. */

#include "articledb_util_html_charset.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

/* A browser looks for the declaration in the first 1024 bytes only. */
constexpr size_t kPrescanBytes = 1024;
/* Longer labels name no character set; they are refused unread. */
constexpr size_t kLabelMax = 40;

bool is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

bool is_alpha(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

unsigned char lower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

bool equals_lower(const std::string& value, const char* lower_case) {
    return value == lower_case;
}

/* Code points of the bytes 80 to 9F hex in windows-1252; the five bytes it
 * leaves undefined stand for the C1 control of the same number. */
constexpr unsigned short kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

void append_utf8(std::string* out, unsigned long cp) {
    char bytes[4];
    int n;
    if (cp < 0x80) {
        bytes[0] = static_cast<char>(cp);
        n = 1;
    } else if (cp < 0x800) {
        bytes[0] = static_cast<char>(0xC0 | (cp >> 6));
        bytes[1] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        bytes[0] = static_cast<char>(0xE0 | (cp >> 12));
        bytes[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        bytes[0] = static_cast<char>(0xF0 | (cp >> 18));
        bytes[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        bytes[3] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 4;
    }
    out->append(bytes, static_cast<size_t>(n));
}

/* The length of the valid UTF-8 sequence at i (NUL counts as a character),
 * or 0 when the bytes there are not one: no overlong forms, no surrogates,
 * nothing above 10FFFF hex. */
size_t utf8_sequence(const unsigned char* b, size_t n, size_t i) {
    const unsigned char c = b[i];
    if (c < 0x80) return 1;
    size_t extra;
    unsigned char low = 0x80, high = 0xBF; /* bounds of the second byte */
    if (c >= 0xC2 && c <= 0xDF) {
        extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        extra = 2;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        extra = 3;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (n - i <= extra) return 0;
    if (b[i + 1] < low || b[i + 1] > high) return 0;
    for (size_t k = 2; k <= extra; k++) {
        if ((b[i + k] & 0xC0) != 0x80) return 0;
    }
    return extra + 1;
}

bool is_valid_utf8(const unsigned char* b, size_t n) {
    size_t i = 0;
    while (i < n) {
        /* Eight ASCII bytes at a time: most markup is ASCII. */
        while (n - i >= 8) {
            unsigned long long word;
            std::memcpy(&word, b + i, 8);
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        const size_t length = utf8_sequence(b, n, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

/* UTF-8 with every byte that starts no valid sequence replaced by U+FFFD, as
 * a browser shows a page whose bytes break its declared encoding. */
std::string repair_utf8(const unsigned char* b, size_t n) {
    std::string out;
    out.reserve(n + n / 8);
    size_t i = 0;
    while (i < n) {
        const size_t length = utf8_sequence(b, n, i);
        if (length == 0) {
            out.append("\xEF\xBF\xBD");
            i++;
        } else {
            out.append(reinterpret_cast<const char*>(b + i), length);
            i += length;
        }
    }
    return out;
}

std::string windows1252_to_utf8(const unsigned char* b, size_t n) {
    std::string out;
    out.reserve(n + n / 4);
    for (size_t i = 0; i < n; i++) {
        const unsigned char c = b[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0xA0) {
            append_utf8(&out, kWindows1252High[c - 0x80]);
        } else {
            append_utf8(&out, c);
        }
    }
    return out;
}

/* ---- The <meta> declaration ---- */

/* One attribute of a tag, read from i (just after the tag name or the last
 * attribute) as a browser's prescan reads it: the name in lower case, the
 * value as written. False at the tag's '>' or the end of the bytes. */
bool next_attribute(const unsigned char* b, size_t n, size_t* i, std::string* name, std::string* value) {
    name->clear();
    value->clear();
    size_t p = *i;
    while (p < n && (is_space(b[p]) || b[p] == '/')) p++;
    if (p >= n || b[p] == '>') {
        *i = p;
        return false;
    }
    while (p < n && !is_space(b[p]) && b[p] != '/' && b[p] != '>' && (b[p] != '=' || name->empty())) {
        name->push_back(static_cast<char>(lower(b[p])));
        p++;
    }
    while (p < n && is_space(b[p])) p++;
    if (p >= n || b[p] != '=') {
        *i = p;
        return true;
    }
    p++;
    while (p < n && is_space(b[p])) p++;
    if (p < n && (b[p] == '"' || b[p] == '\'')) {
        const unsigned char quote = b[p++];
        while (p < n && b[p] != quote) value->push_back(static_cast<char>(b[p++]));
        if (p < n) p++;
    } else {
        while (p < n && !is_space(b[p]) && b[p] != '>') value->push_back(static_cast<char>(b[p++]));
    }
    *i = p;
    return true;
}

/* The label after "charset=" in a content attribute, or "" when none. */
std::string charset_of_content(const std::string& content) {
    std::string lowered;
    for (unsigned char c : content) lowered.push_back(static_cast<char>(lower(c)));
    size_t at = 0;
    while ((at = lowered.find("charset", at)) != std::string::npos) {
        size_t p = at + 7;
        while (p < content.size() && is_space(static_cast<unsigned char>(content[p]))) p++;
        if (p >= content.size() || content[p] != '=') {
            at = p;
            continue;
        }
        p++;
        while (p < content.size() && is_space(static_cast<unsigned char>(content[p]))) p++;
        if (p < content.size() && (content[p] == '"' || content[p] == '\'')) {
            const char quote = content[p++];
            const size_t end = content.find(quote, p);
            return end == std::string::npos ? std::string() : content.substr(p, end - p);
        }
        size_t end = p;
        while (end < content.size() && content[end] != ';' &&
               !is_space(static_cast<unsigned char>(content[end]))) {
            end++;
        }
        return content.substr(p, end - p);
    }
    return std::string();
}

/* Hands the attributes of every <meta> tag in the first n bytes to visit,
 * in document order, skipping comments and other tags as a browser's prescan
 * does, until visit returns true. */
template <typename Visit>
void scan_meta_tags(const unsigned char* b, size_t n, Visit visit) {
    std::string name, value;
    std::vector<std::pair<std::string, std::string>> attributes;
    size_t i = 0;
    while (i < n) {
        const void* lt = std::memchr(b + i, '<', n - i);
        if (lt == nullptr) break;
        i = static_cast<size_t>(static_cast<const unsigned char*>(lt) - b);
        if (n - i >= 4 && std::memcmp(b + i, "<!--", 4) == 0) {
            size_t p = i + 4;
            while (p + 3 <= n && std::memcmp(b + p, "-->", 3) != 0) p++;
            i = p + 3;
            continue;
        }
        if (n - i >= 6 && lower(b[i + 1]) == 'm' && lower(b[i + 2]) == 'e' && lower(b[i + 3]) == 't' &&
            lower(b[i + 4]) == 'a' && (is_space(b[i + 5]) || b[i + 5] == '/')) {
            size_t p = i + 5;
            attributes.clear();
            while (next_attribute(b, n, &p, &name, &value)) attributes.emplace_back(name, value);
            if (visit(attributes)) return;
            i = p + 1;
            continue;
        }
        size_t p = i + 1;
        if (p < n && b[p] == '/') p++;
        if (p < n && is_alpha(b[p])) {
            while (p < n && !is_space(b[p]) && b[p] != '>') p++;
            while (next_attribute(b, n, &p, &name, &value)) {
            }
            i = p + 1;
            continue;
        }
        const void* gt = std::memchr(b + i, '>', n - i);
        i = gt != nullptr ? static_cast<size_t>(static_cast<const unsigned char*>(gt) - b) + 1 : n;
    }
}

std::string lowered(const std::string& text) {
    std::string out;
    for (unsigned char c : text) out.push_back(static_cast<char>(lower(c)));
    return out;
}

/* The character set a <meta> tag in the first bytes declares, or "". */
std::string declared_charset(const unsigned char* b, size_t n) {
    std::string declared;
    scan_meta_tags(b, n < kPrescanBytes ? n : kPrescanBytes, [&](const auto& attributes) {
        std::string charset, content;
        bool content_type = false;
        for (const auto& [name, value] : attributes) {
            if (name == "charset" && charset.empty()) charset = value;
            if (name == "content" && content.empty()) content = value;
            if (name == "http-equiv") content_type = lowered(value) == "content-type";
        }
        if (charset.empty() && content_type && !content.empty()) charset = charset_of_content(content);
        declared = charset;
        return !declared.empty();
    });
    return declared;
}

enum class Encoding { utf8, windows1252, other };

/* The encoding a trimmed, lower-cased label names. UTF-16 labels in a <meta>
 * mean UTF-8: bytes that the markup could be read from are not UTF-16. */
Encoding encoding_of_label(const std::string& label) {
    static const char* const utf8_labels[] = {
        "utf-8", "utf8", "unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "x-unicode20utf8",
        "utf-16", "utf-16le", "utf-16be", "unicode", "ucs-2", "unicodefeff", "unicodefffe", "csunicode",
        "iso-10646-ucs-2",
    };
    static const char* const windows1252_labels[] = {
        "ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100",
        "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii",
        "windows-1252", "x-cp1252",
    };
    for (const char* known : utf8_labels) {
        if (equals_lower(label, known)) return Encoding::utf8;
    }
    for (const char* known : windows1252_labels) {
        if (equals_lower(label, known)) return Encoding::windows1252;
    }
    return Encoding::other;
}

std::string trimmed_lower(const std::string& label) {
    size_t start = 0, end = label.size();
    while (start < end && is_space(static_cast<unsigned char>(label[start]))) start++;
    while (end > start && is_space(static_cast<unsigned char>(label[end - 1]))) end--;
    std::string out;
    for (size_t k = start; k < end; k++) out.push_back(static_cast<char>(lower(static_cast<unsigned char>(label[k]))));
    return out;
}

bool is_plausible_label(const std::string& label) {
    if (label.empty() || label.size() > kLabelMax) return false;
    for (unsigned char c : label) {
        if (!(is_alpha(c) || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == ':')) return false;
    }
    return true;
}

/* Converts through GLib's iconv; LORVI_OK or LORVI_ERROR_CHARSET. */
int convert_with_iconv(const unsigned char* b, size_t n, const char* from, const std::string& shown,
                       std::string* out, lorvi_error* error) {
    GError* failure = nullptr;
    gsize written = 0;
    gchar* converted = g_convert(reinterpret_cast<const gchar*>(b), static_cast<gssize>(n), "UTF-8", from,
                                 nullptr, &written, &failure);
    if (converted == nullptr) {
        const bool unknown = failure != nullptr && failure->domain == G_CONVERT_ERROR &&
                             failure->code == G_CONVERT_ERROR_NO_CONVERSION;
        if (failure != nullptr) g_error_free(failure);
        if (unknown) {
            return lorvi_error_set(error, LORVI_ERROR_CHARSET,
                                   "the page is in the character set \"%s\", which cannot be converted to UTF-8",
                                   shown.c_str());
        }
        return lorvi_error_set(error, LORVI_ERROR_CHARSET,
                               "the page declares the character set \"%s\" but its bytes are not valid in it",
                               shown.c_str());
    }
    out->assign(converted, written);
    g_free(converted);
    /* iconv may pass a NUL or a stray byte through; the reader wants UTF-8. */
    if (!is_valid_utf8(reinterpret_cast<const unsigned char*>(out->data()), out->size())) {
        *out = repair_utf8(reinterpret_cast<const unsigned char*>(out->data()), out->size());
    }
    return LORVI_OK;
}

}  // namespace

int articledb_util_html_decode(const char* html, size_t length, std::string* storage, const char** text,
                               size_t* text_length, lorvi_error* error) {
    const auto* b = reinterpret_cast<const unsigned char*>(html);
    storage->clear();
    if (length >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
        b += 3;
        length -= 3;
        if (!is_valid_utf8(b, length)) {
            *storage = repair_utf8(b, length);
            b = reinterpret_cast<const unsigned char*>(storage->data());
            length = storage->size();
        }
    } else if (length >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF))) {
        const char* from = b[0] == 0xFF ? "UTF-16LE" : "UTF-16BE";
        const int rc = convert_with_iconv(b + 2, length - 2, from, from, storage, error);
        if (rc != LORVI_OK) return rc;
        b = reinterpret_cast<const unsigned char*>(storage->data());
        length = storage->size();
    } else {
        const std::string declared = declared_charset(b, length);
        const bool valid = is_valid_utf8(b, length);
        Encoding encoding = valid ? Encoding::utf8 : Encoding::windows1252;
        std::string label;
        if (!declared.empty()) {
            label = trimmed_lower(declared);
            encoding = encoding_of_label(label);
        }
        if (encoding == Encoding::other) {
            if (!is_plausible_label(label)) {
                return lorvi_error_set(error, LORVI_ERROR_CHARSET,
                                       "the page declares a character set that has no valid name");
            }
            const int rc = convert_with_iconv(b, length, label.c_str(), label, storage, error);
            if (rc != LORVI_OK) return rc;
            b = reinterpret_cast<const unsigned char*>(storage->data());
            length = storage->size();
        } else if (!valid) {
            *storage = encoding == Encoding::utf8 ? repair_utf8(b, length) : windows1252_to_utf8(b, length);
            b = reinterpret_cast<const unsigned char*>(storage->data());
            length = storage->size();
        }
    }
    *text = reinterpret_cast<const char*>(b);
    *text_length = length;
    return LORVI_OK;
}

std::string articledb_util_html_meta_date(const char* html, size_t length) {
    /* Most trusted first: when the page was published, then its date, then
     * when it was last changed. */
    static const char* const kNames[] = {"article:published_time", "date", "dcterms.modified"};
    constexpr size_t kRanks = sizeof kNames / sizeof kNames[0];
    std::string found[kRanks];
    const auto* b = reinterpret_cast<const unsigned char*>(html);
    scan_meta_tags(b, length, [&](const auto& attributes) {
        std::string named, content;
        for (const auto& [name, value] : attributes) {
            if ((name == "name" || name == "property") && named.empty()) named = lowered(value);
            if (name == "content" && content.empty()) content = value;
        }
        for (size_t rank = 0; rank < kRanks; ++rank) {
            if (named == kNames[rank] && found[rank].empty()) found[rank] = content;
        }
        return !found[0].empty();
    });
    for (const std::string& date : found) {
        if (!date.empty()) return date;
    }
    return std::string();
}
