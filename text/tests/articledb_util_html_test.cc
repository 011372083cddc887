/* articledb_util_html_test.cc: the HTML text extraction, end to end over
 * documents and pass by pass. Documents are copied into buffers of their exact
 * size so that AddressSanitizer sees any read past the end. */

#include "text/articledb_util.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The outcome of one call to the extraction. The text is filled in only when result is 0; on any
// other code it stays empty, so tests look at result first.
struct Extraction {
    int result;
    std::string text;
};

// The byte the output buffer is filled with before the call. One case has 0x7f in its own text
// (from &#127;), which does no harm, because the check for stray writes starts behind the last
// byte of the text.
constexpr char kSentinel = '\x7f';

/* Extracts doc into an output of the given capacity (the document's length
 * when negative) and checks that nothing beyond the text was written. */
Extraction extract(const std::string& doc, int capacity = -1) {
    // With the document's length as capacity, a case passes only if its text is at least one byte
    // shorter than its page. Cases whose text grows need enough markup around them to make up for
    // it.
    if (capacity < 0) capacity = static_cast<int>(doc.size());
    // For an empty document this is an array of no elements but not a null pointer, so the call
    // gets a valid address with length 0. The null pointer is tried separately in
    // HtmlToTextArguments.
    std::unique_ptr<char[]> exact(new char[doc.size()]);
    memcpy(exact.get(), doc.data(), doc.size());
    // One element more than the capacity the function is told about. A write just past the
    // capacity lands in this element and shows up as a changed sentinel, and out.data() points to
    // a real byte even when the capacity is 0.
    std::vector<char> out(static_cast<size_t>(capacity) + 1, kSentinel);
    // Goes in as the capacity of the buffer and comes back as the length of the text.
    int length = capacity;
    int rc = articledb_util_html_to_text(exact.get(), static_cast<int>(doc.size()), out.data(), &length);
    // After a failure neither the length nor the buffer is looked at; only the code is passed on.
    if (rc != 0) return {rc, ""};
    EXPECT_GE(length, 0);
    // Less than, not equal: the function wants one byte more than the text, so a success that
    // fills the whole capacity is wrong.
    EXPECT_LT(length, capacity);
    // The check begins at out[length] itself, so even a terminating NUL would fail it. This entry
    // point hands back a length and no terminator, unlike articledb_util_html_extract, whose text
    // ends in a NUL.
    for (size_t i = static_cast<size_t>(length); i < out.size(); i++) {
        EXPECT_EQ(out[i], kSentinel) << "byte " << i << " written after the text";
    }
    return {0, std::string(out.data(), static_cast<size_t>(length))};
}

// Wraps a body in a page titled T, which is why the cases built with it expect the title "T". The
// frame is 55 bytes long and adds only "T\n\n" to the text, so the body's text may outgrow its
// source by 51 bytes and still fit the default capacity. The closing tags count too: after an
// unclosed plaintext element they become part of the expected text.
std::string doc(const std::string& body) {
    return "<html><head><title>T</title></head><body>" + body + "</body></html>";
}

// One page and what must come out of it. The title and the body text are kept apart, and
// expected_text joins them in the one place that knows the separator.
struct TextCase {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores and must be unique within its suite.
    const char* name;
    // A std::string rather than a C string, since some pages hold NUL bytes, such as the UTF-16
    // ones, and are built with an explicit length.
    std::string html;
    std::string title;  /* "" when the page has none */
    std::string body;
};

// GoogleTest finds this overload through the namespace of TextCase, so it has to stay beside the
// type. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

/* The text is the title and two line feeds, then the body text. */
std::string expected_text(const TextCase& c) {
    // Without a title the two line feeds go as well: title "T" and body "ab" give "T\n\nab", an
    // empty title and "ab" give just "ab".
    return c.title.empty() ? c.body : c.title + "\n\n" + c.body;
}

// Carries no state. The suites KeptShapes, PageShapes and FrameAndHidden all run the one test
// below with their own pages, so a new page needs only a new TextCase.
class HtmlToText : public ::testing::TestWithParam<TextCase> {};

// Runs the whole extraction over one page and compares the complete text, so stray white space or
// a missing line feed fails as much as a missing word.
TEST_P(HtmlToText, GivesTitleAndBodyText) {
    const TextCase& c = GetParam();
    Extraction e = extract(c.html);
    // Stops here on failure, because the text is then empty and comparing it would only add a
    // misleading second message.
    ASSERT_EQ(e.result, LORVI_OK);
    EXPECT_EQ(e.text, expected_text(c));
}

/* Pages the earlier extraction took give the same text wherever it was
 * what a browser shows. */
INSTANTIATE_TEST_SUITE_P(
    KeptShapes, HtmlToText,
    ::testing::Values(
        TextCase{"paragraph_and_reference",
                 "<html><head><title>Izenburua</title></head><body><p>Kaixo &#233;  mundua</p></body></html>",
                 "Izenburua", "Kaixo \xc3\xa9 mundua"},
        TextCase{"line_breaks_and_crlf",
                 "<title>T</title><body bgcolor=x>\n  Lehen lerroa<br>Bigarren\r\n\r\nHirugarren  </body>", "T",
                 "Lehen lerroa\nBigarren\nHirugarren\n"},
        TextCase{"nothing_to_remove", "<title>Ez</title><body>bat bi</body>", "Ez", "bat bi"},
        TextCase{"empty_title", "<title></title><body>Testua</body>", "", "Testua"},
        TextCase{"upper_case_tags", "<TITLE>T</TITLE><BODY>a<BR>b<P>c</BODY>", "T", "a\nb\n\nc"},
        TextCase{"script_removed", doc("a<script type=x>if (a) b();</script>b"), "T", "ab"},
        TextCase{"multi_line_comment_removed", doc("a<!-- bat\nbi\r\nhiru -->b"), "T", "ab"},
        TextCase{"tags_inside_title_are_its_text", "<title>a<b>c</b></title><body>x</body>", "a<b>c</b>", "x"},
        TextCase{"first_title_counts", "<title>A</title><title>B</title><body>x</body>", "A", "x"},
        TextCase{"white_space_at_both_ends", "<title> T </title><body> a \n</body>", "T", "a\n"},
        TextCase{"line_feed_space_line_feed_is_one_break", doc("a\n \nb"), "T", "a\nb"},
        TextCase{"two_line_feeds_make_a_paragraph", doc("a \n\n b"), "T", "a\n\nb"},
        TextCase{"vertical_tab_is_not_white_space", doc("a\x0b b"), "T", "a\x0b b"},
        TextCase{"form_feed_and_tab_are_white_space", doc("a\f\tb"), "T", "a b"},
        TextCase{"latin1_inside_comment_does_no_harm", "<title>T</title><!-- caf\xe9 --><body>x</body>", "T", "x"},
        TextCase{"invalid_utf8_inside_script", doc("<script>\xff\xfe</script>ok"), "T", "ok"},
        TextCase{"decimal_references", doc("&#039;&#0233;&#65;"), "T", "'\xc3\xa9" "A"},
        TextCase{"reference_code_point_limits", doc("&#127;&#160;&#2047;&#2048;&#65535;&#65536;&#1114111;"), "T",
                 "\x7f\xc2\xa0\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

/* Shapes a browser reads otherwise than the earlier extraction did, and the
 * pages it refused. */
INSTANTIATE_TEST_SUITE_P(
    PageShapes, HtmlToText,
    ::testing::Values(
        /* Character references of each kind. */
        TextCase{"hexadecimal_reference", doc("&#x201C;a&#X201d; &#x41;"), "T", "\xe2\x80\x9c" "a\xe2\x80\x9d A"},
        TextCase{"named_references", doc("a &amp; b&nbsp;c &eacute;&lt;&hellip;"), "T",
                 "a & b\xc2\xa0" "c \xc3\xa9<\xe2\x80\xa6"},
        TextCase{"named_reference_of_two_code_points", doc("&nGt;"), "T", "\xe2\x89\xab\xe2\x83\x92"},
        TextCase{"legacy_reference_without_semicolon", doc("&copy 2024 &ampx &notit;"), "T",
                 "\xc2\xa9 2024 &x \xc2\xacit;"},
        TextCase{"unknown_and_bare_ampersands_stay", doc("a & b &; &# &#x; &zzzz; AT&T"), "T",
                 "a & b &; &# &#x; &zzzz; AT&T"},
        TextCase{"reference_without_semicolon", doc("&#65B&#x42G"), "T", "ABBG"},
        TextCase{"numeric_references_read_as_browsers_do", doc("&#128;&#150;&#129;&#0;&#55296;&#1114112;"), "T",
                 "\xe2\x82\xac\xe2\x80\x93\xc2\x81\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        TextCase{"huge_number", doc("&#99999999999999999999999;x"), "T", "\xef\xbf\xbdx"},
        TextCase{"references_in_title", "<title>Caf&eacute; &amp; &#x41;</title><p>x", "Caf\xc3\xa9 & A", "x"},
        /* The title: attributes, none, the first h1. */
        TextCase{"title_with_attributes", "<title lang=\"eu\">Izenburua</title><body>x</body>", "Izenburua", "x"},
        TextCase{"no_title_no_h1", "<html><body>Testua</body></html>", "", "Testua"},
        TextCase{"no_title_takes_first_h1", "<body><p>a<h1 class=x>Goiburu <i>nagusia</i></h1><h1>B</h1>",
                 "Goiburu nagusia", "a\nGoiburu nagusia\nB"},
        TextCase{"h1_ends_at_next_heading", "<h1>Bat<h2>Bi</h2>", "Bat", "Bat\nBi"},
        TextCase{"title_wins_over_h1", "<h1>H</h1><title>T</title>", "T", "H"},
        TextCase{"title_without_body_tag", "<html><title>T</title><p>x</p></html>", "T", "x"},
        TextCase{"title_after_body", "<body>x</body><title>T</title>", "T", "x"},
        TextCase{"title_inside_comment_is_no_title", "<!--<title>T</title>--><body>x</body>", "", "x"},
        TextCase{"title_in_template_is_no_title", "<template><title>T</title></template>x", "", "x"},
        TextCase{"svg_title_is_no_title", "<svg><title>irudia</title></svg><p>x", "", "irudia\n\nx"},
        TextCase{"unclosed_title_takes_the_rest", "<p>x<title>T <b>", "T <b>", "x"},
        /* Scripts, styles, comments, CDATA and templates. */
        TextCase{"script_holding_less_than", doc("x<script>if (a<b) f(\"<b>k</b>\");</script>y"), "T", "xy"},
        TextCase{"script_end_tag_in_any_case", doc("a<SCRIPT>x</sCrIpT >b"), "T", "ab"},
        TextCase{"script_escaped_nested", doc("a<script><!-- <script> x </script> y --></script>b"), "T", "ab"},
        TextCase{"script_escaped_end_tag", doc("a<script><!-- x </script>b"), "T", "ab"},
        TextCase{"unclosed_script_hides_the_rest", doc("a<script>x y z"), "T", "a"},
        TextCase{"style", doc("<style>p{color:red}</style>Testua"), "T", "Testua"},
        TextCase{"noscript_iframe_noembed_noframes",
                 doc("a<noscript>n</noscript><iframe>i</iframe><noembed>e</noembed><noframes>f</noframes>b"), "T",
                 "ab"},
        TextCase{"template", doc("a<template>x<template>y</template>z</template>b"), "T", "ab"},
        TextCase{"comment_forms", doc("a<!-->b<!--->c<!-- x --!>d<!-- -- -->e<!---->f"), "T", "abcdef"},
        TextCase{"unclosed_comment_hides_the_rest", doc("a<!-- x"), "T", "a"},
        TextCase{"bogus_comments", doc("a<!x>b<?php echo 1 ?>c</ x>d</>e"), "T", "abcde"},
        TextCase{"doctype", "<!DOCTYPE html><title>T</title>x", "T", "x"},
        TextCase{"cdata_outside_svg_is_a_comment", doc("a<![CDATA[x]]>b"), "T", "ab"},
        TextCase{"cdata_in_svg_is_text", doc("a<svg><text><![CDATA[x<y]]></text></svg>b"), "T", "ax<yb"},
        /* Tags: unclosed, broken, quoted '>' and line breaks. */
        TextCase{"unclosed_tags", doc("<p>a<b>b<i>c<div>d"), "T", "abc\nd"},
        TextCase{"tag_cut_by_the_end", "<title>T</title><p>a<b class=\"x", "T", "a"},
        TextCase{"greater_than_inside_quoted_value", doc("<a title=\"a>b\" href='c>d'>x</a>"), "T", "x"},
        TextCase{"less_than_not_before_a_letter_is_text", doc("1 < 2 <3 a< br >b"), "T", "1 < 2 <3 a< br >b"},
        TextCase{"br_forms", doc("a<br>b<br/>c<BR class=x>d</br>e"), "T", "a\nb\nc\nd\ne"},
        TextCase{"two_br_make_a_paragraph", doc("a<br><br>b"), "T", "a\n\nb"},
        TextCase{"closing_p_ends_the_paragraph", doc("<p>a</p>b"), "T", "a\nb"},
        TextCase{"paragraph_with_attributes", doc("a<p class=x>b"), "T", "a\n\nb"},
        TextCase{"block_elements_separate_words", doc("<table><tr><td>a</td><td>b</td></tr></table><div>c</div>d"),
                 "T", "a\nb\nc\nd"},
        TextCase{"inline_elements_join_text", doc("a<b>b</b><span>c</span>"), "T", "abc"},
        TextCase{"text_after_last_tag", "<title>T</title><body>a<i>b</i>c", "T", "abc"},
        TextCase{"text_in_head_is_shown", "<head><title>T</title>stray</head>", "T", "stray"},
        TextCase{"attributes_are_not_text", doc("<img alt=\"irudia\" src=x>a"), "T", "a"},
        TextCase{"textarea_and_xmp", doc("<textarea>&lt;a&gt;</textarea><xmp>&lt;<b></xmp>"), "T", "<a>\n&lt;<b>"},
        TextCase{"plaintext_takes_the_rest", doc("a<plaintext>b</plaintext>&amp;"), "T", "a\nb</plaintext>&amp;</body></html>"},
        TextCase{"nul_bytes_are_dropped", std::string("<title>T</title>a\0b", 19), "T", "ab"},
        /* Character sets. */
        TextCase{"meta_charset_latin1", "<meta charset=\"iso-8859-1\"><title>Caf\xe9</title><p>\xe9txea \x80",
                 "Caf\xc3\xa9", "\xc3\xa9txea \xe2\x82\xac"},
        TextCase{"meta_http_equiv_charset",
                 "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-15\"><title>T</title>\xa4",
                 "T", "\xe2\x82\xac"},
        TextCase{"meta_charset_utf8", "<meta charset=utf-8><title>T</title>\xc3\xa9", "T", "\xc3\xa9"},
        TextCase{"undeclared_latin1_is_windows_1252", doc("caf\xe9 \x93x\x94"), "T",
                 "caf\xc3\xa9 \xe2\x80\x9cx\xe2\x80\x9d"},
        TextCase{"declared_utf8_with_bad_bytes", "<meta charset=utf-8><title>T</title>a\xff" "b", "T",
                 "a\xef\xbf\xbd" "b"},
        TextCase{"utf8_bom", "\xef\xbb\xbf<title>T</title>\xc3\xa9", "T", "\xc3\xa9"},
        TextCase{"utf16le_bom", std::string("\xff\xfe<\0p\0>\0x\0\xe9\0", 12), "", "x\xc3\xa9"},
        TextCase{"utf16be_bom", std::string("\xfe\xff\0<\0p\0>\0x", 10), "", "x"},
        TextCase{"charset_declared_after_1024_bytes_is_not_read",
                 "<title>T</title>" + std::string(1024, ' ') + "<meta charset=koi8-r>\xe9", "T", "\xc3\xa9"}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

/* The frame of a page and the text a browser hides are not its text. */
INSTANTIATE_TEST_SUITE_P(
    FrameAndHidden, HtmlToText,
    ::testing::Values(
        TextCase{"page_header_nav_aside_footer_left_out",
                 doc("<header><p>Laguntza Modulua</p><nav>Edukiak</nav></header><aside>Indizea</aside>"
                     "<p>Taula berria</p><footer>Orria: T</footer>"),
                 "T", "Taula berria"},
        TextCase{"header_of_an_article_is_its_text",
                 doc("<article><header><h2>Albistea</h2></header><p>Gorputza</p><footer>Egilea</footer></article>"),
                 "T", "Albistea\n\nGorputza\nEgilea"},
        TextCase{"nav_inside_an_article_is_still_frame", doc("<main><nav>Aurrekoa</nav>Testua</main>"), "T",
                 "Testua"},
        TextCase{"hidden_attribute", doc("a <span hidden>ezkutua</span>b <div HIDDEN=\"true\">c</div>d"), "T",
                 "a b\nd"},
        TextCase{"aria_hidden_true_only", doc("<span aria-hidden=\"true\">x</span>y <span aria-hidden=false>z</span>"),
                 "T", "y z"},
        TextCase{"inline_display_none",
                 doc("<div style=\"color:red; Display : None !important\">x</div>y<div style=\"display:noner\">z</div>"),
                 "T", "y\nz"},
        TextCase{"nested_same_name_inside_hidden", doc("<div hidden>a<div>b</div>c</div>d"), "T", "d"},
        TextCase{"void_element_with_hidden_hides_nothing_after", doc("<input hidden>a<img hidden src=x>b"), "T", "ab"},
        TextCase{"unclosed_frame_ends_with_its_parent", doc("<div><nav>a</div>b"), "T", "b"},
        TextCase{"next_paragraph_ends_a_hidden_one", doc("<p hidden>a<p>b"), "T", "b"},
        TextCase{"page_of_frame_only_keeps_it", doc("<header>Goiburua</header><footer>Oina</footer>"), "T",
                 "Goiburua\nOina"},
        TextCase{"hidden_h1_is_no_title", "<body><h1 hidden>Ez</h1><h1>Bai</h1>testua</body>", "Bai",
                 "Bai\ntestua"}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

/* The text for the index keeps a page's hidden text, behind the mark,
 * after its shown text; a page that shows only hidden text shows it. */
TEST(HtmlToText, TheIndexTextKeepsHiddenTextBehindTheMark) {
    // The first page shows the three fates of text: the shown words come first, "Tresnak" from the
    // hidden span follows the form feed, and "Edukiak" from the nav is in neither part. The page
    // with only a hidden div has no mark at all, since its hidden text takes the place of the
    // shown text.
    const struct {
        const char* html;
        const char* text;
        // Counts the title's bytes without the two line feeds behind it: 1 for "T\n\n...", and 0
        // for a page that has no title.
        int title_length;
    } cases[] = {
        {"<title>T</title><p>Aukeratu <span hidden>Tresnak</span><span>Aukerak</span>.</p><nav>Edukiak</nav>",
         "T\n\nAukeratu Aukerak.\n\f\nTresnak", 1},
        {"<p>Ikusgai</p>\n", "Ikusgai\n", 0},
        {"<title>T</title><div style=\"display:none\">Ezkutua</div>", "T\n\nEzkutua", 1},
        /* A form feed the page writes is white space, never the mark. */
        {"<p>a&#12;b\fc</p><p aria-hidden=true>d</p>", "a b c\n\f\nd", 0},
    };
    for (const auto& c : cases) {
        // These cases have no names, so the page itself is added to the message of any failure in
        // this round.
        SCOPED_TRACE(c.html);
        char* text = nullptr;
        // The title length starts at -1, which no case expects, so a case that wants 0 passes only
        // if the function really wrote it.
        int length = 0, title_length = -1;
        // The last argument is where a failure would be described; null is allowed when the caller
        // wants only the code.
        ASSERT_EQ(articledb_util_html_extract_titled(c.html, static_cast<int>(strlen(c.html)), &text, &length,
                                                     &title_length, nullptr),
                  LORVI_OK);
        // The length covers the whole text, mark and hidden part included, so a caller that wants
        // only the shown text has to look for the form feed.
        EXPECT_EQ(std::string(text, static_cast<size_t>(length)), c.text);
        EXPECT_EQ(title_length, c.title_length);
        // The text is allocated by the function and belongs to the caller, who gives it back to
        // GLib, once for each page.
        g_free(text);
    }
}

/* Where the page's text is not: what the extraction leaves out, and the
 * title and text areas, whose text no mark may enter. */
TEST(HtmlToText, RangesSayWhereThePagesTextIsNot) {
    // Holds one piece of each sort: a title, a script, a frame element, a hidden element inside a
    // shown paragraph, and a text area. The "a" in the paragraph is ordinary text and must not be
    // reported.
    const std::string page = "<title>T</title><script>x</script><nav>n</nav><p>a<span hidden>h</span></p>"
                             "<textarea>t</textarea>";
    std::vector<std::string> found;
    // Captures nothing, as a callback with a separate context pointer requires; the page and the
    // list of results reach it through that context.
    auto note = [](void* context, size_t start, size_t end, int kind) {
        // The type named here must be exactly that of the object whose address is passed below,
        // because the compiler cannot check a cast from a void pointer.
        auto* out = static_cast<std::pair<const std::string*, std::vector<std::string>*>*>(context);
        // Writes a range as its kind, a colon and the bytes it covers. start and end are byte
        // offsets into the page with end exclusive, so the title's range comes out as "1:T".
        out->second->push_back(std::to_string(kind) + ":" + out->first->substr(start, end - start));
    };
    // Holds pointers, not copies, so page and found have to live until the call is over.
    std::pair<const std::string*, std::vector<std::string>*> context{&page, &found};
    ASSERT_EQ(articledb_util_html_ranges(page.data(), static_cast<int>(page.size()), note, &context), LORVI_OK);
    // The order in which ranges are reported is not part of what is tested. Sorting puts them in
    // byte order, and the expected list has to be written in that order too.
    std::sort(found.begin(), found.end());
    // Kind 0 is left out of the text, kind 1 is text that no mark may enter. A nav or hidden
    // element is covered from its start tag up to its end tag, which is outside the range, while
    // for the script only the content is covered.
    const std::vector<std::string> expected = {"0:<nav>n", "0:<span hidden>h", "0:x", "1:T", "1:t"};
    EXPECT_EQ(found, expected);
    /* A page that is nothing but frame shows it: no range for it. */
    const std::string frame_only = "<nav>n</nav>";
    // The list is used a second time; the five ranges of the first page would otherwise still be
    // in it.
    found.clear();
    // A second context is needed because offsets only make sense in the page they were found in,
    // and the callback cuts its pieces out of the page named here.
    std::pair<const std::string*, std::vector<std::string>*> frame_context{&frame_only, &found};
    // The call succeeds without calling back once: the fallback that shows the frame's text
    // applies to the ranges as it does to the text.
    ASSERT_EQ(articledb_util_html_ranges(frame_only.data(), static_cast<int>(frame_only.size()), note, &frame_context),
              LORVI_OK);
    // The same nav element did give a range in the first page, so what decides is whether the page
    // has other text to show.
    EXPECT_TRUE(found.empty());
}

// A page that must be refused, and the code both entry points have to give for it.
struct FailureCase {
    const char* name;
    std::string html;
    int result;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Has no state of its own; the pages come from the Documents suite below.
class HtmlToTextFails : public ::testing::TestWithParam<FailureCase> {};

// Sends each page through the entry that allocates its result and through the one that fills the
// caller's buffer. Both must refuse it with the same code, so a change to one of them cannot drift
// from the other unnoticed.
TEST_P(HtmlToTextFails, WithTheReasonOfItsCause) {
    const FailureCase& c = GetParam();
    // An address that is not null and is never read. The later comparison with nullptr then proves
    // that the function cleared the pointer on failure instead of leaving it as it was.
    char* text = reinterpret_cast<char*>(1);
    int length = -1;
    // Starts out all zero, the value of success, so the code and the message checked below can
    // only have come from the call.
    lorvi_error error{};
    EXPECT_EQ(articledb_util_html_extract(c.html.data(), static_cast<int>(c.html.size()), &text, &length, &error),
              c.result);
    // A failed call leaves nothing to free, which is why this test has no g_free.
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(error.code, c.result);
    EXPECT_NE(std::string(error.message), "");
    // The empty document runs here with a capacity of 0 and still has to give LORVI_ERROR_NO_TEXT,
    // not LORVI_ERROR_LIMIT: having no text counts before having no room.
    EXPECT_EQ(extract(c.html).result, c.result);
}

// Two causes of failure. A page has no text when its body shows nothing: a title alone is not
// enough, and no-break spaces count as blank. A character set fails when its name is unknown or
// the bytes do not fit it: in Shift_JIS 0x81 opens a pair that 0x20 cannot close. Declared UTF-8
// is treated more mildly, as PageShapes shows, where a bad byte becomes U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Documents, HtmlToTextFails,
    ::testing::Values(
        FailureCase{"empty_document", "", LORVI_ERROR_NO_TEXT},
        FailureCase{"empty_body", "<html><head><title>T</title></head><body></body></html>", LORVI_ERROR_NO_TEXT},
        FailureCase{"only_white_space_and_nbsp", doc(" \n&nbsp;<p>&#160; </p>"), LORVI_ERROR_NO_TEXT},
        FailureCase{"only_script_and_style", doc("<script>var a;</script><style>p{}</style><!-- x -->"),
                    LORVI_ERROR_NO_TEXT},
        FailureCase{"only_markup", "<!DOCTYPE html><html><head><meta charset=utf-8></head><body><div></div>",
                    LORVI_ERROR_NO_TEXT},
        FailureCase{"unknown_charset", "<meta charset=\"x-no-such-set\"><title>T</title>x", LORVI_ERROR_CHARSET},
        FailureCase{"charset_name_with_odd_bytes", "<meta charset=\"utf 8/../x\"><title>T</title>x",
                    LORVI_ERROR_CHARSET},
        FailureCase{"bytes_invalid_in_declared_charset", "<meta charset=shift_jis><title>T</title>\x81\x20x",
                    LORVI_ERROR_CHARSET}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// Ties the tests to a few words of each message, so rewording a message means changing this test
// as well.
TEST(HtmlToTextReasons, SayWhatIsMissing) {
    lorvi_error error{};
    char* text = nullptr;
    int length = 0;
    // The page has a title, but its body holds only a script, so nothing is left to show.
    const std::string empty = doc("<script>x</script>");
    ASSERT_EQ(articledb_util_html_extract(empty.data(), static_cast<int>(empty.size()), &text, &length, &error),
              LORVI_ERROR_NO_TEXT);
    EXPECT_NE(std::string(error.message).find("no visible text"), std::string::npos) << error.message;
    const std::string koi = "<meta charset=x-no-such-set>x";
    // The error from the first call is handed in again, so this also shows that a new failure
    // replaces the old code and message.
    ASSERT_EQ(articledb_util_html_extract(koi.data(), static_cast<int>(koi.size()), &text, &length, &error),
              LORVI_ERROR_CHARSET);
    // The message repeats the name as the page declares it, which tells the reader which
    // declaration to look at.
    EXPECT_NE(std::string(error.message).find("x-no-such-set"), std::string::npos) << error.message;
}

// Walks the boundary from both sides: the smallest capacity that works, one byte less, and none at
// all.
TEST(HtmlToTextCapacity, NeedsRoomForTheTextAndOneByteMore) {
    const std::string html = "<title>T</title><body>abc</body>";
    const std::string text = "T\n\nabc";
    // "T\n\nabc" is 6 bytes long, so 7 are needed. With 7 the length comes back as 6, which also
    // meets the length check in extract.
    const int needed = static_cast<int>(text.size()) + 1;
    Extraction fits = extract(html, needed);
    ASSERT_EQ(fits.result, LORVI_OK);
    EXPECT_EQ(fits.text, text);
    // Six bytes would hold the text itself, but without the byte to spare the call is refused
    // rather than the text cut short.
    EXPECT_EQ(extract(html, needed - 1).result, LORVI_ERROR_LIMIT);
    // A capacity of 0 is an ordinary case of too little room, not a wrong argument.
    EXPECT_EQ(extract(html, 0).result, LORVI_ERROR_LIMIT);
}

// Shows why there is an entry that allocates: the length of the page is no upper bound for the
// length of its text.
TEST(HtmlToTextCapacity, TextMayOutgrowTheDocumentAndIsWhole) {
    /* A windows-1252 page whose letters take two bytes each in UTF-8. */
    const std::string html = "<p>" + std::string(100, '\xe9');
    char* text = nullptr;
    int length = 0;
    ASSERT_EQ(articledb_util_html_extract(html.data(), static_cast<int>(html.size()), &text, &length, nullptr),
              LORVI_OK);
    std::string expected;
    // Byte 0xe9 is U+00E9, which UTF-8 writes as c3 a9, so 100 letters become 200 bytes from a
    // page of 103.
    for (int i = 0; i < 100; i++) expected += "\xc3\xa9";
    EXPECT_EQ(std::string(text, static_cast<size_t>(length)), expected);
    // The terminator lies behind the counted bytes: length is 200 and the NUL is at text[200].
    EXPECT_EQ(text[length], '\0');
    g_free(text);
    // Here the capacity is the page's 103 bytes while the text needs 201, so the same page that
    // succeeded above now runs into the limit.
    EXPECT_EQ(extract(html).result, LORVI_ERROR_LIMIT);
}

// Separates wrong arguments from pages that merely hold nothing; a caller can tell the two apart
// by the code.
TEST(HtmlToTextArguments, AreChecked) {
    char out[4];
    int length = sizeof out;
    // A null pointer with length 0 is an empty document and gets the same answer as one.
    EXPECT_EQ(articledb_util_html_to_text(nullptr, 0, out, &length), LORVI_ERROR_NO_TEXT);
    // Set again because length is also an output of the call before; this check should start from
    // four bytes of room too.
    length = sizeof out;
    EXPECT_EQ(articledb_util_html_to_text("<", -1, out, &length), LORVI_ERROR_ARGUMENT);
    // Null with a length above 0 promises bytes that are not there, so this is an argument error,
    // unlike the null document of length 0.
    EXPECT_EQ(articledb_util_html_to_text(nullptr, 3, out, &length), LORVI_ERROR_ARGUMENT);
    EXPECT_EQ(articledb_util_html_to_text("abc", 3, out, nullptr), LORVI_ERROR_ARGUMENT);
}

// Four threads extract the same page 50 times each at the same moment, so state shared between
// calls, such as tables built on first use, would have a chance to show up as a wrong text.
TEST(HtmlToTextThreads, ConcurrentUseGivesTheSameText) {
    const std::string html =
        "<html><head><title>Izenburua</title></head><body><p>Kaixo &#233;  mundua</p></body></html>";
    const std::string expected = "Izenburua\n\nKaixo \xc3\xa9 mundua";
    // One slot for each thread. The vector has its full size before the first thread starts and
    // does not grow later, so each thread writes its own element without a lock.
    std::vector<std::string> texts(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < texts.size(); t++) {
        // The index is captured by value, because the loop changes it while the thread runs. The
        // rest is captured by reference, which holds because all threads are joined before those
        // objects go out of scope.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; i++) {
                std::vector<char> out(html.size());
                int length = static_cast<int>(out.size());
                if (articledb_util_html_to_text(html.data(), static_cast<int>(html.size()), out.data(),
                                                &length) != 0) {
                    // Leaves a word that can never equal the expected text, so the failure is
                    // reported by the main thread after the join.
                    texts[t] = "failed";
                    return;
                }
                texts[t] = std::string(out.data(), static_cast<size_t>(length));
            }
        });
    }
    // The texts may be read only after every thread has ended; the join also makes their last
    // writes visible here.
    for (auto& thread : threads) thread.join();
    for (const auto& text : texts) EXPECT_EQ(text, expected);
}

}  // namespace
