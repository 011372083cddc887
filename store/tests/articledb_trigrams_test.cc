/* Tests of the trigram segments: postings kept pending and filed by a flush
 * or a batch's commit, merges that keep segments few and drop removed
 * documents, and stores made before segments. */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "store/articledb.h"
#include "plain_documents.h"
#include "scratch_dir.h"
#include "trigram_postings.h"

namespace {

using Postings = std::set<std::pair<std::string, guint64>>;

class TrigramsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(scratch_.path.empty());
        directory_ = (std::filesystem::path(scratch_.path) / "index").string();
        store_ = articledb_store_new();
        ASSERT_EQ(articledb_create(store_, directory_.c_str(), TRUE), 0);
    }
    void TearDown() override { EXPECT_EQ(articledb_close(store_), 0); }

    /* A plain-text document prepared as the public layer prepares it. */
    ArticlePrepared prepare(const std::string& url, const std::string& text) { return prepare_plain_text(url, text); }

    /* Indexes one document in a transaction of its own. */
    void index(const std::string& url, const std::string& text)
    {
        ArticlePrepared prepared = prepare(url, text);
        ASSERT_EQ(articledb_index_prepared(store_, &prepared, articledb_util_next_word, nullptr), 0);
    }

    static std::string text_of(int n)
    {
        return "lehen bigarren hirugarren " + std::to_string(n % 3) + " hitz" + std::to_string(n) + " amaiera";
    }

    Postings postings(bool segments_only = false)
    {
        int status = -1;
        Postings found = trigram_postings(store_, &status, segments_only);
        EXPECT_EQ(status, 0);
        return found;
    }

    ArticleStats stats()
    {
        ArticleStats counted;
        EXPECT_EQ(articledb_stats(store_, directory_.c_str(), &counted), 0);
        return counted;
    }

    /* The segments that reads see, and those they do not: being written
     * by a merge, or merged and waiting to be deleted. */
    std::pair<guint64, guint64> segments()
    {
        guint64 count = 0, unfinished = 0;
        EXPECT_EQ(articledb_trigram_segment_count(store_, nullptr, &count, &unfinished), 0);
        return {count, unfinished};
    }

    /* Every posting the segments answer with, counted as often as it comes. */
    size_t segment_posting_visits()
    {
        int status = -1;
        const size_t visits = trigram_segment_posting_visits(store_, &status);
        EXPECT_EQ(status, 0);
        return visits;
    }

    void expect_no_damage()
    {
        const int damage = articledb_check(store_, [](const char* line, void*) { ADD_FAILURE() << line; }, nullptr);
        EXPECT_EQ(damage, 0);
    }

    void reopen()
    {
        ASSERT_EQ(articledb_close(store_), 0);
        store_ = articledb_store_new();
        ASSERT_EQ(articledb_create(store_, directory_.c_str(), FALSE), 0);
    }

    /* Indexes documents first to last, each filed by a flush of its own. */
    void index_flushing(int first, int last)
    {
        for (int n = first; n <= last; ++n) {
            index("u" + std::to_string(n), text_of(n));
            ASSERT_EQ(articledb_trigrams_flush(store_, articledb_util_next_word), 0);
        }
    }

    ScratchDir scratch_{"articledb_trigrams_XXXXXX"};
    std::string directory_;
    ArticleStore* store_ = nullptr;
};

TEST_F(TrigramsTest, FlushesMakeSegmentsThatMergeByLevel)
{
    Postings answered;
    for (int n = 1; n <= 9; ++n) {
        index("u" + std::to_string(n), text_of(n));
        ASSERT_EQ(articledb_trigrams_flush(store_, articledb_util_next_word), 0);
        answered = postings();
        EXPECT_EQ(postings(true), answered) << "after document " << n;
    }
    /* Nine flushes: two merges of four level-0 segments, and the ninth. */
    EXPECT_EQ(stats().trigram_segments, 3u);
    /* Each document has four trigrams; the first is shared by all. */
    EXPECT_EQ(answered.size(), 9u * 4u);
    EXPECT_EQ(answered.count({std::string("lehen\0bigarren\0hirugarren\0", 26), 5}), 1u);
    const int damage = articledb_check(store_, [](const char* line, void*) { ADD_FAILURE() << line; }, nullptr);
    EXPECT_EQ(damage, 0);
}

TEST_F(TrigramsTest, AMergeWrittenAKeyATransactionGoesOnWhereEachStepStopped)
{
    /* One key's block bytes a transaction: every merge takes as many steps
     * as its output has keys, each resuming after the last. */
    articledb_trigrams_set_merge_steps(store_, 1, 0);
    index_flushing(1, 9);
    EXPECT_EQ(segments(), std::make_pair(guint64{3}, guint64{0}));
    const Postings answered = postings(true);
    EXPECT_EQ(answered, postings());
    EXPECT_EQ(answered.size(), 9u * 4u);
    EXPECT_EQ(segment_posting_visits(), answered.size()) << "a key written by two steps";
    expect_no_damage();
}

TEST_F(TrigramsTest, AMergeStoppedBetweenItsTransactionsIsSkippedAndDroppedAtTheNextSoleOpen)
{
    /* The merge of the first four segments stops after two of its steps,
     * as a killed process (or one still merging) leaves it. */
    articledb_trigrams_set_merge_steps(store_, 1, 2);
    index_flushing(1, 4);
    EXPECT_EQ(segments(), std::make_pair(guint64{4}, guint64{1}));
    /* Reads skip what it wrote, and the check accepts it. */
    EXPECT_EQ(postings(true), postings());
    EXPECT_EQ(segment_posting_visits(), 4u * 4u);
    expect_no_damage();

    /* Later merges leave its four inputs alone: the next four segments
     * become one beside them. */
    articledb_trigrams_set_merge_steps(store_, 1, 0);
    index_flushing(5, 8);
    EXPECT_EQ(segments(), std::make_pair(guint64{5}, guint64{1}));
    EXPECT_EQ(segment_posting_visits(), 8u * 4u);
    /* So does a compaction, which merges what is beside them. */
    index_flushing(9, 9);
    guint64 dropped = 1;
    ASSERT_EQ(articledb_trigrams_merge_all(store_, &dropped), 0);
    EXPECT_EQ(dropped, 0u);
    EXPECT_EQ(segments(), std::make_pair(guint64{5}, guint64{1}));
    EXPECT_EQ(segment_posting_visits(), 9u * 4u);
    expect_no_damage();

    /* Alone on the index, an open knows nobody is writing it: the next
     * merge collects it and merges the four again. */
    reopen();
    index_flushing(10, 10);
    EXPECT_EQ(segments(), std::make_pair(guint64{3}, guint64{0}));
    const Postings answered = postings(true);
    EXPECT_EQ(answered, postings());
    EXPECT_EQ(answered.size(), 10u * 4u);
    EXPECT_EQ(segment_posting_visits(), answered.size());
    expect_no_damage();
}

TEST_F(TrigramsTest, RemovedDocumentsLeaveTheSegmentsByMerging)
{
    for (int n = 1; n <= 6; ++n)
        index("u" + std::to_string(n), text_of(n));
    ASSERT_EQ(articledb_trigrams_flush(store_, articledb_util_next_word), 0);
    const Postings all = postings(true);
    /* Removed: their postings stay in the segment, counted as dead, and the
     * answer leaves them out. */
    for (int n = 1; n <= 2; ++n) {
        const std::string url = "u" + std::to_string(n);
        ASSERT_EQ(articledb_remove_document(store_, url.c_str(), static_cast<u_int32_t>(url.size()),
                                            articledb_util_next_word),
                  0);
    }
    EXPECT_EQ(postings(true), all);
    EXPECT_EQ(postings().size(), 4u * 4u);
    EXPECT_EQ(stats().dead_records, 2u * 4u);
    /* Past half of its postings dead, the segment is written again without
     * them at the next flush, beside the flush's own segment. */
    index("u1", text_of(1)); /* replaces nothing: u1 is gone */
    ASSERT_EQ(articledb_remove_document(store_, "u3", 2, articledb_util_next_word), 0);
    ASSERT_EQ(articledb_remove_document(store_, "u4", 2, articledb_util_next_word), 0);
    ASSERT_EQ(articledb_trigrams_flush(store_, articledb_util_next_word), 0);
    EXPECT_EQ(postings(true), postings());
    EXPECT_EQ(postings().size(), 3u * 4u);
    EXPECT_EQ(stats().dead_records, 0u);
    EXPECT_EQ(stats().trigram_segments, 2u);
    /* A segment whose documents are all gone is deleted unread. */
    for (const char* url : {"u5", "u6"})
        ASSERT_EQ(articledb_remove_document(store_, url, 2, articledb_util_next_word), 0);
    index("u8", text_of(8));
    ASSERT_EQ(articledb_trigrams_flush(store_, articledb_util_next_word), 0);
    EXPECT_EQ(postings(true), postings());
    EXPECT_EQ(stats().trigram_segments, 2u);
    const int damage = articledb_check(store_, [](const char* line, void*) { ADD_FAILURE() << line; }, nullptr);
    EXPECT_EQ(damage, 0);
}

TEST_F(TrigramsTest, ASegmentMadeInTheBackgroundIsFiledWithWhatCameAfter)
{
    for (int n = 1; n <= 4; ++n)
        index("u" + std::to_string(n), text_of(n));
    articledb_trigrams_build_start(store_);
    EXPECT_TRUE(articledb_trigrams_pending_here(store_));
    /* Removed while its segment is being made: filed, counted dead. */
    ASSERT_EQ(articledb_remove_document(store_, "u2", 2, articledb_util_next_word), 0);
    /* Indexed meanwhile: filed by the same flush, in a segment of its own. */
    index("u5", text_of(5));
    const Postings answered = postings();
    EXPECT_EQ(answered.size(), 4u * 4u);
    ASSERT_EQ(articledb_trigrams_flush(store_, articledb_util_next_word), 0);
    EXPECT_FALSE(articledb_trigrams_pending_here(store_));
    EXPECT_EQ(postings(), answered);
    EXPECT_EQ(postings(true).size(), 5u * 4u);
    EXPECT_EQ(stats().dead_records, 4u);
    EXPECT_EQ(stats().trigram_segments, 2u);
    const int damage = articledb_check(store_, [](const char* line, void*) { ADD_FAILURE() << line; }, nullptr);
    EXPECT_EQ(damage, 0);
}

TEST_F(TrigramsTest, ASegmentMadeInTheBackgroundGivesWayToDocumentsItDoesNotHold)
{
    index("u1", text_of(1));
    /* u2's keys are not held here, as if another process had indexed it:
     * the segment made of u1 and u3 is not what is pending, so the flush
     * files all three from memory and the stored text instead. */
    ArticleTrigramPending* held = store_->trigrams;
    store_->trigrams = articledb_trigrams_pending_new();
    index("u2", text_of(2));
    articledb_trigrams_pending_free(store_->trigrams);
    store_->trigrams = held;
    index("u3", text_of(3));
    articledb_trigrams_build_start(store_);
    const Postings answered = postings();
    EXPECT_EQ(answered.size(), 3u * 4u);
    ASSERT_EQ(articledb_trigrams_flush(store_, articledb_util_next_word), 0);
    EXPECT_FALSE(articledb_trigrams_pending_here(store_));
    EXPECT_EQ(postings(true), answered);
    EXPECT_EQ(stats().trigram_segments, 1u);
}

TEST_F(TrigramsTest, ABatchIsFiledWholeOrNotAtAll)
{
    std::vector<guint64> ids;
    guint64 last = 0;
    ArticleBatch* batch = nullptr;
    ASSERT_EQ(articledb_batch_begin(store_, &batch), 0);
    for (int n = 1; n <= 3; ++n) {
        ArticlePrepared prepared = prepare("b" + std::to_string(n), text_of(n));
        ASSERT_EQ(articledb_batch_index(batch, &prepared, articledb_util_next_word, nullptr), 0);
    }
    articledb_batch_abort(batch);
    ASSERT_EQ(articledb_live_identifiers(store_, &ids, &last), 0);
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(last, 0u);
    EXPECT_TRUE(postings().empty());

    ASSERT_EQ(articledb_batch_begin(store_, &batch), 0);
    for (int n = 1; n <= 3; ++n) {
        ArticlePrepared prepared = prepare("b" + std::to_string(n), text_of(n));
        ASSERT_EQ(articledb_batch_index(batch, &prepared, articledb_util_next_word, nullptr), 0);
    }
    /* The same URL again inside the batch replaces the first. */
    ArticlePrepared again = prepare("b1", text_of(7));
    ASSERT_EQ(articledb_batch_index(batch, &again, articledb_util_next_word, nullptr), 0);
    EXPECT_EQ(articledb_batch_remove(batch, "b2", 2, articledb_util_next_word), 0);
    EXPECT_EQ(articledb_batch_remove(batch, "nowhere", 7, articledb_util_next_word), ARTICLEDB_KEY_ABSENT);
    ASSERT_EQ(articledb_batch_commit(batch, nullptr), 0);
    ASSERT_EQ(articledb_live_identifiers(store_, &ids, &last), 0);
    EXPECT_EQ(ids, (std::vector<guint64>{3, 4}));
    /* The batch's trigrams are pending; the next batch files them. */
    EXPECT_TRUE(postings(true).empty());
    const Postings answered = postings();
    EXPECT_EQ(answered.size(), 2u * 4u);
    ASSERT_EQ(articledb_batch_begin(store_, &batch), 0);
    ASSERT_EQ(articledb_batch_file_pending(batch, articledb_util_next_word), 0);
    ArticlePrepared next = prepare("b9", text_of(9));
    ASSERT_EQ(articledb_batch_index(batch, &next, articledb_util_next_word, nullptr), 0);
    ASSERT_EQ(articledb_batch_commit(batch, nullptr), 0);
    const Postings filed = postings(true);
    EXPECT_EQ(filed, answered);
    EXPECT_EQ(postings().size(), 3u * 4u);
    EXPECT_EQ(filed.count({std::string("hirugarren\0" "1\0hitz7\0", 19), 4}), 1u);
}

TEST_F(TrigramsTest, StoresMadeBeforeSegmentsKeepTheirPostings)
{
    /* A store as an older library left it: postings in "trigramdb", and no
     * trigram mark. */
    index("old", text_of(1));
    articledb_trigrams_pending_free(store_->trigrams);
    store_->trigrams = nullptr;
    const std::string key("lehen\0bigarren\0hirugarren\0", 26);
    articledb_transaction tr{store_, nullptr};
    ASSERT_EQ(store_->env->txn_begin(store_->env, nullptr, &tr.txn, 0), 0);
    ASSERT_EQ(articledb_transaction_put_trigram(&tr, key.data(), static_cast<u_int32_t>(key.size()), 1), 0);
    DBT mark;
    articledb_dbt_bytes(&mark, "trigram mark", 12);
    ASSERT_EQ(store_->iddb->del(store_->iddb, tr.txn, &mark, 0), 0);
    ASSERT_EQ(tr.txn->commit(tr.txn, 0), 0);
    ASSERT_EQ(articledb_close(store_), 0);

    store_ = articledb_store_new();
    ASSERT_EQ(articledb_create(store_, directory_.c_str(), FALSE), 0);
    EXPECT_TRUE(articledb_trigrams_legacy(store_));
    /* Covered by "trigramdb": not walked again from the stored text. */
    EXPECT_EQ(postings(), (Postings{{key, 1}}));
    ASSERT_EQ(articledb_remove_document(store_, "old", 3, articledb_util_next_word), 0);
    EXPECT_TRUE(postings().empty());
    index("new", text_of(2));
    EXPECT_EQ(postings().size(), 4u);
}

} // namespace
