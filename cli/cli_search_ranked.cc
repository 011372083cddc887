/* cli_search_ranked.cc: the ranked form of `lorvi search`: one page of the
 * matches by relevance or newest first, with their count, titles, dates and
 * snippets, as lines or as JSON (varnu/search.h). */
#include "cli.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

// Returns the text with its surrounding quotes, ready to stand as a JSON value. The loop variable
// must stay unsigned: with a signed char, the bytes of a UTF-8 letter would be negative, pass the
// test for control characters and be escaped wrongly. As it is, bytes from 0x80 up are copied
// unchanged.
std::string cli_json_text(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// The result is in UTC whatever the local time zone: 0 gives 1970-01-01T00:00:00Z. A value whose
// year gmtime_r cannot represent comes back as the plain decimal number, so callers get text in
// either case.
std::string cli_iso_date(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm parts;
    char text[40];
    if (gmtime_r(&t, &parts) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0)
        return std::to_string(seconds);
    return text;
}

namespace {

// Writes the object piece by piece instead of building it in memory. The strings from
// cli_json_text are temporaries that live until the end of their printf statement, so their
// c_str() pointers must not be kept beyond it.
void print_json(const varnu::lorvi::SearchResults& results, const CliSearchOptions& options) {
    std::printf("{\"total\": %" PRIu64 ", \"unranked\": %" PRIu64 ", \"reading\": %s, \"hits\": [", results.total,
                results.unranked, cli_json_text(results.reading).c_str());
    for (size_t i = 0; i < results.hits.size(); ++i) {
        const varnu::lorvi::SearchHit& hit = results.hits[i];
        // The comma goes before each hit but the first, which avoids a trailing one. A date is a
        // quoted string, or a bare null for an undated hit, so the reader can tell the two apart.
        std::printf("%s\n  {\"url\": %s, \"title\": %s, \"source\": %s, \"score\": %.6f, \"date\": %s",
                    i == 0 ? "" : ",", cli_json_text(hit.url).c_str(), cli_json_text(hit.title).c_str(),
                    cli_json_text(hit.source).c_str(), hit.score,
                    hit.has_date ? cli_json_text(cli_iso_date(hit.date)).c_str() : "null");
        // The hit's brace is still open here, so these fields join the same object; it is closed
        // after this block.
        if (options.snippets) {
            std::printf(", \"snippet\": %s, \"marks\": [", cli_json_text(hit.snippet).c_str());
            // Each mark becomes a pair of begin and end, so two marks could read [[0, 4], [10,
            // 15]].
            for (size_t m = 0; m < hit.marks.size(); ++m)
                std::printf("%s[%zu, %zu]", m == 0 ? "" : ", ", hit.marks[m].begin, hit.marks[m].end);
            std::printf("], \"snippet_html\": %s", cli_json_text(hit.snippet_html).c_str());
        }
        std::printf("}");
    }
    // Without hits the list closes on the same line, as "hits": [].
    std::printf("%s]}\n", results.hits.empty() ? "" : "\n");
}

void print_lines(const varnu::lorvi::SearchResults& results, const CliSearchOptions& options) {
    for (const varnu::lorvi::SearchHit& hit : results.hits) {
        std::printf("%s", hit.url.c_str());
        // Only --ranked, --newest and --order ask for these tab-separated columns; with --limit
        // alone a line holds just the URL, as in the plain form. An undated hit shows "-", which
        // keeps the title in the fourth column.
        if (options.details) {
            std::printf("\t%.4f\t%s\t%s", hit.score, hit.has_date ? cli_iso_date(hit.date).c_str() : "-",
                        hit.title.c_str());
        }
        std::printf("\n");
        // Indented by four spaces to set it apart from the URL lines; a hit with no marked text
        // gets no second line.
        if (options.snippets && !hit.snippet_marked.empty()) std::printf("    %s\n", hit.snippet_marked.c_str());
    }
}

} // namespace

int cli_search_ranked(varnu::lorvi::Lorvi& index, const std::string& query, const CliSearchOptions& options) {
    varnu::lorvi::SearchOptions asked;
    asked.limit = options.limit;
    asked.offset = options.offset;
    asked.order = options.order;
    asked.snippets = options.snippets;
    asked.has_date_from = options.has_from;
    asked.date_from = options.from;
    asked.has_date_to = options.has_to;
    asked.date_to = options.to;
    asked.strict = options.strict;
    // Comes after the copy above so that it overrides --limit: only the total is printed, so no
    // hits need to be fetched.
    if (options.count_only) asked.limit = 0;
    varnu::lorvi::SearchResults results;
    const int code = varnu::lorvi::search(index, query.c_str(), asked, &results);
    // The message is read from the index, not from results. Errors other than a syntax error, such
    // as a query past the bounds, share the second wording.
    if (code != LORVI_OK) {
        std::fprintf(stderr, "lorvi: %s: %s\n",
                     code == LORVI_ERROR_QUERY_SYNTAX ? "malformed query" : "query not answered",
                     index.errorMessage());
        return CLI_EXIT_USAGE;
    }
    // Goes to stderr so that the lines or JSON on stdout stay parseable; the JSON form also
    // carries the number as "unranked".
    if (results.unranked > 0 && !options.count_only) {
        std::fprintf(stderr,
                     "lorvi: note: %" PRIu64 " matching documents have no ranking data (indexed by an older "
                     "version); run 'lorvi rebuild' to rank them\n",
                     results.unranked);
    }
    // The combination is tested before either option alone; otherwise --json --count would print
    // the full object with an empty hit list.
    if (options.json && options.count_only) {
        std::printf("{\"total\": %" PRIu64 "}\n", results.total);
    } else if (options.json) {
        print_json(results, options);
    } else if (options.count_only) {
        std::printf("%" PRIu64 "\n", results.total);
    } else {
        print_lines(results, options);
    }
    // The printf calls above are not checked one by one, since the stream's error flag keeps an
    // earlier failure until this point.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "lorvi: writing the results failed: %s\n", std::strerror(errno));
        return CLI_EXIT_SOME_FAILED;
    }
    return CLI_EXIT_OK;
}

// Returns an empty string when the option was taken, "unknown" when it is none of these, with
// *index and *options left as they were, and otherwise an error message. After an option with a
// value, *index stands on that value.
std::string cli_search_ranked_option(int argc, char** argv, int* index, CliSearchOptions* options) {
    const std::string argument = argv[*index];
    auto value = [&](std::string* out) -> bool {
        // The next argument is taken whatever it looks like: in "--limit --json" the limit is
        // "--json", which number then refuses.
        if (*index + 1 >= argc) return false;
        *out = argv[++*index];
        return true;
    };
    auto number = [&](size_t* out) -> std::string {
        std::string text;
        if (!value(&text)) return "option '" + argument + "' needs a number";
        char* end = nullptr;
        // strtoull sets errno on overflow but does not clear it on success, so an old error would
        // otherwise refuse a good number.
        errno = 0;
        const unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
        // Each test covers a case strtoull lets through: an empty text converts to 0, "-1" wraps
        // to a huge value, and "5x" stops at the x.
        if (text.empty() || text[0] == '-' || errno != 0 || *end != '\0')
            return "option '" + argument + "' needs a number, not '" + text + "'";
        *out = static_cast<size_t>(parsed);
        return "";
    };
    // The flag is set only after the date has parsed. It is kept apart from the value because 0 is
    // itself a valid date, the start of 1970.
    auto date = [&](bool* has, int64_t* out) -> std::string {
        std::string text;
        if (!value(&text)) return "option '" + argument + "' needs a date";
        if (!varnu::lorvi::parseDate(text.c_str(), out))
            return "option '" + argument + "' needs a date (ISO 8601 such as 2024-05-17, or Unix seconds), not '" +
                   text + "'";
        *has = true;
        return "";
    };
    std::string problem;
    if (argument == "--strict") {
        // Returns before ranked is set below, so --strict alone keeps the plain list of URLs.
        options->strict = true;
        return ""; /* a way of reading, not of answering: the plain form keeps it */
    } else if (argument == "--ranked") {
        options->details = true;
    } else if (argument == "--newest") {
        // --order writes the same field, so the later of the two on the command line wins.
        options->order = varnu::lorvi::SearchOrder::NEWEST;
        options->details = true;
    } else if (argument == "--order") {
        std::string name;
        if (!value(&name)) return "option '--order' needs relevance, newest or indexed";
        if (!varnu::lorvi::searchOrderFromName(name.c_str(), &options->order))
            return std::string("option '--order': ") + varnu::lorvi::searchOrderNames() + ", not '" + name + "'";
        options->details = true;
    } else if (argument == "--limit") {
        problem = number(&options->limit);
    } else if (argument == "--offset") {
        problem = number(&options->offset);
    } else if (argument == "--count") {
        options->count_only = true;
    } else if (argument == "--snippets") {
        options->snippets = true;
    } else if (argument == "--json") {
        options->json = true;
    } else if (argument == "--from") {
        problem = date(&options->has_from, &options->from);
    } else if (argument == "--to") {
        problem = date(&options->has_to, &options->to);
    } else {
        return "unknown";
    }
    // Also set when problem holds an error, which does no harm because the caller returns that
    // message instead of searching.
    options->ranked = true;
    return problem;
}
