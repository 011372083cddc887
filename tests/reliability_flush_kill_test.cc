/* Kills aimed at the background work of a long indexing run: postings filed
 * every 1,024 documents and segments merged four at a time. A child indexes
 * some 27,000 short documents, one committed index() at a time and in
 * batches, replacing and removing some, through a cache far smaller than the
 * index; the parent SIGKILLs it when a flush falls due, inside batch commits
 * and at random moments, and after each kill a fresh process checks that
 * the index is as it was before or after the step that was under way, every
 * committed document found exactly once. A second case kills one merge,
 * written a list or two a transaction, again and again between its
 * transactions, and then lets it finish. */
#include <gtest/gtest.h>

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "private_tmp_dir.h"
#include "reliability_child.h"
#include "reliability_corpus.h"
#include "store/articledb.h"
#include "varnu/lorvi.h"

namespace fs = std::filesystem;
using reliability::ChildOutcome;
using reliability::ReportingChild;
using varnu::lorvi::IndexBatch;
using varnu::lorvi::Lorvi;

namespace {

const auto* const kTmpEnvironment =
    ::testing::AddGlobalTestEnvironment(new PrivateTmpDir("reliability_flush_kill_tmp"));

/* Postings are filed every this many documents, and four segments of a level
 * make one of the next: the run must pass sixteen flushes for a second-level
 * merge. */
const int kFlushDocuments = 1024;
const int kSlots = 26000;              /* distinct URLs the run adds */
const int kMaxVersion = 8;             /* texts one URL may have over the run */
const int kFillerWords = 10;
/* A cache much smaller than the index, so that pages of uncommitted work
 * reach the file before the kills. */
const char kCacheConfig[] = "set_cachesize 0 4194304 1";
const std::uintmax_t kCacheBytes = 4u << 20;

/* The most posting segments a check finds: at most four of each of the
 * four levels the run's flushes and batches reach (four when a kill came
 * between a flush and the merge it made due). */
const guint64 kSegmentsAtMost = 4 * 4;

const unsigned kChildLimit = 900;      /* seconds for one indexing child */
const unsigned kCheckLimit = 300;      /* and for one check */
const int kReportTimeoutMs = 300000;   /* a batch commit on a loaded machine */
const std::uint32_t kDefaultSeed = 20270103;

/* ---- The plan: steps, each one index() or remove() or one batch ---- */

enum class Change { kAdd, kReplace, kRemove };

struct Item {
    Change change;
    int slot;
    int version; /* the text it files (add, replace) or takes away (remove) */
};

struct Step {
    bool batch;
    std::vector<Item> items;
};

/* The number a document's own word is made from: distinct for every URL and
 * text, and clear of the numbers of the corpus's filler words. */
int word_number(int slot, int version) { return version * 100000 + slot; }

std::string slot_url(int slot) { return reliability::document_url("slot", slot); }

std::string slot_text(int slot, int version)
{
    return reliability::large_document_text(word_number(slot, version), kFillerWords);
}

/* What the index holds of one URL: nothing yet (version -1), or the text of
 * version, present or removed. */
struct SlotState {
    int version = -1;
    bool present = false;
};
using Ledger = std::vector<SlotState>;

void apply_step(const Step& step, Ledger* ledger)
{
    for (const Item& item : step.items) {
        SlotState& state = (*ledger)[static_cast<size_t>(item.slot)];
        state.version = item.version;
        state.present = item.change != Change::kRemove;
    }
}

/* index() calls of a step: what the store counts towards its next flush. */
int documents_of(const Step& step)
{
    return static_cast<int>(std::count_if(step.items.begin(), step.items.end(),
                                          [](const Item& item) { return item.change != Change::kRemove; }));
}

/* Runs of 1,000 to 3,000 single committed calls, long enough for flushes of
 * their own, alternate with runs of one to three batches of 200 to 1,000
 * documents, as a host that indexes as it goes and `lorvi index` would file
 * them. One call in ten replaces or removes a document that an earlier
 * step left in the index; a batch touches each URL once. */
std::vector<Step> plan_steps(std::mt19937& random)
{
    std::vector<Step> steps;
    Ledger ledger(kSlots);
    int next_slot = 0;
    auto pick = [&](int length) { return std::uniform_int_distribution<int>(0, length - 1)(random); };
    auto make_item = [&](std::set<int>* touched) {
        const int roll = pick(100);
        for (int attempt = 0; roll < 10 && next_slot > 0 && attempt < 8; ++attempt) {
            const int slot = pick(next_slot);
            const SlotState& state = ledger[static_cast<size_t>(slot)];
            if (!state.present || state.version >= kMaxVersion || !touched->insert(slot).second)
                continue;
            return roll < 6 ? Item{Change::kReplace, slot, state.version + 1}
                            : Item{Change::kRemove, slot, state.version};
        }
        touched->insert(next_slot);
        return Item{Change::kAdd, next_slot++, 0};
    };
    for (bool batches = false; next_slot < kSlots; batches = !batches) {
        const int run = batches ? 1 + pick(3) : 1000 + pick(2001);
        for (int s = 0; s < run && next_slot < kSlots; ++s) {
            Step step{batches, {}};
            std::set<int> touched;
            const int items = batches ? 200 + pick(801) : 1;
            for (int i = 0; i < items && next_slot < kSlots; ++i)
                step.items.push_back(make_item(&touched));
            apply_step(step, &ledger);
            steps.push_back(std::move(step));
        }
    }
    return steps;
}

/* ---- The indexing child ---- */

int apply_item(Lorvi& index, const Item& item)
{
    const std::string url = slot_url(item.slot);
    if (item.change == Change::kRemove)
        return index.remove(url.c_str());
    return index.index(url.c_str(), slot_text(item.slot, item.version).c_str(), "text/plain");
}

/* Reports of the indexing child on its pipe. */
const char kStepCommitted = 'S';
const char kItemHanded = 'I'; /* one more change handed to the batch under way */

/* The child's exit code for a failed call, with the instance's reason. */
int failed(Lorvi& index, size_t step, const char* call, int code)
{
    std::fprintf(stderr, "step %zu, %s: %s: %s\n", step, call, lorvi_status_name(index.errorCode()),
                 index.errorMessage());
    return code;
}

/* Runs steps from first on in one instance, reporting each step once it is
 * committed, and closes the instance after the last. */
int run_steps(const fs::path& dir, const std::vector<Step>& steps, size_t first, int report_fd)
{
    std::unique_ptr<Lorvi> index(Lorvi::createInstance(dir.c_str()));
    if (!index || index->error() != 0)
        return 30;
    for (size_t k = first; k < steps.size(); ++k) {
        const Step& step = steps[k];
        if (step.batch) {
            IndexBatch batch(*index);
            if (batch.status() != LORVI_OK)
                return failed(*index, k, "beginBatch", 31);
            for (const Item& item : step.items) {
                if (apply_item(*index, item) != 0)
                    return failed(*index, k, item.change == Change::kRemove ? "remove in a batch" : "index in a batch",
                                  32);
                if (!reliability::report(report_fd, kItemHanded))
                    return 35;
            }
            if (batch.commit() != LORVI_OK)
                return failed(*index, k, "commitBatch", 33);
        } else if (apply_item(*index, step.items.front()) != 0) {
            return failed(*index, k, step.items.front().change == Change::kRemove ? "remove" : "index", 34);
        }
        if (!reliability::report(report_fd, kStepCommitted))
            return 35;
    }
    index.reset();
    return 0;
}

/* ---- The check after a kill ---- */

/* The posting segments that reads see, and those they skip: being written
 * by a merge, or merged and not yet deleted; false when the store does not
 * open. */
bool count_segments(const fs::path& dir, guint64* segments, guint64* unfinished)
{
    ArticleStore* store = articledb_store_new();
    bool counted = store != nullptr && articledb_create(store, dir.c_str(), FALSE) == 0 &&
                   articledb_postings_segment_count(store, nullptr, segments, unfinished) == 0;
    counted = articledb_close(store) == 0 && counted;
    return counted;
}

/* Where a check leaves the segments it found unfinished after a kill. */
fs::path unfinished_file(const fs::path& dir) { return dir.parent_path() / "unfinished-after-kill"; }

/* The first steps of a check after a kill: the index is sound, and the
 * segments that the check's open (alone, which turns any segment a merge
 * was writing into garbage for the next merge to collect) found unfinished
 * are noted in unfinished_file. 0, or the number of the failed check. */
int check_sound_noting_unfinished(const fs::path& dir)
{
    if (!reliability::index_is_sound(dir))
        return 20;
    guint64 segments = 0, unfinished = 0;
    if (!count_segments(dir, &segments, &unfinished))
        return 29;
    std::ofstream(unfinished_file(dir)) << unfinished << "\n";
    return 0;
}

/* A document added by a check, to be found by every later one. */
struct Extra {
    std::string url;
    int number;
};

std::string extra_url(int kill) { return reliability::document_url("after", kill); }
int extra_number(int kill) { return 900000 + kill; }

bool found_as(Lorvi& index, int number, const std::vector<std::string>& expected)
{
    const std::vector<std::string> found = reliability::search(index, reliability::own_word(number));
    if (found == expected)
        return true;
    std::fprintf(stderr, "the word of %d finds %zu documents%s%s, expected %s\n", number, found.size(),
                 found.empty() ? "" : ", the first ", found.empty() ? "" : found.front().c_str(),
                 expected.empty() ? "none" : expected.front().c_str());
    return false;
}

/* Whether the index shows the step under way at the kill as committed: each
 * of its items in the state after it (true) or each in the state before
 * (false). A batch seen partly committed sets *torn. */
bool step_committed(Lorvi& index, const Step& step, bool* torn)
{
    int after = 0;
    for (const Item& item : step.items) {
        const std::string word = reliability::own_word(word_number(item.slot, item.version));
        const bool word_found = !reliability::search(index, word).empty();
        after += word_found == (item.change != Change::kRemove);
    }
    *torn = after != 0 && after != static_cast<int>(step.items.size());
    if (*torn)
        std::fprintf(stderr, "%d of the %zu changes of the step under way are in the index\n", after,
                     step.items.size());
    return after != 0;
}

/* In a fresh process: the index is sound; it holds exactly what the steps
 * before the kill left, and the one under way whole or not at all; every
 * present document is found by its word exactly once and by none of the
 * words of its earlier texts, a removed one by none; the shared word finds
 * each present URL once; and the index takes a new document, found by its
 * word before and after a reopen. Exits 0 when the step under way is not in
 * the index, 1 when it is, or the number of the failed check. */
int check_index(const fs::path& dir, Ledger expected, const Step* under_way, const std::vector<Extra>& extras,
                int kill)
{
    if (const int unsound = check_sound_noting_unfinished(dir); unsound != 0)
        return unsound;
    std::unique_ptr<Lorvi> index(Lorvi::createInstance(dir.c_str()));
    if (!index || index->error() != 0) {
        std::fprintf(stderr, "open after the kill: status %d\n", index ? index->error() : -1);
        return 21;
    }
    bool committed = false, torn = false;
    if (under_way != nullptr && (committed = step_committed(*index, *under_way, &torn)))
        apply_step(*under_way, &expected);
    if (torn)
        return 22;

    std::multiset<std::string> present;
    for (int slot = 0; slot < kSlots; ++slot) {
        const SlotState& state = expected[static_cast<size_t>(slot)];
        if (state.present)
            present.insert(slot_url(slot));
        for (int version = 0; version <= state.version; ++version) {
            const bool current = version == state.version && state.present;
            if (!found_as(*index, word_number(slot, version), current ? std::vector<std::string>{slot_url(slot)}
                                                                      : std::vector<std::string>{})) {
                std::fprintf(stderr, "%s, text %d of %d, %s\n", slot_url(slot).c_str(), version, state.version,
                             state.present ? "present" : "removed");
                return 23;
            }
        }
    }
    for (const Extra& extra : extras) {
        present.insert(extra.url);
        if (!found_as(*index, extra.number, {extra.url}))
            return 24;
    }
    const std::vector<std::string> all = reliability::search(*index, reliability::shared_word());
    if (std::multiset<std::string>(all.begin(), all.end()) != present) {
        std::fprintf(stderr, "the shared word finds %zu documents, %zu present\n", all.size(), present.size());
        return 25;
    }

    const std::string url = extra_url(kill);
    const int number = extra_number(kill);
    if (index->index(url.c_str(), reliability::document_text(number).c_str(), "text/plain") != 0)
        return 26;
    if (!found_as(*index, number, {url}))
        return 27;
    index.reset(Lorvi::createInstance(dir.c_str()));
    if (!index || index->error() != 0 || !found_as(*index, number, {url}))
        return 28;
    index.reset();
    /* The document added merged (or was due to merge) and collected what the
     * kill left; no level holds kMergeFanIn segments or more, as it would if
     * merges had stopped. */
    guint64 segments = 0, unfinished = 0;
    if (!count_segments(dir, &segments, &unfinished))
        return 29;
    if (unfinished != 0 || segments > kSegmentsAtMost) {
        std::fprintf(stderr, "%llu segments, and %llu not read, after the check's merges\n",
                     static_cast<unsigned long long>(segments), static_cast<unsigned long long>(unfinished));
        return 19;
    }
    return committed ? 1 : 0;
}

/* ---- The kills ---- */

/* A kill: delay_ms after step is under way and items of its changes have
 * been handed to its batch (0: as soon as the step before it has been
 * committed). */
struct Kill {
    size_t step;
    size_t items;
    int delay_ms;
    const char* aim;
};

/* The first two steps from first on at which a flush may fall due, as far
 * as the interface lets one tell, counted in one of two ways: 1,024 index()
 * calls after everything was last filed, which a batch's commit and an
 * orderly close also do (and every check ends with one); or each multiple
 * of 1,024 identifiers drawn, counting the one document each check adds. */
std::vector<size_t> flushes_due(const std::vector<Step>& steps, const std::vector<int>& documents_through,
                                size_t first, int checks, bool since_filed)
{
    std::vector<size_t> due;
    int count = 0;
    for (size_t k = first; k < steps.size() && due.size() < 2; ++k) {
        if (since_filed) {
            count = steps[k].batch ? 0 : count + documents_of(steps[k]);
            if (count >= kFlushDocuments) {
                due.push_back(k);
                count = 0;
            }
        } else if ((documents_through[k + 1] + checks) / kFlushDocuments >
                   (documents_through[k] + checks) / kFlushDocuments) {
            due.push_back(k);
        }
    }
    return due;
}

/* The kill for the child that starts at step first, or none: by turns, at
 * the first or second flush due since the last filing or the next one due
 * by identifiers (from a little before the step that makes it due to a
 * little after, then 0 to 30 ms), inside a batch commit (after the batch's
 * last change, then 0 to 100 ms), or at a random moment (0 to 300 ms after a
 * random step began or a batch had some of its changes), which also stands
 * in for a kill of another kind that the rest of the run has no room for,
 * or in the merges after a flush due by identifiers (5 to 150 ms after the
 * step before it), which write their output over several transactions.
 * None comes within the last 2,048 documents, so that the run cannot end
 * during a delay. */
std::optional<Kill> plan_kill(std::mt19937& random, const std::vector<Step>& steps,
                              const std::vector<int>& documents_through, size_t first, int kill_number)
{
    auto uniform = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    const size_t last_step = static_cast<size_t>(
        std::lower_bound(documents_through.begin(), documents_through.end(),
                         documents_through.back() - 2 * kFlushDocuments) -
        documents_through.begin());
    if (first >= last_step)
        return std::nullopt;
    const int turn = kill_number % 7;
    if (turn == 6) {
        /* In the merges a flush makes due, written a bounded number of bytes
         * in each transaction: 5 to 150 ms after the step before the flush's
         * (the flush takes some milliseconds, a merge some tens). */
        const std::vector<size_t> due = flushes_due(steps, documents_through, first + 2, kill_number, false);
        if (!due.empty() && due[0] + 4 < last_step) /* the child has opened the index by then */
            return Kill{due[0], 0, uniform(5, 150), "in the merges after a flush"};
    } else if (turn == 2) {
        for (size_t k = first + static_cast<size_t>(uniform(0, 300)); k < last_step; ++k) {
            if (steps[k].batch)
                return Kill{k, steps[k].items.size(), uniform(0, 100), "in a batch commit"};
        }
    } else if (turn != 5) {
        const bool since_filed = turn != 1 && turn != 4;
        const std::vector<size_t> due = flushes_due(steps, documents_through, first, kill_number, since_filed);
        const size_t which = since_filed ? static_cast<size_t>(uniform(0, 1)) : 0;
        if (which < due.size() && due[which] + 4 < last_step) {
            const size_t step = std::max(first + 2, due[which] + static_cast<size_t>(uniform(0, 6))) - 2;
            return Kill{step, 0, uniform(0, 30),
                        since_filed ? "at a flush due since the last filing" : "at a flush due by identifiers"};
        }
    }
    const size_t step =
        first + static_cast<size_t>(uniform(0, static_cast<int>(std::min<size_t>(600, last_step - first - 1))));
    const int batch_items = steps[step].batch ? static_cast<int>(steps[step].items.size()) : 0;
    return Kill{step, static_cast<size_t>(uniform(0, batch_items)), uniform(0, 300), "at a random moment"};
}

std::uint32_t run_seed()
{
    const char* given = std::getenv("LORVI_FLUSH_KILL_SEED");
    return given != nullptr && *given != '\0' ? static_cast<std::uint32_t>(std::strtoul(given, nullptr, 10))
                                              : kDefaultSeed;
}

double seconds_since(gint64 start) { return static_cast<double>(g_get_monotonic_time() - start) / 1e6; }

TEST(FlushKillTest, CommittedDocumentsSurviveKillsDuringFlushesAndMerges)
{
    const std::uint32_t seed = run_seed();
    std::printf("seed %u (LORVI_FLUSH_KILL_SEED repeats a run)\n", seed);
    RecordProperty("seed", std::to_string(seed));
    std::mt19937 random(seed);
    const std::vector<Step> steps = plan_steps(random);
    std::vector<int> documents_through(steps.size() + 1, 0); /* index() calls of the steps before k */
    for (size_t k = 0; k < steps.size(); ++k)
        documents_through[k + 1] = documents_through[k] + documents_of(steps[k]);
    ASSERT_GT(documents_through.back(), 16 * kFlushDocuments);

    reliability::ScratchDir scratch("reliability_flush_kill_XXXXXX");
    ASSERT_FALSE(scratch.path.empty());
    const fs::path dir = scratch.path / "index";
    ASSERT_TRUE(fs::create_directory(dir));
    std::ofstream(dir / "DB_CONFIG") << kCacheConfig << "\n";

    Ledger ledger(kSlots);     /* what the steps known to be committed left */
    size_t done = 0;           /* those steps */
    std::vector<Extra> extras;
    int kills = 0, kills_past_the_cache = 0;
    int kills_leaving_merges = 0; /* those after which a merge's segments were left to collect */
    for (;;) {
        std::optional<Kill> kill = plan_kill(random, steps, documents_through, done, kills);
        const Step* under_way = nullptr;
        const gint64 started = g_get_monotonic_time();
        if (done < steps.size()) {
            ReportingChild child = reliability::start_reporting(
                [&](int fd) { return run_steps(dir, steps, done, fd); }, kChildLimit);
            ASSERT_GT(child.pid, 0);
            size_t reported = 0, items = 0;
            char byte = 0;
            bool ended = false;
            auto count = [&](char report) {
                if (report == kItemHanded) {
                    ++items;
                } else {
                    ++reported;
                    items = 0;
                }
            };
            while (!kill || done + reported < kill->step ||
                   (done + reported == kill->step && items < kill->items)) {
                if (!reliability::read_report(child.read_fd, &byte, kReportTimeoutMs)) {
                    ended = true;
                    break;
                }
                count(byte);
            }
            ChildOutcome outcome;
            if (ended) {
                outcome = reliability::wait_child(child.pid);
            } else {
                g_usleep(static_cast<gulong>(kill->delay_ms) * 1000);
                outcome = reliability::kill_child(child);
            }
            while (reliability::read_report(child.read_fd, &byte, 0))
                count(byte);
            close(child.read_fd);
            const bool finished = done + reported == steps.size();
            if (outcome.ok() && finished) {
                kill.reset(); /* the run ended before the signal */
            } else {
                ASSERT_EQ(outcome.signal, SIGKILL) << "the indexer stopped early: " << outcome.describe()
                                                   << " after step " << done + reported;
                ASSERT_FALSE(finished);
                under_way = &steps[done + reported];
            }
            for (size_t k = done; k < done + reported; ++k)
                apply_step(steps[k], &ledger);
            done += reported;
        }
        const int kill_number = kills;
        std::error_code ec;
        const std::uintmax_t file_bytes = fs::file_size(dir / "lorvi.index", ec);
        kills_past_the_cache += kill && file_bytes > kCacheBytes;
        const double indexing = seconds_since(started);
        const gint64 check_started = g_get_monotonic_time();
        ChildOutcome checked = reliability::run_limited(
            [&] { return check_index(dir, ledger, under_way, extras, kill_number); }, kCheckLimit);
        std::printf("%s after %d documents (%zu of %zu steps), file %ju bytes; %.1f s indexing, %.1f s check\n",
                    kill ? kill->aim : "run finished", documents_through[done], done, steps.size(),
                    file_bytes, indexing, seconds_since(check_started));
        std::fflush(stdout);
        ASSERT_TRUE(checked.exited && (checked.code == 0 || (checked.code == 1 && under_way != nullptr)))
            << checked.describe() << " (check after " << documents_through[done] << " committed documents, kill "
            << kill_number << ", seed " << seed << ")";
        guint64 unfinished = 0;
        if (kill && (std::ifstream(unfinished_file(dir)) >> unfinished) && unfinished > 0)
            ++kills_leaving_merges;
        if (checked.code == 1) {
            apply_step(*under_way, &ledger);
            ++done;
        }
        extras.push_back(Extra{extra_url(kill_number), extra_number(kill_number)});
        if (!kill)
            break;
        ++kills;
    }
    std::printf("%d of %d kills left a merge's segments to collect\n", kills_leaving_merges, kills);
    EXPECT_EQ(done, steps.size());
    EXPECT_GE(kills, 12) << "the run ended early";
    EXPECT_GE(2 * kills_past_the_cache, kills) << "most kills came before the file outgrew the cache";
}

/* ---- Kills between the transactions of one merge ---- */

/* Documents of the merge run: their own words, found exactly once. */
const int kMergeDocuments = 6000;
const int kMergeBatch = 1000;
/* Bytes of lists a transaction of the merge writes: a list or two, so that
 * the merge runs over thousands of transactions and a kill lands between
 * two of them. */
const size_t kMergeStepBytes = 64;
const int kMergeKills = 6;

int merge_word(int n) { return 700000 + n; }
std::string merge_url(int n) { return reliability::document_url("merged", n); }

/* Every document of the run found by its word exactly once, and the shared
 * word finding each once. 0 or the number of the failed check. */
int check_merged(const fs::path& dir)
{
    std::unique_ptr<Lorvi> index(Lorvi::createInstance(dir.c_str()));
    if (!index || index->error() != 0)
        return 41;
    for (int n = 0; n < kMergeDocuments; ++n)
        if (!found_as(*index, merge_word(n), {merge_url(n)}))
            return 42;
    const std::vector<std::string> all = reliability::search(*index, reliability::shared_word());
    if (std::set<std::string>(all.begin(), all.end()).size() != all.size() ||
        all.size() != static_cast<size_t>(kMergeDocuments)) {
        std::fprintf(stderr, "the shared word finds %zu documents\n", all.size());
        return 43;
    }
    return 0;
}

TEST(FlushKillTest, KillsBetweenTheTransactionsOfAMergeLeaveTheIndexWhole)
{
    reliability::ScratchDir scratch("reliability_merge_kill_XXXXXX");
    ASSERT_FALSE(scratch.path.empty());
    const fs::path dir = scratch.path / "index";
    ASSERT_TRUE(fs::create_directory(dir));
    std::ofstream(dir / "DB_CONFIG") << kCacheConfig << "\n";
    /* Six batches, each a segment: one of level 1 and two of level 0. */
    ChildOutcome built = reliability::run_limited(
        [&] {
            std::unique_ptr<Lorvi> index(Lorvi::createInstance(dir.c_str()));
            if (!index || index->error() != 0)
                return 30;
            for (int first = 0; first < kMergeDocuments; first += kMergeBatch) {
                IndexBatch batch(*index);
                for (int n = first; n < first + kMergeBatch; ++n) {
                    const std::string url = merge_url(n);
                    const std::string text = reliability::large_document_text(merge_word(n), kFillerWords);
                    if (index->index(url.c_str(), text.c_str(), "text/plain") != 0)
                        return 31;
                }
                if (batch.commit() != LORVI_OK)
                    return 32;
            }
            return 0;
        },
        kChildLimit);
    ASSERT_TRUE(built.ok()) << built.describe();
    guint64 segments_before = 0, unfinished = 0;
    ASSERT_TRUE(count_segments(dir, &segments_before, &unfinished));
    ASSERT_GT(segments_before, 1u);

    /* A merge of every segment into one, a list or two a transaction,
     * killed at a random moment once it runs; each check opens the index
     * alone first. */
    std::mt19937 random(run_seed());
    const char kMerging = 'M';
    int kills_mid_merge = 0;
    for (int kill = 0; kill <= kMergeKills; ++kill) {
        ReportingChild child = reliability::start_reporting(
            [&](int fd) {
                ArticleStore* store = articledb_store_new();
                if (store == nullptr || articledb_create(store, dir.c_str(), FALSE) != 0)
                    return 33;
                /* The compaction's merge, stopped after its first step and
                 * then resumed, so that the kill comes once it runs. */
                articledb_postings_set_merge_steps(store, kMergeStepBytes, 1);
                guint64 dropped = 0, dropped_links = 0;
                int merged = articledb_postings_merge_all(store, &dropped, &dropped_links);
                if (merged == 0 && !reliability::report(fd, kMerging))
                    return 35;
                articledb_postings_set_merge_steps(store, kMergeStepBytes, 0);
                if (merged == 0)
                    merged = articledb_postings_merge(store);
                return articledb_close(store) == 0 && merged == 0 ? 0 : 34;
            },
            kChildLimit);
        ASSERT_GT(child.pid, 0);
        char byte = 0;
        ASSERT_TRUE(reliability::read_report(child.read_fd, &byte, kReportTimeoutMs));
        ChildOutcome outcome;
        if (kill < kMergeKills) {
            g_usleep(static_cast<gulong>(std::uniform_int_distribution<int>(20, 500)(random)) * 1000);
            outcome = reliability::kill_child(child);
        } else {
            outcome = reliability::wait_child(child.pid); /* the last merge runs to its end */
        }
        close(child.read_fd);
        if (kill < kMergeKills)
            ASSERT_EQ(outcome.signal, SIGKILL) << "the merge ended before the kill: " << outcome.describe();
        else
            ASSERT_TRUE(outcome.ok()) << outcome.describe();
        ChildOutcome checked = reliability::run_limited(
            [&] {
                const int unsound = check_sound_noting_unfinished(dir);
                return unsound != 0 ? unsound : check_merged(dir);
            },
            kCheckLimit);
        ASSERT_TRUE(checked.exited && checked.code == 0) << checked.describe() << " after kill " << kill;
        guint64 left = 0;
        if (kill < kMergeKills && (std::ifstream(unfinished_file(dir)) >> left) && left > 0)
            ++kills_mid_merge;
    }
    /* The last merge went on after the kills: one segment, nothing left
     * over. */
    guint64 segments = 0;
    ASSERT_TRUE(count_segments(dir, &segments, &unfinished));
    EXPECT_EQ(segments, 1u);
    EXPECT_EQ(unfinished, 0u);
    std::printf("%d of %d kills came inside the merge\n", kills_mid_merge, kMergeKills);
    EXPECT_GE(2 * kills_mid_merge, kMergeKills) << "most kills leave the merge's output being written";
}

} // namespace

