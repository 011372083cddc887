/* fst_compile.cc: build-time compiler from AT&T transducer text (as lt-print
 * prints an analyser) to the lemmatizer's transducer file (format in
 * lemmatizer/fst_engine.h). Runs before the core library exists and links
 * nothing of it.
 *
 *   fst_compile [--plain | --hold-out LEMMAS] input.att output.fst
 *
 * Sections of the text are separated by lines "--"; a single start state gets
 * the arcs of every section's start state. By default the text is taken as a
 * morphological analyser with three sections (punctuation, lexicon, patterns)
 * and shaped so that its analyses suit lemma keys:
 *   - every analysis starts with "/", each tag "<t>" becomes "+t", and letters
 *     on the output side are lower case;
 *   - the lexicon also reads upper case wherever it reads a lower-case letter,
 *     and lower case where a capitalised entry begins, so that case does not
 *     change the analyses of a known word; patterns get no such twins;
 *   - paths through the pattern section or through a tag "<acr>" weigh 1 more,
 *     so that lexicon analyses come first; a pattern's first tag is preceded
 *     by "+guess", as behind a guessed stem;
 *   - a guesser for words the lexicon does not know: a stem of at least
 *     kMinGuessStem letters, then a non-empty suffix that the lexicon itself
 *     puts behind nouns, proper nouns or adjectives whose lemma ends in the
 *     stem's last letter (a consonant that no lemma ends in borrows those of
 *     the other consonants), giving "/stem+guess" and the lemma tag of that
 *     suffix. Guesses weigh kGuessWeight, above every lexicon path, and
 *     kStemLetterWeight more for each stem letter, so the longest suffix wins.
 * With --plain, symbols, weights and sections are copied as they are. With
 * --hold-out LEMMAS (a file, one lemma a line), the noun and proper-noun
 * entries of those lemmas are left out of the lexicon: a test build that
 * measures the guesser on words it has not seen. */
#include "fst_engine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <tuple>
#include <vector>

namespace {

using Name = std::u16string;

struct Arc {
    uint32_t source;
    uint32_t target;
    uint32_t input;
    uint32_t output;
    float weight;
};

constexpr float kNotFinal = std::numeric_limits<float>::infinity();
constexpr float kPatternPenalty = 1.0f;
constexpr float kGuessWeight = fst_guess_weight;
constexpr float kStemLetterWeight = 0.01f;
constexpr size_t kMinGuessStem = 3;
// Suffixes are taken from the lexicon up to this many letters, along paths of
// at most kMaxSuffixArcs arcs from the lemma's first tag.
constexpr size_t kMaxGuessSuffix = 8;
constexpr size_t kMaxSuffixArcs = 40;

struct Section {
    std::map<long, uint32_t> state_ids;  // state number in the text -> state id
    bool has_start = false;
    uint32_t start = 0;
};

struct Compiler {
    bool plain = false;
    std::vector<Name> symbols{Name()};  // 0: epsilon
    std::unordered_map<Name, uint32_t> symbol_ids{{Name(), 0}};
    std::vector<Arc> arcs;
    std::vector<float> final_weight;
    std::vector<int> section_of_state;
    std::vector<Section> sections;
    std::string error;

    uint32_t symbol(const Name& name) {
        auto it = symbol_ids.find(name);
        if (it != symbol_ids.end()) return it->second;
        uint32_t id = uint32_t(symbols.size());
        symbols.push_back(name);
        symbol_ids.emplace(name, id);
        return id;
    }

    uint32_t new_state(int section) {
        final_weight.push_back(kNotFinal);
        section_of_state.push_back(section);
        return uint32_t(final_weight.size() - 1);
    }

    uint32_t state(long number) {
        Section& s = sections.back();
        auto it = s.state_ids.find(number);
        if (it != s.state_ids.end()) return it->second;
        uint32_t id = new_state(int(sections.size() - 1));
        s.state_ids.emplace(number, id);
        if (number == 0) {
            s.has_start = true;
            s.start = id;
        }
        return id;
    }
};

bool decode_utf8(const std::string& text, Name& out) {
    out.clear();
    for (size_t i = 0; i < text.size();) {
        unsigned char c = text[i];
        uint32_t cp;
        size_t n;
        if (c < 0x80) {
            cp = c;
            n = 1;
        } else if ((c & 0xe0) == 0xc0) {
            cp = c & 0x1f;
            n = 2;
        } else if ((c & 0xf0) == 0xe0) {
            cp = c & 0x0f;
            n = 3;
        } else if ((c & 0xf8) == 0xf0) {
            cp = c & 0x07;
            n = 4;
        } else {
            return false;
        }
        if (i + n > text.size()) return false;
        for (size_t k = 1; k < n; k++) {
            unsigned char d = text[i + k];
            if ((d & 0xc0) != 0x80) return false;
            cp = cp << 6 | (d & 0x3f);
        }
        if (cp > 0xffff) cp = '?';  // the engine's characters are 16 bits wide
        out.push_back(char16_t(cp));
        i += n;
    }
    return true;
}

// The symbol name that an AT&T field stands for ("" for epsilon).
bool field_name(const std::string& field, Name& name) {
    if (field == "@0@" || field == "\xce\xb5" || field == "@_EPSILON_SYMBOL_@") {
        name.clear();
        return true;
    }
    if (field == "@_SPACE_@") {
        name = u" ";
        return true;
    }
    if (field == "@_TAB_@") {
        name = u"\t";
        return true;
    }
    return decode_utf8(field, name) && !name.empty();
}

bool is_upper(char16_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 0xc0 && c <= 0xde && c != 0xd7);
}

bool is_lower(char16_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 0xe0 && c <= 0xfe && c != 0xf7);
}

char16_t to_lower(char16_t c) {
    return is_upper(c) ? char16_t(c + 0x20) : c;
}

char16_t to_upper(char16_t c) {
    return is_lower(c) ? char16_t(c - 0x20) : c;
}

// The output name in analyser form: tags as "+tag", letters in lower case.
Name analysis_name(const Name& name) {
    if (name.size() > 2 && name.front() == '<' && name.back() == '>')
        return u"+" + name.substr(1, name.size() - 2);
    Name lowered = name;
    for (char16_t& c : lowered) c = to_lower(c);
    return lowered;
}

std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> fields;
    size_t from = 0;
    for (;;) {
        size_t tab = line.find('\t', from);
        fields.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
        if (tab == std::string::npos) break;
        from = tab + 1;
    }
    while (!fields.empty() && fields.back().empty()) fields.pop_back();
    return fields;
}

bool parse_number(const std::string& text, long& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, 10);
    return *end == '\0' && value >= 0;
}

bool parse_weight(const std::string& text, float& value) {
    char* end = nullptr;
    value = std::strtof(text.c_str(), &end);
    return !text.empty() && *end == '\0' && std::isfinite(value);
}

bool read_att(Compiler& c, std::istream& in) {
    c.sections.emplace_back();
    std::string line;
    long line_number = 0;
    while (std::getline(in, line)) {
        line_number++;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line == "--") {
            c.sections.emplace_back();
            continue;
        }
        std::vector<std::string> f = split_tabs(line);
        if (f.empty()) continue;
        long source, target;
        float weight = 0.0f;
        bool ok;
        if (f.size() <= 2) {
            ok = parse_number(f[0], source) && (f.size() < 2 || parse_weight(f[1], weight));
            if (ok) {
                uint32_t s = c.state(source);
                c.final_weight[s] = std::min(c.final_weight[s], weight);
            }
        } else if (f.size() == 4 || f.size() == 5) {
            Name input, output;
            ok = parse_number(f[0], source) && parse_number(f[1], target) && field_name(f[2], input) &&
                 field_name(f[3], output) && (f.size() < 5 || parse_weight(f[4], weight));
            if (ok) {
                uint32_t s = c.state(source);
                uint32_t t = c.state(target);
                c.arcs.push_back(Arc{s, t, c.symbol(input), c.symbol(output), weight});
            }
        } else {
            ok = false;
        }
        if (!ok) {
            c.error = "line " + std::to_string(line_number) + ": cannot read \"" + line + "\"";
            return false;
        }
    }
    return true;
}

// Twins for the lexicon section: upper case wherever it reads a lower-case
// letter, lower case on the arcs that begin a capitalised entry.
void add_case_twins(Compiler& c, int lexicon) {
    const Section& section = c.sections[lexicon];
    if (!section.has_start) return;
    // States that the start reaches without reading input: where entries begin.
    std::vector<char> at_entry_start(c.final_weight.size(), 0);
    std::vector<std::vector<uint32_t>> epsilon_targets(c.final_weight.size());
    for (const Arc& a : c.arcs)
        if (c.section_of_state[a.source] == lexicon && a.input == 0) epsilon_targets[a.source].push_back(a.target);
    std::vector<uint32_t> todo{section.start};
    at_entry_start[section.start] = 1;
    while (!todo.empty()) {
        uint32_t s = todo.back();
        todo.pop_back();
        for (uint32_t t : epsilon_targets[s])
            if (!at_entry_start[t]) {
                at_entry_start[t] = 1;
                todo.push_back(t);
            }
    }
    size_t original = c.arcs.size();
    for (size_t i = 0; i < original; i++) {
        Arc a = c.arcs[i];
        if (c.section_of_state[a.source] != lexicon) continue;
        const Name name = c.symbols[a.input];
        if (name.size() != 1) continue;
        char16_t ch = name[0];
        if (is_lower(ch) && to_upper(ch) != ch) {
            a.input = c.symbol(Name(1, to_upper(ch)));
            c.arcs.push_back(a);
        } else if (is_upper(ch) && at_entry_start[a.source]) {
            a.input = c.symbol(Name(1, to_lower(ch)));
            c.arcs.push_back(a);
        }
    }
}

// Rewrites the output side into analysis form and weighs <acr> paths.
void shape_outputs(Compiler& c) {
    std::vector<uint32_t> mapped(c.symbols.size());
    uint32_t acr = UINT32_MAX;
    auto it = c.symbol_ids.find(u"<acr>");
    if (it != c.symbol_ids.end()) acr = it->second;
    size_t count = c.symbols.size();
    for (uint32_t i = 0; i < count; i++) mapped[i] = c.symbol(analysis_name(c.symbols[i]));
    for (Arc& a : c.arcs) {
        if (a.output == acr) a.weight += kPatternPenalty;
        a.output = mapped[a.output];
    }
}

// A new start state: "/" (analyser form only), then the arcs of every
// section's start state; pattern sections (from the third on) weigh more.
uint32_t join_sections(Compiler& c, uint32_t* body_out) {
    uint32_t start = c.new_state(-1);
    uint32_t body = start;
    if (!c.plain) {
        body = c.new_state(-1);
        c.arcs.push_back(Arc{start, body, 0, c.symbol(u"/"), 0.0f});
    }
    std::vector<uint32_t> section_start(c.final_weight.size(), UINT32_MAX);
    for (size_t k = 0; k < c.sections.size(); k++)
        if (c.sections[k].has_start) section_start[c.sections[k].start] = uint32_t(k);
    size_t original = c.arcs.size();
    for (size_t i = 0; i < original; i++) {
        Arc a = c.arcs[i];
        if (section_start[a.source] == UINT32_MAX) continue;
        float penalty = (!c.plain && section_start[a.source] >= 2) ? kPatternPenalty : 0.0f;
        a.source = body;
        a.weight += penalty;
        c.arcs.push_back(a);
    }
    for (size_t k = 0; k < c.sections.size(); k++) {
        const Section& s = c.sections[k];
        if (!s.has_start || c.final_weight[s.start] == kNotFinal) continue;
        float penalty = (!c.plain && k >= 2) ? kPatternPenalty : 0.0f;
        c.final_weight[body] = std::min(c.final_weight[body], c.final_weight[s.start] + penalty);
    }
    *body_out = body;
    return start;
}

// The suffixes that the lexicon puts behind lemmas ending in one letter:
// suffix -> the lemma tag of the first inflection found that has it.
using SuffixTable = std::map<Name, uint32_t>;

// Indexed by the lemma's last letter, 'a' to 'z'.
struct GuessTables {
    SuffixTable by_final[26];
};

bool is_tag(const Name& name) {
    return name.size() > 2 && name.front() == '<' && name.back() == '>';
}

Name lowered(Name name) {
    for (char16_t& ch : name) ch = to_lower(ch);
    return name;
}

bool is_vowel(char16_t letter) {
    return letter == 'a' || letter == 'e' || letter == 'i' || letter == 'o' || letter == 'u';
}

// A lemma's first tag that opens an inflection a guess may borrow.
bool opens_nominal_inflection(const Name& tag) {
    return tag == u"<n>" || tag == u"<np>" || tag == u"<adj>";
}

// Leaves out of the lexicon section every noun and proper-noun entry whose
// lemma (in lower case) is one of lemmas, for measuring the guesser on words
// it has never seen. The entries share states with others, so the paths that
// spell the beginning of a left-out lemma are copied, each copy knowing how
// much of which lemmas it has spelt, and the copies drop the lemma's tag.
void hold_out_lemmas(Compiler& c, int lexicon, const std::vector<Name>& lemmas) {
    Section& section = c.sections[lexicon];
    if (!section.has_start || lemmas.empty()) return;
    // A trie of the lemmas' letters; node 0 is the root.
    std::vector<std::map<char16_t, uint32_t>> children(1);
    std::vector<char> lemma_ends(1, 0);
    for (const Name& lemma : lemmas) {
        uint32_t node = 0;
        for (char16_t ch : lowered(lemma)) {
            auto [it, added] = children[node].emplace(ch, uint32_t(children.size()));
            node = it->second;  // before children grows
            if (added) {
                children.emplace_back();
                lemma_ends.push_back(0);
            }
        }
        lemma_ends[node] = 1;
    }
    // Where the spelling of an output name leads from node; UINT32_MAX once
    // it spells no left-out lemma.
    auto spell = [&](uint32_t node, const Name& name) {
        for (char16_t ch : lowered(name)) {
            auto it = children[node].find(ch);
            if (it == children[node].end()) return UINT32_MAX;
            node = it->second;
        }
        return node;
    };
    std::vector<std::vector<uint32_t>> out_arcs(c.final_weight.size());
    for (uint32_t i = 0; i < c.arcs.size(); i++)
        if (c.section_of_state[c.arcs[i].source] == lexicon) out_arcs[c.arcs[i].source].push_back(i);
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> copies;  // (state, trie node) -> copy
    std::vector<std::pair<uint32_t, uint32_t>> todo;
    auto copy_of = [&](uint32_t state, uint32_t node) {
        auto [it, added] = copies.emplace(std::make_pair(state, node), 0);
        if (added) {
            it->second = c.new_state(lexicon);
            c.final_weight[it->second] = c.final_weight[state];
            todo.emplace_back(state, node);
        }
        return it->second;
    };
    section.start = copy_of(section.start, 0);
    while (!todo.empty()) {
        auto [state, node] = todo.back();
        todo.pop_back();
        const uint32_t from = copies[{state, node}];
        for (uint32_t a : out_arcs[state]) {
            Arc arc = c.arcs[a];
            const Name& output = c.symbols[arc.output];
            uint32_t next = node;
            if (is_tag(output)) {
                if (lemma_ends[node] && (output == u"<n>" || output == u"<np>")) continue;
                next = UINT32_MAX;
            } else if (!output.empty()) {
                next = spell(node, output);
            }
            arc.source = from;
            if (next != UINT32_MAX) arc.target = copy_of(arc.target, next);
            c.arcs.push_back(arc);
        }
    }
}

// Reads the nominal inflections out of the lexicon section. Along each path
// from the start to a lemma's first tag, the lexicon has read the lemma's
// letters but for a few (the lag), which the rest of the path reads before the
// suffix: every way on from the tag to a final state that reads the lag and
// then up to kMaxGuessSuffix letters gives one suffix of that lemma ending.
GuessTables harvest_suffixes(const Compiler& c, int lexicon) {
    GuessTables tables;
    const Section& section = c.sections[lexicon];
    if (!section.has_start) return tables;
    std::vector<std::vector<uint32_t>> out_arcs(c.final_weight.size());
    for (uint32_t i = 0; i < c.arcs.size(); i++)
        if (c.section_of_state[c.arcs[i].source] == lexicon) out_arcs[c.arcs[i].source].push_back(i);

    struct Inflection {
        uint32_t state;  // just behind the tag
        uint32_t tag;
        Name lag;
        int final_letter;
        bool operator<(const Inflection& o) const {
            return std::tie(state, tag, lag, final_letter) < std::tie(o.state, o.tag, o.lag, o.final_letter);
        }
    };
    std::set<Inflection> inflections;
    struct Item {
        uint32_t state;
        Name input, output;
    };
    std::vector<char> visited(c.final_weight.size(), 0);
    std::deque<Item> queue{{section.start, Name(), Name()}};
    visited[section.start] = 1;
    while (!queue.empty()) {
        Item item = std::move(queue.front());
        queue.pop_front();
        for (uint32_t a : out_arcs[item.state]) {
            const Arc& arc = c.arcs[a];
            const Name& in = c.symbols[arc.input];
            const Name& out = c.symbols[arc.output];
            if (is_tag(out)) {
                Name lemma = lowered(item.output), read = lowered(item.input);
                if (opens_nominal_inflection(out) && !lemma.empty() && lemma.compare(0, read.size(), read) == 0 &&
                    lemma.back() >= 'a' && lemma.back() <= 'z')
                    inflections.insert({arc.target, arc.output, lemma.substr(read.size()), lemma.back() - 'a'});
                continue;
            }
            if (is_tag(in) || visited[arc.target]) continue;
            visited[arc.target] = 1;
            queue.push_back({arc.target, item.input + in, item.output + out});
        }
    }

    struct Step {
        uint32_t state;
        Name input;
        size_t depth;
    };
    for (const Inflection& inflection : inflections) {
        SuffixTable& table = tables.by_final[inflection.final_letter];
        const size_t lag = inflection.lag.size();
        std::vector<Step> stack{{inflection.state, Name(), 0}};
        while (!stack.empty()) {
            Step step = std::move(stack.back());
            stack.pop_back();
            if (c.final_weight[step.state] != kNotFinal && step.input.size() > lag) {
                Name suffix = step.input.substr(lag);
                if (std::all_of(suffix.begin(), suffix.end(), [](char16_t ch) { return ch >= 'a' && ch <= 'z'; }))
                    table.emplace(suffix, inflection.tag);
            }
            if (step.depth == kMaxSuffixArcs) continue;
            // Pushed in reverse, so that arcs are followed in their order.
            const std::vector<uint32_t>& arcs = out_arcs[step.state];
            for (size_t k = arcs.size(); k-- > 0;) {
                const Arc& arc = c.arcs[arcs[k]];
                Name input = step.input + lowered(c.symbols[arc.input]);
                if (input.size() > lag + kMaxGuessSuffix) continue;
                size_t common = std::min(input.size(), lag);
                if (input.compare(0, common, inflection.lag, 0, common) != 0) continue;
                stack.push_back({arc.target, std::move(input), step.depth + 1});
            }
        }
    }
    // A consonant that no lemma of the lexicon ends in (the "c" of a foreign
    // name) takes the suffixes of all consonant endings but "r", whose doubling
    // "rr" is its own.
    SuffixTable consonants;
    for (char16_t letter = 'a'; letter <= 'z'; letter++)
        if (!is_vowel(letter) && letter != 'r')
            consonants.insert(tables.by_final[letter - 'a'].begin(), tables.by_final[letter - 'a'].end());
    for (char16_t letter = 'a'; letter <= 'z'; letter++)
        if (!is_vowel(letter) && tables.by_final[letter - 'a'].empty()) tables.by_final[letter - 'a'] = consonants;
    return tables;
}

// Puts "<guess>" before the first tag of every path of the pattern sections
// (from the third on), whose "lemma" is the word as it stands (an acronym
// "KWZQX", a number): their keys are then made as those of guesses, so that
// "EEBB" and "EEBBetan" agree, and "KWZQX" with "Kwzqx".
void mark_pattern_lemmas(Compiler& c) {
    const uint32_t guess = c.symbol(u"<guess>");
    for (size_t k = 2; k < c.sections.size(); k++) {
        const Section& section = c.sections[k];
        if (!section.has_start) continue;
        std::vector<std::vector<uint32_t>> out_arcs(c.final_weight.size());
        for (uint32_t i = 0; i < c.arcs.size(); i++)
            if (c.section_of_state[c.arcs[i].source] == int(k)) out_arcs[c.arcs[i].source].push_back(i);
        // The states before any tag, and the tag arcs that leave them.
        std::vector<char> before_tags(c.final_weight.size(), 0);
        std::vector<uint32_t> todo{section.start}, first_tags;
        before_tags[section.start] = 1;
        while (!todo.empty()) {
            uint32_t s = todo.back();
            todo.pop_back();
            for (uint32_t a : out_arcs[s]) {
                if (is_tag(c.symbols[c.arcs[a].output])) {
                    first_tags.push_back(a);
                } else if (!before_tags[c.arcs[a].target]) {
                    before_tags[c.arcs[a].target] = 1;
                    todo.push_back(c.arcs[a].target);
                }
            }
        }
        for (uint32_t a : first_tags) {
            const uint32_t marked = c.new_state(int(k));
            Arc tag = c.arcs[a];
            c.arcs[a].output = guess;
            c.arcs[a].target = marked;
            c.arcs.push_back(Arc{marked, tag.target, 0, tag.output, 0.0f});
        }
    }
}

// Adds the guesser behind body (where the lexicon's paths begin, after "/").
// Outputs are in analysis form already: the stem in lower case, "+guess",
// then the lemma tag ("+n", "+np", "+adj").
void add_guesser(Compiler& c, uint32_t body, const GuessTables& tables) {
    if (std::all_of(std::begin(tables.by_final), std::end(tables.by_final),
                    [](const SuffixTable& table) { return table.empty(); }))
        return;
    const uint32_t guess_tag = c.symbol(u"+guess");
    // A stem may hold the Latin-1 letters too ("iruñea" of "Iruñean"); each
    // leads where its base letter leads, so that the suffixes after it are
    // those after the base letter.
    auto letter_arcs = [&c](uint32_t from, auto to_of_letter) {
        for (char16_t ch = 'a'; ch <= 'z'; ch++) {
            uint32_t output = c.symbol(Name(1, ch));
            c.arcs.push_back(Arc{from, to_of_letter(ch), output, output, kStemLetterWeight});
            c.arcs.push_back(Arc{from, to_of_letter(ch), c.symbol(Name(1, to_upper(ch))), output, kStemLetterWeight});
        }
        static const char kBaseLetters[] = "aaaaaaeceeeeiiiidnooooo ouuuuyty";  // U+00E0 to U+00FF
        for (char16_t ch = 0xe0; ch <= 0xfe; ch++) {
            if (ch == 0xf7) continue;  // the division sign
            const char16_t base = char16_t(kBaseLetters[ch - 0xe0]);
            uint32_t output = c.symbol(Name(1, ch));
            c.arcs.push_back(Arc{from, to_of_letter(base), output, output, kStemLetterWeight});
            c.arcs.push_back(Arc{from, to_of_letter(base), c.symbol(Name(1, to_upper(ch))), output, kStemLetterWeight});
        }
    };
    // The stem: kMinGuessStem letters at least, and a loop state per last letter.
    uint32_t loop[26];
    for (uint32_t& state : loop) state = c.new_state(-1);
    uint32_t from = c.new_state(-1);
    c.arcs.push_back(Arc{body, from, 0, 0, kGuessWeight});
    for (size_t i = 1; i < kMinGuessStem; i++) {
        uint32_t next = c.new_state(-1);
        letter_arcs(from, [next](char16_t) { return next; });
        from = next;
    }
    letter_arcs(from, [&loop](char16_t ch) { return loop[ch - 'a']; });
    for (uint32_t state : loop) letter_arcs(state, [&loop](char16_t ch) { return loop[ch - 'a']; });

    // Per last letter, a trie of its suffixes, each ending in "+guess" and the
    // lemma tag whose inflection it is (the lexicon's other tags for the
    // suffix would cost a chain of states per suffix and change no key).
    const uint32_t final_state = c.new_state(-1);
    c.final_weight[final_state] = 0.0f;
    std::map<uint32_t, uint32_t> tag_states;
    auto tagged = [&](uint32_t tag) {
        auto [it, added] = tag_states.emplace(tag, 0);
        if (added) {
            it->second = c.new_state(-1);
            c.arcs.push_back(Arc{it->second, final_state, 0, c.symbol(analysis_name(c.symbols[tag])), 0.0f});
        }
        return it->second;
    };
    uint32_t roots[26];
    for (int letter = 0; letter < 26; letter++) {
        const SuffixTable& table = tables.by_final[letter];
        if (table.empty()) continue;
        // Endings with the same suffixes (those that borrow the consonants')
        // share one trie.
        int same = 0;
        while (same < letter && tables.by_final[same] != table) same++;
        if (same < letter) {
            c.arcs.push_back(Arc{loop[letter], roots[same], 0, 0, 0.0f});
            roots[letter] = roots[same];
            continue;
        }
        const uint32_t root = roots[letter] = c.new_state(-1);
        c.arcs.push_back(Arc{loop[letter], root, 0, 0, 0.0f});
        std::map<std::pair<uint32_t, char16_t>, uint32_t> children;
        for (const auto& [suffix, tag] : table) {
            uint32_t node = root;
            for (char16_t ch : suffix) {
                auto [it, added] = children.emplace(std::make_pair(node, ch), 0);
                if (added) {
                    it->second = c.new_state(-1);
                    c.arcs.push_back(Arc{node, it->second, c.symbol(Name(1, ch)), 0, 0.0f});
                    c.arcs.push_back(Arc{node, it->second, c.symbol(Name(1, to_upper(ch))), 0, 0.0f});
                }
                node = it->second;
            }
            c.arcs.push_back(Arc{node, tagged(tag), 0, guess_tag, 0.0f});
        }
    }
}

struct Output {
    std::vector<uint32_t> state_map;  // old id -> new id, UINT32_MAX if unreachable
    uint32_t state_count = 0;
};

// Keeps the states that start reaches, numbered depth-first in preorder so that
// the states along one word lie close together for the lookup.
Output reachable_states(const Compiler& c, uint32_t start, const std::vector<std::vector<uint32_t>>& out_arcs) {
    Output o;
    o.state_map.assign(c.final_weight.size(), UINT32_MAX);
    std::vector<uint32_t> stack{start};
    while (!stack.empty()) {
        uint32_t s = stack.back();
        stack.pop_back();
        if (o.state_map[s] != UINT32_MAX) continue;
        o.state_map[s] = o.state_count++;
        const std::vector<uint32_t>& arcs = out_arcs[s];
        for (size_t i = arcs.size(); i-- > 0;) {
            uint32_t t = c.arcs[arcs[i]].target;
            if (o.state_map[t] == UINT32_MAX) stack.push_back(t);
        }
    }
    return o;
}

void put_u32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; i++) out.push_back(char(v >> (8 * i) & 0xff));
}

void put_u16(std::string& out, uint16_t v) {
    out.push_back(char(v & 0xff));
    out.push_back(char(v >> 8));
}

void put_f32(std::string& out, float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    put_u32(out, bits);
}

bool write_net(Compiler& c, uint32_t start, const std::string& path) {
    std::vector<std::vector<uint32_t>> out_arcs(c.final_weight.size());
    for (uint32_t i = 0; i < c.arcs.size(); i++) out_arcs[c.arcs[i].source].push_back(i);
    Output o = reachable_states(c, start, out_arcs);
    std::vector<uint32_t> order_of_states(o.state_count);
    for (uint32_t s = 0; s < o.state_map.size(); s++)
        if (o.state_map[s] != UINT32_MAX) order_of_states[o.state_map[s]] = s;

    // Only the symbols that reachable arcs use, epsilon first.
    std::vector<uint32_t> symbol_map(c.symbols.size(), UINT32_MAX);
    std::vector<uint32_t> used{0};
    symbol_map[0] = 0;
    std::vector<std::vector<Arc>> state_arcs(o.state_count);
    for (uint32_t n = 0; n < o.state_count; n++) {
        for (uint32_t a : out_arcs[order_of_states[n]]) {
            Arc arc = c.arcs[a];
            for (uint32_t* sym : {&arc.input, &arc.output}) {
                if (symbol_map[*sym] == UINT32_MAX) {
                    symbol_map[*sym] = uint32_t(used.size());
                    used.push_back(*sym);
                }
                *sym = symbol_map[*sym];
            }
            arc.target = o.state_map[arc.target];
            state_arcs[n].push_back(arc);
        }
        std::vector<Arc>& list = state_arcs[n];
        std::sort(list.begin(), list.end(), [](const Arc& x, const Arc& y) {
            if (x.input != y.input) return x.input < y.input;
            if (x.output != y.output) return x.output < y.output;
            if (x.target != y.target) return x.target < y.target;
            return x.weight < y.weight;
        });
        list.erase(std::unique(list.begin(), list.end(),
                               [](const Arc& x, const Arc& y) {
                                   return x.input == y.input && x.output == y.output && x.target == y.target &&
                                          x.weight == y.weight;
                               }),
                   list.end());
    }
    if (used.size() > 65536) {
        c.error = "more than 65536 symbols";
        return false;
    }

    uint32_t name_units = 0;
    for (uint32_t sym : used) name_units += uint32_t(c.symbols[sym].size());
    uint32_t arc_count = 0;
    for (const auto& list : state_arcs) arc_count += uint32_t(list.size());

    std::string out(fst_file_magic, sizeof fst_file_magic);
    out.append(fst_file_marker, sizeof fst_file_marker);
    put_u32(out, FST_FILE_VERSION);
    put_u32(out, uint32_t(used.size()));
    put_u32(out, name_units);
    put_u32(out, o.state_count);
    put_u32(out, arc_count);
    put_u32(out, 0);  // start: the first state found
    put_u32(out, 0);
    uint32_t offset = 0;
    put_u32(out, 0);
    for (uint32_t sym : used) {
        offset += uint32_t(c.symbols[sym].size());
        put_u32(out, offset);
    }
    for (uint32_t sym : used)
        for (char16_t ch : c.symbols[sym]) put_u16(out, uint16_t(ch));
    if (name_units % 2) put_u16(out, 0);
    uint32_t first = 0;
    for (const auto& list : state_arcs) {
        put_u32(out, first);
        first += uint32_t(list.size());
    }
    put_u32(out, first);
    for (uint32_t n = 0; n < o.state_count; n++) put_f32(out, c.final_weight[order_of_states[n]]);
    for (const auto& list : state_arcs)
        for (const Arc& a : list) {
            put_u32(out, a.target);
            put_u16(out, uint16_t(a.input));
            put_u16(out, uint16_t(a.output));
            put_f32(out, a.weight);
        }

    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        c.error = "cannot create " + path;
        return false;
    }
    bool written = std::fwrite(out.data(), 1, out.size(), file) == out.size();
    if (std::fclose(file) != 0) written = false;
    if (!written) {
        c.error = "cannot write " + path;
        std::remove(path.c_str());
        return false;
    }
    std::fprintf(stderr, "fst_compile: %u states, %u arcs, %zu symbols, %zu bytes\n", o.state_count, arc_count,
                 used.size(), out.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Compiler c;
    std::vector<Name> held_out;
    int arg = 1;
    if (arg < argc && std::strcmp(argv[arg], "--plain") == 0) {
        c.plain = true;
        arg++;
    } else if (arg + 1 < argc && std::strcmp(argv[arg], "--hold-out") == 0) {
        std::ifstream list(argv[arg + 1], std::ios::binary);
        Name lemma;
        for (std::string line; std::getline(list, line);)
            if (!line.empty() && decode_utf8(line, lemma)) held_out.push_back(lemma);
        if (!list.eof()) {
            std::fprintf(stderr, "fst_compile: cannot read %s\n", argv[arg + 1]);
            return 1;
        }
        arg += 2;
    }
    if (argc - arg != 2) {
        std::fprintf(stderr, "usage: fst_compile [--plain | --hold-out LEMMAS] input.att output.fst\n");
        return 2;
    }
    std::ifstream in(argv[arg], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "fst_compile: cannot open %s\n", argv[arg]);
        return 1;
    }
    if (!read_att(c, in)) {
        std::fprintf(stderr, "fst_compile: %s: %s\n", argv[arg], c.error.c_str());
        return 1;
    }
    GuessTables guesses;
    if (!c.plain) {
        if (c.sections.size() > 1) {
            hold_out_lemmas(c, 1, held_out);
            guesses = harvest_suffixes(c, 1);
            add_case_twins(c, 1);
        }
        mark_pattern_lemmas(c);
        shape_outputs(c);
    }
    uint32_t body = 0;
    uint32_t start = join_sections(c, &body);
    if (!c.plain) add_guesser(c, body, guesses);
    if (!write_net(c, start, argv[arg + 1])) {
        std::fprintf(stderr, "fst_compile: %s\n", c.error.c_str());
        return 1;
    }
    return 0;
}
