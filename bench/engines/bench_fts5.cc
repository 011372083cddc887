/* bench_fts5.cc: the SQLite FTS5 reference: the same documents in an FTS5
 * table with the unicode61 tokenizer (case folding, no stemming), inserted in
 * one transaction, and the same queries with every word required. With a
 * tokenizer and the extension that provides it, the same over this library's
 * "basque" tokenizer (engine name fts5-basque); a document the tokenizer
 * refuses counts as failed.
 *   bench_fts5 index LIST DB_FILE [TOKENIZE EXTENSION]
 *   bench_fts5 query DB_FILE QUERIES ROUNDS [EXTENSION]
 *   bench_fts5 phrase DB_FILE QUERIES ROUNDS [EXTENSION]   (queries are FTS5 phrases as written) */
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <sqlite3.h>

#include "bench_corpus.h"

namespace {

void check(sqlite3* db, int status, const char* what) {
    if (status != SQLITE_OK && status != SQLITE_DONE && status != SQLITE_ROW) {
        bench_corpus_fail(std::string("sqlite: ") + what + ": " + sqlite3_errmsg(db));
    }
}

/* Opens the database and loads extension unless it is empty. */
sqlite3* open_db(const std::string& path, const std::string& extension) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) bench_corpus_fail("cannot open " + path);
    if (!extension.empty()) {
        char* error = nullptr;
        sqlite3_enable_load_extension(db, 1);
        if (sqlite3_load_extension(db, extension.c_str(), nullptr, &error) != SQLITE_OK) {
            bench_corpus_fail("cannot load " + extension + ": " + (error ? error : "?"));
        }
    }
    return db;
}

/* "fts5" for the reference tokenizer, "fts5-<first word>" for another. */
std::string engine_name(const std::string& tokenize) {
    return tokenize == "unicode61" ? "fts5" : "fts5-" + tokenize.substr(0, tokenize.find(' '));
}

int run_index(const std::string& list, const std::string& path, const std::string& tokenize,
              const std::string& extension) {
    const std::vector<BenchDocument> documents = bench_corpus_load(list);
    std::filesystem::remove(path);
    const double start = bench_corpus_now();
    const double cpu_start = bench_corpus_cpu_seconds();
    sqlite3* db = open_db(path, extension);
    const std::string create = "CREATE VIRTUAL TABLE docs USING fts5(url UNINDEXED, body, tokenize='" + tokenize + "')";
    check(db, sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr), "create");
    check(db, sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), "begin");
    sqlite3_stmt* insert = nullptr;
    check(db, sqlite3_prepare_v2(db, "INSERT INTO docs(url, body) VALUES (?1, ?2)", -1, &insert, nullptr), "prepare");
    size_t failed = 0;
    for (const BenchDocument& document : documents) {
        sqlite3_bind_text(insert, 1, document.url.data(), static_cast<int>(document.url.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert, 2, document.text.data(), static_cast<int>(document.text.size()), SQLITE_STATIC);
        if (sqlite3_step(insert) != SQLITE_DONE) failed++;
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit");
    sqlite3_close(db);
    const double seconds = bench_corpus_now() - start;
    bench_corpus_print_index_result(engine_name(tokenize).c_str(), documents, failed, seconds,
                                    bench_corpus_cpu_seconds() - cpu_start, path);
    return 0;
}

/* Every run of ASCII letters becomes one quoted term; FTS5 requires all. */
std::string fts5_query(const std::string& query) {
    std::string out;
    std::string word;
    for (size_t i = 0; i <= query.size(); ++i) {
        const unsigned char c = i < query.size() ? query[i] : ' ';
        if (std::isalpha(c)) {
            word += static_cast<char>(c);
        } else if (!word.empty()) {
            out += (out.empty() ? "\"" : " \"") + word + "\"";
            word.clear();
        }
    }
    return out;
}

int run_queries(const std::string& path, const std::string& query_list, int rounds, const std::string& extension,
                bool phrases) {
    const std::vector<std::string> queries = bench_corpus_queries(query_list);
    sqlite3* db = open_db(path, extension);
    const std::string engine = std::string(extension.empty() ? "fts5" : "fts5-basque") + (phrases ? "-phrase" : "");
    bench_corpus_time_queries(engine.c_str(), queries, rounds, [&](const std::string& query) {
        sqlite3_stmt* select = nullptr;
        check(db, sqlite3_prepare_v2(db, "SELECT url FROM docs WHERE docs MATCH ?1", -1, &select, nullptr),
              "prepare");
        const std::string match = phrases ? query : fts5_query(query);
        sqlite3_bind_text(select, 1, match.c_str(), -1, SQLITE_TRANSIENT);
        size_t found = 0;
        int status;
        while ((status = sqlite3_step(select)) == SQLITE_ROW) {
            found += sqlite3_column_bytes(select, 0) > 0 ? 1 : 0;
        }
        check(db, status, "select");
        sqlite3_finalize(select);
        return found;
    });
    sqlite3_close(db);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "index" && argc == 4) return run_index(argv[2], argv[3], "unicode61", "");
    if (mode == "index" && argc == 6) return run_index(argv[2], argv[3], argv[4], argv[5]);
    const bool phrases = mode == "phrase";
    if ((mode == "query" || phrases) && argc == 5) return run_queries(argv[2], argv[3], std::atoi(argv[4]), "", phrases);
    if ((mode == "query" || phrases) && argc == 6)
        return run_queries(argv[2], argv[3], std::atoi(argv[4]), argv[5], phrases);
    std::fprintf(stderr, "usage: bench_fts5 index LIST DB_FILE [TOKENIZE EXTENSION]\n"
                         "       bench_fts5 query|phrase DB_FILE QUERIES ROUNDS [EXTENSION]\n");
    return 2;
}
