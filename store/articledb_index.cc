/* articledb_index.cc: turns one document into index records. Preparation picks
 * the text by MIME type and opens a word source over it; indexing draws an
 * identifier, removes an earlier document with the same URL and everything
 * filed for it, writes the document's own records, then posts every word
 * and lemma link; its trigrams are kept for a later flush. */
#include "articledb.h"
#include "articledb_rank.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_map>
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
    /* The link generation the forms were linked under; a new set has none
     * yet, and its first filing gives it the store's. */
    guint64 generation = G_MAXUINT64;
};

/* Bounded like ArticleFiledForms. A form's keys depend only on the
 * lemmatizer, so an entry never goes stale. */
struct ArticleLemmaCache {
    static constexpr size_t kMaximumForms = 1u << 18;
    std::unordered_map<std::string, std::vector<std::string>, ArticleFiledForms::Hash, std::equal_to<>> keys;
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

/* What the walk of a document's words gathers: each distinct form with
 * its lemma keys, and each distinct trigram key. */
struct Gathering {
    ArticlePrepared* out;
    articledb_lemma_list_fn lemma_list;
    Lemmatizer* lemmatizer;
    ArticleLemmaCache* cache;
    ArticleRankCounter counter;
    const char* hidden_from; /* where a page's hidden text starts; null without */
};

void count_occurrence(void* context, const char* word, u_int32_t word_length)
{
    Gathering* g = static_cast<Gathering*>(context);
    if (g->hidden_from != nullptr && word >= g->hidden_from)
        articledb_rank_count_hidden(&g->counter, word, word_length);
    else
        articledb_rank_count(&g->counter, word, word_length);
}

int gather_form(void* context, const char* word, u_int32_t word_length)
{
    Gathering* g = static_cast<Gathering*>(context);
    ArticlePrepared* out = g->out;
    out->forms.emplace_back(word, word_length);
    out->lemmas.emplace_back();
    const std::string_view form(word, word_length);
    if (g->cache != nullptr) {
        auto cached = g->cache->keys.find(form);
        if (cached != g->cache->keys.end()) {
            out->lemmas.back() = cached->second;
            return 0;
        }
    }
    GList* lemmas = g->lemma_list(g->lemmatizer, word, static_cast<gint32>(word_length));
    for (GList* l = lemmas; l != nullptr; l = l->next)
        out->lemmas.back().emplace_back(static_cast<const char*>(l->data));
    lemmatizer_free_lemmas(lemmas);
    if (g->cache != nullptr && g->cache->keys.size() < ArticleLemmaCache::kMaximumForms)
        g->cache->keys.emplace(std::string(form), out->lemmas.back());
    return 0;
}

/* The terms of the posting segments that a prepared document holds: each
 * form without case, each lemma key with the summed counts of the
 * document's forms of it, the lemma link of each form, and its whole title.
 * The counts are the ranking record's: a form held only in a page's hidden
 * text counts 0 times, a part of a compound (not counted as a word) once. */
void make_postings(const ArticleRankCounter& counter, ArticlePrepared* out)
{
    ArticleDocumentPostings& postings = out->postings;
    postings.terms.clear();
    postings.length = articledb_rank_weighted_length(counter.words, counter.title_words);
    std::unordered_map<std::string, std::pair<guint32, guint32>> keys, folded_forms;
    for (size_t i = 0; i < out->forms.size(); ++i) {
        const std::string& form = out->forms[i];
        guint32 body = 1;
        if (auto found = counter.counts.find(form); found != counter.counts.end())
            body = found->second;
        else if (counter.hidden.contains(form))
            body = 0;
        guint32 title = 0;
        if (auto found = counter.title_counts.find(form); found != counter.title_counts.end())
            title = found->second;
        gchar* lowered = g_utf8_strdown(form.data(), static_cast<gssize>(form.size()));
        auto& folded = folded_forms[lowered != nullptr ? std::string(lowered) : form];
        g_free(lowered);
        folded.first += body;
        folded.second += title;
        for (const std::string& key : out->lemmas[i]) {
            auto& sum = keys[key];
            sum.first += body;
            sum.second += title;
            postings.terms.push_back(ArticleTermCount{ARTICLEDB_TERM_LINK + key + '\0' + form, 0, 0});
        }
    }
    for (const auto& [form, sum] : folded_forms)
        postings.terms.push_back(ArticleTermCount{ARTICLEDB_TERM_FORM + form, sum.first, sum.second});
    for (const auto& [key, sum] : keys)
        postings.terms.push_back(ArticleTermCount{ARTICLEDB_TERM_KEY + key, sum.first, sum.second});
    if (counter.title_words > 0)
        postings.terms.push_back(ArticleTermCount{articledb_title_term(counter.title_hash), 1, 0});
}

int gather_trigram(void* context, const char* key, u_int32_t length)
{
    static_cast<Gathering*>(context)->out->trigrams.add(key, length);
    return 0;
}

/* Hands sink the parts of a hyphenated compound as forms of their own (see
 * lemmatizer_part_forms). The first part is a word like any other, so it
 * shares seen_forms with the words of the text; a marked part has a set of
 * its own. */
int hand_over_parts(const char* word, u_int32_t length, const ArticleTextRecordSink* sink,
                    std::pmr::unordered_set<std::string_view>* seen_forms, std::unordered_set<std::string>* seen_parts)
{
    std::vector<std::string> parts;
    lemmatizer_part_forms(word, length, &parts);
    for (const std::string& part : parts) {
        const bool fresh = part[0] == LEMMATIZER_PART_MARK ? seen_parts->insert(part).second
                                                           : seen_forms->emplace(word, part.size()).second;
        if (!fresh)
            continue;
        int result = sink->form(sink->context, part.data(), static_cast<u_int32_t>(part.size()));
        if (result != 0)
            return result;
    }
    return 0;
}

} // namespace

int articledb_text_records(articledb_next_word_fn next_word, articledb_util_word_source* source,
                           const ArticleTextRecordSink* sink)
{
    articledb_util_trigram_ring ring;
    articledb_util_trigram_reset(&ring);
    /* The sets' nodes come from one arena released with the walk: a text
     * has hundreds of distinct forms and trigrams, and a heap allocation
     * and release for each weighed on preparing a document (a batch run
     * of the help pages took 5% less CPU time without them). */
    std::pmr::monotonic_buffer_resource arena(64 * 1024);
    std::pmr::unordered_set<std::string_view> seen_forms(&arena);
    std::unordered_set<std::string> seen_parts;
    /* The trigram keys seen, their bytes copied into blocks that never
     * move: one allocation a block, not one a key. */
    std::pmr::unordered_set<std::string_view> seen_trigrams(&arena);
    std::vector<std::unique_ptr<char[]>> trigram_blocks;
    char* block_at = nullptr;
    size_t block_left = 0;

    const char* word = nullptr;
    gint32 length = 0;
    int ret;
    while ((ret = next_word(source, &word, &length)) == 1) {
        const u_int32_t word_length = static_cast<u_int32_t>(length);
        if (sink->occurrence != nullptr)
            sink->occurrence(sink->context, word, word_length);
        if (seen_forms.emplace(word, word_length).second && sink->form != nullptr) {
            int result = sink->form(sink->context, word, word_length);
            if (result == 0)
                result = hand_over_parts(word, word_length, sink, &seen_forms, &seen_parts);
            if (result != 0)
                return result;
        }
        const char* key = nullptr;
        gint32 key_length = 0;
        if (articledb_util_trigram_push(&ring, word, length, &key, &key_length) == 1 && sink->trigram != nullptr &&
            !seen_trigrams.contains(std::string_view(key, static_cast<size_t>(key_length)))) {
            const size_t n = static_cast<size_t>(key_length);
            if (block_left < n) {
                block_left = std::max<size_t>(16384, n);
                trigram_blocks.push_back(std::make_unique<char[]>(block_left));
                block_at = trigram_blocks.back().get();
            }
            std::memcpy(block_at, key, n);
            seen_trigrams.emplace(block_at, n);
            block_at += n;
            block_left -= n;
            int result = sink->trigram(sink->context, key, static_cast<u_int32_t>(key_length));
            if (result != 0)
                return result;
        }
    }
    return ret == 2 ? 0 : ret;
}

int articledb_link_generation(ArticleStore* store, DB_TXN* txn, guint64* generation)
{
    DBT key, data;
    articledb_dbt_bytes(&key, ARTICLEDB_LINK_GENERATION_KEY, sizeof ARTICLEDB_LINK_GENERATION_KEY - 1);
    articledb_dbt_buffer(&data, generation, sizeof *generation);
    int ret = store->iddb->get(store->iddb, txn, &key, &data, 0);
    if (ret == DB_NOTFOUND || (ret == 0 && data.size != sizeof *generation)) {
        /* Absent, or not written by this library: as if never advanced. */
        *generation = 0;
        return 0;
    }
    return ret;
}

int articledb_link_generation_advance(ArticleStore* store, DB_TXN* txn)
{
    guint64 generation = 0;
    int ret = articledb_link_generation(store, txn, &generation);
    if (ret != 0)
        return ret;
    generation += 1;
    DBT key, data;
    articledb_dbt_bytes(&key, ARTICLEDB_LINK_GENERATION_KEY, sizeof ARTICLEDB_LINK_GENERATION_KEY - 1);
    articledb_dbt_bytes(&data, &generation, sizeof generation);
    return store->iddb->put(store->iddb, txn, &key, &data, 0);
}

const char* articledb_hidden_text(const std::string& url_record, size_t url_length, const char* text,
                                  size_t length)
{
    const char* mime = nullptr;
    u_int32_t mime_length = 0;
    if (!articledb_record_property(url_record.data(), static_cast<u_int32_t>(url_record.size()),
                                   static_cast<u_int32_t>(url_length), "mime", &mime, &mime_length) ||
        mime_length < 9 || g_ascii_strncasecmp(mime, "text/html", 9) != 0)
        return nullptr;
    return static_cast<const char*>(std::memchr(text, ARTICLEDB_UTIL_HIDDEN_MARK[0], length));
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

ArticleLemmaCache* articledb_lemma_cache_new(void)
{
    return new ArticleLemmaCache();
}

void articledb_lemma_cache_free(ArticleLemmaCache* cache)
{
    delete cache;
}

int articledb_prepare_words(articledb_next_word_fn next_word, articledb_util_word_source* source,
                            articledb_lemma_list_fn lemma_list, Lemmatizer* lemmatizer, ArticlePrepared* out,
                            ArticleLemmaCache* cache)
{
    out->forms.clear();
    out->lemmas.clear();
    out->trigrams.clear();
    Gathering gathering{out, lemma_list, lemmatizer, cache, {},
                        articledb_hidden_text(out->url_record, out->url.size(), source->position,
                                              static_cast<size_t>(source->remaining))};
    const ArticleTextRecordSink sink{gather_form, gather_trigram, &gathering, count_occurrence};
    int ret = articledb_text_records(next_word, source, &sink);
    if (ret != 0)
        return ret;
    /* The ranking record, made while the counted forms, views into the text
     * walked, are still valid. */
    const char* date = nullptr;
    u_int32_t date_length = 0;
    const gint64 seconds = articledb_record_property(out->url_record.data(),
                                                     static_cast<u_int32_t>(out->url_record.size()),
                                                     static_cast<u_int32_t>(out->url.size()), "date", &date,
                                                     &date_length)
                               ? articledb_rank_parse_date(date, date_length)
                               : ARTICLEDB_UNDATED;
    /* The title field, from the title filed with the document: the page's
     * own or the one given. */
    const char* title = nullptr;
    u_int32_t title_length = 0;
    if (articledb_record_property(out->url_record.data(), static_cast<u_int32_t>(out->url_record.size()),
                                  static_cast<u_int32_t>(out->url.size()), "title", &title, &title_length) &&
        title_length > 0)
        articledb_rank_count_title(&gathering.counter, next_word, title, title_length);
    out->rank_record = articledb_rank_record(&gathering.counter, seconds);
    make_postings(gathering.counter, out);
    return 0;
}

int articledb_transaction_file_prepared(articledb_transaction* tr, guint64 id, const ArticlePrepared* document,
                                        const ArticleFiledForms* filed_forms, ArticleNewlyFiled* newly_filed,
                                        const ArticleFiledForms* also_filed)
{
    auto length = [](const std::string& s) { return static_cast<u_int32_t>(s.size()); };
    int ret;
    if ((ret = articledb_transaction_put_url(tr, id, document->url.data(), length(document->url))) != 0)
        return ret;
    if ((ret = articledb_transaction_put_url_record(tr, document->url_record.data(), length(document->url_record),
                                                    id)) != 0)
        return ret;
    if ((ret = articledb_transaction_put_source(tr, document->source.data(), length(document->source), id)) != 0)
        return ret;
    if ((ret = articledb_transaction_put_date(tr, document->date, id)) != 0)
        return ret;
    if ((ret = articledb_transaction_put_text(tr, id, document->text_record.data(), length(document->text_record))) !=
        0)
        return ret;
    bool segmented = false;
    if ((ret = articledb_postings_segmented(tr->store, tr->txn, &segmented)) != 0)
        return ret;
    /* The lemma links of a store with segments are among its postings. */
    if (segmented) {
        if ((ret = articledb_transaction_put_postings(tr, id, document->postings)) != 0)
            return ret;
        return articledb_transaction_put_rank(tr, id, document->rank_record);
    }
    if ((ret = articledb_transaction_put_forms(tr, document->forms, id)) != 0)
        return ret;
    /* Read in the writer's turn, which a compaction deleting links also
     * holds: the same generation as the set's means that no link of its
     * forms went since they were filed. */
    if ((ret = articledb_link_generation(tr->store, tr->txn, &newly_filed->generation)) != 0)
        return ret;
    const ArticleFiledForms* trusted =
        filed_forms != nullptr && filed_forms->generation == newly_filed->generation ? filed_forms : nullptr;
    for (size_t i = 0; i < document->forms.size(); ++i) {
        const std::string& form = document->forms[i];
        if ((trusted != nullptr && trusted->forms.contains(form)) ||
            (also_filed != nullptr && also_filed->forms.contains(form)))
            continue;
        const std::vector<std::string>& lemmas = document->lemmas[i];
        for (const std::string& lemma : lemmas)
            if ((ret = articledb_transaction_put_lemma(tr, lemma.data(), length(lemma), form.data(), length(form))) !=
                0)
                return ret;
        if (!lemmas.empty() && filed_forms != nullptr)
            newly_filed->forms.push_back(form); /* known to be filed once committed */
    }
    return articledb_transaction_put_rank(tr, id, document->rank_record);
}

int articledb_transaction_index_prepared(articledb_transaction* tr, const ArticlePrepared* document,
                                         articledb_next_word_fn next_word, const ArticleFiledForms* filed_forms,
                                         ArticleNewlyFiled* newly_filed, guint64* id,
                                         const ArticleFiledForms* also_filed)
{
    newly_filed->forms.clear();
    int ret = articledb_transaction_new_id(tr, id);
    if (ret == 0)
        ret = replace_earlier_documents(tr, document->url.data(), static_cast<u_int32_t>(document->url.size()),
                                        next_word);
    if (ret == 0)
        ret = articledb_transaction_file_prepared(tr, *id, document, filed_forms, newly_filed, also_filed);
    return ret;
}

void articledb_filed_forms_learn(ArticleFiledForms* filed_forms, ArticleNewlyFiled* newly_filed)
{
    if (filed_forms == nullptr || newly_filed->generation == G_MAXUINT64)
        return;
    if (filed_forms->generation != newly_filed->generation) {
        filed_forms->forms.clear();
        filed_forms->generation = newly_filed->generation;
    }
    for (std::string& form : newly_filed->forms) {
        if (filed_forms->forms.size() >= ArticleFiledForms::kMaximumForms)
            break;
        filed_forms->forms.emplace(std::move(form));
    }
    newly_filed->forms.clear();
}

int articledb_prepare_document(GHashTable* properties, articledb_next_word_fn next_word,
                               articledb_util_word_source* source, articledb_lemma_list_fn lemma_list,
                               Lemmatizer* lemmatizer, ArticlePrepared* out, ArticleLemmaCache* cache)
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
    out->text_record.assign(text_record, text_record_length);
    g_free(text_record);
    char* url_record = articledb_properties_string(url, properties);
    out->url_record = url_record;
    g_free(url_record);
    out->url = url;
    out->source = source_property;
    out->date = articledb_date_number(date, static_cast<u_int32_t>(std::strlen(date)));
    return articledb_prepare_words(next_word, source, lemma_list, lemmatizer, out, cache);
}

int articledb_index_document(ArticleStore* store, GHashTable* properties,
                             articledb_next_word_fn next_word, articledb_util_word_source* source,
                             articledb_lemma_list_fn lemma_list, Lemmatizer* lemmatizer,
                             ArticleFiledForms* filed_forms)
{
    ArticlePrepared prepared;
    int ret = articledb_prepare_document(properties, next_word, source, lemma_list, lemmatizer, &prepared);
    if (ret != 0)
        return ret;
    return articledb_index_prepared(store, &prepared, next_word, filed_forms);
}

int articledb_index_prepared(ArticleStore* store, ArticlePrepared* prepared, articledb_next_word_fn next_word,
                             ArticleFiledForms* filed_forms)
{
    struct Filing {
        const ArticlePrepared* document;
        articledb_next_word_fn next_word;
        const ArticleFiledForms* filed_forms;
        ArticleNewlyFiled newly_filed;
        guint64 id;
    } filing{prepared, next_word, filed_forms, {}, 0};
    int ret = articledb_transaction_run(
        store,
        [](articledb_transaction* tr, void* context) {
            Filing* f = static_cast<Filing*>(context);
            /* A run after a lost deadlock starts over. */
            return articledb_transaction_index_prepared(tr, f->document, f->next_word, f->filed_forms,
                                                        &f->newly_filed, &f->id);
        },
        &filing);
    if (ret != 0)
        return ret;

    articledb_filed_forms_learn(filed_forms, &filing.newly_filed);
    articledb_trigrams_note(store->trigrams, filing.id, &prepared->trigrams);
    /* The document is committed whatever filing its trigrams does: a
     * failure leaves them pending, for the next flush. */
    articledb_trigrams_progress(store, next_word, filing.id);
    /* Likewise the flush of its postings: a failure leaves them recent. */
    articledb_postings_progress(store, filing.id);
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
