/* varnu_lemma_test.cc: the public lemma interface: keys equal the index's own
 * keys, the word rule equals the index's word finder with byte offsets, HTML
 * reduces as the index reduces it, and bad arguments are refused. */
#include "varnu/lemma.h"

#include "text/articledb_util.h"
#include "lemmatizer/lemmatizer.h"
#include "private_tmp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// This runs during static initialisation, so the environment is registered before the test run
// starts, and its set-up comes before any suite's SetUpTestSuite opens a handle. GoogleTest owns
// the object from here on, so nothing may delete it.
PrivateTmpDir* const tmp_dir =
    static_cast<PrivateTmpDir*>(::testing::AddGlobalTestEnvironment(new PrivateTmpDir("varnu_lemma_test")));

// The tests of this suite share one open handle, lemma_, made once before the first of them. A
// test may look words up in it but must not close it; one that needs to exercise opening or
// closing opens a handle of its own.
class VarnuLemma : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(varnu_lemma_open(&lemma_), VARNU_LEMMA_OK); }
    static void TearDownTestSuite() {
        varnu_lemma_close(lemma_);
        // With the pointer back at null, a late lookup would be refused as an invalid argument
        // instead of reaching a freed handle.
        lemma_ = nullptr;
    }

    /* The key through the interface, with its known flag. */
    static std::pair<std::string, int> key(const std::string& word) {
        // varnu_lemma_key writes the known flag only on success, so a flag still at -1 tells a
        // failed call from a real 0 or 1.
        char* key = nullptr;
        size_t length = 0;
        int known = -1;
        EXPECT_EQ(varnu_lemma_key(lemma_, word.data(), word.size(), &key, &length, &known), VARNU_LEMMA_OK);
        // EXPECT_EQ does not end the function, and a std::string cannot be built from a null
        // pointer, so a failed call yields a visible placeholder.
        if (key == nullptr) return {"<no key>", known};
        std::string result(key, length);
        // The two lengths agree only if the key is NUL-terminated, holds no NUL inside and is
        // reported without its terminator.
        EXPECT_EQ(result.size(), std::strlen(key));
        varnu_lemma_free(key);
        return {result, known};
    }

    static inline varnu_lemma* lemma_ = nullptr;
};

TEST_F(VarnuLemma, OpeningLeavesNoTemporaryFile) {
    // The first check is about the handle that SetUpTestSuite opened; the one below repeats it
    // while a second handle is still open.
    EXPECT_TRUE(std::filesystem::is_empty(PrivateTmpDir::path));
    varnu_lemma* second = nullptr;
    ASSERT_EQ(varnu_lemma_open(&second), VARNU_LEMMA_OK);
    EXPECT_TRUE(std::filesystem::is_empty(PrivateTmpDir::path));
    varnu_lemma_close(second);
    // Closing null returns at once, so callers may close unconditionally.
    varnu_lemma_close(nullptr);
}

TEST_F(VarnuLemma, InflectedFormsShareTheKeyOfTheLemma) {
    const auto [base, base_known] = key("etxe");
    EXPECT_EQ(base_known, 1);
    for (const char* form : {"etxean", "Etxeak", "etxera"}) {
        SCOPED_TRACE(form);
        const auto [form_key, form_known] = key(form);
        EXPECT_EQ(form_key, base);
        EXPECT_EQ(form_known, 1);
    }
    // Without a word that must differ, a lemmatizer giving one constant key would pass the loop
    // above.
    EXPECT_NE(key("mendian").first, base);
}

TEST_F(VarnuLemma, KeysAreTheIndexKeysByteForByte) {
    /* The index files a word under the lemmatizer module's key; the
     * interface must hand out exactly that, known or not. */
    char* path = nullptr;
    // GLib replaces the XXXXXX, returns an open descriptor and allocates the path, which g_free
    // must release.
    const int fd = g_file_open_tmp("fst_XXXXXX", &path, nullptr);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, lemmatizer_transducer_image, lemmatizer_transducer_image_length),
              static_cast<ssize_t>(lemmatizer_transducer_image_length));
    close(fd);
    Lemmatizer* handle = lemmatizer_create(path);
    // The file goes before the handle is checked, so a failed load leaves nothing behind. It also
    // means the lookups below run with the file gone.
    remove(path);
    g_free(path);
    ASSERT_NE(handle, nullptr);
    // The list mixes inflected, capitalised, hyphenated and underscored words with the empty word
    // and one of 300 bytes, so the comparison covers odd lengths as well as ordinary words.
    for (const std::string& word : std::vector<std::string>{"etxean", "Etxeak", "Kwzqx", "gaude", "", "x", "ETXEAN", "well-known",
                                   "a_b", std::string(300, 'a')}) {
        SCOPED_TRACE(word);
        GList* lemmas = lemmatizer_lemmas(handle, word.data(), static_cast<int>(word.size()));
        ASSERT_NE(lemmas, nullptr);
        // Only the head of the list is compared, because varnu_lemma_key hands out a copy of the
        // first entry and drops the rest.
        EXPECT_EQ(key(word).first, static_cast<const char*>(lemmas->data));
        lemmatizer_free_lemmas(lemmas);
    }
    lemmatizer_free(handle);
}

TEST_F(VarnuLemma, KnownFlagIsOptionalAndDoesNotChangeTheKey) {
    for (const char* word : {"etxean", "Kwzqx"}) {
        char* key_without = nullptr;
        size_t length_without = 0;
        ASSERT_EQ(varnu_lemma_key(lemma_, word, std::strlen(word), &key_without, &length_without, nullptr),
                  VARNU_LEMMA_OK);
        // The fixture's key() passes a flag pointer, so this compares a call without the flag with
        // a call that has it.
        EXPECT_EQ(std::string(key_without, length_without), key(word).first);
        varnu_lemma_free(key_without);
    }
}

TEST_F(VarnuLemma, KeyRefusesBadArguments) {
    // A non-null marker that is never dereferenced or freed: finding null afterwards proves that
    // the call cleared the pointer even though it refused its arguments.
    char* key = reinterpret_cast<char*>(1);
    size_t length = 0;
    EXPECT_EQ(varnu_lemma_key(nullptr, "etxe", 4, &key, &length, nullptr), VARNU_LEMMA_INVALID_ARGUMENT);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(varnu_lemma_key(lemma_, nullptr, 3, &key, &length, nullptr), VARNU_LEMMA_INVALID_ARGUMENT);
    EXPECT_EQ(varnu_lemma_key(lemma_, "etxe", 4, nullptr, &length, nullptr), VARNU_LEMMA_INVALID_ARGUMENT);
    EXPECT_EQ(varnu_lemma_key(lemma_, "etxe", 4, &key, nullptr, nullptr), VARNU_LEMMA_INVALID_ARGUMENT);
    // The length is refused before any byte of the word is read, so claiming 2147483648 bytes for
    // a four-letter literal does no harm. The cast comes before the addition because INT32_MAX + 1
    // would overflow an int.
    EXPECT_EQ(varnu_lemma_key(lemma_, "etxe", size_t(INT32_MAX) + 1, &key, &length, nullptr),
              VARNU_LEMMA_INVALID_ARGUMENT);
    EXPECT_EQ(key, nullptr);
    /* An empty word is a word: it gets a key, as the index would give it. */
    ASSERT_EQ(varnu_lemma_key(lemma_, nullptr, 0, &key, &length, nullptr), VARNU_LEMMA_OK);
    // The call above passed a null word with length 0, which is accepted; null is refused only
    // when the length says there are bytes to read.
    EXPECT_EQ(length, std::strlen(key));
    varnu_lemma_free(key);
    EXPECT_EQ(varnu_lemma_open(nullptr), VARNU_LEMMA_INVALID_ARGUMENT);
}

TEST_F(VarnuLemma, ConcurrentLookupsOnOneHandleKeepTheirKeys) {
    const std::vector<std::string> words = {"etxean", "mendira", "gaude", "Kwzqx", "liburuak"};
    // The expected keys are computed on one thread before the others start, so they cannot be
    // affected by the concurrency under test.
    std::vector<std::string> expected;
    for (const std::string& word : words) expected.push_back(key(word).first);
    // The vector has its full size before the threads start and each thread touches only its own
    // element, so the counters need no lock.
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        // t is captured by value because the loop changes it while the threads run; the other
        // locals are captured by reference and outlive the joins below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; round++) {
                // Each thread starts one word further on, so in the same round the four ask for
                // different words: in round 2, thread 0 takes word 2 and thread 3 takes (2 + 3) %
                // 5 = word 0.
                const size_t i = static_cast<size_t>(round + t) % words.size();
                char* k = nullptr;
                size_t length = 0;
                int known = 0;
                if (varnu_lemma_key(lemma_, words[i].data(), words[i].size(), &k, &length, &known) != VARNU_LEMMA_OK ||
                    std::string(k, length) != expected[i]) {
                    mismatches[t]++;
                }
                // After a failed call k is null; the || above then skips the string comparison,
                // and freeing null does nothing.
                varnu_lemma_free(k);
            }
        });
    }
    // The counters may be read only after the joins, which make the threads' writes visible here.
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < 4; t++) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

/* The words of text with their offsets, through the interface. */
std::vector<std::pair<size_t, size_t>> spans_of(const std::string& text) {
    std::vector<std::pair<size_t, size_t>> spans;
    size_t offset = 0, start = 0, end = 0;
    // offset is the only state carried from call to call. The loop also ends on a negative error
    // code, which the check on offset below then reports for a text that is not empty.
    while (varnu_lemma_next_word(text.data(), text.size(), &offset, &start, &end) == 1) {
        EXPECT_EQ(offset, end);
        spans.emplace_back(start, end);
    }
    // When no word is left the offset moves to the end of the text, past trailing separators too,
    // so a further call returns 0 again.
    EXPECT_EQ(offset, text.size());
    EXPECT_EQ(varnu_lemma_next_word(text.data(), text.size(), &offset, &start, &end), 0);
    return spans;
}

TEST(VarnuLemmaWords, FollowTheIndexWordFinderWithOffsets) {
    // In the last case the explicit length 9 keeps the bytes after the inner NUL: eight written
    // ones plus the literal's own terminator. Literals are split after some \x escapes because a
    // following c or e would be read as another hex digit.
    const struct {
        std::string text;
        std::vector<std::string> words;
    } cases[] = {
        {"Hello, world", {"Hello", "world"}},
        {"e.g. 3.14 and a.b/c~d", {"e.g", "3.14", "and"}},
        {"word.Next", {"word.Next"}},
        {"Dvo\xc5\x99\xc3\xa1k \xc5\xa0koda \xce\xb1\xce\xb2 1.000 3,5 Node.js",
         {"Dvo\xc5\x99\xc3\xa1k", "\xc5\xa0koda", "\xce\xb1\xce\xb2", "1.000", "3,5", "Node.js"}},
        {"end. Next", {"end", "Next"}},
        {"x://y", {"x", "y"}},
        {"well-known snake_case - --", {"well-known", "snake", "case"}},
        {"kaf\xc3\xa9 etxean", {"kaf\xc3\xa9", "etxean"}},
        {"Iru\xc3\xb1" "ean datu-taula F5 2024", {"Iru\xc3\xb1" "ean", "datu-taula", "F5", "2024"}},
        {"", {}},
        {",.;!", {}},
        {"bat http://www.example.eus/a", {"bat"}},
        {std::string("a\0b \xff\xfe" "c\x80", 9), {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> words;
        // Offsets count bytes, not characters: the seven letters of the first word in the 2024
        // case span 0 to 8, as its \xc3\xb1 is one letter in two bytes.
        for (const auto& [start, end] : spans_of(c.text)) words.push_back(c.text.substr(start, end - start));
        EXPECT_EQ(words, c.words);
        /* The same words, at the same places, as the index's own finder. */
        articledb_util_word_source* source =
            articledb_util_word_source_new(c.text.data(), static_cast<gint32>(c.text.size()));
        std::vector<std::pair<size_t, size_t>> expected;
        const char* word = nullptr;
        gint32 length = 0;
        while (articledb_util_next_word(source, &word, &length) == 1) {
            // The finder returns a pointer into the text itself, so subtraction gives the offset:
            // in "Hello, world" the second word starts at 7 and ends at 12.
            const size_t start = static_cast<size_t>(word - c.text.data());
            expected.emplace_back(start, start + static_cast<size_t>(length));
        }
        articledb_util_word_source_free(source);
        // Comparing positions is stricter than comparing words, since a repeated word at the wrong
        // place would still have the right letters.
        EXPECT_EQ(spans_of(c.text), expected);
    }
}

TEST(VarnuLemmaWords, RefuseBadArgumentsAndStopPastTheEnd) {
    size_t offset = 0, start = 7, end = 7;
    // Errors come back negated because 1 already means a word was found and 0 that none is left.
    EXPECT_EQ(varnu_lemma_next_word(nullptr, 3, &offset, &start, &end), -VARNU_LEMMA_INVALID_ARGUMENT);
    EXPECT_EQ(varnu_lemma_next_word("abc", 3, nullptr, &start, &end), -VARNU_LEMMA_INVALID_ARGUMENT);
    EXPECT_EQ(varnu_lemma_next_word("abc", 3, &offset, nullptr, &end), -VARNU_LEMMA_INVALID_ARGUMENT);
    EXPECT_EQ(varnu_lemma_next_word("abc", size_t(INT32_MAX) + 1, &offset, &start, &end),
              -VARNU_LEMMA_INVALID_ARGUMENT);
    // The refused calls must leave the caller's offset and start as they were, which is why start
    // was set to the unlikely value 7.
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(start, 7u);
    EXPECT_EQ(varnu_lemma_next_word(nullptr, 0, &offset, &start, &end), 0);
    offset = 10;
    EXPECT_EQ(varnu_lemma_next_word("abc", 3, &offset, &start, &end), 0);
    // An offset of 10 in a text of 3 bytes is pulled back to 3, the text's length.
    EXPECT_EQ(offset, 3u);
    /* Starting inside the text continues from there. */
    offset = 4;
    ASSERT_EQ(varnu_lemma_next_word("bat bi", 6, &offset, &start, &end), 1);
    EXPECT_EQ(start, 4u);
    EXPECT_EQ(end, 6u);
}

TEST(VarnuLemmaHtml, ReducesAsTheIndexDoes) {
    // A title is set off from the body by a blank line, runs of spaces shrink to one, and
    // character references and the lone byte \xe9 come out as UTF-8. A page whose body holds only
    // a script is refused although it has a title.
    const struct {
        std::string html;
        int status;
        std::string text;
    } cases[] = {
        {"<html><head><title>Izenburua</title></head><body><p>Kaixo &#233;  mundua</p></body></html>",
         VARNU_LEMMA_OK, "Izenburua\n\nKaixo \xc3\xa9 mundua"},
        {"<TITLE>T</TITLE><BODY>a<BR>b<P>c</BODY>", VARNU_LEMMA_OK, "T\n\na\nb\n\nc"},
        {"<body>no title</body>", VARNU_LEMMA_OK, "no title"},
        {"<title>T</title><body>&#x41;</body>", VARNU_LEMMA_OK, "T\n\nA"},
        {"<title>T</title><body>caf\xe9</body>", VARNU_LEMMA_OK, "T\n\ncaf\xc3\xa9"},
        {"<title>T</title><body><script>x</script></body>", VARNU_LEMMA_NOT_HTML, ""},
        {"<meta charset=x-no-such-set>x", VARNU_LEMMA_NOT_HTML, ""},
        {"", VARNU_LEMMA_NOT_HTML, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.html);
        char* text = reinterpret_cast<char*>(1);
        size_t length = 0;
        // This must be a fatal check: with an unexpected status the pointer could be null, and the
        // lines below read through it.
        ASSERT_EQ(varnu_lemma_html_text(c.html.data(), c.html.size(), &text, &length), c.status);
        if (c.status != VARNU_LEMMA_OK) {
            EXPECT_EQ(text, nullptr);
            continue;
        }
        EXPECT_EQ(std::string(text, length), c.text);
        // The terminator lies just past the reported length, so the text serves both as a counted
        // and as a C string.
        EXPECT_EQ(text[length], '\0');
        varnu_lemma_free(text);
    }
    char* text = nullptr;
    size_t length = 0;
    EXPECT_EQ(varnu_lemma_html_text(nullptr, 2, &text, &length), VARNU_LEMMA_INVALID_ARGUMENT);
    EXPECT_EQ(varnu_lemma_html_text("<", 1, nullptr, &length), VARNU_LEMMA_INVALID_ARGUMENT);
}

TEST(VarnuLemmaHtml, RefusalSaysWhy) {
    char message[256];
    const std::string empty = "<title>T</title><script>x</script>";
    // varnu_lemma_html_text folds both causes into VARNU_LEMMA_NOT_HTML; this call keeps them
    // apart by its code and puts the detail in the message.
    EXPECT_EQ(varnu_lemma_html_refusal(empty.data(), empty.size(), message, sizeof message), LORVI_ERROR_NO_TEXT);
    EXPECT_NE(std::string(message).find("no visible text"), std::string::npos) << message;
    const std::string unknown = "<meta charset=x-no-such-set>x";
    EXPECT_EQ(varnu_lemma_html_refusal(unknown.data(), unknown.size(), message, sizeof message), LORVI_ERROR_CHARSET);
    EXPECT_NE(std::string(message).find("x-no-such-set"), std::string::npos) << message;
    /* A cut message stays terminated; a page that is taken has none. */
    char small[8];
    EXPECT_EQ(varnu_lemma_html_refusal(empty.data(), empty.size(), small, sizeof small), LORVI_ERROR_NO_TEXT);
    // The eight-byte buffer must hold seven characters and the NUL, so the message is cut to fit,
    // not dropped.
    EXPECT_EQ(std::strlen(small), sizeof small - 1);
    const std::string good = "<p>Kaixo";
    EXPECT_EQ(varnu_lemma_html_refusal(good.data(), good.size(), message, sizeof message), 0);
    // The buffer still held the charset message from the earlier call, so an empty string shows
    // that it is cleared on success as well.
    EXPECT_STREQ(message, "");
    // Null with length 0 counts as an empty document, which has no text; null with length 3 is a
    // bad argument. Both calls pass no message buffer, which is allowed.
    EXPECT_EQ(varnu_lemma_html_refusal(nullptr, 0, nullptr, 0), LORVI_ERROR_NO_TEXT);
    EXPECT_EQ(varnu_lemma_html_refusal(nullptr, 3, nullptr, 0), LORVI_ERROR_ARGUMENT);
}

TEST(VarnuLemmaStatus, EveryCodeHasItsText) {
    EXPECT_STREQ(varnu_lemma_status_text(VARNU_LEMMA_OK), "success");
    // The loop relies on the codes being consecutive, with VARNU_LEMMA_NOT_HTML last; a code added
    // after it needs a new upper bound here.
    for (int status = VARNU_LEMMA_NO_MEMORY; status <= VARNU_LEMMA_NOT_HTML; status++) {
        EXPECT_STRNE(varnu_lemma_status_text(status), "unknown result") << status;
    }
    EXPECT_STREQ(varnu_lemma_status_text(99), "unknown result");
    EXPECT_STRNE(varnu_lemma_version(), "");
}

}  // namespace

namespace {

std::vector<std::string> index_keys_of(varnu_lemma* lemma, const std::string& word) {
    std::vector<std::string> keys;
    EXPECT_EQ(varnu_lemma_index_keys(
                  lemma, word.data(), word.size(),
                  [](void* context, const char* key, size_t length) {
                      // The key is copied because varnu_lemma_index_keys frees its list of keys
                      // once a form is done. The vector arrives through context, since only a
                      // lambda without captures converts to a plain function pointer.
                      static_cast<std::vector<std::string>*>(context)->emplace_back(key, length);
                      return 0;
                  },
                  &keys),
              VARNU_LEMMA_OK)
        << word;
    return keys;
}

std::string key_of(varnu_lemma* lemma, const std::string& word) {
    char* key = nullptr;
    size_t length = 0;
    EXPECT_EQ(varnu_lemma_key(lemma, word.data(), word.size(), &key, &length, nullptr), VARNU_LEMMA_OK);
    std::string out(key, length);
    varnu_lemma_free(key);
    return out;
}

}  // namespace

TEST(VarnuLemmaIndexKeys, AreTheKeysAQueryForTheWordOrAnyOfItsPartsGets) {
    varnu_lemma* lemma = nullptr;
    ASSERT_EQ(varnu_lemma_open(&lemma), VARNU_LEMMA_OK);
    const struct {
        std::string word;
        std::vector<std::string> found_by;  /* queries whose key is among the word's */
    } cases[] = {
        {"datu-taulak", {"datu-taulak", "datu", "taula", "taulak"}},
        {"Node.js", {"Node.js", "node", "js"}},
        {"7.4", {"7.4", "7", "4"}},
        {"www.euskadi.eus", {"www.euskadi.eus", "euskadi", "eus"}},
        {"Dvo\xc5\x99\xc3\xa1k", {"Dvo\xc5\x99\xc3\xa1k", "dvo\xc5\x99\xc3\xa1k", "Dvorak"}},
        {"Sebasti\xc3\xa1n", {"Sebasti\xc3\xa1n", "Sebastian"}},
        {"etxean", {"etxe", "etxera"}},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> keys = index_keys_of(lemma, c.word);
        ASSERT_FALSE(keys.empty()) << c.word;
        // The word itself is looked up before its parts, so its first key must be the one
        // varnu_lemma_key gives.
        EXPECT_EQ(keys.front(), key_of(lemma, c.word)) << c.word;
        for (const std::string& query : c.found_by)
            EXPECT_NE(std::find(keys.begin(), keys.end(), key_of(lemma, query)), keys.end()) << c.word << ": " << query;
        // Equal keys become neighbours only after sorting, and a copy is sorted so that keys stays
        // in the order the callback saw. Word and parts can lead to the same key, which must still
        // be given once.
        std::vector<std::string> sorted = keys;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << c.word << ": a key twice";
    }
    /* A query with accents keeps to the forms that have them. */
    const std::vector<std::string> bare = index_keys_of(lemma, "Sebastian");
    // The relation runs one way: the accented name above is also found by its bare spelling, but
    // the bare name must not be found by the accented query.
    EXPECT_EQ(std::find(bare.begin(), bare.end(), key_of(lemma, "Sebasti\xc3\xa1n")), bare.end());
    /* The callback's result stops the walk and comes back. */
    int calls = 0;
    EXPECT_EQ(varnu_lemma_index_keys(
                  lemma, "datu-taulak", 11,
                  [](void* context, const char*, size_t) {
                      ++*static_cast<int*>(context);
                      return 7;
                  },
                  &calls),
              7);
    // One call, although this word has several keys: the first non-zero result ends the walk
    // across the remaining keys and parts.
    EXPECT_EQ(calls, 1);
    auto ignore = [](void*, const char*, size_t) { return 0; };
    EXPECT_EQ(varnu_lemma_index_keys(nullptr, "a", 1, ignore, nullptr), VARNU_LEMMA_INVALID_ARGUMENT);
    EXPECT_EQ(varnu_lemma_index_keys(lemma, "a", 1, nullptr, nullptr), VARNU_LEMMA_INVALID_ARGUMENT);
    EXPECT_EQ(varnu_lemma_index_keys(lemma, nullptr, 1, ignore, nullptr), VARNU_LEMMA_INVALID_ARGUMENT);
    varnu_lemma_close(lemma);
}
