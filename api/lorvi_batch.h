/* lorvi_batch.h: the open batch of one instance: a queue of prepared
 * documents and removals, and the thread that files them into the batch's
 * transaction (lorvi_batch.cc). */
#ifndef LORVI_BATCH_H
#define LORVI_BATCH_H

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "store/articledb.h"

namespace varnu {
namespace lorvi {

class BatchPipeline {
public:
    /* Takes ownership of batch (begun by articledb_batch_begin) and starts
     * the filing thread. filed_forms must not change until the pipeline
     * ends: the filing thread reads it, and so may the caller's. */
    BatchPipeline(ArticleBatch* batch, ArticleFiledForms* filed_forms);

    /* Stops the filing thread and aborts the batch unless it was committed. */
    ~BatchPipeline();

    BatchPipeline(const BatchPipeline&) = delete;
    BatchPipeline& operator=(const BatchPipeline&) = delete;

    /* Queues a prepared document, waiting while the queue is full. 0, or the
     * failure that lost the batch (the document is then dropped). */
    int submit(std::unique_ptr<ArticlePrepared> document);

    /* Removes the URL's document inside the batch, after everything queued,
     * and waits for it: 0, ARTICLEDB_KEY_ABSENT, or the failure. */
    int remove(const char* url);

    /* The first failure of filing, 0 while there is none; *url (may be null)
     * is the URL of the document that failed. */
    int failure(std::string* url);

    /* Files what is queued and commits (or aborts a failed batch): 0 or the
     * failure. The pipeline is over whatever it returns. */
    int commit(ArticleFiledForms* filed_forms);

private:
    struct Work {
        std::unique_ptr<ArticlePrepared> document; /* null: a removal of url */
        std::string url;
    };

    void file_queued();
    void stop_filing();

    ArticleBatch* batch_;
    ArticleFiledForms* filed_forms_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Work> queue_;
    bool closing_ = false;
    int failure_ = 0;
    std::string failed_url_;
    bool removal_done_ = false;
    int removal_result_ = 0;
    /* Last: started once every other member is made. */
    std::thread filer_;
};

} // namespace lorvi
} // namespace varnu

#endif
