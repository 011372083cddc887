/* articledb_rank.cc: the ranking data: the record of one document's word
 * counts, written and deleted beside its other records with the store's
 * totals, and the table of every record that queries score from. */
#include "articledb_rank.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// Keeps one rank record per document in rankdb, with the store's totals under key 0 of the same
// database, so 0 can't serve as a document's identifier. Putting or deleting a record also changes
// the totals and raises their generation within the caller's transaction. A refresh compares that
// generation with the one its in-memory table was built from, and rereads the records only when
// something differs. Queries then go from an identifier to its record in the table, and from there
// by form hash to a count. To replace a record, delete the old one before the put, or the totals
// count the document twice.
constexpr guint64 kTotalsKey = 0;
// A record opens with a guint32 word count at offset 0 and a gint64 date at offset 4. The date
// isn't aligned, hence the memcpy on both sides.
constexpr guint32 kHeaderBytes = 12;
// An entry is a four-byte form hash and one count byte, which is why counts are capped at 255.
constexpr guint32 kEntryBytes = 5;
constexpr guint32 kCountMaximum = 255;
/* The title field's footer: uint32 title hash, uint16 words, uint16 forms. */
constexpr guint32 kTitleFooterBytes = 8;
// Bounds the title field; articledb_rank_record sorts by hash before it cuts, so the forms with
// the lowest hashes stay.
constexpr guint32 kTitleFormsMaximum = 1024;
constexpr guint32 kTitleWordsMaximum = 0xFFFF;

/* The body's entries of a record, before any title field. */
guint32 body_entries(const unsigned char* bytes, guint32 length)
{
    if (length < kHeaderBytes)
        return 0;
    const guint32 rest = length - kHeaderBytes;
    // Entries alone leave no remainder by 5, while the 8-byte title footer leaves 3; the length
    // alone tells the two layouts apart.
    if (rest % kEntryBytes == 0)
        return rest / kEntryBytes;
    guint16 forms = 0;
    if (rest % kEntryBytes != kTitleFooterBytes % kEntryBytes || rest < kTitleFooterBytes)
        return 0; /* no layout of this store: as if the document held every form once */
    // The last two bytes of the footer are the number of title forms.
    std::memcpy(&forms, bytes + length - 2, 2);
    const guint32 title_bytes = kTitleFooterBytes + kEntryBytes * forms;
    // With two body entries and one title form, rest is 10 + 5 + 8 = 23 and title_bytes is 13,
    // which gives (23 - 13) / 5 = 2. A form count too large for the record gives 0 instead of
    // wrapping below zero.
    return rest >= title_bytes ? (rest - title_bytes) / kEntryBytes : 0;
}

/* The table and the postings of a form are read in bulk through buffers of
 * at least this size. */
constexpr u_int32_t kBulkBytes = 1u << 20;
constexpr size_t kPostingsBulkBytes = 64u << 10;

// Fills *totals with zeros and still returns 0 when there is no usable totals record; only a
// database error is passed on. Callers that will write the totals back pass DB_RMW, which takes
// the write lock at the read, so two writers don't deadlock when both try to upgrade a read lock.
int read_totals(DB* rankdb, DB_TXN* txn, ArticleRankTotals* totals, u_int32_t flags)
{
    *totals = ArticleRankTotals{};
    guint64 key_value = kTotalsKey;
    guint64 values[4] = {0, 0, 0, 0};
    DBT key, data;
    /* Berkeley DB may write the key back on a read: a buffer exactly its size. */
    articledb_dbt_sought(&key, &key_value, sizeof key_value);
    articledb_dbt_buffer(&data, values, sizeof values);
    const int ret = rankdb->get(rankdb, txn, &key, &data, flags);
    if (ret == DB_NOTFOUND) {
        totals->with_title_words = true; /* a new store counts its titles from the start */
        return 0;
    }
    if (ret == DB_BUFFER_SMALL)
        return 0; /* not a totals record: as if the store had none */
    if (ret != 0)
        return ret;
    // Three values (24 bytes) are totals without title words and four (32 bytes) totals with them;
    // the size sets with_title_words, which decides the size written back.
    if (data.size != 3 * sizeof values[0] && data.size != sizeof values)
        return 0;
    *totals = ArticleRankTotals{values[0], values[1], values[2], values[3], data.size == sizeof values};
    return 0;
}

// Puts and deletes hand on the with_title_words they read, so a 24-byte record stays that size
// until articledb_rank_totals_recount sets the flag.
int write_totals(DB* rankdb, DB_TXN* txn, const ArticleRankTotals& totals)
{
    guint64 key_value = kTotalsKey;
    guint64 values[4] = {totals.documents, totals.words, totals.generation, totals.title_words};
    DBT key, data;
    articledb_dbt_bytes(&key, &key_value, sizeof key_value);
    /* A store whose totals never counted title words keeps the record as
     * older libraries read it. */
    articledb_dbt_bytes(&data, values, totals.with_title_words ? sizeof values : 3 * sizeof values[0]);
    return rankdb->put(rankdb, txn, &key, &data, 0);
}

/* The title words a record counts; 0 without a title field. */
guint32 record_title_words(const std::string& record)
{
    ArticleRankTitle title;
    if (!articledb_rank_record_title(
            ArticleRankRecord{reinterpret_cast<const unsigned char*>(record.data()), static_cast<guint32>(record.size())},
            &title))
        return 0;
    return title.words;
}

/* Adds (sign 1) or takes away (sign -1) one document of words words, of
 * which title_words in its title. */
int change_totals(DB* rankdb, DB_TXN* txn, guint32 words, guint32 title_words, int sign)
{
    ArticleRankTotals totals;
    int ret = read_totals(rankdb, txn, &totals, DB_RMW);
    if (ret != 0)
        return ret;
    if (sign > 0) {
        totals.documents++;
        totals.words += words;
        totals.title_words += title_words;
    } else {
        // The counters are unsigned: taking 7 words from 5 must leave 0, not a number near 2^64.
        totals.documents -= std::min<guint64>(totals.documents, 1);
        totals.words -= std::min<guint64>(totals.words, words);
        totals.title_words -= std::min<guint64>(totals.title_words, title_words);
    }
    // Raised for additions and removals alike: deleting one document and adding another of equal
    // length leaves the counts as they were, and only the generation shows that a loaded table is
    // out of date.
    totals.generation++;
    return write_totals(rankdb, txn, totals);
}

// The word count from the head of a record, or 0 if it is shorter than four bytes. Both the delete
// and the recount use it, so they agree with what the put added.
guint32 record_words(const void* bytes, u_int32_t length)
{
    guint32 words = 0;
    if (length >= 4)
        std::memcpy(&words, bytes, 4);
    return words;
}

u_int32_t bulk_bytes(DB* db)
{
    u_int32_t page_size = 0;
    db->get_pagesize(db, &page_size);
    // Berkeley DB wants a bulk buffer no smaller than a page and a multiple of 1024 bytes; the
    // next line rounds up, so 1025 would become 2048.
    const u_int32_t wanted = std::max(kBulkBytes, page_size);
    return (wanted + 1023u) / 1024u * 1024u;
}

} // namespace

namespace {

/* Days from 1970-01-01 to the proleptic Gregorian date. */
gint64 days_from_civil(gint64 year, unsigned month, unsigned day)
{
    // Years are counted from March, so that a leap day falls at the very end; January and February
    // belong to the year before.
    year -= month <= 2;
    // Division truncates toward zero, so negative years are shifted by 399 to round down: year -1
    // gives -400 / 400 = -1, not 0.
    const gint64 era = (year >= 0 ? year : year - 399) / 400;
    const unsigned year_of_era = static_cast<unsigned>(year - era * 400);
    // March becomes month 0 and February month 11. The formula gives the days before a month: 0
    // for March, (153 + 2) / 5 = 31 for April.
    const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    // For 1970-01-01 the era is 4 and day_of_era 135080: 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<gint64>(day_of_era) - 719468;
}

/* Reads exactly count digits at *at into *value. */
bool digits(const char** at, const char* end, int count, int* value)
{
    // On failure neither *at nor *value is changed; *at moves past the digits only once they have
    // all been read.
    if (end - *at < count)
        return false;
    int v = 0;
    for (int i = 0; i < count; i++) {
        const char c = (*at)[i];
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    *at += count;
    *value = v;
    return true;
}

} // namespace

// Gives seconds since 1970-01-01 UTC, from a plain number or from a date with optional time and
// zone. Text that fits neither form, or has anything left over after it, gives ARTICLEDB_UNDATED.
// The text is bounded by length and needs no terminating zero.
gint64 articledb_rank_parse_date(const char* text, u_int32_t length)
{
    const char* at = text;
    const char* end = text + length;
    while (at < end && (*at == ' ' || *at == '\t'))
        at++;
    while (end > at && (end[-1] == ' ' || end[-1] == '\t'))
        end--;
    if (at == end)
        return ARTICLEDB_UNDATED;
    /* A Unix time: an optional sign and digits only. */
    const char* p = at + (*at == '-' || *at == '+' ? 1 : 0);
    // This test comes before the calendar form, so "2024" means 2024 seconds after the epoch, not
    // a year. A lone sign has no digits, falls through and fails as a date.
    if (p < end && std::all_of(p, end, [](char c) { return c >= '0' && c <= '9'; })) {
        // Fifteen digits stay far below the limit of gint64, so the loop can't overflow.
        if (end - p > 15)
            return ARTICLEDB_UNDATED;
        gint64 value = 0;
        for (const char* d = p; d < end; d++)
            value = value * 10 + (*d - '0');
        return *at == '-' ? -value : value;
    }
    int year, month, day, hour = 0, minute = 0, second = 0;
    // The order of the tests matters: each digits call moves at forward, and at == end is checked
    // before the separator is read.
    if (!digits(&at, end, 4, &year) || at == end || *at++ != '-' || !digits(&at, end, 2, &month) ||
        at == end || *at++ != '-' || !digits(&at, end, 2, &day))
        return ARTICLEDB_UNDATED;
    // February is allowed 29 days here; the leap year test below turns the day down in other
    // years.
    static const int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1 || day > kMonthDays[month - 1])
        return ARTICLEDB_UNDATED;
    // 2000 is a leap year and 1900 is not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month == 2 && day == 29 && !leap)
        return ARTICLEDB_UNDATED;
    gint64 offset = 0;
    // A date with no time keeps the zeros set above and stands for midnight UTC.
    if (at < end) {
        if (*at != 'T' && *at != 't' && *at != ' ')
            return ARTICLEDB_UNDATED;
        at++;
        if (!digits(&at, end, 2, &hour) || at == end || *at++ != ':' || !digits(&at, end, 2, &minute))
            return ARTICLEDB_UNDATED;
        if (at < end && *at == ':') {
            at++;
            if (!digits(&at, end, 2, &second))
                return ARTICLEDB_UNDATED;
            // A fraction must have at least one digit but is then dropped: 12:00:00.9 counts as
            // 12:00:00.
            if (at < end && (*at == '.' || *at == ',')) {
                at++;
                const char* fraction = at;
                while (at < end && *at >= '0' && *at <= '9')
                    at++;
                if (at == fraction)
                    return ARTICLEDB_UNDATED;
            }
        }
        // Second 60 is let through for leap seconds and counts as the first second of the next
        // minute. Hour 24 is allowed only as 24:00:00, which the sum below turns into midnight of
        // the next day.
        if (hour > 24 || minute > 59 || second > 60 || (hour == 24 && (minute != 0 || second != 0)))
            return ARTICLEDB_UNDATED;
        if (at < end && (*at == 'Z' || *at == 'z')) {
            at++;
        } else if (at < end && (*at == '+' || *at == '-')) {
            const int sign = *at++ == '-' ? -1 : 1;
            int offset_hours = 0, offset_minutes = 0;
            if (!digits(&at, end, 2, &offset_hours))
                return ARTICLEDB_UNDATED;
            // The colon and the minutes are optional: +02, +0200 and +02:00 all give 7200 seconds.
            if (at < end && *at == ':')
                at++;
            if (at < end && !digits(&at, end, 2, &offset_minutes))
                return ARTICLEDB_UNDATED;
            if (offset_hours > 23 || offset_minutes > 59)
                return ARTICLEDB_UNDATED;
            offset = sign * (offset_hours * 3600 + offset_minutes * 60);
        }
        if (at != end)
            return ARTICLEDB_UNDATED;
    }
    // Local time less its offset is UTC: 1970-01-01T02:00+02:00 is 7200 - 7200 = 0. A time without
    // a zone is taken as UTC.
    return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
           hour * 3600 + minute * 60 + second - offset;
}

// The 32-bit FNV-1a hash. Its values are stored in the records, so any change here would stop
// lookups from matching records already written.
guint32 articledb_rank_form_hash(const char* form, u_int32_t length)
{
    guint32 hash = 2166136261u;
    for (u_int32_t i = 0; i < length; i++) {
        // The cast matters where char is signed: a byte from 0x80 up would otherwise be
        // sign-extended and flip the upper 24 bits as well.
        hash ^= static_cast<unsigned char>(form[i]);
        hash *= 16777619u;
    }
    return hash;
}

guint32 articledb_rank_title_hash(const std::vector<std::string>& words)
{
    std::string joined;
    // The space keeps word boundaries in the hash: "ab", "c" and "a", "bc" give different text.
    // Word order counts too.
    for (const std::string& word : words) {
        if (!joined.empty())
            joined.push_back(' ');
        joined.append(word);
    }
    return articledb_rank_form_hash(joined.data(), static_cast<u_int32_t>(joined.size()));
}

std::vector<std::string> articledb_rank_folded_words(articledb_next_word_fn next_word, const char* text,
                                                     u_int32_t length)
{
    std::vector<std::string> words;
    articledb_util_word_source source{text, static_cast<gint32>(length)};
    const char* word = nullptr;
    gint32 word_length = 0;
    // word points at word_length bytes, so the length goes along to each call and no terminating
    // zero is assumed.
    while (next_word(&source, &word, &word_length) == 1) {
        gchar* lowered = g_utf8_strdown(word, word_length);
        words.emplace_back(lowered != nullptr ? lowered : std::string(word, static_cast<size_t>(word_length)));
        g_free(lowered);
    }
    return words;
}

void articledb_rank_count_title(ArticleRankCounter* counter, articledb_next_word_fn next_word, const char* title,
                                u_int32_t length)
{
    articledb_util_word_source source{title, static_cast<gint32>(length)};
    const char* word = nullptr;
    gint32 word_length = 0;
    std::vector<std::string> parts;
    while (next_word(&source, &word, &word_length) == 1) {
        // Counts only what next_word yields. A word with two part forms adds 1 here but 3 to
        // title_counts in all, so the counts can add up to more than title_words.
        counter->title_words++;
        counter->title_counts[std::string(word, static_cast<size_t>(word_length))]++;
        /* A compound's parts are filed as forms of their own, and so count. */
        lemmatizer_part_forms(word, static_cast<u_int32_t>(word_length), &parts);
        for (const std::string& part : parts)
            counter->title_counts[part]++;
    }
    // The loop above has used up its source, so the title is read a second time from the start.
    // The counts add up over repeated calls, but the hash is replaced and stands for the last
    // title only.
    counter->title_hash = articledb_rank_title_hash(articledb_rank_folded_words(next_word, title, length));
}

// Builds the bytes that the readers below depend on: header, body entries sorted by hash, and, if
// the document has title words, title entries and a footer. Sorting also makes the result
// independent of the order in which the counter holds its forms.
std::string articledb_rank_record(const ArticleRankCounter* counter, gint64 date)
{
    std::vector<std::pair<guint32, guint32>> entries;
    for (const auto& [form, count] : counter->counts) {
        // A form that occurs once gets no entry, which keeps records short;
        // articledb_rank_record_count answers 1 when it finds none.
        if (count > 1)
            entries.emplace_back(articledb_rank_form_hash(form.data(), static_cast<u_int32_t>(form.size())),
                                 std::min(count, kCountMaximum));
    }
    // A hidden form needs an explicit entry of 0, since a missing one would read as 1. A form that
    // is also in counts keeps its real count.
    for (const std::string_view form : counter->hidden) {
        if (!counter->counts.contains(form))
            entries.emplace_back(articledb_rank_form_hash(form.data(), static_cast<u_int32_t>(form.size())), 0);
    }
    // articledb_rank_record_count searches by halves and needs this order.
    std::sort(entries.begin(), entries.end());
    std::string record(kHeaderBytes + kEntryBytes * entries.size(), '\0');
    std::memcpy(record.data(), &counter->words, 4);
    std::memcpy(record.data() + 4, &date, 8);
    char* at = record.data() + kHeaderBytes;
    for (const auto& [hash, count] : entries) {
        std::memcpy(at, &hash, 4);
        at[4] = static_cast<char>(count);
        at += kEntryBytes;
    }
    if (counter->title_words == 0)
        return record; /* untitled: the record as it always was */
    std::vector<std::pair<guint32, guint32>> title;
    // Unlike the body, the title also stores forms that occur once: articledb_rank_table_refresh
    // builds title_postings from these entries and would miss a form left out. A count of 300 is
    // stored as 255.
    for (const auto& [form, count] : counter->title_counts)
        title.emplace_back(articledb_rank_form_hash(form.data(), static_cast<u_int32_t>(form.size())),
                           std::min(count, kCountMaximum));
    std::sort(title.begin(), title.end());
    if (title.size() > kTitleFormsMaximum)
        title.resize(kTitleFormsMaximum);
    for (const auto& [hash, count] : title) {
        char entry[kEntryBytes];
        std::memcpy(entry, &hash, 4);
        entry[4] = static_cast<char>(count);
        record.append(entry, kEntryBytes);
    }
    char footer[kTitleFooterBytes];
    // The footer has 16 bits for the words, so a longer title is recorded as 65535.
    const guint16 words = static_cast<guint16>(std::min(counter->title_words, kTitleWordsMaximum));
    const guint16 forms = static_cast<guint16>(title.size());
    std::memcpy(footer, &counter->title_hash, 4);
    std::memcpy(footer + 4, &words, 2);
    std::memcpy(footer + 6, &forms, 2);
    // The footer goes last because readers find it by counting back from the end. Two body entries
    // and one title form make 12 + 10 + 5 + 8 = 35 bytes.
    record.append(footer, kTitleFooterBytes);
    return record;
}

// Fills *title from the footer and returns true only if the record has a title field. After false
// its contents mean nothing, since the hash may already have been written.
bool articledb_rank_record_title(ArticleRankRecord record, ArticleRankTitle* title)
{
    if (record.bytes == nullptr || record.length < kHeaderBytes + kTitleFooterBytes ||
        (record.length - kHeaderBytes) % kEntryBytes != kTitleFooterBytes % kEntryBytes)
        return false;
    const unsigned char* footer = record.bytes + record.length - kTitleFooterBytes;
    guint16 words, forms;
    std::memcpy(&title->hash, footer, 4);
    std::memcpy(&words, footer + 4, 2);
    std::memcpy(&forms, footer + 6, 2);
    // The form count comes from stored bytes; without this check a damaged one would put entries
    // before the start of the body.
    if (record.length - kHeaderBytes - kTitleFooterBytes < kEntryBytes * static_cast<guint32>(forms))
        return false;
    title->words = words;
    title->forms = forms;
    // Points into the record's own bytes and is good only as long as they stay in place.
    title->entries = footer - kEntryBytes * static_cast<guint32>(forms);
    return true;
}

int articledb_transaction_put_rank(articledb_transaction* tr, guint64 id, const std::string& record)
{
    DB* rankdb = tr->store->rankdb;
    guint32 words = 0;
    if (record.size() >= sizeof words)
        std::memcpy(&words, record.data(), sizeof words);
    DBT key, data;
    articledb_dbt_bytes(&key, &id, sizeof id);
    articledb_dbt_bytes(&data, record.data(), static_cast<u_int32_t>(record.size()));
    // The put overwrites without looking for an earlier record, whose words would then remain in
    // the totals.
    int ret = rankdb->put(rankdb, tr->txn, &key, &data, 0);
    if (ret != 0)
        return ret;
    // A failure here comes after the record was put, so the caller must abort the transaction to
    // keep records and totals in step.
    return change_totals(rankdb, tr->txn, words, record_title_words(record), 1);
}

// Raises the generation and leaves the counts alone, so that loaded tables are rebuilt at their
// next refresh although no rank record has changed.
int articledb_transaction_touch_rank(articledb_transaction* tr)
{
    ArticleRankTotals totals;
    int ret = read_totals(tr->store->rankdb, tr->txn, &totals, DB_RMW);
    if (ret != 0)
        return ret;
    totals.generation++;
    return write_totals(tr->store->rankdb, tr->txn, totals);
}

// Gives the postings of a lemma key's forms, from the table if they were kept there, otherwise
// from the store. *out points either into table->keys, which a rebuild clears, or to *scratch,
// which a later call may overwrite; use it before either happens.
int articledb_rank_key_postings(ArticleStore* store, DB_TXN* txn, ArticleRankTable* table, const std::string& key,
                                std::vector<char>* bulk, ArticleKeyPostings* scratch, const ArticleKeyPostings** out)
{
    const auto kept = table->keys.find(key);
    if (kept != table->keys.end()) {
        *out = &kept->second;
        return 0;
    }
    // Read into a local first, so an error leaves the table, *scratch and *out untouched.
    ArticleKeyPostings read;
    int ret = articledb_lemma_forms(store, txn, key.data(), static_cast<u_int32_t>(key.size()), &read.forms);
    if (ret == 0)
        ret = articledb_rank_read_forms(store, txn, table, bulk, &read);
    if (ret != 0)
        return ret;
    size_t count = 0;
    for (const auto& ids : read.ids)
        count += ids.size();
    // Postings are kept only while the running sum of identifiers stays within the maximum;
    // nothing is evicted, so later keys go through scratch and are read again each time.
    if (table->loaded && table->key_postings + count <= ARTICLEDB_RANK_KEY_POSTINGS_MAXIMUM) {
        table->key_postings += count;
        *out = &table->keys.emplace(key, std::move(read)).first->second;
        return 0;
    }
    *scratch = std::move(read);
    *out = scratch;
    return 0;
}

// Expects postings->forms to be filled and builds the other vectors beside it: index i is the same
// form in all of them, and counts[i][j] belongs to the document ids[i][j].
int articledb_rank_read_forms(ArticleStore* store, DB_TXN* txn, const ArticleRankTable* table,
                              std::vector<char>* bulk, ArticleKeyPostings* postings)
{
    const size_t n = postings->forms.size();
    postings->lowered.resize(n);
    postings->ids.assign(n, {});
    postings->counts.assign(n, {});
    postings->titles.assign(n, {});
    for (size_t i = 0; i < n; i++) {
        const std::string& form = postings->forms[i];
        int ret = articledb_form_postings(store, txn, form.data(), static_cast<u_int32_t>(form.size()),
                                          &postings->ids[i], bulk);
        if (ret != 0)
            return ret;
        gchar* lowered = g_utf8_strdown(form.data(), static_cast<gssize>(form.size()));
        postings->lowered[i] = lowered != nullptr ? lowered : form;
        g_free(lowered);
        // Hashes the form as stored, not the lowered one, because the records were hashed that
        // way.
        const guint32 hash = articledb_rank_form_hash(form.data(), static_cast<u_int32_t>(form.size()));
        const auto titled = table->title_postings.find(hash);
        if (titled != table->title_postings.end())
            postings->titles[i] = titled->second;
        std::vector<guint8>& counts = postings->counts[i];
        counts.reserve(postings->ids[i].size());
        // An identifier the table doesn't hold gives an empty record and so a count of 1; counts
        // therefore stays as long as ids.
        for (guint64 id : postings->ids[i])
            counts.push_back(static_cast<guint8>(articledb_rank_record_count(articledb_rank_table_find(table, id), hash)));
    }
    return 0;
}

int articledb_transaction_delete_rank(articledb_transaction* tr, guint64 id)
{
    DB* rankdb = tr->store->rankdb;
    // Key 0 holds the totals; deleting it as a document would lose them.
    if (id == kTotalsKey)
        return 0;
    DBT key, data;
    articledb_dbt_sought(&key, &id, sizeof id);
    data = DBT();
    data.flags = DB_DBT_MALLOC;
    // The old record must be read before it is deleted: its word counts are what has to come off
    // the totals.
    int ret = rankdb->get(rankdb, tr->txn, &key, &data, DB_RMW);
    // A document without a record changes neither the totals nor the generation, so deleting twice
    // does no harm to the counts.
    if (ret == DB_NOTFOUND)
        return 0;
    if (ret != 0)
        return ret;
    const std::string record(static_cast<const char*>(data.data), data.size);
    std::free(data.data); /* DB_DBT_MALLOC: allocated with malloc */
    if ((ret = rankdb->del(rankdb, tr->txn, &key, 0)) != 0)
        return ret;
    return change_totals(rankdb, tr->txn, record_words(record.data(), static_cast<u_int32_t>(record.size())),
                         record_title_words(record), -1);
}

int articledb_rank_totals_recount(articledb_transaction* tr)
{
    DB* rankdb = tr->store->rankdb;
    ArticleRankTotals totals;
    int ret = read_totals(rankdb, tr->txn, &totals, DB_RMW);
    if (ret != 0)
        return ret;
    // The generation goes on from the stored one, so loaded tables notice the recount, and the
    // true makes the record carry title words from now on.
    ArticleRankTotals counted{0, 0, totals.generation + 1, 0, true};
    ret = articledb_bulk_walk(rankdb, tr->txn, kBulkBytes,
                              [&counted](const void* k, u_int32_t k_length, const void* v, u_int32_t v_length) {
                                  // A key that isn't eight bytes long leaves id at 0 and is passed
                                  // over together with the totals record.
                                  guint64 id = kTotalsKey;
                                  if (k_length == sizeof id)
                                      std::memcpy(&id, k, sizeof id);
                                  if (id == kTotalsKey)
                                      return true;
                                  const std::string record(static_cast<const char*>(v), v_length);
                                  counted.documents++;
                                  counted.words += record_words(v, v_length);
                                  counted.title_words += record_title_words(record);
                                  return true;
                              });
    // If the walk fails, the old totals stay as they were.
    return ret != 0 ? ret : write_totals(rankdb, tr->txn, counted);
}

int articledb_rank_totals(ArticleStore* store, DB_TXN* txn, ArticleRankTotals* totals)
{
    *totals = ArticleRankTotals{};
    // Without a rankdb the totals are plain zeros and no error, which leads the refresh to an
    // empty but loaded table.
    if (store->rankdb == nullptr)
        return 0;
    return read_totals(store->rankdb, txn, totals, 0);
}

// Brings the table up to date with the store as txn sees it: returns at once if the totals match,
// otherwise drops everything and reads all records again. Pointers into the table from before a
// rebuild must not be used afterwards.
int articledb_rank_table_refresh(ArticleStore* store, DB_TXN* txn, ArticleRankTable* table)
{
    ArticleRankTotals totals;
    int ret = articledb_rank_totals(store, txn, &totals);
    if (ret != 0)
        return ret;
    if (table->loaded && table->totals.generation == totals.generation &&
        table->totals.documents == totals.documents && table->totals.words == totals.words)
        return 0;
    // Stays false until the rebuild is complete, so a failed walk is followed by a full reload at
    // the next call.
    table->loaded = false;
    table->totals = totals;
    table->ids.clear();
    // offsets holds one element more than ids: record i lies in bytes from offsets[i] up to
    // offsets[i + 1].
    table->offsets.assign(1, 0);
    table->bytes.clear();
    table->positions.clear();
    // The kept postings carry counts taken from the old records, so they go too.
    table->keys.clear();
    table->key_postings = 0;
    table->titles.clear();
    table->title_postings.clear();
    table->title_words = 0;
    table->titled = 0;
    if (store->rankdb == nullptr || totals.documents == 0) {
        table->loaded = true;
        return 0;
    }
    table->ids.reserve(totals.documents);
    table->offsets.reserve(totals.documents + 1);
    DB* rankdb = store->rankdb;
    ret = articledb_bulk_walk(rankdb, txn, bulk_bytes(rankdb),
                              [table](const void* k, u_int32_t k_length, const void* v, u_int32_t v_length) {
                                  guint64 id;
                                  // Records too short for a header are left out, so every record
                                  // in the table has its words and date.
                                  if (k_length != sizeof id || v_length < kHeaderBytes)
                                      return true;
                                  std::memcpy(&id, k, sizeof id);
                                  if (id == kTotalsKey)
                                      return true;
                                  table->ids.push_back(id);
                                  table->bytes.append(static_cast<const char*>(v), v_length);
                                  table->offsets.push_back(static_cast<guint32>(table->bytes.size()));
                                  return true;
                              });
    if (ret != 0) {
        // Takes back what a broken walk had already added, so no partial list remains.
        table->ids.clear();
        table->offsets.assign(1, 0);
        table->bytes.clear();
        return ret;
    }
    table->first_id = table->ids.empty() ? 0 : table->ids.front();
    table->positions.clear();
    // Relies on the walk giving identifiers in ascending order: for 10, 12 and 15 the span is 15 -
    // 10 + 1 = 6.
    const guint64 span = table->ids.empty() ? 0 : table->ids.back() - table->first_id + 1;
    table->title_words = 0;
    table->titled = 0;
    table->titles.assign(table->ids.size(), ArticleRankTitleInfo{});
    for (guint32 i = 0; i < table->ids.size(); i++) {
        ArticleRankTitle title;
        // Untitled documents keep the default entry in titles, so titles stays parallel to ids.
        if (!articledb_rank_record_title(articledb_rank_table_record(table, i), &title))
            continue;
        table->title_words += title.words;
        table->titled++;
        table->titles[i] = ArticleRankTitleInfo{title.hash, static_cast<guint16>(title.words), 1};
        for (guint32 e = 0; e < title.forms; e++) {
            guint32 count = 0;
            const guint32 hash = articledb_rank_title_entry(title, e, &count);
            // Postings name the position in the table, not the identifier, and come out in
            // ascending position because of the outer loop.
            table->title_postings[hash].emplace_back(i, static_cast<guint8>(count));
        }
    }
    // A direct index is built only if the identifiers are dense enough to be worth the memory.
    // Three identifiers allow a span of 48 + 4096 = 4144; with 1 and 1000000 the limit is 4128,
    // and positions stays empty.
    if (span > 0 && span <= 16 * static_cast<guint64>(table->ids.size()) + 4096) {
        table->positions.assign(span, ARTICLEDB_RANK_ABSENT);
        for (size_t i = 0; i < table->ids.size(); i++)
            table->positions[table->ids[i] - table->first_id] = static_cast<guint32>(i);
    }
    table->loaded = true;
    return 0;
}

void articledb_rank_table_free(ArticleRankTable* table)
{
    delete table;
}

// For a document not in the table the record has null bytes, which the readers below accept: 0
// words, no date, and a count of 1 for any form.
ArticleRankRecord articledb_rank_table_find(const ArticleRankTable* table, guint64 id)
{
    const guint32 position = articledb_rank_table_position(table, id);
    if (position == ARTICLEDB_RANK_ABSENT)
        return ArticleRankRecord{nullptr, 0};
    return articledb_rank_table_record(table, position);
}

guint32 articledb_rank_record_words(ArticleRankRecord record)
{
    return record.bytes == nullptr ? 0 : record_words(record.bytes, record.length);
}

gint64 articledb_rank_record_date(ArticleRankRecord record)
{
    gint64 date = ARTICLEDB_UNDATED;
    if (record.bytes != nullptr && record.length >= kHeaderBytes)
        std::memcpy(&date, record.bytes + 4, 8);
    return date;
}

// How often the form occurs in the body, capped at 255: 0 for a hidden form, and 1 if there is no
// entry. An entry isn't needed for a single occurrence, so the caller must already know that the
// document has the form.
guint32 articledb_rank_record_count(ArticleRankRecord record, guint32 form_hash)
{
    if (record.bytes == nullptr || record.length < kHeaderBytes)
        return 1;
    size_t low = 0;
    // Only the body entries are searched; the title entries behind them are sorted separately and
    // would break the search.
    size_t high = body_entries(record.bytes, record.length);
    while (low < high) {
        const size_t middle = (low + high) / 2;
        const unsigned char* entry = record.bytes + kHeaderBytes + middle * kEntryBytes;
        guint32 hash;
        std::memcpy(&hash, entry, 4);
        if (hash == form_hash)
            return entry[4];
        // With hashes 10, 20 and 30, a search for 25 looks at 20, then at 30, ends with low and
        // high both 2, and returns 1.
        if (hash < form_hash)
            low = middle + 1;
        else
            high = middle;
    }
    return 1;
}

// Appends the form's document identifiers to *ids without clearing it. The caller's bulk buffer
// only grows here, so passing the same one to many calls saves allocations.
int articledb_form_postings(ArticleStore* store, DB_TXN* txn, const char* form, u_int32_t length,
                            std::vector<guint64>* ids, std::vector<char>* bulk)
{
    DB* formdb = store->formdb;
    std::string key_bytes(form, length); /* Berkeley DB may write the key back */
    DBT key;
    articledb_dbt_sought(&key, key_bytes.data(), length);
    if (bulk->size() < kPostingsBulkBytes)
        bulk->resize(kPostingsBulkBytes);
    for (;;) {
        DBT data;
        articledb_dbt_buffer(&data, bulk->data(), static_cast<u_int32_t>(bulk->size()));
        int ret = formdb->get(formdb, txn, &key, &data, DB_MULTIPLE);
        // data.size now tells the room needed. From 65536 bytes with 200000 needed, the choice is
        // between 131072 and 300032, half as much again rounded to 1024, and the larger is taken
        // before the read is repeated.
        if (ret == DB_BUFFER_SMALL) {
            /* Bulk reads need a multiple of 1024 bytes. */
            bulk->resize(std::max<size_t>(2 * bulk->size(), (data.size + data.size / 2 + 1023u) / 1024u * 1024u));
            continue;
        }
        // A form without postings is no error; *ids simply gains nothing.
        if (ret == DB_NOTFOUND)
            return 0;
        if (ret != 0)
            return ret;
        void* position;
        DB_MULTIPLE_INIT(position, &data);
        for (;;) {
            void* value;
            u_int32_t value_length;
            DB_MULTIPLE_NEXT(position, &data, value, value_length);
            if (position == nullptr || value_length != sizeof(guint64))
                break; /* a damaged form ends at its first value that is no identifier */
            guint64 id;
            std::memcpy(&id, value, sizeof id);
            ids->push_back(id);
        }
        return 0;
    }
}

int articledb_rank_read_date(ArticleStore* store, DB_TXN* txn, guint64 id, gint64* date)
{
    *date = ARTICLEDB_UNDATED;
    if (store->rankdb == nullptr)
        return 0;
    unsigned char header[kHeaderBytes];
    DBT key, data;
    articledb_dbt_sought(&key, &id, sizeof id);
    /* Only the words and the date: a partial read of the header. */
    articledb_dbt_buffer(&data, header, sizeof header);
    // With a partial read of 12 bytes a longer record fits the buffer; a full read would fail with
    // DB_BUFFER_SMALL.
    data.flags |= DB_DBT_PARTIAL;
    data.dlen = sizeof header;
    data.doff = 0;
    const int ret = store->rankdb->get(store->rankdb, txn, &key, &data, 0);
    // No record leaves ARTICLEDB_UNDATED and returns 0. A record shorter than the header ends the
    // same way, as data.size is then below 12.
    if (ret == DB_NOTFOUND)
        return 0;
    if (ret != 0)
        return ret;
    *date = articledb_rank_record_date(ArticleRankRecord{header, data.size});
    return 0;
}
