/* articledb_util_html_passes.cc: bounded replacing and collecting passes of a
 * PCRE2 pattern over bytes, with the white-space and numeric-reference
 * replacements, and the seven patterns they were built for. The HTML
 * extraction itself (articledb_util_html.cc) reads markup without them. */

#include "articledb_util.h"
#include "platform/lorvi_assert.h"

#include <climits>
#include <cstring>
#include <mutex>

namespace {

constexpr const char* kModule = "articledb_util";

/* White space of the text rule: tab, line feed, form feed, carriage return and
 * space. PCRE2's "\s" also takes the vertical tab, which this rule does not
 * count, so the patterns spell the class out. */
#define WS "[\\t\\n\\f\\r ]"

constexpr const char kGettext[] = ">([^<]*)<";
constexpr const char kRemovescriptandcomment[] =
    "<" WS "*script[^<]*<" WS "*/" WS "*script" WS "*>"
    "|<!--.*?-->"
    "|<" WS "*/" WS "*p" WS "*>"
    "|<" WS "*/" WS "*br" WS "*>";
constexpr const char kReplacebr[] = "<" WS "*br" WS "*>";
constexpr const char kReplacep[] = "<" WS "*p" WS "*>";
constexpr const char kGettitlebody[] =
    "(?:<" WS "*title" WS "*>(.*?)<" WS "*/" WS "*title).*?(<" WS "*body.*)";
constexpr const char kFindentities[] = "&[0-9a-zA-Z#]*;";
constexpr const char kBlanks[] = WS "+";

#undef WS

constexpr uint32_t kCompileOptions = PCRE2_CASELESS | PCRE2_DOTALL | PCRE2_UTF;
constexpr uint32_t kPassOptions = PCRE2_NOTEMPTY | PCRE2_NO_UTF_CHECK;
constexpr uint32_t kPassPairs = 20;

struct Patterns {
    pcre2_code* gettext;
    pcre2_code* removescriptandcomment;
    pcre2_code* replacebr;
    pcre2_code* replacep;
    pcre2_code* gettitlebody;
    pcre2_code* findentities;
    pcre2_code* blanks;
};

/* The patterns, compiled once. */
Patterns utf8_patterns;

std::once_flag patterns_once;

pcre2_code* compile_pattern(const char* name, const char* pattern, uint32_t options) {
    int error = 0;
    PCRE2_SIZE error_offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                     options, &error, &error_offset, nullptr);
    if (code == nullptr) lorvi_assert_fail(name, kModule, __LINE__);
    /* Without JIT the interpreter does the same work, only slower. */
    (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    return code;
}

void compile_all_patterns() {
    utf8_patterns.gettext = compile_pattern("gettext", kGettext, kCompileOptions);
    utf8_patterns.removescriptandcomment =
        compile_pattern("removescriptandcomment", kRemovescriptandcomment, kCompileOptions);
    utf8_patterns.replacebr = compile_pattern("replacebr", kReplacebr, kCompileOptions);
    utf8_patterns.replacep = compile_pattern("replacep", kReplacep, kCompileOptions);
    utf8_patterns.gettitlebody = compile_pattern("gettitlebody", kGettitlebody, kCompileOptions);
    utf8_patterns.findentities = compile_pattern("findentities", kFindentities, kCompileOptions);
    utf8_patterns.blanks = compile_pattern("blanks", kBlanks, kCompileOptions);
}

/* One search from start. A JIT stack too small for the subject falls back to
 * the interpreter, which keeps its backtracking frames on the heap. */
int search(const pcre2_code* pattern, const char* subject, int length, int start, uint32_t options,
           pcre2_match_data* match) {
    if (start < 0 || start > length) return PCRE2_ERROR_NOMATCH;
    static const char empty[1] = {0};
    PCRE2_SPTR bytes = reinterpret_cast<PCRE2_SPTR>(subject != nullptr ? subject : empty);
    int rc = pcre2_match(pattern, bytes, static_cast<PCRE2_SIZE>(length), static_cast<PCRE2_SIZE>(start),
                         options, match, nullptr);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
        rc = pcre2_match(pattern, bytes, static_cast<PCRE2_SIZE>(length),
                         static_cast<PCRE2_SIZE>(start), options | PCRE2_NO_JIT, match, nullptr);
    }
    return rc;
}

/* Owns the match data of one pass. */
struct MatchData {
    explicit MatchData(uint32_t pairs) : data(pcre2_match_data_create(pairs, nullptr)) {}
    ~MatchData() { pcre2_match_data_free(data); }
    MatchData(const MatchData&) = delete;
    MatchData& operator=(const MatchData&) = delete;
    pcre2_match_data* data;
};

/* Whether the match's offsets lie in order inside the subject from start on. */
bool match_in_bounds(const PCRE2_SIZE* ovector, int start, int length) {
    return ovector[0] >= static_cast<PCRE2_SIZE>(start) && ovector[0] <= ovector[1] &&
           ovector[1] <= static_cast<PCRE2_SIZE>(length);
}

/* Writes code point as UTF-8 at out (room for 4 bytes). Returns the bytes
 * written, or -1 for a surrogate or a value above 10FFFF hex. */
int encode_utf8(long code_point, char* out) {
    auto* o = reinterpret_cast<unsigned char*>(out);
    if (code_point < 0 || code_point > 0x10FFFF) return -1;
    if (code_point >= 0xD800 && code_point <= 0xDFFF) return -1;
    if (code_point < 0x80) {
        o[0] = static_cast<unsigned char>(code_point);
        return 1;
    }
    if (code_point < 0x800) {
        o[0] = static_cast<unsigned char>(0xC0 | (code_point >> 6));
        o[1] = static_cast<unsigned char>(0x80 | (code_point & 0x3F));
        return 2;
    }
    if (code_point < 0x10000) {
        o[0] = static_cast<unsigned char>(0xE0 | (code_point >> 12));
        o[1] = static_cast<unsigned char>(0x80 | ((code_point >> 6) & 0x3F));
        o[2] = static_cast<unsigned char>(0x80 | (code_point & 0x3F));
        return 3;
    }
    o[0] = static_cast<unsigned char>(0xF0 | (code_point >> 18));
    o[1] = static_cast<unsigned char>(0x80 | ((code_point >> 12) & 0x3F));
    o[2] = static_cast<unsigned char>(0x80 | ((code_point >> 6) & 0x3F));
    o[3] = static_cast<unsigned char>(0x80 | (code_point & 0x3F));
    return 4;
}

}  // namespace

int articledb_util_compile_patterns(void) {
    std::call_once(patterns_once, compile_all_patterns);
    return 0;
}

namespace {

/* The loop both replacing passes share: copies the subject to out with every
 * match of pattern replaced by what replace writes. replace gets the match's
 * offset vector and size, the output position and the room left there, and
 * returns the bytes it wrote or -1 when they do not fit. 0, or 1 when the
 * output would reach its capacity or the matcher fails. */
template <typename Replace>
int replace_each_match(const pcre2_code* pattern, const char* subject, int subject_length,
                       char* out, int* out_length, Replace replace) {
    const int capacity = *out_length;
    MatchData match(kPassPairs);
    if (match.data == nullptr) return 1;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.data);
    const int ovector_size = static_cast<int>(2 * pcre2_get_ovector_count(match.data));
    int p = 0;
    int o = 0;
    for (;;) {
        int rc = search(pattern, subject, subject_length, p, kPassOptions, match.data);
        if (rc == PCRE2_ERROR_NOMATCH) break;
        if (rc < 0 || !match_in_bounds(ovector, p, subject_length)) return 1;
        const int s = static_cast<int>(ovector[0]);
        const int e = static_cast<int>(ovector[1]);
        if (static_cast<long long>(o) + (s - p) >= capacity) return 1;
        memcpy(out + o, subject + p, static_cast<size_t>(s - p));
        o += s - p;
        const int room = capacity - o;
        const int written = replace(ovector, ovector_size, out + o, room);
        if (written < 0) return 1;
        LORVI_ASSERT(kModule, written <= room);
        o += written;
        p = e;
    }
    if (static_cast<long long>(o) + (subject_length - p) >= capacity) return 1;
    if (subject_length > p) memcpy(out + o, subject + p, static_cast<size_t>(subject_length - p));
    *out_length = o + (subject_length - p);
    return 0;
}

}  // namespace

int articledb_util_replace(const pcre2_code* pattern, const char* subject, int subject_length,
                           const char* replacement, int replacement_length,
                           char* out, int* out_length) {
    /* The replacement must leave room: the output stays shorter than its capacity. */
    return replace_each_match(pattern, subject, subject_length, out, out_length,
                              [&](const PCRE2_SIZE*, int, char* at, int room) {
                                  if (replacement_length >= room) return -1;
                                  if (replacement_length > 0)
                                      memcpy(at, replacement, static_cast<size_t>(replacement_length));
                                  return replacement_length;
                              });
}

int articledb_util_replace_with(const pcre2_code* pattern, const char* subject, int subject_length,
                                articledb_util_replacement_fn replacement,
                                char* out, int* out_length) {
    return replace_each_match(pattern, subject, subject_length, out, out_length,
                              [&](const PCRE2_SIZE* ovector, int ovector_size, char* at, int room) {
                                  return replacement(subject, subject_length, ovector, ovector_size, at, room);
                              });
}

int articledb_util_collect(const pcre2_code* pattern, const char* subject, int subject_length,
                           const char* separator, int separator_length,
                           char* out, int* out_length) {
    const int capacity = *out_length;
    MatchData match(kPassPairs);
    if (match.data == nullptr) return 1;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.data);
    int o = 0;
    int start = 0;
    bool first = true;
    for (;;) {
        int rc = search(pattern, subject, subject_length, start, kPassOptions, match.data);
        if (rc == PCRE2_ERROR_NOMATCH) break;
        /* A failing matcher is an error even on the first search: an empty
         * result would pass a damaged text off as an empty one. */
        if (rc < 2 || !match_in_bounds(ovector, start, subject_length)) return 1;
        const PCRE2_SIZE gs = ovector[2];
        const PCRE2_SIZE ge = ovector[3];
        if (gs == PCRE2_UNSET || gs > ge || ge > static_cast<PCRE2_SIZE>(subject_length)) return 1;
        const int capture = static_cast<int>(ge - gs);
        if (!first) {
            if (static_cast<long long>(o) + separator_length >= capacity) return 1;
            if (static_cast<long long>(o) + separator_length + capture >= capacity) return 1;
            if (separator_length > 0) memcpy(out + o, separator, static_cast<size_t>(separator_length));
            o += separator_length;
        } else if (capture >= capacity) {
            return 1;
        }
        memcpy(out + o, subject + gs, static_cast<size_t>(capture));
        o += capture;
        first = false;
        start = static_cast<int>(ge);
    }
    *out_length = o;
    return 0;
}

int articledb_util_blank_replacement(const char* subject, int subject_length,
                                     const PCRE2_SIZE* ovector, int ovector_size,
                                     char* out, int room) {
    LORVI_ASSERT(kModule, ovector_size >= 2);
    const PCRE2_SIZE s = ovector[0];
    const PCRE2_SIZE e = ovector[1];
    if (s == 0) return 0;
    if (e == static_cast<PCRE2_SIZE>(subject_length)) {
        if (room < 1) return -1;
        out[0] = '\n';
        return 1;
    }
    if (room < 2) return -1;
    const char* run = subject + s;
    const size_t run_length = e - s;
    const void* first_line_feed = memchr(run, '\n', run_length);
    if (first_line_feed == nullptr) {
        out[0] = ' ';
        return 1;
    }
    for (size_t i = 0; i + 1 < run_length; i++) {
        if (run[i] == '\n' && run[i + 1] == '\n') {
            out[0] = '\n';
            out[1] = '\n';
            return 2;
        }
    }
    out[0] = '\n';
    return 1;
}

int articledb_util_entity_replacement(const char* subject, int subject_length,
                                      const PCRE2_SIZE* ovector, int ovector_size,
                                      char* out, int room) {
    LORVI_ASSERT(kModule, ovector_size >= 2);
    const int s = static_cast<int>(ovector[0]);
    const int e = static_cast<int>(ovector[1]);
    LORVI_ASSERT(kModule, s < e && e <= subject_length);
    if (room < 4) return -1;
    if (e - s >= 2 && subject[s + 1] == '#') {
        /* Decimal digits as strtol reads them, saturating above the largest
         * code point so that long runs of digits still fail the conversion. */
        long value = 0;
        int i = s + 2;
        for (; i < e && subject[i] >= '0' && subject[i] <= '9'; i++) {
            if (value <= 0x10FFFF) value = value * 10 + (subject[i] - '0');
        }
        if (i >= e || subject[i] != ';') return -1;
        return encode_utf8(value, out);
    }
    const int length = e - s;
    if (room < length) return -1;
    memcpy(out, subject + s, static_cast<size_t>(length));
    return length;
}
