/* articledb_util_words_test.cc: the word finder and the trigram ring. The
 * finder is a byte scanner; a reference here runs the word pattern with PCRE2
 * (Unicode properties for the letters) over generated texts and every
 * sequence of words must agree; on arbitrary bytes the finder must stay
 * inside the text and hand out only well-formed UTF-8. */

#include "text/articledb_util.h"

// Has to come before the include: pcre2.h uses it to map the plain names, such as pcre2_match, to
// the functions for 8-bit units, which is what UTF-8 text needs.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

/* A word as (offset in the text, length). */
using Word = std::pair<long, int>;

// The common form in which the finder and the pattern give their results, so that two walks over
// one text can be compared directly. A walk that went well ends with 2.
struct Walk {
    std::vector<Word> words;
    int last;  /* the result that ended the walk */
};

/* Copies text into a buffer of its exact size and walks it to the end. */
Walk scan(const std::string& text) {
    // An empty text gives an array of no elements whose pointer is still not null.
    std::unique_ptr<char[]> exact(new char[text.size()]);
    memcpy(exact.get(), text.data(), text.size());
    // The source reads the buffer in place and the words it reports point into it, so the buffer
    // must outlive the source.
    articledb_util_word_source* source =
        articledb_util_word_source_new(exact.get(), static_cast<gint32>(text.size()));
    Walk walk{{}, 0};
    const char* word = nullptr;
    gint32 length = 0;
    // 1 means a word was found; any other result ends the loop and is kept, so the caller can tell
    // the normal end from something else.
    while ((walk.last = articledb_util_next_word(source, &word, &length)) == 1) {
        EXPECT_GE(word, exact.get());
        // The end of a word may equal the end of the buffer, since it is exclusive; this is the
        // normal case for a text that ends in a word.
        EXPECT_LE(word + length, exact.get() + text.size());
        // Stored as an offset, because the buffer is freed when this function returns and a
        // pointer would then lead nowhere.
        walk.words.emplace_back(word - exact.get(), length);
    }
    articledb_util_word_source_free(source);
    return walk;
}

// Turns the offsets back into strings. They fit the caller's text because scan worked on an exact
// copy of it.
std::vector<std::string> words_of(const std::string& text) {
    Walk walk = scan(text);
    EXPECT_EQ(walk.last, 2) << text;
    std::vector<std::string> words;
    for (const auto& [offset, length] : walk.words) words.push_back(text.substr(offset, length));
    return words;
}

// A text and the words expected from it, in order. The text is a std::string so that it can hold a
// NUL byte.
struct WordCase {
    std::string text;
    std::vector<std::string> words;
};

// Fixes the rule by example, including the cases the comparison with the pattern cannot cover
// because their bytes are not valid UTF-8.
TEST(WordFinder, SplitsByTheByteRule) {
    const WordCase cases[] = {
        {"Hello, world", {"Hello", "world"}},
        {"e.g. 3.14 and a.b/c~d", {"e.g", "3.14", "and"}},
        {"word.Next", {"word.Next"}},
        {"end. Next", {"end", "Next"}},
        {"x://y", {"x", "y"}},
        {"well-known snake_case - --", {"well-known", "snake", "case"}},
        {"elkarrizketa-koadroa a--b -c- d-", {"elkarrizketa-koadroa", "a", "b", "c", "d"}},
        {"kaf\xc3\xa9 etxe", {"kaf\xc3\xa9", "etxe"}},
        {"Iru\xc3\xb1" "ean IRU\xc3\x91" "EA", {"Iru\xc3\xb1" "ean", "IRU\xc3\x91" "EA"}},
        {"Fran\xc3\xa7" "ois ping\xc3\xbc" "ino", {"Fran\xc3\xa7" "ois", "ping\xc3\xbc" "ino"}},
        /* The multiplication and division signs of Latin-1 are no letters. */
        {"2\xc3\x97" "3 6\xc3\xb7" "2", {"2", "3", "6", "2"}},
        /* Numbers with points and commas are words; a comma joins digits only. */
        {"F5 2024ko 1,5 7.4 1.000 a,b 5, 6", {"F5", "2024ko", "1,5", "7.4", "1.000", "a", "b", "5", "6"}},
        {"LibreOffice 7.4 laguntza", {"LibreOffice", "7.4", "laguntza"}},
        /* Dotted names are words; a point at the end is the sentence's. */
        {"Node.js eta ERROR.TYPE.", {"Node.js", "eta", "ERROR.TYPE"}},
        /* Every script's letters, and decomposed accents, belong to words. */
        {"\xc5\x81\xc3\xb3" "d\xc5\xba", {"\xc5\x81\xc3\xb3" "d\xc5\xba"}},
        {"Dvo\xc5\x99\xc3\xa1k \xc5\xa0koda", {"Dvo\xc5\x99\xc3\xa1k", "\xc5\xa0koda"}},
        {"\xce\xb1 \xce\xbb\xcf\x8c\xce\xb3\xce\xbf\xcf\x82 \xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0",
         {"\xce\xb1", "\xce\xbb\xcf\x8c\xce\xb3\xce\xbf\xcf\x82", "\xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0"}},
        {"Sebastia\xcc\x81n", {"Sebastia\xcc\x81n"}},
        /* Signs and other digits are no letters. */
        {"\xe2\x82\xac 5\xe2\x82\xac \xd9\xa3 \xe2\x80\x9c" "aipua" "\xe2\x80\x9d", {"5", "aipua"}},
        {"", {}},
        {".,;:!? ()", {}},
        {"bat www.euskadi.eus", {"bat", "www.euskadi.eus"}},
        {"http://a.b/c bi", {"bi"}},
        {"HTTP://A.B hiru", {"hiru"}},
        {"http://a bi", {"http", "a", "bi"}},
        {"ab1://c.d x", {"ab1", "c.d", "x"}},
        {"ftp://.x y", {"ftp", "x", "y"}},
        {"a. b.", {"a", "b"}},
        {"a.-", {"a"}},
        {"a._b lau", {"a", "b", "lau"}},
        {"euskadi.eus/Iru\xc3\xb1" "ea bat", {"bat"}},
        {"a..b", {"a", "b"}},
        {"a.b..c d", {"a.b", "c", "d"}},
        {"https://eu.wikipedia.org/wiki/Euskara?x=1", {"x", "1"}},
        {"bi\xff\xfehiru\x80", {"bi", "hiru"}},
        {"\xc3", {}},
        /* A sequence cut short, or an overlong form, is no letter. */
        {"a\xc5 b\xc0\xa1", {"a", "b"}},
        {std::string("a\0b", 3), {"a", "b"}},
        /* A scheme is ASCII letters: "\xc5\xbf" is a letter of the word before it. */
        {"a\xc5\xbf" "b://c.d x", {"a\xc5\xbf" "b", "c.d", "x"}},
    };
    for (const auto& c : cases) EXPECT_EQ(words_of(c.text), c.words) << c.text;
}

TEST(WordFinder, WordsPointIntoTheText) {
    // Two spaces come before "Kaixo", so it starts at 2; its five letters, the comma and the tab
    // put "mundua" at 9.
    Walk walk = scan("  Kaixo,\tmundua");
    const std::vector<Word> expected = {{2, 5}, {9, 6}};
    EXPECT_EQ(walk.words, expected);
}

// A caller may ask again after the end and must get the same answer, not a second walk or a read
// past the text.
TEST(WordFinder, KeepsAnsweringTwoAtTheEnd) {
    // After "bat" only an address is left, so the next call has to skip it and report the end in
    // one go.
    const std::string text = "bat a.b/c";
    articledb_util_word_source* source = articledb_util_word_source_new(text.data(), static_cast<gint32>(text.size()));
    const char* word = nullptr;
    gint32 length = 0;
    ASSERT_EQ(articledb_util_next_word(source, &word, &length), 1);
    EXPECT_EQ(std::string(word, static_cast<size_t>(length)), "bat");
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(articledb_util_next_word(source, &word, &length), 2);
        // Nothing is left to scan, although the last bytes were an address that was never handed
        // out.
        EXPECT_EQ(source->remaining, 0);
    }
    articledb_util_word_source_free(source);
    // Freeing a null source is allowed and does nothing.
    articledb_util_word_source_free(nullptr);
}

/* ---- The scanner against the word pattern ---- */

/* The word rule as a pattern in UTF-8 mode: L a letter, J a joiner, W a
 * word; an address is a scheme and a host with a point, or a word with a
 * point before '/', '~' or '_'. */
#define L "[A-Za-z0-9\\p{L}\\p{M}]"
// A hyphen or a point joins whatever stands on its sides, a comma only two digits. The look to
// both sides takes no characters, so "1,5" is one word while "a,b" is two.
#define J "(?:[-.]|(?<=[0-9]),(?=[0-9]))"
// Each joiner must be followed by a letter or digit. That is why "end." gives "end" and "a--b"
// gives "a" and "b".
#define W L "+(?:" J L "+)*"
#define DOTTED L "+(?:" J L "+)*\\." L "+(?:" J L "+)*"
// The address stands before the word, so where both could start the address wins: "a.b/c~d" is
// taken whole by group 1. Were the order reversed, "a.b" would be reported as a word.
constexpr const char kFindWordUtf8[] =
    "((?:[A-Za-z]+://" DOTTED "|" DOTTED "[/~_])(?:[_./~-]|" L ")*)|(" W ")";
#undef L
#undef J
#undef W
#undef DOTTED

/* The walk as the pattern gives it: URL-like matches (group 1) skipped, plain
 * words (group 2) reported. */
class PatternWalker {
public:
    // Does not report a bad pattern itself; a failed compilation leaves code_ null, which ready()
    // shows.
    PatternWalker(const char* pattern, uint32_t options) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, options, &error,
                              &offset, nullptr);
        // Room for ten pairs of offsets; the pattern needs three, for the whole match and its two
        // groups.
        match_ = pcre2_match_data_create(10, nullptr);
    }
    // Both PCRE2 functions accept null, so an object whose pattern did not compile can be
    // destroyed as well.
    ~PatternWalker() {
        pcre2_match_data_free(match_);
        pcre2_code_free(code_);
    }
    // Copying is ruled out because two objects would then free the same pattern and match data.
    PatternWalker(const PatternWalker&) = delete;
    PatternWalker& operator=(const PatternWalker&) = delete;

    // Has to be true before walk is called, since walk uses both pointers unchecked.
    bool ready() const { return code_ != nullptr && match_ != nullptr; }

    // Repeats the match from the end of the last one. For "bat a.b/c hiru" the first match gives
    // word (0, 3) and position 3; the second is the address, which ends 6 bytes further on and
    // moves position to 9; the third starts 1 byte later and gives (10, 4).
    Walk walk(const std::string& text) {
        std::unique_ptr<char[]> exact(new char[text.size() + 1]);
        memcpy(exact.get(), text.data(), text.size());
        // Fetched once, because it points into the match data, which every match fills anew.
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match_);
        size_t position = 0;
        Walk walk{{}, 0};
        for (;;) {
            // Each match sees the rest of the text as a new subject. The pattern's one look
            // backwards stays within its own match, so nothing is lost. Refusing empty matches
            // makes position grow every time and the loop end. The UTF check is switched off, so
            // the caller must pass valid UTF-8.
            int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(exact.get() + position),
                                 text.size() - position, 0, PCRE2_NOTEMPTY | PCRE2_NO_UTF_CHECK, match_, nullptr);
            // Mapped to 2, the code with which the finder reports its end.
            if (rc == PCRE2_ERROR_NOMATCH) {
                walk.last = 2;
                return walk;
            }
            // PCRE2 returns the number of the highest group set plus one, so 2 means that only the
            // address group matched.
            if (rc == 2) {
                position += ovector[1];
                continue;
            }
            // Anything but 3 here is an error code. It ends the walk and is seen by the caller in
            // last.
            if (rc != 3) {
                walk.last = rc;
                return walk;
            }
            // Entries 4 and 5 are the start and end of group 2, counted from position, which must
            // be added to get an offset in the whole text.
            walk.words.emplace_back(static_cast<long>(position + ovector[4]),
                                    static_cast<int>(ovector[5] - ovector[4]));
            position += ovector[5];
        }
    }

private:
    pcre2_code* code_ = nullptr;
    pcre2_match_data* match_ = nullptr;
};

// Short texts at the borders of the rule: schemes without a host, points and hyphens at either
// end, a NUL after a point. All are valid UTF-8, as the pattern walk requires; broken sequences
// belong in the byte test.
std::vector<std::string> edge_texts() {
    return {"", "-", "--", "a", ".", "a.", ".a", "a.b", "a.b.", "a.b/", "a.b/c~d.e", "x://y", "x://y.z",
            "://a.b", "x:/y.z", "x:///y.z", "1://a.b", "a1://b.c", "_://a.b", "http://", "http://a",
            "http://a.", "http://.a", "http://a.b", "word.Next", "end. Next", "e.g. 3.14", "kaf\xc3\xa9",
            "a.\xc3\xa9", "\xc3\xa9.a", "a-.-b", "a-b-c", "a--b", "-a-", "\xc3\xb1-\xc3\xb1", "a~b", "a/b", "a.b~", "~a.b", "a.b:c.d", "ab://cd://e.f",
            std::string("a.\0b", 4), "A.B", "Z://Q.R", "snake_case.x"};
}

std::string random_bytes(std::mt19937& rng) {
    // Rich in separators and in the bytes of two-byte characters: c3 followed by 91 or b1 is a
    // letter, by 97 or b7 a sign. Even draws often put them side by side.
    static const std::string tricky = "aZq09_-.:/~ \t\n,;<>&#\xc3\xc3\xb1\x91\x97\xb7\x80";
    std::uniform_int_distribution<int> length(0, 80);
    std::uniform_int_distribution<int> coin(0, 3);
    std::uniform_int_distribution<int> any(0, 255);
    // The bounds of the distribution are inclusive, hence the size less one.
    std::uniform_int_distribution<size_t> pick(0, tricky.size() - 1);
    std::string text;
    for (int n = length(rng); n > 0; n--) {
        // One byte in four may have any value, the others come from the list above.
        text.push_back(coin(rng) == 0 ? static_cast<char>(any(rng)) : tricky[pick(rng)]);
    }
    return text;
}

/* Valid UTF-8 prose in the manner of Basque web text, with addresses, numbers
 * and abbreviations among the words. */
std::string basque_text(std::mt19937& rng) {
    // Each piece is complete, valid UTF-8, so every way of joining them is valid too. A new piece
    // must keep to this, because the pattern walk does not check.
    static const std::vector<std::string> pieces = {
        "Euskara", "hizkuntza", "etxe-aurrean", "kaf\xc3\xa9", "\xc3\xb1" "abar", "Donostia", "2026",
        "3.14", "e.g.", "http://www.euskadi.eus/hasiera", "www.berria.eus", "posta@adibidea.eus",
        "ikasle_berria", "-", "--", "x://y", "end.", "Next", "\xe2\x82\xac", "10,5", "(bat)", "\"bi\"",
        "a.b/c~d", "HTTPS://EU.WIKIPEDIA.ORG", "Iru\xc3\xb1" "ean", "elkarrizketa-koadroa", "2\xc3\x97" "3",
        "-ez", "bai-", "F5", "Fran\xc3\xa7" "ois", "\xc5\x81\xc3\xb3" "d\xc5\xba", "ftp://a", "hitz.Hurrengoa", "\xe2\x80\x9c" "aipua" "\xe2\x80\x9d",
        "7.4", "1.000", "3,5", "5,", "Node.js", "ERROR.TYPE", "Dvo\xc5\x99\xc3\xa1k", "\xce\xbb\xcf\x8c\xce\xb3\xce\xbf\xcf\x82",
        "\xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0", "Sebastia\xcc\x81n", "\xd9\xa3", "www.a-b.eus/x_y", "a.b_c"};
    // The empty gap lets two pieces run together and form tokens the list does not hold: "5,"
    // before "10,5" becomes "5,10,5".
    static const std::vector<std::string> gaps = {" ", "  ", ", ", ". ", "\n", "\r\n", "\t", "; ", ""};
    std::uniform_int_distribution<size_t> piece(0, pieces.size() - 1);
    std::uniform_int_distribution<size_t> gap(0, gaps.size() - 1);
    std::uniform_int_distribution<int> count(0, 30);
    std::string text;
    for (int n = count(rng); n > 0; n--) text += pieces[piece(rng)] + gaps[gap(rng)];
    return text;
}

// Compares offsets and lengths, not only the words' letters, so a word found in the wrong place is
// a difference too.
void expect_same_walks(PatternWalker& reference, const std::string& text) {
    Walk expected = reference.walk(text);
    Walk actual = scan(text);
    // Checked first, so that an error inside PCRE2 is not mistaken for a fault of the finder.
    ASSERT_EQ(expected.last, 2) << "reference failed on: " << testing::PrintToString(text);
    EXPECT_EQ(actual.last, 2) << testing::PrintToString(text);
    EXPECT_EQ(actual.words, expected.words) << testing::PrintToString(text);
}

TEST(WordFinder, AnyBytesGiveWellFormedWordsInsideTheText) {
    // A fixed seed, so a failure comes back when the same program runs again.
    std::mt19937 rng(20261216);
    for (int i = 0; i < 4000; i++) {
        const std::string text = random_bytes(rng);
        // Bounds and the final code are checked on the way, in scan and words_of; only the form of
        // each word is left for this loop.
        for (const std::string& word : words_of(text)) {
            EXPECT_FALSE(word.empty());
            // With an explicit length this also refuses a NUL inside the word.
            EXPECT_TRUE(g_utf8_validate(word.data(), static_cast<gssize>(word.size()), nullptr))
                << testing::PrintToString(text);
        }
    }
}

TEST(WordFinderAgainstPattern, Utf8ModeOnValidText) {
    /* UTF-8 mode may only see valid UTF-8; there every script's letters
     * are characters of the pattern's class. */
    PatternWalker reference(kFindWordUtf8, PCRE2_DOTALL | PCRE2_UTF | PCRE2_UCP);
    // Without this check a pattern that failed to compile would be used as a null pointer.
    ASSERT_TRUE(reference.ready());
    for (const auto& text : edge_texts()) expect_same_walks(reference, text);
    std::mt19937 rng(4);
    for (int i = 0; i < 2000; i++) expect_same_walks(reference, basque_text(rng));
}

/* ---- Trigram ring ---- */

struct Push {
    std::string word;
    // When empty, the push must return 0 and leave its outputs alone.
    std::optional<std::string> key;  /* the key the push yields, if any */
};

// Pushes a sequence through one ring and checks each answer, so a case can show what an earlier
// word does to later ones.
void run_pushes(const std::vector<Push>& pushes) {
    articledb_util_trigram_ring ring;
    // Filled with junk first, so the reset has to set everything a push relies on and cannot
    // profit from memory that happens to be zero.
    memset(&ring, 'z', sizeof ring);
    articledb_util_trigram_reset(&ring);
    for (size_t i = 0; i < pushes.size(); i++) {
        // Values no push would give; if they are still there after a result of 0, the outputs were
        // not written.
        const char* untouched = "untouched";
        const char* key = untouched;
        gint32 key_length = -7;
        int rc = articledb_util_trigram_push(&ring, pushes[i].word.data(),
                                             static_cast<gint32>(pushes[i].word.size()), &key, &key_length);
        if (pushes[i].key) {
            ASSERT_EQ(rc, 1) << "push " << i;
            EXPECT_EQ(std::string(key, static_cast<size_t>(key_length)), *pushes[i].key) << "push " << i;
            // The key lies in the ring itself, so a caller who wants to keep it must copy it.
            EXPECT_EQ(key, ring.key);
        } else {
            EXPECT_EQ(rc, 0) << "push " << i;
            EXPECT_EQ(key, untouched) << "push " << i;
            EXPECT_EQ(key_length, -7) << "push " << i;
        }
    }
}

// Each word is followed by a NUL, the last one too: "a", "bb" and "c" give 7 bytes. The NULs keep
// the borders, so "ab", "c" and "a", "bc" make different keys.
std::string key_of(const std::string& a, const std::string& b, const std::string& c) {
    return a + '\0' + b + '\0' + c + '\0';
}

// From the third word on each push gives a key, and neighbouring keys share two words: six words
// give four keys.
TEST(TrigramRing, BuildsKeysOfThreeConsecutiveWords) {
    run_pushes({{"a", {}}, {"bb", {}}, {"c", key_of("a", "bb", "c")}, {"dd", key_of("bb", "c", "dd")},
                {"e", key_of("c", "dd", "e")}, {"ff", key_of("dd", "e", "ff")}});
}

// A word of 63 bytes is accepted in every place of the key. One of 64 gives no key and also drops
// the words before it, so the next key appears only at the third word after it.
TEST(TrigramRing, LongestWordEntersAndLongerOneResets) {
    const std::string w63(63, 'x');
    const std::string w64(64, 'y');
    run_pushes({{w63, {}}, {"a", {}}, {w63, key_of(w63, "a", w63)}, {w63, key_of("a", w63, w63)},
                {w64, {}}, {"b", {}}, {"c", {}}, {"d", key_of("b", "c", "d")}});
}

TEST(TrigramRing, EmptyWordResets) {
    // Without the reset "c" would complete a key with "a" and "b"; instead counting starts again
    // and "e" gives the first one.
    run_pushes({{"a", {}}, {"b", {}}, {"", {}}, {"c", {}}, {"d", {}}, {"e", key_of("c", "d", "e")}});
}

TEST(TrigramRing, ResetEmptiesAFullRing) {
    articledb_util_trigram_ring ring;
    articledb_util_trigram_reset(&ring);
    const char* key = nullptr;
    gint32 key_length = 0;
    for (const char* w : {"a", "b", "c"}) articledb_util_trigram_push(&ring, w, 1, &key, &key_length);
    // Three words of one byte, each with its NUL, make 6; this proves the ring was full before the
    // reset.
    ASSERT_EQ(key_length, 6);
    articledb_util_trigram_reset(&ring);
    // Were any word left from before, this push or the next would already give a key.
    EXPECT_EQ(articledb_util_trigram_push(&ring, "d", 1, &key, &key_length), 0);
    EXPECT_EQ(articledb_util_trigram_push(&ring, "e", 1, &key, &key_length), 0);
    EXPECT_EQ(articledb_util_trigram_push(&ring, "f", 1, &key, &key_length), 1);
    EXPECT_EQ(std::string(key, static_cast<size_t>(key_length)), key_of("d", "e", "f"));
}

// Joins the finder and the ring as an indexer would: what the finder skips never reaches the ring.
TEST(TrigramRing, SkippedTokensDoNotInterruptTheSequence) {
    // Both addresses are passed over, so the ring sees "bat", "bi" and "hiru" as neighbours. The
    // comma and the full stop do not break the sequence either.
    const std::string text = "bat www.adibidea.eus/x, bi. http://a.b hiru";
    articledb_util_word_source* source = articledb_util_word_source_new(text.data(), static_cast<gint32>(text.size()));
    articledb_util_trigram_ring ring;
    articledb_util_trigram_reset(&ring);
    const char* word = nullptr;
    gint32 length = 0;
    std::vector<std::string> keys;
    while (articledb_util_next_word(source, &word, &length) == 1) {
        const char* key = nullptr;
        gint32 key_length = 0;
        if (articledb_util_trigram_push(&ring, word, length, &key, &key_length) == 1) {
            // Copied at once, because the next push may write over the key in the ring.
            keys.emplace_back(key, static_cast<size_t>(key_length));
        }
    }
    articledb_util_word_source_free(source);
    EXPECT_EQ(keys, std::vector<std::string>{key_of("bat", "bi", "hiru")});
}

}  // namespace
