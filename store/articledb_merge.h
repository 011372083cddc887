/* articledb_merge.h: what the posting and the trigram segments' merges share:
 * which merges are due among a store's segments, and, in one process, the
 * bytes a merge writes in each of its transactions, the stop that tests use
 * in place of a kill, and the wait after merges that failed. */
#ifndef ARTICLEDB_MERGE_H
#define ARTICLEDB_MERGE_H

#include <db.h>
#include <glib.h>

#include <cstddef>
#include <utility>
#include <vector>

#include "articledb.h"
#include "segment/segment.h"

/* How one kind of segment is merged. */
struct ArticleMergeRule {
    size_t fan_in;          /* segments of one level that become one of the next */
    guint32 levels_merged;  /* segments of this level and above are not merged */
    bool rewrite_alone;     /* a compaction writes a lone segment again even without dead postings */
};

/* Merges to run: each its inputs (neighbours, in identifier order) and the
 * level of its output. */
using ArticleMerges = std::vector<std::pair<std::vector<SegmentMeta>, guint32>>;

/* Whether a merge is writing a segment over m's range (m is one of its
 * inputs): writing holds the meta records of the segments being written. */
bool articledb_merge_is_taken(const std::vector<SegmentMeta>& writing, const SegmentMeta& m);

/* The merges due among metas, leaving out the segments other merges have
 * taken: a segment more than half of whose postings are dead, to be written
 * again without them; else the rule's fan-in oldest neighbouring segments of
 * the lowest level that has as many side by side. With everything (a
 * compaction), each run of neighbours not taken (all of them when none is),
 * at the highest level among them; a run of one segment without dead
 * postings only if the rule says so. The output of a merge covers the range
 * from its first input to its last, so no segment between them may be left
 * out. */
ArticleMerges articledb_merges_due(std::vector<SegmentMeta> metas, const std::vector<SegmentMeta>& writing,
                                   bool everything, const ArticleMergeRule& rule);

/* A process's schedule of one kind of merges. */
struct ArticleMergeSchedule {
    /* Bytes one transaction of a merge writes. */
    size_t step_bytes = 0;
    /* For tests: the merge transactions after which merges stop where they
     * are, as a kill would leave them (0: never), and whether they did. */
    unsigned stop_after = 0;
    unsigned steps_taken = 0;
    bool stopped = false;
    /* Merges that failed in a row, and the filings of segments to wait for
     * before the next try: a merge that keeps failing is not run again at
     * its whole cost after every batch. */
    unsigned failures = 0;
    unsigned filings_to_wait = 0;

    /* A bounded step: a 64th of env's cache, between 64 KiB and 4 MiB, so
     * that the page copies a transaction makes for the readers fit in the
     * cache and are not frozen to files. */
    void size_steps(DB_ENV* env);
    /* For tests: step bytes (0 keeps them) and the stop after stop_after steps. */
    void set_steps(size_t bytes, unsigned stop_after);
    /* After a merge transaction committed. */
    void step_committed();
    /* After a filing of a segment. */
    void segment_filed();
    /* Whether merges may run now. */
    bool may_run() const { return filings_to_wait == 0; }
    /* After a run of merges that returned ret: a failure doubles the wait
     * (fan_in filings after the first, up to fan_in << 9). */
    void merges_ran(int ret, size_t fan_in);
};

/* Runs job's remaining steps, each in a transaction of its own: step(tr,
 * job, bytes, &done_by_step) writes one, and fold(done_by_step, &job)
 * records it once its transaction committed (a step run again after a lost
 * lock conflict starts from the job as it was), until job->done or the
 * schedule stops merges (then 0, the job not done). A failed step's code is
 * returned, the job left as its last committed step left it. */
template <typename Job, typename Step>
int articledb_merge_run_steps(ArticleStore* store, ArticleMergeSchedule* schedule, Job* job,
                              int (*step)(articledb_transaction* tr, const Job& job, size_t bytes, Step* out),
                              void (*fold)(const Step& done_by_step, Job* job))
{
    struct Context {
        Job* job;
        Step step;
        size_t bytes;
        int (*write)(articledb_transaction*, const Job&, size_t, Step*);
    } context{job, {}, schedule->step_bytes, step};
    while (!job->done && !schedule->stopped) {
        const int ret = articledb_transaction_run(
            store,
            [](articledb_transaction* tr, void* c) {
                Context* context = static_cast<Context*>(c);
                return context->write(tr, *context->job, context->bytes, &context->step);
            },
            &context);
        if (ret != 0)
            return ret;
        fold(context.step, job);
        schedule->step_committed();
    }
    return 0;
}

/* Deletes the records of merged segments in transactions of its own, until
 * none is left: delete_some(tr, &done) deletes a bounded number of bytes of
 * them inside tr, setting done when it found none; each transaction takes
 * the writer's turn, so that others write between them, and sync(store) runs
 * after each one that gave pages back. 0 or a code. */
int articledb_merge_collect_garbage(ArticleStore* store, int (*delete_some)(articledb_transaction* tr, bool* done),
                                    int (*sync)(ArticleStore* store));

/* Runs run_merges(store) unless schedule still waits after failed merges;
 * a failure is reported on the message channel, naming the segments (e.g.
 * "posting") and what the wait counts (e.g. "flushes"). The result of
 * run_merges. */
int articledb_merge_when_due(ArticleStore* store, ArticleMergeSchedule* schedule, size_t fan_in,
                             int (*run_merges)(ArticleStore* store), const char* segments, const char* waits);

#endif
