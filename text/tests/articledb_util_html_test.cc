/* articledb_util_html_test.cc: the HTML text extraction, end to end over
 * documents and pass by pass. Documents are copied into buffers of their exact
 * size so that AddressSanitizer sees any read past the end. */

#include "text/articledb_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Extraction {
    int result;
    std::string text;
};

constexpr char kSentinel = '\x7f';

/* Extracts doc into an output of the given capacity (the document's length
 * when negative) and checks that nothing beyond the text was written. */
Extraction extract(const std::string& doc, int capacity = -1) {
    if (capacity < 0) capacity = static_cast<int>(doc.size());
    std::unique_ptr<char[]> exact(new char[doc.size()]);
    memcpy(exact.get(), doc.data(), doc.size());
    std::vector<char> out(static_cast<size_t>(capacity) + 1, kSentinel);
    int length = capacity;
    int rc = articledb_util_html_to_text(exact.get(), static_cast<int>(doc.size()), out.data(), &length);
    if (rc != 0) return {rc, ""};
    EXPECT_GE(length, 0);
    EXPECT_LT(length, capacity);
    for (size_t i = static_cast<size_t>(length); i < out.size(); i++) {
        EXPECT_EQ(out[i], kSentinel) << "byte " << i << " written after the text";
    }
    return {0, std::string(out.data(), static_cast<size_t>(length))};
}

std::string doc(const std::string& body) {
    return "<html><head><title>T</title></head><body>" + body + "</body></html>";
}

struct TextCase {
    const char* name;
    std::string html;
    std::string text;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class HtmlToText : public ::testing::TestWithParam<TextCase> {};

TEST_P(HtmlToText, GivesTitleAndBodyText) {
    const TextCase& c = GetParam();
    Extraction e = extract(c.html);
    ASSERT_EQ(e.result, 0);
    EXPECT_EQ(e.text, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, HtmlToText,
    ::testing::Values(
        TextCase{"paragraph_and_reference",
                 "<html><head><title>Izenburua</title></head><body><p>Kaixo &#233;  mundua</p></body></html>",
                 "Izenburua\n\nKaixo \xc3\xa9 mundua"},
        TextCase{"line_breaks_and_crlf",
                 "<title>T</title><body bgcolor=x>\n  Lehen lerroa<br>Bigarren\r\n\r\nHirugarren  </body>",
                 "T\n\nLehen lerroa\nBigarren\nHirugarren\n"},
        TextCase{"nothing_to_remove", "<title>Ez</title><body>bat bi</body>", "Ez\n\nbat bi"},
        TextCase{"empty_title", "<title></title><body>Testua</body>", "Testua"},
        TextCase{"upper_case_tags", "<TITLE>T</TITLE><BODY>a<BR>b<P>c</BODY>", "T\n\na\nb\n\nc"},
        TextCase{"br_with_slash_is_a_plain_tag", "<TITLE>T</TITLE><BODY>a<br/>b<P>c</BODY>", "T\n\nab\n\nc"},
        TextCase{"white_space_inside_tags", "<title>T</title><body>a< br >b<\tP\n>c</body>", "T\n\na\nb\n\nc"},
        TextCase{"tag_with_attributes_is_dropped", "<title>T</title><body>a<p class=x>b</body>", "T\n\nab"},
        TextCase{"closing_p_and_br_give_no_break", doc("a</p>b< / BR >c"), "T\n\nabc"},
        TextCase{"style_text_counts", doc("<style>p{color:red}</style>Testua"), "T\n\np{color:red}Testua"},
        TextCase{"script_removed", doc("a<script type=x>if (a) b();</script>b"), "T\n\nab"},
        TextCase{"script_spaced_end_tag_removed", doc("a< SCRIPT>x</ script >b"), "T\n\nab"},
        TextCase{"script_with_less_than_stays", doc("x<script>f(\"<b>k</b>\");</script>y"),
                 "T\n\nxf(\"k\");y"},
        TextCase{"multi_line_comment_removed", doc("a<!-- bat\nbi\r\nhiru -->b"), "T\n\nab"},
        TextCase{"adjacent_cells_run_together", doc("<table><tr><td>a</td><td>b</td></tr></table>"),
                 "T\n\nab"},
        TextCase{"text_after_last_tag_not_taken", "<title>T</title><body>a<i>b</i>c", "T\n\nab"},
        TextCase{"tags_inside_title_stay", "<title>a<b>c</b></title><body>x</body>", "a<b>c</b>\n\nx"},
        TextCase{"first_title_with_body_after_it", "<title>A</title><title>B</title><body>x</body>",
                 "A\n\nx"},
        TextCase{"title_end_without_angle", "<title>T</title <body>x</body>", "T\n\nx"},
        TextCase{"white_space_at_both_ends", "<title> T </title><body> a \n</body>", "T\n\na\n"},
        TextCase{"line_feed_space_line_feed_is_one_break", doc("a\n \nb"), "T\n\na\nb"},
        TextCase{"two_line_feeds_make_a_paragraph", doc("a \n\n b"), "T\n\na\n\nb"},
        TextCase{"vertical_tab_is_not_white_space", doc("a\x0b b"), "T\n\na\x0b b"},
        TextCase{"form_feed_and_tab_are_white_space", doc("a\f\tb"), "T\n\na b"},
        TextCase{"latin1_inside_comment_does_no_harm", "<title>T</title><!-- caf\xe9 --><body>x</body>",
                 "T\n\nx"},
        TextCase{"invalid_utf8_inside_script", doc("<script>\xff\xfe</script>ok"), "T\n\nok"},
        TextCase{"references", doc("&#039;&#0233;&#65;&#;"), std::string("T\n\n'\xc3\xa9" "A\0", 8)},
        TextCase{"reference_code_point_limits",
                 doc("&#127;&#128;&#2047;&#2048;&#65535;&#65536;&#1114111;"),
                 "T\n\n\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
        TextCase{"named_references_stay", doc("a &amp; b&nbsp;c &; &#"), "T\n\na &amp; b&nbsp;c &; &#"}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

struct FailureCase {
    const char* name;
    std::string html;
    int result;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class HtmlToTextFails : public ::testing::TestWithParam<FailureCase> {};

TEST_P(HtmlToTextFails, WithTheResultOfItsCause) {
    const FailureCase& c = GetParam();
    EXPECT_EQ(extract(c.html).result, c.result);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, HtmlToTextFails,
    ::testing::Values(
        FailureCase{"empty_document", "", -1},
        FailureCase{"no_title", "<html><body>Testua</body></html>", -1},
        FailureCase{"title_with_attributes", "<title lang=eu>T</title><body>x</body>", -1},
        FailureCase{"title_without_body", "<html><title>T</title><p>x</p></html>", -1},
        FailureCase{"body_before_title", "<body>x</body><title>T</title>", -1},
        FailureCase{"title_only_inside_comment", "<!--<title>T</title>--><body>x</body>", -1},
        FailureCase{"latin1_letter_in_body", doc("caf\xe9"), -10},
        FailureCase{"latin1_letter_in_title", "<title>\xe9</title><body>x</body>", -10},
        FailureCase{"latin1_letter_after_body", doc("x") + "\xe9", -10},
        FailureCase{"overlong_utf8", doc("\xc0\xaf"), -10},
        FailureCase{"encoded_surrogate", doc("\xed\xa0\x80"), -10},
        FailureCase{"truncated_sequence_at_end", doc("x") + "\xe2\x82", -10},
        FailureCase{"hexadecimal_reference", doc("&#x41;"), 1},
        FailureCase{"letters_after_digits", doc("&#12a;"), 1},
        FailureCase{"two_hashes", doc("&##;"), 1},
        FailureCase{"first_surrogate", doc("&#55296;"), 1},
        FailureCase{"last_surrogate", doc("&#57343;"), 1},
        FailureCase{"above_last_code_point", doc("&#1114112;"), 1},
        FailureCase{"huge_number", doc("&#99999999999999999999999;"), 1}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST(HtmlToTextCapacity, NeedsRoomForTheTextAndOneByteMore) {
    const std::string html = "<title>T</title><body>abc</body>";
    const std::string text = "T\n\nabc";
    const int needed = static_cast<int>(text.size()) + 1;
    Extraction fits = extract(html, needed);
    ASSERT_EQ(fits.result, 0);
    EXPECT_EQ(fits.text, text);
    EXPECT_EQ(extract(html, needed - 1).result, 1);
    EXPECT_EQ(extract(html, 0).result, 1);
}

TEST(HtmlToTextCapacity, TextIsNeverLongerThanTheDocument) {
    /* References that grow the most: four bytes of UTF-8 from eight bytes. */
    const std::string html = doc("&#65536;&#65536;&#1114111;");
    Extraction e = extract(html);
    ASSERT_EQ(e.result, 0);
    EXPECT_EQ(e.text, "T\n\n\xf0\x90\x80\x80\xf0\x90\x80\x80\xf4\x8f\xbf\xbf");
}

TEST(HtmlToTextArguments, NullDocumentOfLengthZeroHasNoTitle) {
    char out[4];
    int length = sizeof out;
    EXPECT_EQ(articledb_util_html_to_text(nullptr, 0, out, &length), -1);
    length = sizeof out;
    EXPECT_EQ(articledb_util_html_to_text("<", -1, out, &length), 1);
}

TEST(HtmlToTextThreads, ConcurrentFirstUseGivesTheSameText) {
    const std::string html =
        "<html><head><title>Izenburua</title></head><body><p>Kaixo &#233;  mundua</p></body></html>";
    const std::string expected = "Izenburua\n\nKaixo \xc3\xa9 mundua";
    std::vector<std::string> texts(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < texts.size(); t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; i++) {
                std::vector<char> out(html.size());
                int length = static_cast<int>(out.size());
                if (articledb_util_html_to_text(html.data(), static_cast<int>(html.size()), out.data(),
                                                &length) != 0) {
                    texts[t] = "failed";
                    return;
                }
                texts[t] = std::string(out.data(), static_cast<size_t>(length));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& text : texts) EXPECT_EQ(text, expected);
}

/* ---- The passes on their own ---- */

struct Compiled {
    explicit Compiled(const char* pattern, uint32_t options = PCRE2_CASELESS | PCRE2_DOTALL | PCRE2_UTF) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, options, &error,
                             &offset, nullptr);
    }
    ~Compiled() { pcre2_code_free(code); }
    pcre2_code* code;
};

struct PassResult {
    int result;
    std::string out;
};

PassResult replace(const Compiled& pattern, const std::string& subject, const std::string& replacement,
                   int capacity) {
    std::vector<char> out(static_cast<size_t>(capacity) + 1, kSentinel);
    int length = capacity;
    int rc = articledb_util_replace(pattern.code, subject.data(), static_cast<int>(subject.size()),
                                    replacement.data(), static_cast<int>(replacement.size()), out.data(),
                                    &length);
    if (rc != 0) return {rc, ""};
    EXPECT_EQ(out[static_cast<size_t>(length)], kSentinel);
    return {0, std::string(out.data(), static_cast<size_t>(length))};
}

PassResult collect(const Compiled& pattern, const std::string& subject, const std::string& separator,
                   int capacity) {
    std::vector<char> out(static_cast<size_t>(capacity) + 1, kSentinel);
    int length = capacity;
    int rc = articledb_util_collect(pattern.code, subject.data(), static_cast<int>(subject.size()),
                                    separator.data(), static_cast<int>(separator.size()), out.data(), &length);
    if (rc != 0) return {rc, ""};
    EXPECT_EQ(out[static_cast<size_t>(length)], kSentinel);
    return {0, std::string(out.data(), static_cast<size_t>(length))};
}

struct PassCase {
    std::string subject;
    int capacity;
    PassResult expected;
};

TEST(HtmlPasses, ReplaceFailsWhenTheOutputWouldReachItsCapacity) {
    Compiled x("x");
    const PassCase cases[] = {
        {"axbxc", 8, {0, "a--b--c"}},
        {"axbxc", 7, {1, ""}},
        {"axbxc", 5, {1, ""}},
        {"abc", 4, {0, "abc"}},
        {"abc", 3, {1, ""}},
        {"", 1, {0, ""}},
        {"x", 3, {0, "--"}},
        {"x", 2, {1, ""}},
    };
    for (const auto& c : cases) {
        PassResult r = replace(x, c.subject, "--", c.capacity);
        EXPECT_EQ(r.result, c.expected.result) << c.subject << " / " << c.capacity;
        EXPECT_EQ(r.out, c.expected.out) << c.subject << " / " << c.capacity;
    }
}

TEST(HtmlPasses, CollectJoinsGroupOneWithTheSeparator) {
    Compiled gettext(">([^<]*)<");
    const PassCase cases[] = {
        {"<b>x</b><i>yz</i>", 8, {0, "x,,,,yz"}},
        {"<b>x</b><i>yz</i>", 7, {1, ""}},
        {"<b>x</b>", 2, {0, "x"}},
        {"<b>x</b>", 1, {1, ""}},
        {"no tags", 1, {0, ""}},
        {"<b>text after the last tag", 5, {0, ""}},
        {"<a><b>", 1, {0, ""}},
    };
    for (const auto& c : cases) {
        PassResult r = collect(gettext, c.subject, ",,", c.capacity);
        EXPECT_EQ(r.result, c.expected.result) << c.subject << " / " << c.capacity;
        EXPECT_EQ(r.out, c.expected.out) << c.subject << " / " << c.capacity;
    }
}

TEST(HtmlPasses, MatcherErrorFailsThePass) {
    /* Exponential backtracking runs into PCRE2's match limit. */
    Compiled runaway("(*LIMIT_MATCH=1000)(a|aa)+c", PCRE2_NO_START_OPTIMIZE);
    ASSERT_NE(runaway.code, nullptr);
    const std::string subject = std::string(60, 'a') + "b";
    EXPECT_EQ(replace(runaway, subject, "", 100).result, 1);
    Compiled runaway_group("(*LIMIT_MATCH=1000)((a|aa)+c)", PCRE2_NO_START_OPTIMIZE);
    EXPECT_EQ(collect(runaway_group, subject, "", 100).result, 1);
    std::vector<char> out(100);
    int length = 100;
    EXPECT_EQ(articledb_util_replace_with(runaway.code, subject.data(), static_cast<int>(subject.size()),
                                          articledb_util_blank_replacement, out.data(), &length),
              1);
}

struct ReplacementCase {
    std::string subject;
    size_t start;
    size_t end;
    int room;
    int result;
    std::string written;
};

void check_replacement(articledb_util_replacement_fn fn, const ReplacementCase& c) {
    PCRE2_SIZE ovector[2] = {c.start, c.end};
    std::vector<char> out(8, kSentinel);
    int rc = fn(c.subject.data(), static_cast<int>(c.subject.size()), ovector, 2, out.data(), c.room);
    EXPECT_EQ(rc, c.result) << c.subject << " [" << c.start << ", " << c.end << ") room " << c.room;
    size_t written = rc > 0 ? static_cast<size_t>(rc) : 0;
    EXPECT_EQ(std::string(out.data(), written), c.written) << c.subject;
    EXPECT_EQ(out[written], kSentinel) << c.subject << ": wrote past its result";
}

TEST(HtmlPasses, BlankReplacement) {
    const ReplacementCase cases[] = {
        {"  a", 0, 2, 8, 0, ""},
        {"a  ", 1, 3, 1, 1, "\n"},
        {"a \t b", 1, 4, 8, 1, " "},
        {"a \n b", 1, 4, 8, 1, "\n"},
        {"a\r\n\r\nb", 1, 5, 8, 1, "\n"},
        {"a\n \nb", 1, 4, 8, 1, "\n"},
        {"a \n\n b", 1, 5, 8, 2, "\n\n"},
        {"a b", 1, 2, 1, -1, ""},
    };
    for (const auto& c : cases) check_replacement(articledb_util_blank_replacement, c);
}

TEST(HtmlPasses, EntityReplacement) {
    const ReplacementCase cases[] = {
        {"x&#65;", 1, 6, 4, 1, "A"},
        {"&#0233;", 0, 7, 4, 2, "\xc3\xa9"},
        {"&#8364;", 0, 7, 4, 3, "\xe2\x82\xac"},
        {"&#128512;", 0, 9, 4, 4, "\xf0\x9f\x98\x80"},
        {"&#;", 0, 3, 4, 1, std::string(1, '\0')},
        {"&#65;", 0, 5, 3, -1, ""},
        {"&amp;", 0, 5, 5, 5, "&amp;"},
        {"&amp;", 0, 5, 4, -1, ""},
        {"&;", 0, 2, 4, 2, "&;"},
        {"&#6a5;", 0, 6, 4, -1, ""},
        {"&#56320;", 0, 8, 4, -1, ""},
    };
    for (const auto& c : cases) check_replacement(articledb_util_entity_replacement, c);
}

}  // namespace
