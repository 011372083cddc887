/* lorvi_batch.cc: batches of documents (Lorvi::beginBatch and the rest). The
 * caller's thread prepares each document (HTML, words, lemma keys, the
 * compressed text) while a filing thread writes the one before into the
 * batch's transaction, so that the text work and the store's work overlap. */
#include "lorvi_batch.h"

#include "lorvi_impl.h"
#include "store/articledb_error.h"

#include <cstring>

namespace varnu {
namespace lorvi {

namespace {

/* Documents prepared ahead of the filing thread: enough that the caller
 * seldom waits for it, few enough to bound memory (some tens of MB). */
constexpr size_t kQueuedDocuments = 512;

} // namespace

BatchPipeline::BatchPipeline(ArticleBatch* batch, ArticleFiledForms* filed_forms)
    : batch_(batch), filed_forms_(filed_forms), filer_([this] { file_queued(); })
{
}

BatchPipeline::~BatchPipeline()
{
    // Stopping comes first because the filing thread uses batch_ until it is joined. That thread
    // leaves only when the queue is empty, so documents still queued are filed and then undone by
    // the abort.
    stop_filing();
    articledb_batch_abort(batch_);
}

void BatchPipeline::stop_filing()
{
    {
        // Set under the mutex so that the filing thread cannot miss the change between testing its
        // condition and going to sleep.
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    // After a commit the destructor comes through here a second time, and the thread is then no
    // longer joinable.
    if (filer_.joinable())
        filer_.join();
}

void BatchPipeline::file_queued()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Closing does not cut the queue short: with three entries left when closing_ is set, the
        // wait lets all three through, and only the fourth pass finds the queue empty and returns.
        changed_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        if (queue_.empty())
            return; /* closing, with everything filed */
        Work work = std::move(queue_.front());
        queue_.pop_front();
        const bool failed = failure_ != 0;
        // The store is written without the lock, so the caller can go on queueing meanwhile.
        // Reading failure_ unlocked below works because only this thread changes it.
        lock.unlock();
        int ret = 0;
        if (failed) {
            ret = failure_; /* the batch is lost: the rest is only drained */
        } else if (work.document != nullptr) {
            ret = articledb_batch_index(batch_, work.document.get(), articledb_util_next_word, filed_forms_);
        } else {
            ret = articledb_batch_remove(batch_, work.url.data(), static_cast<u_int32_t>(work.url.size()),
                                         articledb_util_next_word);
        }
        lock.lock();
        // A removal's result goes to the caller waiting in remove() and not into failure_, so a
        // URL that is absent does not undo the batch.
        if (work.document == nullptr) {
            removal_result_ = ret;
            removal_done_ = true;
        } else if (ret != 0 && failure_ == 0) {
            failure_ = ret;
            failed_url_ = work.document->url;
        }
        // One condition variable serves a caller waiting for room, a caller waiting for a removal
        // and this thread, hence notify_all.
        changed_.notify_all();
    }
}

int BatchPipeline::failure(std::string* url)
{
    // Zero means only that nothing has failed so far, as queued documents may still fail; *url is
    // then set empty.
    std::lock_guard<std::mutex> lock(mutex_);
    if (url != nullptr)
        *url = failed_url_;
    return failure_;
}

int BatchPipeline::submit(std::unique_ptr<ArticlePrepared> document)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // A failure ends the wait too. Returning 0 means queued, not filed: a later error shows up in
    // the next submit, in failure() or in commit.
    changed_.wait(lock, [this] { return queue_.size() < kQueuedDocuments || failure_ != 0; });
    if (failure_ != 0)
        return failure_;
    queue_.push_back(Work{std::move(document), {}});
    changed_.notify_all();
    return 0;
}

int BatchPipeline::remove(const char* url)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (failure_ != 0)
        return failure_;
    // Cleared before the entry is queued, or an earlier removal's result would be taken for this
    // one. The single flag allows one removal at a time. If a document ahead in the queue fails,
    // the drain still sets the flag, so the wait ends with that failure.
    removal_done_ = false;
    queue_.push_back(Work{nullptr, url});
    changed_.notify_all();
    changed_.wait(lock, [this] { return removal_done_; });
    return removal_result_;
}

int BatchPipeline::commit(ArticleFiledForms* filed_forms)
{
    // Everything queued must be in the transaction, and the thread gone, before the commit ends
    // it.
    stop_filing();
    ArticleBatch* batch = batch_;
    batch_ = nullptr;
    /* What earlier batches left pending: its segment was made meanwhile.
     * A failure fails the batch; a failed batch is aborted by the commit,
     * which returns its failure. */
    articledb_batch_file_pending(batch, articledb_util_next_word);
    return articledb_batch_commit(batch, filed_forms);
}

namespace {

LorviImpl* implementation(Lorvi* index)
{
    return dynamic_cast<LorviImpl*>(index);
}

} // namespace

int Lorvi::beginBatch()
{
    LorviImpl* impl = implementation(this);
    SharedIndex* shared = impl != nullptr ? impl->sharedIndex() : nullptr;
    if (shared == nullptr || shared->store == nullptr)
        return LORVI_ERROR_CLOSED;
    lorvi_error_clear(&shared->last_error);
    articledb_error_forget();
    if (shared->batch != nullptr) {
        lorvi_error_set(&shared->last_error, LORVI_ERROR_BUSY,
                        "cannot begin a batch: this instance has one open already (commit or abort it "
                        "first); a batch of another instance or process is waited for, not refused");
        return LORVI_ERROR_BUSY;
    }
    // This may replace shared->store with a writable one, so the batch has to begin on the store
    // read afterwards. It succeeds only while no iterator holds a reference.
    if (articledb_is_read_only(shared->store)) {
        if (int refusal = shared->reopen_for_room(); refusal != 0) {
            articledb_error_describe(&shared->last_error, refusal, "cannot begin a batch");
            return shared->last_error.code;
        }
    }
    ArticleBatch* batch = nullptr;
    int ret = articledb_batch_begin(shared->store, &batch);
    if (ret != 0) {
        articledb_error_describe(&shared->last_error, ret, "cannot begin a batch");
        return shared->last_error.code;
    }
    shared->batch = std::make_unique<BatchPipeline>(batch, shared->filed_forms);
    return LORVI_OK;
}

int Lorvi::commitBatch()
{
    LorviImpl* impl = implementation(this);
    SharedIndex* shared = impl != nullptr ? impl->sharedIndex() : nullptr;
    if (shared == nullptr)
        return LORVI_ERROR_ARGUMENT;
    lorvi_error_clear(&shared->last_error);
    articledb_error_forget();
    if (shared->batch == nullptr) {
        lorvi_error_set(&shared->last_error, LORVI_ERROR_ARGUMENT,
                        "cannot commit: no batch is open on this instance (begin one first)");
        return LORVI_ERROR_ARGUMENT;
    }
    std::string failed_url;
    shared->batch->failure(&failed_url);
    // Taken out of shared first, so that the instance has no open batch whatever the commit
    // returns, and a new one can begin.
    std::unique_ptr<BatchPipeline> batch = std::move(shared->batch);
    int ret = batch->commit(shared->filed_forms);
    batch.reset();
    if (ret == 0)
        return LORVI_OK;
    if (!failed_url.empty())
        articledb_error_describe(&shared->last_error, ret, "the batch was undone: cannot index '%s'",
                                 failed_url.c_str());
    else
        articledb_error_describe(&shared->last_error, ret, "the batch could not be committed and was undone");
    return shared->last_error.code;
}

int Lorvi::abortBatch()
{
    LorviImpl* impl = implementation(this);
    SharedIndex* shared = impl != nullptr ? impl->sharedIndex() : nullptr;
    if (shared == nullptr)
        return LORVI_ERROR_ARGUMENT;
    lorvi_error_clear(&shared->last_error);
    if (shared->batch == nullptr)
        return lorvi_error_set(&shared->last_error, LORVI_ERROR_ARGUMENT,
                               "cannot abort: no batch is open on this instance");
    // Destroying the pipeline does the abort, and blocks until the filing thread has worked
    // through its queue.
    shared->batch.reset();
    return LORVI_OK;
}

} // namespace lorvi
} // namespace varnu
