/* cli_lemma.cc: `lorvi lemma TEXT...`: prints the lemma key that a query gives
 * each word of the texts, split by the index's word rule, through the public
 * lemma interface (varnu/lemma.h). */
#include "cli.h"

#include <cstdio>
#include <cstring>

#include "varnu/lemma.h"

namespace {

// Looks up lemma keys and prints them one word a line. The entry function gathers the operands,
// opens one varnu_lemma handle and feeds each text, or each line of standard input, to print_keys,
// which cuts out words and hands them to print_key. That one handle serves every lookup and is
// closed only after the last. A false result from either helper ends the remaining work and
// decides the exit code.
const char kLemmaHelp[] =
    "Usage: lorvi lemma TEXT...\n"
    "\n"
    "Splits each TEXT into words as queries and documents are split, and prints,\n"
    "for each word, the word and the lemma key that a query for it asks for,\n"
    "separated by a tab, one word a line. Two words with the same key find the\n"
    "same documents. Words are runs of letters (the letters of every script,\n"
    "accents included, and the digits) with single inner hyphens and points,\n"
    "and commas between digits: 'Dvořák', '7.4', '3,5', 'Node.js'. A compound\n"
    "is keyed as a whole; the index also files it under each part's key, and a\n"
    "word with accents under the key of the word without them. A word that the\n"
    "Basque analyser does not know is keyed by its guessed stem when it ends in a\n"
    "Basque inflection, else by itself in lower case. A TEXT of '-' reads texts\n"
    "from standard input, one a line.\n"
    "\n"
    "  -h, --help    show this help\n"
    "\n"
    "Exit status: 0 every word was looked up; 1 the output could not be\n"
    "written; 2 bad usage, or the transducer could not be loaded.\n"
    "\n"
    "Examples:\n"
    "  lorvi lemma etxean etxera etxeko\n"
    "  lorvi lemma 'etxean gaude'\n"
    "  printf 'mendian\\nmendira\\n' | lorvi lemma -\n";

/* Prints "WORD<TAB>KEY"; false when the lookup or the output failed. */
bool print_key(varnu_lemma* lemma, const std::string& word) {
    char* key = nullptr;
    size_t key_length = 0;
    const int status = varnu_lemma_key(lemma, word.data(), word.size(), &key, &key_length, nullptr);
    if (status != VARNU_LEMMA_OK) {
        std::fprintf(stderr, "lorvi: no key for '%s': %s\n", word.c_str(), varnu_lemma_status_text(status));
        return false;
    }
    // The key is read by printf before it is released, so the result is kept in ok and returned
    // only after varnu_lemma_free.
    const bool ok = std::printf("%s\t%s\n", word.c_str(), key) >= 0;
    varnu_lemma_free(key);
    return ok;
}

/* Prints "WORD<TAB>KEY" for every word of text; false when a lookup or the
 * output failed. */
bool print_keys(varnu_lemma* lemma, const std::string& text) {
    size_t offset = 0, start = 0, end = 0;
    bool ok = true;
    // ok is tested first, so no further word is cut after a failure. offset carries the position
    // from call to call and must not be reset inside the loop. The word is the half-open byte
    // range from start to end: 7 and 12 give substr(7, 5). A text without words prints nothing and
    // counts as success.
    while (ok && varnu_lemma_next_word(text.data(), text.size(), &offset, &start, &end) == 1)
        ok = print_key(lemma, text.substr(start, end - start));
    return ok;
}

} // namespace

int cli_lemma_main(int argc, char** argv) {
    std::vector<std::string> words;
    const int parsed = cli_parse_arguments(argc, argv, kLemmaHelp, &words, nullptr);
    if (parsed >= 0) return parsed;
    if (words.empty()) return cli_usage_error("lemma", "missing TEXT");
    for (const std::string& word : words) {
        // Checked before the handle is opened, so this return has nothing to close. The limit is
        // 2147483647 bytes.
        if (word.size() > 0x7FFFFFFF) return cli_usage_error("lemma", "a TEXT is too long");
    }

    varnu_lemma* lemmatizer = nullptr;
    const int opened = varnu_lemma_open(&lemmatizer);
    if (opened != VARNU_LEMMA_OK) {
        std::fprintf(stderr, "lorvi: %s\n", varnu_lemma_status_text(opened));
        return CLI_EXIT_USAGE;
    }
    bool ok = true;
    for (const std::string& word : words) {
        if (word == "-") {
            std::vector<std::string> lines;
            cli_read_stdin_lines(&lines); // empty after the first '-'
            // Once ok is false, the && skips print_keys for the lines and operands that remain,
            // but the loops still run out and reach the close below.
            for (const std::string& line : lines) ok = ok && print_keys(lemmatizer, line);
        } else {
            ok = ok && print_keys(lemmatizer, word);
        }
    }
    varnu_lemma_close(lemmatizer);
    // The flush stands first so that keys already buffered go out even when a lookup failed. It is
    // also needed for the result: printf may succeed by only filling the buffer, and a full disk
    // then shows up here.
    if (std::fflush(stdout) != 0 || !ok) {
        std::fprintf(stderr, "lorvi: writing the keys failed: %s\n", std::strerror(errno));
        return CLI_EXIT_SOME_FAILED;
    }
    return CLI_EXIT_OK;
}
