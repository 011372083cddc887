/* bench_xapian.cc: the Xapian reference: the same documents indexed with a
 * TermGenerator and the Snowball Basque stemmer, and the same queries parsed
 * with that stemmer, every word required.
 *   bench_xapian index LIST DB_DIR
 *   bench_xapian add-each LIST DB_DIR [SECONDS]
 *                                      (each document added and committed on its own, on top of the
 *                                       database already in DB_DIR, stopping once SECONDS have
 *                                       passed; as xapian-each)
 *   bench_xapian query DB_DIR QUERIES ROUNDS [bool|bm25|top10]
 *   bench_xapian known DB_DIR LIST KNOWN_ITEMS  (MRR@10 of known-item queries, BM25)
 *   bench_xapian index-titled LIST PAGE_TITLES DB_DIR  (titles weighted as Omega weights them)
 *   bench_xapian titles DB_DIR LIST TITLES      (each page title as a query, BM25)
 *   bench_xapian phrase DB_DIR QUERIES ROUNDS   (boolean; a quoted query is a phrase)
 *   bench_xapian top10-after-write DB_DIR QUERIES LIST
 *                                               (before each top-ten query, one document of LIST is
 *                                                added and committed)
 * ROUNDS 0 times one cold pass: each query once, right after opening.
 * A document replaces an earlier one with the same URL (a unique "Q" term), as
 * the library does. "bool" answers unranked in document order, the library's
 * own result order; "bm25" ranks the results, Xapian's default; "top10" asks
 * BM25 for the ten best only (get_mset(0, 10)), as a ranked search page does. */
#include <fstream>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <xapian.h>

#include "bench_corpus.h"

namespace {

/* PAGE_TITLES holds "N<TAB>TITLE", N the line of the list. */
std::map<long, std::string> read_page_titles(const std::string& page_titles) {
    std::map<long, std::string> title_of;
    std::ifstream in(page_titles);
    std::string line;
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        if (tab != std::string::npos) title_of[std::atol(line.c_str())] = line.substr(tab + 1);
    }
    return title_of;
}

/* Files doc under url, replacing an earlier document with the same URL. */
void replace_document(Xapian::WritableDatabase& db, Xapian::Document& doc, const std::string& url) {
    doc.set_data(url);
    const std::string id_term = "Q" + url;
    doc.add_boolean_term(id_term);
    db.replace_document(id_term, doc);
}

/* With page titles, the titles are indexed as Omega's indexer does by
 * default: the title's terms with a wdf increment of 5, the rest of the
 * text (the corpus's text files begin with the title) with 1. */
int run_index(const std::string& list, const std::string& directory, const std::string& page_titles = "") {
    const std::vector<BenchDocument> documents = bench_corpus_load(list);
    const std::map<long, std::string> title_of =
        page_titles.empty() ? std::map<long, std::string>() : read_page_titles(page_titles);
    std::filesystem::remove_all(directory);
    const double start = bench_corpus_now();
    const double cpu_start = bench_corpus_cpu_seconds();
    {
        Xapian::WritableDatabase db(directory, Xapian::DB_CREATE_OR_OVERWRITE);
        Xapian::TermGenerator terms;
        terms.set_stemmer(Xapian::Stem("basque"));
        for (size_t n = 0; n < documents.size(); ++n) {
            const BenchDocument& document = documents[n];
            Xapian::Document doc;
            terms.set_document(doc);
            const auto title = title_of.find(static_cast<long>(n));
            if (title == title_of.end()) {
                terms.index_text(document.text);
            } else {
                terms.index_text(title->second, 5);
                terms.increase_termpos(100);
                std::string body = document.text;
                const size_t at = body.find(title->second);
                if (at != std::string::npos && body.find_first_not_of(" \t\r\n") == at)
                    body.erase(0, at + title->second.size());
                terms.index_text(body);
            }
            replace_document(db, doc, document.url);
        }
        db.commit();
    }
    const double seconds = bench_corpus_now() - start;
    bench_corpus_print_index_result(page_titles.empty() ? "xapian" : "xapian-titled", documents, 0, seconds,
                                    bench_corpus_cpu_seconds() - cpu_start, directory);
    return 0;
}

/* Files each document as a host program that commits every document does:
 * replace_document() and commit() for each, on the open database. Past
 * time_limit seconds (0: none) no further document is started, and the
 * result counts the documents filed. */
int run_add_each(const std::string& list, const std::string& directory, double time_limit) {
    std::vector<BenchDocument> documents = bench_corpus_load(list);
    const double start = bench_corpus_now();
    const double cpu_start = bench_corpus_cpu_seconds();
    size_t filed = 0;
    {
        Xapian::WritableDatabase db(directory, Xapian::DB_OPEN);
        Xapian::TermGenerator terms;
        terms.set_stemmer(Xapian::Stem("basque"));
        for (; filed < documents.size(); ++filed) {
            if (time_limit > 0 && bench_corpus_now() - start > time_limit) break;
            Xapian::Document doc;
            terms.set_document(doc);
            terms.index_text(documents[filed].text);
            replace_document(db, doc, documents[filed].url);
            db.commit();
        }
    }
    const double seconds = bench_corpus_now() - start;
    documents.resize(filed);
    bench_corpus_print_index_result("xapian-each", documents, 0, seconds, bench_corpus_cpu_seconds() - cpu_start,
                                    directory);
    return 0;
}

int run_queries(const std::string& directory, const std::string& query_list, int rounds, bool ranked,
                const char* engine, Xapian::doccount wanted = 0) {
    const std::vector<std::string> queries = bench_corpus_queries(query_list);
    Xapian::Database db(directory);
    Xapian::QueryParser parser;
    parser.set_stemmer(Xapian::Stem("basque"));
    parser.set_stemming_strategy(Xapian::QueryParser::STEM_SOME);
    parser.set_default_op(Xapian::Query::OP_AND);
    parser.set_database(db);
    const Xapian::doccount all = db.get_doccount();
    bench_corpus_time_queries(engine, queries, rounds,
                              [&](const std::string& query) {
        Xapian::Enquire enquire(db);
        enquire.set_query(parser.parse_query(query));
        if (!ranked) {
            enquire.set_weighting_scheme(Xapian::BoolWeight());
            enquire.set_docid_order(Xapian::Enquire::ASCENDING);
        }
        Xapian::MSet matches = enquire.get_mset(0, wanted != 0 ? wanted : all);
        size_t found = 0;
        for (Xapian::MSetIterator it = matches.begin(); it != matches.end(); ++it) {
            // Read each URL, as the library's next() does.
            found += it.get_document().get_data().empty() ? 0 : 1;
        }
        return found;
    });
    return 0;
}

Xapian::QueryParser query_parser(const Xapian::Database& db) {
    Xapian::QueryParser parser;
    parser.set_stemmer(Xapian::Stem("basque"));
    parser.set_stemming_strategy(Xapian::QueryParser::STEM_SOME);
    parser.set_default_op(Xapian::Query::OP_AND);
    parser.set_database(db);
    return parser;
}

/* The searcher writes too, as a live site's index does: each write is
 * committed, and the query after it reads the new revision. */
int run_top10_after_write(const std::string& directory, const std::string& query_list, const std::string& list) {
    const std::vector<std::string> queries = bench_corpus_queries(query_list);
    const std::vector<BenchDocument> documents = bench_corpus_load(list);
    Xapian::WritableDatabase db(directory, Xapian::DB_OPEN);
    Xapian::QueryParser parser = query_parser(db);
    Xapian::TermGenerator terms;
    terms.set_stemmer(Xapian::Stem("basque"));
    bench_corpus_time_after_writes(
        "xapian-bm25-top10-after-write", queries,
        [&](size_t i) {
            const BenchDocument& document = documents[i % documents.size()];
            Xapian::Document doc;
            terms.set_document(doc);
            terms.index_text(document.text);
            replace_document(db, doc, document.url);
            db.commit();
        },
        [&](const std::string& query) {
            Xapian::Enquire enquire(db);
            enquire.set_query(parser.parse_query(query));
            Xapian::MSet matches = enquire.get_mset(0, 10);
            size_t found = 0;
            for (Xapian::MSetIterator it = matches.begin(); it != matches.end(); ++it)
                found += it.get_document().get_data().empty() ? 0 : 1;
            return found;
        });
    return 0;
}

int run_known(const std::string& directory, const std::string& list, const std::string& known) {
    std::map<std::string, long> line_of;
    {
        std::ifstream in(list);
        std::string path;
        for (long n = 0; std::getline(in, path); ++n) line_of[path] = n;
    }
    Xapian::Database db(directory);
    Xapian::QueryParser parser = query_parser(db);
    std::ifstream in(known);
    std::string line;
    double sum = 0;
    long count = 0, found = 0;
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        if (line.empty() || line[0] == '#' || tab == std::string::npos) continue;
        const std::string query = line.substr(0, tab);
        const long target = std::atol(line.c_str() + tab + 1);
        Xapian::Enquire enquire(db);
        enquire.set_query(parser.parse_query(query));
        Xapian::MSet matches = enquire.get_mset(0, 10);
        ++count;
        long rank = 0;
        for (Xapian::MSetIterator it = matches.begin(); it != matches.end(); ++it, ++rank) {
            auto entry = line_of.find(it.get_document().get_data());
            if (entry != line_of.end() && entry->second == target) {
                sum += 1.0 / static_cast<double>(rank + 1);
                ++found;
                break;
            }
        }
    }
    std::printf("engine=xapian-bm25 known_items=%ld found_in_top10=%ld mrr10=%.3f\n", count, found,
                count > 0 ? sum / static_cast<double>(count) : 0.0);
    return 0;
}

int run_titles(const std::string& directory, const std::string& list, const std::string& titles) {
    Xapian::Database db(directory);
    Xapian::QueryParser parser = query_parser(db);
    bench_corpus_title_queries(
        "xapian-bm25", list, titles,
        [&](const std::string& query, std::vector<std::string>* urls) {
            Xapian::Query parsed;
            try {
                parsed = parser.parse_query(query);
            } catch (const Xapian::QueryParserError&) {
                return false;
            }
            Xapian::Enquire enquire(db);
            enquire.set_query(parsed);
            Xapian::MSet matches = enquire.get_mset(0, 10);
            for (Xapian::MSetIterator it = matches.begin(); it != matches.end(); ++it)
                urls->push_back(it.get_document().get_data());
            return true;
        },
        {"Taula", "MsgBox funtzioa"});
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "index" && argc == 4) return run_index(argv[2], argv[3]);
        if (mode == "add-each" && (argc == 4 || argc == 5))
            return run_add_each(argv[2], argv[3], argc == 5 ? std::atof(argv[4]) : 0);
        if (mode == "query" && (argc == 5 || argc == 6)) {
            const std::string kind = argc == 6 ? argv[5] : "bool";
            if (kind == "top10")
                return run_queries(argv[2], argv[3], std::atoi(argv[4]), true, "xapian-bm25-top10", 10);
            const bool ranked = kind == "bm25";
            return run_queries(argv[2], argv[3], std::atoi(argv[4]), ranked, ranked ? "xapian-bm25" : "xapian");
        }
        if (mode == "top10-after-write" && argc == 5) return run_top10_after_write(argv[2], argv[3], argv[4]);
        if (mode == "known" && argc == 5) return run_known(argv[2], argv[3], argv[4]);
        if (mode == "index-titled" && argc == 5) return run_index(argv[2], argv[4], argv[3]);
        if (mode == "titles" && argc == 5) return run_titles(argv[2], argv[3], argv[4]);
        if (mode == "phrase" && argc == 5)
            return run_queries(argv[2], argv[3], std::atoi(argv[4]), false, "xapian-phrase");
    } catch (const Xapian::Error& error) {
        bench_corpus_fail("xapian: " + error.get_description());
    }
    std::fprintf(stderr, "usage: bench_xapian index LIST DB_DIR\n"
                         "       bench_xapian add-each LIST DB_DIR [SECONDS]\n"
                         "       bench_xapian query DB_DIR QUERIES ROUNDS [bool|bm25|top10]\n"
                         "       bench_xapian known DB_DIR LIST KNOWN_ITEMS\n"
                         "       bench_xapian index-titled LIST PAGE_TITLES DB_DIR\n"
                         "       bench_xapian titles DB_DIR LIST TITLES\n"
                         "       bench_xapian phrase DB_DIR QUERIES ROUNDS\n"
                         "       bench_xapian top10-after-write DB_DIR QUERIES LIST\n");
    return 2;
}
