/* lorvi_search.cc: search() of varnu/search.h: the matches of a query in one
 * snapshot, scored by BM25 over the lemma keys of its words from the ranking
 * table, ordered, cut to a page, and each hit described: URL, title, source,
 * date and a snippet of its stored text. */
#include "lorvi_impl.h"

#include "varnu/search.h"

#include "segment/segment_postings.h"
#include "store/articledb_error.h"
#include "store/articledb_rank.h"
#include "lorvi_snippet.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace varnu {
namespace lorvi {

namespace {

/* BM25's saturation and length normalisation, the usual values. */
constexpr double kBm25K1 = 1.2;
constexpr double kBm25B = 0.75;

/* How much more a word of the title counts than a word of the body: the
 * title's words count 1 + kTitleExtra times, in tf and in length. A page's
 * own title is also the start of its stored text, so with 4 a title word
 * weighs 5 body words. */
constexpr double kTitleExtra = ARTICLEDB_TITLE_EXTRA;

/* How often a document holds a term: all the forms of its lemma key, and
 * the forms that are the query word itself (letters compared without case). */
struct TermCounts {
    /* Kept small, 8 bytes: a query fills one for every document. Counts
     * saturate, far past where BM25 does. */
    guint16 key = 0;
    guint16 exact = 0;
    guint16 title_key = 0;   /* the same in the title field */
    guint8 title_exact = 0;
    /* Whether the document holds the term at all (kHeld) and the word itself
     * (kExactHeld): a form held only in a page's hidden text counts 0 times. */
    guint8 flags = 0;
};

enum : guint8 { kHeld = 1, kExactHeld = 2 };

/* a + b, at most the largest value of T. */
template <typename T>
T saturating_add(T a, guint32 b)
{
    return static_cast<T>(std::min<guint32>(std::numeric_limits<T>::max(), a + b));
}

/* One scored part of the query: a word (its lemma key's forms) or a prefix
 * (the forms it begins). Documents with a ranking record are counted by their
 * position in the ranking table, the others apart. */
struct Term {
    std::vector<std::string> forms;          /* with snippets only */
    std::string folded_word;                 /* the word without case; "" for a prefix */
    // One entry for each document of the ranking table, held or not, so that a lookup is a plain
    // index. The positions hold only while the table stays as it was when the term was counted.
    std::vector<TermCounts> counts;          /* by table position */
    std::unordered_map<guint64, TermCounts> unranked;
    std::vector<guint64> ids;                /* the documents holding it, each once, unordered */
    // Documents with at least one form equal to folded_word; stays 0 for a prefix.
    size_t exact_documents = 0;
    // Both weights are set in run once all the terms are gathered, since they depend on the
    // largest document count among them.
    double key_idf = 0;
    double exact_idf = 0;
};

struct Candidate {
    bool title_match; /* the query is the document's whole title */
    double score;
    gint64 date;
    guint64 id;
};

/* A document holding a term of the query, as the posting segments file it:
 * the counts of the term's forms in its body and title, the same of the
 * query word's own forms, and its weighted length. */
struct SegmentTermDocument {
    guint64 id;
    guint32 key_body;
    guint32 key_title;
    guint32 exact_body;
    guint32 exact_title;
    guint32 length;
    bool exact_held; /* whether it holds one of the query word's own forms */
};

/* One scored part of the query in a store with posting segments: its
 * documents ascending, and where the last lookup stood (matches are looked
 * up in ascending order). */
struct SegmentTerm {
    std::vector<std::string> forms; /* with snippets only */
    std::vector<SegmentTermDocument> documents;
    size_t exact_documents = 0;
    double key_idf = 0;
    double exact_idf = 0;
    size_t at = 0;

    /* The document id, or null; ids asked for must ascend. */
    SegmentTermDocument* find(guint64 id)
    {
        at = segment_gallop(documents, at, id, [](const SegmentTermDocument& d) { return d.id; });
        return at < documents.size() && documents[at].id == id ? &documents[at] : nullptr;
    }
};

// An instance of another class gives null just as a closed one does, so search answers
// LORVI_ERROR_CLOSED for both.
SharedIndex* open_index(Lorvi& index)
{
    LorviImpl* impl = dynamic_cast<LorviImpl*>(&index);
    return impl != nullptr ? impl->sharedIndex() : nullptr;
}

// The first lemma is the key, and a word without lemmas is its own key. The evaluator chooses in
// the same way; if the two differed, documents would be matched under one key and scored under
// another.
std::string key_of(Lemmatizer* lemmatizer, const std::string& word)
{
    GList* lemmas = lemmatizer_lemmas(lemmatizer, word.data(), static_cast<int>(word.size()));
    std::string key = lemmas != nullptr ? static_cast<const char*>(lemmas->data) : word;
    lemmatizer_free_lemmas(lemmas);
    return key;
}

/* The words and prefixes a document's score and snippet come from: every
 * one outside an exclusion, each once. */
void collect_terms(const varnu_query_node* node, std::vector<const varnu_query_node*>* out)
{
    switch (node->kind) {
    case VARNU_QUERY_WORD:
    case VARNU_QUERY_PREFIX:
        out->push_back(node);
        return;
    // No match holds an excluded word on account of the query, so it must add neither score nor
    // snippet words.
    case VARNU_QUERY_NOT:
        return;
    default:
        // Phrases, ORs and ANDs are descended into, so the words of a phrase are scored one by
        // one.
        for (const varnu_query_node* child : node->children)
            collect_terms(child, out);
    }
}

/* The query's words in order, without case, when the query is nothing but
 * words and phrases that must be held (exclusions aside); false otherwise:
 * only such a query can be a title as written. */
bool title_words(const varnu_query_node* node, std::vector<std::string>* words)
{
    switch (node->kind) {
    case VARNU_QUERY_WORD: {
        gchar* lowered = g_utf8_strdown(node->word.data(), static_cast<gssize>(node->word.size()));
        words->emplace_back(lowered != nullptr ? lowered : node->word);
        g_free(lowered);
        return true;
    }
    case VARNU_QUERY_NOT:
        return true;
    case VARNU_QUERY_AND:
    case VARNU_QUERY_PHRASE:
        return std::all_of(node->children.begin(), node->children.end(),
                           [words](const varnu_query_node* child) { return title_words(child, words); });
    default:
        return false;
    }
}

/* Whether the query is words that must all be held, whose matches are the
 * intersection of the terms' documents. */
bool is_plain_conjunction(const varnu_query_node* root)
{
    if (root->kind == VARNU_QUERY_WORD)
        return true;
    if (root->kind != VARNU_QUERY_AND)
        return false;
    // A child that is a prefix, a phrase, an OR, a NOT or a nested AND makes this false, and the
    // query then goes through the generator.
    return std::all_of(root->children.begin(), root->children.end(),
                       [](const varnu_query_node* child) { return child->kind == VARNU_QUERY_WORD; });
}

class Search {
public:
    Search(SharedIndex* shared, DB_TXN* reads, const SearchOptions& options, SearchResults* results)
        : shared_(shared), store_(shared->store), reads_(reads), options_(options), results_(results)
    {
    }

    /* LORVI_OK, or a code with shared->last_error set. */
    int run(const varnu_query_node* root)
    {
        if (shared_->postings_reader == nullptr)
            shared_->postings_reader = std::make_unique<ArticlePostingsReader>();
        ArticlePostingsReader& postings = *shared_->postings_reader;
        /* The reader's cursor is of this search's snapshot only. */
        struct Closer {
            ArticlePostingsReader& reader;
            ~Closer() { reader.close(); }
        } closer{postings};
        int ret = postings.open(store_, reads_);
        if (ret != 0)
            return fail(ret);
        if (postings.segmented())
            return run_segmented(root, &postings);
        ret = articledb_rank_table_refresh(store_, reads_, shared_->rank_table);
        if (ret != 0)
            return fail(ret);
        const ArticleRankTable& table = *shared_->rank_table;
        if ((ret = gather_terms(root)) != LORVI_OK)
            return ret;

        std::vector<guint64> matches;
        if (is_plain_conjunction(root) && !terms_.empty()) {
            intersect_terms(&matches);
        } else {
            if ((ret = generated_matches(root, &matches)) != LORVI_OK)
                return ret;
        }

        const double documents = static_cast<double>(table.totals.documents);
        const double average_body =
            table.totals.documents > 0 ? static_cast<double>(table.totals.words) / documents : 1.0;
        /* The title field's words count kTitleExtra times more in the
         * length as well, so the average is of the weighted lengths. */
        const double average_length =
            average_body + (table.totals.documents > 0
                                ? kTitleExtra * static_cast<double>(table.title_words) / documents
                                : 0.0);
        std::vector<std::string> query_words;
        const bool title_query = title_words(root, &query_words) && !query_words.empty();
        const guint32 query_hash = title_query ? articledb_rank_title_hash(query_words) : 0;
        double collection = documents;
        for (const Term& term : terms_)
            collection = std::max(collection, static_cast<double>(term.ids.size()));
        for (Term& term : terms_) {
            term.key_idf = idf(collection, static_cast<double>(term.ids.size()));
            term.exact_idf = idf(collection, static_cast<double>(term.exact_documents));
        }
        std::vector<Candidate> candidates;
        candidates.reserve(matches.size());
        for (guint64 id : matches) {
            const guint32 position = articledb_rank_table_position(&table, id);
            const ArticleRankRecord record = position != ARTICLEDB_RANK_ABSENT
                                                 ? articledb_rank_table_record(&table, position)
                                                 : ArticleRankRecord{nullptr, 0};
            const gint64 date = articledb_rank_record_date(record);
            if (record.bytes == nullptr) {
                /* Without a ranking record, the postings may be what an
                 * older library left of a replaced document. */
                if (!is_document(id))
                    continue;
                results_->unranked++;
            }
            if (!in_date_range(date))
                continue;
            const ArticleRankTitleInfo title =
                position != ARTICLEDB_RANK_ABSENT ? table.titles[position] : ArticleRankTitleInfo{};
            double length =
                record.bytes != nullptr ? std::max<double>(1.0, articledb_rank_record_words(record)) : average_body;
            length += kTitleExtra * title.words;
            const double norm = kBm25K1 * (1.0 - kBm25B + kBm25B * length / average_length);
            double score = 0;
            for (const Term& term : terms_) {
                const TermCounts counts = counts_of(term, position, id);
                const double key = counts.key + kTitleExtra * counts.title_key;
                const double exact = counts.exact + kTitleExtra * counts.title_exact;
                score += term.key_idf * saturated(key, norm) + term.exact_idf * saturated(exact, norm);
            }
            const bool title_match = title.present != 0 && title_query && title.hash == query_hash;
            candidates.push_back(Candidate{title_match, score, date, id});
        }
        results_->total = candidates.size();
        order_page(&candidates);
        return describe_hits(candidates);
    }

private:
    /* run() in a store with posting segments: every term's documents with
     * their counts and lengths from the lists, the dates of the hits from
     * their records; nothing is read per document of the store. */
    int run_segmented(const varnu_query_node* root, ArticlePostingsReader* postings)
    {
        ArticleRankTotals totals;
        int ret = articledb_rank_totals(store_, reads_, &totals);
        if (ret != 0)
            return fail(ret);
        const bool dated = options_.has_date_from || options_.has_date_to || options_.order == SearchOrder::NEWEST;
        if (!dated && options_.order == SearchOrder::RELEVANCE && is_plain_conjunction(root) &&
            (root->kind == VARNU_QUERY_WORD || !root->children.empty()))
            return run_top_k(root, postings, totals);
        std::vector<SegmentTerm> terms;
        if ((ret = gather_segment_terms(root, postings, &terms)) != LORVI_OK)
            return ret;

        std::vector<guint64> matches;
        if (is_plain_conjunction(root) && !terms.empty()) {
            const SegmentTerm* rarest = &terms[0];
            for (const SegmentTerm& term : terms)
                if (term.documents.size() < rarest->documents.size())
                    rarest = &term;
            for (const SegmentTermDocument& d : rarest->documents) {
                bool everywhere = true;
                for (size_t t = 0; t < terms.size() && everywhere; t++)
                    everywhere = &terms[t] == rarest || terms[t].find(d.id) != nullptr;
                if (everywhere)
                    matches.push_back(d.id);
            }
            for (SegmentTerm& term : terms)
                term.at = 0;
        } else {
            if ((ret = generated_matches(root, &matches)) != LORVI_OK)
                return ret;
        }

        const double documents = static_cast<double>(totals.documents);
        const double average_length =
            totals.documents > 0
                ? (static_cast<double>(totals.words) + kTitleExtra * static_cast<double>(totals.title_words)) / documents
                : 1.0;
        std::vector<std::string> query_words;
        const bool title_query = title_words(root, &query_words) && !query_words.empty();
        std::vector<SegmentDocument> titled;
        if (title_query &&
            (ret = postings->read(articledb_title_term(articledb_rank_title_hash(query_words)), &titled)) != 0)
            return fail(ret);
        double collection = documents;
        for (const SegmentTerm& term : terms)
            collection = std::max(collection, static_cast<double>(term.documents.size()));
        for (SegmentTerm& term : terms) {
            term.key_idf = idf(collection, static_cast<double>(term.documents.size()));
            term.exact_idf = idf(collection, static_cast<double>(term.exact_documents));
        }
        std::vector<Candidate> candidates;
        candidates.reserve(matches.size());
        size_t title_at = 0;
        std::vector<const SegmentTermDocument*> held(terms.size());
        for (guint64 id : matches) {
            gint64 date = ARTICLEDB_UNDATED;
            if (dated && (ret = articledb_rank_read_date(store_, reads_, id, &date)) != 0)
                return fail(ret);
            if (!in_date_range(date))
                continue;
            double score = 0;
            double length = 0;
            for (size_t t = 0; t < terms.size(); t++) {
                held[t] = terms[t].find(id);
                if (held[t] != nullptr)
                    length = held[t]->length;
            }
            if (length <= 0)
                length = average_length; /* held by no scored term */
            const double norm = kBm25K1 * (1.0 - kBm25B + kBm25B * length / average_length);
            for (size_t t = 0; t < terms.size(); t++) {
                if (held[t] == nullptr)
                    continue;
                const double key = held[t]->key_body + kTitleExtra * held[t]->key_title;
                const double exact = held[t]->exact_body + kTitleExtra * held[t]->exact_title;
                score += terms[t].key_idf * saturated(key, norm) + terms[t].exact_idf * saturated(exact, norm);
            }
            while (title_at < titled.size() && titled[title_at].id < id)
                title_at++;
            const bool title_match = title_at < titled.size() && titled[title_at].id == id;
            candidates.push_back(Candidate{title_match, score, date, id});
        }
        results_->total = candidates.size();
        /* A store whose ranking data is gone (an older library's) ranks
         * nothing until it is rebuilt. */
        if (totals.documents == 0)
            results_->unranked = candidates.size();
        order_page(&candidates);
        /* The hits' dates come with their URL records. */
        dates_from_records_ = !dated;
        if (options_.snippets)
            for (const SegmentTerm& term : terms)
                snippet_forms_.insert(term.forms.begin(), term.forms.end());
        return describe_hits(candidates);
    }

    /* A document that holds a ranked word's own form as well as its key:
     * the form's counts, weighted as a score weighs them, and what that
     * part adds to the document's score. */
    struct ExactDocument {
        guint64 id;
        double count;
        guint32 length;
        double part;
    };

    /* One word of a conjunction ranked by run_top_k: its lemma key's list,
     * the documents of that list that hold the word's own form (without
     * case), and where the walk stands. */
    struct RankedTerm {
        ArticleTermList key;
        ArticleTermList exact_list;
        std::vector<ExactDocument> exact; /* ascending */
        guint64 documents = 0;            /* holding the key, removed ones left out */
        double key_idf = 0;
        double exact_idf = 0;
        double bound = 0; /* the most it adds to any document's score */
        size_t key_block = 0;
        size_t exact_at = 0;
        std::vector<std::string> forms; /* with snippets only */
        size_t bound_block = SIZE_MAX; /* the block of bound_of_block */
        double bound_of_block = 0;

        /* The most the key part adds to a document of block b. */
        double key_bound(size_t b, double (*norm)(double, double), double average)
        {
            if (b != bound_block) {
                const SegmentCursorBlock& block = key.cursor.blocks()[b];
                bound_of_block = key_idf * saturated(block.max_body + kTitleExtra * block.max_title,
                                                     norm(block.min_length, average));
                bound_block = b;
            }
            return bound_of_block;
        }

        /* The most the exact part adds to a document of low..high, from
         * exact_at on (which it moves to the first at or past low). */
        double exact_bound(guint64 low, guint64 high)
        {
            while (exact_at < exact.size() && exact[exact_at].id < low)
                exact_at++;
            double bound = 0;
            for (size_t e = exact_at; e < exact.size() && exact[e].id <= high; e++)
                bound = std::max(bound, exact[e].part);
            return bound;
        }

        /* The exact count of document id, 0 without the form; from
         * exact_at on. */
        double exact_count(guint64 id)
        {
            while (exact_at < exact.size() && exact[exact_at].id < id)
                exact_at++;
            return exact_at < exact.size() && exact[exact_at].id == id ? exact[exact_at].count : 0.0;
        }
    };

    static double norm_for(double length, double average_length)
    {
        return kBm25K1 * (1.0 - kBm25B + kBm25B * length / average_length);
    }

    /* The norm a document's score takes: a length of 0 (a document that
     * none of the lists gives words) counts as the average, as in
     * run_segmented. Bounds take norm_for(0), which is smaller. */
    static double document_norm(guint32 length, double average_length)
    {
        return norm_for(length > 0 ? length : average_length, average_length);
    }

    /* run_segmented for words that must all be held, ranked by relevance:
     * matches are counted on identifiers alone, and a block of matches is
     * scored only when its bound (the skip entries' largest counts and
     * smallest length, and the exact forms it holds) lets it onto the page.
     * A single word's blocks are taken best bound first, and the walk stops
     * at the first that cannot make the page. Hits, order and scores are
     * those of scoring every match. */
    int run_top_k(const varnu_query_node* root, ArticlePostingsReader* postings, const ArticleRankTotals& totals)
    {
        std::vector<const varnu_query_node*> nodes;
        collect_terms(root, &nodes);
        std::vector<std::unique_ptr<RankedTerm>> terms;
        std::unordered_set<std::string> seen;
        for (const varnu_query_node* node : nodes) {
            const std::string key = key_of(shared_->lemmatizer, node->word);
            if (!seen.insert(key).second)
                continue;
            auto term = std::make_unique<RankedTerm>();
            int ret = options_.snippets ? articledb_lemma_forms(store_, reads_, key.data(),
                                                                static_cast<u_int32_t>(key.size()), &term->forms)
                                        : 0;
            if (ret == 0)
                ret = postings->open_list(ARTICLEDB_TERM_KEY + key, &term->key);
            if (ret == 0)
                ret = postings->open_list(ARTICLEDB_TERM_FORM + folded(node->word), &term->exact_list);
            if (ret == 0)
                ret = count_documents(term.get());
            if (ret != 0)
                return fail(ret);
            terms.push_back(std::move(term));
        }

        const double average =
            totals.documents > 0 ? (static_cast<double>(totals.words) +
                                    kTitleExtra * static_cast<double>(totals.title_words)) /
                                       static_cast<double>(totals.documents)
                                 : 1.0;
        double collection = static_cast<double>(totals.documents);
        for (const auto& term : terms)
            collection = std::max(collection, static_cast<double>(term->documents));
        for (auto& term : terms) {
            term->key_idf = idf(collection, static_cast<double>(term->documents));
            term->exact_idf = idf(collection, static_cast<double>(term->exact.size()));
            double key_bound = 0, exact_bound = 0;
            for (size_t b = 0; b < term->key.cursor.blocks().size(); b++)
                key_bound = std::max(key_bound, term->key_bound(b, norm_for, average));
            for (ExactDocument& e : term->exact) {
                e.part = term->exact_idf * saturated(e.count, norm_for(e.length, average));
                exact_bound = std::max(exact_bound, e.part);
            }
            term->bound = key_bound + exact_bound;
        }

        /* The documents whose whole title the query is: they rank first. */
        std::vector<std::string> query_words;
        std::vector<guint64> titled;
        if (title_words(root, &query_words) && !query_words.empty()) {
            ArticleTermList title;
            int ret = postings->open_list(articledb_title_term(articledb_rank_title_hash(query_words)), &title);
            for (size_t b = 0; ret == 0 && b < title.cursor.blocks().size(); b++) {
                if (!title.cursor.load(b, false))
                    ret = ARTICLEDB_DAMAGED;
                for (const SegmentDocument& d : title.cursor.loaded())
                    titled.push_back(d.id);
            }
            if (ret != 0)
                return fail(ret);
        }

        TopPage page(options_.offset, options_.limit, &titled);
        guint64 total = 0;
        int ret = terms.size() == 1 ? rank_word(*terms[0], average, &page)
                                    : rank_conjunction(terms, average, &page, &total);
        if (ret != LORVI_OK)
            return ret;
        if (terms.size() == 1)
            total = terms[0]->documents;
        results_->total = total;
        if (totals.documents == 0)
            results_->unranked = total;
        std::vector<Candidate> candidates = std::move(page.candidates);
        order_page(&candidates);
        dates_from_records_ = true;
        if (options_.snippets)
            for (const auto& term : terms)
                snippet_forms_.insert(term->forms.begin(), term->forms.end());
        return describe_hits(candidates);
    }

    /* The best candidates so far, as many as the page and those before it
     * hold, the last of them on top of a heap. */
    struct TopPage {
        TopPage(size_t offset, size_t limit, const std::vector<guint64>* titled_ids)
            : kept(limit > std::numeric_limits<size_t>::max() - offset ? std::numeric_limits<size_t>::max()
                                                                        : offset + limit),
              titled(titled_ids)
        {
        }

        static bool before(const Candidate& a, const Candidate& b)
        {
            if (a.title_match != b.title_match)
                return a.title_match;
            if (a.score != b.score)
                return a.score > b.score;
            return a.id < b.id;
        }

        /* Whether an untitled document that scores at most bound stays off.
         * Bounds are widened by far more than the rounding of the sums that
         * make them, and a bound equal to the last score is let in (the
         * identifiers then decide). */
        bool shut_out(double bound) const
        {
            if (candidates.size() < kept)
                return false;
            return kept == 0 || candidates.front().title_match ||
                   bound * (1.0 + 1e-9) + 1e-12 < candidates.front().score;
        }

        /* Whether a title the query is lies in low..high. */
        bool titled_within(guint64 low, guint64 high) const
        {
            const auto found = std::lower_bound(titled->begin(), titled->end(), low);
            return found != titled->end() && *found <= high;
        }

        void offer(double score, guint64 id)
        {
            const Candidate candidate{titled_within(id, id), score, ARTICLEDB_UNDATED, id};
            if (candidates.size() < kept) {
                candidates.push_back(candidate);
                std::push_heap(candidates.begin(), candidates.end(), before);
            } else if (kept > 0 && before(candidate, candidates.front())) {
                std::pop_heap(candidates.begin(), candidates.end(), before);
                candidates.back() = candidate;
                std::push_heap(candidates.begin(), candidates.end(), before);
            }
        }

        size_t kept;
        const std::vector<guint64>* titled;
        std::vector<Candidate> candidates;
    };

    /* A single word's page: its key's blocks best bound first. */
    int rank_word(RankedTerm& term, double average, TopPage* page)
    {
        SegmentListCursor& cursor = term.key.cursor;
        const size_t count = cursor.blocks().size();
        std::vector<std::pair<double, size_t>> order(count);
        for (size_t b = 0; b < count; b++) {
            const guint64 low = b > 0 ? cursor.blocks()[b - 1].last_id + 1 : 0;
            const guint64 high = cursor.blocks()[b].last_id;
            const double bound = page->titled_within(low, high) ? std::numeric_limits<double>::infinity()
                                                                : term.key_bound(b, norm_for, average) +
                                                                      term.exact_bound(low, high);
            order[b] = {bound, b};
        }
        std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first > b.first : a.second < b.second;
        });
        for (const auto& [bound, b] : order) {
            /* Blocks with a title the query is come first, whatever the page. */
            if (bound != std::numeric_limits<double>::infinity() && page->shut_out(bound))
                break;
            if (!cursor.load(b, true))
                return fail(ARTICLEDB_DAMAGED);
            const guint64 low = b > 0 ? cursor.blocks()[b - 1].last_id + 1 : 0;
            term.exact_at = segment_gallop(term.exact, 0, low, [](const ExactDocument& e) { return e.id; });
            for (const SegmentDocument& d : cursor.loaded()) {
                const double norm = document_norm(d.length, average);
                const double key = d.body + kTitleExtra * d.title;
                page->offer(term.key_idf * saturated(key, norm) + term.exact_idf * saturated(term.exact_count(d.id), norm),
                            d.id);
            }
        }
        return LORVI_OK;
    }

    /* Words that must all be held: the rarest key's documents ascending,
     * each looked up in the other keys on identifiers, scored when the
     * bounds of the blocks holding it let it onto the page. *total is the
     * matches. */
    int rank_conjunction(std::vector<std::unique_ptr<RankedTerm>>& terms, double average, TopPage* page,
                         guint64* total)
    {
        RankedTerm& driver = **std::min_element(terms.begin(), terms.end(), [](const auto& a, const auto& b) {
            return a->key.cursor.filed() < b->key.cursor.filed();
        });
        double others_bound = 0;
        for (const auto& term : terms)
            if (term.get() != &driver)
                others_bound += term->bound;
        SegmentListCursor& walk = driver.key.cursor;
        std::vector<const SegmentDocument*> held(terms.size());
        for (size_t b = 0; b < walk.blocks().size(); b++) {
            const guint64 low = b > 0 ? walk.blocks()[b - 1].last_id + 1 : 0;
            const guint64 high = walk.blocks()[b].last_id;
            /* Whether no match of the block can make the page: then its
             * matches are only counted. */
            const bool passed = !page->titled_within(low, high) &&
                                page->shut_out(driver.key_bound(b, norm_for, average) +
                                               driver.exact_bound(low, high) + others_bound);
            if (!walk.load(b, false))
                return fail(ARTICLEDB_DAMAGED);
            for (size_t i = 0; i < walk.loaded().size(); i++) {
                const guint64 id = walk.loaded()[i].id;
                bool everywhere = true;
                for (auto& term : terms) {
                    if (term.get() == &driver)
                        continue;
                    SegmentListCursor& cursor = term->key.cursor;
                    term->key_block = cursor.seek_block(term->key_block, id);
                    if (term->key_block == cursor.blocks().size())
                        return LORVI_OK; /* no later document is held by it */
                    if (!cursor.load(term->key_block, false))
                        return fail(ARTICLEDB_DAMAGED);
                    if (cursor.find(id) == nullptr) {
                        everywhere = false;
                        break;
                    }
                }
                if (!everywhere)
                    continue;
                ++*total;
                if (passed && !page->titled_within(id, id))
                    continue;
                driver.key_block = b;
                double bound = 0;
                for (auto& term : terms)
                    bound += term->key_bound(term->key_block, norm_for, average) + term->exact_bound(id, id);
                if (page->shut_out(bound) && !page->titled_within(id, id))
                    continue;
                /* Scored as run_segmented scores a match. */
                for (size_t t = 0; t < terms.size(); t++) {
                    SegmentListCursor& cursor = terms[t]->key.cursor;
                    if (!cursor.load(terms[t]->key_block, true) || (held[t] = cursor.find(id)) == nullptr)
                        return fail(ARTICLEDB_DAMAGED);
                }
                const double norm = document_norm(held.back()->length, average);
                double score = 0;
                for (size_t t = 0; t < terms.size(); t++) {
                    const double key = held[t]->body + kTitleExtra * held[t]->title;
                    score += terms[t]->key_idf * saturated(key, norm) +
                             terms[t]->exact_idf * saturated(terms[t]->exact_count(id), norm);
                }
                page->offer(score, id);
            }
        }
        return LORVI_OK;
    }

    /* The documents of the term's key, and those of them that hold its
     * own form with that form's counts: the key's identifiers are read only
     * in blocks where a removed document or a document of the form's lies.
     * 0 or ARTICLEDB_DAMAGED. */
    static int count_documents(RankedTerm* term)
    {
        SegmentListCursor& keys = term->key.cursor;
        SegmentListCursor& forms = term->exact_list.cursor;
        if (!keys.live_documents(&term->documents))
            return ARTICLEDB_DAMAGED;
        size_t at = 0;
        for (size_t b = 0; b < forms.blocks().size(); b++) {
            if (!forms.load(b, true))
                return ARTICLEDB_DAMAGED;
            for (const SegmentDocument& d : forms.loaded()) {
                if ((at = keys.seek_block(at, d.id)) == keys.blocks().size())
                    return 0;
                if (!keys.load(at, false))
                    return ARTICLEDB_DAMAGED;
                if (keys.find(d.id) != nullptr)
                    term->exact.push_back(ExactDocument{d.id, d.body + kTitleExtra * d.title, d.length, 0});
            }
        }
        return 0;
    }

    /* The terms of the query from the posting segments: a word's lemma key's
     * list, and the lists of its key's forms that are the word itself
     * (without case); a prefix's forms' lists, summed per document. */
    int gather_segment_terms(const varnu_query_node* root, ArticlePostingsReader* postings,
                             std::vector<SegmentTerm>* terms)
    {
        std::vector<const varnu_query_node*> nodes;
        collect_terms(root, &nodes);
        std::unordered_set<std::string> seen;
        std::vector<SegmentDocument> list;
        for (const varnu_query_node* node : nodes) {
            SegmentTerm term;
            std::vector<std::string> forms;
            int ret;
            if (node->kind == VARNU_QUERY_WORD) {
                const std::string key = key_of(shared_->lemmatizer, node->word);
                if (!seen.insert("w" + key).second)
                    continue;
                /* Only snippets need the key's forms. */
                ret = options_.snippets ? articledb_lemma_forms(store_, reads_, key.data(),
                                                                static_cast<u_int32_t>(key.size()), &forms)
                                        : 0;
                if (ret == 0)
                    ret = postings->read(ARTICLEDB_TERM_KEY + key, &list);
                if (ret != 0)
                    return fail(ret);
                term.documents.reserve(list.size());
                for (const SegmentDocument& d : list)
                    term.documents.push_back(SegmentTermDocument{d.id, d.body, d.title, 0, 0, d.length, false});
                /* The forms that are the query word itself, without case. */
                if ((ret = postings->read(ARTICLEDB_TERM_FORM + folded(node->word), &list)) != 0)
                    return fail(ret);
                for (const SegmentDocument& d : list) {
                    SegmentTermDocument* held = term.find(d.id);
                    if (held == nullptr)
                        continue; /* the form filed under other keys in this document */
                    if (!held->exact_held)
                        term.exact_documents++;
                    held->exact_held = true;
                    held->exact_body += d.body;
                    held->exact_title += d.title;
                }
                term.at = 0;
            } else {
                if (!seen.insert("p" + node->word).second)
                    continue;
                ret = articledb_prefix_forms(store_, reads_, node->word.data(),
                                             static_cast<u_int32_t>(node->word.size()), LORVI_PREFIX_FORMS_MAXIMUM,
                                             &forms);
                if (ret == ARTICLEDB_LIMIT_PASSED) {
                    return lorvi_error_set(&shared_->last_error, LORVI_ERROR_LIMIT,
                                           "'%s*' begins more than %d word forms of the index; give it more letters",
                                           node->word.c_str(), LORVI_PREFIX_FORMS_MAXIMUM);
                }
                std::vector<SegmentTermDocument> all;
                for (size_t f = 0; ret == 0 && f < forms.size(); f++) {
                    ret = postings->read(ARTICLEDB_TERM_FORM + forms[f], &list);
                    for (const SegmentDocument& d : list)
                        all.push_back(SegmentTermDocument{d.id, d.body, d.title, 0, 0, d.length, false});
                }
                if (ret != 0)
                    return fail(ret);
                std::sort(all.begin(), all.end(),
                          [](const SegmentTermDocument& a, const SegmentTermDocument& b) { return a.id < b.id; });
                for (const SegmentTermDocument& d : all) {
                    if (!term.documents.empty() && term.documents.back().id == d.id) {
                        term.documents.back().key_body += d.key_body;
                        term.documents.back().key_title += d.key_title;
                    } else {
                        term.documents.push_back(d);
                    }
                }
            }
            if (options_.snippets)
                term.forms = std::move(forms);
            terms->push_back(std::move(term));
        }
        return LORVI_OK;
    }

    /* The matches of a query that is more than words that must all be
     * held, from the query's generator, ascending. LORVI_OK or a code. */
    int generated_matches(const varnu_query_node* root, std::vector<guint64>* matches)
    {
        lorvi_error error{};
        varnu_generator* generator = lorvi_query_generator(shared_, reads_, root, &error);
        if (generator == nullptr) {
            if (error.code != LORVI_OK) {
                shared_->last_error = error;
                return error.code;
            }
            return fail(EIO); /* a read of the store failed */
        }
        void* value = nullptr;
        while (varnu_generator_next(generator, &value) == 1) {
            guint64 id;
            std::memcpy(&id, value, sizeof id);
            matches->push_back(id);
        }
        varnu_generator_free(generator);
        return LORVI_OK;
    }

    // Records the error in the shared index and returns its public code, so callers can return the
    // result directly.
    int fail(int code)
    {
        return articledb_error_describe(&shared_->last_error, code, "cannot search the index");
    }

    bool is_document(guint64 id)
    {
        // Only the existence of the record matters. The buffer is small on purpose, as a record
        // too large for it proves the document just as well.
        char record[8];
        u_int32_t length = sizeof record;
        const int ret = articledb_get_url(store_, reads_, id, record, &length);
        return ret == 0 || ret == ARTICLEDB_RECORD_TOO_LARGE;
    }

    static double idf(double collection, double df)
    {
        // The added 1 keeps the weight above zero even for a term in every document. Of 100
        // documents, a term in 1 weighs about 4.21 and a term in all 100 about 0.005.
        return std::log(1.0 + (collection - df + 0.5) / (df + 0.5));
    }

    static double saturated(double count, double norm)
    {
        return count <= 0 ? 0.0 : count * (kBm25K1 + 1.0) / (count + norm);
    }

    bool in_date_range(gint64 date) const
    {
        if (!options_.has_date_from && !options_.has_date_to)
            return true;
        // Needed for a range with only an upper bound: undated is the smallest date and would pass
        // it.
        if (date == ARTICLEDB_UNDATED)
            return false;
        // Both bounds are inclusive, and a bound that is not set admits everything on its side.
        return (!options_.has_date_from || date >= options_.date_from) &&
               (!options_.has_date_to || date <= options_.date_to);
    }

    int gather_terms(const varnu_query_node* root)
    {
        std::vector<const varnu_query_node*> nodes;
        collect_terms(root, &nodes);
        std::unordered_set<std::string> seen;
        ArticleKeyPostings scratch;
        for (const varnu_query_node* node : nodes) {
            Term term;
            const ArticleKeyPostings* postings = nullptr;
            int ret;
            if (node->kind == VARNU_QUERY_WORD) {
                const std::string key = key_of(shared_->lemmatizer, node->word);
                if (!seen.insert("w" + key).second)
                    continue;
                term.folded_word = folded(node->word);
                ret = articledb_rank_key_postings(store_, reads_, shared_->rank_table, key, &shared_->search_buffer,
                                                  &scratch, &postings);
            } else {
                if (!seen.insert("p" + node->word).second)
                    continue;
                scratch = ArticleKeyPostings();
                ret = articledb_prefix_forms(store_, reads_, node->word.data(),
                                             static_cast<u_int32_t>(node->word.size()), LORVI_PREFIX_FORMS_MAXIMUM,
                                             &scratch.forms);
                if (ret == ARTICLEDB_LIMIT_PASSED) {
                    return lorvi_error_set(&shared_->last_error, LORVI_ERROR_LIMIT,
                                           "'%s*' begins more than %d word forms of the index; give it more letters",
                                           node->word.c_str(), LORVI_PREFIX_FORMS_MAXIMUM);
                }
                if (ret == 0)
                    ret = articledb_rank_read_forms(store_, reads_, shared_->rank_table, &shared_->search_buffer,
                                                    &scratch);
                postings = &scratch;
            }
            if (ret != 0)
                return fail(ret);
            /* Only snippets need the forms themselves; a copy of hundreds of
             * strings weighed on every search. */
            if (options_.snippets)
                term.forms = postings->forms;
            count_term(&term, *postings);
            terms_.push_back(std::move(term));
        }
        return LORVI_OK;
    }

    /* The term's documents, each with the summed counts of its forms. */
    void count_term(Term* term, const ArticleKeyPostings& postings)
    {
        const ArticleRankTable& table = *shared_->rank_table;
        term->counts.assign(table.ids.size(), TermCounts());
        for (size_t f = 0; f < postings.forms.size(); f++) {
            const bool exact = !term->folded_word.empty() && postings.lowered[f] == term->folded_word;
            for (const auto& [position, count] : postings.titles[f]) {
                TermCounts& in_title = term->counts[position];
                in_title.title_key = saturating_add(in_title.title_key, count);
                if (exact)
                    in_title.title_exact = saturating_add(in_title.title_exact, count);
            }
            const std::vector<guint64>& ids = postings.ids[f];
            for (size_t i = 0; i < ids.size(); i++) {
                const guint64 id = ids[i];
                const guint32 position = articledb_rank_table_position(&table, id);
                TermCounts* counts;
                const guint32 count = postings.counts[f][i];
                if (position != ARTICLEDB_RANK_ABSENT)
                    counts = &term->counts[position];
                else
                    counts = &term->unranked[id];
                if ((counts->flags & kHeld) == 0)
                    term->ids.push_back(id);
                counts->flags |= kHeld;
                counts->key = saturating_add(counts->key, count);
                if (exact) {
                    if ((counts->flags & kExactHeld) == 0)
                        term->exact_documents++;
                    counts->flags |= kExactHeld;
                    counts->exact = saturating_add(counts->exact, count);
                }
            }
        }
    }

    TermCounts counts_of(const Term& term, guint32 position, guint64 id) const
    {
        if (position != ARTICLEDB_RANK_ABSENT)
            return term.counts[position];
        // Looked up with find, not the index operator, so that asking about a document adds no
        // entry; an unknown one has zero counts.
        const auto found = term.unranked.find(id);
        return found != term.unranked.end() ? found->second : TermCounts();
    }

    static std::string folded(const std::string& word)
    {
        // The result is compared byte by byte with postings.lowered, so both sides must be lowered
        // in the same way. GLib allocates the string, hence the copy and g_free.
        gchar* lower = g_utf8_strdown(word.data(), static_cast<gssize>(word.size()));
        std::string result = lower != nullptr ? lower : word;
        g_free(lower);
        return result;
    }

    void intersect_terms(std::vector<guint64>* matches)
    {
        /* The rarest term's documents, kept where every other term is held. */
        const ArticleRankTable& table = *shared_->rank_table;
        const Term* rarest = &terms_[0];
        for (const Term& term : terms_)
            if (term.ids.size() < rarest->ids.size())
                rarest = &term;
        for (guint64 id : rarest->ids) {
            const guint32 position = articledb_rank_table_position(&table, id);
            bool everywhere = true;
            for (size_t t = 0; t < terms_.size() && everywhere; t++)
                everywhere = &terms_[t] == rarest || (counts_of(terms_[t], position, id).flags & kHeld) != 0;
            if (everywhere)
                matches->push_back(id);
        }
        /* Unsorted: the page's order breaks every tie by identifier, and
         * sorting the matches took a tenth of a search's time. */
    }

    /* Puts the page's candidates, in order, at the front and drops the rest. */
    void order_page(std::vector<Candidate>* candidates) const
    {
        const SearchOrder order = options_.order;
        auto before = [order](const Candidate& a, const Candidate& b) {
            if (order == SearchOrder::NEWEST && a.date != b.date)
                return a.date > b.date; /* undated is the smallest date: last */
            if (order == SearchOrder::RELEVANCE && a.title_match != b.title_match)
                return a.title_match;
            if (order == SearchOrder::RELEVANCE && a.score != b.score)
                return a.score > b.score;
            return a.id < b.id;
        };
        const size_t offset = std::min(options_.offset, candidates->size());
        const size_t end = options_.limit > candidates->size() - offset ? candidates->size() : offset + options_.limit;
        std::partial_sort(candidates->begin(), candidates->begin() + static_cast<std::ptrdiff_t>(end),
                          candidates->end(), before);
        candidates->erase(candidates->begin() + static_cast<std::ptrdiff_t>(end), candidates->end());
        candidates->erase(candidates->begin(), candidates->begin() + static_cast<std::ptrdiff_t>(offset));
    }

    int describe_hits(const std::vector<Candidate>& page)
    {
        std::vector<char> record(RESULT_BUFFER_SIZE);
        SnippetForms& forms = snippet_forms_;
        if (options_.snippets) {
            for (const Term& term : terms_)
                forms.insert(term.forms.begin(), term.forms.end());
        }
        std::string text;
        for (const Candidate& candidate : page) {
            u_int32_t length = static_cast<u_int32_t>(record.size());
            int ret = articledb_get_url(store_, reads_, candidate.id, record.data(), &length);
            if (ret == ARTICLEDB_RECORD_TOO_LARGE) {
                record.resize(length);
                ret = articledb_get_url(store_, reads_, candidate.id, record.data(), &length);
            }
            if (ret != 0)
                return fail(ret == ARTICLEDB_KEY_ABSENT ? DB_NOTFOUND : ret);
            SearchHit hit;
            const std::string_view whole(record.data(), length);
            const size_t bar = whole.find('|');
            const u_int32_t url_length = static_cast<u_int32_t>(bar == std::string_view::npos ? length : bar);
            hit.url.assign(record.data(), url_length);
            hit.title = property(record.data(), length, url_length, "title");
            hit.source = property(record.data(), length, url_length, "source");
            hit.score = candidate.score;
            gint64 date = candidate.date;
            if (dates_from_records_) {
                const char* value = nullptr;
                u_int32_t value_length = 0;
                date = articledb_record_property(record.data(), length, url_length, "date", &value, &value_length)
                           ? articledb_rank_parse_date(value, value_length)
                           : ARTICLEDB_UNDATED;
            }
            hit.has_date = date != ARTICLEDB_UNDATED;
            hit.date = hit.has_date ? date : 0;
            if (options_.snippets && articledb_read_text(store_, reads_, candidate.id, &text) == 0) {
                const char* hidden =
                    articledb_hidden_text(std::string(whole), url_length, text.data(), text.size());
                lorvi_snippet_make(text, forms, &hit, hit.title,
                                   hidden != nullptr ? static_cast<size_t>(hidden - text.data()) : text.size());
            }
            results_->hits.push_back(std::move(hit));
        }
        return LORVI_OK;
    }

    static std::string property(const char* record, u_int32_t length, u_int32_t url_length, const char* name)
    {
        const char* value = nullptr;
        u_int32_t value_length = 0;
        // An absent property and an empty one both come out as an empty string. The value found is
        // copied, as the record buffer is reused for the next hit.
        if (!articledb_record_property(record, length, url_length, name, &value, &value_length))
            return std::string();
        return std::string(value, value_length);
    }

    SharedIndex* shared_;
    ArticleStore* store_;
    DB_TXN* reads_;
    const SearchOptions& options_;
    SearchResults* results_;
    std::vector<Term> terms_;
    SnippetForms snippet_forms_;
    /* Whether the hits' dates are read from their URL records (the
     * candidates' are not known). */
    bool dates_from_records_ = false;
};

} // namespace

bool lorvi_document_properties_valid(const DocumentProperties& properties, const char* url, lorvi_error* failure)
{
    const struct {
        const char* name;
        const char* value;
    } values[] = {{"date", properties.date}, {"source", properties.source}, {"title", properties.title}};
    for (const auto& v : values) {
        // Properties that are not given are skipped. The first bad value in the order date,
        // source, title is the one named in the error.
        if (v.value != nullptr && std::strstr(v.value, "\";") != nullptr) {
            lorvi_error_set(failure, LORVI_ERROR_ARGUMENT, "cannot index '%s': its %s holds '\";'", url, v.name);
            return false;
        }
    }
    // A null or empty date means none was given and passes; anything else must parse, or the
    // document would silently be filed as undated.
    if (properties.date != nullptr && properties.date[0] != '\0' &&
        articledb_rank_parse_date(properties.date, static_cast<u_int32_t>(std::strlen(properties.date))) ==
            ARTICLEDB_UNDATED) {
        lorvi_error_set(failure, LORVI_ERROR_ARGUMENT,
                        "cannot index '%s': the date '%s' is neither ISO 8601 (2024-05-17T10:30:00Z) nor Unix seconds",
                        url, properties.date);
        return false;
    }
    return true;
}

std::string lorvi_document_title(const DocumentProperties* given, GHashTable* properties)
{
    std::string title;
    // A given title wins even when it is empty; only a null one falls back to the start of the
    // document's text.
    if (given != nullptr && given->title != nullptr) {
        title = given->title;
    } else {
        const char* text = static_cast<const char*>(g_hash_table_lookup(properties, "_txt"));
        // A missing entry is a null pointer and reads as 0, which leaves the title empty.
        const gint32 length = GPOINTER_TO_INT(g_hash_table_lookup(properties, "_title_length"));
        if (text != nullptr && length > 0)
            title.assign(text, static_cast<size_t>(length));
    }
    // Each round turns one semicolon into a comma, so the pair is gone and the loop ends. The
    // length stays the same: a";b becomes a",b.
    for (size_t at; (at = title.find("\";")) != std::string::npos;)
        title[at + 1] = ',';
    return title;
}

int indexDocument(Lorvi& index, const char* url, const char* text, const char* mime,
                  const DocumentProperties& properties)
{
    LorviImpl* impl = dynamic_cast<LorviImpl*>(&index);
    if (impl == nullptr)
        return LORVI_ERROR_ARGUMENT;
    if (impl->indexWith(url, text, mime, &properties) == 0)
        return LORVI_OK;
    // Even when no code was recorded, a failure must not come back as LORVI_OK.
    return impl->errorCode() != LORVI_OK ? impl->errorCode() : LORVI_ERROR_STORE;
}

const char* searchOrderName(SearchOrder order)
{
    switch (order) {
    case SearchOrder::NEWEST:
        return "newest";
    case SearchOrder::INDEXED:
        return "indexed";
    case SearchOrder::RELEVANCE:
        break;
    }
    return "relevance";
}

bool searchOrderFromName(const char* name, SearchOrder* order)
{
    if (name == nullptr)
        return false;
    for (SearchOrder named : {SearchOrder::RELEVANCE, SearchOrder::NEWEST, SearchOrder::INDEXED}) {
        if (std::strcmp(name, searchOrderName(named)) == 0) {
            *order = named;
            return true;
        }
    }
    /* The search server's name for it before the names were one set. */
    if (std::strcmp(name, "index") == 0) {
        *order = SearchOrder::INDEXED;
        return true;
    }
    return false;
}

const char* searchOrderNames()
{
    return "order must be relevance, newest or indexed";
}

bool parseDate(const char* text, int64_t* seconds)
{
    if (text == nullptr)
        return false;
    const gint64 parsed = articledb_rank_parse_date(text, static_cast<u_int32_t>(std::strlen(text)));
    if (parsed == ARTICLEDB_UNDATED)
        return false;
    *seconds = parsed;
    return true;
}

int search(Lorvi& index, const char* query, const SearchOptions& options, SearchResults* results)
{
    SharedIndex* shared = open_index(index);
    if (shared == nullptr)
        return LORVI_ERROR_CLOSED;
    lorvi_error_clear(&shared->last_error);
    articledb_error_forget();
    if (query == nullptr || results == nullptr)
        return lorvi_error_set(&shared->last_error, LORVI_ERROR_ARGUMENT, "no %s was given",
                               query == nullptr ? "query" : "place for the results");
    *results = SearchResults();
    varnu_query_node* root =
        varnu_query_read(query, options.strict ? VARNU_QUERY_STRICT : VARNU_QUERY_FORGIVING, &shared->last_error);
    if (root == nullptr)
        return shared->last_error.code;
    results->reading = varnu_query_reading(root);
    if (shared->store == nullptr && shared->reopen() != 0) {
        varnu_query_free(root);
        return lorvi_error_set(&shared->last_error, LORVI_ERROR_STORE,
                               "cannot search the index: it failed and could not be opened again");
    }
    if (shared->rank_table == nullptr)
        shared->rank_table = new ArticleRankTable();
    int ret = articledb_read_only_enter(shared->store);
    if (ret != 0) {
        varnu_query_free(root);
        return articledb_error_describe(&shared->last_error, ret, "cannot search the index");
    }
    DB_TXN* reads = nullptr;
    int code;
    if ((ret = articledb_read_begin(shared->store, &reads)) == 0) {
        code = Search(shared, reads, options, results).run(root);
        articledb_read_end(reads);
    } else {
        code = articledb_error_describe(&shared->last_error, ret, "cannot search the index");
    }
    articledb_read_only_leave(shared->store);
    varnu_query_free(root);
    if (code != LORVI_OK)
        *results = SearchResults();
    return code;
}

} // namespace lorvi
} // namespace varnu
