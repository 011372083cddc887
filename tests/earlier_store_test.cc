/* earlier_store_test.cc: an index that an earlier version of the library
 * wrote through its public interface, and what that version answered over
 * it, written down: the stores people already have keep opening, answering
 * with the same ranking, taking documents, and coming out of a rebuild and
 * a compaction answering as before. */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gunzip_file.h"
#include "reliability_corpus.h"
#include "scratch_dir.h"
#include "varnu/lorvi.h"
#include "varnu/maintenance.h"
#include "varnu/operations.h"
#include "varnu/search.h"

namespace {

namespace fs = std::filesystem;
using varnu::lorvi::Lorvi;
using varnu::lorvi::SearchOrder;

/* store/tests/data/store_before_posting_segments.{index,log}.gz: the database
 * file and log of an index of 31 documents, written by the library through
 * Lorvi::index, indexDocument, one batch, and Lorvi::remove. Two sample
 * texts, and short Basque pages and notes: HTML pages with their own
 * titles, plain texts with given titles, dates (ISO 8601 with and without an
 * offset, Unix seconds) and sources; inflected forms of one lemma across
 * documents (etxe, etxea, etxean, etxeko, etxera, etxeak...) and hyphenated
 * compounds (datu-basea, letra-tipoa, elkarrizketa-koadroa).
 * "oharrak/etxera.txt" was indexed twice (its first text held "gaztelu"),
 * and "oharrak/ezabatu.txt" (holding "ontzi" and "etxean") was removed. */
const char* const kIndexingOrder[] = {
    "samples/etxea.txt",        "samples/mendia.html",          "berriak/etxe-berria.html",
    "berriak/liburutegia.html", "oharrak/mendira.txt",          "oharrak/itsasoa.txt",
    "dokumentuak/datu-basea.html", "dokumentuak/taula.html",    "dokumentuak/zutabeak.txt",
    "dokumentuak/letra.txt",    "dokumentuak/gorde.txt",        "dokumentuak/inprimatu.html",
    "sukaldea/errezeta.txt",    "sukaldea/ogia.txt",            "eguraldia/gaur.txt",
    "eguraldia/negua.html",     "ikastola/umeak.txt",           "ikastola/liburuak.txt",
    "kirola/pilota.txt",        "kirola/txirrindularitza.html", "herria/plaza.txt",
    "herria/jaiak.html",        "herria/eliza.txt",             "hizkuntza/hiztegia.txt",
    "hizkuntza/euskara.html",   "etxeak/baserria.txt",          "etxeak/etxe-zaharrak.html",
    "etxeak/etxez-etxe.txt",    "garraioa/trena.txt",           "garraioa/autobusa.txt",
    "oharrak/etxera.txt",
};

// One answered document with its score. Its place in ExpectedSearch::hits is the rank it must
// have, so moving an entry changes what is tested. The scores carry enough digits to give back the
// same double when read, and expect_score compares them with a relative tolerance.
struct ExpectedHit {
    const char* url;
    double score;
};

/* A search with limit 100 (every match) and what it answered. */
struct ExpectedSearch {
    const char* query;
    // Decides the sequence of the hits and leaves their scores alone: for "etxe",
    // eguraldia/negua.html has 1.2655104492377711 both as seventh by RELEVANCE and as first by
    // NEWEST. Under NEWEST the documents without a date follow the dated ones, in indexing order
    // among themselves.
    SearchOrder order;
    // A date in text form that run() parses, or nullptr for no lower bound. A document without a
    // date is left out once either bound is given: samples/etxea.txt matches "etxe" but is in none
    // of the rows with dates.
    const char* date_from;
    // The upper bound, nullptr for none. Both bounds include their own moment: the row with
    // 2025-01-05T07:30:00Z at both ends still finds eguraldia/gaur.txt, whose date in kProperties,
    // 1736062200, is that very second.
    const char* date_to;
    // The count the search itself reports. It has to equal hits.size(), since the limit of 100 is
    // above the number of documents and so cuts no list short.
    uint64_t total;
    // Complete and in the order the search must return it. It also serves as the set of matches
    // from which expect_written_answers derives the lookup order, so a missing entry fails both
    // comparisons.
    std::vector<ExpectedHit> hits;
};

/* Words, inflected forms, compounds and their parts, the removed and the
 * replaced texts' words, conjunctions, phrases (one across a compound's
 * parts), prefixes, OR, NOT, whole titles (ranked first whatever their
 * score: "hiztegia"), date ranges, and the other orders. */
const std::vector<ExpectedSearch>& expected_searches()
{
    // Built once, on the first call, and then shared. Row positions matter: expect_same_answers
    // pairs a row with the snapshot taken at the same position, and the second test takes the
    // total of the first row as that of the plain "etxe" search, so that row has to stay first.
    // The forms "etxe", "etxean", "ETXEA" and "Etxeko" find the same eight documents and differ
    // only in scores: etxeak/baserria.txt gets 2.0157978094702553 for "etxe" but
    // 5.5712135417298905 for "ETXEA".
    static const std::vector<ExpectedSearch> searches = {
        {"etxe", SearchOrder::RELEVANCE, nullptr, nullptr, 8,
         {{"etxeak/etxe-zaharrak.html", 6.5839588246347605},
          {"berriak/etxe-berria.html", 6.2801037902847971},
          {"etxeak/etxez-etxe.txt", 5.8613046388998802},
          {"oharrak/etxera.txt", 2.2210710003386582},
          {"etxeak/baserria.txt", 2.0157978094702553},
          {"herria/eliza.txt", 1.6602676451800107},
          {"eguraldia/negua.html", 1.2655104492377711},
          {"samples/etxea.txt", 1.2601409119381271}}},
        {"etxean", SearchOrder::RELEVANCE, nullptr, nullptr, 8,
         {{"oharrak/etxera.txt", 5.1132679779385857},
          {"samples/etxea.txt", 3.6835651384837416},
          {"etxeak/etxe-zaharrak.html", 2.5248645873117255},
          {"berriak/etxe-berria.html", 2.3902553794493122},
          {"etxeak/etxez-etxe.txt", 2.3290619050734613},
          {"etxeak/baserria.txt", 2.0157978094702553},
          {"herria/eliza.txt", 1.6602676451800107},
          {"eguraldia/negua.html", 1.2655104492377711}}},
        {"ETXEA", SearchOrder::RELEVANCE, nullptr, nullptr, 8,
         {{"etxeak/baserria.txt", 5.5712135417298905},
          {"etxeak/etxe-zaharrak.html", 2.5248645873117255},
          {"berriak/etxe-berria.html", 2.3902553794493122},
          {"etxeak/etxez-etxe.txt", 2.3290619050734613},
          {"oharrak/etxera.txt", 2.2210710003386582},
          {"herria/eliza.txt", 1.6602676451800107},
          {"eguraldia/negua.html", 1.2655104492377711},
          {"samples/etxea.txt", 1.2601409119381271}}},
        {"Etxeko", SearchOrder::RELEVANCE, nullptr, nullptr, 8,
         {{"oharrak/etxera.txt", 5.6927698797583552},
          {"etxeak/etxe-zaharrak.html", 2.5248645873117255},
          {"berriak/etxe-berria.html", 2.3902553794493122},
          {"etxeak/etxez-etxe.txt", 2.3290619050734613},
          {"etxeak/baserria.txt", 2.0157978094702553},
          {"herria/eliza.txt", 1.6602676451800107},
          {"eguraldia/negua.html", 1.2655104492377711},
          {"samples/etxea.txt", 1.2601409119381271}}},
        {"liburu", SearchOrder::RELEVANCE, nullptr, nullptr, 4,
         {{"ikastola/liburuak.txt", 5.7813917417554501},
          {"garraioa/trena.txt", 5.0958405213300431},
          {"ikastola/umeak.txt", 4.6269290749411649},
          {"berriak/liburutegia.html", 1.7675702934687794}}},
        {"liburutegi", SearchOrder::RELEVANCE, nullptr, nullptr, 1,
         {{"berriak/liburutegia.html", 11.287507253119315}}},
        {"mendi", SearchOrder::RELEVANCE, nullptr, nullptr, 4,
         {{"samples/mendia.html", 6.914162015618448},
          {"etxeak/baserria.txt", 5.2409901145677429},
          {"eguraldia/negua.html", 3.7105575821663295},
          {"oharrak/mendira.txt", 3.3251719593905738}}},
        {"mendian", SearchOrder::RELEVANCE, nullptr, nullptr, 4,
         {{"eguraldia/negua.html", 7.8142897766527284},
          {"oharrak/mendira.txt", 5.8961989414924911},
          {"samples/mendia.html", 4.3864603688351185},
          {"etxeak/baserria.txt", 2.2790504440766854}}},
        {"itsaso", SearchOrder::RELEVANCE, nullptr, nullptr, 3,
         {{"oharrak/itsasoa.txt", 3.7956848517186663},
          {"herria/eliza.txt", 2.7715254060299253},
          {"samples/mendia.html", 1.2330272407427643}}},
        {"taula", SearchOrder::RELEVANCE, nullptr, nullptr, 2,
         {{"dokumentuak/taula.html", 9.1721119817604322},
          {"dokumentuak/datu-basea.html", 4.5944016607563398}}},
        {"zutabe", SearchOrder::RELEVANCE, nullptr, nullptr, 2,
         {{"dokumentuak/zutabeak.txt", 7.0356057051121788},
          {"dokumentuak/taula.html", 2.0312750866920477}}},
        {"datu-base", SearchOrder::RELEVANCE, nullptr, nullptr, 2,
         {{"dokumentuak/datu-basea.html", 7.5098967880712131},
          {"berriak/liburutegia.html", 2.2972008303781699}}},
        {"datu", SearchOrder::RELEVANCE, nullptr, nullptr, 2,
         {{"dokumentuak/datu-basea.html", 8.707160421663076},
          {"berriak/liburutegia.html", 4.5944016607563398}}},
        {"base", SearchOrder::RELEVANCE, nullptr, nullptr, 2,
         {{"dokumentuak/datu-basea.html", 4.5222541551308444},
          {"berriak/liburutegia.html", 2.2972008303781699}}},
        {"koadro", SearchOrder::RELEVANCE, nullptr, nullptr, 1,
         {{"dokumentuak/datu-basea.html", 2.7574849190403525}}},
        {"letra-tipo", SearchOrder::RELEVANCE, nullptr, nullptr, 1,
         {{"dokumentuak/letra.txt", 8.0528180978888741}}},
        {"tipo", SearchOrder::RELEVANCE, nullptr, nullptr, 1,
         {{"dokumentuak/letra.txt", 4.581119218469178}}},
        {"herri", SearchOrder::RELEVANCE, nullptr, nullptr, 5,
         {{"herria/jaiak.html", 3.2125787554181069},
          {"berriak/etxe-berria.html", 3.0953725326811585},
          {"herria/eliza.txt", 2.2054596244819726},
          {"herria/plaza.txt", 2.0459116810341413},
          {"samples/mendia.html", 1.5658143310444859}}},
        {"ogi", SearchOrder::RELEVANCE, nullptr, nullptr, 3,
         {{"sukaldea/ogia.txt", 7.0570361138712947},
          {"herria/plaza.txt", 2.5710269821019178},
          {"samples/etxea.txt", 1.3416372985260325}}},
        {"hitz", SearchOrder::RELEVANCE, nullptr, nullptr, 2,
         {{"hizkuntza/hiztegia.txt", 7.6328619605950312},
          {"hizkuntza/euskara.html", 6.3503459626760943}}},
        {"gaztelu", SearchOrder::RELEVANCE, nullptr, nullptr, 0,
         {}},
        {"ontzi", SearchOrder::RELEVANCE, nullptr, nullptr, 0,
         {}},
        {"etxe berri", SearchOrder::RELEVANCE, nullptr, nullptr, 1,
         {{"berriak/etxe-berria.html", 9.0818373653097204}}},
        {"liburu irakurri", SearchOrder::RELEVANCE, nullptr, nullptr, 2,
         {{"ikastola/umeak.txt", 8.384977324484046},
          {"garraioa/trena.txt", 8.2078675815898983}}},
        {"\"etxe berri\"", SearchOrder::RELEVANCE, nullptr, nullptr, 1,
         {{"berriak/etxe-berria.html", 9.0818373653097204}}},
        {"\"herriko plaza\"", SearchOrder::RELEVANCE, nullptr, nullptr, 2,
         {{"herria/plaza.txt", 6.6040125691875122},
          {"samples/mendia.html", 3.7518133891143099}}},
        {"\"datu base\"", SearchOrder::RELEVANCE, nullptr, nullptr, 2,
         {{"dokumentuak/datu-basea.html", 13.229414576793921},
          {"berriak/liburutegia.html", 6.8916024911345097}}},
        {"\"liburu berri\"", SearchOrder::RELEVANCE, nullptr, nullptr, 1,
         {{"ikastola/liburuak.txt", 7.7270562117448014}}},
        {"\"mendi etxe\"", SearchOrder::RELEVANCE, nullptr, nullptr, 1,
         {{"eguraldia/negua.html", 4.9760680314041004}}},
        {"liburu*", SearchOrder::RELEVANCE, nullptr, nullptr, 4,
         {{"berriak/liburutegia.html", 3.7198269967977873},
          {"ikastola/liburuak.txt", 3.0800856953588656},
          {"garraioa/trena.txt", 2.3945344749334589},
          {"ikastola/umeak.txt", 2.1741930770091731}}},
        {"etxe*", SearchOrder::RELEVANCE, nullptr, nullptr, 8,
         {{"etxeak/etxe-zaharrak.html", 2.5248645873117255},
          {"berriak/etxe-berria.html", 2.3902553794493122},
          {"etxeak/etxez-etxe.txt", 2.3290619050734613},
          {"oharrak/etxera.txt", 2.2210710003386582},
          {"etxeak/baserria.txt", 2.0157978094702553},
          {"herria/eliza.txt", 1.6602676451800107},
          {"eguraldia/negua.html", 1.2655104492377711},
          {"samples/etxea.txt", 1.2601409119381271}}},
        {"tau*", SearchOrder::RELEVANCE, nullptr, nullptr, 2,
         {{"dokumentuak/taula.html", 4.6908302214146369},
          {"dokumentuak/datu-basea.html", 2.2972008303781699}}},
        {"Mendi*", SearchOrder::RELEVANCE, nullptr, nullptr, 4,
         {{"eguraldia/negua.html", 3.7105575821663295},
          {"oharrak/mendira.txt", 3.3251719593905738},
          {"samples/mendia.html", 3.1534331280923538},
          {"etxeak/baserria.txt", 2.2790504440766854}}},
        {"pilota OR txirrindulari", SearchOrder::RELEVANCE, nullptr, nullptr, 2,
         {{"kirola/txirrindularitza.html", 11.345594588465072},
          {"kirola/pilota.txt", 10.117068966577243}}},
        {"ogi OR gazta", SearchOrder::RELEVANCE, nullptr, nullptr, 3,
         {{"herria/plaza.txt", 8.4949063230840327},
          {"sukaldea/ogia.txt", 7.0570361138712947},
          {"samples/etxea.txt", 4.4328913114776416}}},
        {"itsaso OR mendi", SearchOrder::RELEVANCE, nullptr, nullptr, 6,
         {{"samples/mendia.html", 8.1471892563612123},
          {"etxeak/baserria.txt", 5.2409901145677429},
          {"oharrak/itsasoa.txt", 3.7956848517186663},
          {"eguraldia/negua.html", 3.7105575821663295},
          {"oharrak/mendira.txt", 3.3251719593905738},
          {"herria/eliza.txt", 2.7715254060299253}}},
        {"etxe -mendi", SearchOrder::RELEVANCE, nullptr, nullptr, 6,
         {{"etxeak/etxe-zaharrak.html", 6.5839588246347605},
          {"berriak/etxe-berria.html", 6.2801037902847971},
          {"etxeak/etxez-etxe.txt", 5.8613046388998802},
          {"oharrak/etxera.txt", 2.2210710003386582},
          {"herria/eliza.txt", 1.6602676451800107},
          {"samples/etxea.txt", 1.2601409119381271}}},
        {"liburu -ikastola", SearchOrder::RELEVANCE, nullptr, nullptr, 2,
         {{"garraioa/trena.txt", 5.0958405213300431},
          {"berriak/liburutegia.html", 1.7675702934687794}}},
        {"herri -\"herriko jaiak\"", SearchOrder::RELEVANCE, nullptr, nullptr, 4,
         {{"berriak/etxe-berria.html", 3.0953725326811585},
          {"herria/eliza.txt", 2.2054596244819726},
          {"herria/plaza.txt", 2.0459116810341413},
          {"samples/mendia.html", 1.5658143310444859}}},
        {"(etxe OR liburu) -berri", SearchOrder::RELEVANCE, nullptr, nullptr, 9,
         {{"etxeak/etxe-zaharrak.html", 6.5839588246347605},
          {"etxeak/etxez-etxe.txt", 5.8613046388998802},
          {"garraioa/trena.txt", 5.0958405213300431},
          {"ikastola/umeak.txt", 4.6269290749411649},
          {"oharrak/etxera.txt", 2.2210710003386582},
          {"etxeak/baserria.txt", 2.0157978094702553},
          {"herria/eliza.txt", 1.6602676451800107},
          {"eguraldia/negua.html", 1.2655104492377711},
          {"samples/etxea.txt", 1.2601409119381271}}},
        {"Etxe berria herrian", SearchOrder::RELEVANCE, nullptr, nullptr, 1,
         {{"berriak/etxe-berria.html", 21.446242709560664}}},
        {"herriko jaiak", SearchOrder::RELEVANCE, nullptr, nullptr, 1,
         {{"herria/jaiak.html", 17.956976284930427}}},
        {"Liburutegi berria", SearchOrder::RELEVANCE, nullptr, nullptr, 1,
         {{"berriak/liburutegia.html", 18.232465865029305}}},
        {"hiztegia", SearchOrder::RELEVANCE, nullptr, nullptr, 2,
         {{"hizkuntza/hiztegia.txt", 2.8921969775999274},
          {"ikastola/liburuak.txt", 3.1120270602598561}}},
        {"Zutabeen zabalera", SearchOrder::RELEVANCE, nullptr, nullptr, 1,
         {{"dokumentuak/zutabeak.txt", 14.829521276504517}}},
        {"etxe", SearchOrder::RELEVANCE, "2024-01-01", "2024-12-31", 2,
         {{"berriak/etxe-berria.html", 6.2801037902847971},
          {"eguraldia/negua.html", 1.2655104492377711}}},
        {"liburu", SearchOrder::RELEVANCE, "2023-01-01", nullptr, 3,
         {{"ikastola/liburuak.txt", 5.7813917417554501},
          {"garraioa/trena.txt", 5.0958405213300431},
          {"berriak/liburutegia.html", 1.7675702934687794}}},
        {"itsaso OR etxe", SearchOrder::RELEVANCE, nullptr, "2023-12-31", 3,
         {{"etxeak/etxe-zaharrak.html", 6.5839588246347605},
          {"oharrak/itsasoa.txt", 3.7956848517186663},
          {"oharrak/etxera.txt", 2.2210710003386582}}},
        {"etxe", SearchOrder::NEWEST, nullptr, nullptr, 8,
         {{"eguraldia/negua.html", 1.2655104492377711},
          {"berriak/etxe-berria.html", 6.2801037902847971},
          {"oharrak/etxera.txt", 2.2210710003386582},
          {"etxeak/etxe-zaharrak.html", 6.5839588246347605},
          {"samples/etxea.txt", 1.2601409119381271},
          {"herria/eliza.txt", 1.6602676451800107},
          {"etxeak/baserria.txt", 2.0157978094702553},
          {"etxeak/etxez-etxe.txt", 5.8613046388998802}}},
        {"herri OR mendi OR itsaso", SearchOrder::NEWEST, nullptr, nullptr, 9,
         {{"eguraldia/negua.html", 3.7105575821663295},
          {"herria/jaiak.html", 3.2125787554181069},
          {"berriak/etxe-berria.html", 3.0953725326811585},
          {"oharrak/itsasoa.txt", 3.7956848517186663},
          {"samples/mendia.html", 9.7130035874056979},
          {"oharrak/mendira.txt", 3.3251719593905738},
          {"herria/plaza.txt", 2.0459116810341413},
          {"herria/eliza.txt", 4.9769850305118979},
          {"etxeak/baserria.txt", 5.2409901145677429}}},
        {"dokumentu", SearchOrder::INDEXED, nullptr, nullptr, 2,
         {{"dokumentuak/gorde.txt", 3.1929229467606013},
          {"dokumentuak/inprimatu.html", 4.6509654099242077}}},
        {"eguzki OR euri", SearchOrder::RELEVANCE, "2025-01-05T07:30:00Z", "2025-01-05T07:30:00Z", 1,
         {{"eguraldia/gaur.txt", 8.3712923929188463}}},
        {"etxe OR liburu", SearchOrder::INDEXED, nullptr, nullptr, 12,
         {{"samples/etxea.txt", 1.2601409119381271},
          {"berriak/etxe-berria.html", 6.2801037902847971},
          {"berriak/liburutegia.html", 1.7675702934687794},
          {"eguraldia/negua.html", 1.2655104492377711},
          {"ikastola/umeak.txt", 4.6269290749411649},
          {"ikastola/liburuak.txt", 5.7813917417554501},
          {"herria/eliza.txt", 1.6602676451800107},
          {"etxeak/baserria.txt", 2.0157978094702553},
          {"etxeak/etxe-zaharrak.html", 6.5839588246347605},
          {"etxeak/etxez-etxe.txt", 5.8613046388998802},
          {"garraioa/trena.txt", 5.0958405213300431},
          {"oharrak/etxera.txt", 2.2210710003386582}}},
    };
    return searches;
}

/* The documents' properties besides the text, as the hits give them. */
const struct {
    const char* url;
    // Has to match this document and no other, because expect_written_answers demands exactly one
    // hit before it compares the properties.
    const char* query;
    // Empty when the hit is to come back without a title, as for the three plain texts at the end
    // of the table; source follows the same convention.
    const char* title;
    const char* source;
    bool has_date;
    // Unix seconds, and 0 where has_date is false, which is compared too. For example 1709251200
    // is 2024-03-01 at midnight UTC, which is why berriak/etxe-berria.html is also among the
    // answers for "etxe" within 2024.
    int64_t date;
} kProperties[] = {
        {"berriak/etxe-berria.html", "\"etxe berri\"", "Etxe berria herrian", "Herriko Albisteak", true, 1709251200},
        {"dokumentuak/zutabeak.txt", "zabalera", "Zutabeen zabalera", "Laguntza", false, 0},
        {"eguraldia/gaur.txt", "eguzki", "", "", true, 1736062200},
        {"garraioa/trena.txt", "tren", "", "", true, 1700000000},
        {"kirola/pilota.txt", "pilota", "", "Kirolak", false, 0},
};

// Carries out one row of the table and hands back whatever was found, leaving the comparison to
// the caller. Both the check against the written answers and the snapshots go through here, so
// they search with identical options.
varnu::lorvi::SearchResults run(Lorvi& index, const ExpectedSearch& expected)
{
    varnu::lorvi::SearchOptions options;
    // Must stay above the number of documents, 31 in the stored index and 32 once the test has
    // added one. Otherwise hits would be cut off and could no longer be compared with total or
    // turned into the full list of matches.
    options.limit = 100;
    options.order = expected.order;
    // What parseDate returns becomes the flag that switches the bound on, while the moment itself
    // goes into the options. With a null date neither field is touched and the default of
    // SearchOptions stands.
    if (expected.date_from != nullptr)
        options.has_date_from = varnu::lorvi::parseDate(expected.date_from, &options.date_from);
    if (expected.date_to != nullptr)
        options.has_date_to = varnu::lorvi::parseDate(expected.date_to, &options.date_to);
    varnu::lorvi::SearchResults results;
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot stand
    // in a function that returns one. After a failed search the results are still returned, and
    // the caller's comparisons run on them.
    EXPECT_EQ(varnu::lorvi::search(index, expected.query, options, &results), LORVI_OK) << index.errorMessage();
    return results;
}

// Allows a difference of one part in 10^9 of the expected value, about 6.6e-9 for a score of 6.58.
// Scores are sums of floating-point numbers, whose last digits may shift with the order of the
// additions, while a real change in ranking is far larger. The tolerance scales with the second
// argument, so that one has to be the reference; a reference of 0 would demand exact equality.
void expect_score(double actual, double expected)
{
    EXPECT_NEAR(actual, expected, 1e-9 * std::abs(expected));
}

/* Every search of the table answers as written down, and lookup() gives
 * the same matches in indexing order. */
void expect_written_answers(Lorvi& index)
{
    for (const ExpectedSearch& expected : expected_searches()) {
        // Adds the query to each failure message of this round, since the same assertions serve
        // all rows and their line alone would not tell which search went wrong.
        SCOPED_TRACE(std::string("query '") + expected.query + "'");
        const varnu::lorvi::SearchResults results = run(index, expected);
        EXPECT_EQ(results.total, expected.total);
        EXPECT_EQ(results.unranked, 0u);
        // Guards the indexing below, which reads both lists up to the same length. Being fatal, it
        // leaves the whole function: after one mismatch in length the remaining searches and the
        // properties are not checked, though the calling test goes on.
        ASSERT_EQ(results.hits.size(), expected.hits.size());
        for (size_t i = 0; i < expected.hits.size(); ++i) {
            EXPECT_EQ(results.hits[i].url, expected.hits[i].url) << "hit " << i;
            expect_score(results.hits[i].score, expected.hits[i].score);
        }
        // The lookup below takes only the query and knows no date bounds. For "etxe" within 2024
        // it would give all eight matches against the two of the row, so rows with a bound end
        // here.
        if (expected.date_from != nullptr || expected.date_to != nullptr)
            continue;
        // Puts the row's hits into indexing order, whatever order the row itself has. For "mendi"
        // the ranking is samples/mendia.html, etxeak/baserria.txt, eguraldia/negua.html,
        // oharrak/mendira.txt; walking kIndexingOrder gives samples/mendia.html,
        // oharrak/mendira.txt, eguraldia/negua.html, etxeak/baserria.txt. A url absent from
        // kIndexingOrder would drop out of this list.
        std::vector<std::string> in_order;
        for (const char* url : kIndexingOrder)
            for (const ExpectedHit& hit : expected.hits)
                if (url == std::string(hit.url))
                    in_order.emplace_back(url);
        // Compares whole vectors, so a missing, additional or misplaced url fails alike. For a
        // query without matches, such as "gaztelu", both sides are empty.
        EXPECT_EQ(reliability::search(index, expected.query), in_order);
    }
    // These searches use default options and not run(), which is enough because each query is
    // chosen to have a single match.
    for (const auto& p : kProperties) {
        SCOPED_TRACE(p.url);
        varnu::lorvi::SearchResults results;
        ASSERT_EQ(varnu::lorvi::search(index, p.query, varnu::lorvi::SearchOptions(), &results), LORVI_OK);
        // Needed before hits[0] is read; it also shows that the query still singles out one
        // document.
        ASSERT_EQ(results.hits.size(), 1u);
        EXPECT_EQ(results.hits[0].url, p.url);
        EXPECT_EQ(results.hits[0].title, p.title);
        EXPECT_EQ(results.hits[0].source, p.source);
        EXPECT_EQ(results.hits[0].has_date, p.has_date);
        EXPECT_EQ(results.hits[0].date, p.date);
    }
}

/* The answers of the whole table at one moment, to hold later ones to. */
std::vector<varnu::lorvi::SearchResults> answers_now(Lorvi& index)
{
    // Holds one entry for each row of expected_searches(), in the same order. A snapshot is needed
    // once a document has been added: the written table no longer applies then, as "etxe" has nine
    // matches and not eight.
    std::vector<varnu::lorvi::SearchResults> answers;
    for (const ExpectedSearch& expected : expected_searches())
        answers.push_back(run(index, expected));
    return answers;
}

// Runs the table again and compares it with an earlier snapshot row by row. The snapshot must come
// from answers_now(), because the rows are matched by position alone and the query text for the
// trace is taken from the table.
void expect_same_answers(Lorvi& index, const std::vector<varnu::lorvi::SearchResults>& before)
{
    const std::vector<varnu::lorvi::SearchResults> now = answers_now(index);
    ASSERT_EQ(now.size(), before.size());
    for (size_t q = 0; q < now.size(); ++q) {
        SCOPED_TRACE(std::string("query '") + expected_searches()[q].query + "'");
        EXPECT_EQ(now[q].total, before[q].total);
        // Stops before the loop could read past the end of the shorter list. As a fatal assertion
        // it also gives up the rows that follow.
        ASSERT_EQ(now[q].hits.size(), before[q].hits.size());
        for (size_t i = 0; i < now[q].hits.size(); ++i) {
            EXPECT_EQ(now[q].hits[i].url, before[q].hits[i].url) << "hit " << i;
            expect_score(now[q].hits[i].score, before[q].hits[i].score);
            // The search table has no column for title or date, so the snapshot is what holds
            // these steady for every hit, beyond the few documents listed in kProperties.
            EXPECT_EQ(now[q].hits[i].title, before[q].hits[i].title);
            EXPECT_EQ(now[q].hits[i].date, before[q].hits[i].date);
        }
    }
}

// Unpacks the stored index into a directory of its own for each test. GoogleTest constructs a new
// fixture object per test, so what one test adds, rebuilds or removes cannot reach another, and
// the archives in the source tree are only read.
class EarlierStoreTest : public ::testing::Test {
protected:
    // A fatal failure in here keeps the test body from running, so no test opens a directory that
    // was only partly filled.
    void SetUp() override
    {
        // Has to come before the directory is created: with an empty scratch path, directory_
        // would be just the relative path "index" and would land in the working directory.
        ASSERT_FALSE(scratch_.path.empty());
        // create_directory returns false when the directory already exists, so this also makes
        // sure that the store is unpacked into a new, empty place.
        ASSERT_TRUE(fs::create_directory(directory_));
        // LORVI_SOURCE_DIR is a macro that the build has to define as the root of the source tree;
        // the data is found from there whatever the working directory of the test run.
        const fs::path data = fs::path(LORVI_SOURCE_DIR) / "store/tests/data";
        // The database file and its log belong together and both take new names on unpacking. They
        // must be in place before the index is opened, or the tests would not be working on the
        // stored index.
        ASSERT_TRUE(gunzip(data / "store_before_posting_segments.index.gz", directory_ / "lorvi.index"));
        ASSERT_TRUE(gunzip(data / "store_before_posting_segments.log.gz", directory_ / "log.0000000001"));
    }

    /* LORVI_OK when lorvi_check finds the index sound; each damage it
     * reports fails the test. */
    void expect_sound() const
    {
        // Starts out as an empty string so that it can be printed below even if the check writes
        // nothing into it.
        char message[512] = "";
        // ADD_FAILURE is not fatal, so the check runs on after the first damage and every one it
        // reports appears in the output. The message buffer is separate from these reports and
        // explains the return value.
        const int ret = lorvi_check(
            directory_.c_str(),
            [](const char* damage, void*) { ADD_FAILURE() << "damage: " << damage; }, nullptr, message,
            sizeof message);
        EXPECT_EQ(ret, LORVI_OK) << message;
    }

    // Must be declared before directory_: members are initialized in the order of their
    // declaration, and directory_ is built from the path of this one.
    ScratchDir scratch_{"earlier_store_XXXXXX"};
    fs::path directory_ = scratch_.path / "index";
};

// Shows that reading needs no conversion of the old store first: it is opened without permission
// to write and must give the written answers just so. A write is then attempted and must be
// refused.
TEST_F(EarlierStoreTest, OpensReadOnlyAndAnswersAsTheVersionThatWroteIt)
{
    std::unique_ptr<Lorvi> index(varnu::lorvi::openIndex(directory_.c_str(), LORVI_OPEN_READ_ONLY));
    ASSERT_EQ(index->error(), 0) << index->errorMessage();
    expect_written_answers(*index);
    // The refusal is checked in two ways, by the return value and by the specific error code, so
    // that a failure for some other reason does not pass for it.
    EXPECT_NE(index->index("berria.txt", "Etxe berria.", "text/plain"), 0);
    EXPECT_EQ(index->errorCode(), LORVI_ERROR_READ_ONLY);
    // Closes the index before the check, so the check sees the files as they are after the handle
    // is gone, the refused write included.
    index.reset();
    expect_sound();
}

/* A document added to the old store is found beside the old ones; a rebuild
 * and a compaction then leave every answer as it was, scores included;
 * once the added document is removed, the store answers as written down. */
TEST_F(EarlierStoreTest, TakesDocumentsAndAnswersAlikeAfterRebuildAndCompaction)
{
    std::unique_ptr<Lorvi> index(Lorvi::createInstance(directory_.c_str()));
    ASSERT_EQ(index->error(), 0) << index->errorMessage();
    // Establishes the baseline on a writable handle before anything is changed, so that a failure
    // further down can be put down to the step just before it.
    expect_written_answers(*index);
    expect_sound();

    const char* const added = "berriak/etxe-handia.txt";
    // The text is chosen to meet the table's queries: "Etxe" and "Etxeak" make it a ninth match
    // for "etxe", while "lorategi" occurs in no other document and finds it alone.
    ASSERT_EQ(index->index(added, "Etxe handia erosi dugu mendi magalean. Etxeak lorategi bat du.", "text/plain"), 0)
        << index->errorMessage();
    EXPECT_EQ(reliability::search(*index, "lorategi"), std::vector<std::string>{added});
    std::vector<std::string> with_added = reliability::search(*index, "etxe");
    // Calling back() on an empty vector is undefined, so an empty result has to end the test here.
    ASSERT_FALSE(with_added.empty());
    // The lookup gives matches in indexing order, so the newest document must come last.
    EXPECT_EQ(with_added.back(), added);
    // front() is the plain "etxe" search without dates, whose total is 8, so 9 are expected here.
    EXPECT_EQ(with_added.size(), expected_searches().front().total + 1);
    expect_sound();
    // Taken after the addition and before the rebuild, as these are the answers that both the
    // rebuild and the compaction have to preserve.
    const std::vector<varnu::lorvi::SearchResults> before = answers_now(*index);

    uint64_t filed = 0;
    ASSERT_EQ(varnu::lorvi::rebuildIndex(*index, &filed), LORVI_OK) << index->errorMessage();
    // The 31 documents of the stored index and the one just added.
    EXPECT_EQ(filed, 32u);
    {
        SCOPED_TRACE("after the rebuild");
        expect_same_answers(*index, before);
        // Checks the plain lookup besides the ranked searches, since its order follows the
        // indexing: a rebuild that filed the documents in another sequence would show here.
        EXPECT_EQ(reliability::search(*index, "etxe"), with_added);
    }
    expect_sound();

    varnu::lorvi::CompactReport report{};
    ASSERT_EQ(varnu::lorvi::compactIndex(*index, &report), LORVI_OK) << index->errorMessage();
    {
        SCOPED_TRACE("after the compaction");
        // Compared with the same snapshot as after the rebuild and not with a newer one, so small
        // drifts of the two steps cannot add up unnoticed.
        expect_same_answers(*index, before);
    }
    varnu::lorvi::IndexStats stats{};
    ASSERT_EQ(varnu::lorvi::indexStats(*index, &stats), LORVI_OK);
    EXPECT_EQ(stats.documents, 32u);
    // The stored index has a removed document and a replaced text in its past, so zero here and
    // for the stale links means that nothing of the kind is still counted after the rebuild and
    // the compaction.
    EXPECT_EQ(stats.removed_identifiers, 0u);
    EXPECT_EQ(stats.stale_lemma_links, 0u);
    expect_sound();

    // Takes the store back to its original 31 documents. The written table applies again, scores
    // included, so nothing the added document contributed to the ranking may remain.
    ASSERT_EQ(index->remove(added), LORVI_OK);
    {
        SCOPED_TRACE("with the added document removed");
        expect_written_answers(*index);
    }
    // Closed in a step of its own: in a single reset(createInstance(...)) the new instance would
    // be created before the old one is destroyed, and two would have the directory open at once.
    index.reset();
    index.reset(Lorvi::createInstance(directory_.c_str()));
    ASSERT_EQ(index->error(), 0);
    {
        SCOPED_TRACE("opened again");
        // Repeats the table on a new instance, so the answers must come from what was stored on
        // disk and not from anything the previous instance held in memory.
        expect_written_answers(*index);
    }
    index.reset();
    expect_sound();
}

} // namespace
