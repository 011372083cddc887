/* varnu/lorvi.h: the public interface of the Basque full-text search library.
 * A host program creates one Lorvi instance over an index directory, indexes
 * documents into it, and iterates over the URLs that match a query. */
#ifndef VARNU_LORVI_H
#define VARNU_LORVI_H

#include "status.h" /* LORVI_EXPORT, and the named result codes */

namespace varnu {
namespace lorvi {

/* The URLs of the documents that match one query, in indexing order.
 * The virtual operations keep this order: next, close, destructor. */
class LORVI_EXPORT ResultIterator {
public:
    ResultIterator() = default;
    ResultIterator(const ResultIterator&) = default;
    ResultIterator& operator=(const ResultIterator&) = default;

    /* The URL of the next matching document, or null when there are no more.
     * The text lives in the iterator's own buffer and stays valid only until
     * the next call of next() or close() on this iterator, or its deletion.
     * After the first null every further call returns null. */
    virtual const char* next() = 0;

    /* Releases the iterator's cursors and its hold on the index. Idempotent. */
    virtual void close() = 0;

    /* Closes first, then frees the iterator. */
    virtual ~ResultIterator();

    /* 0 when the query was read and is being answered (also once the results
     * are exhausted or the iterator is closed); 2 when it was not answered:
     * it is malformed or passed a bound, and next() returns null at once. */
    int status() const;

    /* The named code behind status() (varnu/status.h): LORVI_OK,
     * LORVI_ERROR_QUERY_SYNTAX, LORVI_ERROR_LIMIT, or LORVI_ERROR_ARGUMENT
     * for a null query. */
    int errorCode() const;

    /* An English message saying what is wrong with the query; "" when
     * status() is 0. Valid as long as the iterator. */
    const char* errorMessage() const;
};

/* One open index. The virtual operations keep this order: destructor,
 * error, index, lookup, close. */
class LORVI_EXPORT Lorvi {
public:
    Lorvi() = default;
    Lorvi(const Lorvi&) = default;
    Lorvi& operator=(const Lorvi&) = default;

    /* Closes first, then frees the instance. Iterators made from it stay usable. */
    virtual ~Lorvi();

    /* 0: open and ready. 1: the index opened but the transducer failed to load.
     * 2: the index could be neither created nor opened. A closed instance
     * answers the status it had when it was closed. */
    virtual int error() = 0;

    /* Indexes one document. url names it (a later document with the same URL
     * replaces it; an empty one is refused with LORVI_ERROR_ARGUMENT), text
     * is its NUL-terminated UTF-8 content, mime is
     * "text/plain" or "text/html" (parameters after the type are ignored).
     * Returns 0 on success, 2 on any failure; the instance stays open.
     * Exhaust or close every iterator of this index before calling it. */
    virtual int index(const char* url, const char* text, const char* mime) = 0;

    /* A new iterator over the URLs of the documents that match query. Plain
     * words must all be held, each by some form with the same lemma; the query
     * may also use OR, AND, NOT, -word, "phrases", prefix* and parentheses
     * (see the README's query syntax). The query is read forgivingly, as a
     * search box reads it: an unbalanced quote or parenthesis closes at the
     * end, an operator without operand is a blank, and a query without words
     * matches nothing; only a query past a bound (16 KiB, 256 words) gives an
     * iterator whose status() is 2. Null when the instance is closed. The
     * caller deletes the iterator. */
    virtual ResultIterator* lookup(const char* query) = 0;

    /* lookup() with flags: LOOKUP_STRICT refuses a malformed query, with an
     * iterator whose status() is 2 and whose errorMessage() names the place
     * as a position in characters. Not virtual: programs built against the
     * classes without it keep working. */
    enum LookupFlag : unsigned { LOOKUP_FORGIVING = 0, LOOKUP_STRICT = 1 };
    ResultIterator* lookup(const char* query, unsigned flags);

    /* Gives up this instance's hold on the index. Idempotent. */
    virtual void close() = 0;

    /* Why the last call failed: the named code (varnu/status.h) of the
     * failure of opening, or of the last index() or lookup() (LORVI_OK when
     * it succeeded), and an English message saying what happened ("" with
     * LORVI_OK). The message stays valid until the next call on this
     * instance. Only for instances made by this library. */
    int errorCode();
    const char* errorMessage();

    /* Removes the document with this URL and everything filed for it, as one
     * transaction: a query made afterwards does not find it. LORVI_OK when
     * it was removed, LORVI_ERROR_NOT_FOUND when no document has the URL,
     * LORVI_ERROR_ARGUMENT for a null URL, LORVI_ERROR_CLOSED, or the store's
     * failure (LORVI_ERROR_STORE, LORVI_ERROR_NO_SPACE, ...), which leaves
     * the document in place. Not virtual: programs built against the
     * classes without it keep working. */
    int remove(const char* url);

    /* Batches: many documents filed in one transaction, much faster than
     * one at a time. After beginBatch, index() and remove() go into the
     * batch, and index() returns once the document is prepared, while the
     * batch files the one before on another thread; a failure to file it is
     * returned by a later index() or by commitBatch(). commitBatch() makes
     * the whole batch durable as index() makes one document; a batch that
     * is aborted, fails, or is cut short by the death of the process leaves
     * nothing of itself in the index. Meanwhile the batch holds the index's
     * writer turn: other writers wait for it, queries read the index as it
     * was before the batch. One batch at a time per instance.
     * beginBatch: LORVI_OK, LORVI_ERROR_BUSY when this instance has a batch
     * open already (batches of other instances and processes are waited
     * for), LORVI_ERROR_CLOSED, LORVI_ERROR_READ_ONLY, or the store's
     * failure. commitBatch: LORVI_OK, LORVI_ERROR_ARGUMENT when no batch is
     * open, or the failure that undid the batch. abortBatch: LORVI_OK, or
     * LORVI_ERROR_ARGUMENT when no batch is open. A failure leaves its reason
     * in errorCode() and errorMessage() of an open instance. Deleting or
     * closing the instance aborts an open batch. Not virtual, as remove(). */
    int beginBatch();
    int commitBatch();
    int abortBatch();

    /* kind must be 0 (anything else returns null and touches nothing).
     * Returns a new instance over directory, created with mode 0700 when it
     * does not exist; also when opening failed, so ask error(). The caller
     * owns the instance and deletes it. */
    static Lorvi* createInstance(int kind, const char* directory);

    /* The same as createInstance(0, directory). */
    static Lorvi* createInstance(const char* directory);
};

/* A batch over the life of a scope: begun by the constructor (see status()),
 * aborted by the destructor unless commit() was called. */
class IndexBatch {
public:
    explicit IndexBatch(Lorvi& index) : index_(index), status_(index.beginBatch()) {}
    ~IndexBatch()
    {
        if (status_ == LORVI_OK && !ended_)
            index_.abortBatch();
    }
    IndexBatch(const IndexBatch&) = delete;
    IndexBatch& operator=(const IndexBatch&) = delete;

    /* What beginBatch returned. */
    int status() const { return status_; }

    /* commitBatch; the batch is over whatever it returns. */
    int commit()
    {
        ended_ = true;
        return status_ == LORVI_OK ? index_.commitBatch() : status_;
    }

private:
    Lorvi& index_;
    int status_;
    bool ended_ = false;
};

} // namespace lorvi
} // namespace varnu

#endif
