/* lorvi.cc: the class layer. createInstance builds the instance's SharedIndex
 * (store, then the lemmatizer over the embedded transducer); index and lookup run the store module and the query generators
 * over it; the reference count keeps the index open for live iterators. */
#include "lorvi_impl.h"


#include <cerrno>
#include <cstdio>
#include <cstring>

namespace varnu {
namespace lorvi {

Lorvi::~Lorvi() = default;
ResultIterator::~ResultIterator() = default;

namespace {

/* Opens the store in directory: a first attempt creates it (and fails at once
 * when the directory exists), a second opens what is there. */
ArticleStore* open_store(const char* directory, int* status)
{
    const gboolean attempts[] = {TRUE, FALSE};
    for (gboolean create_new : attempts) {
        ArticleStore* store = articledb_store_new();
        if (store == nullptr) {
            *status = ENOMEM;
            continue;
        }
        *status = articledb_create(store, directory, create_new);
        if (*status == 0)
            return store;
        articledb_close(store);
    }
    return nullptr;
}

void free_table_text(GHashTable* properties)
{
    g_free(g_hash_table_lookup(properties, "_txt"));
    g_hash_table_destroy(properties);
}

} // namespace

/* ---- SharedIndex ---- */

SharedIndex::SharedIndex(const char* directory)
{
    if (directory != nullptr) {
        this->directory = directory;
        store = open_store(directory, &open_status);
    }
    else
        open_status = EINVAL;
    /* The transducer goes to a file named "fst_" plus six random characters
     * in the temporary directory, which is gone again once it is loaded. */
    if (store != nullptr)
        lemmatizer_create_embedded(&lemmatizer, "fst_");
    if (lemmatizer != nullptr) {
        /* Links filed by another lemmatizer would hide forms whose key has
         * changed: file them again first. */
        unsigned char identity[LEMMATIZER_IDENTITY_SIZE];
        lemmatizer_identity(identity);
        if (articledb_refile_lemmas(store, lemmatizer_index_lemmas, lemmatizer, identity, sizeof identity,
                                    nullptr) != 0)
            open_status = 2;
    }
    filed_forms = articledb_filed_forms_new();
}

SharedIndex::~SharedIndex()
{
    if (store != nullptr)
        articledb_close(store);
    if (lemmatizer != nullptr)
        lemmatizer_free(lemmatizer);
    articledb_filed_forms_free(filed_forms);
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
    varnu_query_node* root = varnu_query_parse(query, nullptr);
    if (root == nullptr)
        return nullptr;
    varnu_generator* generator = lorvi_query_generator(this, reads, root, nullptr);
    varnu_query_free(root);
    return generator;
}

ResultIterator* SharedIndex::lookup(const char* query)
{
    /* The iterator reads the snapshot taken now, for as long as it lives. A
     * snapshot that cannot be had gives no results, like an unreadable word. */
    lorvi_error error{};
    varnu_query_node* root = varnu_query_parse(query, &error);
    DB_TXN* reads = nullptr;
    varnu_generator* generator = nullptr;
    if (root != nullptr && articledb_read_begin(store, &reads) == 0) {
        generator = lorvi_query_generator(this, reads, root, &error);
        if (generator == nullptr) {
            articledb_read_end(reads);
            reads = nullptr;
        }
    }
    varnu_query_free(root);
    auto* results = new ResultIteratorImpl(generator, reads, this);
    results->query_error = error;
    return results;
}

/* ---- LorviImpl ---- */

LorviImpl::LorviImpl(const char* directory)
{
    shared = new SharedIndex(directory);
    shared->reference_count = 1;
    if (shared->status() != 0)
        close();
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
    shared->release();
    shared = nullptr;
}

int LorviImpl::index(const char* url, const char* text, const char* mime)
{
    if (shared == nullptr)
        return 2;
    if (text == nullptr || url == nullptr)
        return 2;
    const size_t length = std::strlen(text);
    if (length >= static_cast<size_t>(G_MAXINT32))
        return 2;

    GHashTable* properties = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(properties, const_cast<char*>("_url"), const_cast<char*>(url));
    g_hash_table_insert(properties, const_cast<char*>("source"), const_cast<char*>(""));
    g_hash_table_insert(properties, const_cast<char*>("date"), const_cast<char*>(""));
    g_hash_table_insert(properties, const_cast<char*>("lang"), const_cast<char*>("eu"));
    g_hash_table_insert(properties, const_cast<char*>("mime"), const_cast<char*>(mime));

    articledb_util_word_source* source = articledb_prepare_text(properties, text, static_cast<gint32>(length));
    if (source == nullptr) {
        free_table_text(properties);
        return 2;
    }
    /* Removal and rebuilding (lorvi_maintenance.cc) find a document's
     * postings again through this same word finder: the two must not differ. */
    int ret = articledb_index_document(shared->store, properties, articledb_util_next_word, source,
                                       lemmatizer_index_lemmas, shared->lemmatizer, shared->filed_forms);
    articledb_util_word_source_free(source);
    free_table_text(properties);
    return ret == 0 ? 0 : 2;
}

ResultIterator* LorviImpl::lookup(const char* query)
{
    if (shared == nullptr)
        return nullptr;
    return shared->lookup(query);
}

/* ---- ResultIteratorImpl ---- */

ResultIteratorImpl::ResultIteratorImpl(varnu_generator* generator_, DB_TXN* reads_, SharedIndex* shared_)
    : generator(generator_), reads(reads_), shared(shared_),
      buffer(static_cast<char*>(g_malloc(RESULT_BUFFER_SIZE))), buffer_capacity(RESULT_BUFFER_SIZE)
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
    return new LorviImpl(directory);
}

Lorvi* Lorvi::createInstance(const char* directory)
{
    return createInstance(0, directory);
}

} // namespace lorvi
} // namespace varnu
