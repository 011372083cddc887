/* articledb_cursor.cc: the store reads that queries make. A cursor walks the
 * duplicates of one key; a postings generator streams the identifiers of one
 * form from formdb in bulk chunks; the word generator merges those streams
 * for every form that lemmadb files under one lemma key; and the URL record
 * of an identifier is read from urldb into a caller's buffer. */
#include "articledb.h"

#include "segment/segment_postings.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

/* The forms of a lemma key are read in bulk into a buffer of this size
 * first (a page at least); a form too long for it is read again into a
 * larger one. */
constexpr u_int32_t kFormBulkBytes = 16u << 10;

/* Document identifiers in an array that grows as they come. */
struct IdArray {
    guint64* ids;
    guint64 count;
    guint64 capacity;
};

enum class BulkIds { Read, Malformed, Full };

/* Appends the 8-byte identifiers of one DB_MULTIPLE bulk read to array.
 * Read: all of them; Malformed: a value that is not an identifier ends the
 * read after the identifiers before it; Full: the array would pass limit
 * identifiers. */
BulkIds id_array_append_bulk(IdArray* array, DBT* data, guint64 limit)
{
    void* position;
    DB_MULTIPLE_INIT(position, data);
    for (;;) {
        void* value;
        u_int32_t length;
        DB_MULTIPLE_NEXT(position, data, value, length);
        if (position == nullptr)
            return BulkIds::Read;
        if (length != sizeof(guint64))
            return BulkIds::Malformed;
        if (array->count == array->capacity) {
            if (array->capacity == limit)
                return BulkIds::Full;
            array->capacity = std::min(limit, array->capacity == 0 ? 64 : 2 * array->capacity);
            array->ids = g_renew(guint64, array->ids, array->capacity);
        }
        std::memcpy(&array->ids[array->count++], value, sizeof(guint64));
    }
}

/* The size of a bulk read buffer for db: wanted, or the page size when that
 * is larger, rounded up to a multiple of 1024 bytes, as Berkeley DB
 * requires of bulk reads. */
u_int32_t bulk_bytes(DB* db, u_int32_t wanted)
{
    u_int32_t page_size = 0;
    db->get_pagesize(db, &page_size);
    return std::max(wanted, (page_size + 1023u) / 1024u * 1024u);
}

/* The formdb cursor of one query word, shared by the identifier streams of
 * its forms: each refill positions it anew, so one cursor serves them all.
 * Bulk reads land in bulk and are copied out at once. The last stream to be
 * released closes the cursor. */
struct PostingsCursor {
    DBC* cursor;
    int users;
    void* bulk;
    u_int32_t bulk_capacity;
};

enum class PostingsState { Unread, More, Ended, Failed };

/* The identifiers of one form, read in chunks of at most one bulk buffer:
 * chunk holds the current one, next the position of the next identifier to
 * hand out. Memory stays bounded however many documents hold the form. */
struct PostingsGenerator {
    varnu_generator base;
    PostingsCursor* shared;
    DBT key; /* owns a copy of the form, as long as the form */
    IdArray chunk;
    guint64 next;
    /* Duplicates of the form not yet read into chunk, counted at the first
     * read; the stream ends when none are left. */
    db_recno_t unread;
    PostingsState state;
};

/* The bulk buffer holds a page at least (Berkeley DB refuses less), and
 * several for a form found in many documents: each identifier takes 8 bytes
 * of data and 8 of directory in it. */
constexpr u_int32_t kBulkBytes = 16u << 10;

int postings_cursor_release(PostingsCursor* shared)
{
    if (--shared->users > 0)
        return 0;
    int status = shared->cursor->close(shared->cursor);
    g_free(shared->bulk);
    g_free(shared);
    return status;
}

/* Reads the form's next chunk into ids. The first chunk starts at the
 * form's first duplicate; a later one after the last identifier of the chunk
 * before, found again by value (it is still there: a read transaction sees
 * one state of the store, whatever writers remove meanwhile). A value that
 * is not 8 bytes long ends the stream after the identifiers before it, as a
 * failed read does. */
void postings_refill(PostingsGenerator* self)
{
    DBC* cursor = self->shared->cursor;
    DBT data;
    articledb_dbt_buffer(&data, self->shared->bulk, self->shared->bulk_capacity);
    int status;
    const bool first = self->state == PostingsState::Unread;
    if (first) {
        status = cursor->get(cursor, &self->key, &data, DB_SET | DB_MULTIPLE);
    } else {
        guint64 last = self->chunk.ids[self->chunk.count - 1];
        DBT at;
        articledb_dbt_sought(&at, &last, sizeof last);
        status = cursor->get(cursor, &self->key, &at, DB_GET_BOTH);
        if (status == 0)
            status = cursor->get(cursor, &self->key, &data, DB_NEXT_DUP | DB_MULTIPLE);
    }
    self->chunk.count = 0;
    self->next = 0;
    if (status != 0) {
        self->state = status == DB_NOTFOUND ? PostingsState::Ended : PostingsState::Failed;
        return;
    }
    self->state = id_array_append_bulk(&self->chunk, &data, G_MAXUINT64) == BulkIds::Read ? PostingsState::More
                                                                                       : PostingsState::Failed;
    if (self->state != PostingsState::More)
        return;
    /* A bulk read may stop at a page's end with room left in the buffer, so
     * only the number of duplicates tells whether more follow: counted once,
     * it spares the reads that would only find the end of a form. */
    if (first) {
        db_recno_t total = 0;
        if (cursor->count(cursor, &total, 0) != 0) {
            self->state = PostingsState::Failed; /* after the identifiers read */
            return;
        }
        self->unread = total;
    }
    self->unread = self->unread > self->chunk.count ? self->unread - self->chunk.count : 0;
    if (self->unread == 0)
        self->state = PostingsState::Ended;
}

int postings_next(varnu_generator* gener, void** out)
{
    auto* self = reinterpret_cast<PostingsGenerator*>(gener);
    if (self->next == self->chunk.count) {
        if (self->state == PostingsState::Ended)
            return 0;
        if (self->state == PostingsState::Failed)
            return 2;
        postings_refill(self);
        if (self->chunk.count == 0)
            return self->state == PostingsState::Failed ? 2 : 0;
    }
    *out = &self->chunk.ids[self->next++];
    return 1;
}

int postings_free(varnu_generator* gener)
{
    auto* self = reinterpret_cast<PostingsGenerator*>(gener);
    int status = postings_cursor_release(self->shared);
    g_free(self->key.data);
    g_free(self->chunk.ids);
    g_free(self);
    return status;
}

/* The identifier stream of one form; reads nothing yet. Takes one use of
 * shared. */
varnu_generator* postings_open(PostingsCursor* shared, const void* form, u_int32_t form_length)
{
    auto* self = g_new0(PostingsGenerator, 1);
    varnu_generator_init(&self->base, postings_next, postings_free);
    self->shared = shared;
    shared->users += 1;
    /* Berkeley DB writes the key back on a read, so it gets a buffer of its
     * own that is exactly as long as the key. */
    self->key.data = g_memdup2(form, form_length);
    self->key.size = form_length;
    self->key.ulen = form_length;
    self->key.flags = DB_DBT_USERMEM;
    self->state = PostingsState::Unread;
    return &self->base;
}

/* The shared formdb cursor of one word with one use, the word generator's
 * own; 0 or the code of opening the cursor (*out is then null). */
int postings_cursor_open(DB* formdb, DB_TXN* txn, PostingsCursor** out)
{
    DBC* cursor = nullptr;
    int status = formdb->cursor(formdb, txn, &cursor, 0);
    if (status != 0) {
        *out = nullptr;
        return status;
    }
    auto* shared = g_new0(PostingsCursor, 1);
    shared->cursor = cursor;
    shared->users = 1;
    shared->bulk_capacity = bulk_bytes(formdb, kBulkBytes);
    shared->bulk = g_malloc(shared->bulk_capacity);
    *out = shared;
    return 0;
}

/* A word's identifiers read at once are put in order and freed of repeats
 * in a few sequential passes, instead of a heap step per posting. The bound
 * keeps the memory of one word at 1 MiB. */
constexpr guint64 kGatheredIdsMaximum = ARTICLEDB_GATHERED_IDS_MAXIMUM;

/* The identifiers of every form of a word, ascending and without repeats. */
struct GatheredIdsGenerator {
    varnu_generator base;
    IdArray all;
    guint64 next;
};

int gathered_ids_next(varnu_generator* gener, void** out)
{
    auto* self = reinterpret_cast<GatheredIdsGenerator*>(gener);
    if (self->next == self->all.count)
        return 0;
    *out = &self->all.ids[self->next++];
    return 1;
}

int gathered_ids_free(varnu_generator* gener)
{
    auto* self = reinterpret_cast<GatheredIdsGenerator*>(gener);
    g_free(self->all.ids);
    g_free(self);
    return 0;
}

/* Puts the identifiers in ascending order without repeats. Each form's
 * identifiers come sorted, but the forms overlap; when the identifiers lie
 * close together (a bitmap of their span is no larger than the array), a
 * bitmap orders them in linear time, otherwise they are sorted. */
void gathered_ids_order(IdArray* array)
{
    if (array->count < 2)
        return;
    guint64* ids = array->ids;
    const auto [low, high] = std::minmax_element(ids, ids + array->count);
    const guint64 first = *low;
    const guint64 words = (*high - first) / 64 + 1;
    if (words > array->count) {
        std::sort(ids, ids + array->count);
        array->count = static_cast<guint64>(std::unique(ids, ids + array->count) - ids);
        return;
    }
    auto* bits = g_new0(guint64, words);
    for (guint64 i = 0; i < array->count; ++i)
        bits[(ids[i] - first) / 64] |= guint64{1} << ((ids[i] - first) % 64);
    guint64 count = 0;
    for (guint64 w = 0; w < words; ++w) {
        for (guint64 word = bits[w]; word != 0; word &= word - 1)
            ids[count++] = first + w * 64 + static_cast<guint64>(__builtin_ctzll(word));
    }
    g_free(bits);
    array->count = count;
}

/* A buffer for bulk reads that grows on demand, owned by one call. */
struct BulkBuffer {
    void* data = nullptr;
    u_int32_t capacity = 0;
    ~BulkBuffer() { g_free(data); }
};

/* One read of a form's postings may take this much: the most identifiers a
 * word is read at once with, each with its 8 bytes of directory, and a page. */
constexpr u_int32_t kGatherReadBytes = kGatheredIdsMaximum * 16u + (64u << 10);

/* Reads every identifier of one form into self with one DB->get: Berkeley DB
 * hands over all of a key's duplicates or, when they do not fit, reports
 * DB_BUFFER_SMALL and hands over none (a cursor's bulk read instead stops
 * wherever its buffer is full, and needs a count or one more read to tell).
 * The buffer doubles until they fit. false when the form's identifiers
 * would pass the bound. A failed read adds nothing; a value that is not an
 * identifier ends the form after the identifiers before it. */
bool gather_form(GatheredIdsGenerator* self, DB* formdb, DB_TXN* txn, const std::string& form, BulkBuffer* buffer)
{
    /* Berkeley DB may write the key back on a read: a buffer exactly its size. */
    std::string key_bytes = form;
    DBT key;
    articledb_dbt_sought(&key, key_bytes.data(), static_cast<u_int32_t>(key_bytes.size()));
    for (;;) {
        DBT data;
        articledb_dbt_buffer(&data, buffer->data, buffer->capacity);
        const int status = formdb->get(formdb, txn, &key, &data, DB_MULTIPLE);
        if (status == 0) /* a damaged form ends at its first value that is no identifier */
            return id_array_append_bulk(&self->all, &data, kGatheredIdsMaximum) != BulkIds::Full;
        if (status != DB_BUFFER_SMALL)
            return true; /* the form is absent, or the read failed */
        if (buffer->capacity >= kGatherReadBytes)
            return false;
        /* Bulk reads need a multiple of 1024 bytes, which doubling keeps. */
        g_free(buffer->data);
        buffer->capacity *= 2;
        buffer->data = g_try_malloc(buffer->capacity);
        if (buffer->data == nullptr) {
            buffer->capacity = 0;
            return false; /* no room: the lazy merge needs none */
        }
    }
}

/* Every identifier filed under the forms, or null when there are more than
 * kGatheredIdsMaximum of them. */
varnu_generator* gathered_ids_new(DB* formdb, DB_TXN* txn, const std::vector<std::string>& forms)
{
    auto* self = g_new0(GatheredIdsGenerator, 1);
    varnu_generator_init(&self->base, gathered_ids_next, gathered_ids_free);
    BulkBuffer buffer;
    buffer.capacity = bulk_bytes(formdb, kBulkBytes);
    buffer.data = g_malloc(buffer.capacity);
    for (const std::string& form : forms) {
        if (!gather_form(self, formdb, txn, form, &buffer)) {
            gathered_ids_free(&self->base);
            return nullptr;
        }
    }
    gathered_ids_order(&self->all);
    return &self->base;
}

/* The documents of the terms (ascending, without repeats) in a store with
 * posting segments, read at once; null when a read failed. *segmented tells
 * whether the store has them (false: nothing was read). */
varnu_generator* segment_ids_new(ArticleStore* store, DB_TXN* txn, const std::vector<std::string>& terms,
                                 bool* segmented)
{
    ArticlePostingsReader reader;
    *segmented = false;
    if (reader.open(store, txn) != 0)
        return nullptr;
    *segmented = reader.segmented();
    if (!reader.segmented())
        return nullptr;
    auto* self = g_new0(GatheredIdsGenerator, 1);
    varnu_generator_init(&self->base, gathered_ids_next, gathered_ids_free);
    /* Identifiers only, a block at a time, straight from the records. */
    ArticleTermList list;
    for (const std::string& term : terms) {
        bool sound = reader.open_list(term, &list) == 0;
        SegmentListCursor& cursor = list.cursor;
        const guint64 needed = self->all.count + cursor.filed();
        if (sound && needed > self->all.capacity) {
            self->all.capacity = std::max<guint64>(needed, 2 * self->all.capacity);
            self->all.ids = g_renew(guint64, self->all.ids, self->all.capacity);
        }
        for (size_t b = 0; sound && b < cursor.blocks().size(); b++) {
            sound = cursor.load(b, false);
            for (const SegmentDocument& d : cursor.loaded())
                self->all.ids[self->all.count++] = d.id;
        }
        if (!sound) {
            gathered_ids_free(&self->base);
            return nullptr;
        }
        reader.forget_lists();
    }
    if (terms.size() > 1)
        gathered_ids_order(&self->all);
    return &self->base;
}

} // namespace

int articledb_read_begin(ArticleStore* store, DB_TXN** out)
{
    *out = nullptr;
    /* A read-only store has no transactions, and no writer while it reads. */
    if (articledb_is_read_only(store))
        return 0;
    return store->env->txn_begin(store->env, nullptr, out, DB_TXN_SNAPSHOT);
}

int articledb_read_end(DB_TXN* txn)
{
    /* Nothing was written: commit and abort both just end the snapshot. */
    return txn != nullptr ? txn->commit(txn, 0) : 0;
}

int articledb_cursor_open(DB* db, DB_TXN* txn, ArticleCursor** out, const void* key, u_int32_t key_length)
{
    auto* cursor = g_new0(ArticleCursor, 1);
    int status = db->cursor(db, txn, &cursor->cursor, 0);
    if (status != 0) {
        g_free(cursor);
        *out = nullptr;
        return status;
    }
    cursor->operation = DB_SET;
    /* Berkeley DB writes the key back on every read, so it needs a buffer of
     * its own that is exactly as long as the key. */
    cursor->key.data = g_memdup2(key, key_length);
    cursor->key.size = key_length;
    cursor->key.ulen = key_length;
    cursor->key.flags = DB_DBT_USERMEM;
    *out = cursor;
    return 0;
}

/* The operation moves on to DB_NEXT_DUP only after a successful read. Berkeley
 * DB leaves the cursor where it was when a read fails (DB_BUFFER_SMALL in
 * particular, with the record's full size reported), so a caller may repeat a
 * failed read with a larger buffer and get the same record. */
int articledb_cursor_next(ArticleCursor* cursor, ArticleBuffer* buffer)
{
    DBT data;
    articledb_dbt_buffer(&data, buffer->data, buffer->capacity);
    int status = cursor->cursor->get(cursor->cursor, &cursor->key, &data, cursor->operation);
    buffer->length = data.size;
    if (status == 0) {
        cursor->operation = DB_NEXT_DUP;
        return ARTICLEDB_READ_RECORD;
    }
    return status == DB_NOTFOUND ? ARTICLEDB_READ_END : status;
}

int articledb_cursor_close(ArticleCursor* cursor)
{
    if (cursor == nullptr)
        return 0;
    int status = cursor->cursor->close(cursor->cursor);
    g_free(cursor->key.data);
    g_free(cursor);
    return status;
}

namespace {

/* The results of a URL-record read, whichever way it was made. */
int url_read_result(int status, const DBT* data, u_int32_t* length)
{
    switch (status) {
    case 0:
        *length = data->size;
        return 0;
    case DB_BUFFER_SMALL:
        *length = data->size;
        return ARTICLEDB_RECORD_TOO_LARGE;
    case DB_NOTFOUND:
        return ARTICLEDB_KEY_ABSENT;
    default:
        return status;
    }
}

} // namespace

int articledb_get_url(ArticleStore* store, DB_TXN* txn, guint64 id, void* buffer, u_int32_t* length)
{
    DBT key;
    DBT data;
    articledb_dbt_sought(&key, &id, sizeof id);
    articledb_dbt_buffer(&data, buffer, *length);
    return url_read_result(store->urldb->get(store->urldb, txn, &key, &data, 0), &data, length);
}

struct ArticleUrlReader {
    DBC* cursor;
    /* urldb is a B-tree in identifier order: bulk reads are possible. */
    bool ordered;
    /* The last bulk read: the records of every stored identifier from
     * chunk_first to chunk_last, in order; next is the position of the first
     * record not yet passed over. */
    void* bulk;
    u_int32_t bulk_capacity;
    DBT chunk;
    bool chunk_valid;
    guint64 chunk_first;
    guint64 chunk_last;
    void* next;
    bool has_previous;
    guint64 previous;
};

namespace {

/* Results at most this far apart count as close: a bulk read then fetches the
 * next records, several of which the query will want. Further apart, one
 * record is read alone. */
constexpr guint64 kCloseResults = 64;

/* The bulk buffer, a hundred records or so: larger buffers measured
 * faster, up to this size. At least one page of urldb, as Berkeley DB
 * requires. */
constexpr u_int32_t kUrlBulkBytes = 16384;

/* Reads the records from the first identifier at or after id on. 0, or
 * DB_NOTFOUND when there is none, or another Berkeley DB code. */
int url_reader_fill(ArticleUrlReader* reader, guint64 id)
{
    reader->chunk_valid = false;
    guint64 first = id;
    DBT key;
    articledb_dbt_sought(&key, &first, sizeof first);
    articledb_dbt_buffer(&reader->chunk, reader->bulk, reader->bulk_capacity);
    int status = reader->cursor->get(reader->cursor, &key, &reader->chunk, DB_SET_RANGE | DB_MULTIPLE_KEY);
    if (status != 0)
        return status;
    void* position;
    DB_MULTIPLE_INIT(position, &reader->chunk);
    reader->next = position;
    guint64 last = id;
    for (;;) {
        void* record_key;
        void* record;
        u_int32_t key_length;
        u_int32_t record_length;
        DB_MULTIPLE_KEY_NEXT(position, &reader->chunk, record_key, key_length, record, record_length);
        if (position == nullptr)
            break;
        if (key_length != sizeof last || (record == nullptr && record_length != 0))
            return DB_NOTFOUND; /* not a store of this library: read records one by one */
        std::memcpy(&last, record_key, sizeof last);
    }
    reader->chunk_first = id;
    reader->chunk_last = last;
    reader->chunk_valid = true;
    return 0;
}

/* Serves id from the chunk, which covers it. */
int url_reader_from_chunk(ArticleUrlReader* reader, guint64 id, void* buffer, u_int32_t* length)
{
    for (;;) {
        void* position = reader->next;
        void* record_key;
        void* record;
        u_int32_t key_length;
        u_int32_t record_length;
        DB_MULTIPLE_KEY_NEXT(position, &reader->chunk, record_key, key_length, record, record_length);
        if (position == nullptr || key_length != sizeof(guint64))
            return ARTICLEDB_KEY_ABSENT;
        guint64 key;
        std::memcpy(&key, record_key, sizeof key);
        if (key > id)
            return ARTICLEDB_KEY_ABSENT; /* stays next, for a later identifier */
        if (key < id) {
            reader->next = position;
            continue;
        }
        if (record_length > *length) {
            *length = record_length; /* stays next, for a retry with room */
            return ARTICLEDB_RECORD_TOO_LARGE;
        }
        if (record_length > 0)
            std::memcpy(buffer, record, record_length);
        *length = record_length;
        reader->next = position;
        return 0;
    }
}

} // namespace

int articledb_url_reader_open(ArticleStore* store, DB_TXN* txn, ArticleUrlReader** out)
{
    *out = nullptr;
    DB* urldb = store->urldb;
    DBC* cursor = nullptr;
    int status = urldb->cursor(urldb, txn, &cursor, 0);
    if (status != 0)
        return status;
    auto* reader = g_new0(ArticleUrlReader, 1);
    reader->cursor = cursor;
    DBTYPE type = DB_UNKNOWN;
    u_int32_t page_size = 0;
    reader->ordered = urldb->get_type(urldb, &type) == 0 && type == DB_BTREE &&
                      urldb->get_pagesize(urldb, &page_size) == 0;
    if (reader->ordered) {
        reader->bulk_capacity = std::max(kUrlBulkBytes, (page_size + 1023u) / 1024u * 1024u);
        reader->bulk = g_malloc(reader->bulk_capacity);
    }
    *out = reader;
    return 0;
}

int articledb_url_reader_get(ArticleUrlReader* reader, guint64 id, void* buffer, u_int32_t* length)
{
    const bool close_to_previous = reader->has_previous && id - reader->previous <= kCloseResults;
    reader->has_previous = true;
    reader->previous = id;
    if (reader->ordered) {
        if (reader->chunk_valid && id >= reader->chunk_first && id <= reader->chunk_last)
            return url_reader_from_chunk(reader, id, buffer, length);
        if (close_to_previous) {
            int status = url_reader_fill(reader, id);
            if (status == 0)
                return url_reader_from_chunk(reader, id, buffer, length);
            if (status != DB_NOTFOUND && status != DB_BUFFER_SMALL)
                return status;
            /* Nothing from id on, a record larger than the buffer, or keys
             * of another kind: the plain read below answers. */
        }
    }
    DBT key;
    DBT data;
    articledb_dbt_sought(&key, &id, sizeof id);
    articledb_dbt_buffer(&data, buffer, *length);
    return url_read_result(reader->cursor->get(reader->cursor, &key, &data, DB_SET), &data, length);
}

int articledb_url_reader_close(ArticleUrlReader* reader)
{
    if (reader == nullptr)
        return 0;
    int status = reader->cursor->close(reader->cursor);
    g_free(reader->bulk);
    g_free(reader);
    return status;
}

int articledb_compare_ids(const void* x, const void* y)
{
    guint64 a;
    guint64 b;
    std::memcpy(&a, x, sizeof a);
    std::memcpy(&b, y, sizeof b);
    return a < b ? -1 : (a > b ? 1 : 0);
}

int articledb_lemma_forms(ArticleStore* store, DB_TXN* txn, const char* key, u_int32_t key_length,
                          std::vector<std::string>* form_list)
{
    /* A store with segments files its lemma links among its postings. */
    ArticlePostingsReader reader;
    if (int ret = reader.open(store, txn); ret != 0 || reader.segmented()) {
        if (ret != 0)
            return ret;
        std::vector<std::string> forms;
        ret = reader.key_forms(std::string_view(key, key_length), &forms);
        form_list->insert(form_list->end(), forms.begin(), forms.end());
        return ret;
    }
    ArticleCursor* lemma_cursor = nullptr;
    const int opened = articledb_cursor_open(store->lemmadb, txn, &lemma_cursor, key, key_length);
    if (opened != 0)
        return opened;

    /* The forms come in bulk reads; one longer than the buffer makes it
     * grow to hold it. */
    u_int32_t capacity = kFormBulkBytes;
    void* forms = g_try_malloc(capacity);
    DBC* cursor = lemma_cursor->cursor;
    u_int32_t operation = DB_SET | DB_MULTIPLE;
    while (forms != nullptr) {
        DBT data;
        articledb_dbt_buffer(&data, forms, capacity);
        int status = cursor->get(cursor, &lemma_cursor->key, &data, operation);
        if (status == DB_BUFFER_SMALL) {
            /* Bulk reads need a multiple of 1024 bytes; the cursor stays. */
            capacity = std::max(2 * capacity, (data.size + data.size / 2 + 1023u) / 1024u * 1024u);
            g_free(forms);
            forms = g_try_malloc(capacity);
            continue;
        }
        if (status != 0)
            break; /* after the last form, or on a failure: the forms so far count */
        void* position;
        DB_MULTIPLE_INIT(position, &data);
        for (;;) {
            void* form;
            u_int32_t form_length;
            DB_MULTIPLE_NEXT(position, &data, form, form_length);
            if (position == nullptr)
                break;
            form_list->emplace_back(static_cast<const char*>(form), form_length);
        }
        operation = DB_NEXT_DUP | DB_MULTIPLE;
    }
    g_free(forms);
    articledb_cursor_close(lemma_cursor);
    return 0;
}

varnu_generator* articledb_forms_generator(ArticleStore* store, DB_TXN* txn, const std::vector<std::string>& form_list)
{
    std::vector<std::string> terms;
    terms.reserve(form_list.size());
    for (const std::string& form : form_list)
        terms.push_back(ARTICLEDB_TERM_FORM + form);
    bool segmented = false;
    if (varnu_generator* read = segment_ids_new(store, txn, terms, &segmented); read != nullptr || segmented)
        return read;
    /* A word found in a bounded number of documents is read at once;
     * otherwise every form gets a stream through one formdb cursor, and the
     * streams read their first chunks now. */
    varnu_generator* word = gathered_ids_new(store->formdb, txn, form_list);
    if (word != nullptr)
        return word;
    PostingsCursor* postings = nullptr;
    if (postings_cursor_open(store->formdb, txn, &postings) != 0)
        return nullptr;
    GList* streams = nullptr;
    for (auto form = form_list.rbegin(); form != form_list.rend(); ++form)
        streams = g_list_prepend(streams, postings_open(postings, form->data(), static_cast<u_int32_t>(form->size())));
    word = varnu_generator_merge_list(streams, articledb_compare_ids);
    g_list_free(streams);
    postings_cursor_release(postings); /* the streams hold it from here on */
    return word;
}

varnu_generator* articledb_word_generator(ArticleStore* store, DB_TXN* txn, const char* key, u_int32_t key_length)
{
    /* One list per lemma key, where the store has segments. */
    bool segmented = false;
    varnu_generator* read =
        segment_ids_new(store, txn, {ARTICLEDB_TERM_KEY + std::string(key, key_length)}, &segmented);
    if (read != nullptr || segmented)
        return read;
    std::vector<std::string> form_list;
    if (articledb_lemma_forms(store, txn, key, key_length, &form_list) != 0)
        return nullptr;
    return articledb_forms_generator(store, txn, form_list);
}

varnu_generator* articledb_generator_and(varnu_generator* left, varnu_generator* right)
{
    return varnu_generator_intersection(left, right, articledb_compare_ids);
}
