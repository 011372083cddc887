/* lorvi_query_eval.cc: turns a parsed query into one generator of document
 * identifiers over the store: a word is its lemma key's forms, a prefix the
 * forms that begin with it, a phrase the documents that hold all its words
 * and, checked against their stored text, hold them one after another; AND,
 * OR and NOT are intersections, unions and differences. */
#include "lorvi_impl.h"

#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace varnu {
namespace lorvi {

namespace {

/* Forms filed under one phrase word's key: a word of the text stands for the
 * phrase word when its form is among them, exactly as a query for that word
 * would find it. */
struct FormHash {
    using is_transparent = void;
    size_t operator()(std::string_view form) const { return std::hash<std::string_view>{}(form); }
};
using FormSet = std::unordered_set<std::string, FormHash, std::equal_to<>>;

/* The documents of inner that hold the phrase's words consecutively, in the
 * word finder's sequence of their stored text. A hyphenated compound of the
 * text stands there either as one word or as its parts one after another. */
struct PhraseGenerator {
    varnu_generator base;
    varnu_generator* inner;
    ArticleStore* store;
    DB_TXN* reads;
    Lemmatizer* lemmatizer;
    std::vector<FormSet>* words;           /* per phrase word, the forms filed under its key */
    std::vector<std::string>* keys;        /* per phrase word, its key */
    std::unordered_map<std::string, std::string>* part_keys;  /* a compound part's key, once looked up */
    std::vector<std::string>* part_forms;  /* the forms of the compound being read, reused */
    std::string* text;
    guint64 id;
};

/* Moves ends (for each phrase word, whether the words read so far end with
 * the phrase's words up to it) past one more word, which stands for phrase
 * word i when matches(i). */
template <typename Matches>
void step(std::vector<bool>* ends, Matches matches)
{
    for (size_t i = ends->size(); i-- > 0;)
        (*ends)[i] = (i == 0 || (*ends)[i - 1]) && matches(i);
}

const std::string& part_key(PhraseGenerator* self, std::string_view part)
{
    auto found = self->part_keys->find(std::string(part));
    if (found != self->part_keys->end())
        return found->second;
    GList* lemmas = lemmatizer_lemmas(self->lemmatizer, part.data(), static_cast<int>(part.size()));
    std::string key = lemmas != nullptr ? static_cast<const char*>(lemmas->data) : std::string(part);
    lemmatizer_free_lemmas(lemmas);
    return self->part_keys->emplace(std::string(part), std::move(key)).first->second;
}

/* One pass over the text's words, no backtracking. */
bool holds_phrase(PhraseGenerator* self)
{
    const std::vector<FormSet>& words = *self->words;
    const std::vector<std::string>& keys = *self->keys;
    articledb_util_word_source source;
    source.position = self->text->data();
    source.remaining = static_cast<gint32>(self->text->size());
    std::vector<bool> ends(words.size(), false);
    const char* word = nullptr;
    gint32 length = 0;
    while (articledb_util_next_word(&source, &word, &length) == 1) {
        const std::string_view form(word, static_cast<size_t>(length));
        if (form.find('-') == std::string_view::npos) {
            step(&ends, [&](size_t i) { return words[i].contains(form); });
            if (ends.back())
                return true;
            continue;
        }
        std::vector<bool> as_parts = ends;
        for (size_t start = 0; start <= form.size();) {
            size_t stop = form.find('-', start);
            if (stop == std::string_view::npos)
                stop = form.size();
            const std::string& key = part_key(self, form.substr(start, stop - start));
            step(&as_parts, [&](size_t i) { return keys[i] == key; });
            if (as_parts.back())
                return true;
            start = stop + 1;
        }
        /* As one word, the compound stands for a phrase word whose query
         * finds it: through the compound's own form, or through the form
         * one of its parts is filed under. */
        lemmatizer_part_forms(form.data(), static_cast<u_int32_t>(form.size()), self->part_forms);
        step(&ends, [&](size_t i) {
            if (words[i].contains(form))
                return true;
            for (const std::string& part : *self->part_forms)
                if (words[i].contains(part))
                    return true;
            return false;
        });
        for (size_t i = 0; i < ends.size(); i++)
            ends[i] = ends[i] || as_parts[i];
        if (ends.back())
            return true;
    }
    return false;
}

int phrase_next(varnu_generator* gener, void** out)
{
    auto* self = reinterpret_cast<PhraseGenerator*>(gener);
    void* value = nullptr;
    int status;
    while ((status = varnu_generator_next(self->inner, &value)) == 1) {
        std::memcpy(&self->id, value, sizeof self->id);
        /* A document whose text cannot be read is no match: it cannot be
         * shown to hold the phrase. */
        if (articledb_read_text(self->store, self->reads, self->id, self->text) == 0 && holds_phrase(self)) {
            *out = &self->id;
            return 1;
        }
    }
    return status;
}

int phrase_free(varnu_generator* gener)
{
    auto* self = reinterpret_cast<PhraseGenerator*>(gener);
    const int status = varnu_generator_free(self->inner);
    delete self->words;
    delete self->keys;
    delete self->part_keys;
    delete self->part_forms;
    delete self->text;
    g_free(self);
    return status;
}

class Evaluator {
public:
    Evaluator(SharedIndex* shared, DB_TXN* reads, lorvi_error* error)
        : shared_(shared), reads_(reads), error_(error)
    {
    }

    /* The node's generator; null when a read failed (nothing is then left
     * open) or, with the error set, a bound was passed. */
    varnu_generator* build(const varnu_query_node* node)
    {
        switch (node->kind) {
        case VARNU_QUERY_WORD:
            return shared_->wordGenerator(reads_, node->word.data(), static_cast<int>(node->word.size()));
        case VARNU_QUERY_PREFIX:
            return prefix(node->word);
        case VARNU_QUERY_PHRASE:
            return phrase(node);
        case VARNU_QUERY_OR:
            return either(node);
        case VARNU_QUERY_AND:
            return all(node);
        case VARNU_QUERY_NOTHING:
            return varnu_generator_empty();
        case VARNU_QUERY_NOT:
            break; /* only ever inside AND, which reads it there */
        }
        return nullptr;
    }

private:
    /* The lemma key that a query for word asks for. */
    std::string key_of(const std::string& word)
    {
        GList* lemmas = lemmatizer_lemmas(shared_->lemmatizer, word.data(), static_cast<int>(word.size()));
        std::string key = lemmas != nullptr ? static_cast<const char*>(lemmas->data) : word;
        lemmatizer_free_lemmas(lemmas);
        return key;
    }

    varnu_generator* prefix(const std::string& start)
    {
        std::vector<std::string> forms;
        const int status = articledb_prefix_forms(shared_->store, reads_, start.data(),
                                                  static_cast<u_int32_t>(start.size()), LORVI_PREFIX_FORMS_MAXIMUM,
                                                  &forms);
        if (status == ARTICLEDB_LIMIT_PASSED) {
            lorvi_error_set(error_, LORVI_ERROR_LIMIT,
                            "'%s*' begins more than %d word forms of the index; give it more letters",
                            start.c_str(), LORVI_PREFIX_FORMS_MAXIMUM);
            return nullptr;
        }
        if (status != 0)
            return nullptr;
        return articledb_forms_generator(shared_->store, reads_, forms);
    }

    varnu_generator* phrase(const varnu_query_node* node)
    {
        varnu_generator* candidates = nullptr;
        auto* words = new std::vector<FormSet>();
        auto* keys = new std::vector<std::string>();
        for (const varnu_query_node* child : node->children) {
            const std::string key = key_of(child->word);
            keys->push_back(key);
            std::vector<std::string> forms;
            varnu_generator* word = nullptr;
            if (articledb_lemma_forms(shared_->store, reads_, key.data(), static_cast<u_int32_t>(key.size()),
                                      &forms) == 0)
                word = articledb_word_generator(shared_->store, reads_, key.data(), static_cast<u_int32_t>(key.size()));
            if (word == nullptr) {
                if (candidates != nullptr)
                    varnu_generator_free(candidates);
                delete words;
                delete keys;
                return nullptr;
            }
            words->emplace_back(forms.begin(), forms.end());
            candidates = candidates == nullptr ? word : articledb_generator_and(candidates, word);
        }
        auto* self = g_new0(PhraseGenerator, 1);
        varnu_generator_init(&self->base, phrase_next, phrase_free);
        self->inner = candidates;
        self->store = shared_->store;
        self->reads = reads_;
        self->lemmatizer = shared_->lemmatizer;
        self->words = words;
        self->keys = keys;
        self->part_keys = new std::unordered_map<std::string, std::string>();
        self->part_forms = new std::vector<std::string>();
        self->text = new std::string();
        return &self->base;
    }

    varnu_generator* either(const varnu_query_node* node)
    {
        GList* sides = nullptr;
        for (const varnu_query_node* child : node->children) {
            varnu_generator* side = build(child);
            if (side == nullptr) {
                g_list_free_full(sides, [](gpointer g) { varnu_generator_free(static_cast<varnu_generator*>(g)); });
                return nullptr;
            }
            sides = g_list_append(sides, side);
        }
        varnu_generator* merged = varnu_generator_merge_list(sides, articledb_compare_ids);
        g_list_free(sides);
        return merged;
    }

    /* The included children intersected, then each excluded one taken away. */
    varnu_generator* all(const varnu_query_node* node)
    {
        varnu_generator* current = nullptr;
        for (int excluded = 0; excluded < 2; excluded++) {
            for (const varnu_query_node* child : node->children) {
                if ((child->kind == VARNU_QUERY_NOT) != (excluded == 1))
                    continue;
                varnu_generator* next = build(excluded == 1 ? child->children[0] : child);
                if (next == nullptr) {
                    if (current != nullptr)
                        varnu_generator_free(current);
                    return nullptr;
                }
                if (current == nullptr)
                    current = next; /* the parser puts an included child in every AND */
                else if (excluded == 1)
                    current = varnu_generator_difference(current, next, articledb_compare_ids);
                else
                    current = articledb_generator_and(current, next);
            }
        }
        return current;
    }

    SharedIndex* shared_;
    DB_TXN* reads_;
    lorvi_error* error_;
};

} // namespace

varnu_generator* lorvi_query_generator(SharedIndex* shared, DB_TXN* reads, const varnu_query_node* root,
                                       lorvi_error* error)
{
    return Evaluator(shared, reads, error).build(root);
}

} // namespace lorvi
} // namespace varnu
