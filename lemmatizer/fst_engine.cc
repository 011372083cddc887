/* fst_engine.cc: loading and upward application of transducers in the format
 * described in fst_engine.h. The loader trusts nothing in the file: every count,
 * offset, symbol and state number is checked before the arrays are used, and a
 * file that fails any check yields null.
 *
 * Lookup is a depth-first walk with an explicit stack over flat arrays, its
 * buffers reused from call to call. After loading, each state becomes a block
 * (a header, then its arcs) with filters that let the walk skip states from
 * which the rest of the word cannot be read: the input symbols reachable over
 * epsilon arcs, the pairs of symbols readable next, and the symbols every way
 * to a final state needs. Epsilon paths are precomputed per state (unless the
 * net has epsilon cycles or they grow too large) and taken in one step. */
#include "fst_engine.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

struct FstArc {
    uint32_t target;
    uint16_t input;
    uint16_t output;
    float weight;
};

// Input symbols are bits 0 to 126 of a 128-bit set (symbols beyond the 127th
// share bit 126, which keeps the sets safe supersets); bit 127 stands for the
// end of the input.
constexpr unsigned kSharedInputBit = 126;
constexpr unsigned kEndOfInputBit = 127;

inline bool has_bit(const uint64_t* bits, unsigned bit) {
    return (bits[bit >> 6] >> (bit & 63) & 1) != 0;
}

// The number of bits set below bit.
inline unsigned rank(const uint64_t* bits, unsigned bit) {
    uint64_t below = bit & 63 ? ~uint64_t(0) >> (64 - (bit & 63)) : 0;
    return bit < 64 ? unsigned(__builtin_popcountll(bits[0] & below))
                    : unsigned(__builtin_popcountll(bits[0]) + __builtin_popcountll(bits[1] & below));
}

inline void set_bit(uint64_t* bits, unsigned bit) {
    bits[bit >> 6] |= uint64_t(1) << (bit & 63);
}

// The bit of a pair of input bits in a 128-bit pair filter.
inline unsigned pair_bit(unsigned first, unsigned second) {
    return ((first * 131u + second) * 2654435761u) >> 25;
}

// One state while loading.
struct FstState {
    uint32_t first_arc;
    uint32_t first_input_arc;  // end of the epsilon arcs
    uint32_t end_arc;
    float final_weight;        // +infinity: not final
    // The input symbols that this state or a state it reaches by epsilon arcs
    // reads, and the end of input when one of them is final: the walk enters
    // the state only if it can go on from there.
    uint64_t lookahead[2];
};

// The walk's view of one state: this header, then directly behind it the
// state's arcs (epsilon arcs first, the others by input symbol), so that
// entering a state touches one stretch of memory. Arc targets are then block
// offsets in FstNet::blocks.
struct FstBlock {
    uint64_t lookahead[2];   // as FstState::lookahead
    // The pairs of input bits (see pair_bit) that the state can read next, the
    // second of them the end bit when the first leads to a final state: a
    // superset that prunes the walk one symbol further than the lookahead.
    uint64_t pairs[2];
    // The input bits that the targets of the state's closure entries read; for
    // the k-th of them, counted from bit 0, FstNet::closure_starts holds at
    // closure_first + k where its entries begin in FstNet::closure_index.
    uint64_t closure_bits[2];
    // Input bits that every path from the state to a final state reads (an
    // e-mail pattern needs its "@"): the walk leaves the state alone when the
    // rest of the word lacks one of them.
    uint64_t needs[2];
    float final_weight;
    uint32_t closure_first;
    uint32_t epsilon_count;
    uint32_t input_count;
};
static_assert(sizeof(FstBlock) % 8 == 0 && alignof(FstArc) <= 8, "arcs follow block headers");

// One epsilon path from a state to a state that reads input or is final: the
// walk takes it in one step instead of arc by arc.
struct alignas(16) FstClosureEntry {
    uint64_t reads[2];       // what target itself reads, and the end if final
    uint64_t pairs[2];       // the pair filter of target
    uint32_t target;         // block offset
    uint32_t outputs_at;     // into FstNet::closure_outputs
    uint32_t output_count;   // the path's output symbols, epsilons included
    float weight;
};

struct FstNet {
    std::vector<uint32_t> name_offsets;  // symbols + 1 entries into names
    std::vector<char> name_bytes;        // low 8 bits of each name character
    bool has_guesses = false;            // some symbol is fst_guess_tag
    std::vector<FstState> states;  // cleared once the blocks are built
    std::vector<FstArc> arcs;      // cleared once the blocks are built
    uint32_t start = 0;
    std::vector<uint64_t> blocks;  // FstBlock headers with their arcs
    uint32_t start_block = 0;
    size_t state_count = 0, arc_count = 0;
    // Input symbols by the byte they start with: the one-character symbol (0 if
    // none) and the longer ones, longest first, for the longest-match split.
    uint16_t single_byte_symbol[256] = {};
    std::vector<uint16_t> longer_symbols[256];
    std::vector<uint8_t> input_bit;  // per symbol
    // Epsilon closures: the entries of state s are closure_first[s] up to
    // closure_first[s + 1]. Empty when they would be too large (or endless, on
    // an epsilon cycle); the walk then follows epsilon arcs one by one.
    bool has_closures = false;
    std::vector<uint32_t> closure_first;
    std::vector<FstClosureEntry> closure;
    std::vector<uint16_t> closure_outputs;
    // Per state, its closure entries grouped by the input bits their targets
    // read (an entry once for every bit), and where each group begins.
    std::vector<uint32_t> closure_index;
    std::vector<uint32_t> closure_starts;
};

struct FstInput {
    std::vector<uint16_t> symbols;
    std::vector<uint8_t> bits;  // input bit of each symbol, then the end bit
    std::vector<uint64_t> rest;  // per position, two words: the bits of the symbols from there on
    bool matched = false;
};

struct FstPath {
    const uint16_t* symbols;
    int count;
};

namespace {

constexpr size_t kMaxFileSize = size_t(1) << 28;
constexpr uint32_t kMaxSymbols = 65536;
constexpr uint32_t kMaxNameUnits = uint32_t(1) << 24;
constexpr uint32_t kMaxStates = uint32_t(1) << 24;
constexpr uint32_t kMaxArcs = uint32_t(1) << 25;
// Arcs followed, and output symbols of analyses found, in one lookup before the
// walk gives up; far above what a real lexicon needs (a few hundred arcs, a few
// dozen analyses), they bound time and memory on transducers with epsilon
// cycles or an explosive number of paths.
constexpr long kMaxStepsPerLookup = 1L << 18;
constexpr size_t kMaxFoundSymbols = size_t(1) << 22;
// Limits of the epsilon closures, beyond which the closures are not built.
constexpr uint32_t kMaxClosureDepth = 64;
constexpr size_t kMaxClosureWork = size_t(1) << 22;

struct Analysis {
    size_t symbols_at;
    int symbol_count;
    size_t text_at;
    size_t text_length;
    float weight;
};

// One state of the walk: its epsilon paths (closure entries, or epsilon arcs
// when the net has none) still to take, then its arcs that read the next symbol.
struct Frame {
    uint32_t block;
    uint32_t position;     // input symbols consumed
    uint32_t next;         // next item of the current range
    uint32_t range_end;
    uint32_t match_begin;  // the arcs that read the next symbol
    uint32_t match_end;
    uint32_t path_length;  // output path length at this state
    float weight;          // weight of the path up to this state
    bool in_matching;      // false while taking epsilon paths
};

// Process-wide engine state; callers serialise all access.
struct EngineState {
    bool initialised = false;
    int load_progress = 0;
    int continue_flag = 1;
    int result_count = 0;
    const FstNet* applying = nullptr;
    FstInput input;
    uint16_t path[FST_MAX_OUTPUT_PATH];  // output symbols of the path walked
    std::vector<uint16_t> found_symbols;
    std::vector<char> found_text;
    std::vector<Analysis> found;
    std::vector<uint32_t> order;
    std::vector<Frame> stack;
    bool found_too_much = false;  // the found analyses passed their limit
};

EngineState& engine() {
    static EngineState state;
    return state;
}

uint32_t read_u32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t read_u16(const unsigned char* p) {
    return uint16_t(p[0] | p[1] << 8);
}

float read_f32(const unsigned char* p) {
    uint32_t bits = read_u32(p);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Reads the whole file; false when it cannot be read or is too large.
bool read_whole_file(FILE* file, std::vector<unsigned char>& bytes) {
    unsigned char chunk[65536];
    for (;;) {
        size_t got = fread(chunk, 1, sizeof chunk, file);
        if (got > 0) {
            if (bytes.size() + got > kMaxFileSize) return false;
            bytes.insert(bytes.end(), chunk, chunk + got);
        }
        if (got < sizeof chunk) return !ferror(file);
    }
}

// A bounds-checked reader over the file's bytes.
struct Reader {
    const unsigned char* data;
    size_t size;
    size_t at = 0;

    bool has(uint64_t count) const { return count <= size - at; }
    const unsigned char* take(size_t count) {
        const unsigned char* p = data + at;
        at += count;
        return p;
    }
};

// The sources of the arcs into each state t (only epsilon arcs if
// epsilon_only): sources[sources_at[t]] up to sources[sources_at[t + 1]].
void reverse_arcs(const FstNet& net, bool epsilon_only, std::vector<uint32_t>& sources_at,
                  std::vector<uint32_t>& sources) {
    size_t states = net.states.size();
    auto arcs_end = [&](const FstState& state) { return epsilon_only ? state.first_input_arc : state.end_arc; };
    sources_at.assign(states + 1, 0);
    for (const FstState& state : net.states)
        for (uint32_t a = state.first_arc; a < arcs_end(state); a++) sources_at[net.arcs[a].target + 1]++;
    for (size_t s = 0; s < states; s++) sources_at[s + 1] += sources_at[s];
    sources.assign(sources_at[states], 0);
    std::vector<uint32_t> fill(sources_at.begin(), sources_at.end() - 1);
    for (uint32_t s = 0; s < states; s++)
        for (uint32_t a = net.states[s].first_arc; a < arcs_end(net.states[s]); a++)
            sources[fill[net.arcs[a].target]++] = s;
}

// Fills each state's lookahead: what it reads directly and the end bit if it is
// final, joined backwards along epsilon arcs until nothing changes (epsilon
// cycles included).
void compute_lookahead(FstNet& net) {
    size_t states = net.states.size();
    for (FstState& state : net.states) {
        if (state.final_weight != std::numeric_limits<float>::infinity()) set_bit(state.lookahead, kEndOfInputBit);
        for (uint32_t a = state.first_input_arc; a < state.end_arc; a++)
            set_bit(state.lookahead, net.input_bit[net.arcs[a].input]);
    }
    std::vector<uint32_t> sources_at, sources;
    reverse_arcs(net, true, sources_at, sources);
    std::vector<uint32_t> work;
    std::vector<uint8_t> queued(states, 1);
    for (uint32_t s = 0; s < states; s++) work.push_back(s);
    while (!work.empty()) {
        uint32_t t = work.back();
        work.pop_back();
        queued[t] = 0;
        const uint64_t* from = net.states[t].lookahead;
        for (uint32_t k = sources_at[t]; k < sources_at[t + 1]; k++) {
            uint32_t s = sources[k];
            uint64_t* to = net.states[s].lookahead;
            if ((to[0] | from[0]) == to[0] && (to[1] | from[1]) == to[1]) continue;
            to[0] |= from[0];
            to[1] |= from[1];
            if (!queued[s]) {
                queued[s] = 1;
                work.push_back(s);
            }
        }
    }
}

// Builds the epsilon closure entries of every state; leaves them empty when an
// epsilon path is longer than kMaxClosureDepth (an epsilon cycle has endless
// ones), or the arcs followed, the outputs kept or the index that groups the
// entries by input bit would pass kMaxClosureWork.
void compute_closures(FstNet& net) {
    size_t states = net.states.size();
    std::vector<uint32_t> first(states + 1, 0);
    std::vector<FstClosureEntry> entries;
    std::vector<uint16_t> outputs;
    struct Step {
        uint32_t state;
        uint32_t next_arc;
        float weight;
    };
    std::vector<Step> stack;
    std::vector<uint16_t> path;
    size_t work = 0;
    for (uint32_t s = 0; s < states; s++) {
        first[s] = uint32_t(entries.size());
        stack.clear();
        path.clear();
        stack.push_back(Step{s, net.states[s].first_arc, 0.0f});
        while (!stack.empty()) {
            Step& top = stack.back();
            if (top.next_arc == net.states[top.state].first_input_arc) {
                stack.pop_back();
                if (!path.empty()) path.pop_back();
                continue;
            }
            if (++work > kMaxClosureWork || stack.size() > kMaxClosureDepth || outputs.size() > kMaxClosureWork)
                return;
            const FstArc& arc = net.arcs[top.next_arc++];
            const FstState& t = net.states[arc.target];
            path.push_back(arc.output);
            float weight = top.weight + arc.weight;
            bool final = t.final_weight != std::numeric_limits<float>::infinity();
            if (t.first_input_arc < t.end_arc || final) {
                FstClosureEntry entry{};
                entry.target = arc.target;
                entry.outputs_at = uint32_t(outputs.size());
                entry.output_count = uint32_t(path.size());
                entry.weight = weight;
                if (final) set_bit(entry.reads, kEndOfInputBit);
                for (uint32_t a = t.first_input_arc; a < t.end_arc; a++)
                    set_bit(entry.reads, net.input_bit[net.arcs[a].input]);
                outputs.insert(outputs.end(), path.begin(), path.end());
                entries.push_back(entry);
            }
            stack.push_back(Step{arc.target, t.first_arc, weight});
        }
    }
    first[states] = uint32_t(entries.size());
    size_t index_size = 0;
    for (const FstClosureEntry& entry : entries)
        index_size += size_t(__builtin_popcountll(entry.reads[0]) + __builtin_popcountll(entry.reads[1]));
    if (index_size > kMaxClosureWork) return;
    net.has_closures = true;
    net.closure_first = std::move(first);
    net.closure = std::move(entries);
    net.closure_outputs = std::move(outputs);
}

// Sets the pair filter of every state from the arcs of the state and of its
// epsilon closure; all bits (no pruning) without closures or beyond a work limit.
void compute_pairs(const FstNet& net, std::vector<std::array<uint64_t, 2>>& pairs) {
    size_t states = net.states.size();
    pairs.assign(states, {~uint64_t(0), ~uint64_t(0)});
    if (!net.has_closures) return;
    size_t work = 0;
    auto add_arcs = [&](uint32_t v, uint64_t* filter) {
        const FstState& state = net.states[v];
        for (uint32_t a = state.first_input_arc; a < state.end_arc; a++) {
            const FstArc& arc = net.arcs[a];
            unsigned first = net.input_bit[arc.input];
            const uint64_t* next = net.states[arc.target].lookahead;
            for (unsigned w = 0; w < 2; w++)
                for (uint64_t rest = next[w]; rest != 0; rest &= rest - 1)
                    set_bit(filter, pair_bit(first, w * 64 + unsigned(__builtin_ctzll(rest))));
            work += 1;
        }
    };
    for (uint32_t s = 0; s < states && work <= kMaxClosureWork; s++) {
        uint64_t filter[2] = {0, 0};
        add_arcs(s, filter);
        for (uint32_t k = net.closure_first[s]; k < net.closure_first[s + 1]; k++)
            add_arcs(net.closure[k].target, filter);
        if (work <= kMaxClosureWork) pairs[s] = {filter[0], filter[1]};
    }
}

// Sets the needed input bits of every state: nothing for a final state,
// otherwise what all its arcs agree on (an arc needs its own input and what its
// target needs), shrunk from "everything" until nothing changes. States that
// reach no final state keep everything. Beyond a work limit nobody needs
// anything (no pruning).
void compute_needs(const FstNet& net, std::vector<std::array<uint64_t, 2>>& needs) {
    size_t states = net.states.size();
    needs.assign(states, {~uint64_t(0), ~uint64_t(0) >> 1});  // never the end bit
    std::vector<uint32_t> sources_at, sources;
    reverse_arcs(net, false, sources_at, sources);
    std::vector<uint32_t> work;
    std::vector<uint8_t> queued(states, 0);
    for (uint32_t s = 0; s < states; s++)
        if (net.states[s].final_weight != std::numeric_limits<float>::infinity()) {
            needs[s] = {0, 0};
            work.push_back(s);
            queued[s] = 1;
        }
    size_t budget = kMaxClosureWork;
    while (!work.empty()) {
        uint32_t t = work.back();
        work.pop_back();
        queued[t] = 0;
        for (uint32_t k = sources_at[t]; k < sources_at[t + 1]; k++) {
            uint32_t s = sources[k];
            const FstState& state = net.states[s];
            if (state.final_weight != std::numeric_limits<float>::infinity()) continue;
            uint64_t meet[2] = {~uint64_t(0), ~uint64_t(0) >> 1};
            for (uint32_t a = state.first_arc; a < state.end_arc; a++) {
                const FstArc& arc = net.arcs[a];
                uint64_t via[2] = {needs[arc.target][0], needs[arc.target][1]};
                if (arc.input != 0) set_bit(via, net.input_bit[arc.input]);
                meet[0] &= via[0];
                meet[1] &= via[1];
            }
            if (budget < state.end_arc - state.first_arc + 1) {
                needs.assign(states, {0, 0});
                return;
            }
            budget -= state.end_arc - state.first_arc + 1;
            if (meet[0] == needs[s][0] && meet[1] == needs[s][1]) continue;
            needs[s] = {meet[0], meet[1]};
            if (!queued[s]) {
                queued[s] = 1;
                work.push_back(s);
            }
        }
    }
}

// Lays out the states as blocks for the walk and releases the load-time arrays.
void build_blocks(FstNet& net) {
    std::vector<std::array<uint64_t, 2>> pairs;
    compute_pairs(net, pairs);
    std::vector<std::array<uint64_t, 2>> needs;
    compute_needs(net, needs);
    size_t states = net.states.size();
    std::vector<uint32_t> offset(states);
    size_t words = 0;
    for (uint32_t s = 0; s < states; s++) {
        offset[s] = uint32_t(words);
        size_t arc_bytes = sizeof(FstArc) * (net.states[s].end_arc - net.states[s].first_arc);
        words += (sizeof(FstBlock) + arc_bytes + 7) / 8;
    }
    net.blocks.assign(words, 0);
    std::vector<uint64_t> grouped;
    for (uint32_t s = 0; s < states; s++) {
        const FstState& state = net.states[s];
        FstBlock* block = new (net.blocks.data() + offset[s]) FstBlock{};
        block->lookahead[0] = state.lookahead[0];
        block->lookahead[1] = state.lookahead[1];
        block->pairs[0] = pairs[s][0];
        block->pairs[1] = pairs[s][1];
        block->needs[0] = needs[s][0];
        block->needs[1] = needs[s][1];
        block->final_weight = state.final_weight;
        if (net.has_closures) {
            block->closure_first = uint32_t(net.closure_starts.size());
            for (uint32_t k = net.closure_first[s]; k < net.closure_first[s + 1]; k++) {
                block->closure_bits[0] |= net.closure[k].reads[0];
                block->closure_bits[1] |= net.closure[k].reads[1];
            }
            // (bit, entry) for every bit every entry reads, grouped by bit.
            grouped.clear();
            for (uint32_t k = net.closure_first[s]; k < net.closure_first[s + 1]; k++)
                for (unsigned w = 0; w < 2; w++)
                    for (uint64_t rest = net.closure[k].reads[w]; rest != 0; rest &= rest - 1)
                        grouped.push_back(uint64_t(w * 64 + unsigned(__builtin_ctzll(rest))) << 32 | k);
            std::sort(grouped.begin(), grouped.end());
            for (size_t i = 0; i < grouped.size(); i++) {
                if (i == 0 || grouped[i] >> 32 != grouped[i - 1] >> 32)
                    net.closure_starts.push_back(uint32_t(net.closure_index.size()));
                net.closure_index.push_back(uint32_t(grouped[i]));
            }
            net.closure_starts.push_back(uint32_t(net.closure_index.size()));
        }
        block->epsilon_count = state.first_input_arc - state.first_arc;
        block->input_count = state.end_arc - state.first_input_arc;
        FstArc* arcs = reinterpret_cast<FstArc*>(block + 1);
        for (uint32_t a = state.first_arc; a < state.end_arc; a++) {
            FstArc arc = net.arcs[a];
            arc.target = offset[arc.target];
            new (arcs + (a - state.first_arc)) FstArc(arc);
        }
    }
    for (FstClosureEntry& entry : net.closure) {
        entry.pairs[0] = pairs[entry.target][0];
        entry.pairs[1] = pairs[entry.target][1];
        entry.target = offset[entry.target];
    }
    net.start_block = offset[net.start];
    net.state_count = states;
    net.arc_count = net.arcs.size();
    std::vector<FstState>().swap(net.states);
    std::vector<FstArc>().swap(net.arcs);
    std::vector<uint32_t>().swap(net.closure_first);
}

bool parse_net(const std::vector<unsigned char>& bytes, FstNet& net) {
    Reader in{bytes.data(), bytes.size()};
    if (!in.has(FST_HEADER_SIZE)) return false;
    if (std::memcmp(in.take(10), fst_file_magic, 10) != 0) return false;
    if (std::memcmp(in.take(18), fst_file_marker, 18) != 0) return false;
    uint32_t version = read_u32(in.take(4));
    uint32_t symbol_count = read_u32(in.take(4));
    uint32_t name_units = read_u32(in.take(4));
    uint32_t state_count = read_u32(in.take(4));
    uint32_t arc_count = read_u32(in.take(4));
    uint32_t start = read_u32(in.take(4));
    uint32_t reserved = read_u32(in.take(4));
    if (version != FST_FILE_VERSION || reserved != 0) return false;
    if (symbol_count < 1 || symbol_count > kMaxSymbols || name_units > kMaxNameUnits ||
        state_count < 1 || state_count > kMaxStates || arc_count > kMaxArcs || start >= state_count)
        return false;

    uint64_t names_bytes = (uint64_t(name_units) * 2 + 3) / 4 * 4;
    uint64_t expected = uint64_t(symbol_count + 1) * 4 + names_bytes + uint64_t(state_count + 1) * 4 +
                        uint64_t(state_count) * 4 + uint64_t(arc_count) * 12;
    if (expected != bytes.size() - in.at) return false;

    net.name_offsets.resize(symbol_count + 1);
    for (uint32_t i = 0; i <= symbol_count; i++) net.name_offsets[i] = read_u32(in.take(4));
    if (net.name_offsets[0] != 0 || net.name_offsets[1] != 0 || net.name_offsets[symbol_count] != name_units)
        return false;
    for (uint32_t i = 1; i < symbol_count; i++)
        if (net.name_offsets[i + 1] <= net.name_offsets[i]) return false;

    std::vector<uint16_t> names(name_units);
    const unsigned char* name_data = in.take(size_t(names_bytes));
    for (uint32_t i = 0; i < name_units; i++) names[i] = read_u16(name_data + 2 * i);
    net.name_bytes.resize(name_units);
    for (uint32_t i = 0; i < name_units; i++) net.name_bytes[i] = char(names[i] & 0xff);

    net.states.resize(state_count);
    uint32_t previous_end = 0;
    if (read_u32(in.take(4)) != 0) return false;
    for (uint32_t i = 0; i < state_count; i++) {
        FstState& state = net.states[i];
        state.first_arc = previous_end;
        state.end_arc = read_u32(in.take(4));
        if (state.end_arc < state.first_arc || state.end_arc > arc_count) return false;
        previous_end = state.end_arc;
    }
    if (previous_end != arc_count) return false;

    for (uint32_t i = 0; i < state_count; i++) {
        float w = read_f32(in.take(4));
        if (std::isnan(w) || w == -std::numeric_limits<float>::infinity()) return false;
        net.states[i].final_weight = w;
    }

    net.arcs.resize(arc_count);
    for (uint32_t i = 0; i < arc_count; i++) {
        const unsigned char* p = in.take(12);
        FstArc& arc = net.arcs[i];
        arc.target = read_u32(p);
        arc.input = read_u16(p + 4);
        arc.output = read_u16(p + 6);
        arc.weight = read_f32(p + 8);
        if (arc.target >= state_count || arc.input >= symbol_count || arc.output >= symbol_count ||
            !std::isfinite(arc.weight))
            return false;
    }

    for (FstState& state : net.states) {
        uint32_t a = state.first_arc;
        for (uint32_t i = a + 1; i < state.end_arc; i++)
            if (net.arcs[i].input < net.arcs[i - 1].input) return false;
        while (a < state.end_arc && net.arcs[a].input == 0) a++;
        state.first_input_arc = a;
    }
    net.start = start;

    // The input alphabet: symbols that some arc reads; those with names of
    // bytes only can be matched in words.
    std::vector<bool> is_input(symbol_count, false);
    for (const FstArc& arc : net.arcs) is_input[arc.input] = true;
    net.input_bit.assign(symbol_count, 0);
    unsigned next_bit = 0;
    for (uint32_t sym = 1; sym < symbol_count; sym++) {
        if (!is_input[sym]) continue;
        net.input_bit[sym] = uint8_t(std::min(next_bit++, kSharedInputBit));
        uint32_t from = net.name_offsets[sym], to = net.name_offsets[sym + 1];
        bool bytes_only = true;
        for (uint32_t i = from; i < to; i++) bytes_only = bytes_only && names[i] <= 0xff;
        if (!bytes_only) continue;
        unsigned first = names[from];
        if (to - from == 1) {
            if (net.single_byte_symbol[first] == 0) net.single_byte_symbol[first] = uint16_t(sym);
        } else {
            net.longer_symbols[first].push_back(uint16_t(sym));
        }
    }
    for (auto& list : net.longer_symbols) {
        std::stable_sort(list.begin(), list.end(), [&net](uint16_t a, uint16_t b) {
            return net.name_offsets[a + 1] - net.name_offsets[a] > net.name_offsets[b + 1] - net.name_offsets[b];
        });
    }
    const size_t tag_length = sizeof fst_guess_tag - 1;
    for (uint32_t sym = 1; sym < symbol_count && !net.has_guesses; sym++)
        net.has_guesses = net.name_offsets[sym + 1] - net.name_offsets[sym] == tag_length &&
                          std::memcmp(net.name_bytes.data() + net.name_offsets[sym], fst_guess_tag, tag_length) == 0;
    compute_lookahead(net);
    compute_closures(net);
    build_blocks(net);
    return true;
}


// Appends the analysis on the current path to the found list.
// Its text (for the order of analyses) is made only when there is more than one.
void record_analysis(EngineState& e, size_t length, float weight) {
    Analysis a;
    a.symbols_at = e.found_symbols.size();
    a.symbol_count = int(length);
    a.text_at = 0;
    a.text_length = 0;
    e.found_symbols.insert(e.found_symbols.end(), e.path, e.path + length);
    a.weight = weight;
    e.found.push_back(a);
    if (e.found_symbols.size() > kMaxFoundSymbols) e.found_too_much = true;
}

// Makes the texts of the found analyses.
void make_texts(EngineState& e, const FstNet& net) {
    for (Analysis& a : e.found) {
        a.text_at = e.found_text.size();
        for (int i = 0; i < a.symbol_count; i++) {
            uint16_t sym = e.found_symbols[a.symbols_at + i];
            for (uint32_t k = net.name_offsets[sym]; k < net.name_offsets[sym + 1]; k++)
                e.found_text.push_back(net.name_bytes[k]);
        }
        a.text_length = e.found_text.size() - a.text_at;
    }
}


// The walk over one prepared input; every analysis goes to record_analysis.
class Walk {
public:
    Walk(EngineState& e, const FstNet& net, const FstInput& in, float max_weight)
        : e_(e), net_(net), n_(uint32_t(in.symbols.size())), symbols_(in.symbols.data()), bits_(in.bits.data()),
          rest_(in.rest.data()), max_weight_(max_weight), stack_(e.stack) {}

    void run() {
        const FstBlock* start = block_at(net_.start_block);
        if (!has_bit(start->lookahead, bits_[0])) return;
        enter(net_.start_block, 0, 0.0f, 0, true, false);
        const bool closures = net_.has_closures;
        const FstClosureEntry* closure = net_.closure.data();
        const uint32_t* index = net_.closure_index.data();
        const uint16_t* closure_outputs = net_.closure_outputs.data();
        uint16_t* path = e_.path;
        long steps = 0;
        while (depth_ > 0) {
            Frame& f = stack_[depth_ - 1];
            if (f.next == f.range_end) {
                if (f.in_matching || f.match_begin == f.match_end) {
                    depth_--;
                    continue;
                }
                f.in_matching = true;
                f.next = f.match_begin;
                f.range_end = f.match_end;
            }
            if (++steps > kMaxStepsPerLookup || e_.found_too_much) break;
            if (!f.in_matching && closures) {
                // A whole epsilon path, to a state that reads the next symbol
                // or, at the end of the input, is final (the index holds only
                // those); that state's own epsilon paths are among f's.
                const FstClosureEntry& c = closure[index[f.next++]];
                if (f.path_length + c.output_count > FST_MAX_OUTPUT_PATH ||
                    (f.position < n_ && !has_bit(c.pairs, pair_bit(bits_[f.position], bits_[f.position + 1]))))
                    continue;
                const uint16_t* outputs = closure_outputs + c.outputs_at;
                for (uint32_t i = 0; i < c.output_count; i++) path[f.path_length + i] = outputs[i];
                bool last = f.next == f.range_end && f.match_begin == f.match_end;
                enter(c.target, f.position, f.weight + c.weight, f.path_length + c.output_count, false, last);
                continue;
            }
            const FstArc& arc = arcs_of(block_at(f.block))[f.next++];
            uint32_t position = f.position + (f.in_matching ? 1 : 0);
            if (f.path_length >= FST_MAX_OUTPUT_PATH) continue;
            const FstBlock* target = block_at(arc.target);
            if (!has_bit(target->lookahead, bits_[position]) ||
                (position < n_ && !has_bit(target->pairs, pair_bit(bits_[position], bits_[position + 1]))))
                continue;
            path[f.path_length] = arc.output;
            bool last = f.next == f.range_end && f.in_matching;
            enter(arc.target, position, f.weight + arc.weight, f.path_length + 1, true, last);
        }
    }

private:
    const FstBlock* block_at(uint32_t offset) const {
        return reinterpret_cast<const FstBlock*>(net_.blocks.data() + offset);
    }

    static const FstArc* arcs_of(const FstBlock* block) { return reinterpret_cast<const FstArc*>(block + 1); }

    // Pushes a frame for the state at block, reached with position symbols
    // read: records the analysis if the input is read and the state final,
    // finds its epsilon paths (if expand) and its arcs for the next symbol.
    // With replace, the new frame takes the place of the top one, which has
    // nothing left to try.
    void enter(uint32_t block, uint32_t position, float weight, uint32_t path_length, bool expand,
               bool replace) {
        // Weights are not negative in the nets this walk is bounded on, so a
        // path that is too heavy here stays too heavy.
        if (weight > max_weight_) return;
        const FstBlock* b = block_at(block);
        const uint64_t* rest = rest_ + 2 * size_t(position);
        if ((b->needs[0] & ~rest[0]) != 0 || (b->needs[1] & ~rest[1]) != 0) return;
        if (position == n_ && b->final_weight != std::numeric_limits<float>::infinity() &&
            weight + b->final_weight <= max_weight_)
            record_analysis(e_, path_length, weight + b->final_weight);
        if (replace) {
            depth_--;
        } else if (depth_ == stack_.size()) {
            stack_.resize(stack_.size() * 2 + 16);
        }
        Frame& f = stack_[depth_++];
        f.block = block;
        f.position = position;
        f.path_length = path_length;
        f.weight = weight;
        f.in_matching = false;
        f.next = f.range_end = 0;
        if (expand) {
            if (net_.has_closures) {
                unsigned bit = bits_[position];
                if (has_bit(b->closure_bits, bit)) {
                    const uint32_t* starts = net_.closure_starts.data() + b->closure_first + rank(b->closure_bits, bit);
                    f.next = starts[0];
                    f.range_end = starts[1];
                }
            } else {
                f.range_end = b->epsilon_count;
            }
        }
        f.match_begin = f.match_end = 0;
        if (position < n_) {
            const FstArc* arcs = arcs_of(b);
            const FstArc* first = arcs + b->epsilon_count;
            const FstArc* last = first + b->input_count;
            uint16_t symbol = symbols_[position];
            const FstArc* lo = first;
            if (b->input_count <= 16) {  // most states: a short scan beats halving
                while (lo != last && lo->input < symbol) lo++;
            } else {
                lo = std::lower_bound(first, last, symbol,
                                      [](const FstArc& arc, uint16_t sym) { return arc.input < sym; });
            }
            const FstArc* hi = lo;
            while (hi != last && hi->input == symbol) hi++;
            f.match_begin = uint32_t(lo - arcs);
            f.match_end = uint32_t(hi - arcs);
        }
    }

    EngineState& e_;
    const FstNet& net_;
    const uint32_t n_;
    const uint16_t* symbols_;
    const uint8_t* bits_;  // bits_[n_] is the end bit
    const uint64_t* rest_;
    const float max_weight_;
    std::vector<Frame>& stack_;
    size_t depth_ = 0;
};

}  // namespace

void fst_initialise(void) {
    EngineState& e = engine();
    e.initialised = true;
    e.continue_flag = 1;
}

int fst_set_option(int option, int value) {
    switch (option) {
    case FST_OPTION_TRAVERSAL:
        return value == 0 ? 0 : -1;
    case FST_OPTION_LOAD_PROGRESS:
        if (value != 0 && value != 1) return -1;
        engine().load_progress = value;
        return 0;
    default:
        return -1;
    }
}

FstNet* fst_load(FILE* file) {
    if (file == nullptr) return nullptr;
    FstNet* net = nullptr;
    try {
        std::vector<unsigned char> bytes;
        bool read = engine().initialised && read_whole_file(file, bytes);
        fclose(file);
        file = nullptr;
        if (!read) return nullptr;
        net = new FstNet;
        if (!parse_net(bytes, *net)) {
            delete net;
            return nullptr;
        }
        if (engine().load_progress)
            fprintf(stderr, "fst: %zu states, %zu arcs, %zu symbols\n", net->state_count,
                    net->arc_count, net->name_offsets.size() - 1);
        return net;
    } catch (const std::bad_alloc&) {
        if (file != nullptr) fclose(file);
        delete net;
        return nullptr;
    }
}

void fst_free(FstNet* net) {
    delete net;
}

void fst_set_continue(int flag) {
    engine().continue_flag = flag;
}

const FstInput* fst_prepare_input(const FstNet* net, const char* word) {
    FstInput& input = engine().input;
    input.matched = false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(word);
    size_t length = std::strlen(word);
    input.symbols.resize(length);  // at least one byte a symbol
    input.bits.resize(length + 1);
    size_t n = 0;
    for (size_t at = 0; at < length;) {
        uint16_t found = 0;
        size_t found_length = 0;
        for (uint16_t sym : net->longer_symbols[p[at]]) {
            size_t size = net->name_offsets[sym + 1] - net->name_offsets[sym];
            if (size <= length - at &&
                std::memcmp(net->name_bytes.data() + net->name_offsets[sym], p + at, size) == 0) {
                found = sym;
                found_length = size;
                break;
            }
        }
        if (found == 0 && net->single_byte_symbol[p[at]] != 0) {
            found = net->single_byte_symbol[p[at]];
            found_length = 1;
        }
        if (found == 0) {
            input.symbols.clear();
            return &input;
        }
        input.symbols[n] = found;
        input.bits[n] = net->input_bit[found];
        n++;
        at += found_length;
    }
    input.symbols.resize(n);
    input.bits.resize(n + 1);
    input.bits[n] = uint8_t(kEndOfInputBit);
    input.rest.resize(2 * (n + 1));
    uint64_t rest[2] = {0, 0};
    for (size_t i = n + 1; i-- > 0;) {
        if (i < n) set_bit(rest, input.bits[i]);
        input.rest[2 * i] = rest[0];
        input.rest[2 * i + 1] = rest[1];
    }
    input.matched = true;
    return &input;
}

int fst_apply_up(const FstInput* input, const FstNet* net, FstResultCallback callback) {
    return fst_apply_up_within(input, net, std::numeric_limits<float>::infinity(), callback);
}

int fst_apply_up_within(const FstInput* input, const FstNet* net, float max_weight, FstResultCallback callback) {
    EngineState& e = engine();
    e.result_count = 0;
    e.found.clear();
    e.found_symbols.clear();
    e.found_text.clear();
    if (input == nullptr || net == nullptr || !input->matched) return 0;
    e.found_too_much = false;
    Walk(e, *net, *input, max_weight).run();

    e.order.resize(e.found.size());
    for (uint32_t i = 0; i < e.order.size(); i++) e.order[i] = i;
    if (e.found.size() > 1) make_texts(e, *net);
    std::sort(e.order.begin(), e.order.end(), [&e](uint32_t x, uint32_t y) {
        const Analysis& a = e.found[x];
        const Analysis& b = e.found[y];
        if (a.weight != b.weight) return a.weight < b.weight;
        /* Analyses may have no text at all, and then found_text holds no
         * buffer: memcmp must not see its null pointer, even for 0 bytes. */
        const auto common = std::min(a.text_length, b.text_length);
        int c = common == 0 ? 0
                            : std::memcmp(e.found_text.data() + a.text_at, e.found_text.data() + b.text_at, common);
        if (c != 0) return c < 0;
        if (a.text_length != b.text_length) return a.text_length < b.text_length;
        return x < y;
    });

    e.applying = net;
    for (uint32_t index : e.order) {
        if (e.continue_flag != 1) break;
        const Analysis& a = e.found[index];
        FstPath path{e.found_symbols.data() + a.symbols_at, a.symbol_count};
        callback(&path);
    }
    e.applying = nullptr;
    return e.result_count;
}

int fst_has_guesses(const FstNet* net) {
    return net != nullptr && net->has_guesses ? 1 : 0;
}

void fst_count_result(void) {
    engine().result_count++;
}

const uint16_t* fst_path_symbols(const FstPath* path, int* count) {
    *count = path->count;
    return path->symbols;
}

size_t fst_result_text(const uint16_t* symbols, int count, char* buffer, size_t size) {
    if (size == 0) return 0;
    const FstNet* net = engine().applying;
    size_t length = 0;
    for (int i = 0; net != nullptr && i < count; i++) {
        uint16_t sym = symbols[i];
        if (sym + 1u >= net->name_offsets.size()) break;
        size_t from = net->name_offsets[sym], n = net->name_offsets[sym + 1] - from;
        if (length + n + 1 > size) break;
        std::memcpy(buffer + length, net->name_bytes.data() + from, n);
        length += n;
    }
    buffer[length] = '\0';
    return length;
}
