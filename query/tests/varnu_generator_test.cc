/* varnu_generator_test.cc: the generator protocol, the intersection and union
 * combinators and the union over a list (chain and heap merge), driven by a small generator kind over
 * an array that logs every read and every release. */
#include "query/varnu_generator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

/* What the array generators did, in order: "read <name>" and "free <name>". */
struct EventLog {
    // One log serves all the inputs of a combinator, so the order of its entries shows how their
    // reads and releases interleave.
    std::vector<std::string> events;
    // Compares whole entries, so "read R" counts each read of the generator named R, including one
    // that only reports its end.
    int count(const std::string& event) const
    {
        return static_cast<int>(std::count(events.begin(), events.end(), event));
    }
};

/* A generator kind over a fixed array of values. After the last value every
 * read returns end_status (0 for exhaustion, anything else for a failure). */
struct ArrayGenerator {
    // Must stay the first field: array_next and array_free cast the varnu_generator pointer they
    // are given straight back to the whole record.
    varnu_generator base;
    const long* values;
    size_t count;
    // Index of the next value, from 0 to count. It stays at count once the end is reached, so
    // further reads repeat end_status.
    size_t position;
    int end_status;
    // The next read overwrites it, so a combinator that reads an input too early would change a
    // value its caller is still using.
    long current; /* the value handed out last; out points here */
    const char* name;
    EventLog* log;
};

int array_next(varnu_generator* gener, void** out)
{
    auto* self = reinterpret_cast<ArrayGenerator*>(gener);
    // Logged before the end check, so a read that finds no value leaves an entry too. The checks
    // that an ended input is not read again depend on this.
    self->log->events.push_back(std::string("read ") + self->name);
    // This path leaves out unwritten, which lets the tests check that a read at the end keeps the
    // caller's pointer as it was.
    if (self->position == self->count)
        return self->end_status;
    self->current = self->values[self->position++];
    *out = &self->current;
    return 1;
}

int array_free(varnu_generator* gener)
{
    auto* self = reinterpret_cast<ArrayGenerator*>(gener);
    self->log->events.push_back(std::string("free ") + self->name);
    // Pairs with the new in make_array. The combinators are allocated with g_new0 and release
    // themselves with g_free, so each record has to go through its own freef.
    delete self;
    return 0;
}

int compare_longs(const void* x, const void* y)
{
    long a = *static_cast<const long*>(x);
    long b = *static_cast<const long*>(y);
    // Compares rather than subtracts, because a - b could overflow a long or be cut short in the
    // int result.
    return a < b ? -1 : (a > b ? 1 : 0);
}

/* values must outlive the generator. */
ArrayGenerator* make_array(const std::vector<long>& values, const char* name, EventLog* log,
                           int end_status = 0)
{
    // The parentheses zero the record, so position starts at 0 without being set below. Ownership
    // passes to the combinator that receives the generator, whose free function releases it.
    auto* g = new ArrayGenerator();
    varnu_generator_init(&g->base, array_next, array_free);
    // Keeps the address only. For an empty vector it may be null, but it is not read then, as
    // count is 0 and array_next returns first.
    g->values = values.data();
    g->count = values.size();
    g->end_status = end_status;
    g->name = name;
    g->log = log;
    return g;
}

// values holds copies and stays usable after the generator is freed. final_status is the first
// result other than 1: 0 for exhaustion, or a failure code that was passed on.
struct Drained {
    std::vector<long> values;
    int final_status;
};

/* Reads until the first result other than 1, as every consumer does. */
Drained drain(varnu_generator* gener)
{
    Drained result{{}, 0};
    void* out = nullptr;
    int status;
    // Each value is copied before the next read, since out points into an input that overwrites it
    // when read again.
    while ((status = varnu_generator_next(gener, &out)) == 1)
        result.values.push_back(*static_cast<long*>(out));
    result.final_status = status;
    return result;
}

// A row holds two ascending inputs, the status each returns after its last value, and the values
// and closing status the combinator must give. The inputs must ascend because the combinators
// decide by comparison which side to advance.
struct CombinatorCase {
    const char* label;
    std::vector<long> left;
    int left_end;
    std::vector<long> right;
    int right_end;
    std::vector<long> expected;
    int expected_final;
};

using Combinator = varnu_generator* (*)(varnu_generator*, varnu_generator*, varnu_generator_compare_fn);

/* Builds the combinator over each case's two arrays, checks what construction
 * read, then the values and final result of draining it. */
void check_combinator(const std::vector<CombinatorCase>& cases, Combinator combine,
                      const std::vector<std::string>& construction_reads)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EventLog log;
        // The vectors belong to cases and outlive g. C++ leaves open which argument is built
        // first, but building an array logs nothing, so the check below does not depend on it.
        varnu_generator* g = combine(&make_array(c.left, "L", &log, c.left_end)->base,
                                     &make_array(c.right, "R", &log, c.right_end)->base, compare_longs);
        // Has to come before drain, which adds its own reads to the same log.
        EXPECT_EQ(log.events, construction_reads);
        Drained d = drain(g);
        EXPECT_EQ(d.values, c.expected);
        EXPECT_EQ(d.final_status, c.expected_final);
        EXPECT_EQ(varnu_generator_free(g), 0);
    }
}

// In the interleaved case the first call reads 1 and 2, moves left to 3, then right to 3, and
// delivers 3. The second reads 5 and 4, moves right to 5 and delivers 5. The third finds left at
// its end. An input's failure code is not passed on: intersection_next answers 0 for any status
// other than 1, hence the final 0 in the two failing cases.
TEST(VarnuGeneratorIntersection, YieldsCommonValuesInOrder)
{
    const std::vector<CombinatorCase> cases = {
        {"interleaved", {1, 3, 5}, 0, {2, 3, 4, 5}, 0, {3, 5}, 0},
        {"left empty", {}, 0, {1, 2}, 0, {}, 0},
        {"right empty", {1, 2}, 0, {}, 0, {}, 0},
        {"both empty", {}, 0, {}, 0, {}, 0},
        {"disjoint", {1, 3, 5}, 0, {2, 4, 6}, 0, {}, 0},
        {"identical", {2, 4, 8}, 0, {2, 4, 8}, 0, {2, 4, 8}, 0},
        {"left runs out first", {1, 9}, 0, {1, 2, 3, 9, 10}, 0, {1, 9}, 0},
        {"left fails at its end", {1, 2, 3}, 2, {2, 3, 4}, 0, {2, 3}, 0},
        {"right fails at once", {1, 2}, 2, {}, 2, {}, 0},
    };
    /* Construction reads nothing. */
    check_combinator(cases, varnu_generator_intersection, {});
}

// intersection_next reads both inputs before it looks at either status. Stopping after an ended
// left input would drop "read R" from the log in the left-empty round.
TEST(VarnuGeneratorIntersection, EmptyInputStillReadsBothOnce)
{
    const std::vector<long> none;
    const std::vector<long> some = {1, 2, 3};
    for (bool left_empty : {true, false}) {
        SCOPED_TRACE(left_empty ? "left empty" : "right empty");
        EventLog log;
        auto* g = varnu_generator_intersection(&make_array(left_empty ? none : some, "L", &log)->base,
                                               &make_array(left_empty ? some : none, "R", &log)->base,
                                               compare_longs);
        void* out = nullptr;
        EXPECT_EQ(varnu_generator_next(g, &out), 0);
        // intersection_next writes out only on a match, so the null set above must survive.
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(log.events, (std::vector<std::string>{"read L", "read R"}));
        varnu_generator_free(g);
    }
}

// Both arrays run over the same vector but each has its own current field, so comparing addresses,
// unlike comparing values, tells which input the match came from.
TEST(VarnuGeneratorIntersection, DeliversLeftPointer)
{
    EventLog log;
    const std::vector<long> values = {7};
    ArrayGenerator* left = make_array(values, "L", &log);
    auto* g = varnu_generator_intersection(&left->base, &make_array(values, "R", &log)->base,
                                           compare_longs);
    void* out = nullptr;
    ASSERT_EQ(varnu_generator_next(g, &out), 1);
    EXPECT_EQ(out, &left->current);
    varnu_generator_free(g);
}

// In the interleaved case 1 passes because right holds 2. For 3, right moves on to 3 and the value
// is skipped. For 5, right moves past 4 to 7, so 5 passes, and 7 is skipped. Left's closing status
// is returned unchanged, so its failure shows, unlike in an intersection. In the last case 1 is
// excluded, then right fails while being moved up to 2, and the call returns 2 without delivering
// anything.
TEST(VarnuGeneratorDifference, YieldsLeftValuesThatRightLacks)
{
    const std::vector<CombinatorCase> cases = {
        {"interleaved", {1, 3, 5, 7}, 0, {2, 3, 4, 7}, 0, {1, 5}, 0},
        {"right empty", {1, 2}, 0, {}, 0, {1, 2}, 0},
        {"left empty", {}, 0, {1, 2}, 0, {}, 0},
        {"identical", {2, 4}, 0, {2, 4}, 0, {}, 0},
        {"right beyond left", {1, 2}, 0, {5, 6}, 0, {1, 2}, 0},
        {"right before left", {5, 6}, 0, {1, 2}, 0, {5, 6}, 0},
        {"left fails at its end", {1, 2}, 2, {2}, 0, {1}, 2},
        /* A failing exclusion ends the difference: a value it might have
         * excluded must not come through. */
        {"right fails", {1, 2, 3}, 0, {1}, 2, {}, 2},
    };
    /* Construction reads nothing. */
    check_combinator(cases, varnu_generator_difference, {});
}

// In the overlap case construction holds 1 and 2. After 1 goes out left is refilled with 3, after
// 2 right is refilled with 3, and the tie goes out once. In the "both fail" case left's failure is
// noticed while 2 is still held, so 2 is delivered and the following call forwards right's own
// status 2. Had both sides ended within the same call, as they do after a shared last value, the
// result would be 0.
TEST(VarnuGeneratorUnion, YieldsAscendingMergeWithoutRepeats)
{
    const std::vector<CombinatorCase> cases = {
        {"overlap", {1, 3}, 0, {2, 3}, 0, {1, 2, 3}, 0},
        {"left empty", {}, 0, {4, 7}, 0, {4, 7}, 0},
        {"right empty", {4, 7}, 0, {}, 0, {4, 7}, 0},
        {"both empty", {}, 0, {}, 0, {}, 0},
        {"identical", {1, 2}, 0, {1, 2}, 0, {1, 2}, 0},
        {"left longer", {1, 5, 6, 9}, 0, {2}, 0, {1, 2, 5, 6, 9}, 0},
        {"right longer", {3}, 0, {1, 2, 3, 4, 8}, 0, {1, 2, 3, 4, 8}, 0},
        /* A failing input counts as ended while both sides are live... */
        {"left fails on first read", {}, 2, {1, 2, 3}, 0, {1, 2, 3}, 0},
        {"right fails midway", {1, 4, 6}, 0, {2, 3}, 2, {1, 2, 3, 4, 6}, 0},
        /* ...but is passed through once the union forwards its last input. */
        {"both fail", {1}, 2, {2}, 2, {1, 2}, 2},
        {"last input fails", {}, 0, {4, 7}, 2, {4, 7}, 2},
        {"last left input fails", {1, 5}, 3, {}, 0, {1, 5}, 3},
    };
    /* Construction reads one value of each input. */
    check_combinator(cases, varnu_generator_union, {"read L", "read R"});
}

TEST(VarnuGeneratorUnion, TieDeliversLeftPointerOnce)
{
    EventLog log;
    const std::vector<long> left_values = {1, 3};
    const std::vector<long> right_values = {2, 3};
    ArrayGenerator* left = make_array(left_values, "L", &log);
    ArrayGenerator* right = make_array(right_values, "R", &log);
    auto* g = varnu_generator_union(&left->base, &right->base, compare_longs);
    void* out = nullptr;
    ASSERT_EQ(varnu_generator_next(g, &out), 1);
    // The value is still intact in left because the union refills a side only on the call after
    // its value went out.
    EXPECT_EQ(out, &left->current);
    ASSERT_EQ(varnu_generator_next(g, &out), 1);
    EXPECT_EQ(out, &right->current);
    ASSERT_EQ(varnu_generator_next(g, &out), 1);
    // On a tie the left pointer is chosen and both sides are marked for refilling, so the 3 held
    // from right is dropped.
    EXPECT_EQ(out, &left->current);
    EXPECT_EQ(*static_cast<long*>(out), 3);
    // The next call refills both sides, finds both ended and returns 0 without writing out.
    void* untouched = out;
    EXPECT_EQ(varnu_generator_next(g, &out), 0);
    EXPECT_EQ(out, untouched);
    varnu_generator_free(g);
}

TEST(VarnuGeneratorUnion, EmptyLeftForwardsRightReads)
{
    /* 4 was held since construction; 7 must come from a read of the input. */
    EventLog log;
    const std::vector<long> none;
    const std::vector<long> values = {4, 7};
    auto* g = varnu_generator_union(&make_array(none, "L", &log)->base,
                                    &make_array(values, "R", &log)->base, compare_longs);
    void* out = nullptr;
    ASSERT_EQ(varnu_generator_next(g, &out), 1);
    EXPECT_EQ(*static_cast<long*>(out), 4);
    // This one read was made by construction; delivering the held value needs no further read.
    EXPECT_EQ(log.count("read R"), 1);
    ASSERT_EQ(varnu_generator_next(g, &out), 1);
    EXPECT_EQ(*static_cast<long*>(out), 7);
    EXPECT_EQ(log.count("read R"), 2);
    EXPECT_EQ(varnu_generator_next(g, &out), 0);
    // Construction recorded left's status 0, and from then on union_next goes straight to the
    // right input.
    EXPECT_EQ(log.count("read L"), 1) << "an ended side is never read again";
    varnu_generator_free(g);
}

/* The chain and the heap merge over a list. */
using ListUnion = varnu_generator* (*)(GList*, varnu_generator_compare_fn);
// Both take over the generators but not the GList, so a test can run one body for either and frees
// the list links itself.
const ListUnion kListUnions[] = {varnu_generator_union_list, varnu_generator_merge_list};

TEST(VarnuGeneratorUnionList, NoneGivesEmptyGenerator)
{
    for (ListUnion unite : kListUnions) {
        varnu_generator* g = unite(nullptr, compare_longs);
        ASSERT_NE(g, nullptr);
        // Any non-null address would do; it makes a write to out visible in the check below.
        void* out = &g;
        EXPECT_EQ(varnu_generator_next(g, &out), 0);
        EXPECT_EQ(out, &g);
        EXPECT_EQ(varnu_generator_next(g, &out), 0);
        EXPECT_EQ(varnu_generator_free(g), 0);
    }
}

TEST(VarnuGeneratorUnionList, OneGivesThatGenerator)
{
    for (ListUnion unite : kListUnions) {
        EventLog log;
        const std::vector<long> values = {5};
        ArrayGenerator* only = make_array(values, "A", &log);
        // The list stores a plain pointer to the ArrayGenerator and the unions read it back as a
        // varnu_generator. This works because base is its first field.
        GList* list = g_list_append(nullptr, only);
        varnu_generator* g = unite(list, compare_longs);
        // Frees the links only. The generator itself now belongs to g.
        g_list_free(list);
        // With no wrapper around it, a single generator keeps its own closing status, failures
        // included.
        EXPECT_EQ(g, &only->base);
        EXPECT_TRUE(log.events.empty()) << "a list of one is not read";
        varnu_generator_free(g);
    }
}

/* A (5, 9), B (1, 9) and C (2, 5, 11), in this order; B ends with b_end. */
GList* three_inputs(EventLog* log, int b_end = 0)
{
    // Static because the generators keep only the address of the values and are used after this
    // function returns.
    static const std::vector<long> a = {5, 9};
    static const std::vector<long> b = {1, 9};
    static const std::vector<long> c = {2, 5, 11};
    GList* list = nullptr;
    list = g_list_append(list, make_array(a, "A", log));
    list = g_list_append(list, make_array(b, "B", log, b_end));
    list = g_list_append(list, make_array(c, "C", log));
    return list;
}

// The chain is A with (B with C). The inner union is built first and reads B and C. The outer one
// then reads A and takes 1 from the inner union, which already holds it and so reads nothing more.
// Freeing goes from the outside in, left before right, which gives list order.
TEST(VarnuGeneratorUnionList, ChainReadsEachOnceInnermostFirst)
{
    EventLog log;
    GList* list = three_inputs(&log);
    varnu_generator* g = varnu_generator_union_list(list, compare_longs);
    g_list_free(list);
    EXPECT_EQ(log.events, (std::vector<std::string>{"read B", "read C", "read A"}));
    Drained d = drain(g);
    EXPECT_EQ(d.values, (std::vector<long>{1, 2, 5, 9, 11}));
    EXPECT_EQ(d.final_status, 0);
    log.events.clear();
    varnu_generator_free(g);
    EXPECT_EQ(log.events, (std::vector<std::string>{"free A", "free B", "free C"}));
}

TEST(VarnuGeneratorMergeList, ReadsOnlyTheInputsOfTheValueDeliveredLast)
{
    EventLog log;
    // The steps below expect no trace of this failure: merge_refill leaves an input out of the
    // heap after any status other than 1.
    GList* list = three_inputs(&log, 2); /* B fails after its values */
    varnu_generator* g = varnu_generator_merge_list(list, compare_longs);
    g_list_free(list);
    // Every input is read once, in list order, to fill the heap.
    EXPECT_EQ(log.events, (std::vector<std::string>{"read A", "read B", "read C"}));
    struct Step {
        long value;
        std::vector<std::string> reads; /* made by the call that delivers value */
    };
    // The call that delivers a value first reads the inputs that held the previous one. Delivering
    // 1 came from B, so the call for 2 reads B. After 5, which A and C share, the call for 9 reads
    // both. The call for 11 finds A exhausted and B failing, and goes on with C alone.
    const std::vector<Step> steps = {
        {1, {}},
        {2, {"read B"}},
        {5, {"read C"}},           /* 5 stands in A and C: delivered once */
        {9, {"read A", "read C"}}, /* 9 stands in A and B */
        {11, {"read A", "read B"}},
    };
    void* out = nullptr;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.value);
        log.events.clear();
        ASSERT_EQ(varnu_generator_next(g, &out), 1);
        EXPECT_EQ(*static_cast<long*>(out), step.value);
        // Inputs that hold equal values leave the heap in an order that depends on its layout, so
        // the log is sorted to match the alphabetical lists in steps.
        std::sort(log.events.begin(), log.events.end()); /* the order of the reads is free */
        EXPECT_EQ(log.events, step.reads);
    }
    log.events.clear();
    // C gave the 11 and is read once more. It has ended, so the heap is empty and the result is 0.
    EXPECT_EQ(varnu_generator_next(g, &out), 0);
    EXPECT_EQ(log.events, (std::vector<std::string>{"read C"}));
    log.events.clear();
    EXPECT_EQ(varnu_generator_next(g, &out), 0);
    EXPECT_TRUE(log.events.empty()) << "ended inputs are never read again";
    EXPECT_EQ(varnu_generator_free(g), 0);
    // merge_free walks the inputs in list order, whatever the heap looked like, and ended inputs
    // are released here too.
    EXPECT_EQ(log.events, (std::vector<std::string>{"free A", "free B", "free C"}));
}

TEST(VarnuGeneratorMergeList, YieldsWhatTheUnionListYieldsOnRandomLists)
{
    // A fixed seed with plain remainders gives the same lists on each run, so the round number is
    // enough to find a failing case again.
    std::mt19937 random(20261217);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        // 0 to 8 inputs, which takes in the empty list and the list of one, both handled apart
        // from the heap.
        const int inputs = static_cast<int>(random() % 9);
        std::vector<std::vector<long>> lists(static_cast<size_t>(inputs));
        std::vector<int> ends;
        for (auto& values : lists) {
            // The upper bound varies from 1 to 200 per list, so short lists, even empty ones, meet
            // long ones and inputs end at different times.
            const long spread = 1 + static_cast<long>(random() % 200);
            for (long v = 1; v <= spread; ++v)
                if (random() % 3 == 0)
                    values.push_back(v);
            // About one input in four ends with failure 2 instead of 0.
            ends.push_back(random() % 4 == 0 ? 2 : 0);
        }
        EventLog log;
        Drained results[2];
        // Each kind gets fresh array generators over the same lists, because draining uses them up
        // and freeing the union releases them.
        for (int kind = 0; kind < 2; ++kind) {
            GList* list = nullptr;
            for (size_t i = 0; i < lists.size(); ++i)
                list = g_list_append(list, make_array(lists[i], "x", &log, ends[i]));
            varnu_generator* g = kind == 0 ? varnu_generator_union_list(list, compare_longs)
                                           : varnu_generator_merge_list(list, compare_longs);
            g_list_free(list);
            results[kind] = drain(g);
            varnu_generator_free(g);
        }
        EXPECT_EQ(results[1].values, results[0].values);
        // The chain's closing status is not compared with the merge's: the chain passes on a
        // failure of the last input it forwards, while the merge ends with 0.
        if (inputs >= 2) { /* a list of one is its only input, failure included */
            EXPECT_EQ(results[1].final_status, 0) << "a failed input ends as an exhausted one";
        }
        // Each of the two kinds must release each input exactly once, whether it was exhausted or
        // failed.
        EXPECT_EQ(log.count("free x"), 2 * inputs);
    }
}

// The tree is ((A, B, C) and (D, E)) and F. Each combinator frees its left side before its right,
// so the leaves go in alphabetical order.
TEST(VarnuGeneratorTree, ReleasesEveryGeneratorOnceLeftFirst)
{
    EventLog log;
    const std::vector<long> v = {1, 2, 3};
    GList* list = nullptr;
    for (const char* name : {"A", "B", "C"})
        list = g_list_append(list, make_array(v, name, &log));
    varnu_generator* word1 = varnu_generator_union_list(list, compare_longs);
    g_list_free(list);
    varnu_generator* word2 = varnu_generator_union(&make_array(v, "D", &log)->base,
                                                   &make_array(v, "E", &log)->base, compare_longs);
    varnu_generator* both = varnu_generator_intersection(word1, word2, compare_longs);
    varnu_generator* root = varnu_generator_intersection(both, &make_array(v, "F", &log)->base,
                                                         compare_longs);
    void* out = nullptr;
    // Leaves values pending in the unions, which must not affect what gets released.
    ASSERT_EQ(varnu_generator_next(root, &out), 1); /* release mid-stream */
    log.events.clear();
    EXPECT_EQ(varnu_generator_free(root), 0);
    EXPECT_EQ(log.events, (std::vector<std::string>{"free A", "free B", "free C", "free D",
                                                    "free E", "free F"}));
}

TEST(VarnuGeneratorTree, MatchesSetAlgebraOnRandomLists)
{
    std::mt19937 random(20261216);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        /* Two query words, each the union of 0 to 4 ascending lists. */
        std::vector<std::vector<long>> lists[2];
        // The expected union of each word, built up with the standard set algorithms independently
        // of the generators.
        std::vector<long> word_sets[2];
        for (int word = 0; word < 2; ++word) {
            int forms = static_cast<int>(random() % 5);
            for (int f = 0; f < forms; ++f) {
                std::vector<long> values;
                for (long v = 1; v <= 30; ++v)
                    if (random() % 4 == 0)
                        values.push_back(v);
                lists[word].push_back(values);
            }
        }
        EventLog log;
        varnu_generator* words[2];
        for (int word = 0; word < 2; ++word) {
            GList* list = nullptr;
            for (const auto& values : lists[word]) {
                // Prepending reverses the order of the lists, which the values of a union do not
                // depend on.
                list = g_list_prepend(list, make_array(values, "x", &log));
                // A separate vector is needed because the output of std::set_union must not
                // overlap its inputs.
                std::vector<long> merged;
                std::set_union(word_sets[word].begin(), word_sets[word].end(), values.begin(),
                               values.end(), std::back_inserter(merged));
                word_sets[word] = merged;
            }
            // A word with no lists passes a null list and gets the empty generator, so the
            // combinator below still has two inputs.
            words[word] = varnu_generator_union_list(list, compare_longs);
            g_list_free(list);
        }
        std::vector<long> expected;
        std::set_intersection(word_sets[0].begin(), word_sets[0].end(), word_sets[1].begin(),
                              word_sets[1].end(), std::back_inserter(expected));
        // Even rounds check the intersection, odd rounds the difference, 100 of each.
        const bool exclude = round % 2 == 1;
        if (exclude) {
            // The back inserter appends, so the intersection has to be removed first.
            expected.clear();
            std::set_difference(word_sets[0].begin(), word_sets[0].end(), word_sets[1].begin(),
                                word_sets[1].end(), std::back_inserter(expected));
        }
        varnu_generator* g = exclude ? varnu_generator_difference(words[0], words[1], compare_longs)
                                     : varnu_generator_intersection(words[0], words[1], compare_longs);
        Drained d = drain(g);
        EXPECT_EQ(d.values, expected);
        EXPECT_EQ(d.final_status, 0);
        varnu_generator_free(g);
        // Only array generators log a release; the empty generator of a word without lists does
        // not count.
        EXPECT_EQ(log.count("free x"), static_cast<int>(lists[0].size() + lists[1].size()));
    }
}

// The patterns keep to what GoogleTest's simple regular expressions (its only
// kind on Windows) accept: no bracket expressions.
TEST(VarnuGeneratorDeathTest, ChecksGuardTheProtocol)
{
    // Passes the null check on the generator itself, so the next assertion, on the function
    // pointer, is the one that fires.
    varnu_generator no_ops = {nullptr, nullptr};
    void* out = nullptr;
    // EXPECT_DEATH runs the call in a child process and matches the pattern against its error
    // output, so the test goes on after each abort.
    EXPECT_DEATH(varnu_generator_next(nullptr, &out),
                 "varnu_generator:.+: assertion failed: gener != NULL");
    EXPECT_DEATH(varnu_generator_next(&no_ops, &out),
                 "varnu_generator:.+: assertion failed: gener->nextf != NULL");
    EXPECT_DEATH(varnu_generator_free(nullptr),
                 "varnu_generator:.+: assertion failed: gener != NULL");
    EXPECT_DEATH(varnu_generator_free(&no_ops),
                 "varnu_generator:.+: assertion failed: gener->freef != NULL");
    // The newline closes the pattern right after the asserted expression, which sets this message
    // apart from the "gener != NULL" ones above.
    EXPECT_DEATH(varnu_generator_init(nullptr, array_next, array_free),
                 "varnu_generator:.+: assertion failed: gener\n");
}

} // namespace
