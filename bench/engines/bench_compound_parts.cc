/* bench_compound_parts.cc: whether a bare part of a hyphenated compound finds
 * the pages that hold the compound, over an index of a corpus and the same
 * corpus read again with the library's word rule.
 *   bench_compound_parts INDEX_DIR LIST [QUERY...]
 * For every compound of the corpus and each of its parts, the part alone is
 * asked and the compound's pages are looked for among the results. Prints the
 * share found ("pairs" are part and page), the pairs missed (at most 20), and
 * the number of results of each QUERY. */
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <varnu/lorvi.h>

#include "bench_corpus.h"
#include "text/articledb_util.h"

namespace {

using varnu::lorvi::Lorvi;
using varnu::lorvi::ResultIterator;

std::set<std::string> ask(Lorvi& index, const std::string& query) {
    std::unique_ptr<ResultIterator> results(index.lookup(query.c_str()));
    if (!results) bench_corpus_fail("lookup returned no iterator");
    if (results->status() != 0) bench_corpus_fail("query '" + query + "': " + results->errorMessage());
    std::set<std::string> urls;
    while (const char* url = results->next()) urls.emplace(url);
    return urls;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_compound_parts INDEX_DIR LIST [QUERY...]\n");
        return 2;
    }
    const std::vector<BenchDocument> documents = bench_corpus_load(argv[2]);
    std::unique_ptr<Lorvi> index(Lorvi::createInstance(argv[1]));
    if (!index || index->error() != 0) bench_corpus_fail(std::string("cannot open the index in ") + argv[1]);

    // Each compound as written, with the pages that hold it.
    std::map<std::string, std::set<std::string>> compounds;
    for (const BenchDocument& document : documents) {
        articledb_util_word_source* source =
            articledb_util_word_source_new(document.text.data(), static_cast<gint32>(document.text.size()));
        const char* word = nullptr;
        gint32 length = 0;
        while (articledb_util_next_word(source, &word, &length) == 1) {
            const std::string form(word, static_cast<size_t>(length));
            if (form.find('-') != std::string::npos) compounds[form].insert(document.url);
        }
        articledb_util_word_source_free(source);
    }

    std::map<std::string, std::set<std::string>> answers;  // per part
    size_t pairs = 0, found = 0, missed_shown = 0;
    for (const auto& [compound, pages] : compounds) {
        for (size_t start = 0; start <= compound.size();) {
            size_t stop = compound.find('-', start);
            if (stop == std::string::npos) stop = compound.size();
            const std::string part = compound.substr(start, stop - start);
            start = stop + 1;
            if (part.empty()) continue;
            auto answer = answers.find(part);
            if (answer == answers.end()) answer = answers.emplace(part, ask(*index, part)).first;
            for (const std::string& page : pages) {
                ++pairs;
                if (answer->second.count(page) != 0) {
                    ++found;
                } else if (missed_shown++ < 20) {
                    std::printf("missed\t%s\t%s\t%s\n", part.c_str(), compound.c_str(), page.c_str());
                }
            }
        }
    }
    std::printf("compounds=%zu parts_asked=%zu pairs=%zu found=%zu share=%.4f\n", compounds.size(), answers.size(),
                pairs, found, pairs == 0 ? 0.0 : double(found) / double(pairs));
    for (int i = 3; i < argc; i++) std::printf("hits\t%s\t%zu\n", argv[i], ask(*index, argv[i]).size());
    return 0;
}
