/* articledb_rank_test.cc: the ranking data's reading of date properties,
 * ISO 8601 or Unix time, and the counts a document's record gives back. */
#include "store/articledb_rank.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

namespace {

struct DateCase {
    const char* text;
    // Seconds since 1970 in UTC, or ARTICLEDB_UNDATED when the text must be refused; 0 and
    // negative values are real dates.
    gint64 seconds;
};

TEST(ArticledbRank, DatesAreReadAsIsoOrUnixTime)
{
    const gint64 undated = ARTICLEDB_UNDATED;
    // A time without a zone counts as UTC: 10:30 adds 37800 to the day's 1715904000, giving
    // 1715941800. The offset -0130 lies behind UTC, so 5400 seconds are added, and the fraction
    // .25 is dropped. The twenty-digit number exceeds a gint64 and must come back undated, not
    // wrapped.
    const DateCase cases[] = {
        {"0", 0},
        {"-86400", -86400},
        {"1970-01-01", 0},
        {"2000-02-29", 951782400},
        {"2024-05-17T10:30", 1715941800},
        {"2024-05-17 10:30:15.25Z", 1715941815},
        {"2024-05-17T10:30:00-0130", 1715941800 + 5400},
        {" 2024-05-17 ", 1715904000},
        {"", undated},
        {"2023-02-29", undated},
        {"2024-13-01", undated},
        {"2024-05-17T10", undated},
        {"2024-05-17X", undated},
        {"17/05/2024", undated},
        {"12345678901234567890", undated},
    };
    for (const DateCase& c : cases)
        EXPECT_EQ(articledb_rank_parse_date(c.text, static_cast<u_int32_t>(std::strlen(c.text))), c.seconds)
            << c.text;
}

TEST(ArticledbRank, ARecordGivesTheCountsOfRepeatedFormsAndOneForTheOthers)
{
    const std::string text = "etxe etxe etxe mendi itsaso itsaso";
    ArticleRankCounter counter;
    for (const char* form : {"etxe", "etxe", "etxe", "mendi", "itsaso", "itsaso"})
        articledb_rank_count(&counter, text.data() + text.find(form), static_cast<u_int32_t>(std::strlen(form)));
    const std::string bytes = articledb_rank_record(&counter, 1715904000);
    const ArticleRankRecord record{reinterpret_cast<const unsigned char*>(bytes.data()),
                                   static_cast<guint32>(bytes.size())};
    EXPECT_EQ(articledb_rank_record_words(record), 6u);
    EXPECT_EQ(articledb_rank_record_date(record), 1715904000);
    const auto count = [&](const char* form) {
        return articledb_rank_record_count(record, articledb_rank_form_hash(form, static_cast<u_int32_t>(std::strlen(form))));
    };
    EXPECT_EQ(count("etxe"), 3u);
    EXPECT_EQ(count("itsaso"), 2u);
    EXPECT_EQ(count("mendi"), 1u);
    /* Only forms held more than once take room. */
    EXPECT_EQ(bytes.size(), 12u + 2 * 5u);
    EXPECT_EQ(articledb_rank_record_date(ArticleRankRecord{nullptr, 0}), ARTICLEDB_UNDATED);
    /* An untitled record has no title field: the layout of every record
     * written before titles counted. */
    ArticleRankTitle title;
    EXPECT_FALSE(articledb_rank_record_title(record, &title));
}

TEST(ArticledbRank, ATitledRecordKeepsItsBodyCountsAndGivesItsTitleField)
{
    const std::string text = "Datu-base berria datu datu itsaso";
    ArticleRankCounter counter;
    for (const char* form : {"Datu-base", "berria", "datu", "datu", "itsaso"})
        articledb_rank_count(&counter, text.data() + text.find(form), static_cast<u_int32_t>(std::strlen(form)));
    const std::string title = "Datu-base berria";
    articledb_rank_count_title(&counter, articledb_util_next_word, title.data(), static_cast<u_int32_t>(title.size()));
    const std::string bytes = articledb_rank_record(&counter, ARTICLEDB_UNDATED);
    const ArticleRankRecord record{reinterpret_cast<const unsigned char*>(bytes.data()),
                                   static_cast<guint32>(bytes.size())};
    const auto hash = [](const std::string& form) {
        return articledb_rank_form_hash(form.data(), static_cast<u_int32_t>(form.size()));
    };
    /* The body's counts read as before the title field was added. */
    EXPECT_EQ(articledb_rank_record_words(record), 5u);
    EXPECT_EQ(articledb_rank_record_count(record, hash("datu")), 2u);
    EXPECT_EQ(articledb_rank_record_count(record, hash("itsaso")), 1u);

    ArticleRankTitle field;
    ASSERT_TRUE(articledb_rank_record_title(record, &field));
    EXPECT_EQ(field.words, 2u);
    EXPECT_EQ(field.hash, articledb_rank_title_hash({"datu-base", "berria"}));
    /* The compound's parts count as filed: the first as written, the others
     * marked. */
    std::map<guint32, guint32> counts;
    for (guint32 i = 0; i < field.forms; i++) {
        guint32 count = 0;
        const guint32 form = articledb_rank_title_entry(field, i, &count);
        counts[form] = count;
    }
    const std::map<guint32, guint32> expected = {
        {hash("Datu-base"), 1}, {hash("Datu"), 1}, {hash("-base"), 1}, {hash("berria"), 1}};
    EXPECT_EQ(counts, expected);

    /* A record cut inside its title field gives no title, and no count
     * outside the record. */
    const ArticleRankRecord cut{record.bytes, record.length - 5};
    EXPECT_FALSE(articledb_rank_record_title(cut, &field));
    EXPECT_EQ(articledb_rank_record_count(cut, hash("datu")), 1u);
}

} // namespace
