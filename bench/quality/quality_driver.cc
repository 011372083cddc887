/* quality_driver.cc: indexes documents and answers queries through the
 * library's public interface, for the search-quality benchmark.
 *   quality_driver INDEX_DIR DOCUMENTS QUERIES
 * DOCUMENTS holds one document a line, "URL<TAB>text"; each is indexed as
 * text/plain into a fresh index in INDEX_DIR. QUERIES holds one query a line;
 * for each, one output line lists the URLs found, separated by spaces. */
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <varnu/lorvi.h>

namespace {

int fail(const std::string& message) {
    std::fprintf(stderr, "quality_driver: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: quality_driver INDEX_DIR DOCUMENTS QUERIES\n");
        return 2;
    }
    const std::string directory = argv[1];
    std::ifstream documents(argv[2]), queries(argv[3]);
    if (!documents) return fail(std::string("cannot read ") + argv[2]);
    if (!queries) return fail(std::string("cannot read ") + argv[3]);
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
    std::unique_ptr<varnu::lorvi::Lorvi> index(varnu::lorvi::Lorvi::createInstance(directory.c_str()));
    if (!index || index->error() != 0) return fail("cannot open an index in " + directory);

    long indexed = 0;
    for (std::string line; std::getline(documents, line);) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        const std::string url = line.substr(0, tab), text = line.substr(tab + 1);
        if (index->index(url.c_str(), text.c_str(), "text/plain") != 0) return fail("cannot index " + url);
        indexed++;
    }
    for (std::string query; std::getline(queries, query);) {
        std::unique_ptr<varnu::lorvi::ResultIterator> results(index->lookup(query.c_str()));
        if (!results) return fail("lookup returned no iterator");
        std::string line;
        while (const char* url = results->next()) {
            if (!line.empty()) line += ' ';
            line += url;
        }
        std::printf("%s\n", line.c_str());
    }
    std::fprintf(stderr, "quality_driver: %ld documents indexed\n", indexed);
    return 0;
}
