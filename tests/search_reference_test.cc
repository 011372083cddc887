/* search_reference_test.cc: the matches, totals and BM25 scores of search()
 * and lookup() against a reference that the test computes from the texts it
 * indexed, with the library's own word finder and lemmatizer and nothing of
 * the store: documents made of the samples' sentences are indexed one at a
 * time or in batches, some are removed, some replaced, and after each step
 * every query of a table (words, inflected forms, conjunctions, phrases,
 * prefixes, OR, NOT, whole titles) is answered by both. */
#include <gtest/gtest.h>
#include <glib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lemmatizer/lemmatizer.h"
#include "reliability_corpus.h"
#include "scratch_dir.h"
#include "text/articledb_util.h"
#include "varnu/lorvi.h"
#include "varnu/maintenance.h"
#include "varnu/search.h"

namespace {

namespace fs = std::filesystem;
using varnu::lorvi::Lorvi;

/* The words of a text as the index finds them. */
std::vector<std::string> words_of(const std::string& text)
{
    std::vector<std::string> words;
    articledb_util_word_source* source = articledb_util_word_source_new(text.data(), static_cast<gint32>(text.size()));
    const char* word = nullptr;
    gint32 length = 0;
    while (articledb_util_next_word(source, &word, &length) == 1)
        words.emplace_back(word, static_cast<size_t>(length));
    articledb_util_word_source_free(source);
    return words;
}

std::string lowered(const std::string& text)
{
    gchar* lower = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
    std::string result = lower != nullptr ? lower : text;
    g_free(lower);
    return result;
}

/* The lemmatizer's keys, each form looked up once. */
class Keys {
public:
    Keys() { EXPECT_EQ(lemmatizer_create_embedded(&lemmatizer_), 0); }
    ~Keys() { lemmatizer_free(lemmatizer_); }
    Keys(const Keys&) = delete;
    Keys& operator=(const Keys&) = delete;

    bool ready() const { return lemmatizer_ != nullptr; }

    /* The one key a query gives a word. */
    const std::string& of_query_word(const std::string& word)
    {
        auto found = query_.find(word);
        if (found == query_.end()) {
            GList* lemmas = lemmatizer_lemmas(lemmatizer_, word.data(), static_cast<int>(word.size()));
            found = query_.emplace(word, lemmas != nullptr ? static_cast<const char*>(lemmas->data) : word).first;
            lemmatizer_free_lemmas(lemmas);
        }
        return found->second;
    }

    /* Every key the index files a form under. */
    const std::vector<std::string>& of_form(const std::string& form)
    {
        auto found = index_.find(form);
        if (found == index_.end()) {
            std::vector<std::string> keys;
            GList* lemmas = lemmatizer_index_lemmas(lemmatizer_, form.data(), static_cast<int>(form.size()));
            for (GList* l = lemmas; l != nullptr; l = l->next)
                keys.emplace_back(static_cast<const char*>(l->data));
            lemmatizer_free_lemmas(lemmas);
            found = index_.emplace(form, std::move(keys)).first;
        }
        return found->second;
    }

private:
    Lemmatizer* lemmatizer_ = nullptr;
    std::unordered_map<std::string, std::string> query_;
    std::unordered_map<std::string, std::vector<std::string>> index_;
};

/* One indexed document as the reference sees it. The index files each
 * distinct word and each part of a compound ("datu-basea": "datu" and
 * "-basea") as a form; a form's count is its occurrences as a whole word,
 * and 1 for one held only as a part. Texts are plain and short, so no count
 * comes near the 255 at which the ranking data saturates it. */
struct Document {
    std::string url;
    /* Given with the document and made of words of its own text: search()
     * finds a title word's count through the forms filed under its key,
     * which come from the texts, so a title word that no text holds would
     * count only once some other document's text held it. */
    std::string title;
    guint32 words = 0;
    guint32 title_words = 0;
    std::string folded_title; /* the title's words without case, joined by one space */
    struct Form {
        guint32 count = 0;
        guint32 in_title = 0;
        std::string lowered;
    };
    std::map<std::string, Form> forms;
    std::unordered_map<std::string, std::vector<const std::string*>> forms_of_key;
    /* For phrases: per word, the keys of the whole word and of its parts,
     * and, for a compound, the key a query gives each part. */
    struct Token {
        std::set<std::string> keys;
        std::vector<std::string> part_keys;
    };
    std::vector<Token> tokens;
    bool live = true;
};

/* The forms the index files for word: itself, then its parts. */
std::vector<std::string> filed_forms(const std::string& word)
{
    std::vector<std::string> forms{word};
    std::vector<std::string> parts;
    lemmatizer_part_forms(word.data(), static_cast<unsigned>(word.size()), &parts);
    forms.insert(forms.end(), parts.begin(), parts.end());
    return forms;
}

Document analysed(Keys& keys, const std::string& url, const std::string& text, const std::string& title)
{
    Document d;
    d.url = url;
    d.title = title;
    const std::vector<std::string> words = words_of(text);
    d.words = static_cast<guint32>(words.size());
    for (const std::string& word : words) {
        Document::Token token;
        const std::vector<std::string> forms = filed_forms(word);
        for (size_t i = 0; i < forms.size(); ++i) {
            Document::Form& form = d.forms[forms[i]];
            if (i == 0)
                form.count++;
            for (const std::string& key : keys.of_form(forms[i]))
                token.keys.insert(key);
            if (i > 0) {
                const std::string part = forms[i][0] == LEMMATIZER_PART_MARK ? forms[i].substr(1) : forms[i];
                token.part_keys.push_back(keys.of_query_word(part));
            }
        }
        d.tokens.push_back(std::move(token));
    }
    for (auto& [form, data] : d.forms) {
        data.count = std::max<guint32>(data.count, 1);
        data.lowered = lowered(form);
        for (const std::string& key : keys.of_form(form))
            d.forms_of_key[key].push_back(&form);
    }
    for (const std::string& word : words_of(title)) {
        d.title_words++;
        for (const std::string& form : filed_forms(word)) {
            auto found = d.forms.find(form);
            EXPECT_NE(found, d.forms.end()) << "title word '" << word << "' is not in the text of " << url;
            if (found != d.forms.end())
                found->second.in_title++;
        }
        d.folded_title += (d.folded_title.empty() ? "" : " ") + lowered(word);
    }
    return d;
}

/* A query, written out for the library and evaluated by the reference. */
struct Query {
    enum Kind { WORD, PREFIX, PHRASE, AND, OR, NOT } kind;
    std::string word;             /* WORD, PREFIX */
    std::vector<Query> children;  /* PHRASE (words), AND, OR, NOT (one) */

    std::string text() const
    {
        std::string out;
        switch (kind) {
        case WORD:
            return word;
        case PREFIX:
            return word + "*";
        case PHRASE:
            for (const Query& child : children)
                out += (out.empty() ? "" : " ") + child.word;
            return "\"" + out + "\"";
        case NOT:
            return "-" + children[0].text();
        case AND:
        case OR:
            for (const Query& child : children) {
                const std::string side = child.kind == OR ? "(" + child.text() + ")" : child.text();
                out += (out.empty() ? "" : kind == AND ? " " : " OR ") + side;
            }
            return out;
        }
        return out;
    }
};

Query word(const std::string& w) { return Query{Query::WORD, w, {}}; }
Query prefix(const std::string& p) { return Query{Query::PREFIX, p, {}}; }
Query phrase(const std::vector<std::string>& words)
{
    Query q{Query::PHRASE, "", {}};
    for (const std::string& w : words)
        q.children.push_back(word(w));
    return q;
}
Query all_of(std::vector<Query> children) { return Query{Query::AND, "", std::move(children)}; }
Query any_of(std::vector<Query> children) { return Query{Query::OR, "", std::move(children)}; }
Query without(Query q) { return Query{Query::NOT, "", {std::move(q)}}; }

/* The index as the reference keeps it: every document in identifier order,
 * a replaced one again at the end under its new identifier. */
class Reference {
public:
    explicit Reference(Keys& keys) : keys_(keys) {}

    void add(const std::string& url, const std::string& text, const std::string& title)
    {
        remove(url);
        documents_.push_back(analysed(keys_, url, text, title));
    }

    void remove(const std::string& url)
    {
        for (Document& d : documents_)
            if (d.url == url)
                d.live = false;
    }

    const std::vector<Document>& documents() const { return documents_; }

    /* The positions of the live documents that match, ascending. */
    std::vector<size_t> matches(const Query& q)
    {
        std::vector<size_t> out;
        if (q.kind == Query::AND) {
            bool first = true;
            for (const Query& child : q.children) {
                if (child.kind == Query::NOT)
                    continue;
                std::vector<size_t> side = matches(child);
                if (!first) {
                    std::vector<size_t> both;
                    std::set_intersection(out.begin(), out.end(), side.begin(), side.end(), std::back_inserter(both));
                    side.swap(both);
                }
                out.swap(side);
                first = false;
            }
            for (const Query& child : q.children) {
                if (child.kind != Query::NOT)
                    continue;
                const std::vector<size_t> excluded = matches(child.children[0]);
                std::vector<size_t> kept;
                std::set_difference(out.begin(), out.end(), excluded.begin(), excluded.end(), std::back_inserter(kept));
                out.swap(kept);
            }
            return out;
        }
        if (q.kind == Query::OR) {
            std::set<size_t> all;
            for (const Query& child : q.children)
                for (size_t i : matches(child))
                    all.insert(i);
            return std::vector<size_t>(all.begin(), all.end());
        }
        std::vector<std::string> phrase_keys;
        for (const Query& child : q.children)
            phrase_keys.push_back(keys_.of_query_word(child.word));
        for (size_t i = 0; i < documents_.size(); ++i) {
            const Document& d = documents_[i];
            if (!d.live)
                continue;
            bool held = false;
            if (q.kind == Query::WORD)
                held = d.forms_of_key.contains(keys_.of_query_word(q.word));
            else if (q.kind == Query::PREFIX)
                held = !prefixed_forms(d, q.word).empty();
            else if (q.kind == Query::PHRASE)
                held = holds_phrase(d, phrase_keys);
            if (held)
                out.push_back(i);
        }
        return out;
    }

    /* The score search() gives each matching document: BM25 (k1 1.2, b
     * 0.75) over each word's lemma key, summing the counts of all its forms
     * in the document, plus the same over the forms that are the word
     * itself without case; a prefix counts the forms it begins. A title
     * word counts 1 + 4 times, in the count and in the length. */
    std::map<size_t, double> scores(const Query& q, const std::vector<size_t>& matching)
    {
        std::vector<const Query*> terms;
        std::set<std::string> seen;
        collect_terms(q, &terms, &seen);
        double documents = 0, body_words = 0, title_words = 0;
        for (const Document& d : documents_) {
            if (!d.live)
                continue;
            documents += 1;
            body_words += d.words;
            title_words += d.title_words;
        }
        const double average_body = body_words / documents;
        const double average_length = average_body + kTitleExtra * title_words / documents;
        struct Counts {
            double key = 0, exact = 0;
        };
        std::vector<std::vector<Counts>> counts(terms.size(), std::vector<Counts>(documents_.size()));
        std::vector<double> key_idf(terms.size()), exact_idf(terms.size());
        for (size_t t = 0; t < terms.size(); ++t) {
            double key_documents = 0, exact_documents = 0;
            for (size_t i = 0; i < documents_.size(); ++i) {
                if (!documents_[i].live)
                    continue;
                const std::vector<const std::string*> forms = term_forms(documents_[i], *terms[t]);
                const std::string folded_word = terms[t]->kind == Query::WORD ? lowered(terms[t]->word) : "";
                bool exact_held = false;
                for (const std::string* form : forms) {
                    const Document::Form& f = documents_[i].forms.at(*form);
                    const double weighted = f.count + kTitleExtra * f.in_title;
                    counts[t][i].key += weighted;
                    if (!folded_word.empty() && f.lowered == folded_word) {
                        counts[t][i].exact += weighted;
                        exact_held = true;
                    }
                }
                key_documents += forms.empty() ? 0 : 1;
                exact_documents += exact_held ? 1 : 0;
            }
            key_idf[t] = idf(documents, key_documents);
            exact_idf[t] = idf(documents, exact_documents);
        }
        std::map<size_t, double> out;
        for (size_t i : matching) {
            const Document& d = documents_[i];
            const double length = std::max<double>(1.0, d.words) + kTitleExtra * d.title_words;
            const double norm = kK1 * (1.0 - kB + kB * length / average_length);
            double score = 0;
            for (size_t t = 0; t < terms.size(); ++t)
                score += key_idf[t] * saturated(counts[t][i].key, norm) +
                         exact_idf[t] * saturated(counts[t][i].exact, norm);
            out[i] = score;
        }
        return out;
    }

    /* Whether the query is the document's whole title: it is made only of
     * words and phrases that must be held (exclusions aside), the same
     * words in the same order, without case. */
    static bool is_title_of(const Query& q, const Document& d)
    {
        std::vector<std::string> words;
        if (d.title.empty() || !title_words(q, &words) || words.empty())
            return false;
        std::string joined;
        for (const std::string& w : words)
            joined += (joined.empty() ? "" : " ") + lowered(w);
        return joined == d.folded_title;
    }

private:
    static constexpr double kK1 = 1.2;
    static constexpr double kB = 0.75;
    static constexpr double kTitleExtra = 4.0;

    static double idf(double documents, double df) { return std::log(1.0 + (documents - df + 0.5) / (df + 0.5)); }

    static double saturated(double count, double norm)
    {
        return count <= 0 ? 0.0 : count * (kK1 + 1.0) / (count + norm);
    }

    static bool title_words(const Query& q, std::vector<std::string>* words)
    {
        switch (q.kind) {
        case Query::WORD:
            words->push_back(q.word);
            return true;
        case Query::NOT:
            return true;
        case Query::AND:
        case Query::PHRASE:
            return std::all_of(q.children.begin(), q.children.end(),
                               [words](const Query& child) { return title_words(child, words); });
        default:
            return false;
        }
    }

    /* The scored words and prefixes, outside exclusions, in the order they
     * stand; a lemma key or a prefix counts once. */
    void collect_terms(const Query& q, std::vector<const Query*>* terms, std::set<std::string>* seen)
    {
        if (q.kind == Query::WORD) {
            if (seen->insert("w" + keys_.of_query_word(q.word)).second)
                terms->push_back(&q);
        } else if (q.kind == Query::PREFIX) {
            if (seen->insert("p" + q.word).second)
                terms->push_back(&q);
        } else if (q.kind != Query::NOT) {
            for (const Query& child : q.children)
                collect_terms(child, terms, seen);
        }
    }

    std::vector<const std::string*> term_forms(const Document& d, const Query& term)
    {
        if (term.kind == Query::PREFIX)
            return prefixed_forms(d, term.word);
        const auto found = d.forms_of_key.find(keys_.of_query_word(term.word));
        return found != d.forms_of_key.end() ? found->second : std::vector<const std::string*>{};
    }

    /* The document's forms that begin with the prefix, without case (the
     * texts' capitals are ASCII, which the index folds as g_utf8_strdown). */
    static std::vector<const std::string*> prefixed_forms(const Document& d, const std::string& prefix)
    {
        const std::string start = lowered(prefix);
        std::vector<const std::string*> out;
        for (const auto& [form, data] : d.forms)
            if (data.lowered.compare(0, start.size(), start) == 0)
                out.push_back(&form);
        return out;
    }

    /* A phrase stands in a text when its keys follow one another over
     * units: a whole word (any key of it or its parts) or one part of a
     * compound (the key a query gives that part). After a whole word or a
     * compound's last part comes the next word, whole or its first part;
     * after any other part, the compound's next part. Each unit reached is
     * (word, part), part -1 for the whole word. */
    static bool holds_phrase(const Document& d, const std::vector<std::string>& keys)
    {
        using Unit = std::pair<size_t, int>;
        auto matches = [&](const Unit& u, const std::string& key) {
            const Document::Token& token = d.tokens[u.first];
            return u.second < 0 ? token.keys.contains(key) : token.part_keys[static_cast<size_t>(u.second)] == key;
        };
        auto successors = [&](const Unit& u, std::vector<Unit>* next) {
            const Document::Token& token = d.tokens[u.first];
            if (u.second >= 0 && static_cast<size_t>(u.second) + 1 < token.part_keys.size()) {
                next->push_back({u.first, u.second + 1});
                return;
            }
            if (u.first + 1 == d.tokens.size())
                return;
            next->push_back({u.first + 1, -1});
            if (!d.tokens[u.first + 1].part_keys.empty())
                next->push_back({u.first + 1, 0});
        };
        std::vector<Unit> reached;
        for (size_t t = 0; t < d.tokens.size(); ++t) {
            for (int part = -1; part < static_cast<int>(d.tokens[t].part_keys.size()); ++part)
                if (matches({t, part}, keys[0]))
                    reached.push_back({t, part});
        }
        for (size_t k = 1; k < keys.size() && !reached.empty(); ++k) {
            std::set<Unit> next_reached;
            std::vector<Unit> next;
            for (const Unit& u : reached) {
                next.clear();
                successors(u, &next);
                for (const Unit& n : next)
                    if (matches(n, keys[k]))
                        next_reached.insert(n);
            }
            reached.assign(next_reached.begin(), next_reached.end());
        }
        return !reached.empty();
    }

    Keys& keys_;
    std::vector<Document> documents_;
};

/* The sentences of the repository's samples, as the documents are made of. */
std::vector<std::string> sample_sentences()
{
    std::vector<std::string> sentences;
    for (const auto& entry : fs::directory_iterator(fs::path(LORVI_SOURCE_DIR) / "samples")) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        std::string text = content.str();
        if (entry.path().extension() == ".html") {
            char* extracted = nullptr;
            int length = 0;
            lorvi_error error{};
            EXPECT_EQ(articledb_util_html_extract_titled(text.data(), static_cast<int>(text.size()), &extracted,
                                                         &length, nullptr, &error),
                      LORVI_OK)
                << entry.path();
            text.assign(extracted != nullptr ? extracted : "", static_cast<size_t>(length));
            g_free(extracted);
        }
        std::string sentence;
        for (char c : text) {
            sentence += c == '\n' ? ' ' : c;
            if (c == '.' || c == ':') {
                if (words_of(sentence).size() >= 3)
                    sentences.push_back(sentence);
                sentence.clear();
            }
        }
    }
    std::sort(sentences.begin(), sentences.end()); /* the same whatever the directory's order */
    return sentences;
}

/* Generated documents: sentences of the samples, words of their vocabulary,
 * now and then a word repeated or a hyphenated compound of two of them, and
 * for some a title of words of their own text. The same seed always gives
 * the same document. */
class Generator {
public:
    Generator() : sentences_(sample_sentences())
    {
        std::set<std::string> distinct;
        for (const std::string& s : sentences_)
            for (const std::string& w : words_of(s))
                distinct.insert(w);
        vocabulary_.assign(distinct.begin(), distinct.end());
    }

    const std::vector<std::string>& sentences() const { return sentences_; }
    const std::vector<std::string>& vocabulary() const { return vocabulary_; }

    struct Made {
        std::string text;
        std::string title;
    };

    Made make(unsigned seed, int sentences) const
    {
        std::mt19937 random(seed * 2654435761u + 12345u);
        Made made;
        const int count = 1 + static_cast<int>(random() % static_cast<unsigned>(sentences));
        for (int i = 0; i < count; ++i)
            made.text += (i > 0 ? " " : "") + sentences_[random() % sentences_.size()];
        const int extra = static_cast<int>(random() % 6);
        for (int i = 0; i < extra; ++i)
            made.text += " " + vocabulary_[random() % vocabulary_.size()];
        if (random() % 4 == 0) {
            const std::string again = vocabulary_[random() % vocabulary_.size()];
            for (unsigned i = 0, n = 2 + random() % 3; i < n; ++i)
                made.text += " " + again;
        }
        if (random() % 5 == 0) {
            made.text += " " + lowered(vocabulary_[random() % vocabulary_.size()]) + "-" +
                         lowered(vocabulary_[random() % vocabulary_.size()]) + ".";
        }
        if (random() % 3 == 0) {
            const std::vector<std::string> words = words_of(made.text);
            const size_t from = random() % words.size();
            const size_t n = std::min<size_t>(2 + random() % 3, words.size() - from);
            for (size_t i = from; i < from + n; ++i)
                made.title += (i > from ? " " : "") + words[i];
        }
        return made;
    }

private:
    std::vector<std::string> sentences_;
    std::vector<std::string> vocabulary_;
};

/* Whether a prefix cut by bytes is whole letters. */
bool is_ascii(const std::string& text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

/* The table of queries over the generator's vocabulary and sentences. */
std::vector<Query> query_table(const Generator& generator, Keys& keys)
{
    const std::vector<std::string>& v = generator.vocabulary();
    std::vector<Query> queries;
    auto pick = [&v](size_t i) { return v[(i * 37 + 11) % v.size()]; };
    /* Single words, and the forms of lemma keys that several words share. */
    for (size_t i = 0; i < 12; ++i)
        queries.push_back(word(pick(i)));
    std::map<std::string, std::vector<std::string>> by_key;
    for (const std::string& w : v)
        by_key[keys.of_query_word(w)].push_back(w);
    size_t inflected = 0;
    for (const auto& [key, forms] : by_key) {
        if (forms.size() < 2 || inflected >= 10)
            continue;
        queries.push_back(word(forms[0]));
        queries.push_back(word(forms[1]));
        inflected++;
    }
    EXPECT_GE(inflected, 5u) << "inflected forms of one lemma key";
    /* Phrases of two and three words of the sentences, and one the wrong
     * way round. */
    for (size_t s = 0; s < generator.sentences().size(); s += 4) {
        const std::vector<std::string> words = words_of(generator.sentences()[s]);
        queries.push_back(phrase({words[0], words[1]}));
        queries.push_back(phrase({words[1], words[2]}));
        if (words.size() >= 4)
            queries.push_back(phrase({words[1], words[2], words[3]}));
        queries.push_back(phrase({words[2], words[1]}));
    }
    for (size_t i = 0; i < 8; ++i) {
        const std::string a = pick(i * 3 + 1), b = pick(i * 3 + 2), c = pick(i * 5 + 7);
        queries.push_back(all_of({word(a), word(b)}));
        queries.push_back(any_of({word(a), word(c)}));
        queries.push_back(all_of({word(a), without(word(b))}));
        if (a.size() > 4 && is_ascii(a.substr(0, 4)))
            queries.push_back(prefix(a.substr(0, 4)));
    }
    queries.push_back(all_of({any_of({word(pick(1)), word(pick(2))}), without(word(pick(3)))}));
    queries.push_back(all_of({word(pick(4)), without(phrase({pick(5), pick(6)}))}));
    if (is_ascii(pick(7).substr(0, 3)))
        queries.push_back(any_of({prefix(pick(7).substr(0, 3)), word(pick(8))}));
    queries.push_back(all_of({word(pick(9)), word(pick(9))}));
    return queries;
}

/* Whole titles as queries: they come first among their matches. */
void add_title_queries(const Reference& reference, std::vector<Query>* queries)
{
    size_t added = 0;
    for (const Document& d : reference.documents()) {
        if (!d.live || d.title.empty() || added == 4)
            continue;
        std::vector<Query> words;
        for (const std::string& w : words_of(d.title))
            words.push_back(word(w));
        queries->push_back(all_of(std::move(words)));
        added++;
    }
}

/* Every query answers as the reference does: lookup() the matching URLs in
 * indexing order; search() the total and every match, each with the
 * reference's score to 1e-6, ordered by whole title, score, then indexing
 * order. */
void expect_reference_answers(Lorvi& index, Reference& reference, const std::vector<Query>& queries)
{
    size_t nonempty = 0;
    for (const Query& q : queries) {
        const std::string text = q.text();
        SCOPED_TRACE("query '" + text + "'");
        const std::vector<size_t> matching = reference.matches(q);
        std::vector<std::string> urls;
        for (size_t i : matching)
            urls.push_back(reference.documents()[i].url);
        ASSERT_EQ(reliability::search(index, text), urls);
        nonempty += matching.empty() ? 0 : 1;

        varnu::lorvi::SearchOptions options;
        options.limit = matching.size() + 1;
        varnu::lorvi::SearchResults results;
        ASSERT_EQ(varnu::lorvi::search(index, text.c_str(), options, &results), LORVI_OK) << index.errorMessage();
        EXPECT_EQ(results.total, matching.size());
        ASSERT_EQ(results.hits.size(), matching.size());
        const std::map<size_t, double> scores = reference.scores(q, matching);
        std::unordered_map<std::string, size_t> position_of;
        for (size_t i : matching)
            position_of[reference.documents()[i].url] = i;
        for (size_t h = 0; h < results.hits.size(); ++h) {
            const auto found = position_of.find(results.hits[h].url);
            ASSERT_NE(found, position_of.end()) << results.hits[h].url;
            const double expected = scores.at(found->second);
            EXPECT_NEAR(results.hits[h].score, expected, 1e-6 * std::abs(expected)) << results.hits[h].url;
            if (h == 0)
                continue;
            const size_t before = position_of.at(results.hits[h - 1].url);
            const bool title_before = Reference::is_title_of(q, reference.documents()[before]);
            const bool title_here = Reference::is_title_of(q, reference.documents()[found->second]);
            /* Scores within rounding of each other may come in either order
             * (a 32-bit x87 build rounds the library's sums and the
             * reference's apart); scores equal in both break the tie by
             * indexing order. */
            const double score_before = scores.at(before);
            const bool tied = std::abs(score_before - expected) <= 1e-12 * std::abs(expected);
            const bool equal = score_before == expected && results.hits[h - 1].score == results.hits[h].score;
            EXPECT_TRUE(title_before > title_here ||
                        (title_before == title_here &&
                         (equal ? before < found->second : tied || score_before > expected)))
                << "hit " << h << " " << results.hits[h].url << " after " << results.hits[h - 1].url;
        }
    }
    /* The comparison means something only if most answers are not empty. */
    EXPECT_GT(nonempty, queries.size() * 2 / 3);
}

/* Every page of every query is the same part of the whole ranking: the
 * same hits in the same order with the same scores, ties included, and the
 * same total, however few hits a page asks for and wherever it starts. */
void expect_pages_of_the_ranking(Lorvi& index, const std::vector<Query>& queries)
{
    const struct {
        size_t offset;
        size_t limit;
    } pages[] = {{0, 1}, {0, 3}, {0, 10}, {1, 2}, {4, 5}, {9, 1}, {25, 10}, {3, 0}};
    size_t cut = 0;
    for (const Query& q : queries) {
        const std::string text = q.text();
        SCOPED_TRACE("query '" + text + "'");
        varnu::lorvi::SearchOptions options;
        options.limit = std::numeric_limits<size_t>::max();
        varnu::lorvi::SearchResults whole;
        ASSERT_EQ(varnu::lorvi::search(index, text.c_str(), options, &whole), LORVI_OK) << index.errorMessage();
        ASSERT_EQ(whole.hits.size(), whole.total);
        for (const auto& page : pages) {
            SCOPED_TRACE("offset " + std::to_string(page.offset) + ", limit " + std::to_string(page.limit));
            options.offset = page.offset;
            options.limit = page.limit;
            varnu::lorvi::SearchResults results;
            ASSERT_EQ(varnu::lorvi::search(index, text.c_str(), options, &results), LORVI_OK) << index.errorMessage();
            EXPECT_EQ(results.total, whole.total);
            const size_t from = std::min(page.offset, whole.hits.size());
            const size_t to = std::min(from + page.limit, whole.hits.size());
            ASSERT_EQ(results.hits.size(), to - from);
            for (size_t h = 0; h < results.hits.size(); ++h) {
                EXPECT_EQ(results.hits[h].url, whole.hits[from + h].url) << "hit " << h;
                EXPECT_EQ(results.hits[h].score, whole.hits[from + h].score) << "hit " << h;
            }
            cut += to < whole.hits.size() ? 1 : 0;
        }
    }
    /* Pages that end before the last match are those a bound can prune. */
    EXPECT_GT(cut, queries.size());
}

class SearchReferenceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(scratch_.path.empty());
        ASSERT_TRUE(keys_.ready());
        index_.reset(Lorvi::createInstance((scratch_.path / "index").c_str()));
        ASSERT_EQ(index_->error(), 0) << index_->errorMessage();
        queries_ = query_table(generator_, keys_);
    }

    /* Indexes the document of seed under url, in the index and the reference. */
    void put(const std::string& url, unsigned seed, int sentences)
    {
        const Generator::Made made = generator_.make(seed, sentences);
        varnu::lorvi::DocumentProperties properties;
        properties.title = made.title.empty() ? nullptr : made.title.c_str();
        ASSERT_EQ(varnu::lorvi::indexDocument(*index_, url.c_str(), made.text.c_str(), "text/plain", properties),
                  LORVI_OK)
            << index_->errorMessage();
        reference_.add(url, made.text, made.title);
    }

    void remove(const std::string& url)
    {
        ASSERT_EQ(index_->remove(url.c_str()), LORVI_OK) << index_->errorMessage();
        reference_.remove(url);
    }

    void expect_answers(const char* when)
    {
        SCOPED_TRACE(when);
        std::vector<Query> queries = queries_;
        add_title_queries(reference_, &queries);
        expect_reference_answers(*index_, reference_, queries);
        expect_pages_of_the_ranking(*index_, queries);
    }

    ScratchDir scratch_{"search_reference_XXXXXX"};
    Keys keys_;
    Generator generator_;
    Reference reference_{keys_};
    std::vector<Query> queries_;
    std::unique_ptr<Lorvi> index_;
};

std::string url_of(int n) { return reliability::document_url("reference", n); }

/* A few hundred documents of up to four sentences, one transaction each;
 * at the end a compaction. */
TEST_F(SearchReferenceTest, DocumentsIndexedOneByOne)
{
    constexpr int kDocuments = 400;
    for (int n = 0; n < kDocuments; ++n)
        put(url_of(n), static_cast<unsigned>(n), 4);
    expect_answers("after indexing");
    for (int n = 0; n < kDocuments; n += 7)
        remove(url_of(n));
    expect_answers("after removals");
    for (int n = 3; n < kDocuments; n += 11)
        put(url_of(n), static_cast<unsigned>(n) + 100000u, 4);
    expect_answers("after replacements");
    ASSERT_EQ(varnu::lorvi::compactIndex(*index_), LORVI_OK) << index_->errorMessage();
    expect_answers("after a compaction");
}

/* Thousands of short documents in batches, enough for the store to file
 * and merge many runs of postings; then removals and replacements in
 * batches too, and a new instance over the same files. */
TEST_F(SearchReferenceTest, ThousandsOfShortDocumentsInBatches)
{
    constexpr int kDocuments = 5000;
    constexpr int kBatch = 500;
    for (int first = 0; first < kDocuments; first += kBatch) {
        varnu::lorvi::IndexBatch batch(*index_);
        ASSERT_EQ(batch.status(), LORVI_OK);
        for (int n = first; n < first + kBatch; ++n)
            put(url_of(n), static_cast<unsigned>(n), 1);
        ASSERT_EQ(batch.commit(), LORVI_OK) << index_->errorMessage();
    }
    expect_answers("after indexing");
    {
        varnu::lorvi::IndexBatch batch(*index_);
        ASSERT_EQ(batch.status(), LORVI_OK);
        for (int n = 0; n < kDocuments; n += 9)
            remove(url_of(n));
        ASSERT_EQ(batch.commit(), LORVI_OK) << index_->errorMessage();
    }
    expect_answers("after removals");
    {
        varnu::lorvi::IndexBatch batch(*index_);
        ASSERT_EQ(batch.status(), LORVI_OK);
        for (int n = 4; n < kDocuments; n += 13)
            put(url_of(n), static_cast<unsigned>(n) + 100000u, 1);
        ASSERT_EQ(batch.commit(), LORVI_OK) << index_->errorMessage();
    }
    expect_answers("after replacements");
    index_.reset(Lorvi::createInstance((scratch_.path / "index").c_str()));
    ASSERT_EQ(index_->error(), 0);
    expect_answers("opened again");
    /* Documents one at a time stay recent postings above the segments;
     * copies of one text score alike, so pages cut through their ties. */
    for (int n = 0; n < 40; ++n)
        put(url_of(kDocuments + n), n % 2 == 0 ? 77u : static_cast<unsigned>(kDocuments + n), 1);
    for (int n = 0; n < 40; n += 6)
        remove(url_of(kDocuments + n));
    expect_answers("with recent postings and ties");
}

} // namespace
