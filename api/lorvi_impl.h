/* lorvi_impl.h: the hidden classes behind the public interface: the instance
 * (LorviImpl), the reference-counted state of one open index (SharedIndex)
 * shared by the instance and its iterators, and the result iterator. */
#ifndef LORVI_IMPL_H
#define LORVI_IMPL_H

#include "varnu/lorvi.h"
#include "varnu/search.h"

#include <string>

#include <memory>

#include "lorvi_batch.h"

#include "platform/lorvi_error.h"
#include "store/articledb.h"
#include "store/articledb_rank.h"
#include "lemmatizer/lemmatizer.h"
#include "query/varnu_generator.h"
#include "query/varnu_query.h"
#include "platform/lorvi_error.h"

namespace varnu {
namespace lorvi {

/* The open index: store and lemmatizer, held by the instance and by every
 * open iterator. The count is a plain integer: one thread at a time. */
class SharedIndex {
public:
    int reference_count = 0;
    ArticleStore* store = nullptr;
    int open_status = 0;
    Lemmatizer* lemmatizer = nullptr;
    /* Forms whose lemma links this index holds, to spare indexing the work. */
    ArticleFiledForms* filed_forms = nullptr;
    /* The ranking records that search() scores from, kept while the index
     * does not change (store/articledb_rank.h); made by the first search. */
    ArticleRankTable* rank_table = nullptr;
    /* The bulk read buffer of search(), kept between searches. */
    std::vector<char> search_buffer;
    /* The posting reader of search(), opened on each search's snapshot:
     * its record buffers are kept between searches. */
    std::unique_ptr<ArticlePostingsReader> postings_reader;
    /* Why the last operation through this index failed. */
    lorvi_error last_error = {};
    /* Lemma keys of forms met in batches, on the thread that prepares them. */
    ArticleLemmaCache* lemma_cache = nullptr;
    /* The open batch (Lorvi::beginBatch), or null. */
    std::unique_ptr<BatchPipeline> batch;
    /* What the store was opened from, to open it again. */
    char* directory = nullptr;
    unsigned options = 0;

    /* Opens or creates the index in directory, then loads the transducer;
     * options are lorvi_open_option values. */
    SharedIndex(const char* directory, unsigned options);

    /* 2 without a store, else open_status when non-zero, else 1 without a
     * lemmatizer, else 0. */
    int status() const;

    /* After the engine gave up on the environment (a failed disk write or a
     * process that died inside it): closes the store and opens it again,
     * which recovers it once no other process holds it. Only while this
     * instance is the store's sole holder (no iterator is open). 0 with a
     * store again, or the code of the failed open, the store then null and
     * tried again by the next call. */
    int reopen();
    /* For a store that opened read-only because the disk was full: opens
     * it to write instead, when there is room now. 0 when the store may be
     * written; otherwise the store code a write must fail with (see
     * articledb_write_refusal), and the read-only store stays. */
    int reopen_for_room();
    /* Files the lemma links again when the index was filed by another
     * lemmatizer; a failure sets open_status and last_error. */
    void refile_lemma_links();

    /* Drops one reference; the last one closes the store, frees the lemmatizer
     * and deletes this object. */
    void release();

    /* The generator of one query word's lemma key, reading in the read
     * transaction reads, or null when a cursor could not be opened. */
    varnu_generator* wordGenerator(DB_TXN* reads, const char* word, int length);

    /* The generator of the query's results; null when the query is malformed
     * or a word's generator could not be built. */
    varnu_generator* queryGenerator(DB_TXN* reads, const char* query);

    /* A new iterator over the query's results holding one more reference;
     * a query that cannot be read or answered gives an iterator whose
     * status() is 2 and whose errorMessage() says why. */
    ResultIterator* lookup(const char* query, unsigned read_flags);

private:
    /* An iterator with no results whose errorCode() and errorMessage() give why. */
    ResultIterator* refused_lookup(const lorvi_error& why);

    ~SharedIndex();
};

class LorviImpl final : public Lorvi {
public:
    LorviImpl(const char* directory, unsigned options);
    ~LorviImpl() override;
    int error() override;
    int index(const char* url, const char* text, const char* mime) override;
    /* index() with the properties of varnu/search.h (may be null), and the
     * state of the file it was read from when a folder's walk files it (see
     * lorvi_walk.cc; null otherwise). */
    int indexWith(const char* url, const char* text, const char* mime, const DocumentProperties* properties,
                  const char* file_state = nullptr);
    ResultIterator* lookup(const char* query) override;
    using Lorvi::lookup;
    /* lookup() reading the query as read_flags say (varnu_query_read). */
    ResultIterator* lookupWith(const char* query, unsigned read_flags);
    void close() override;

    /* The open index, or null once closed. */
    SharedIndex* sharedIndex() const { return shared; }
    /* The failure the last call reported (see Lorvi::errorCode). */
    const lorvi_error& lastError() const;

private:
    int saved_status = 0;
    SharedIndex* shared = nullptr;
    /* The last failure, kept here once the instance is closed. */
    lorvi_error saved_error = {};
};

enum { RESULT_BUFFER_SIZE = 512 };

/* The URL record property that holds, for a document a folder's walk filed,
 * the walk and the file's size, time and content hash (lorvi_walk.cc). */
#define LORVI_FILE_STATE_PROPERTY "file"

/* The most word forms a prefix may stand for; past it the query fails with
 * LORVI_ERROR_LIMIT rather than answer for only some of them. */
enum { LORVI_PREFIX_FORMS_MAXIMUM = 2000 };

/* The generator of a parsed query's results, reading in reads
 * (lorvi_query_eval.cc). Null when a read failed, or, with error set, when
 * the query passed a bound. */
varnu_generator* lorvi_query_generator(SharedIndex* shared, DB_TXN* reads, const varnu_query_node* root,
                                       lorvi_error* error);

/* Whether given properties may be filed (lorvi_search.cc): no value holds
 * the two characters '";' that end a property in the URL record, and a date
 * is empty or readable; otherwise failure says why. */
bool lorvi_document_properties_valid(const DocumentProperties& properties, const char* url, lorvi_error* failure);

/* The title to file with a prepared document: the given one, else the title
 * that the HTML extraction put at the start of the text ("_txt",
 * "_title_length"), with '";' made harmless; "" without. */
std::string lorvi_document_title(const DocumentProperties* given, GHashTable* properties);

class ResultIteratorImpl final : public ResultIterator {
public:
    /* Takes ownership of generator (may be null), of the read transaction
     * its cursors read in (null with no generator), and one reference on
     * shared. */
    ResultIteratorImpl(varnu_generator* generator, DB_TXN* reads, SharedIndex* shared,
                       bool holds_read_only_read = false);
    const char* next() override;
    void close() override;
    ~ResultIteratorImpl() override;

    /* Why the query was not answered; LORVI_OK when it was. Kept after close. */
    lorvi_error query_error{};

private:
    varnu_generator* generator;
    DB_TXN* reads;
    /* Reads every URL record of the results; opened by the first next(). */
    ArticleUrlReader* urls = nullptr;
    SharedIndex* shared;
    char* buffer;
    u_int32_t buffer_capacity;
    /* A read of a read-only store is in progress until close. */
    bool holds_read_only_read;
};

} // namespace lorvi
} // namespace varnu

#endif
