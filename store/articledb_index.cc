/* articledb_index.cc: turns one document into index records. Preparation picks
 * the text by MIME type and opens a word source over it; indexing draws an
 * identifier, removes an earlier document with the same URL and everything
 * filed for it, writes the document's own records, then posts every word,
 * trigram and lemma link. */
#include "articledb.h"
#include "articledb_rank.h"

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

/* The stored text: its length as 4 bytes in host order, then a zlib stream.
 * Every byte of the prepared text is kept, zero bytes included, so that the
 * words read from it again are the words that were filed.
 * Returns 0 with *record (g_free it) and *record_length, a zlib code, or
 * Z_MEM_ERROR when the buffer cannot be had. */
int compress_text(const char* text, size_t n, char** record, u_int32_t* record_length)
{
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

/* Removes every earlier document filed under the URL, with all its records.
 * A URL that was never indexed is no failure, nor is an identifier whose
 * records an older library already deleted. */
int replace_earlier_documents(articledb_transaction* tr, const char* url, u_int32_t url_length,
                              articledb_next_word_fn next_word)
{
    GArray* ids = g_array_new(FALSE, FALSE, sizeof(guint64));
    int ret = articledb_transaction_find_url_ids(tr, url, url_length, ids);
    for (guint i = 0; ret == 0 && i < ids->len; ++i)
        ret = articledb_transaction_remove_identifier(tr, g_array_index(ids, guint64, i), url, url_length,
                                                      next_word, nullptr);
    g_array_free(ids, TRUE);
    return ret;
}

/* The postings of one document being filed. Forms, trigrams and lemma links
 * that occur again in the same document would each cost a put that Berkeley
 * DB refuses as an existing pair, and the lemma key a second lookup; the walk
 * hands each over once, which leaves exactly the same records. */
struct Posting {
    articledb_transaction* tr;
    guint64 id;
    articledb_lemma_list_fn lemma_list;
    Lemmatizer* lemmatizer;
    const ArticleFiledForms* filed_forms;
    std::vector<std::string>* newly_filed;
    ArticleRankCounter counter;
};

void count_occurrence(void* context, const char* word, u_int32_t word_length)
{
    articledb_rank_count(&static_cast<Posting*>(context)->counter, word, word_length);
}

int post_form(void* context, const char* word, u_int32_t word_length)
{
    Posting* p = static_cast<Posting*>(context);
    int put = articledb_transaction_put_form(p->tr, word, word_length, p->id);
    if (put != 0)
        return put;
    std::string_view form(word, word_length);
    if (p->filed_forms != nullptr && p->filed_forms->forms.contains(form))
        return 0;
    GList* lemmas = p->lemma_list(p->lemmatizer, word, static_cast<gint32>(word_length));
    for (GList* l = lemmas; l != nullptr && put == 0; l = l->next) {
        const char* lemma = static_cast<const char*>(l->data);
        put = articledb_transaction_put_lemma(p->tr, lemma, static_cast<u_int32_t>(std::strlen(lemma)), word,
                                              word_length);
    }
    const bool filed = lemmas != nullptr;
    lemmatizer_free_lemmas(lemmas);
    if (put != 0)
        return put;
    if (filed && p->filed_forms != nullptr)
        p->newly_filed->emplace_back(form); /* known to be filed once committed */
    return 0;
}

int post_trigram(void* context, const char* key, u_int32_t length)
{
    Posting* p = static_cast<Posting*>(context);
    return articledb_transaction_put_trigram(p->tr, key, length, p->id);
}

} // namespace

int articledb_text_records(articledb_next_word_fn next_word, articledb_util_word_source* source,
                           const ArticleTextRecordSink* sink)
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
        if (sink->occurrence != nullptr)
            sink->occurrence(sink->context, word, word_length);
        if (seen_forms.emplace(word, word_length).second && sink->form != nullptr) {
            int result = sink->form(sink->context, word, word_length);
            if (result != 0)
                return result;
        }
        const char* key = nullptr;
        gint32 key_length = 0;
        if (articledb_util_trigram_push(&ring, word, length, &key, &key_length) == 1 && sink->trigram != nullptr &&
            seen_trigrams.emplace(key, static_cast<size_t>(key_length)).second) {
            int result = sink->trigram(sink->context, key, static_cast<u_int32_t>(key_length));
            if (result != 0)
                return result;
        }
    }
    return ret == 2 ? 0 : ret;
}

ArticleFiledForms* articledb_filed_forms_new(void)
{
    return new ArticleFiledForms();
}

void articledb_filed_forms_free(ArticleFiledForms* forms)
{
    delete forms;
}

articledb_util_word_source* articledb_prepare_text(GHashTable* properties, const char* document, gint32 length,
                                                   lorvi_error* why)
{
    const char* mime = static_cast<const char*>(g_hash_table_lookup(properties, "mime"));
    if (mime == nullptr) {
        return nullptr;
    }
    if (length < 0)
        return nullptr;

    char* text = nullptr;
    gint32 text_length = 0;
    gint32 title_length = 0;
    if (g_ascii_strncasecmp(mime, "text/plain", 10) == 0) {
        text = static_cast<char*>(g_try_malloc(static_cast<gsize>(length) + 1));
        if (text == nullptr)
            return nullptr;
        std::memcpy(text, document, static_cast<size_t>(length));
        text[length] = '\0';
        text_length = length;
    } else if (g_ascii_strncasecmp(mime, "text/html", 9) == 0) {
        if (articledb_util_html_extract_titled(document, length, &text, &text_length, &title_length, why) !=
            LORVI_OK)
            return nullptr;
    } else {
        return nullptr;
    }

    if (text_length == 0) {
        g_free(text);
        return nullptr;
    }
    g_hash_table_insert(properties, const_cast<char*>("_txt"), text);
    g_hash_table_insert(properties, const_cast<char*>("_length"), GINT_TO_POINTER(length));
    g_hash_table_insert(properties, const_cast<char*>("_title_length"), GINT_TO_POINTER(title_length));
    return articledb_util_word_source_new(text, text_length);
}

gint32 articledb_date_number(const char* text, u_int32_t length)
{
    /* strtol reads base 10 and stops at the first byte it cannot use; the
     * copy gives it a terminator. Clamped to 32 bits. */
    std::string copy(text, length);
    errno = 0;
    long value = std::strtol(copy.c_str(), nullptr, 10);
    if (value > G_MAXINT32)
        return G_MAXINT32;
    if (value < G_MININT32)
        return G_MININT32;
    return static_cast<gint32>(value);
}

int articledb_transaction_file_document(articledb_transaction* tr, guint64 id, const ArticleDocument* document,
                                        articledb_next_word_fn next_word, articledb_util_word_source* source,
                                        articledb_lemma_list_fn lemma_list, Lemmatizer* lemmatizer,
                                        const ArticleFiledForms* filed_forms, std::vector<std::string>* newly_filed)
{
    int ret;
    if ((ret = articledb_transaction_put_url(tr, id, document->url, document->url_length)) != 0)
        return ret;
    if ((ret = articledb_transaction_put_url_record(tr, document->url_record, document->url_record_length, id)) != 0)
        return ret;
    if ((ret = articledb_transaction_put_source(tr, document->source, document->source_length, id)) != 0)
        return ret;
    if ((ret = articledb_transaction_put_date(tr, document->date, id)) != 0)
        return ret;
    if ((ret = articledb_transaction_put_text(tr, id, document->text_record, document->text_record_length)) != 0)
        return ret;
    Posting posting{tr, id, lemma_list, lemmatizer, filed_forms, newly_filed, {}};
    const ArticleTextRecordSink sink{post_form, post_trigram, &posting, count_occurrence};
    if ((ret = articledb_text_records(next_word, source, &sink)) != 0)
        return ret;
    /* The counted forms are views into the prepared text, which the word
     * source still holds. */
    const char* date = nullptr;
    u_int32_t date_length = 0;
    const gint64 seconds = articledb_record_property(document->url_record, document->url_record_length,
                                                     document->url_length, "date", &date, &date_length)
                               ? articledb_rank_parse_date(date, date_length)
                               : ARTICLEDB_UNDATED;
    return articledb_transaction_put_rank(tr, id, &posting.counter, seconds);
}

void articledb_filed_forms_learn(ArticleFiledForms* filed_forms, std::vector<std::string>* newly_filed)
{
    if (filed_forms == nullptr)
        return;
    for (std::string& form : *newly_filed) {
        if (filed_forms->forms.size() >= ArticleFiledForms::kMaximumForms)
            break;
        filed_forms->forms.emplace(std::move(form));
    }
    newly_filed->clear();
}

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

    /* The word source covers the whole prepared text, which may hold zero
     * bytes that an HTML character reference produced. */
    const size_t text_length = source->position == text ? static_cast<size_t>(source->remaining) : std::strlen(text);
    char* text_record = nullptr;
    u_int32_t text_record_length = 0;
    int ret = compress_text(text, text_length, &text_record, &text_record_length);
    if (ret != 0)
        return ret;
    char* url_record = articledb_properties_string(url, properties);

    struct Document {
        ArticleDocument records;
        articledb_next_word_fn next_word;
        articledb_util_word_source* source;
        articledb_util_word_source start;
        articledb_lemma_list_fn lemma_list;
        Lemmatizer* lemmatizer;
        const ArticleFiledForms* filed_forms;
        std::vector<std::string> newly_filed;
    } document{{url, static_cast<u_int32_t>(std::strlen(url)), url_record,
                static_cast<u_int32_t>(std::strlen(url_record)), source_property,
                static_cast<u_int32_t>(std::strlen(source_property)),
                articledb_date_number(date, static_cast<u_int32_t>(std::strlen(date))), text_record,
                text_record_length},
               next_word, source, *source, lemma_list, lemmatizer, filed_forms, {}};
    ret = articledb_transaction_run(
        store,
        [](articledb_transaction* tr, void* context) {
            Document* d = static_cast<Document*>(context);
            *d->source = d->start; /* a run after a lost deadlock starts over */
            d->newly_filed.clear();
            guint64 id = 0;
            int result = articledb_transaction_new_id(tr, &id);
            if (result == 0)
                result = replace_earlier_documents(tr, d->records.url, d->records.url_length, d->next_word);
            if (result == 0)
                result = articledb_transaction_file_document(tr, id, &d->records, d->next_word, d->source,
                                                             d->lemma_list, d->lemmatizer, d->filed_forms,
                                                             &d->newly_filed);
            return result;
        },
        &document);
    g_free(text_record);
    g_free(url_record);
    if (ret != 0)
        return ret;

    articledb_filed_forms_learn(filed_forms, &document.newly_filed);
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
