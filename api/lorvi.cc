/* lorvi.cc: the class layer. createInstance builds the instance's SharedIndex
 * (store, then the lemmatizer over the embedded transducer, read in place); index and lookup run the store module and the query generators
 * over it; the reference count keeps the index open for live iterators. */
#include "lorvi_impl.h"

#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store/articledb_error.h"
#include "store/articledb_io.h"
#include "varnu/operations.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace varnu {
namespace lorvi {

Lorvi::~Lorvi() = default;
ResultIterator::~ResultIterator() = default;

namespace {

bool is_directory(const char* path);

/* Whether directory exists, holds no database file, and holds files that no
 * index keeps beside it (its lock, log, region and tuning files). */
bool holds_other_files(const char* directory)
{
    GDir* dir = g_dir_open(directory, 0, nullptr);
    if (dir == nullptr)
        return false;
    bool others = false;
    bool index_file = false;
    while (const char* name = g_dir_read_name(dir)) {
        if (std::strcmp(name, "lorvi.index") == 0) {
            index_file = true;
            break;
        }
        const bool own = std::strcmp(name, ARTICLEDB_LOCK_FILE) == 0 || std::strcmp(name, "DB_CONFIG") == 0 ||
                         g_str_has_prefix(name, "log.") || g_str_has_prefix(name, "__db.");
        others = others || !own;
    }
    g_dir_close(dir);
    return others && !index_file;
}

/* Opens the store in directory: a first attempt creates it (and fails at once
 * when the directory exists), a second opens what is there. */
ArticleStore* open_store(const char* directory, unsigned options, int* status)
{
    const unsigned store_options = (options & LORVI_OPEN_DURABLE) != 0 ? static_cast<unsigned>(ARTICLEDB_OPEN_DURABLE) : 0u;
    if ((options & LORVI_OPEN_CREATE_IN_EXISTING) == 0 && holds_other_files(directory)) {
        *status = ARTICLEDB_NOT_AN_INDEX;
        return nullptr;
    }
    const gboolean attempts[] = {TRUE, FALSE};
    for (gboolean create_new : attempts) {
        ArticleStore* store = articledb_store_new();
        if (store == nullptr) {
            *status = ENOMEM;
            continue;
        }
        *status = articledb_create_with_options(store, directory, create_new, store_options);
        if (*status == 0)
            return store;
        articledb_close(store);
        /* Only a directory that exists is worth opening: otherwise the
         * reason it could not be made (no right to write the parent, no
         * parent) is the answer. */
        if (create_new && *status == ARTICLEDB_CANNOT_CREATE_DIRECTORY && !is_directory(directory)) {
            if (g_mkdir(directory, 0700) != 0) {
                *status = errno;
                break;
            }
            articledb_io_sync_parent_directory(directory);
        }
    }
    return nullptr;
}

ArticleStore* open_read_only_store(const char* directory, int* status)
{
    ArticleStore* store = articledb_store_new();
    if (store == nullptr) {
        *status = ENOMEM;
        return nullptr;
    }
    *status = articledb_open_read_only(store, directory);
    if (*status == 0)
        return store;
    articledb_close(store);
    return nullptr;
}

/* Whether a failure to open for writing comes from what the account may do,
 * so that opening read-only may still succeed. */
bool lacks_write_permission(int code)
{
    return code == EACCES || code == EPERM || code == EROFS;
}

/* Whether a failure to open for writing comes from a full file system: the
 * index can still be read, without writing anything there. */
bool lacks_room(int code)
{
#ifdef EDQUOT
    if (code == EDQUOT)
        return true;
#endif
    return code == ENOSPC;
}

/* What writes through a store opened read-only after opening to write failed
 * with code must answer: which right or what room is missing. */
int write_refusal_for(const char* directory, int code)
{
    if (lacks_room(code))
        return ENOSPC;
    if (code == EROFS)
        return EROFS;
    if (access(directory, W_OK) != 0)
        return ARTICLEDB_NO_WRITE_DIRECTORY;
    return ARTICLEDB_NO_WRITE_FILES;
}

bool is_directory(const char* path)
{
    struct stat info;
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

/* Whether mime names a type the library indexes: text/plain or text/html,
 * in any case, parameters after the type allowed. */
bool supported_mime(const char* mime)
{
    return mime != nullptr &&
           (g_ascii_strncasecmp(mime, "text/plain", 10) == 0 || g_ascii_strncasecmp(mime, "text/html", 9) == 0);
}

void free_table_text(GHashTable* properties)
{
    g_free(g_hash_table_lookup(properties, "_txt"));
    g_hash_table_destroy(properties);
}

} // namespace

/* ---- SharedIndex ---- */

SharedIndex::SharedIndex(const char* directory_, unsigned options_) : directory(g_strdup(directory_)), options(options_)
{
    articledb_error_forget();
    if (directory == nullptr) {
        open_status = EINVAL;
        lorvi_error_set(&last_error, LORVI_ERROR_ARGUMENT, "no index directory was given");
    } else if ((options & LORVI_OPEN_READ_ONLY) != 0) {
        store = open_read_only_store(directory, &open_status);
    } else {
        store = open_store(directory, options, &open_status);
        if (store == nullptr && (lacks_write_permission(open_status) || lacks_room(open_status)) &&
            is_directory(directory)) {
            /* An account that may only read the index can still search it,
             * and so can anybody while the disk is too full to make the
             * shared regions of a writer. */
            int read_only_status = 0;
            store = open_read_only_store(directory, &read_only_status);
            if (store != nullptr)
                store->write_refusal = write_refusal_for(directory, open_status);
            if (store != nullptr || read_only_status == ARTICLEDB_WRITER_PRESENT ||
                read_only_status == ARTICLEDB_NEEDS_RECOVERY)
                open_status = read_only_status;
        }
    }
    if (store == nullptr && directory != nullptr && lacks_write_permission(open_status) && !is_directory(directory))
        lorvi_error_set(&last_error, LORVI_ERROR_PERMISSION,
                        "cannot create the index directory '%s': this account may not write the directory that "
                        "would hold it", directory);
    else if (store == nullptr && directory != nullptr)
        articledb_error_describe(&last_error, open_status, "cannot open the index in '%s'", directory);
    /* The transducer is read where it lies in the library: nothing to write
     * or parse, so a process that answers one query starts at once. */
    if (store != nullptr) {
        lemmatizer_create_embedded(&lemmatizer);
        if (lemmatizer == nullptr)
            lorvi_error_set(&last_error, LORVI_ERROR_LEMMATIZER,
                            "the lemmatizer could not be loaded: the transducer the library carries is damaged");
    }
    if (lemmatizer != nullptr && !articledb_is_read_only(store))
        refile_lemma_links();
    filed_forms = articledb_filed_forms_new();
    lemma_cache = articledb_lemma_cache_new();
}

void SharedIndex::refile_lemma_links()
{
    /* Links filed by another lemmatizer would hide forms whose key has
     * changed: file them again first. */
    unsigned char identity[LEMMATIZER_IDENTITY_SIZE];
    lemmatizer_identity(identity);
    int ret = articledb_refile_lemmas(store, articledb_util_next_word, lemmatizer_index_lemmas, lemmatizer, identity,
                                      sizeof identity, nullptr);
    if (ret != 0) {
        open_status = 2;
        articledb_error_describe(&last_error, ret, "cannot file the index's lemma links again in '%s'", directory);
    }
}

int SharedIndex::reopen_for_room()
{
    const int refusal = articledb_write_refusal(store);
    if (refusal != ENOSPC || (options & LORVI_OPEN_READ_ONLY) != 0 || reference_count != 1 || batch != nullptr)
        return refusal;
    int ret = 0;
    ArticleStore* writable = open_store(directory, options, &ret);
    if (writable == nullptr)
        return lacks_room(ret) ? ENOSPC : refusal;
    articledb_close(store);
    store = writable;
    if (lemmatizer != nullptr)
        refile_lemma_links();
    return 0;
}

int SharedIndex::reopen()
{
    if (reference_count != 1 || directory == nullptr || articledb_is_read_only(store) || batch != nullptr)
        return DB_RUNRECOVERY;
    if (store != nullptr)
        articledb_close(store);
    int ret = 0;
    store = open_store(directory, options, &ret);
    return store != nullptr ? 0 : ret;
}

SharedIndex::~SharedIndex()
{
    g_free(directory);
    batch.reset();
    if (store != nullptr) {
        /* Keys held here would otherwise be walked again from the stored
         * texts by the next writer; a failure leaves them to it. */
        if (articledb_trigrams_pending_here(store))
            articledb_trigrams_flush(store, articledb_util_next_word);
        /* Likewise the recent postings this instance filed go into a
         * segment, so that readers read one list for them. */
        if (articledb_postings_recent_here(store))
            articledb_postings_flush(store);
        articledb_close(store);
    }
    if (lemmatizer != nullptr)
        lemmatizer_free(lemmatizer);
    articledb_filed_forms_free(filed_forms);
    articledb_lemma_cache_free(lemma_cache);
    articledb_rank_table_free(rank_table);
}

int SharedIndex::status() const
{
    if (store == nullptr)
        return 2;
    if (open_status != 0)
        return open_status;
    if (lemmatizer == nullptr)
        return 1;
    return 0;
}

void SharedIndex::release()
{
    if (--reference_count <= 0)
        delete this;
}

varnu_generator* SharedIndex::wordGenerator(DB_TXN* reads, const char* word, int length)
{
    GList* lemmas = lemmatizer_lemmas(lemmatizer, word, length);
    const char* key = word;
    u_int32_t key_length = static_cast<u_int32_t>(length);
    if (lemmas != nullptr) {
        key = static_cast<const char*>(lemmas->data);
        key_length = static_cast<u_int32_t>(std::strlen(key));
    }
    varnu_generator* generator = articledb_word_generator(store, reads, key, key_length);
    lemmatizer_free_lemmas(lemmas);
    return generator;
}

varnu_generator* SharedIndex::queryGenerator(DB_TXN* reads, const char* query)
{
    varnu_query_node* root = varnu_query_read(query, VARNU_QUERY_FORGIVING, nullptr);
    if (root == nullptr)
        return nullptr;
    varnu_generator* generator = lorvi_query_generator(this, reads, root, nullptr);
    varnu_query_free(root);
    return generator;
}

ResultIterator* SharedIndex::lookup(const char* query, unsigned read_flags)
{
    /* The iterator reads the snapshot taken now, for as long as it lives. A
     * snapshot that cannot be had gives no results, like an unreadable word;
     * a query that cannot be read gives an iterator that says why. */
    lorvi_error_clear(&last_error);
    articledb_error_forget();
    varnu_query_node* root = varnu_query_read(query, read_flags, &last_error);
    if (root == nullptr)
        return refused_lookup(last_error);
    if (store == nullptr && reopen() != 0) {
        varnu_query_free(root);
        lorvi_error_set(&last_error, LORVI_ERROR_STORE,
                        "cannot search the index: it failed and could not be opened again");
        return refused_lookup(last_error);
    }
    /* A read-only store is read only while no writer has the index open. */
    int ret = articledb_read_only_enter(store);
    if (ret != 0) {
        varnu_query_free(root);
        articledb_error_describe(&last_error, ret, "cannot search the index");
        return refused_lookup(last_error);
    }
    const bool read_only = articledb_is_read_only(store);
    DB_TXN* reads = nullptr;
    varnu_generator* generator = nullptr;
    if ((ret = articledb_read_begin(store, &reads)) == 0) {
        generator = lorvi_query_generator(this, reads, root, &last_error);
        if (generator == nullptr) {
            articledb_read_end(reads);
            reads = nullptr;
        }
    } else {
        articledb_error_describe(&last_error, ret, "cannot search the index");
    }
    varnu_query_free(root);
    if (generator == nullptr && read_only)
        articledb_read_only_leave(store);
    auto* results = new ResultIteratorImpl(generator, reads, this, generator != nullptr && read_only);
    results->query_error = last_error;
    return results;
}

ResultIterator* SharedIndex::refused_lookup(const lorvi_error& why)
{
    auto* results = new ResultIteratorImpl(nullptr, nullptr, this);
    results->query_error = why;
    return results;
}

/* ---- LorviImpl ---- */

LorviImpl::LorviImpl(const char* directory, unsigned options)
{
    shared = new SharedIndex(directory, options);
    shared->reference_count = 1;
    if (shared->status() != 0)
        close();
}

const lorvi_error& LorviImpl::lastError() const
{
    return shared == nullptr ? saved_error : shared->last_error;
}

LorviImpl::~LorviImpl()
{
    close();
}

int LorviImpl::error()
{
    return shared == nullptr ? saved_status : shared->status();
}

void LorviImpl::close()
{
    if (shared == nullptr)
        return;
    saved_status = shared->status();
    saved_error = shared->last_error;
    shared->batch.reset(); /* a batch still open is undone */
    shared->release();
    shared = nullptr;
}

int LorviImpl::index(const char* url, const char* text, const char* mime)
{
    return indexWith(url, text, mime, nullptr);
}

int LorviImpl::indexWith(const char* url, const char* text, const char* mime, const DocumentProperties* given,
                         const char* file_state)
{
    if (shared == nullptr) {
        /* An instance that never opened keeps the reason it did not. */
        if (saved_status == 0 || saved_error.code == LORVI_OK)
            lorvi_error_set(&saved_error, LORVI_ERROR_CLOSED, "the index instance is closed");
        return 2;
    }
    lorvi_error* failure = &shared->last_error;
    lorvi_error_clear(failure);
    articledb_error_forget();
    if (shared->store == nullptr) {
        /* The store failed and could not be opened again: try once more. */
        int ret = shared->reopen();
        if (ret != 0) {
            articledb_error_describe(failure, ret, "cannot index '%s': the index could not be opened again",
                                     url == nullptr ? "" : url);
            return 2;
        }
    }
    if (text == nullptr || url == nullptr) {
        lorvi_error_set(failure, LORVI_ERROR_ARGUMENT, "the document's %s is missing (null)",
                        url == nullptr ? "URL" : "text");
        return 2;
    }
    if (url[0] == '\0') {
        /* Results name documents by their URL alone: one without any could be
         * found but never told apart, replaced or removed. */
        lorvi_error_set(failure, LORVI_ERROR_ARGUMENT, "the document's URL is empty: every document needs one");
        return 2;
    }
    if (!supported_mime(mime)) {
        lorvi_error_set(failure, LORVI_ERROR_UNSUPPORTED_MIME,
                        "cannot index '%s': the MIME type '%s' is not supported (text/plain or text/html)", url,
                        mime == nullptr ? "(none)" : mime);
        return 2;
    }
    if (articledb_is_read_only(shared->store)) {
        if (int refusal = shared->reopen_for_room(); refusal != 0) {
            articledb_error_describe(failure, refusal, "cannot index '%s'", url);
            return 2;
        }
    }
    const size_t length = std::strlen(text);
    if (length >= static_cast<size_t>(G_MAXINT32)) {
        lorvi_error_set(failure, LORVI_ERROR_LIMIT, "cannot index '%s': the text is 2 GiB or longer", url);
        return 2;
    }

    if (given != nullptr && !lorvi_document_properties_valid(*given, url, failure))
        return 2;
    const char* source_value = given != nullptr && given->source != nullptr ? given->source : "";
    const char* date_value = given != nullptr && given->date != nullptr ? given->date : "";
    GHashTable* properties = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(properties, const_cast<char*>("_url"), const_cast<char*>(url));
    g_hash_table_insert(properties, const_cast<char*>("source"), const_cast<char*>(source_value));
    g_hash_table_insert(properties, const_cast<char*>("date"), const_cast<char*>(date_value));
    g_hash_table_insert(properties, const_cast<char*>("lang"), const_cast<char*>("eu"));
    g_hash_table_insert(properties, const_cast<char*>("mime"), const_cast<char*>(mime));
    if (file_state != nullptr)
        g_hash_table_insert(properties, const_cast<char*>(LORVI_FILE_STATE_PROPERTY), const_cast<char*>(file_state));

    if (shared->batch != nullptr) {
        /* A document the batch failed to file earlier has undone it. */
        std::string failed_url;
        if (int failed = shared->batch->failure(&failed_url); failed != 0) {
            free_table_text(properties);
            articledb_error_describe(failure, failed, "the batch was undone: cannot index '%s'", failed_url.c_str());
            return 2;
        }
    }
    lorvi_error refusal{};
    articledb_util_word_source* source =
        articledb_prepare_text(properties, text, static_cast<gint32>(length), &refusal);
    if (source == nullptr) {
        free_table_text(properties);
        if (refusal.code != LORVI_OK)
            lorvi_error_set(failure, refusal.code, "cannot index '%s': %s", url, refusal.message);
        else
            lorvi_error_set(failure, LORVI_ERROR_NO_TEXT, "cannot index '%s': the document holds no text to index",
                            url);
        return 2;
    }
    /* The title comes back with search hits: the one given, else an HTML
     * page's own. */
    const std::string title = lorvi_document_title(given, properties);
    if (!title.empty())
        g_hash_table_insert(properties, const_cast<char*>("title"), const_cast<char*>(title.c_str()));
    /* Removal and rebuilding (lorvi_maintenance.cc) find a document's
     * postings again through this same word finder: the two must not differ.
     * Every form's lemma keys are looked up here, through the cache of
     * keys: the postings of its keys need them, filed or not. */
    auto prepared = std::make_unique<ArticlePrepared>();
    int ret = articledb_prepare_document(properties, articledb_util_next_word, source, lemmatizer_index_lemmas,
                                         shared->lemmatizer, prepared.get(), shared->lemma_cache);
    if (ret == 0 && shared->batch != nullptr)
        ret = shared->batch->submit(std::move(prepared));
    else if (ret == 0)
        ret = articledb_index_prepared(shared->store, prepared.get(), articledb_util_next_word, shared->filed_forms);
    if (ret == DB_RUNRECOVERY) {
        /* The engine gave up on the environment, after a failed write of
         * the disk for instance: the document is not stored. The store is
         * opened again, which recovers what was committed, so that the next
         * call finds it working once the disk is. */
        articledb_error_describe(failure, ret, "cannot index '%s'", url);
        const lorvi_error reason = *failure;
        shared->reopen();
        *failure = reason;
    }
    articledb_util_word_source_free(source);
    free_table_text(properties);
    if (ret != 0 && ret != DB_RUNRECOVERY)
        articledb_error_describe(failure, ret, "cannot index '%s'", url);
    return ret == 0 ? 0 : 2;
}

ResultIterator* LorviImpl::lookup(const char* query)
{
    return lookupWith(query, VARNU_QUERY_FORGIVING);
}

ResultIterator* LorviImpl::lookupWith(const char* query, unsigned read_flags)
{
    if (shared == nullptr) {
        if (saved_status == 0 || saved_error.code == LORVI_OK)
            lorvi_error_set(&saved_error, LORVI_ERROR_CLOSED, "the index instance is closed");
        return nullptr;
    }
    return shared->lookup(query, read_flags);
}

ResultIterator* Lorvi::lookup(const char* query, unsigned flags)
{
    auto* impl = dynamic_cast<LorviImpl*>(this);
    if (impl == nullptr)
        return lookup(query);
    return impl->lookupWith(query, (flags & LOOKUP_STRICT) != 0 ? VARNU_QUERY_STRICT : VARNU_QUERY_FORGIVING);
}

/* ---- ResultIteratorImpl ---- */

ResultIteratorImpl::ResultIteratorImpl(varnu_generator* generator_, DB_TXN* reads_, SharedIndex* shared_,
                                       bool holds_read_only_read_)
    : generator(generator_), reads(reads_), shared(shared_),
      buffer(static_cast<char*>(g_malloc(RESULT_BUFFER_SIZE))), buffer_capacity(RESULT_BUFFER_SIZE),
      holds_read_only_read(holds_read_only_read_)
{
    shared->reference_count += 1;
}

ResultIteratorImpl::~ResultIteratorImpl()
{
    close();
}

const char* ResultIteratorImpl::next()
{
    if (shared == nullptr || generator == nullptr)
        return nullptr;
    if (urls == nullptr && articledb_url_reader_open(shared->store, reads, &urls) != 0) {
        close(); /* an unreadable urldb gives no results */
        return nullptr;
    }
    void* value = nullptr;
    while (varnu_generator_next(generator, &value) == 1) {
        guint64 id;
        std::memcpy(&id, value, sizeof id);
        u_int32_t length = buffer_capacity;
        int ret = articledb_url_reader_get(urls, id, buffer, &length);
        if (ret == ARTICLEDB_RECORD_TOO_LARGE) {
            /* A long URL record is still a match: grow the buffer to its size.
             * The '|' that ends the URL becomes its terminator, so no byte
             * more is needed; records without one are skipped below. */
            buffer = static_cast<char*>(g_realloc(buffer, length));
            buffer_capacity = length;
            ret = articledb_url_reader_get(urls, id, buffer, &length);
        }
        if (ret != 0 || length == 0)
            continue; /* replaced document, or unreadable record: skip it */
        char* bar = static_cast<char*>(std::memchr(buffer, '|', length));
        if (bar == nullptr)
            continue;
        *bar = '\0';
        return buffer;
    }
    close();
    return nullptr;
}

void ResultIteratorImpl::close()
{
    if (shared == nullptr)
        return;
    if (generator != nullptr) {
        varnu_generator_free(generator); /* closes the cursors before their snapshot ends */
        generator = nullptr;
    }
    articledb_url_reader_close(urls);
    urls = nullptr;
    articledb_read_end(reads);
    reads = nullptr;
    if (holds_read_only_read) {
        articledb_read_only_leave(shared->store);
        holds_read_only_read = false;
    }
    shared->release();
    shared = nullptr;
    g_free(buffer);
    buffer = nullptr;
}

int ResultIterator::status() const
{
    return errorCode() == LORVI_OK ? 0 : 2;
}

int ResultIterator::errorCode() const
{
    const auto* results = dynamic_cast<const ResultIteratorImpl*>(this);
    return results != nullptr ? results->query_error.code : LORVI_OK;
}

const char* ResultIterator::errorMessage() const
{
    const auto* results = dynamic_cast<const ResultIteratorImpl*>(this);
    return results != nullptr ? results->query_error.message : "";
}

/* ---- Factory ---- */

Lorvi* Lorvi::createInstance(int kind, const char* directory)
{
    if (kind != 0)
        return nullptr;
    return new LorviImpl(directory, 0);
}

Lorvi* openIndex(const char* directory, unsigned options)
{
    return new LorviImpl(directory, options);
}

/* Only instances that createInstance or openIndex made may be asked (the
 * declaration says so): every one of them is a LorviImpl. */
int Lorvi::errorCode()
{
    return static_cast<LorviImpl*>(this)->lastError().code;
}

const char* Lorvi::errorMessage()
{
    return static_cast<LorviImpl*>(this)->lastError().message;
}

Lorvi* Lorvi::createInstance(const char* directory)
{
    return createInstance(0, directory);
}

} // namespace lorvi
} // namespace varnu
