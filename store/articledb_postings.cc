/* articledb_postings.cc: the postings that queries read, in "postingseg":
 * immutable, sorted segments of posting lists with counts (the list format
 * of segment/segment_postings.h), the postings of the documents filed since
 * the last flush, and the documents removed whose postings are still there.
 *
 * Keys of "postingseg" (numbers big-endian, so that a segment's records lie
 * together and in term order):
 *   0 (4 bytes)                         -> state: uint32 version, uint64 mark (host order)
 *   0, 'X', identifier (8)              -> nothing: a removed document whose postings are still filed
 *   segment number (1 to 0xFFFFFFFE)    -> meta (segment/segment.h; its postings count documents)
 *   segment number, term                -> the term's posting list in the segment
 *   0xFFFFFFFF, term, 0, identifier (8) -> varint body count, title count, length: a recent posting
 *   0xFFFFFFFF, 0, identifier (8)       -> the terms of the recent document, each a varint length
 *                                          and its bytes, so that its removal deletes its postings
 * A term is typed by its first byte (ARTICLEDB_TERM_*). Every document at or
 * below the mark has its postings in a segment, every one above it among
 * the recent postings. A flush moves the recent postings into a new segment
 * of level 0 and moves the mark, in one transaction; segments hold disjoint
 * ranges of identifiers, and kMergeFanIn segments of one level are merged
 * into one of the next. A store without the state record is one made before
 * segments: its postings are in "formdb", and it is read and written as such
 * until articledb_postings_migrate moves them. */
#include "articledb.h"
#include "articledb_merge.h"
#include "articledb_rank.h"

#include "segment/segment.h"
#include "segment/segment_postings.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

/* A merge under way, over the transactions of its steps (see plan_merges
 * and merge_step). */
struct ArticleMergeJob {
    std::vector<SegmentMeta> inputs;
    SegmentMeta output{};         /* level: the one the last step gives it */
    bool compaction = false;      /* links of forms gone are dropped, not left among the recent ones */
    std::vector<guint64> removed; /* the dead entries when it began: their documents are left out */
    /* What the committed steps did. */
    std::string after; /* the last term they passed; empty before the first */
    bool done = false;
    std::unordered_set<guint64> kept;
    std::unordered_set<std::string> forms_kept; /* the form terms written, which come before the links */
    std::vector<std::string> stale_links;       /* links of forms that no document kept here holds */
};

struct ArticlePostingState {
    /* The mark as this process last saw it. */
    guint64 known_mark = 0;
    /* Bytes this process has put among the recent postings since, and the
     * bytes after which a flush is due: a writing transaction copies every
     * page of them it touches, and the copies must fit in the cache. */
    size_t recent_bytes = 0;
    size_t due_bytes = 0;
    /* Set when a removal left a segment without documents, or an open
     * found a merge that a killed process left half written: the next
     * progress merges. */
    bool merge_wanted = false;
    /* The bytes of lists a merge writes a transaction, the stop for
     * tests, and the wait in flushes after failed merges. */
    ArticleMergeSchedule merges;
    /* The merges stopped so, to go on when the stop is lifted, unless
     * they are held. */
    std::vector<ArticleMergeJob> paused;
    bool hold_paused = false;
};

namespace {

constexpr guint32 kStateNumber = 0;
constexpr guint32 kRecentNumber = 0xFFFFFFFFu;
constexpr char kDeadKind = 'X';
constexpr guint32 kStateVersion = 1;
constexpr size_t kStateBytes = 12;
/* Recent documents after which a flush is due, and the bounds of the
 * recent bytes after which one is (a quarter of the cache between them). */
constexpr guint64 kDueDocuments = 1024;
constexpr size_t kDueBytesLeast = 64u << 10;
constexpr size_t kDueBytesMost = 16u << 20;
/* Segments of one level that are merged into one of the next, and the level
 * past which segments are not merged any more. */
constexpr size_t kMergeFanIn = 4;
constexpr guint32 kTopLevel = 4;
/* The level of a merged segment whose records wait to be deleted, a bounded
 * number at a time (collect_garbage): read by no one. */
constexpr guint32 kGarbageLevel = 0xFFFFFFFFu;
/* The level of a segment that a merge is still writing, over several
 * transactions: read by no one, and the segments inside its range are taken
 * (no other merge reads them) until its last transaction gives it its real
 * level. One that a killed process left behind becomes garbage at the next
 * sole open. */
constexpr guint32 kWritingLevel = 0xFFFFFFFEu;
/* Bytes of records one transaction of the collection deletes. */
constexpr size_t kGarbageBytesPerTransaction = 4u << 20;
/* A batch of at least this many documents files them as a segment of its
 * own; a smaller one among the recent postings. */
constexpr size_t kDirectSegmentDocuments = 128;

std::string number_key(guint32 number)
{
    std::string key(4, '\0');
    segment_prefix(number, reinterpret_cast<unsigned char*>(key.data()));
    return key;
}

void append_be64(std::string* key, guint64 id)
{
    for (int shift = 56; shift >= 0; shift -= 8)
        key->push_back(static_cast<char>((id >> shift) & 0xff));
}

guint64 read_be64(const unsigned char* at)
{
    guint64 id = 0;
    for (int i = 0; i < 8; ++i)
        id = (id << 8) | at[i];
    return id;
}

std::string dead_key(guint64 id)
{
    std::string key = number_key(kStateNumber);
    key.push_back(kDeadKind);
    append_be64(&key, id);
    return key;
}

std::string recent_key(std::string_view term, guint64 id)
{
    std::string key = number_key(kRecentNumber);
    key.append(term);
    key.push_back('\0');
    append_be64(&key, id);
    return key;
}

/* A cursor over postingseg that closes itself, with reusable key and value
 * memory. */
class Cursor {
public:
    Cursor() = default;
    ~Cursor()
    {
        close();
        std::free(key_.data);
        std::free(value_.data);
    }
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;

    int open(DB* db, DB_TXN* txn)
    {
        key_.flags = DB_DBT_REALLOC;
        value_.flags = DB_DBT_REALLOC;
        return db->cursor(db, txn, &cursor_, 0);
    }
    int close()
    {
        int ret = cursor_ != nullptr ? cursor_->close(cursor_) : 0;
        cursor_ = nullptr;
        return ret;
    }

    /* Positions at the first key at or after start: 0, DB_NOTFOUND or a code. */
    int seek(const std::string& start)
    {
        void* copy = std::realloc(key_.data, std::max<size_t>(1, start.size()));
        if (copy == nullptr)
            return ENOMEM;
        std::memcpy(copy, start.data(), start.size());
        key_.data = copy;
        key_.size = static_cast<u_int32_t>(start.size());
        return cursor_->get(cursor_, &key_, &value_, DB_SET_RANGE);
    }
    int next() { return cursor_->get(cursor_, &key_, &value_, DB_NEXT); }
    int prev() { return cursor_->get(cursor_, &key_, &value_, DB_PREV); }
    int last() { return cursor_->get(cursor_, &key_, &value_, DB_LAST); }
    int del() { return cursor_->del(cursor_, 0); }

    std::string_view key() const { return std::string_view(static_cast<const char*>(key_.data), key_.size); }
    std::string_view value() const { return std::string_view(static_cast<const char*>(value_.data), value_.size); }
    bool key_begins(std::string_view prefix) const { return key().substr(0, prefix.size()) == prefix; }

private:
    DBC* cursor_ = nullptr;
    DBT key_{};
    DBT value_{};
};

int put(DB* db, DB_TXN* txn, std::string_view key, std::string_view value)
{
    DBT k, v;
    articledb_dbt_bytes(&k, key.data(), static_cast<u_int32_t>(key.size()));
    articledb_dbt_bytes(&v, value.data(), static_cast<u_int32_t>(value.size()));
    return db->put(db, txn, &k, &v, 0);
}

int del(DB* db, DB_TXN* txn, std::string_view key)
{
    DBT k;
    articledb_dbt_bytes(&k, key.data(), static_cast<u_int32_t>(key.size()));
    int ret = db->del(db, txn, &k, 0);
    return ret == DB_NOTFOUND ? 0 : ret;
}

/* The state record: *present false (and the mark 0) in a store made before
 * segments. */
int read_state(DB* db, DB_TXN* txn, bool* present, guint64* mark, u_int32_t flags)
{
    *present = false;
    *mark = 0;
    if (db == nullptr)
        return 0;
    const std::string key = number_key(kStateNumber);
    unsigned char value[kStateBytes];
    DBT k, v;
    articledb_dbt_bytes(&k, key.data(), static_cast<u_int32_t>(key.size()));
    articledb_dbt_buffer(&v, value, sizeof value);
    int ret = db->get(db, txn, &k, &v, flags);
    if (ret == DB_NOTFOUND)
        return 0;
    if (ret != 0)
        return ret;
    guint32 version = 0;
    std::memcpy(&version, value, 4);
    if (v.size != kStateBytes || version != kStateVersion)
        return ARTICLEDB_DAMAGED;
    std::memcpy(mark, value + 4, 8);
    *present = true;
    return 0;
}

int write_state(DB* db, DB_TXN* txn, guint64 mark)
{
    char value[kStateBytes];
    std::memcpy(value, &kStateVersion, 4);
    std::memcpy(value + 4, &mark, 8);
    return put(db, txn, number_key(kStateNumber), std::string_view(value, sizeof value));
}

/* Every readable segment's meta record, ordered by the identifiers they
 * cover; with garbage, the numbers of the merged ones waiting to be deleted,
 * and with writing, the meta records of those a merge is still writing. */
int read_metas(DB* db, DB_TXN* txn, std::vector<SegmentMeta>* metas, std::vector<guint32>* garbage = nullptr,
               std::vector<SegmentMeta>* writing = nullptr)
{
    metas->clear();
    if (garbage != nullptr)
        garbage->clear();
    if (writing != nullptr)
        writing->clear();
    Cursor cursor;
    int ret = cursor.open(db, txn);
    if (ret != 0)
        return ret;
    guint32 number = 1;
    while (number < kRecentNumber) {
        ret = cursor.seek(number_key(number));
        if (ret == DB_NOTFOUND) {
            ret = 0;
            break;
        }
        if (ret != 0)
            break;
        const std::string_view key = cursor.key();
        if (key.size() < 4)
            return ARTICLEDB_DAMAGED;
        const guint32 found = segment_number(key.data());
        if (found == kRecentNumber)
            break;
        SegmentMeta m;
        if (key.size() != 4 || cursor.value().size() != kSegmentMetaBytes ||
            !segment_meta_decode(found, reinterpret_cast<const unsigned char*>(cursor.value().data()), &m))
            return ARTICLEDB_DAMAGED; /* a list without its segment's meta record */
        if (m.level == kGarbageLevel) {
            if (garbage != nullptr)
                garbage->push_back(m.number);
        } else if (m.level == kWritingLevel) {
            if (writing != nullptr)
                writing->push_back(m);
        } else {
            metas->push_back(m);
        }
        number = found + 1;
    }
    std::sort(metas->begin(), metas->end(),
              [](const SegmentMeta& a, const SegmentMeta& b) { return a.first_id < b.first_id; });
    return ret;
}

/* The number after every segment's, merged ones waiting to be deleted
 * included: the number of the last key before the recent postings, plus 1. */
int next_number(DB* db, DB_TXN* txn, guint32* number)
{
    *number = 1;
    Cursor cursor;
    int ret = cursor.open(db, txn);
    if (ret != 0)
        return ret;
    ret = cursor.seek(number_key(kRecentNumber));
    ret = ret == 0 ? cursor.prev() : ret == DB_NOTFOUND ? cursor.last() : ret;
    if (ret == DB_NOTFOUND)
        return 0;
    if (ret != 0)
        return ret;
    if (cursor.key().size() >= 4 && segment_number(cursor.key().data()) != kRecentNumber)
        *number = std::max<guint32>(1, segment_number(cursor.key().data()) + 1);
    return 0;
}

int write_meta(DB* db, DB_TXN* txn, const SegmentMeta& m)
{
    unsigned char meta[kSegmentMetaBytes];
    segment_meta_encode(m, meta);
    return put(db, txn, number_key(m.number), std::string_view(reinterpret_cast<const char*>(meta), sizeof meta));
}

/* The removed documents whose postings are still filed, from first to last,
 * ascending. */
int read_dead(DB* db, DB_TXN* txn, guint64 first, guint64 last, std::vector<guint64>* dead)
{
    Cursor cursor;
    int ret = cursor.open(db, txn);
    if (ret != 0)
        return ret;
    std::string prefix = number_key(kStateNumber);
    prefix.push_back(kDeadKind);
    for (ret = cursor.seek(dead_key(first)); ret == 0 && cursor.key_begins(prefix); ret = cursor.next()) {
        if (cursor.key().size() != prefix.size() + 8)
            return ARTICLEDB_DAMAGED;
        const guint64 id = read_be64(reinterpret_cast<const unsigned char*>(cursor.key().data()) + prefix.size());
        if (id > last)
            break;
        dead->push_back(id);
    }
    return ret == DB_NOTFOUND ? 0 : ret;
}

bool is_dead(const std::vector<guint64>& dead, guint64 id)
{
    return std::binary_search(dead.begin(), dead.end(), id);
}

/* Decodes a recent posting's key (past the 4-byte number) and value. */
bool decode_recent(std::string_view key, std::string_view value, std::string_view* term, SegmentDocument* d)
{
    if (key.size() < 4 + 1 + 8 || key[key.size() - 9] != '\0')
        return false;
    *term = key.substr(4, key.size() - 4 - 9);
    d->id = read_be64(reinterpret_cast<const unsigned char*>(key.data()) + key.size() - 8);
    const auto* at = reinterpret_cast<const unsigned char*>(value.data());
    const auto* end = at + value.size();
    guint64 body = 0, title = 0, length = 0;
    if (!segment_get_varint(&at, end, &body) || !segment_get_varint(&at, end, &title) ||
        !segment_get_varint(&at, end, &length) || at != end || body > G_MAXUINT32 || title > G_MAXUINT32 ||
        length > G_MAXUINT32 || (d->id == 0 && (term->empty() || (*term)[0] != ARTICLEDB_TERM_LINK)))
        return false;
    d->body = static_cast<guint32>(body);
    d->title = static_cast<guint32>(title);
    d->length = static_cast<guint32>(length);
    return true;
}

/* Whether a term is a lemma link, whose record holds nothing. */
bool is_link(std::string_view term)
{
    return !term.empty() && term[0] == ARTICLEDB_TERM_LINK;
}

/* The form of a lemma link term, without case, as the form terms hold it. */
std::string link_form_term(std::string_view link)
{
    const size_t zero = link.find('\0');
    const std::string_view form = zero == std::string_view::npos ? std::string_view() : link.substr(zero + 1);
    gchar* lowered = g_utf8_strdown(form.data(), static_cast<gssize>(form.size()));
    std::string term = ARTICLEDB_TERM_FORM + std::string(lowered != nullptr ? lowered : "");
    g_free(lowered);
    return term;
}

/* Hands visit(term, posting) every recent posting, lemma links included
 * (identifier 0), in key order, leaving out the documents' lists of terms;
 * visit returns 0 to go on. 0, ARTICLEDB_DAMAGED for one that does not
 * decode, or a code. */
template <typename Visit>
int walk_recent(DB* db, DB_TXN* txn, Visit visit)
{
    Cursor cursor;
    int ret = cursor.open(db, txn);
    if (ret != 0)
        return ret;
    const std::string prefix = number_key(kRecentNumber);
    for (ret = cursor.seek(prefix); ret == 0 && cursor.key_begins(prefix); ret = cursor.next()) {
        std::string_view term;
        SegmentDocument d;
        if (cursor.key().size() == prefix.size() + 9 && cursor.key()[prefix.size()] == '\0')
            continue; /* a document's list of terms */
        if (!decode_recent(cursor.key(), cursor.value(), &term, &d))
            return ARTICLEDB_DAMAGED;
        if ((ret = visit(term, d)) != 0)
            return ret;
    }
    return ret == DB_NOTFOUND ? 0 : ret;
}

/* ---- Writing segments ---- */

/* One posting on its way into a segment: the term is a view into memory
 * that outlives the segment's writing. */
struct HeldPosting {
    std::string_view term;
    SegmentDocument document;
};

/* Writes the lists of postings (sorted by term, then identifier) as
 * segment number of the given level, covering [first_id, last_id], leaving
 * out the documents of dead. *documents counts the distinct documents kept. */
int write_segment(DB* db, DB_TXN* txn, guint32 number, guint32 level, const std::vector<HeldPosting>& postings,
                  const std::vector<guint64>& dead, guint64 first_id, guint64 last_id)
{
    std::unordered_set<guint64> kept;
    SegmentListBuilder list;
    std::string key = number_key(number);
    std::vector<std::string_view> links; /* written last, with a segment to hold them */
    int ret = 0;
    for (size_t i = 0; ret == 0 && i < postings.size();) {
        const std::string_view term = postings[i].term;
        key.resize(4);
        key.append(term);
        if (is_link(term)) {
            /* Once, whichever documents hold the form. */
            links.push_back(term);
            while (i < postings.size() && postings[i].term == term)
                ++i;
            continue;
        }
        for (; i < postings.size() && postings[i].term == term; ++i) {
            const SegmentDocument& d = postings[i].document;
            if (is_dead(dead, d.id))
                continue;
            if (!list.add(d))
                return ARTICLEDB_DAMAGED; /* one document twice under a term */
            kept.insert(d.id);
        }
        if (!list.empty())
            ret = put(db, txn, key, list.finish());
    }
    if (ret != 0 || kept.empty())
        return ret;
    for (size_t i = 0; ret == 0 && i < links.size(); ++i) {
        key.resize(4);
        key.append(links[i]);
        ret = put(db, txn, key, std::string());
    }
    return ret != 0 ? ret : write_meta(db, txn, SegmentMeta{number, level, kept.size(), first_id, last_id, 0});
}

/* Deletes the dead entries from first to last: their documents' postings are
 * gone with the segments just rewritten. */
int forget_dead(DB* db, DB_TXN* txn, const std::vector<guint64>& dead)
{
    int ret = 0;
    for (size_t i = 0; ret == 0 && i < dead.size(); ++i)
        ret = del(db, txn, dead_key(dead[i]));
    return ret;
}

/* Walks one segment's lists in term order, from the first term after
 * `after` (empty: from the first). */
class ListWalk {
public:
    ListWalk(DB* db, DB_TXN* txn, guint32 number, std::string_view after = {})
        : db_(db), txn_(txn), prefix_(number_key(number)), after_(after)
    {
    }

    /* 1 on the next list, 0 past the last, or a code. */
    int next()
    {
        int ret;
        if (!opened_) {
            opened_ = true;
            if ((ret = cursor_.open(db_, txn_)) != 0)
                return ret;
            /* The meta record, or the list of after, is passed; a list of a
             * segment is never empty of terms, so the two keys differ. */
            const std::string start = prefix_ + after_;
            ret = cursor_.seek(start);
            if (ret == 0 && cursor_.key() == start)
                ret = cursor_.next();
        } else {
            ret = cursor_.next();
        }
        if (ret == DB_NOTFOUND || (ret == 0 && !cursor_.key_begins(prefix_)))
            return 0;
        if (ret != 0)
            return ret;
        term_.assign(cursor_.key().substr(4));
        return 1;
    }

    const std::string& term() const { return term_; }
    std::string_view record() const { return cursor_.value(); }
    void close() { cursor_.close(); }

private:
    DB* db_;
    DB_TXN* txn_;
    std::string prefix_;
    std::string after_;
    bool opened_ = false;
    Cursor cursor_;
    std::string term_;
};

/* Deletes every record whose key begins with prefix. */
int delete_range(DB* db, DB_TXN* txn, const std::string& prefix)
{
    Cursor cursor;
    int ret = cursor.open(db, txn);
    if (ret != 0)
        return ret;
    for (ret = cursor.seek(prefix); ret == 0 && cursor.key_begins(prefix); ret = cursor.next())
        if ((ret = cursor.del()) != 0)
            return ret;
    return ret == DB_NOTFOUND ? 0 : ret;
}

int delete_segment(DB* db, DB_TXN* txn, guint32 number)
{
    return delete_range(db, txn, number_key(number));
}

/* A merge of segments (ordered by the identifiers they cover) into one,
 * without the removed documents' postings, written over several
 * transactions. The first (plan_merges) files the output's meta record at
 * kWritingLevel, which takes the inputs' range from other merges; each
 * later one (merge_step) writes the lists of the terms after the last one
 * the committed steps wrote, up to a bounded number of bytes, resuming
 * exactly since the inputs do not change; the last also gives the output
 * its level, marks the inputs garbage and forgets the dead entries of the
 * documents it left out, so that readers see the inputs until then and the
 * output from then on. Memory holds one term's lists at a time, and the
 * sets of documents and forms kept. */
using MergeJob = ArticleMergeJob;

/* What one step did, folded into its job once its transaction commits (a
 * step run again after a lost lock conflict starts from the job as it was). */
struct MergeStep {
    std::string after;
    bool done = false;
    std::unordered_set<guint64> kept;
    std::unordered_set<std::string> forms_kept;
    std::vector<std::string> stale_links;
};

void merge_step_fold(const MergeStep& step, MergeJob* job)
{
    job->after = step.after;
    job->done = step.done;
    job->kept.insert(step.kept.begin(), step.kept.end());
    job->forms_kept.insert(step.forms_kept.begin(), step.forms_kept.end());
    job->stale_links.insert(job->stale_links.end(), step.stale_links.begin(), step.stale_links.end());
}

/* How posting segments are merged: levels 0 to kTopLevel - 1, and a
 * compaction writes even a lone segment again, which drops the lemma links
 * of forms no document holds any more. */
constexpr ArticleMergeRule kPostingMergeRule{kMergeFanIn, kTopLevel, true};

/* Inside txn: plans the merges due (see articledb_merges_due) into jobs, and files
 * each output's meta record as being written. */
int plan_merges(DB* db, DB_TXN* txn, bool everything, std::vector<MergeJob>* jobs)
{
    jobs->clear();
    std::vector<SegmentMeta> metas, writing;
    int ret = read_metas(db, txn, &metas, nullptr, &writing);
    if (ret != 0)
        return ret;
    auto due = articledb_merges_due(metas, writing, everything, kPostingMergeRule);
    if (due.empty())
        return 0;
    guint32 number = 0;
    if ((ret = next_number(db, txn, &number)) != 0)
        return ret;
    for (auto& [inputs, level] : due) {
        MergeJob job;
        job.inputs = std::move(inputs);
        job.compaction = everything;
        job.output = SegmentMeta{number++, kWritingLevel, 0, job.inputs.front().first_id, 0, 0};
        for (const SegmentMeta& m : job.inputs)
            job.output.last_id = std::max(job.output.last_id, m.last_id);
        if ((ret = read_dead(db, txn, job.output.first_id, job.output.last_id, &job.removed)) != 0 ||
            (ret = write_meta(db, txn, job.output)) != 0)
            return ret;
        job.output.level = level;
        jobs->push_back(std::move(job));
    }
    return 0;
}

/* Inside txn, the last step of job: gives the output its level (or deletes
 * it when no document is left in it), marks the inputs garbage and forgets
 * the dead entries of the documents left out. Documents removed since the
 * job began are in the output, which counts them dead. */
int merge_finish(DB* db, DB_TXN* txn, const MergeJob& job, const MergeStep& step)
{
    size_t kept = job.kept.size();
    for (guint64 id : step.kept)
        kept += !job.kept.contains(id);
    std::vector<guint64> dead_now;
    int ret = read_dead(db, txn, job.output.first_id, job.output.last_id, &dead_now);
    /* The inputs are left to collect_garbage: deleting them here would copy
     * every page they hold for the readers that may still see them. */
    for (size_t i = 0; ret == 0 && i < job.inputs.size(); ++i) {
        SegmentMeta m = job.inputs[i];
        m.level = kGarbageLevel;
        ret = write_meta(db, txn, m);
    }
    if (ret != 0)
        return ret;
    if (kept > 0) {
        SegmentMeta output = job.output;
        output.postings = kept;
        for (guint64 id : dead_now)
            output.dead += !is_dead(job.removed, id);
        output.dead = std::min(output.dead, output.postings);
        ret = write_meta(db, txn, output);
    } else {
        /* Without documents, the segment goes; unless a compaction asked
         * for them to be dropped, the links of its forms wait among the
         * recent ones, as links of removed documents do, for the compaction
         * to count and drop them. Writes come before deletes. */
        auto put_stale = [&](const std::vector<std::string>& links) {
            for (size_t i = 0; ret == 0 && !job.compaction && i < links.size(); ++i)
                ret = put(db, txn, recent_key(links[i], 0), std::string_view("\0\0\1", 3));
        };
        put_stale(job.stale_links);
        put_stale(step.stale_links);
        if (ret == 0)
            ret = delete_segment(db, txn, job.output.number);
    }
    return ret != 0 ? ret : forget_dead(db, txn, job.removed);
}

/* Inside txn: writes job's lists after the last term its committed steps
 * wrote, until bytes have been written (at a term's end) or the inputs end,
 * when it finishes the merge. */
int merge_step(DB* db, DB_TXN* txn, const MergeJob& job, size_t bytes, MergeStep* step)
{
    *step = MergeStep{};
    step->after = job.after;
    std::vector<std::unique_ptr<ListWalk>> walks;
    std::vector<int> state;
    for (const SegmentMeta& m : job.inputs) {
        walks.push_back(std::make_unique<ListWalk>(db, txn, m.number, job.after));
        const int r = walks.back()->next();
        if (r < 0 || r > 1)
            return r;
        state.push_back(r);
    }
    std::vector<SegmentDocument> documents;
    SegmentListBuilder list;
    std::string key = number_key(job.output.number);
    size_t written = 0;
    int ret = 0;
    for (;;) {
        int smallest = -1;
        for (size_t i = 0; i < walks.size(); ++i)
            if (state[i] == 1 && (smallest < 0 || walks[i]->term() < walks[smallest]->term()))
                smallest = static_cast<int>(i);
        if (smallest < 0) {
            step->done = true;
            break;
        }
        if (written >= bytes)
            return 0; /* the next step goes on from step->after */
        const std::string term = walks[smallest]->term();
        const bool link = is_link(term);
        for (size_t i = 0; i < walks.size(); ++i) {
            if (state[i] != 1 || walks[i]->term() != term)
                continue;
            if (!link) {
                documents.clear();
                SegmentListReader reader;
                const std::string_view record = walks[i]->record();
                if (!reader.open(record.data(), record.size()) || !reader.read_all(&documents))
                    return ARTICLEDB_DAMAGED;
                for (const SegmentDocument& d : documents) {
                    if (is_dead(job.removed, d.id))
                        continue;
                    if (!list.add(d))
                        return ARTICLEDB_DAMAGED; /* overlapping segments */
                    step->kept.insert(d.id);
                }
            }
            const int r = walks[i]->next();
            if (r < 0 || r > 1)
                return r;
            state[i] = r;
        }
        step->after = term;
        if (list.empty() && !link)
            continue;
        if (link) {
            const std::string form = link_form_term(term);
            if (!job.forms_kept.contains(form) && !step->forms_kept.contains(form)) {
                step->stale_links.push_back(term);
                continue;
            }
        } else if (term[0] == ARTICLEDB_TERM_FORM) {
            step->forms_kept.insert(term);
        }
        key.resize(4);
        key.append(term);
        const std::string value = link ? std::string() : list.finish();
        if ((ret = put(db, txn, key, value)) != 0)
            return ret;
        written += key.size() + value.size();
    }
    walks.clear(); /* their cursors must be closed before the writes below */
    return merge_finish(db, txn, job, *step);
}

/* Turns the segments that merges left being written into garbage: only
 * when no other process can be writing them. *abandoned tells whether
 * there is garbage to collect now. */
int abandon_writing(articledb_transaction* tr, void* abandoned)
{
    DB* db = tr->store->postingseg;
    std::vector<SegmentMeta> metas, writing;
    std::vector<guint32> garbage;
    int ret = read_metas(db, tr->txn, &metas, &garbage, &writing);
    *static_cast<bool*>(abandoned) = !writing.empty() || !garbage.empty();
    for (size_t i = 0; ret == 0 && i < writing.size(); ++i) {
        writing[i].level = kGarbageLevel;
        ret = write_meta(db, tr->txn, writing[i]);
    }
    return ret;
}

/* Postings of documents held in memory, with the storage of their terms. */
void add_held(const ArticleHeldPostings& held, std::vector<HeldPosting>* postings, guint64* last)
{
    for (const auto& [id, document] : held.documents) {
        *last = std::max(*last, id);
        for (const ArticleTermCount& t : document.terms)
            postings->push_back(HeldPosting{t.term, SegmentDocument{id, t.body, t.title, document.length}});
    }
}

/* Orders postings by term, then identifier. A batch holds some ten times
 * more postings than distinct terms, so only the terms are sorted and the
 * postings grouped under them, in the order they come (the recent ones as
 * walked, then the held documents as filed, identifiers ascending), each
 * group sorted by identifier only if it is not already: comparing the
 * terms of every pair of postings was a tenth of a batch's time. */
void sort_postings(std::vector<HeldPosting>* postings)
{
    std::unordered_map<std::string_view, guint32> numbers; /* a term's place among the distinct ones */
    std::vector<std::string_view> distinct;
    std::vector<guint32> term_of(postings->size());
    for (size_t i = 0; i < postings->size(); ++i) {
        const auto [at, added] = numbers.try_emplace((*postings)[i].term, static_cast<guint32>(distinct.size()));
        if (added)
            distinct.push_back((*postings)[i].term);
        term_of[i] = at->second;
    }
    std::vector<guint32> order(distinct.size());
    for (guint32 n = 0; n < order.size(); ++n)
        order[n] = n;
    std::sort(order.begin(), order.end(), [&distinct](guint32 a, guint32 b) { return distinct[a] < distinct[b]; });
    /* Where each term's group begins in the sorted postings. */
    std::vector<size_t> group_start(distinct.size() + 1, 0);
    for (guint32 n : term_of)
        ++group_start[n + 1];
    std::vector<size_t> start_of(distinct.size());
    size_t next = 0;
    for (guint32 n : order) {
        start_of[n] = next;
        next += group_start[n + 1];
    }
    std::vector<HeldPosting> sorted(postings->size());
    std::vector<size_t> fill = start_of;
    for (size_t i = 0; i < postings->size(); ++i)
        sorted[fill[term_of[i]]++] = (*postings)[i];
    auto by_id = [](const HeldPosting& a, const HeldPosting& b) { return a.document.id < b.document.id; };
    for (guint32 n = 0; n < distinct.size(); ++n) {
        const auto first = sorted.begin() + static_cast<std::ptrdiff_t>(start_of[n]);
        const auto last = sorted.begin() + static_cast<std::ptrdiff_t>(fill[n]);
        if (!std::is_sorted(first, last, by_id))
            std::sort(first, last, by_id);
    }
    postings->swap(sorted);
}

/* Inside txn: moves the recent postings, and the documents of held (may be
 * null; identifiers above every recent one), into a new segment of level 0
 * that covers the identifiers from the mark up to the counter or up_to,
 * whichever is less, moves the mark there, and merges as needed. *new_mark
 * is the new mark. */
int flush_in(ArticleStore* store, DB_TXN* txn, const ArticleHeldPostings* held, guint64 up_to, guint64* new_mark)
{
    DB* db = store->postingseg;
    bool present = false;
    guint64 mark = 0;
    int ret = read_state(db, txn, &present, &mark, DB_RMW);
    if (ret != 0 || !present)
        return ret;
    guint64 counter = 0;
    if ((ret = articledb_read_counter(store, txn, &counter)) != 0)
        return ret;
    std::deque<std::string> terms; /* the recent postings' terms, as long as the flush */
    std::vector<HeldPosting> postings;
    guint64 last = 0; /* the last document identifier among them */
    ret = walk_recent(db, txn, [&](std::string_view term, const SegmentDocument& d) {
        if (terms.empty() || terms.back() != term)
            terms.emplace_back(term);
        postings.push_back(HeldPosting{terms.back(), d});
        last = std::max(last, d.id); /* a lemma link has 0 */
        return 0;
    });
    if (ret != 0)
        return ret;
    if (held != nullptr)
        add_held(*held, &postings, &last);
    /* The segment covers every identifier handed out up to its last
     * document, so that the ranges of segments meet. */
    *new_mark = std::max({mark, std::min(counter, up_to), postings.empty() ? 0 : last});
    if (*new_mark == mark)
        return 0;
    std::vector<guint64> dead;
    if ((ret = read_dead(db, txn, mark + 1, *new_mark, &dead)) != 0)
        return ret;
    if (held != nullptr)
        sort_postings(&postings); /* recent postings come sorted; held ones join them */
    guint32 number = 0;
    if ((ret = next_number(db, txn, &number)) != 0)
        return ret;
    /* The segment is written before the recent postings go, so that the
     * pages they give back are not taken again in this transaction (see
     * articledb_postings_merge). */
    ret = write_segment(db, txn, number, 0, postings, dead, mark + 1, *new_mark);
    if (ret == 0)
        ret = delete_range(db, txn, number_key(kRecentNumber));
    if (ret == 0)
        ret = forget_dead(db, txn, dead);
    if (ret == 0)
        ret = write_state(db, txn, *new_mark);
    return ret;
}

/* Puts the postings of one document among the recent ones, with the list
 * of its terms. */
int put_recent(DB* db, DB_TXN* txn, guint64 id, const ArticleDocumentPostings& document)
{
    std::string value, terms;
    int ret = 0;
    for (size_t i = 0; ret == 0 && i < document.terms.size(); ++i) {
        const ArticleTermCount& t = document.terms[i];
        value.clear();
        segment_put_varint(&value, t.body);
        segment_put_varint(&value, t.title);
        segment_put_varint(&value, document.length);
        /* A lemma link is filed once, under identifier 0, whichever
         * documents hold its form: like the links of a segment, it does not
         * go with them. */
        if (is_link(t.term)) {
            ret = put(db, txn, recent_key(t.term, 0), value);
            continue;
        }
        ret = put(db, txn, recent_key(t.term, id), value);
        segment_put_varint(&terms, t.term.size());
        terms += t.term;
    }
    return ret != 0 ? ret : put(db, txn, recent_key("", id), terms);
}

/* Deletes the recent postings of document id: *found tells whether it had
 * any (false: its postings are in a segment). */
int delete_recent(DB* db, DB_TXN* txn, guint64 id, bool* found)
{
    *found = false;
    const std::string list_key = recent_key("", id);
    DBT k, v;
    articledb_dbt_bytes(&k, list_key.data(), static_cast<u_int32_t>(list_key.size()));
    v = DBT();
    v.flags = DB_DBT_MALLOC;
    int ret = db->get(db, txn, &k, &v, DB_RMW);
    if (ret == DB_NOTFOUND)
        return 0;
    if (ret != 0)
        return ret;
    const std::string terms(static_cast<const char*>(v.data), v.size);
    std::free(v.data); /* DB_DBT_MALLOC: allocated with malloc */
    *found = true;
    const auto* at = reinterpret_cast<const unsigned char*>(terms.data());
    const auto* end = at + terms.size();
    while (ret == 0 && at < end) {
        guint64 length = 0;
        if (!segment_get_varint(&at, end, &length) || length > static_cast<guint64>(end - at))
            return ARTICLEDB_DAMAGED;
        ret = del(db, txn, recent_key(std::string_view(reinterpret_cast<const char*>(at), length), id));
        at += length;
    }
    return ret != 0 ? ret : del(db, txn, list_key);
}

} // namespace

/* ---- The store's side ---- */

int articledb_postings_open(ArticleStore* store)
{
    store->postings = new ArticlePostingState();
    if (store->postingseg == nullptr || articledb_is_read_only(store))
        return 0;
    u_int32_t gigabytes = 0, bytes = 0;
    int caches = 0;
    store->env->get_cachesize(store->env, &gigabytes, &bytes, &caches);
    const guint64 cache = (guint64{gigabytes} << 30) + bytes;
    store->postings->due_bytes = static_cast<size_t>(std::clamp<guint64>(cache / 4, kDueBytesLeast, kDueBytesMost));
    store->postings->merges.size_steps(store->env);
    if (articledb_recover_is_sole_opener(store->env)) {
        /* No other process is writing a segment now: those being written
         * were left by a process that died, and go; the next progress
         * collects them, and what a dead process left of its collection,
         * and merges again. */
        int ret = articledb_transaction_run_at_open(store, abandon_writing, &store->postings->merge_wanted);
        if (ret != 0)
            return ret;
    }
    return articledb_transaction_run_at_open(
        store,
        [](articledb_transaction* tr, void*) {
            bool present = false;
            int ret = read_state(tr->store->postingseg, tr->txn, &present, &tr->store->postings->known_mark, DB_RMW);
            /* A store that never held a document is made with segments;
             * one with documents in "formdb" keeps them there until it is
             * migrated. */
            guint64 counter = 0;
            if (ret == 0 && !present && (ret = articledb_read_counter(tr->store, tr->txn, &counter)) == 0 && counter == 0)
                ret = write_state(tr->store->postingseg, tr->txn, 0);
            return ret;
        },
        nullptr);
}

void articledb_postings_free(ArticlePostingState* state)
{
    delete state;
}

int articledb_postings_segmented(ArticleStore* store, DB_TXN* txn, bool* segmented)
{
    guint64 mark = 0;
    return read_state(store->postingseg, txn, segmented, &mark, 0);
}

int articledb_transaction_put_postings(articledb_transaction* tr, guint64 id, const ArticleDocumentPostings& document)
{
    if (tr->held != nullptr) {
        tr->held->documents.emplace_back(id, document);
        return 0;
    }
    if (ArticlePostingState* state = tr->store->postings; state != nullptr) {
        /* Counted whether or not the transaction commits: a flush a little
         * early does no harm. */
        for (const ArticleTermCount& t : document.terms)
            if (!is_link(t.term)) /* a link is filed once for all documents */
                state->recent_bytes += t.term.size() + 2 * 13;
    }
    return put_recent(tr->store->postingseg, tr->txn, id, document);
}

int articledb_transaction_postings_removed(articledb_transaction* tr, guint64 id)
{
    DB* db = tr->store->postingseg;
    /* A recent document's postings go at once; a held one's, and one's in a
     * segment, are left out by reads until the segment is written again. */
    bool recent = false;
    int ret = delete_recent(db, tr->txn, id, &recent);
    if (ret != 0 || recent)
        return ret;
    if ((ret = put(db, tr->txn, dead_key(id), std::string_view())) != 0)
        return ret;
    std::vector<SegmentMeta> metas;
    if ((ret = read_metas(db, tr->txn, &metas)) != 0)
        return ret;
    for (SegmentMeta& m : metas) {
        if (id < m.first_id || id > m.last_id)
            continue;
        m.dead = std::min(m.postings, m.dead + 1);
        /* A segment without documents goes at the next merge, right after
         * this transaction (articledb_postings_progress). */
        if (m.dead == m.postings && tr->store->postings != nullptr)
            tr->store->postings->merge_wanted = true;
        return write_meta(db, tr->txn, m);
    }
    return 0;
}

int articledb_transaction_file_held(articledb_transaction* tr, const ArticleHeldPostings& held, guint64* new_mark)
{
    *new_mark = 0;
    if (held.documents.empty())
        return 0;
    if (held.documents.size() < kDirectSegmentDocuments) {
        int ret = 0;
        for (size_t i = 0; ret == 0 && i < held.documents.size(); ++i)
            ret = put_recent(tr->store->postingseg, tr->txn, held.documents[i].first, held.documents[i].second);
        return ret;
    }
    return flush_in(tr->store, tr->txn, &held, G_MAXUINT64, new_mark);
}

void articledb_postings_filed(ArticleStore* store, guint64 mark)
{
    if (store->postings != nullptr && mark > 0) {
        store->postings->known_mark = std::max(store->postings->known_mark, mark);
        store->postings->recent_bytes = 0;
        store->postings->merges.segment_filed();
    }
}

namespace {

/* After a commit that gave pages back: writes the database file's pages and
 * syncs it. The engine cuts the file's end when the pages there are freed;
 * a power cut that lost the cut but kept the log of a later transaction that
 * grew the file again would leave pages that recovery cannot read. So no
 * transaction takes pages back that it gave back itself (writes come before
 * deletes), and the next one begins after the cut is on the disk. */
int sync_file(ArticleStore* store)
{
    return store->postingseg->sync(store->postingseg, 0);
}

/* Deletes the records of merged segments, a bounded number of bytes in each
 * transaction (see articledb_merge_collect_garbage). The marker goes with
 * the last of its segment's records. */
int collect_garbage(ArticleStore* store)
{
    return articledb_merge_collect_garbage(
        store,
        [](articledb_transaction* tr, bool* finished) {
            DB* db = tr->store->postingseg;
            std::vector<SegmentMeta> metas;
            std::vector<guint32> garbage;
            int result = read_metas(db, tr->txn, &metas, &garbage);
            *finished = result == 0 && garbage.empty();
            if (result != 0 || garbage.empty())
                return result;
            const std::string prefix = number_key(garbage.front());
            Cursor cursor;
            if ((result = cursor.open(db, tr->txn)) != 0)
                return result;
            size_t bytes = 0;
            bool marker = true;
            for (result = cursor.seek(prefix); result == 0 && cursor.key_begins(prefix); result = cursor.next()) {
                if (marker) {
                    marker = false; /* the meta record comes first: it goes last */
                    continue;
                }
                if (bytes >= kGarbageBytesPerTransaction)
                    return 0;
                bytes += cursor.key().size() + cursor.value().size();
                if ((result = cursor.del()) != 0)
                    return result;
            }
            if (result != 0 && result != DB_NOTFOUND)
                return result;
            cursor.close();
            return del(db, tr->txn, prefix);
        },
        sync_file);
}

/* Runs job's steps, each in a transaction of its own, then collects the
 * garbage. A job that fails turns garbage, and its inputs are free for the
 * next merge; one stopped for a test waits among the paused. */
int run_merge(ArticleStore* store, MergeJob* job)
{
    ArticlePostingState* state = store->postings;
    int ret = articledb_merge_run_steps<MergeJob, MergeStep>(
        store, &state->merges, job,
        [](articledb_transaction* tr, const MergeJob& j, size_t bytes, MergeStep* step) {
            return merge_step(tr->store->postingseg, tr->txn, j, bytes, step);
        },
        merge_step_fold);
    if (ret != 0) {
        articledb_transaction_run(
            store,
            [](articledb_transaction* tr, void* number) {
                SegmentMeta m{*static_cast<const guint32*>(number), kGarbageLevel, 0, 0, 0, 0};
                return write_meta(tr->store->postingseg, tr->txn, m);
            },
            &job->output.number);
        return ret;
    }
    if (!job->done) {
        state->paused.push_back(std::move(*job));
        return 0;
    }
    /* The last step gave back the dead entries' pages, and perhaps the
     * output's. */
    ret = sync_file(store);
    return ret != 0 ? ret : collect_garbage(store);
}

/* Runs the merges due, one after another (with everything, those of a
 * compaction: see articledb_merges_due), each in transactions of its own; first those
 * paused, if merges may go on. */
int run_merges(ArticleStore* store, bool everything)
{
    ArticlePostingState* state = store->postings;
    while (!state->paused.empty() && !state->merges.stopped && !state->hold_paused) {
        MergeJob job = std::move(state->paused.front());
        state->paused.erase(state->paused.begin());
        if (int ret = run_merge(store, &job); ret != 0)
            return ret;
    }
    for (;;) {
        if (state->merges.stopped)
            return 0;
        struct Plan {
            bool everything;
            std::vector<MergeJob> jobs;
        } plan{everything, {}};
        int ret = articledb_transaction_run(
            store,
            [](articledb_transaction* tr, void* context) {
                Plan* plan = static_cast<Plan*>(context);
                return plan_merges(tr->store->postingseg, tr->txn, plan->everything, &plan->jobs);
            },
            &plan);
        if (ret != 0 || plan.jobs.empty())
            return ret;
        for (MergeJob& job : plan.jobs)
            if ((ret = run_merge(store, &job)) != 0)
                return ret;
        if (everything)
            return 0;
    }
}

/* Runs the merges due, unless merges failed lately: then only once enough
 * flushes have gone by, twice as many after each failure in a row (up to
 * 2,048). A failure is reported; the batch or document whose flush made the
 * merge due is committed whatever the merge does. */
int merge_after_failures(ArticleStore* store)
{
    return articledb_merge_when_due(
        store, &store->postings->merges, kMergeFanIn, [](ArticleStore* s) { return run_merges(s, false); },
        "posting", "flushes");
}

int merge_and_sync(ArticleStore* store)
{
    if (store->postings != nullptr)
        store->postings->merge_wanted = false;
    int ret = sync_file(store);
    if (ret == 0)
        ret = merge_after_failures(store);
    /* Merged segments another process left, or one a killed process was
     * writing (see articledb_postings_open). */
    return ret != 0 ? ret : collect_garbage(store);
}

/* Moves the recent postings into a segment, in a transaction of its own,
 * and syncs the file. */
int flush_only(ArticleStore* store)
{
    guint64 mark = 0;
    int ret = articledb_transaction_run(
        store,
        [](articledb_transaction* tr, void* context) {
            return flush_in(tr->store, tr->txn, nullptr, G_MAXUINT64, static_cast<guint64*>(context));
        },
        &mark);
    if (ret != 0)
        return ret;
    articledb_postings_filed(store, mark);
    return sync_file(store);
}

} // namespace

int articledb_postings_flush(ArticleStore* store)
{
    if (store->postingseg == nullptr || articledb_is_read_only(store))
        return 0;
    int ret = flush_only(store);
    return ret != 0 ? ret : merge_and_sync(store);
}

bool articledb_postings_recent_here(const ArticleStore* store)
{
    return store->postings != nullptr && store->postings->recent_bytes > 0;
}

int articledb_postings_merge(ArticleStore* store)
{
    if (store->postingseg == nullptr || articledb_is_read_only(store))
        return 0;
    int ret = sync_file(store);
    return ret != 0 ? ret : merge_and_sync(store);
}

int articledb_postings_progress(ArticleStore* store, guint64 last_id)
{
    const ArticlePostingState* state = store->postings;
    if (state == nullptr)
        return 0;
    if (last_id < state->known_mark + kDueDocuments && (state->due_bytes == 0 || state->recent_bytes < state->due_bytes))
        return state->merge_wanted ? articledb_postings_merge(store) : 0;
    return articledb_postings_flush(store);
}

int articledb_postings_merge_all(ArticleStore* store, guint64* dropped, guint64* dropped_links)
{
    *dropped = 0;
    *dropped_links = 0;
    if (store->postingseg == nullptr || articledb_is_read_only(store))
        return 0;
    /* What goes is counted first, as statistics count it: the merges below
     * drop all of it. */
    std::vector<guint64> removed;
    std::vector<std::pair<std::string, std::string>> links;
    guint64 removed_before = 0, stale_before = 0;
    DB_TXN* snapshot = nullptr; /* which writers do not wait for */
    int ret = articledb_read_begin(store, &snapshot);
    if (ret != 0)
        return ret;
    ret = articledb_postings_removed_count(store, snapshot, &removed_before, &removed);
    if (ret == 0)
        ret = articledb_postings_links(store, snapshot, &links, &stale_before);
    const int ended = articledb_read_end(snapshot);
    if (ret == 0)
        ret = ended;
    if (ret == 0)
        ret = flush_only(store);
    if (ret != 0)
        return ret;
    ret = run_merges(store, true);
    if (ret == 0)
        ret = articledb_transaction_run(
            store,
            [](articledb_transaction* tr, void*) {
                /* Links left among the recent postings are those of removed
                 * documents: a live one's are in its segment. */
                return delete_range(tr->store->postingseg, tr->txn, number_key(kRecentNumber) + ARTICLEDB_TERM_LINK);
            },
            nullptr);
    *dropped = removed_before;
    *dropped_links = stale_before;
    return ret != 0 ? ret : sync_file(store);
}

int articledb_postings_links(ArticleStore* store, DB_TXN* txn, std::vector<std::pair<std::string, std::string>>* links,
                             guint64* stale)
{
    links->clear();
    *stale = 0;
    if (store->postingseg == nullptr)
        return 0;
    /* A link counts while some document holds its form. */
    std::vector<std::string> forms, all_links;
    int ret = articledb_postings_terms(store, txn, ARTICLEDB_TERM_FORM, &forms);
    if (ret != 0)
        return ret;
    const std::unordered_set<std::string> held(forms.begin(), forms.end());
    ArticlePostingsReader reader;
    if ((ret = reader.open(store, txn)) != 0 || !reader.segmented())
        return ret;
    bool over = false;
    if ((ret = reader.terms_from(std::string(1, ARTICLEDB_TERM_LINK), G_MAXSIZE, &all_links, &over)) != 0)
        return ret;
    for (const std::string& link : all_links) {
        const size_t zero = link.find('\0');
        if (zero == std::string::npos)
            return ARTICLEDB_DAMAGED;
        if (held.contains(link_form_term(ARTICLEDB_TERM_LINK + link).substr(1)))
            links->emplace_back(link.substr(0, zero), link.substr(zero + 1));
        else
            ++*stale;
    }
    return 0;
}

int articledb_postings_segment_count(ArticleStore* store, DB_TXN* txn, guint64* count, guint64* unfinished)
{
    *count = 0;
    if (unfinished != nullptr)
        *unfinished = 0;
    if (store->postingseg == nullptr)
        return 0;
    std::vector<SegmentMeta> metas, writing;
    std::vector<guint32> garbage;
    int ret = read_metas(store->postingseg, txn, &metas, &garbage, &writing);
    *count = metas.size();
    if (unfinished != nullptr)
        *unfinished = writing.size() + garbage.size();
    return ret;
}

void articledb_postings_set_merge_steps(ArticleStore* store, size_t bytes, unsigned stop_after, bool hold_paused)
{
    if (store->postings == nullptr)
        return;
    store->postings->merges.set_steps(bytes, stop_after);
    store->postings->hold_paused = hold_paused;
}

/* ---- Reading ---- */

struct ArticlePostingsReader::RecentCursor {
    Cursor cursor;
};

ArticlePostingsReader::ArticlePostingsReader() = default;
ArticlePostingsReader::~ArticlePostingsReader() = default;

int ArticlePostingsReader::open(ArticleStore* store, DB_TXN* txn)
{
    close();
    db_ = store->postingseg;
    txn_ = txn;
    segmented_ = false;
    metas_.clear();
    dead_.clear();
    records_used_ = 0;
    int ret = read_state(db_, txn, &segmented_, &mark_, 0);
    if (ret != 0 || !segmented_)
        return ret;
    std::vector<SegmentMeta> metas;
    if ((ret = read_metas(db_, txn, &metas)) != 0)
        return ret;
    for (const SegmentMeta& m : metas)
        metas_.push_back(Segment{m.number, m.first_id, m.last_id});
    return read_dead(db_, txn, 0, G_MAXUINT64, &dead_);
}

void ArticlePostingsReader::close()
{
    recent_.reset();
}

std::vector<char>* ArticlePostingsReader::record_buffer()
{
    if (records_used_ == records_.size())
        records_.push_back(std::make_unique<std::vector<char>>(4096));
    return records_[records_used_++].get();
}

int ArticlePostingsReader::terms_from(std::string_view start, size_t limit, std::vector<std::string>* terms,
                                      bool* over)
{
    *over = false;
    std::unordered_set<std::string> found;
    if (!segmented_)
        return 0;
    Cursor cursor;
    int ret = cursor.open(db_, txn_);
    if (ret != 0)
        return ret;
    std::vector<guint32> numbers;
    for (const Segment& segment : metas_)
        numbers.push_back(segment.number);
    numbers.push_back(kRecentNumber);
    for (guint32 number : numbers) {
        std::string prefix = number_key(number);
        prefix.append(start);
        for (ret = cursor.seek(prefix); ret == 0 && cursor.key_begins(prefix); ret = cursor.next()) {
            std::string_view term = cursor.key().substr(4);
            if (number == kRecentNumber) {
                SegmentDocument d;
                if (!decode_recent(cursor.key(), cursor.value(), &term, &d))
                    return ARTICLEDB_DAMAGED;
                if (d.id != 0 && (is_dead(dead_, d.id) || d.id <= mark_))
                    continue;
            }
            found.emplace(term.substr(start.size()));
            if (found.size() > limit) {
                *over = true;
                return 0;
            }
        }
        if (ret != 0 && ret != DB_NOTFOUND)
            return ret;
    }
    terms->assign(found.begin(), found.end());
    std::sort(terms->begin(), terms->end());
    return 0;
}

int ArticlePostingsReader::key_forms(std::string_view key, std::vector<std::string>* forms)
{
    std::string start(1, ARTICLEDB_TERM_LINK);
    start.append(key);
    start.push_back('\0');
    bool over = false;
    return terms_from(start, G_MAXSIZE, forms, &over);
}

bool ArticlePostingsReader::removed(guint64 id) const
{
    return is_dead(dead_, id);
}

int ArticlePostingsReader::open_list(std::string_view term, ArticleTermList* list)
{
    list->lists.clear();
    list->recent.clear();
    list->cursor.reset(nullptr, 0, nullptr, 0, nullptr);
    if (!segmented_)
        return 0;
    std::string key;
    guint64 previous_last = 0;
    for (const Segment& segment : metas_) {
        key = number_key(segment.number);
        key.append(term);
        DBT k, v;
        articledb_dbt_bytes(&k, key.data(), static_cast<u_int32_t>(key.size()));
        std::vector<char>* buffer = record_buffer();
        articledb_dbt_buffer(&v, buffer->data(), static_cast<u_int32_t>(buffer->size()));
        int ret = db_->get(db_, txn_, &k, &v, 0);
        if (ret == DB_BUFFER_SMALL) {
            buffer->resize(v.size + v.size / 4);
            articledb_dbt_buffer(&v, buffer->data(), static_cast<u_int32_t>(buffer->size()));
            ret = db_->get(db_, txn_, &k, &v, 0);
        }
        if (ret == DB_NOTFOUND) {
            records_used_--; /* the buffer stays free */
            continue;
        }
        if (ret != 0)
            return ret;
        SegmentListReader& reader = list->lists.emplace_back();
        if (!reader.open(buffer->data(), v.size) || reader.blocks().empty() ||
            reader.blocks().back().last_id > segment.last_id || segment.first_id <= previous_last)
            return ARTICLEDB_DAMAGED;
        previous_last = reader.blocks().back().last_id;
    }
    /* The recent postings, above the mark. */
    if (recent_ == nullptr) {
        recent_ = std::make_unique<RecentCursor>();
        int ret = recent_->cursor.open(db_, txn_);
        if (ret != 0) {
            recent_.reset();
            return ret;
        }
    }
    Cursor& cursor = recent_->cursor;
    std::string prefix = number_key(kRecentNumber);
    prefix.append(term);
    prefix.push_back('\0');
    int ret;
    for (ret = cursor.seek(recent_key(term, mark_ + 1)); ret == 0 && cursor.key_begins(prefix); ret = cursor.next()) {
        std::string_view found;
        SegmentDocument d;
        if (cursor.key().size() != prefix.size() + 8 || !decode_recent(cursor.key(), cursor.value(), &found, &d) ||
            d.id <= previous_last || (!list->recent.empty() && d.id <= list->recent.back().id))
            return ARTICLEDB_DAMAGED;
        list->recent.push_back(d);
    }
    if (ret != 0 && ret != DB_NOTFOUND)
        return ret;
    list->cursor.reset(list->lists.data(), list->lists.size(), list->recent.data(), list->recent.size(), &dead_);
    return 0;
}

int ArticlePostingsReader::read(std::string_view term, std::vector<SegmentDocument>* out)
{
    out->clear();
    /* The records read here are copied out: their buffers are free again. */
    const size_t used = records_used_;
    int ret = open_list(term, &scratch_);
    SegmentListCursor& cursor = scratch_.cursor;
    for (size_t b = 0; ret == 0 && b < cursor.blocks().size(); ++b) {
        if (!cursor.load(b, true))
            ret = ARTICLEDB_DAMAGED;
        else
            out->insert(out->end(), cursor.loaded().begin(), cursor.loaded().end());
    }
    records_used_ = used;
    return ret;
}


/* ---- Filing every posting again ---- */

namespace {

/* Deletes every segment, recent posting and dead entry, and the state. */
int delete_all_postings(DB* db, DB_TXN* txn)
{
    return delete_range(db, txn, std::string());
}

} // namespace

int articledb_postings_clear(ArticleStore* store)
{
    if (store->postingseg == nullptr || articledb_is_read_only(store))
        return 0;
    int ret = articledb_transaction_run(
        store, [](articledb_transaction* tr, void*) { return delete_all_postings(tr->store->postingseg, tr->txn); },
        nullptr);
    return ret != 0 ? ret : sync_file(store);
}

int articledb_transaction_file_postings_again(articledb_transaction* tr, articledb_next_word_fn next_word,
                                              articledb_lemma_list_fn lemma_list, Lemmatizer* lemmatizer,
                                              guint64* forms)
{
    *forms = 0;
    ArticleStore* s = tr->store;
    DB* db = s->postingseg;
    int ret = write_state(db, tr->txn, 0);
    std::vector<guint64> ids;
    if (ret == 0)
        ret = articledb_bulk_walk(s->urldb, tr->txn, 1u << 20,
                                  [&ids](const void* key, u_int32_t key_length, const void*, u_int32_t) {
                                      guint64 id = 0;
                                      if (key_length == sizeof id) {
                                          std::memcpy(&id, key, sizeof id);
                                          ids.push_back(id);
                                      }
                                      return true;
                                  });
    std::sort(ids.begin(), ids.end()); /* a hash urldb of an older store is unordered */
    /* Every document's postings from its stored text, a flush's worth of
     * documents to a segment. */
    ArticleHeldPostings held;
    ArticleLemmaCache* cache = articledb_lemma_cache_new();
    std::unordered_set<std::string> linked;
    for (size_t i = 0; ret == 0 && i < ids.size(); ++i) {
        ArticlePrepared document;
        ret = articledb_prepare_stored(tr, ids[i], next_word, lemma_list, lemmatizer, cache, &document);
        if (ret == ARTICLEDB_KEY_ABSENT) {
            ret = 0; /* a document whose records an older library left incomplete */
            continue;
        }
        linked.insert(document.forms.begin(), document.forms.end());
        if (ret == 0)
            held.documents.emplace_back(ids[i], std::move(document.postings));
        const bool last = i + 1 == ids.size();
        if (ret == 0 && (held.documents.size() >= kDueDocuments || last)) {
            guint64 new_mark = 0;
            ret = flush_in(s, tr->txn, &held, last ? G_MAXUINT64 : ids[i], &new_mark);
            held.documents.clear();
        }
    }
    articledb_lemma_cache_free(cache);
    if (ret == 0)
        ret = articledb_rank_totals_recount(tr);
    *forms = linked.size();
    return ret;
}

int articledb_postings_migrate(ArticleStore* store, articledb_next_word_fn next_word,
                               articledb_lemma_list_fn lemma_list, Lemmatizer* lemmatizer, bool* migrated)
{
    *migrated = false;
    if (store->postingseg == nullptr || articledb_is_read_only(store))
        return 0;
    struct Migration {
        articledb_next_word_fn next_word;
        articledb_lemma_list_fn lemma_list;
        Lemmatizer* lemmatizer;
        bool migrated;
    } migration{next_word, lemma_list, lemmatizer, false};
    int ret = articledb_transaction_run(
        store,
        [](articledb_transaction* tr, void* context) {
            Migration* m = static_cast<Migration*>(context);
            m->migrated = false;
            bool present = false;
            guint64 mark = 0, forms = 0;
            int result = read_state(tr->store->postingseg, tr->txn, &present, &mark, DB_RMW);
            if (result != 0 || present)
                return result;
            /* The links of "lemmadb" are left for compaction to empty. */
            result = articledb_transaction_file_postings_again(tr, m->next_word, m->lemma_list, m->lemmatizer, &forms);
            m->migrated = result == 0;
            return result;
        },
        &migration);
    *migrated = ret == 0 && migration.migrated;
    if (*migrated)
        ret = articledb_postings_flush(store); /* learns the mark, and merges */
    return ret;
}

int articledb_postings_check(ArticleStore* store, DB_TXN* txn, articledb_check_report_fn report, void* context,
                             guint64 counter)
{
    DB* db = store->postingseg;
    bool present = false;
    guint64 mark = 0;
    int ret = read_state(db, txn, &present, &mark, 0);
    if (ret == ARTICLEDB_DAMAGED) {
        report("postingseg: the posting state record is not one of this version", context);
        return ret;
    }
    if (ret != 0 || !present)
        return ret;
    int damage = 0;
    char line[200];
    auto found = [&](const char* what, guint32 number) {
        std::snprintf(line, sizeof line, "postingseg: %s (segment %u)", what, number);
        report(line, context);
        damage = ARTICLEDB_DAMAGED;
    };
    if (mark > counter)
        found("the posting mark is past the identifier counter", 0);
    std::vector<SegmentMeta> metas;
    ret = read_metas(db, txn, &metas);
    if (ret == ARTICLEDB_DAMAGED) {
        found("a posting list lies outside any segment", 0);
        return ret;
    }
    if (ret != 0)
        return ret;
    for (size_t i = 0; i < metas.size(); ++i) {
        const SegmentMeta& m = metas[i];
        if (m.first_id > m.last_id || m.last_id > mark || (i > 0 && m.first_id <= metas[i - 1].last_id))
            found("its range overlaps another segment's or passes the mark", m.number);
        ListWalk walk(db, txn, m.number);
        std::vector<SegmentDocument> documents;
        std::string previous;
        while ((ret = walk.next()) == 1) {
            SegmentListReader reader;
            documents.clear();
            const std::string_view record = walk.record();
            if (is_link(walk.term())) {
                if (!record.empty())
                    found("a lemma link holds a list", m.number);
                continue;
            }
            if (!reader.open(record.data(), record.size()) || !reader.read_all(&documents) || documents.empty() ||
                documents.front().id < m.first_id || documents.back().id > m.last_id) {
                found("a posting list does not decode or lies outside its range", m.number);
                break;
            }
            if (!previous.empty() && walk.term() <= previous)
                found("its terms are out of order", m.number);
            previous = walk.term();
        }
        if (ret != 0 && ret != 1)
            return ret;
    }
    /* The recent postings: each above the mark, up to the counter. */
    ret = walk_recent(db, txn, [&](std::string_view, const SegmentDocument& d) {
        if (d.id != 0 && (d.id <= mark || d.id > counter)) { /* 0: a lemma link */
            found("a recent posting lies outside the recent identifiers", kRecentNumber);
            return 1;
        }
        return 0;
    });
    if (ret == ARTICLEDB_DAMAGED) {
        found("a recent posting does not decode", kRecentNumber);
        return ret;
    }
    if (ret != 0 && ret != 1)
        return ret;
    return damage;
}

int articledb_postings_terms(ArticleStore* store, DB_TXN* txn, char type, std::vector<std::string>* terms)
{
    terms->clear();
    if (store->postingseg == nullptr)
        return 0;
    std::vector<guint64> dead;
    int ret = read_dead(store->postingseg, txn, 0, G_MAXUINT64, &dead);
    if (ret != 0)
        return ret;
    /* Every list of a segment and every recent posting, each term once; a
     * term whose documents are all removed does not count. */
    std::vector<SegmentMeta> metas;
    std::vector<guint32> garbage;
    if ((ret = read_metas(store->postingseg, txn, &metas, &garbage)) != 0)
        return ret;
    std::unordered_set<std::string> seen;
    Cursor cursor;
    if ((ret = cursor.open(store->postingseg, txn)) != 0)
        return ret;
    std::vector<SegmentDocument> documents;
    for (ret = cursor.seek(number_key(1)); ret == 0; ret = cursor.next()) {
        const std::string_view key = cursor.key();
        if (key.size() < 5 || key[4] != type ||
            std::find(garbage.begin(), garbage.end(), segment_number(key.data())) != garbage.end())
            continue;
        if (segment_number(key.data()) == kRecentNumber) {
            std::string_view term;
            SegmentDocument d;
            if (decode_recent(key, cursor.value(), &term, &d) && !is_dead(dead, d.id))
                seen.emplace(term.substr(1));
            continue;
        }
        SegmentListReader reader;
        documents.clear();
        if (!reader.open(cursor.value().data(), cursor.value().size()) || !reader.read_all(&documents))
            return ARTICLEDB_DAMAGED;
        if (std::any_of(documents.begin(), documents.end(),
                        [&dead](const SegmentDocument& d) { return !is_dead(dead, d.id); }))
            seen.emplace(key.substr(5));
    }
    if (ret != DB_NOTFOUND)
        return ret;
    terms->assign(seen.begin(), seen.end());
    std::sort(terms->begin(), terms->end());
    return 0;
}

int articledb_postings_removed_count(ArticleStore* store, DB_TXN* txn, guint64* records, std::vector<guint64>* ids)
{
    if (store->postingseg == nullptr)
        return 0;
    std::vector<guint64> dead;
    int ret = read_dead(store->postingseg, txn, 0, G_MAXUINT64, &dead);
    *records += dead.size();
    ids->insert(ids->end(), dead.begin(), dead.end());
    return ret;
}

std::string articledb_title_term(guint32 title_hash)
{
    char term[10];
    std::snprintf(term, sizeof term, "%c%08x", ARTICLEDB_TERM_TITLE, title_hash);
    return std::string(term, 9);
}
