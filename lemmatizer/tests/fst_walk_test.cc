/* fst_walk_test.cc: the engine's lookup against a plain path enumeration done
 * here, on random small transducers: every analysis, in weight-then-byte
 * order, with the epsilon closures and pruning filters in use and, on nets
 * with an epsilon cycle, with the arc-by-arc walk; loaded from the file and
 * viewed in place from its prepared image alike. */
#include "fst_test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

using fst_test::analyses_of;
using fst_test::CompiledLemmatizer;
using fst_test::MappedLemmatizer;
using fst_test::prepared_image;

struct Arc {
    int source, target;
    std::string input, output;  // "" for epsilon
    double weight;
    bool operator<(const Arc& o) const {
        return std::tie(source, target, input, output, weight) < std::tie(o.source, o.target, o.input, o.output, o.weight);
    }
};

struct Net {
    int states = 0;
    std::set<Arc> arcs;
    std::vector<double> final_weight;  // < 0: not final
};

// A random net over the letters a, b, c: epsilon arcs only to higher states
// (no epsilon cycle), other arcs anywhere; weights that add up exactly.
Net random_net(std::mt19937& random) {
    const char* inputs[] = {"", "", "a", "b", "c", "a"};
    const char* outputs[] = {"", "x", "y", "+", "/", "<tag>", "z"};
    const double weights[] = {0, 0, 0.5, 1};
    Net net;
    net.states = 10;
    net.final_weight.assign(net.states, -1);
    for (int s = 0; s < net.states; s++) {
        if (random() % 3 == 0) net.final_weight[s] = weights[random() % 4];
        int count = 1 + int(random() % 3);
        for (int k = 0; k < count; k++) {
            Arc a{s, 0, inputs[random() % 6], outputs[random() % 7], weights[random() % 4]};
            if (a.input.empty()) {
                if (s + 1 >= net.states) continue;
                a.target = s + 1 + int(random() % (net.states - s - 1));
            } else {
                a.target = int(random() % net.states);
            }
            net.arcs.insert(a);
        }
    }
    return net;
}

std::string att_of(const Net& net, const std::string& extra) {
    std::string att;
    auto symbol = [](const std::string& s) { return s.empty() ? std::string("@0@") : s; };
    // The start state's arcs first: the text's first state is its start.
    for (int pass = 0; pass < 2; pass++)
        for (const Arc& a : net.arcs)
            if ((a.source == 0) == (pass == 0))
                att += std::to_string(a.source) + "\t" + std::to_string(a.target) + "\t" + symbol(a.input) + "\t" +
                       symbol(a.output) + "\t" + std::to_string(a.weight) + "\n";
    for (int s = 0; s < net.states; s++)
        if (net.final_weight[s] >= 0) att += std::to_string(s) + "\t" + std::to_string(net.final_weight[s]) + "\n";
    return att + extra;
}

// The text the lemmatizer makes of an output path: the names in a buffer of
// five bytes per symbol (epsilons included), stopping before the first name
// that leaves no room for the terminating zero.
std::string truncated_text(const std::vector<std::string>& names) {
    std::string text;
    size_t size = 5 * names.size();
    for (const std::string& name : names) {
        if (text.size() + name.size() + 1 > size) break;
        text += name;
    }
    return text;
}

// Every analysis of word, by walking all paths (the nets have no epsilon
// cycles), ordered by weight and then by the bytes of the whole text.
std::vector<std::string> expected_analyses(const Net& net, const std::string& word) {
    struct Found {
        double weight;
        std::string text;
        std::vector<std::string> names;
        bool operator<(const Found& o) const { return std::tie(weight, text) < std::tie(o.weight, o.text); }
    };
    std::vector<Found> found;
    struct Walker {
        const Net& net;
        const std::string& word;
        std::vector<Found>& found;
        std::vector<std::string> names;
        void walk(int state, size_t position, double weight) {
            if (position == word.size() && net.final_weight[state] >= 0) {
                std::string text;
                for (const std::string& name : names) text += name;
                found.push_back(Found{weight + net.final_weight[state], text, names});
            }
            for (const Arc& a : net.arcs) {
                if (a.source != state) continue;
                bool reads = !a.input.empty();
                if (reads && (position == word.size() || a.input[0] != word[position])) continue;
                names.push_back(a.output);
                walk(a.target, position + (reads ? 1 : 0), weight + a.weight);
                names.pop_back();
            }
        }
    } walker{net, word, found, {}};
    walker.walk(0, 0, 0.0);
    std::stable_sort(found.begin(), found.end());
    std::vector<std::string> texts;
    for (const Found& f : found) texts.push_back(truncated_text(f.names));
    return texts;
}

std::vector<std::string> all_words() {
    std::vector<std::string> words{""};
    for (size_t i = 0; i < words.size(); i++)
        if (words[i].size() < 4)
            for (char c : {'a', 'b', 'c'}) words.push_back(words[i] + c);
    return words;
}

TEST(FstWalk, EveryAnalysisInOrderOnRandomNets) {
    std::mt19937 random(31);
    const std::vector<std::string> words = all_words();
    // An epsilon cycle behind "q", which no word reads, switches the engine
    // from epsilon closures to the arc-by-arc walk without changing results.
    const std::string cycle = "0\t90\tq\tq\n90\t91\t@0@\tr\n91\t90\t@0@\ts\n91\n";
    int analyses = 0;
    for (int round = 0; round < 40; round++) {
        Net net = random_net(random);
        for (const std::string& extra : {std::string(), cycle}) {
            CompiledLemmatizer lemmatizer(att_of(net, extra), true);
            ASSERT_NE(lemmatizer.handle, nullptr) << att_of(net, extra);
            // The same net viewed in place from its prepared image.
            MappedLemmatizer mapped(prepared_image(lemmatizer.file.read()));
            ASSERT_EQ(mapped.code, LEMMATIZER_OK) << att_of(net, extra);
            for (const std::string& word : words) {
                std::vector<std::string> expected = expected_analyses(net, word);
                analyses += int(expected.size());
                ASSERT_EQ(analyses_of(lemmatizer.handle, word.c_str()), expected)
                    << "word \"" << word << "\" in\n" << att_of(net, extra);
                ASSERT_EQ(analyses_of(mapped.handle, word.c_str()), expected)
                    << "prepared image, word \"" << word << "\" in\n" << att_of(net, extra);
            }
        }
    }
    EXPECT_GT(analyses, 1000);  // the nets are not trivially empty
}

TEST(FstWalk, SymbolsEveryPathNeedsPruneOnlyDeadEnds) {
    // An e-mail-like pattern: letters, "@", letters. Words without "@" have no
    // analysis; words with one keep all of theirs.
    CompiledLemmatizer lemmatizer(
        "0\t1\ta\ta\n1\t1\ta\ta\n1\t1\tb\tb\n1\t2\t@\t@\n2\t2\ta\ta\n2\t3\t@0@\t+e\n3\n"
        "0\t4\ta\t/\n4\t5\t@0@\tx\n5\t6\t@0@\t+\n6\n",
        true);
    ASSERT_NE(lemmatizer.handle, nullptr);
    EXPECT_EQ(analyses_of(lemmatizer.handle, "abab"), std::vector<std::string>{});
    EXPECT_EQ(analyses_of(lemmatizer.handle, "ab@aa"), std::vector<std::string>{"ab@aa+e"});
    EXPECT_EQ(analyses_of(lemmatizer.handle, "a@"), std::vector<std::string>{"a@+e"});
    EXPECT_EQ(analyses_of(lemmatizer.handle, "a"), std::vector<std::string>{"/x+"});
}

}  // namespace
