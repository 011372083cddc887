/* articledb_index.cc: turns one document into index records. Preparation picks
 * the text by MIME type and opens a word source over it; indexing draws an
 * identifier, replaces an earlier document with the same URL, writes the
 * document's own records, then posts every word, trigram and lemma link. */
#include "articledb.h"

#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

/* Bounded so that a long-lived instance indexing an endless stream of new
 * forms does not grow without limit; past the bound, new forms are simply
 * looked up again. Lookups take the form where it lies in the text. */
struct ArticleFiledForms {
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view form) const { return std::hash<std::string_view>{}(form); }
    };
    static constexpr size_t kMaximumForms = 1u << 18;
    std::unordered_set<std::string, Hash, std::equal_to<>> forms;
};

namespace {

/* The date property as strtol reads it in base 10, clamped to 32 bits. */
gint32 date_number(const char* text)
{
    errno = 0;
    long value = std::strtol(text, nullptr, 10);
    if (value > G_MAXINT32)
        return G_MAXINT32;
    if (value < G_MININT32)
        return G_MININT32;
    return static_cast<gint32>(value);
}

/* The stored text: its length as 4 bytes in host order, then a zlib stream.
 * Returns 0 with *record (g_free it) and *record_length, a zlib code, or
 * Z_MEM_ERROR when the buffer cannot be had. */
int compress_text(const char* text, char** record, u_int32_t* record_length)
{
    const size_t n = std::strlen(text);
    const uLong bound = compressBound(n);
    char* buffer = static_cast<char*>(g_try_malloc(4 + bound));
    if (buffer == nullptr)
        return Z_MEM_ERROR;
    const guint32 length32 = static_cast<guint32>(n);
    std::memcpy(buffer, &length32, 4);
    uLongf compressed = bound;
    int ret = compress(reinterpret_cast<Bytef*>(buffer + 4), &compressed,
                       reinterpret_cast<const Bytef*>(text), n);
    if (ret != Z_OK) {
        g_free(buffer);
        return ret;
    }
    *record = buffer;
    *record_length = static_cast<u_int32_t>(4 + compressed);
    return 0;
}

/* Deletes the main records of every earlier document filed under the URL.
 * A document replaced before has no records left; that is no failure, so a
 * URL can be indexed any number of times. */
int replace_earlier_documents(articledb_transaction* tr, const char* url)
{
    GArray* ids = g_array_new(FALSE, FALSE, sizeof(guint64));
    int ret = articledb_transaction_find_url_ids(tr, url, static_cast<u_int32_t>(std::strlen(url)), ids);
    for (guint i = 0; ret == 0 && i < ids->len; ++i) {
        ret = articledb_transaction_delete_document(tr, &g_array_index(ids, guint64, i));
        if (ret == DB_NOTFOUND)
            ret = 0;
    }
    g_array_free(ids, TRUE);
    return ret;
}

/* Posts the words of the document. Forms, trigrams and lemma links that
 * occur again in the same document would each cost a put that Berkeley DB
 * refuses as an existing pair, and the lemma key a second lookup; they are
 * skipped instead, which leaves exactly the same records. */
int post_words(articledb_transaction* tr, guint64 id, articledb_next_word_fn next_word,
               articledb_util_word_source* source, articledb_lemma_list_fn lemma_list,
               Lemmatizer* lemmatizer, const ArticleFiledForms* filed_forms,
               std::vector<std::string>* newly_filed)
{
    articledb_util_trigram_ring ring;
    articledb_util_trigram_reset(&ring);
    std::unordered_set<std::string_view> seen_forms;
    std::unordered_set<std::string> seen_trigrams;

    const char* word = nullptr;
    gint32 length = 0;
    int ret;
    while ((ret = next_word(source, &word, &length)) == 1) {
        const u_int32_t word_length = static_cast<u_int32_t>(length);
        const bool new_form = seen_forms.emplace(word, word_length).second;
        if (new_form) {
            int put = articledb_transaction_put_form(tr, word, word_length, id);
            if (put != 0)
                return put;
        }

        const char* key = nullptr;
        gint32 key_length = 0;
        if (articledb_util_trigram_push(&ring, word, length, &key, &key_length) == 1 &&
            seen_trigrams.emplace(key, static_cast<size_t>(key_length)).second) {
            int put = articledb_transaction_put_trigram(tr, key, static_cast<u_int32_t>(key_length), id);
            if (put != 0)
                return put;
        }

        if (!new_form)
            continue;
        std::string_view form(word, word_length);
        if (filed_forms != nullptr && filed_forms->forms.contains(form))
            continue;
        GList* lemmas = lemma_list(lemmatizer, word, length);
        int put = 0;
        for (GList* l = lemmas; l != nullptr && put == 0; l = l->next) {
            const char* lemma = static_cast<const char*>(l->data);
            put = articledb_transaction_put_lemma(tr, lemma, static_cast<u_int32_t>(std::strlen(lemma)),
                                                  word, word_length);
        }
        const bool filed = lemmas != nullptr;
        lemmatizer_free_lemmas(lemmas);
        if (put != 0)
            return put;
        if (filed && filed_forms != nullptr)
            newly_filed->emplace_back(form); /* known to be filed once committed */
    }
    return ret == 2 ? 0 : ret;
}

} // namespace

ArticleFiledForms* articledb_filed_forms_new(void)
{
    return new ArticleFiledForms();
}

void articledb_filed_forms_free(ArticleFiledForms* forms)
{
    delete forms;
}

articledb_util_word_source* articledb_prepare_text(GHashTable* properties, const char* document, gint32 length)
{
    const char* mime = static_cast<const char*>(g_hash_table_lookup(properties, "mime"));
    if (mime == nullptr) {
        return nullptr;
    }
    if (length < 0)
        return nullptr;

    char* text = nullptr;
    gint32 text_length = 0;
    if (g_ascii_strncasecmp(mime, "text/plain", 10) == 0) {
        text = static_cast<char*>(g_try_malloc(static_cast<gsize>(length) + 1));
        if (text == nullptr)
            return nullptr;
        std::memcpy(text, document, static_cast<size_t>(length));
        text[length] = '\0';
        text_length = length;
    } else if (g_ascii_strncasecmp(mime, "text/html", 9) == 0) {
        if (length == 0)
            return nullptr; /* no title, no body: nothing to extract */
        text = static_cast<char*>(g_try_malloc0(static_cast<gsize>(length)));
        if (text == nullptr)
            return nullptr;
        text_length = length;
        if (articledb_util_html_to_text(document, length, text, &text_length) != 0) {
            g_free(text);
            return nullptr;
        }
    } else {
        return nullptr;
    }

    if (text_length == 0) {
        g_free(text);
        return nullptr;
    }
    g_hash_table_insert(properties, const_cast<char*>("_txt"), text);
    g_hash_table_insert(properties, const_cast<char*>("_length"), GINT_TO_POINTER(length));
    return articledb_util_word_source_new(text, text_length);
}

namespace {

/* The writes of one document inside tr->txn: identifier, replacement of
 * earlier versions, the document's own records, then its words. */
int write_document(articledb_transaction* tr, GHashTable* properties, const char* text_record,
                   u_int32_t text_record_length, articledb_next_word_fn next_word,
                   articledb_util_word_source* source, articledb_lemma_list_fn lemma_list,
                   Lemmatizer* lemmatizer, const ArticleFiledForms* filed_forms,
                   std::vector<std::string>* newly_filed)
{
    const char* source_property = static_cast<const char*>(g_hash_table_lookup(properties, "source"));
    const char* url = static_cast<const char*>(g_hash_table_lookup(properties, "_url"));
    const gint32 date_key = date_number(static_cast<const char*>(g_hash_table_lookup(properties, "date")));
    const u_int32_t url_length = static_cast<u_int32_t>(std::strlen(url));

    guint64 id = 0;
    int ret;
    if ((ret = articledb_transaction_new_id(tr, &id)) != 0)
        return ret;
    if ((ret = replace_earlier_documents(tr, url)) != 0)
        return ret;
    if ((ret = articledb_transaction_put_url(tr, id, url, url_length)) != 0)
        return ret;
    char* url_record = articledb_properties_string(url, properties);
    ret = articledb_transaction_put_url_record(tr, url_record, static_cast<u_int32_t>(std::strlen(url_record)), id);
    g_free(url_record);
    if (ret != 0)
        return ret;
    if ((ret = articledb_transaction_put_source(tr, source_property,
                                                static_cast<u_int32_t>(std::strlen(source_property)), id)) != 0)
        return ret;
    if ((ret = articledb_transaction_put_date(tr, date_key, id)) != 0)
        return ret;
    if ((ret = articledb_transaction_put_text(tr, id, text_record, text_record_length)) != 0)
        return ret;
    return post_words(tr, id, next_word, source, lemma_list, lemmatizer, filed_forms, newly_filed);
}

} // namespace

int articledb_index_document(ArticleStore* store, GHashTable* properties,
                             articledb_next_word_fn next_word, articledb_util_word_source* source,
                             articledb_lemma_list_fn lemma_list, Lemmatizer* lemmatizer,
                             ArticleFiledForms* filed_forms)
{
    const char* source_property = static_cast<const char*>(g_hash_table_lookup(properties, "source"));
    const char* url = static_cast<const char*>(g_hash_table_lookup(properties, "_url"));
    const char* date = static_cast<const char*>(g_hash_table_lookup(properties, "date"));
    const char* lang = static_cast<const char*>(g_hash_table_lookup(properties, "lang"));
    const char* text = static_cast<const char*>(g_hash_table_lookup(properties, "_txt"));
    const gint32 length = GPOINTER_TO_INT(g_hash_table_lookup(properties, "_length"));
    if (source_property == nullptr || url == nullptr || date == nullptr || lang == nullptr ||
        text == nullptr || length == 0)
        return ARTICLEDB_MISSING_PROPERTY;

    char* text_record = nullptr;
    u_int32_t text_record_length = 0;
    int ret = compress_text(text, &text_record, &text_record_length);
    if (ret != 0)
        return ret;

    struct Document {
        GHashTable* properties;
        const char* text_record;
        u_int32_t text_record_length;
        articledb_next_word_fn next_word;
        articledb_util_word_source* source;
        articledb_util_word_source start;
        articledb_lemma_list_fn lemma_list;
        Lemmatizer* lemmatizer;
        const ArticleFiledForms* filed_forms;
        std::vector<std::string> newly_filed;
    } document{properties, text_record, text_record_length, next_word, source, *source,
               lemma_list, lemmatizer, filed_forms, {}};
    ret = articledb_transaction_run(
        store,
        [](articledb_transaction* tr, void* context) {
            Document* d = static_cast<Document*>(context);
            *d->source = d->start; /* a run after a lost deadlock starts over */
            d->newly_filed.clear();
            return write_document(tr, d->properties, d->text_record, d->text_record_length, d->next_word,
                                  d->source, d->lemma_list, d->lemmatizer, d->filed_forms, &d->newly_filed);
        },
        &document);
    g_free(text_record);
    if (ret != 0)
        return ret;

    for (std::string& form : document.newly_filed) {
        if (filed_forms->forms.size() >= ArticleFiledForms::kMaximumForms)
            break;
        filed_forms->forms.emplace(std::move(form));
    }
    /* Bounds the log that recovery reads and that stays on disk: after
     * enough of it, the pages go to the database file and the older log
     * files are removed. A failed checkpoint leaves the document committed. */
    /* Every file a checkpoint relies on had its name synced when it was
     * created (articledb_io.cc), before anything was written into it. */
    store->env->txn_checkpoint(store->env, ARTICLEDB_CHECKPOINT_KIB, 0, 0);
    return 0;
}

char* articledb_properties_string(const char* url, GHashTable* properties)
{
    char* accumulated = g_strdup("");
    GHashTableIter iter;
    gpointer key, value;
    g_hash_table_iter_init(&iter, properties);
    while (g_hash_table_iter_next(&iter, &key, &value)) {
        const char* name = static_cast<const char*>(key);
        if (name[0] == '_')
            continue;
        const char* text = value != nullptr ? static_cast<const char*>(value) : "";
        char* next = g_strdup_printf("%s=\"%s\";%s", name, text, accumulated);
        g_free(accumulated);
        accumulated = next;
    }
    if (accumulated[0] == '\0') {
        g_free(accumulated);
        return g_strdup(url);
    }
    char* record = g_strdup_printf("%s|%s", url, accumulated);
    g_free(accumulated);
    return record;
}
