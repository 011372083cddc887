/* articledb_query_reads.cc: the reads that phrase and prefix queries add: a
 * document's stored text, uncompressed, to check where its words stand; and
 * the forms of lemmadb that begin with a prefix. */
#include "articledb.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

namespace {

/* A stored text longer than this is taken for damage, not allocated. */
constexpr guint32 kTextMaximum = 1u << 30;

/* lemmadb is read in bulk through a buffer of this size. */
constexpr u_int32_t kScanBulkBytes = 1u << 20;

/* The byte at p lowered, for a comparison without case: ASCII capitals, and
 * the second byte of a Latin-1 capital in UTF-8 (0xC3 0x80 to 0x9E but the
 * sign 0x97), given the byte before it. */
unsigned char folded(const unsigned char* p, size_t i)
{
    const unsigned char c = p[i];
    if (c >= 'A' && c <= 'Z')
        return static_cast<unsigned char>(c + 32);
    if (i > 0 && p[i - 1] == 0xC3 && c >= 0x80 && c <= 0x9E && c != 0x97)
        return static_cast<unsigned char>(c + 32);
    return c;
}

bool begins_with_folded(const void* form, u_int32_t form_length, const std::string& folded_prefix)
{
    if (form_length < folded_prefix.size())
        return false;
    const auto* p = static_cast<const unsigned char*>(form);
    for (size_t i = 0; i < folded_prefix.size(); i++)
        if (folded(p, i) != static_cast<unsigned char>(folded_prefix[i]))
            return false;
    return true;
}

} // namespace

int articledb_read_text(ArticleStore* store, DB_TXN* txn, guint64 id, std::string* text)
{
    DBT key, data;
    articledb_dbt_sought(&key, &id, sizeof id);
    data = DBT();
    data.flags = DB_DBT_MALLOC;
    const int status = store->txtdb->get(store->txtdb, txn, &key, &data, 0);
    if (status == DB_NOTFOUND)
        return ARTICLEDB_KEY_ABSENT;
    if (status != 0)
        return status;
    int result = ARTICLEDB_TEXT_DAMAGED;
    guint32 length = 0;
    if (data.size >= 4) {
        std::memcpy(&length, data.data, 4);
        if (length <= kTextMaximum) {
            text->resize(length);
            uLongf out_length = length;
            const int z = uncompress(reinterpret_cast<Bytef*>(text->data()), &out_length,
                                     static_cast<const Bytef*>(data.data) + 4, data.size - 4);
            if (z == Z_OK && out_length == length)
                result = 0;
        }
    }
    std::free(data.data); /* DB_DBT_MALLOC: allocated with malloc */
    if (result != 0)
        text->clear();
    return result;
}

int articledb_prefix_forms(ArticleStore* store, DB_TXN* txn, const char* prefix, u_int32_t prefix_length,
                           size_t limit, std::vector<std::string>* forms)
{
    /* A store with segments: a range of its forms without case. */
    ArticlePostingsReader reader;
    if (int ret = reader.open(store, txn); ret != 0 || reader.segmented()) {
        if (ret != 0)
            return ret;
        gchar* lowered = g_utf8_strdown(prefix, static_cast<gssize>(prefix_length));
        const std::string start = ARTICLEDB_TERM_FORM + std::string(lowered != nullptr ? lowered : "");
        g_free(lowered);
        bool over = false;
        std::vector<std::string> rests;
        if ((ret = reader.terms_from(start, limit, &rests, &over)) != 0)
            return ret;
        if (over)
            return ARTICLEDB_LIMIT_PASSED;
        for (const std::string& rest : rests)
            forms->push_back(start.substr(1) + rest);
        return 0;
    }
    std::string folded_prefix(prefix, prefix_length);
    for (size_t i = 0; i < folded_prefix.size(); i++)
        folded_prefix[i] = static_cast<char>(folded(reinterpret_cast<const unsigned char*>(prefix), i));

    DBC* cursor = nullptr;
    int status = store->lemmadb->cursor(store->lemmadb, txn, &cursor, 0);
    if (status != 0)
        return status;
    u_int32_t capacity = kScanBulkBytes;
    void* buffer = g_try_malloc(capacity);
    std::unordered_set<std::string> found;
    bool over = false;
    status = buffer == nullptr ? ENOMEM : 0;
    while (status == 0 && !over) {
        DBT key, data;
        key = DBT();
        articledb_dbt_buffer(&data, buffer, capacity);
        status = cursor->get(cursor, &key, &data, DB_NEXT | DB_MULTIPLE_KEY);
        if (status == DB_BUFFER_SMALL) {
            /* One record larger than the buffer: make room for it. */
            capacity = std::max(2 * capacity, (data.size + 1023u) / 1024u * 1024u);
            g_free(buffer);
            buffer = g_try_malloc(capacity);
            status = buffer == nullptr ? ENOMEM : 0;
            continue;
        }
        if (status != 0)
            break;
        void* position;
        DB_MULTIPLE_INIT(position, &data);
        for (;;) {
            void *k, *form;
            u_int32_t k_length, form_length;
            DB_MULTIPLE_KEY_NEXT(position, &data, k, k_length, form, form_length);
            if (position == nullptr)
                break;
            (void)k; /* the lemma key: any key's forms count */
            (void)k_length;
            if (!begins_with_folded(form, form_length, folded_prefix))
                continue;
            found.emplace(static_cast<const char*>(form), form_length);
            if (found.size() > limit) {
                over = true;
                break;
            }
        }
    }
    g_free(buffer);
    cursor->close(cursor);
    if (over)
        return ARTICLEDB_LIMIT_PASSED;
    if (status != DB_NOTFOUND)
        return status;
    const size_t first = forms->size();
    forms->insert(forms->end(), found.begin(), found.end());
    std::sort(forms->begin() + static_cast<std::ptrdiff_t>(first), forms->end());
    return 0;
}
