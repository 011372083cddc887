/* articledb_merge.cc: which segment merges are due, and the per-process
 * schedule of merges in bounded transactions (see articledb_merge.h). */
#include "articledb_merge.h"
#include "articledb_error.h"
#include "platform/lorvi_message.h"

#include <algorithm>

namespace {

constexpr size_t kStepBytesLeast = 64u << 10;
constexpr size_t kStepBytesMost = 4u << 20;
// Bounds the shift in merges_ran, so the wait levels off instead of growing with every further
// failure: with a fan-in of 4 it stays at 4 << 9 = 2048 filings.
constexpr unsigned kMostFailuresCounted = 9;

} // namespace

bool articledb_merge_is_taken(const std::vector<SegmentMeta>& writing, const SegmentMeta& m)
{
    // Both ends must lie inside the written range: with 10 to 40 being written, a segment of 20 to
    // 30 is taken, one of 35 to 50 is not.
    return std::any_of(writing.begin(), writing.end(), [&m](const SegmentMeta& w) {
        return m.first_id >= w.first_id && m.last_id <= w.last_id;
    });
}

ArticleMerges articledb_merges_due(std::vector<SegmentMeta> metas, const std::vector<SegmentMeta>& writing,
                                   bool everything, const ArticleMergeRule& rule)
{
    // metas is a copy, so the caller's order is untouched. Both scans below depend on this order
    // to recognise neighbours.
    std::sort(metas.begin(), metas.end(),
              [](const SegmentMeta& a, const SegmentMeta& b) { return a.first_id < b.first_id; });
    ArticleMerges due;
    if (everything) {
        std::vector<SegmentMeta> run;
        // Ends the current run and files it if it is worth a merge. The level is computed before
        // run is moved away, and the clear makes the moved-from vector usable for the next run.
        auto close_run = [&] {
            guint32 level = 0;
            for (const SegmentMeta& m : run)
                level = std::max(level, m.level);
            if (run.size() > 1 || (run.size() == 1 && (rule.rewrite_alone || run.front().dead > 0)))
                due.emplace_back(std::move(run), level);
            run.clear();
        };
        for (const SegmentMeta& m : metas) {
            // A taken segment splits the compaction in two, since an output spanning it would
            // cover a range that another merge is writing.
            if (articledb_merge_is_taken(writing, m))
                close_run();
            else
                run.push_back(m);
        }
        close_run();
        return due;
    }
    // Strictly more than half: of 100 postings, 51 dead make the segment due, 50 do not. It is
    // rewritten alone and keeps its level, and this goes ahead of any fan-in merge.
    for (const SegmentMeta& m : metas)
        if (!articledb_merge_is_taken(writing, m) && m.dead * 2 > m.postings)
            return {{{m}, m.level}};
    guint32 top_level = 0;
    for (const SegmentMeta& m : metas)
        top_level = std::max(top_level, m.level);
    for (guint32 level = 0; level <= top_level && level < rule.levels_merged; ++level) {
        /* A segment between them (taken by another merge, or of another
         * level) would be inside the output's range. Segments of one level
         * are neighbours as merges leave them, older ones first. */
        std::vector<SegmentMeta> side_by_side;
        for (const SegmentMeta& m : metas) {
            if (m.level != level || articledb_merge_is_taken(writing, m)) {
                side_by_side.clear();
                continue;
            }
            side_by_side.push_back(m);
            // Scanning from the lowest identifier and returning at the first full group picks the
            // oldest one. With a fan-in of 3, levels 0 0 1 0 give nothing at level 0, because the
            // 1 resets the count.
            if (side_by_side.size() == rule.fan_in)
                return {{side_by_side, level + 1}};
        }
    }
    return due;
}

void ArticleMergeSchedule::size_steps(DB_ENV* env)
{
    u_int32_t gigabytes = 0, bytes = 0;
    int caches = 0;
    env->get_cachesize(env, &gigabytes, &bytes, &caches);
    // Widened before the shift, as 4 gigabytes or more would overflow 32 bits. A 32 MiB cache
    // gives steps of 512 KiB; from 256 MiB on, the upper bound holds.
    const guint64 cache = (guint64{gigabytes} << 30) + bytes;
    step_bytes = static_cast<size_t>(std::clamp<guint64>(cache / 64, kStepBytesLeast, kStepBytesMost));
}

void ArticleMergeSchedule::set_steps(size_t bytes, unsigned stop)
{
    if (bytes != 0)
        step_bytes = bytes;
    stop_after = stop;
    steps_taken = 0;
    stopped = false;
}

void ArticleMergeSchedule::step_committed()
{
    // Without a limit the steps are not even counted. articledb_merge_run_steps reads stopped
    // before its next step, so the step just committed stays recorded in the job.
    if (stop_after != 0 && ++steps_taken >= stop_after)
        stopped = true;
}

void ArticleMergeSchedule::segment_filed()
{
    // The count is unsigned: decrementing it at zero would wrap and block merges through may_run.
    if (filings_to_wait > 0)
        --filings_to_wait;
}

void ArticleMergeSchedule::merges_ran(int ret, size_t fan_in)
{
    if (ret == 0) {
        failures = 0;
        return;
    }
    failures = std::min(failures + 1, kMostFailuresCounted);
    filings_to_wait = static_cast<unsigned>(fan_in) << failures;
}

int articledb_merge_collect_garbage(ArticleStore* store, int (*delete_some)(articledb_transaction* tr, bool* done),
                                    int (*sync)(ArticleStore* store))
{
    // The lambda below must convert to a plain function pointer and so cannot capture; the
    // callback and its result travel through the context pointer instead.
    struct Step {
        int (*delete_some)(articledb_transaction*, bool*);
        bool done;
    } step{delete_some, false};
    for (;;) {
        step.done = false;
        int ret = articledb_transaction_run(
            store,
            [](articledb_transaction* tr, void* context) {
                Step* s = static_cast<Step*>(context);
                return s->delete_some(tr, &s->done);
            },
            &step);
        if (ret == 0 && !step.done) /* a transaction that found nothing gave nothing back */
            ret = sync(store);
        if (ret != 0 || step.done)
            return ret;
    }
}

int articledb_merge_when_due(ArticleStore* store, ArticleMergeSchedule* schedule, size_t fan_in,
                             int (*run_merges)(ArticleStore* store), const char* segments, const char* waits)
{
    if (!schedule->may_run())
        return 0;
    const int ret = run_merges(store);
    // Recorded before the message is built, which prints the new wait.
    schedule->merges_ran(ret, fan_in);
    if (ret != 0)
        lorvi_message_emit(articledb_error_status(ret),
                           "merging the index's %s segments failed: %s; merges are tried again after %u more %s",
                           segments, articledb_error_reason(ret), schedule->filings_to_wait, waits);
    return ret;
}
