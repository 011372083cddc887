/* Tests of the posting segments at the store level: postings read the same
 * while recent, after a flush and after merges; removed documents left out
 * and then dropped; batches filing a segment of their own; the counts a
 * document's terms carry; a store made before segments migrated; and the
 * check finding a damaged list. A stand-in lemma function keeps the
 * transducer out. */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "segment/segment_postings.h"
#include "store/articledb.h"
#include "plain_documents.h"
#include "scratch_dir.h"
#include "store_without_segments.h"
#include "varnu/operations.h"

namespace {

/* Document n: a word of its own, a word every tenth shares, and "etxe"
 * inflected by n. */
std::string text_of(int n)
{
    static const char* const kEndings[] = {"a", "an", "ak", "ko"};
    return "berezi" + std::to_string(n) + " hamar" + std::to_string(n / 10) + " Etxe" + kEndings[n % 4] + " etxea";
}

class PostingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(scratch_.path.empty());
        directory_ = (std::filesystem::path(scratch_.path) / "index").string();
        store_ = articledb_store_new();
        ASSERT_EQ(articledb_create(store_, directory_.c_str(), TRUE), 0);
    }
    void TearDown() override { EXPECT_EQ(articledb_close(store_), 0); }

    ArticlePrepared prepare(const std::string& url, const std::string& text) { return prepare_plain_text(url, text); }

    void index(int n)
    {
        ArticlePrepared prepared = prepare("u" + std::to_string(n), text_of(n));
        ASSERT_EQ(articledb_index_prepared(store_, &prepared, articledb_util_next_word, nullptr), 0);
    }

    void index_batch(int first, int count)
    {
        ArticleBatch* batch = nullptr;
        ASSERT_EQ(articledb_batch_begin(store_, &batch), 0);
        for (int n = first; n < first + count; ++n) {
            ArticlePrepared prepared = prepare("u" + std::to_string(n), text_of(n));
            ASSERT_EQ(articledb_batch_index(batch, &prepared, articledb_util_next_word, nullptr), 0);
        }
        ASSERT_EQ(articledb_batch_commit(batch, nullptr), 0);
    }

    void remove(int n)
    {
        const std::string url = "u" + std::to_string(n);
        ASSERT_EQ(articledb_remove_document(store_, url.data(), static_cast<u_int32_t>(url.size()),
                                            articledb_util_next_word),
                  0);
    }

    /* The documents of a term, with their counts, as a search reads them. */
    std::vector<SegmentDocument> read(const std::string& term)
    {
        ArticlePostingsReader reader;
        EXPECT_EQ(reader.open(store_, nullptr), 0);
        std::vector<SegmentDocument> documents;
        EXPECT_EQ(reader.read(term, &documents), 0) << term;
        return documents;
    }

    std::vector<guint64> ids(const std::string& term)
    {
        std::vector<guint64> out;
        for (const SegmentDocument& d : read(term))
            out.push_back(d.id);
        return out;
    }

    /* What every term of the reference documents reads. */
    std::map<std::string, std::vector<guint64>> everything(int documents)
    {
        std::map<std::string, std::vector<guint64>> out;
        for (int n = 0; n < documents; ++n)
            for (const std::string& term : {"Fberezi" + std::to_string(n), "Lhamar" + std::to_string(n / 10) + "+"})
                out[term] = ids(term);
        for (const char* term : {"Letxea+", "Letxean+", "Fetxea", "Fetxeko", "FEtxeko"})
            out[term] = ids(term);
        return out;
    }

    guint64 segments()
    {
        guint64 count = 0;
        EXPECT_EQ(articledb_postings_segment_count(store_, nullptr, &count), 0);
        return count;
    }

    /* Segments that reads skip: being written, or merged and not yet deleted. */
    guint64 unfinished_segments()
    {
        guint64 count = 0, unfinished = 0;
        EXPECT_EQ(articledb_postings_segment_count(store_, nullptr, &count, &unfinished), 0);
        return unfinished;
    }

    /* Documents first to first + count - 1, flushed four at a time: a
     * segment of level 0 each. */
    void index_flushed(int first, int count)
    {
        for (int n = first; n < first + count; ++n) {
            index(n);
            if (n % 4 == 3) {
                ASSERT_EQ(articledb_postings_flush(store_), 0);
            }
        }
    }

    /* Closes the store and opens it again, alone; with name, a new one there. */
    void reopen(const std::string& name = {})
    {
        ASSERT_EQ(articledb_close(store_), 0);
        if (!name.empty())
            directory_ = (std::filesystem::path(scratch_.path) / name).string();
        store_ = articledb_store_new();
        ASSERT_EQ(articledb_create(store_, directory_.c_str(), !name.empty()), 0);
    }

    void expect_sound()
    {
        const int damage = articledb_check(store_, [](const char* line, void*) { ADD_FAILURE() << line; }, nullptr);
        EXPECT_EQ(damage, 0);
    }

    ScratchDir scratch_{"articledb_postings_XXXXXX"};
    std::string directory_;
    ArticleStore* store_ = nullptr;
};

TEST_F(PostingsTest, ATermCountsItsFormsInTheDocumentWithTheDocumentsLength)
{
    index(0); /* berezi0 hamar0 Etxea etxea */
    bool segmented = false;
    ASSERT_EQ(articledb_postings_segmented(store_, nullptr, &segmented), 0);
    ASSERT_TRUE(segmented) << "a new store files its postings in segments";
    for (bool flushed : {false, true}) {
        SCOPED_TRACE(flushed ? "in a segment" : "recent");
        const std::vector<SegmentDocument> key = read("Letxea+");
        ASSERT_EQ(key.size(), 1u);
        EXPECT_EQ(key[0].id, 1u);
        EXPECT_EQ(key[0].body, 2u) << "Etxea and etxea, both forms of the key";
        EXPECT_EQ(key[0].title, 0u);
        EXPECT_EQ(key[0].length, 4u) << "four words, no title";
        ASSERT_EQ(read("Fetxea").size(), 1u);
        EXPECT_EQ(read("Fetxea")[0].body, 2u) << "both spellings, as forms without case";
        EXPECT_TRUE(read("FEtxea").empty());
        EXPECT_TRUE(read("Fetxe").empty());
        ASSERT_EQ(articledb_postings_flush(store_), 0);
    }
    EXPECT_EQ(segments(), 1u);
    expect_sound();
}

TEST_F(PostingsTest, ReadsAreTheSameRecentFlushedAndMerged)
{
    std::map<std::string, std::vector<guint64>> answered;
    for (int n = 0; n < 40; ++n) {
        index(n);
        if (n % 4 == 3) {
            const auto recent = everything(n + 1);
            ASSERT_EQ(articledb_postings_flush(store_), 0);
            EXPECT_EQ(everything(n + 1), recent) << "after document " << n;
        }
    }
    /* Ten flushes: two merges of four level-0 segments into level 1, and
     * two segments of level 0 left. */
    EXPECT_EQ(segments(), 4u);
    const auto merged = everything(40);
    EXPECT_EQ(merged.at("Letxea+").size(), 40u);
    EXPECT_EQ(merged.at("Lhamar3+"), (std::vector<guint64>{31, 32, 33, 34, 35, 36, 37, 38, 39, 40}));
    guint64 dropped = 0, dropped_links = 0;
    ASSERT_EQ(articledb_postings_merge_all(store_, &dropped, &dropped_links), 0);
    EXPECT_EQ(dropped, 0u);
    EXPECT_EQ(segments(), 1u);
    EXPECT_EQ(everything(40), merged);
    expect_sound();
}

TEST_F(PostingsTest, RemovedDocumentsAreLeftOutThenDroppedByMerges)
{
    for (int n = 0; n < 12; ++n)
        index(n);
    ASSERT_EQ(articledb_postings_flush(store_), 0);
    index(12); /* recent */
    remove(3);  /* in the segment: left out by reads */
    remove(12); /* recent: its postings go at once */
    EXPECT_TRUE(ids("Fberezi3").empty());
    EXPECT_TRUE(ids("Fberezi12").empty());
    EXPECT_EQ(ids("Letxea+").size(), 11u);
    ArticleStats stats;
    ASSERT_EQ(articledb_stats(store_, directory_.c_str(), &stats), 0);
    EXPECT_EQ(stats.dead_identifiers, 1u) << "document 4, whose postings the segment holds; 13's went at once";
    expect_sound();

    guint64 dropped = 0, dropped_links = 0;
    ASSERT_EQ(articledb_postings_merge_all(store_, &dropped, &dropped_links), 0);
    EXPECT_EQ(dropped, 1u) << "only the segment held a removed document";
    EXPECT_EQ(ids("Letxea+").size(), 11u);
    ASSERT_EQ(articledb_stats(store_, directory_.c_str(), &stats), 0);
    EXPECT_EQ(stats.dead_records, 0u);

    /* A segment whose every document goes is deleted with the last one. */
    for (int n = 13; n < 15; ++n)
        index(n);
    ASSERT_EQ(articledb_postings_flush(store_), 0);
    const guint64 before = segments();
    remove(13);
    remove(14);
    EXPECT_EQ(segments(), before - 1);
    expect_sound();
}

TEST_F(PostingsTest, ABatchFilesItsOwnSegmentAndASmallOneStaysRecent)
{
    index_batch(0, 200);
    EXPECT_EQ(segments(), 1u) << "a batch of 200 is a segment of its own";
    index_batch(200, 5);
    EXPECT_EQ(segments(), 1u) << "a batch of 5 joins the recent postings";
    EXPECT_EQ(ids("Letxea+").size(), 205u);
    EXPECT_EQ(ids("Fberezi204"), std::vector<guint64>{205});
    /* A batch after recent postings files them first, in one segment. */
    index_batch(205, 150);
    EXPECT_EQ(segments(), 2u);
    EXPECT_EQ(ids("Letxea+").size(), 355u);
    EXPECT_EQ(ids("Fberezi204"), std::vector<guint64>{205});
    expect_sound();
}

TEST_F(PostingsTest, AStoreMadeBeforeSegmentsIsMigratedFromItsTexts)
{
    ASSERT_EQ(store_without_segments(store_), 0);
    for (int n = 0; n < 30; ++n)
        index(n);
    remove(7);
    bool segmented = true;
    ASSERT_EQ(articledb_postings_segmented(store_, nullptr, &segmented), 0);
    ASSERT_FALSE(segmented);
    EXPECT_TRUE(ids("Letxea+").empty()) << "no segments yet: the postings are in formdb";

    bool migrated = false;
    ASSERT_EQ(articledb_postings_migrate(store_, articledb_util_next_word, lowercase_lemma, nullptr, &migrated), 0);
    EXPECT_TRUE(migrated);
    ASSERT_EQ(articledb_postings_segmented(store_, nullptr, &segmented), 0);
    EXPECT_TRUE(segmented);
    EXPECT_EQ(ids("Letxea+").size(), 29u);
    EXPECT_TRUE(ids("Fberezi7").empty());
    EXPECT_EQ(ids("Fberezi8"), std::vector<guint64>{9});
    ASSERT_EQ(articledb_postings_migrate(store_, articledb_util_next_word, lowercase_lemma, nullptr, &migrated), 0);
    EXPECT_FALSE(migrated) << "once is enough";
    /* New documents go to the segments' side. */
    index(30);
    EXPECT_EQ(ids("Fberezi30"), std::vector<guint64>{31});
    expect_sound();
}

TEST_F(PostingsTest, TheCheckFindsAListThatDoesNotDecode)
{
    for (int n = 0; n < 5; ++n)
        index(n);
    ASSERT_EQ(articledb_postings_flush(store_), 0);
    /* Segment 1's list of "Letxea+" cut short. */
    std::string key("\0\0\0\1Letxea+", 11);
    DBT k, v;
    articledb_dbt_bytes(&k, key.data(), static_cast<u_int32_t>(key.size()));
    const char cut[] = {5, 1};
    articledb_dbt_bytes(&v, cut, sizeof cut);
    ASSERT_EQ(store_->postingseg->put(store_->postingseg, nullptr, &k, &v, DB_AUTO_COMMIT), 0);
    std::vector<std::string> found;
    const int damage = articledb_check(
        store_, [](const char* line, void* context) { static_cast<std::vector<std::string>*>(context)->push_back(line); },
        &found);
    EXPECT_EQ(damage, ARTICLEDB_DAMAGED);
    ASSERT_FALSE(found.empty());
    EXPECT_NE(found[0].find("postingseg"), std::string::npos) << found[0];
    ArticlePostingsReader reader;
    ASSERT_EQ(reader.open(store_, nullptr), 0);
    std::vector<SegmentDocument> documents;
    EXPECT_EQ(reader.read("Letxea+", &documents), ARTICLEDB_DAMAGED);
}

/* A merge written a few bytes of lists in each transaction resumes after
 * the last term written: its output reads as one written at once, after
 * removals too, and the compaction's does. */
TEST_F(PostingsTest, AMergeWrittenInManyTransactionsReadsAsOneWrittenAtOnce)
{
    struct Case {
        size_t step_bytes;
        const char* what;
    };
    const Case cases[] = {
        {0, "the whole merge at once"}, {1, "one list each"}, {40, "a few lists each"}};
    std::map<std::string, std::vector<guint64>> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reopen(std::string("steps") + std::to_string(c.step_bytes));
        articledb_postings_set_merge_steps(store_, c.step_bytes, 0);
        index_flushed(0, 12);
        remove(6);
        index_flushed(12, 20); /* two merges into level 1, the first without document 7 */
        EXPECT_EQ(segments(), 2u);
        EXPECT_EQ(unfinished_segments(), 0u) << "the merged segments are collected";
        const auto read_all = everything(32);
        EXPECT_TRUE(read_all.at("Fberezi6").empty());
        EXPECT_EQ(read_all.at("Letxea+").size(), 31u);
        if (expected.empty())
            expected = read_all;
        EXPECT_EQ(read_all, expected);
        guint64 dropped = 0, dropped_links = 0;
        ASSERT_EQ(articledb_postings_merge_all(store_, &dropped, &dropped_links), 0);
        EXPECT_EQ(segments(), 1u);
        EXPECT_EQ(everything(32), expected);
        expect_sound();
    }
}

/* A merge stopped between its transactions, as a kill leaves it: its
 * inputs still read and no other merge takes them, documents removed
 * meanwhile stay removed when it goes on, and a store opened afresh turns
 * what it wrote into garbage and merges again. */
TEST_F(PostingsTest, AMergeStoppedBetweenItsTransactionsIsSkippedResumedOrDropped)
{
    for (unsigned stop_after : {1u, 3u}) {
        SCOPED_TRACE(stop_after);
        reopen("stopped" + std::to_string(stop_after));
        articledb_postings_set_merge_steps(store_, 1, stop_after);
        index_flushed(0, 16); /* the fourth flush begins a merge, which stops */
        EXPECT_EQ(segments(), 4u) << "the inputs still read";
        EXPECT_EQ(unfinished_segments(), 1u) << "the output being written";
        const auto before = everything(16);
        EXPECT_EQ(before.at("Letxea+").size(), 16u);
        expect_sound();

        /* Merges go on elsewhere: four more segments of level 0 are merged,
         * the four taken are not, even with most of one's documents gone. */
        articledb_postings_set_merge_steps(store_, 1, 0, true); /* as if another process were writing it */
        remove(0);
        remove(1);
        remove(2);
        EXPECT_EQ(segments(), 4u);
        index_flushed(16, 16);
        EXPECT_EQ(segments(), 5u) << "four taken, and the other four merged into one";
        EXPECT_EQ(unfinished_segments(), 1u);
        auto after = everything(32);
        EXPECT_EQ(after.at("Letxea+").size(), 29u);
        EXPECT_TRUE(after.at("Fberezi1").empty());
        expect_sound();

        /* The merge goes on, with documents 1 to 3 removed since it began:
         * they stay removed. */
        articledb_postings_set_merge_steps(store_, 1, 0);
        remove(9);
        ASSERT_EQ(articledb_postings_merge(store_), 0);
        EXPECT_EQ(unfinished_segments(), 0u);
        EXPECT_EQ(segments(), 2u) << "the output and the other merge's";
        after = everything(32);
        EXPECT_EQ(after.at("Letxea+").size(), 28u);
        EXPECT_TRUE(after.at("Fberezi9").empty());
        EXPECT_EQ(after.at("Fberezi10"), std::vector<guint64>{11});
        expect_sound();

        /* Stopped again and the store closed: opened alone, it drops the
         * half-written segment, and the next merge collects it and merges. */
        articledb_postings_set_merge_steps(store_, 1, stop_after);
        index_flushed(32, 16);
        EXPECT_EQ(unfinished_segments(), 1u);
        reopen();
        EXPECT_EQ(everything(48).at("Letxea+").size(), 44u);
        ASSERT_EQ(articledb_postings_merge(store_), 0);
        EXPECT_EQ(unfinished_segments(), 0u);
        EXPECT_EQ(segments(), 3u) << "two of level 1, and one made again of the four flushed";
        EXPECT_EQ(everything(48).at("Letxea+").size(), 44u);
        expect_sound();
    }
}

/* A merge takes segments side by side only: its output covers the
 * identifiers from its first input to its last, so a segment between them
 * that another merge holds (here one being written again without its
 * removed documents) keeps the segments on either side of it apart. */
TEST_F(PostingsTest, AMergeTakesOnlySegmentsSideBySide)
{
    articledb_postings_set_merge_steps(store_, 1, 0);
    index_flushed(0, 12);
    ASSERT_EQ(segments(), 3u);
    /* Most of the second segment removed: the next merge writes it again,
     * and stops after its first transaction; then it is held there, as
     * another process's merge would be. */
    articledb_postings_set_merge_steps(store_, 1, 1);
    remove(4);
    remove(5);
    remove(6);
    ASSERT_EQ(articledb_postings_merge(store_), 0);
    ASSERT_EQ(unfinished_segments(), 1u);
    articledb_postings_set_merge_steps(store_, 1, 0, true);

    index_flushed(12, 8);
    EXPECT_EQ(segments(), 5u) << "four of level 0 not taken, but one taken between them";
    index_flushed(20, 4);
    EXPECT_EQ(segments(), 3u) << "the first, the one taken, and the four after it merged";
    expect_sound();

    articledb_postings_set_merge_steps(store_, 1, 0);
    ASSERT_EQ(articledb_postings_merge(store_), 0);
    EXPECT_EQ(unfinished_segments(), 0u);
    EXPECT_EQ(segments(), 3u);
    const auto all = everything(24);
    EXPECT_EQ(all.at("Letxea+").size(), 21u);
    EXPECT_TRUE(all.at("Fberezi5").empty());
    EXPECT_EQ(all.at("Fberezi7"), std::vector<guint64>{8});
    EXPECT_EQ(all.at("Fberezi23"), std::vector<guint64>{24});
    expect_sound();
}

/* A merge that fails (here on a damaged list) is reported once, and not
 * tried again at every flush after it but after a number of flushes. */
TEST_F(PostingsTest, AFailedMergeIsReportedAndTriedAgainOnlyAfterSomeFlushes)
{
    index_flushed(0, 12);
    ASSERT_EQ(segments(), 3u);
    std::string key("\0\0\0\1Letxea+", 11); /* segment 1's list, cut short */
    DBT k, v;
    articledb_dbt_bytes(&k, key.data(), static_cast<u_int32_t>(key.size()));
    const char cut[] = {5, 1};
    articledb_dbt_bytes(&v, cut, sizeof cut);
    ASSERT_EQ(store_->postingseg->put(store_->postingseg, nullptr, &k, &v, DB_AUTO_COMMIT), 0);
    static std::vector<std::string> messages;
    messages.clear();
    lorvi_set_message_callback(
        [](int, const char* message, void*) {
            if (std::string(message).find("posting segments") != std::string::npos)
                messages.emplace_back(message);
        },
        nullptr);
    /* Four documents and a flush, which returns what the merge after it did. */
    auto flush_four = [this](int first) {
        for (int n = first; n < first + 4; ++n)
            index(n);
        return articledb_postings_flush(store_);
    };
    EXPECT_EQ(flush_four(12), ARTICLEDB_DAMAGED) << "the fourth segment: a merge, which fails";
    EXPECT_EQ(segments(), 4u);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("after 8 more flushes"), std::string::npos) << messages[0];
    for (int n = 16; n < 44; n += 4)
        EXPECT_EQ(flush_four(n), 0) << "seven flushes: no merge tried";
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_EQ(segments(), 11u);
    EXPECT_EQ(flush_four(44), ARTICLEDB_DAMAGED) << "the eighth: tried again, failing again";
    EXPECT_EQ(messages.size(), 2u);
    lorvi_set_message_callback(nullptr, nullptr);
    EXPECT_EQ(ids("Fberezi30"), std::vector<guint64>{31}) << "reads go on";
}

} // namespace

