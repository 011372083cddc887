/* articledb_rank.h: the ranking data of the store ("rankdb"): per document its
 * length in words and the counts of the forms it holds more than once, the
 * totals of the whole store, and an in-memory table of them that queries
 * score from. */
#ifndef ARTICLEDB_RANK_H
#define ARTICLEDB_RANK_H

#include <algorithm>
#include <cstring>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <unordered_set>
#include <vector>

#include "articledb.h"

/* Layout of "rankdb" (a B-tree keyed by 8-byte identifiers in numeric order):
 *   key 0 (no document has it)  totals: uint64 documents, uint64 words, uint64 generation
 *   key identifier              uint32 words, int64 date (Unix seconds;
 *                               INT64_MIN: undated), then per form held twice
 *                               or more, ascending by hash: uint32 form hash,
 *                               uint8 count (at most 255; 0 for a form held
 *                               only in the page's hidden text); and for a titled
 *                               document its title field: per form of the
 *                               title, ascending by hash, uint32 form hash,
 *                               uint8 count in the title, then the 8-byte
 *                               footer uint32 title hash
 *                               (articledb_rank_title_hash), uint16 title
 *                               words, uint16 title forms
 * Numbers in host order, as everywhere in the store. A form held once has
 * no entry: its postings in "formdb" say that it is there. The generation
 * grows with every document filed or removed, so that a table read at one
 * generation is known to be current. A record with a title field is 3 bytes
 * past a whole number of 5-byte entries, one without (every record written
 * before titles counted) a whole number: the footer tells them apart. */

/* The counts of one document's words, gathered during its word walk. The
 * forms are views into the text walked, which must outlive the counter. */
typedef struct ArticleRankCounter {
    /* The counts' nodes come from an arena released with the counter: one
     * allocation for many forms, not one each. */
    std::pmr::monotonic_buffer_resource arena{16 * 1024};
    std::pmr::unordered_map<std::string_view, guint32> counts{&arena};
    guint32 words = 0;
    /* The title field: the counts of the title's forms (compound parts
     * included, as filed), its length in words, and its hash. */
    std::pmr::unordered_map<std::string, guint32> title_counts{&arena};
    guint32 title_words = 0;
    guint32 title_hash = 0;
    /* Forms of the hidden text of a page: held, but counted 0 times unless
     * the shown text holds them too. */
    std::pmr::unordered_set<std::string_view> hidden{&arena};
} ArticleRankCounter;

/* Counts one occurrence of a form in a page's hidden text. */
inline void articledb_rank_count_hidden(ArticleRankCounter* counter, const char* form, u_int32_t length)
{
    counter->hidden.emplace(form, length);
}

/* Counts one occurrence of a form. */
inline void articledb_rank_count(ArticleRankCounter* counter, const char* form, u_int32_t length)
{
    counter->words++;
    counter->counts[std::string_view(form, length)]++;
}

/* The 32-bit hash under which a form's count is filed (FNV-1a over its bytes). */
guint32 articledb_rank_form_hash(const char* form, u_int32_t length);

/* The hash that tells a query that is the whole title: of the words in
 * order, each without case (g_utf8_strdown), joined by one space. */
guint32 articledb_rank_title_hash(const std::vector<std::string>& words);

/* The words of a text without case, in order, as next_word finds them. */
std::vector<std::string> articledb_rank_folded_words(articledb_next_word_fn next_word, const char* text,
                                                     u_int32_t length);

/* Counts the title of length bytes at title into the counter's title field,
 * its words found with next_word. */
void articledb_rank_count_title(ArticleRankCounter* counter, articledb_next_word_fn next_word, const char* title,
                                u_int32_t length);

/* The date of an undated document. */
inline constexpr gint64 ARTICLEDB_UNDATED = G_MININT64;

/* The time a date property's text names, in Unix seconds: a decimal Unix
 * time ("1700000000", "-86400"), or an ISO 8601 date "2024-05-17", with
 * optionally a time "T10:30", "T10:30:15", fractions of a second ignored,
 * and "Z" or an offset "+02:00" / "-0500" (no offset: UTC). A space may
 * stand for the "T". ARTICLEDB_UNDATED for an empty or unreadable text. */
gint64 articledb_rank_parse_date(const char* text, u_int32_t length);

/* The record of a counted document, as "rankdb" files it. */
std::string articledb_rank_record(const ArticleRankCounter* counter, gint64 date);

/* Writes, inside tr->txn, the ranking record of document id (as
 * articledb_rank_record makes it) and adds it to the totals. 0 or a Berkeley
 * DB code. */
int articledb_transaction_put_rank(articledb_transaction* tr, guint64 id, const std::string& record);

/* Deletes, inside tr->txn, the ranking record of id, when there is one, and
 * takes it out of the totals. 0 (also without a record) or a Berkeley DB code. */
int articledb_transaction_delete_rank(articledb_transaction* tr, guint64 id);

/* The totals of "rankdb": all zero in a store that has no ranking data (one
 * made before it, until it is rebuilt). */
typedef struct ArticleRankTotals {
    guint64 documents;   /* documents with a ranking record */
    guint64 words;       /* their lengths in words, summed */
    guint64 generation;
    guint64 title_words; /* the words of their titles, summed, when with_title_words */
    /* Whether the record counts title words: stores made before it keep
     * the 24-byte record that older libraries read, until a migration to
     * posting segments counts them (articledb_rank_totals_recount). */
    bool with_title_words;
} ArticleRankTotals;

/* Inside tr->txn: counts the totals again from every record, title words
 * included. 0 or a Berkeley DB code. */
int articledb_rank_totals_recount(articledb_transaction* tr);

/* How much more a word of a title counts than a word of the body, in a
 * document's counts and in its length: a title word counts 1 +
 * ARTICLEDB_TITLE_EXTRA times (the title is also the start of a page's
 * stored text). */
inline constexpr guint32 ARTICLEDB_TITLE_EXTRA = 4;

/* A document's length as ranking weighs it, as the posting segments file
 * it: its words (at least 1) and ARTICLEDB_TITLE_EXTRA times its title's. */
inline guint32 articledb_rank_weighted_length(guint32 words, guint32 title_words)
{
    const guint64 length = std::max<guint64>(1, words) + guint64{ARTICLEDB_TITLE_EXTRA} * std::min<guint32>(title_words, 0xFFFF);
    return static_cast<guint32>(std::min<guint64>(length, G_MAXUINT32));
}

/* Reads the totals in txn. 0 (zeros when absent, or when the store has no
 * "rankdb": a read-only view of an index older than it) or a Berkeley DB code. */
int articledb_rank_totals(ArticleStore* store, DB_TXN* txn, ArticleRankTotals* totals);

/* The forms filed under one lemma key and each form's postings, as read at
 * one generation. */
typedef struct ArticleKeyPostings {
    std::vector<std::string> forms;
    std::vector<std::string> lowered;        /* per form, without case (g_utf8_strdown) */
    std::vector<std::vector<guint64>> ids;   /* per form, ascending */
    std::vector<std::vector<guint8>> counts; /* per form and posting, as articledb_rank_record_count */
    /* per form, the documents whose title field holds it: (table position,
     * count in the title) */
    std::vector<std::vector<std::pair<guint32, guint8>>> titles;
} ArticleKeyPostings;

/* What a search needs of a document's title field. */
typedef struct ArticleRankTitleInfo {
    guint32 hash;
    guint16 words;
    guint8 present; /* whether the record has a title field */
} ArticleRankTitleInfo;

/* Every ranking record of a store, read at one generation, and the postings
 * of the lemma keys that searches at that generation have read: a query
 * reads each form of a key with a lookup of its own, hundreds for a common
 * word, so a key once read is kept until the generation changes (a document
 * filed or removed, lemma links filed again), up to a bound. */
typedef struct ArticleRankTable {
    bool loaded = false;
    ArticleRankTotals totals{};
    std::vector<guint64> ids;        /* ascending */
    std::vector<guint32> offsets;    /* record i is bytes [offsets[i], offsets[i + 1]) */
    std::string bytes;
    /* Where identifiers lie close together (as they do), the position of
     * identifier first_id + k is positions[k] (ARTICLEDB_RANK_ABSENT when it
     * has no record); otherwise empty, and positions are searched for. */
    guint64 first_id = 0;
    std::vector<guint32> positions;
    /* The title words of the records that have a title field, and how many
     * records have one: the average title length. */
    guint64 title_words = 0;
    guint64 titled = 0;
    /* By table position: whether the record has a title field, its length in
     * words and its hash, in one place for one memory read; and per form hash, the title fields that hold it:
     * (table position, count). Read with the records, so that a search
     * weighs titles without reading a record's field. */
    std::vector<ArticleRankTitleInfo> titles;
    std::unordered_map<guint32, std::vector<std::pair<guint32, guint8>>> title_postings;
    std::unordered_map<std::string, ArticleKeyPostings> keys;
    size_t key_postings = 0;                 /* identifiers held in keys */
} ArticleRankTable;

/* The most identifiers a table keeps of lemma keys' postings (32 MiB); past
 * it, keys are read for each search again. */
enum : size_t { ARTICLEDB_RANK_KEY_POSTINGS_MAXIMUM = 1u << 22 };

/* The forms and postings of the lemma key at the snapshot txn of the table's
 * generation (articledb_rank_table_refresh first): kept in the table, or
 * read into it (into *scratch when the table is full). 0 with *out (valid
 * until the table changes), or a Berkeley DB code. */
int articledb_rank_key_postings(ArticleStore* store, DB_TXN* txn, ArticleRankTable* table, const std::string& key,
                                std::vector<char>* bulk, ArticleKeyPostings* scratch, const ArticleKeyPostings** out);

/* Reads the postings of postings->forms (already set) into it, with their
 * counts from table. 0 or a Berkeley DB code. */
int articledb_rank_read_forms(ArticleStore* store, DB_TXN* txn, const ArticleRankTable* table,
                              std::vector<char>* bulk, ArticleKeyPostings* postings);

/* Inside tr->txn: moves the totals' generation on, for a change that files
 * no document but changes what queries read (lemma links filed again). 0 or
 * a Berkeley DB code. */
int articledb_transaction_touch_rank(articledb_transaction* tr);

enum : guint32 { ARTICLEDB_RANK_ABSENT = 0xFFFFFFFFu };

/* The position of id's record in table->ids, or ARTICLEDB_RANK_ABSENT. */
inline guint32 articledb_rank_table_position(const ArticleRankTable* table, guint64 id)
{
    if (!table->positions.empty()) {
        const guint64 k = id - table->first_id;
        return id >= table->first_id && k < table->positions.size() ? table->positions[k] : ARTICLEDB_RANK_ABSENT;
    }
    const auto found = std::lower_bound(table->ids.begin(), table->ids.end(), id);
    return found != table->ids.end() && *found == id ? static_cast<guint32>(found - table->ids.begin())
                                                      : ARTICLEDB_RANK_ABSENT;
}

/* Frees a table made with new; null does nothing. */
void articledb_rank_table_free(ArticleRankTable* table);

/* Makes table hold the records of the snapshot txn: a table already loaded
 * at the snapshot's generation is kept as it is, otherwise every record is
 * read again in bulk. 0 or a Berkeley DB code (the table is then empty and
 * not loaded). */
int articledb_rank_table_refresh(ArticleStore* store, DB_TXN* txn, ArticleRankTable* table);

/* One document's record in a table. */
typedef struct ArticleRankRecord {
    const unsigned char* bytes;   /* null when the document has no record */
    guint32 length;
} ArticleRankRecord;

/* The record of id; bytes null when absent. Valid until the table changes. */
ArticleRankRecord articledb_rank_table_find(const ArticleRankTable* table, guint64 id);

/* The record at a position of table->ids. */
inline ArticleRankRecord articledb_rank_table_record(const ArticleRankTable* table, guint32 position)
{
    return ArticleRankRecord{reinterpret_cast<const unsigned char*>(table->bytes.data()) + table->offsets[position],
                             table->offsets[position + 1] - table->offsets[position]};
}

/* The document's length in words; 0 for an absent record. */
guint32 articledb_rank_record_words(ArticleRankRecord record);

/* The document's date; ARTICLEDB_UNDATED when it has none or no record. */
gint64 articledb_rank_record_date(ArticleRankRecord record);

/* The date of document id, read from its record in txn: ARTICLEDB_UNDATED
 * when it has none or no record. 0 or a Berkeley DB code. */
int articledb_rank_read_date(ArticleStore* store, DB_TXN* txn, guint64 id, gint64* date);

/* How often the document holds the form of this hash, given that its
 * postings hold it: the filed count, or 1 without an entry. */
guint32 articledb_rank_record_count(ArticleRankRecord record, guint32 form_hash);

/* The title field of a record: entries (5 bytes each: uint32 form hash,
 * uint8 count) point into the record. */
typedef struct ArticleRankTitle {
    const unsigned char* entries;
    guint32 forms;
    guint32 words;
    guint32 hash;
} ArticleRankTitle;

/* Whether the record has a title field, then given in *title. */
bool articledb_rank_record_title(ArticleRankRecord record, ArticleRankTitle* title);

/* The count of the title's entry i. */
inline guint32 articledb_rank_title_entry(const ArticleRankTitle& title, guint32 i, guint32* count)
{
    guint32 hash;
    std::memcpy(&hash, title.entries + 5u * i, 4);
    *count = title.entries[5u * i + 4];
    return hash;
}

/* Appends to ids every identifier filed under the form in "formdb", in
 * ascending order, with one bulk read through bulk (the caller's buffer,
 * grown as needed and kept for the next read). 0 (also for an absent form)
 * or a Berkeley DB code. */
int articledb_form_postings(ArticleStore* store, DB_TXN* txn, const char* form, u_int32_t length,
                            std::vector<guint64>* ids, std::vector<char>* bulk);

#endif
