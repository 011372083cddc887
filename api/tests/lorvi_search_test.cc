/* lorvi_search_test.cc: ranked search (varnu/search.h): scores against a
 * BM25 computed by brute force over the fixture texts, pages that
 * concatenate to the whole ordered list, snippets marked at the exact bytes
 * of the matched forms, dates and properties, and indexes without ranking
 * data before and after a rebuild. */
#include "varnu/lorvi.h"
#include "varnu/maintenance.h"
#include "varnu/search.h"

#include "api/lorvi_snippet.h"
#include "lemmatizer/lemmatizer.h"
#include "store/articledb.h"
#include "store/articledb_rank.h"
#include "text/articledb_util.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using varnu::lorvi::Lorvi;
using varnu::lorvi::SearchHit;
using varnu::lorvi::SearchOptions;
using varnu::lorvi::SearchOrder;
using varnu::lorvi::SearchResults;

// One text to file and the URL it is filed under. The tests compare hits by url, so within one
// index each url stands for a single document; filing a url again replaces the earlier text.
struct Doc {
    std::string url;
    std::string text;
};

// The shared fixture. Its order is the indexing order, which decides between equal scores, and
// several tests carry numbers read off these texts by hand: "etxe" matches a, c, e and g, so
// totals of 4 appear below. Changing a word here changes document frequencies and the average
// length, and with them the expected lists further down.
const std::vector<Doc> kDocs = {
    {"a", "Etxea handia da. Etxean bizi gara, etxera goaz eta etxeko atea zabalik dago."},
    {"b", "Mendira igo gara. Mendian elurra dago, eta mendiko bidea luzea da."},
    {"c", "Etxea mendian dago, mendi garaian, eta etxetik itsasoa ikusten da."},
    {"d", "Itsasoa urdina da. Itsasoan arrainak daude eta itsasontziak portura datoz."},
    {"e", "Liburua irakurri dut etxean. Liburu hau oso ona da, eta liburutegian beste bat hartuko dut."},
    {"f", "Gaur eguraldi ona dago. Bihar euria egingo du mendian eta itsasoan."},
    {"g", "Etxe bat, etxe bi, etxe asko: herriko etxeak zuriak dira."},
};

/* BM25 by brute force over the texts: each word of a text keyed as indexing
 * keys it, each query word as a query keys it. */
class BruteForce {
public:
    // Keeps a reference to docs, not a copy, so the vector must outlive this object and stay
    // unchanged while it is used. The texts are split and keyed once here; the scoring methods
    // then work on the stored words alone.
    explicit BruteForce(const std::vector<Doc>& docs) : docs_(docs)
    {
        // EXPECT is used because a constructor cannot return a value and the ASSERT macros return
        // from the function they stand in.
        EXPECT_EQ(lemmatizer_create_embedded(&lemmatizer_), 0);
        for (const Doc& doc : docs) {
            // words and forms grow in step, so one position in both describes the same word of the
            // text: the keys it is filed under and how it is written.
            std::vector<std::set<std::string>> words;
            std::vector<std::string> forms;
            articledb_util_word_source source{doc.text.data(), static_cast<gint32>(doc.text.size())};
            const char* word = nullptr;
            gint32 length = 0;
            while (articledb_util_next_word(&source, &word, &length) == 1) {
                // A set, so that two readings of a word with the same lemma count as one
                // occurrence for that key.
                std::set<std::string> keys;
                GList* lemmas = lemmatizer_index_lemmas(lemmatizer_, word, length);
                for (GList* l = lemmas; l != nullptr; l = l->next)
                    keys.insert(static_cast<const char*>(l->data));
                lemmatizer_free_lemmas(lemmas);
                // A word without lemmas is keyed by its own bytes. Without this it would have no
                // key at all and tf could not find it.
                if (keys.empty())
                    keys.insert(std::string(word, static_cast<size_t>(length)));
                words.push_back(keys);
                forms.push_back(lower(std::string(word, static_cast<size_t>(length))));
            }
            texts_.push_back(words);
            forms_.push_back(forms);
        }
    }
    ~BruteForce() { lemmatizer_free(lemmatizer_); }

    // Unlike indexing, which files a word under each of its lemmas, a query word is looked up by
    // the first lemma alone, or by itself when there is none. The lemma is copied into k before
    // the list is freed.
    std::string key(const std::string& word)
    {
        GList* lemmas = lemmatizer_lemmas(lemmatizer_, word.data(), static_cast<int>(word.size()));
        std::string k = lemmas != nullptr ? static_cast<const char*>(lemmas->data) : word;
        lemmatizer_free_lemmas(lemmas);
        return k;
    }

    // Lower-cases by Unicode rules, not only ASCII. The result of g_utf8_strdown is newly
    // allocated and is freed here after the copy.
    static std::string lower(const std::string& word)
    {
        gchar* folded = g_utf8_strdown(word.data(), static_cast<gssize>(word.size()));
        std::string result(folded);
        g_free(folded);
        return result;
    }

    /* How often doc holds a form filed under key; with exact, only the form
     * that is the query word, without case. */
    double tf(size_t doc, const std::string& key, const std::string& exact = "") const
    {
        double n = 0;
        // A position counts when it is filed under key and, if exact is given, also has that form.
        // For "etxe" in g the exact form is there three times, while in a, which holds Etxea,
        // Etxean, etxera and etxeko, it is not there at all.
        for (size_t w = 0; w < texts_[doc].size(); w++)
            n += texts_[doc][w].count(key) != 0 && (exact.empty() || forms_[doc][w] == exact) ? 1 : 0;
        return n;
    }

    /* The score of doc for the words, every one present or not. */
    double score(size_t doc, const std::vector<std::string>& words)
    {
        // Length is the number of words, not of bytes: texts_ holds one entry a word position. The
        // averages need at least one text, since n is a divisor.
        double total_length = 0;
        for (const auto& text : texts_)
            total_length += static_cast<double>(text.size());
        const double n = static_cast<double>(texts_.size());
        const double average = total_length / n;
        /* Two parts a word: its lemma key, and its own form. */
        double score = 0;
        // Each query word adds two terms, so a text with the very form typed scores above one with
        // only other forms of the lemma. A word the document lacks has f = 0 and adds nothing,
        // which lets the same sum serve OR queries.
        for (const std::string& word : words) {
            const std::string k = key(word);
            for (const std::string& exact : {std::string(), lower(word)}) {
                double df = 0;
                for (size_t d = 0; d < texts_.size(); d++)
                    df += tf(d, k, exact) > 0 ? 1 : 0;
                // Rare keys weigh more: with 7 texts, a key in 4 of them gives ln(1 + 3.5 / 4.5) =
                // 0.575, a form in just one gives ln(1 + 6.5 / 1.5) = 1.674. The added 1 keeps the
                // weight above zero even when all texts hold the key: ln(1 + 0.5 / 7.5) = 0.065.
                const double idf = std::log(1 + (n - df + 0.5) / (df + 0.5));
                const double f = tf(doc, k, exact);
                const double length = static_cast<double>(texts_[doc].size());
                // BM25 with k1 = 1.2 and b = 0.75; 2.2 is k1 + 1. In a text of average length one
                // occurrence gives 2.2 / 2.2 = 1 and three give 6.6 / 4.2 = 1.57, so repetition
                // counts less and less, and longer texts get a larger divisor. The engine has to
                // use the same constants for expect_ranking to pass.
                score += idf * f * 2.2 / (f + 1.2 * (0.25 + 0.75 * length / average));
            }
        }
        return score;
    }

    // Public because expected_ranking reads the URLs and their order from it.
    const std::vector<Doc>& docs_;

private:
    // Owned: created in the constructor and freed once in the destructor. The object is therefore
    // handed around by pointer and not copied.
    Lemmatizer* lemmatizer_ = nullptr;
    std::vector<std::vector<std::set<std::string>>> texts_;
    std::vector<std::vector<std::string>> forms_;
};

// Creates the index at dir and files docs in the order given, which becomes the order that INDEXED
// and ties follow. The caller owns the open index. EXPECT is used because the function returns a
// value, which the ASSERT macros do not allow.
std::unique_ptr<Lorvi> open_with(const std::filesystem::path& dir, const std::vector<Doc>& docs)
{
    std::unique_ptr<Lorvi> index(Lorvi::createInstance(dir.c_str()));
    EXPECT_EQ(index->error(), 0);
    for (const Doc& doc : docs)
        EXPECT_EQ(index->index(doc.url.c_str(), doc.text.c_str(), "text/plain"), 0);
    return index;
}

// For searches that should succeed: a failure is reported with the query and the index's message,
// and the test goes on with whatever results holds. Tests of refusals call varnu::lorvi::search by
// its full name to look at the return code themselves.
SearchResults search(Lorvi& index, const std::string& query, SearchOptions options = SearchOptions())
{
    SearchResults results;
    EXPECT_EQ(varnu::lorvi::search(index, query.c_str(), options, &results), LORVI_OK)
        << query << ": " << index.errorMessage();
    return results;
}

// A limit far above the number of documents in any test here, so that the hits are the whole list
// and hits.size() can be compared with total.
SearchOptions all_hits()
{
    SearchOptions options;
    options.limit = 1000;
    return options;
}

/* The expected order: the given documents by the brute-force score, higher
 * first, equal ones in indexing order. */
std::vector<std::pair<std::string, double>> expected_ranking(BruteForce* brute, const std::vector<std::string>& urls,
                                                             const std::vector<std::string>& words)
{
    std::vector<std::pair<std::string, double>> ranking;
    // Candidates are taken in the order of docs_, and the stable sort keeps that order between
    // equal scores. This gives the right tie order only if docs_ lists the documents as the index
    // filed them.
    for (size_t d = 0; d < brute->docs_.size(); d++) {
        if (std::find(urls.begin(), urls.end(), brute->docs_[d].url) != urls.end())
            ranking.emplace_back(brute->docs_[d].url, brute->score(d, words));
    }
    std::stable_sort(ranking.begin(), ranking.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return ranking;
}

// The sizes are asserted before the loop, which indexes hits by the expected positions. A failed
// ASSERT leaves this helper but not the test that called it. Scores may differ by 1e-9, since the
// two sides need not add their terms in the same order.
void expect_ranking(const SearchResults& results, const std::vector<std::pair<std::string, double>>& expected,
                    const std::string& query)
{
    ASSERT_EQ(results.total, expected.size()) << query;
    ASSERT_EQ(results.hits.size(), expected.size()) << query;
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(results.hits[i].url, expected[i].first) << query << " rank " << i;
        EXPECT_NEAR(results.hits[i].score, expected[i].second, 1e-9) << query << " " << expected[i].first;
    }
}

TEST(LorviSearch, ScoresAreBm25OverLemmaKeysOfTheStoredTexts)
{
    ScratchDir dir("lorvi_search_XXXXXX");
    auto index = open_with(dir.path / "index", kDocs);
    BruteForce brute(kDocs);
    // matching is written out by hand, so that which documents match is checked independently of
    // the engine and of BruteForce; only scores and order are computed. An excluded word is left
    // out of scored: "etxe -mendi" drops c, and the rest score for "etxe" alone.
    struct Case {
        const char* query;
        std::vector<std::string> matching;   /* the documents the query matches */
        std::vector<std::string> scored;     /* its words outside exclusions */
    };
    const Case cases[] = {
        {"etxe", {"a", "c", "e", "g"}, {"etxe"}},
        {"etxe mendi", {"c"}, {"etxe", "mendi"}},
        {"mendian", {"b", "c", "f"}, {"mendian"}},
        {"etxe OR itsaso", {"a", "c", "d", "e", "f", "g"}, {"etxe", "itsaso"}},
        {"etxe -mendi", {"a", "e", "g"}, {"etxe"}},
        {"ezdagoenhitza", {}, {"ezdagoenhitza"}},
    };
    for (const Case& c : cases) {
        const SearchResults results = search(*index, c.query, all_hits());
        expect_ranking(results, expected_ranking(&brute, c.matching, c.scored), c.query);
        // Everything here was filed by this library, so no hit may be reported as lacking ranking
        // data.
        EXPECT_EQ(results.unranked, 0u);
    }
}

TEST(LorviSearch, RemovalAndReplacementLeaveTheScoresOfAFreshIndex)
{
    ScratchDir dir("lorvi_search_XXXXXX");
    std::vector<Doc> docs = kDocs;
    auto index = open_with(dir.path / "index", docs);
    /* "a" is replaced with another text (it moves to the end of the
     * indexing order) and "d" removed. */
    const Doc replaced{"a", "Etxe txiki bat mendi magalean."};
    // The same URL filed again must take the old text out of the counts. If its words or its
    // length stayed behind, document frequency or average length would be off and the scores of
    // all other documents would shift too.
    ASSERT_EQ(index->index(replaced.url.c_str(), replaced.text.c_str(), "text/plain"), 0);
    ASSERT_EQ(index->remove("d"), LORVI_OK);
    std::vector<Doc> now;
    for (const Doc& doc : docs)
        if (doc.url != "a" && doc.url != "d")
            now.push_back(doc);
    now.push_back(replaced);
    // Built only after now is complete, because BruteForce reads the vector by reference. now is
    // b, c, e, f, g and then the new a, six texts instead of seven.
    BruteForce brute(now);
    for (const char* query : {"etxe", "mendi", "etxe mendi", "itsaso"}) {
        std::vector<std::string> words;
        // Picks the query's words by substring search. That works because none of the three words
        // is part of another; a new word here has to keep to that.
        for (const char* w : {"etxe", "mendi", "itsaso"})
            if (std::string(query).find(w) != std::string::npos)
                words.push_back(w);
        const SearchResults results = search(*index, query, all_hits());
        std::vector<std::string> matching;
        for (size_t d = 0; d < now.size(); d++) {
            // Words side by side must all be present, so a document matches only if each word's
            // key occurs in it. Here the expected matches are computed, as the changed texts no
            // longer fit the hand-written lists.
            bool all = true;
            for (const std::string& w : words)
                all = all && brute.tf(d, brute.key(w)) > 0;
            if (all)
                matching.push_back(now[d].url);
        }
        expect_ranking(results, expected_ranking(&brute, matching, words), query);
    }
}

TEST(LorviSearch, IndexedOrderIsTheOrderDocumentsWereFiled)
{
    ScratchDir dir("lorvi_search_XXXXXX");
    /* Filed in an order that neither URL nor score gives. */
    const std::vector<Doc> docs = {{"z", "Etxea."}, {"m", "Etxe bat, etxe bi, etxe asko."}, {"a", "Etxean bizi gara."}};
    auto index = open_with(dir.path / "index", docs);
    SearchOptions options = all_hits();
    options.order = SearchOrder::INDEXED;
    const SearchResults results = search(*index, "etxe", options);
    std::vector<std::string> urls;
    for (const SearchHit& hit : results.hits) {
        urls.push_back(hit.url);
        // Scores are filled in even when they do not decide the order.
        EXPECT_GT(hit.score, 0) << hit.url;
    }
    EXPECT_EQ(urls, (std::vector<std::string>{"z", "m", "a"}));
    options.order = SearchOrder::RELEVANCE;
    // Shows that the two orders really differ for these texts. The form "etxe" stands three times
    // in m and not at all in z, so m gets the whole exact-form term and passes z, about 1.50 to
    // 0.19, although z was filed first and is the shorter.
    EXPECT_NE(search(*index, "etxe", options).hits.front().url, "z");
}

TEST(LorviSearch, PagesConcatenateToTheWholeOrderedList)
{
    ScratchDir dir("lorvi_search_XXXXXX");
    auto index = open_with(dir.path / "index", kDocs);
    // None of these documents has a date, so NEWEST has nothing but ties to order here. Ties need
    // a fixed order as well, or a document could turn up on two pages or on none.
    for (SearchOrder order : {SearchOrder::RELEVANCE, SearchOrder::NEWEST, SearchOrder::INDEXED}) {
        for (const char* query : {"etxe", "etxe OR itsaso OR mendi", "da"}) {
            SearchOptions options = all_hits();
            options.order = order;
            // Taken before offset and limit are changed below; options still has offset 0 and the
            // limit of all_hits.
            const SearchResults whole = search(*index, query, options);
            for (size_t size : {1, 2, 3, 5}) {
                std::vector<std::string> pages;
                // Goes past the end on purpose: with 4 hits and pages of 1 the offsets run from 0
                // to 5, and the last two pages must be empty and still report the full total. The
                // page sizes must not be 0, or offset would never grow.
                for (size_t offset = 0; offset < whole.total + 2; offset += size) {
                    options.offset = offset;
                    options.limit = size;
                    const SearchResults page = search(*index, query, options);
                    EXPECT_EQ(page.total, whole.total) << query;
                    EXPECT_LE(page.hits.size(), size);
                    for (const SearchHit& hit : page.hits)
                        pages.push_back(hit.url);
                }
                std::vector<std::string> urls;
                for (const SearchHit& hit : whole.hits)
                    urls.push_back(hit.url);
                EXPECT_EQ(pages, urls) << query << " pages of " << size;
            }
        }
    }
    SearchOptions none;
    // With limit 0 a search is a pure count: the total is complete and no hit is returned.
    none.limit = 0;
    const SearchResults counted = search(*index, "etxe", none);
    EXPECT_EQ(counted.total, 4u);
    EXPECT_TRUE(counted.hits.empty());
}

TEST(LorviSearch, RefusalsSayWhy)
{
    ScratchDir dir("lorvi_search_XXXXXX");
    auto index = open_with(dir.path / "index", kDocs);
    SearchResults results;
    SearchOptions strict;
    strict.strict = true;
    // Only strict turns the open parenthesis into an error; with default options the same text is
    // read as "etxe", as ReadsForgivinglyAndSaysHow shows. The message counts characters from 1
    // and is compared before another call can replace it.
    EXPECT_EQ(varnu::lorvi::search(*index, "(etxe", strict, &results), LORVI_ERROR_QUERY_SYNTAX);
    EXPECT_STREQ(index->errorMessage(), "unbalanced parenthesis: '(' at character 1 is not closed");
    // A single word of 20000 letters is refused for its size, with a code of its own apart from
    // the syntax error.
    EXPECT_EQ(varnu::lorvi::search(*index, std::string(20000, 'a').c_str(), SearchOptions(), &results),
              LORVI_ERROR_LIMIT);
    EXPECT_EQ(varnu::lorvi::search(*index, nullptr, SearchOptions(), &results), LORVI_ERROR_ARGUMENT);
    EXPECT_EQ(varnu::lorvi::search(*index, "etxe", SearchOptions(), nullptr), LORVI_ERROR_ARGUMENT);
    // Closing comes last, since the checks above need an open index. The arguments of the
    // following call are valid, so the refusal can come only from the closed state.
    index->close();
    EXPECT_EQ(varnu::lorvi::search(*index, "etxe", SearchOptions(), &results), LORVI_ERROR_CLOSED);
}

TEST(LorviSearch, OneWordRuleForEveryScriptAndForNumbersInDocumentsAndQueries)
{
    ScratchDir dir("lorvi_search_XXXXXX");
    const std::vector<Doc> docs = {
        {"izenak", "Dvo\xc5\x99\xc3\xa1k eta \xc5\xa0koda Donostian, Sebasti\xc3\xa1n eta Mu\xc3\xb1oz."},
        {"idazkera", "\xce\xb1 eta \xce\xbb\xcf\x8c\xce\xb3\xce\xbf\xcf\x82, \xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0 eta \xe2\x82\xac."},
        {"zenbakiak", "LibreOffice 7.4 bertsioa: 1.000 euro, 3,5 puntu."},
        {"izen-puntudunak", "Node.js, www.euskadi.eus eta ERROR.TYPE."},
        {"arrunta", "Sebastian eta Dvorak etxean."},
    };
    auto index = open_with(dir.path / "index", docs);
    // urls is in indexing order, because both ways of searching below are compared with it element
    // by element. The non-ASCII words are spelled as UTF-8 bytes. The currency sign holds no
    // letter or digit, so it is no word, and the query for it finds nothing even though a document
    // contains the sign.
    const struct {
        const char* query;
        std::vector<std::string> urls;
    } cases[] = {
        {"Dvo\xc5\x99\xc3\xa1k", {"izenak"}},
        {"\xc5\xa0koda", {"izenak"}},
        {"\xc5\xa1koda", {"izenak"}},
        {"\xce\xb1", {"idazkera"}},
        {"\xce\xbb\xcf\x8c\xce\xb3\xce\xbf\xcf\x82", {"idazkera"}},
        {"\xd0\xbc\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0", {"idazkera"}},
        /* Without accents a query finds the forms with and without them;
         * with them, only the forms as written. */
        {"Dvorak", {"izenak", "arrunta"}},
        {"Sebastian", {"izenak", "arrunta"}},
        {"Sebasti\xc3\xa1n", {"izenak"}},
        {"Munoz", {"izenak"}},
        /* Numbers with points and commas, dotted names, and their parts. */
        {"7.4", {"zenbakiak"}},
        {"LibreOffice 7.4", {"zenbakiak"}},
        {"\"LibreOffice 7.4 bertsioa\"", {"zenbakiak"}},
        {"1.000 euro", {"zenbakiak"}},
        {"3,5", {"zenbakiak"}},
        {"Node.js", {"izen-puntudunak"}},
        {"node", {"izen-puntudunak"}},
        {"www.euskadi.eus", {"izen-puntudunak"}},
        {"euskadi", {"izen-puntudunak"}},
        {"error.type", {"izen-puntudunak"}},
        {"\xe2\x82\xac", {}},
    };
    for (const auto& c : cases) {
        SearchOptions options = all_hits();
        // The default order could put two matches such as izenak and arrunta the other way round;
        // INDEXED makes the list comparable with that of lookup.
        options.order = SearchOrder::INDEXED;
        const SearchResults found = search(*index, c.query, options);
        std::vector<std::string> urls;
        for (const SearchHit& hit : found.hits)
            urls.push_back(hit.url);
        EXPECT_EQ(urls, c.urls) << c.query;
        std::vector<std::string> looked_up;
        // The same query goes through lookup as well, so both interfaces must split and fold words
        // alike. The iterator is owned here, and next returns null at the end; each URL is copied
        // into a string before the next call.
        std::unique_ptr<varnu::lorvi::ResultIterator> results(index->lookup(c.query));
        while (const char* url = results->next())
            looked_up.emplace_back(url);
        EXPECT_EQ(looked_up, c.urls) << c.query;
    }
}

TEST(LorviSearch, ReadsForgivinglyAndSaysHow)
{
    ScratchDir dir("lorvi_search_XXXXXX");
    auto index = open_with(dir.path / "index", kDocs);
    // reading is how the query was understood, written in one normal form: AND becomes plain
    // juxtaposition, NOT becomes a minus, curly quotes become straight ones, and an operator with
    // nothing after it is dropped.
    const struct {
        const char* typed;
        const char* reading;
    } cases[] = {
        {"(etxe", "etxe"},
        {"\"etxe handia", "\"etxe handia\""},
        {"etxe NOT mendi", "etxe -mendi"},
        {"etxe AND mendi OR itsaso", "etxe mendi OR itsaso"},
        {"etxe -", "etxe"},
        {"\xe2\x80\x9c" "etxe handia" "\xe2\x80\x9d OR", "\"etxe handia\""},
        {"(etxe OR mendi) -itsaso", "(etxe OR mendi) -itsaso"},
        {"\xe2\x82\xac", ""},
    };
    for (const auto& c : cases) {
        const SearchResults typed = search(*index, c.typed, all_hits());
        EXPECT_EQ(typed.reading, c.reading) << c.typed;
        /* The reading, read strictly, answers the same. */
        SearchOptions strict = all_hits();
        strict.strict = true;
        SearchResults read_back;
        // A text without any word has an empty reading, and there is nothing to parse again. It
        // must simply have found nothing.
        if (*c.reading == '\0') {
            EXPECT_EQ(typed.total, 0u) << c.typed;
            continue;
        }
        // Strict reading accepts the normal form without repairs. That it also gives back the same
        // reading shows the form is stable: reading it once more changes nothing.
        ASSERT_EQ(varnu::lorvi::search(*index, c.reading, strict, &read_back), LORVI_OK) << c.reading;
        EXPECT_EQ(read_back.total, typed.total) << c.typed;
        EXPECT_EQ(read_back.reading, c.reading);
    }
}

/* ---- snippets ---- */

struct SnippetCase {
    const char* name;
    std::string text;
    // The word forms that count as matches, compared as whole words: "Taula" does not mark
    // "Taulak". A leading hyphen restricts a form to a later part of a compound, so "-letra" marks
    // the end of "testu-letra" but not the start of "Letra-tipoa".
    std::vector<std::string> forms;
    std::string snippet;
    std::vector<std::string> marked; /* the bytes of each mark, in order */
    std::string html;
    // The default lets the cases that are not about titles leave this out of their initializer.
    std::string title = "";          /* the document's title */
};

TEST(LorviSnippet, MarksLieOnTheExactBytesOfTheMatchedForms)
{
    const SnippetCase cases[] = {
        {"match at the start", "Etxea handia da.", {"Etxea"}, "Etxea handia da.", {"Etxea"},
         "<mark>Etxea</mark> handia da."},
        {"match at the end", "Handia da etxea", {"etxea"}, "Handia da etxea", {"etxea"},
         "Handia da <mark>etxea</mark>"},
        {"multibyte letters around and inside", "Iñaki «etxeñoan» bizi da: ñ", {"etxeñoan", "Iñaki"},
         "Iñaki «etxeñoan» bizi da: ñ", {"Iñaki", "etxeñoan"}, "<mark>Iñaki</mark> «<mark>etxeñoan</mark>» bizi da: ñ"},
        {"escaping", "a < b & \"etxe\" > 'c'", {"etxe"}, "a < b & \"etxe\" > 'c'", {"etxe"},
         "a &lt; b &amp; &quot;<mark>etxe</mark>&quot; &gt; &#39;c&#39;"},
        {"white space collapses", "etxe\n\n  handia\tda", {"handia"}, "etxe handia da", {"handia"},
         "etxe <mark>handia</mark> da"},
        {"bytes that are no UTF-8", "a\xff etxe \xc3", {"etxe"}, "a\xef\xbf\xbd etxe \xef\xbf\xbd", {"etxe"},
         "a\xef\xbf\xbd <mark>etxe</mark> \xef\xbf\xbd"},
        {"no match: the beginning, unmarked", "Bat bi hiru", {"lau"}, "Bat bi hiru", {}, "Bat bi hiru"},
        /* Compounds filed by their parts: the first part as written, the
         * others behind the part mark. */
        {"the matching part of a compound", "Letra-tipoa eta testu-letra", {"Letra", "-letra"},
         "Letra-tipoa eta testu-letra", {"Letra", "letra"}, "<mark>Letra</mark>-tipoa eta testu-<mark>letra</mark>"},
        {"a whole compound that matches is one mark", "datu-basea eta datu", {"datu-basea", "datu"},
         "datu-basea eta datu", {"datu-basea", "datu"}, "<mark>datu-basea</mark> eta <mark>datu</mark>"},
        {"a middle part", "bat-bi-hiru", {"-bi"}, "bat-bi-hiru", {"bi"}, "bat-<mark>bi</mark>-hiru"},
        /* The title and the heading that repeats it are not the page's text. */
        {"title and repeating heading skipped", "Taula berria\n\nTaula berria\nTaula bat egin", {"Taula"},
         "Taula bat egin", {"Taula"}, "<mark>Taula</mark> bat egin", "Taula berria"},
        {"only the title line is skipped", "Taula\n\nTaulak ez", {"Taula"}, "Taulak ez", {}, "Taulak ez", "Taula"},
        {"a text that is its title alone keeps it", "Taula\n\n", {"Taula"}, "Taula", {"Taula"},
         "<mark>Taula</mark>", "Taula"},
        {"a title the text does not begin with", "Etxea da", {"Etxea"}, "Etxea da", {"Etxea"},
         "<mark>Etxea</mark> da", "Etxe"},
    };
    for (const SnippetCase& c : cases) {
        SCOPED_TRACE(c.name);
        varnu::lorvi::SnippetForms forms(c.forms.begin(), c.forms.end());
        // A new hit for each case, so that no marks or text of the previous one can remain.
        SearchHit hit;
        varnu::lorvi::lorvi_snippet_make(c.text, forms, &hit, c.title);
        EXPECT_EQ(hit.snippet, c.snippet);
        // Must hold before the loop, which uses the index of a mark for c.marked too.
        ASSERT_EQ(hit.marks.size(), c.marked.size());
        std::string marked = hit.snippet;
        // Builds the bracketed form from the back, and within a mark the end before the beginning,
        // because an insertion moves all later offsets. For "Iñaki «etxeñoan»" the marks are bytes
        // 0 to 6 and 9 to 18, as ñ and « take two bytes each: "]" goes in at 18, "[" at 9, then 6
        // and 0. The test i-- > 0 ends the unsigned count without wrapping.
        for (size_t i = hit.marks.size(); i-- > 0;) {
            EXPECT_EQ(hit.snippet.substr(hit.marks[i].begin, hit.marks[i].end - hit.marks[i].begin), c.marked[i]);
            marked.insert(hit.marks[i].end, "]");
            marked.insert(hit.marks[i].begin, "[");
        }
        EXPECT_EQ(hit.snippet_marked, marked);
        EXPECT_EQ(hit.snippet_html, c.html);
        // Holds for broken input as well: the stray bytes 0xff and 0xc3 come out as U+FFFD, and
        // the marks are offsets into this repaired text, not into the original.
        EXPECT_TRUE(g_utf8_validate(hit.snippet.data(), static_cast<gssize>(hit.snippet.size()), nullptr));
    }
}

TEST(LorviSnippet, ALongTextGivesTheWindowWithTheMostQueryWords)
{
    std::string text;
    // Words hitz0 to hitz99, with "etxea" alone after hitz5 and "etxea mendia" after hitz40. A
    // snippet that took the first match would stop at hitz5; the better window has both words.
    for (int i = 0; i < 100; i++)
        text += "hitz" + std::to_string(i) + (i == 5 ? " etxea" : "") + (i == 40 ? " etxea mendia" : "") + " ";
    varnu::lorvi::SnippetForms forms{"etxea", "mendia"};
    SearchHit hit;
    varnu::lorvi::lorvi_snippet_make(text, forms, &hit);
    // Exactly two marks also means that the window does not reach back to the lone "etxea" after
    // hitz5.
    EXPECT_EQ(hit.marks.size(), 2u);
    EXPECT_NE(hit.snippet.find("hitz40 etxea mendia hitz41"), std::string::npos) << hit.snippet;
    EXPECT_NE(hit.snippet_marked.find("[etxea] [mendia]"), std::string::npos) << hit.snippet_marked;
    // The window is cut on both sides, so it has an ellipsis at each end. rfind with position 0
    // can match only at the beginning, which makes it a test for a prefix.
    EXPECT_EQ(hit.snippet.rfind("... ", 0), 0u);
    EXPECT_EQ(hit.snippet.substr(hit.snippet.size() - 4), " ...");
}

TEST(LorviSearch, SnippetsMarkEveryFormOfTheQueryWords)
{
    ScratchDir dir("lorvi_search_XXXXXX");
    auto index = open_with(dir.path / "index", kDocs);
    SearchOptions options = all_hits();
    options.snippets = true;
    const SearchResults results = search(*index, "etxe", options);
    ASSERT_FALSE(results.hits.empty());
    for (const SearchHit& hit : results.hits) {
        if (hit.url != "a")
            continue;
        std::vector<std::string> marked;
        for (const auto& mark : hit.marks)
            marked.push_back(hit.snippet.substr(mark.begin, mark.end - mark.begin));
        // One query word, four inflected forms, in the order of the text. The forms to mark
        // therefore come from the lemma's entries in the index and not from the letters of the
        // query; similar words such as "eta" and "atea" stay unmarked.
        EXPECT_EQ(marked, (std::vector<std::string>{"Etxea", "Etxean", "etxera", "etxeko"}));
    }
}

/* ---- the title field ---- */

/* Pages whose bodies hold the query word more often than a page whose title
 * holds it; titles come from <title> or are given at indexing. */
TEST(LorviSearch, ATitleMatchRanksAboveBodyMatchesAndTheWholeTitleFirst)
{
    ScratchDir dir("lorvi_search_XXXXXX");
    std::unique_ptr<Lorvi> index(Lorvi::createInstance((dir.path / "index").c_str()));
    ASSERT_EQ(index->error(), 0);
    // Text without the word "taula". It is repeated more often in the pages that should win, so
    // their longer bodies count against them and only the title can lift them to the top.
    const std::string filler = " Gaur eguraldi ona dago eta bihar euria egingo du mendian.";
    // body has the word three times in its text and not in its title, title has it as part of the
    // title, and whole has nothing else in the title. frame has it only inside the header element
    // and must not be found at all.
    const struct {
        const char* url;
        std::string html;
    } pages[] = {
        {"body", "<title>Zutabeak</title><p>Taula bat, taula bi eta taula gehiago." + filler + "</p>"},
        {"title", "<title>Taula berria</title><p>Hemen taula bat dago." + filler + filler + "</p>"},
        {"whole", "<title>Taula</title><p>Hemen taula bat dago." + filler + filler + filler + "</p>"},
        {"frame", "<title>Zerrenda</title><header>Taula Taula Taula</header><p>Zerrenda luzea." + filler + "</p>"},
    };
    for (const auto& page : pages)
        ASSERT_EQ(index->index(page.url, page.html.c_str(), "text/html"), 0) << index->errorMessage();
    // Plain text has no title of its own, so this one comes from the properties and is weighed
    // like a title element.
    varnu::lorvi::DocumentProperties given;
    given.title = "Taula zaharra";
    ASSERT_EQ(varnu::lorvi::indexDocument(*index, "given", ("Taula bat." + filler).c_str(), "text/plain", given),
              LORVI_OK);

    auto urls = [&](const char* query) {
        std::vector<std::string> out;
        const SearchResults results = search(*index, query, all_hits());
        for (const SearchHit& hit : results.hits)
            out.push_back(hit.url);
        return out;
    };
    /* The whole title first, then titles that hold the word, then the body
     * that holds it three times; the header's words are no page text. */
    const std::vector<std::string> taula = urls("taula");
    // Four of the five documents; frame is missing. The size is asserted because the elements and
    // the range below are taken by position.
    ASSERT_EQ(taula.size(), 4u);
    EXPECT_EQ(taula[0], "whole");
    // Which of title and given comes first is left open, so the two places are compared as a set.
    EXPECT_EQ(std::set<std::string>(taula.begin() + 1, taula.begin() + 3), (std::set<std::string>{"title", "given"}));
    EXPECT_EQ(taula[3], "body");
    // The URL of the best hit, or an empty string when nothing is found, which lets one comparison
    // also express that a query has no hits.
    auto first = [&](const char* query) {
        const std::vector<std::string> found = urls(query);
        return found.empty() ? std::string() : found.front();
    };
    /* A whole title in other case, or as a phrase, is still the title. */
    EXPECT_EQ(first("TAULA BERRIA"), "title");
    EXPECT_EQ(first("\"taula berria\""), "title");
    EXPECT_EQ(first("taula zaharra"), "");  /* a given title's words are not searched, only weighed */
    EXPECT_EQ(first("taula bat"), "given"); /* its title holds one of them, the whole text the other */
    EXPECT_EQ(first("zutabeak"), "body");

    /* A rebuild files the title fields again from the stored documents:
     * the same order. */
    uint64_t refiled = 0;
    ASSERT_EQ(varnu::lorvi::rebuildIndex(*index, &refiled), LORVI_OK);
    // The four pages and given. The title handed over at indexing has to be stored with the
    // document, or given would lose its place in the rebuilt order.
    EXPECT_EQ(refiled, 5u);
    EXPECT_EQ(urls("taula"), taula);
}

/* The page's frame is never its snippet, its title is not repeated, and a
 * compound that holds the query word is marked where it holds it. */
TEST(LorviSearch, SnippetsComeFromThePagesOwnText)
{
    ScratchDir dir("lorvi_search_XXXXXX");
    std::unique_ptr<Lorvi> index(Lorvi::createInstance((dir.path / "index").c_str()));
    ASSERT_EQ(index->error(), 0);
    // The query word also stands in the title, the header, the navigation, the heading and the
    // footer. A snippet taken from any of these would differ from the one expected, which is the
    // single paragraph of the page.
    const char* page = "<html><head><title>Letra-tipoak</title></head><body>"
                       "<header><p>Laguntza letra Modulua</p><nav>Edukiak letra</nav></header>"
                       "<h1>Letra-tipoak</h1><p>Aukeratu letra-tipoa zerrendan.</p>"
                       "<footer>Orria: Letra-tipoak</footer></body></html>";
    ASSERT_EQ(index->index("page", page, "text/html"), 0) << index->errorMessage();
    SearchOptions options = all_hits();
    options.snippets = true;
    const SearchResults results = search(*index, "letra", options);
    ASSERT_EQ(results.hits.size(), 1u);
    // The mark covers just the part of the compound that matches, and the rest of the word follows
    // it unmarked.
    EXPECT_EQ(results.hits[0].snippet_marked, "Aukeratu [letra]-tipoa zerrendan.");
}

/* Hidden text (shown by a script or a style, if at all) is found, scores
 * nothing, and gives the snippet only when the shown text holds no match. */
TEST(LorviSearch, HiddenTextIsFoundAtTheLowestWeightAndSnippetsPreferShownText)
{
    ScratchDir dir("lorvi_search_XXXXXX");
    std::unique_ptr<Lorvi> index(Lorvi::createInstance((dir.path / "index").c_str()));
    ASSERT_EQ(index->error(), 0);
    // The word is in the hidden span alone, so this page can be found only through hidden text.
    ASSERT_EQ(index->index("hidden", "<title>Ezarpenak</title><p>Ireki <span hidden>Tresnak - Aukerak</span> "
                                     "leihoa.</p>", "text/html"),
              0);
    // Here the word is both shown and hidden. The snippet must come from the shown paragraph, and
    // the hidden repetition must not appear in it.
    ASSERT_EQ(index->index("shown", "<title>Menuak</title><p>Tresnak menua ireki eta gero itxi. Beste hitz asko "
                                    "daude hemen, luzea izan dadin.</p><p hidden>Tresnak</p>", "text/html"),
              0);
    ASSERT_EQ(index->index("plain", "Orrialde bat\fTresnak", "text/plain"), 0);
    SearchOptions options = all_hits();
    options.snippets = true;
    const SearchResults results = search(*index, "tresna", options);
    // Asserted because hits[2] is read next. All three pages are found, whichever kind of text
    // holds the word.
    ASSERT_EQ(results.hits.size(), 3u);
    /* A plain text's form feed is its own: all of it is shown text. */
    EXPECT_EQ(results.hits[2].url, "hidden");
    // Exactly zero, not merely small, which puts the page behind any page that shows the word.
    EXPECT_EQ(results.hits[2].score, 0.0);
    EXPECT_EQ(results.hits[2].snippet_marked, "[Tresnak] - Aukerak");
    for (const SearchHit& hit : results.hits) {
        if (hit.url == "shown") {
            EXPECT_EQ(hit.snippet_marked, "[Tresnak] menua ireki eta gero itxi. Beste hitz asko daude hemen, luzea "
                                          "izan dadin.");
        }
        // The 1.0 stands in for the hidden page's score, so the check applies to the other two
        // pages only.
        EXPECT_GT(hit.url == "hidden" ? 1.0 : hit.score, 0.0) << hit.url;
    }
    /* Hidden words still join other words of the page. */
    EXPECT_EQ(search(*index, "ireki aukera", options).hits.size(), 1u);
}

/* ---- indexes without ranking data ---- */

TEST(LorviSearch, AnIndexWithoutRankingDataIsAnsweredAndRankedAfterARebuild)
{
    ScratchDir dir("lorvi_search_XXXXXX");
    const std::filesystem::path path = dir.path / "index";
    // reset destroys the index and so closes it, before the same directory is opened below at the
    // level of the store.
    open_with(path, kDocs).reset();
    {
        /* What an older library leaves: no "rankdb" at all. */
        ArticleStore* store = articledb_store_new();
        ASSERT_EQ(articledb_create(store, path.c_str(), FALSE), 0);
        // Berkeley DB removes a database only when no handle to it is open, and a handle may not
        // be used again after close. So it is closed first and the pointer cleared before the
        // store itself is closed.
        store->rankdb->close(store->rankdb, 0);
        store->rankdb = nullptr;
        ASSERT_EQ(store->env->dbremove(store->env, nullptr, "lorvi.index", "rankdb", DB_AUTO_COMMIT), 0);
        ASSERT_EQ(articledb_close(store), 0);
    }
    std::unique_ptr<Lorvi> index(Lorvi::createInstance(path.c_str()));
    ASSERT_EQ(index->error(), 0);
    const SearchResults before = search(*index, "etxe", all_hits());
    EXPECT_EQ(before.total, 4u);
    // All four matches are counted as unranked. They are still returned, with positive scores, so
    // an index without this data stays searchable.
    EXPECT_EQ(before.unranked, 4u);
    for (const SearchHit& hit : before.hits)
        EXPECT_GT(hit.score, 0.0);
    uint64_t refiled = 0;
    ASSERT_EQ(varnu::lorvi::rebuildIndex(*index, &refiled), LORVI_OK);
    // The rebuild works from the stored documents and files all seven again, not just those a
    // search has met.
    EXPECT_EQ(refiled, kDocs.size());
    BruteForce brute(kDocs);
    // After the rebuild the index must be indistinguishable from a newly made one, so it is held
    // to the same brute-force scores. For one-word queries the matching documents are those with
    // the word's key at least once.
    for (const char* query : {"etxe", "mendi", "itsaso"}) {
        const SearchResults after = search(*index, query, all_hits());
        EXPECT_EQ(after.unranked, 0u);
        std::vector<std::string> matching;
        for (size_t d = 0; d < kDocs.size(); d++)
            if (brute.tf(d, brute.key(query)) > 0)
                matching.push_back(kDocs[d].url);
        expect_ranking(after, expected_ranking(&brute, matching, {query}), query);
    }
}

} // namespace

/* ---- dates and properties ---- */

namespace {

TEST(LorviSearch, DatesTitlesAndSourcesComeBackAndOrderTheNewest)
{
    ScratchDir dir("lorvi_search_XXXXXX");
    std::unique_ptr<Lorvi> index(Lorvi::createInstance((dir.path / "index").c_str()));
    ASSERT_EQ(index->error(), 0);
    // A null date, source or title means that the property is not given. The fields are passed on
    // as they are and later compared with what the hit returns, where a property not given is an
    // empty string.
    struct Dated {
        const char* url;
        const char* date;
        const char* source;
        const char* title;
        int64_t seconds; /* expected; -1: undated */
    };
    // The dates come in different notations and are not filed in order of time. 10:30:00+02:00 is
    // 08:30:00 UTC, one second before the entry utc, although its clock time reads later;
    // comparing the texts instead of the instants would swap the two. A date without a time means
    // midnight UTC.
    const Dated docs[] = {
        {"old", "2001-02-03", "artxiboa", "Etxe zaharra", 981158400},
        {"unix", "1700000000", nullptr, nullptr, 1700000000},
        {"undated", nullptr, "web", nullptr, -1},
        {"offset", "2024-05-17T10:30:00+02:00", nullptr, "Etxe berria", 1715934600},
        {"utc", "2024-05-17T08:30:01Z", nullptr, nullptr, 1715934601},
    };
    // All of these have the same body text, so the dates alone can explain the order expected
    // below.
    for (const Dated& d : docs) {
        varnu::lorvi::DocumentProperties properties;
        properties.date = d.date;
        properties.source = d.source;
        properties.title = d.title;
        ASSERT_EQ(varnu::lorvi::indexDocument(*index, d.url, "Etxea handia da.", "text/plain", properties), LORVI_OK)
            << d.url << ": " << index->errorMessage();
    }
    /* An HTML page keeps its own title unless one is given. */
    ASSERT_EQ(index->index("page", "<html><head><title>Etxeko orria</title></head><body><p>Etxea.</p></body></html>",
                           "text/html"),
              0);

    SearchOptions options = all_hits();
    options.order = SearchOrder::NEWEST;
    const SearchResults newest = search(*index, "etxe", options);
    std::vector<std::string> urls;
    for (const SearchHit& hit : newest.hits)
        urls.push_back(hit.url);
    // Newest first, then the documents without a date in the order they were filed: undated before
    // page.
    EXPECT_EQ(urls, (std::vector<std::string>{"utc", "offset", "unix", "old", "undated", "page"}));
    for (const SearchHit& hit : newest.hits) {
        for (const Dated& d : docs) {
            if (hit.url != d.url)
                continue;
            // has_date tells a missing date from the value 0, so date is compared only when one
            // was given.
            EXPECT_EQ(hit.has_date, d.seconds >= 0) << d.url;
            if (d.seconds >= 0) {
                EXPECT_EQ(hit.date, d.seconds) << d.url;
            }
            EXPECT_EQ(hit.title, d.title != nullptr ? d.title : "") << d.url;
            EXPECT_EQ(hit.source, d.source != nullptr ? d.source : "") << d.url;
        }
        if (hit.url == "page") {
            EXPECT_EQ(hit.title, "Etxeko orria");
        }
    }

    options.order = SearchOrder::RELEVANCE;
    // Both bounds are inclusive: date_from is exactly the date of unix and date_to exactly that of
    // offset. utc, one second later, falls outside, and so do the documents without a date.
    options.has_date_from = true;
    options.date_from = 1700000000;
    options.has_date_to = true;
    options.date_to = 1715934600;
    const SearchResults ranged = search(*index, "etxe", options);
    std::set<std::string> in_range;
    for (const SearchHit& hit : ranged.hits)
        in_range.insert(hit.url);
    EXPECT_EQ(in_range, (std::set<std::string>{"unix", "offset"}));
    // The total counts after the date filter, so paging within a range works with the right
    // number.
    EXPECT_EQ(ranged.total, 2u);
}

/* One set of order names for every interface; "index" is read too. */
TEST(LorviSearch, OrderNamesAreOneSet)
{
    // order is compared only for known names. Names are case-sensitive, and null is refused like
    // an unknown name.
    const struct {
        const char* name;
        bool known;
        SearchOrder order;
    } cases[] = {
        {"relevance", true, SearchOrder::RELEVANCE}, {"newest", true, SearchOrder::NEWEST},
        {"indexed", true, SearchOrder::INDEXED},     {"index", true, SearchOrder::INDEXED},
        {"Newest", false, SearchOrder::RELEVANCE},   {"", false, SearchOrder::RELEVANCE},
        {"oldest", false, SearchOrder::RELEVANCE},   {nullptr, false, SearchOrder::RELEVANCE},
    };
    for (const auto& c : cases) {
        SearchOrder order = SearchOrder::NEWEST;
        EXPECT_EQ(varnu::lorvi::searchOrderFromName(c.name, &order), c.known) << (c.name ? c.name : "null");
        if (c.known) {
            EXPECT_EQ(order, c.order) << c.name;
            // Goes back from the order to its name and reads that again, so each order's own name
            // must be one that searchOrderFromName accepts. "index" is accepted as a second name
            // for INDEXED.
            EXPECT_EQ(varnu::lorvi::searchOrderFromName(varnu::lorvi::searchOrderName(order), &order), true);
        }
    }
    for (SearchOrder order : {SearchOrder::RELEVANCE, SearchOrder::NEWEST, SearchOrder::INDEXED})
        EXPECT_NE(std::string(varnu::lorvi::searchOrderNames()).find(varnu::lorvi::searchOrderName(order)),
                  std::string::npos);
}

/* parseDate reads what indexDocument files. */
TEST(LorviSearch, DatesAreReadAsIndexingReadsThem)
{
    // Several notations of one instant: 2024-05-17 is 1715904000, and 10:30 adds 37800 seconds,
    // giving 1715941800. A time without a zone is UTC, 12:30 at +02:00 is the same moment, and the
    // fraction .25 is dropped. A negative number lies before 1970. February 30 is refused, not
    // carried over into March.
    const struct {
        const char* text;
        bool valid;
        int64_t seconds;
    } cases[] = {
        {"1715941800", true, 1715941800},
        {"-86400", true, -86400},
        {"2024-05-17", true, 1715904000},
        {"2024-05-17T10:30:00Z", true, 1715941800},
        {"2024-05-17 12:30:00.25+02:00", true, 1715941800},
        {"2024-05-17T10:30", true, 1715941800},
        {"2024-02-30", false, 0},
        {"yesterday", false, 0},
        {"", false, 0},
        {nullptr, false, 0},
    };
    for (const auto& c : cases) {
        int64_t seconds = 0;
        // The null case needs its own text in the failure message, as a null pointer cannot be
        // printed as a string.
        EXPECT_EQ(varnu::lorvi::parseDate(c.text, &seconds), c.valid) << (c.text ? c.text : "null");
        if (c.valid) {
            EXPECT_EQ(seconds, c.seconds) << c.text;
        }
    }
}

TEST(LorviSearch, PropertiesThatCannotBeFiledAreRefused)
{
    ScratchDir dir("lorvi_search_XXXXXX");
    std::unique_ptr<Lorvi> index(Lorvi::createInstance((dir.path / "index").c_str()));
    ASSERT_EQ(index->error(), 0);
    // Each case has one property that cannot be filed and leaves the other null, so a refusal can
    // be traced to it: no date at all, a day or an hour that does not exist, or a title with a
    // quotation mark and a semicolon in it.
    const struct {
        const char* date;
        const char* title;
    } cases[] = {{"yesterday", nullptr}, {"2024-02-30", nullptr}, {"2024-05-17T25:00", nullptr},
                 {nullptr, "a \"; b=\"c"}};
    for (const auto& c : cases) {
        varnu::lorvi::DocumentProperties properties;
        properties.date = c.date;
        properties.title = c.title;
        EXPECT_EQ(varnu::lorvi::indexDocument(*index, "doc", "Etxea.", "text/plain", properties),
                  LORVI_ERROR_ARGUMENT);
        EXPECT_STRNE(index->errorMessage(), "");
    }
    // The body holds a form of "etxe", so a document filed in spite of the error would be found
    // here. A refusal has to come before anything is written.
    EXPECT_EQ(search(*index, "etxe").total, 0u);
}

} // namespace
