/* cli_lemma.cc: `lorvi lemma WORD...`: prints the lemma key under which the
 * index files each word. Keys are not part of the public interface, so this
 * subcommand calls the core's lemmatizer directly, over the transducer image
 * that the library carries (written to a temporary file that is removed again
 * before the first lookup). */
#include "cli.h"

#include <cstdio>
#include <cstring>
#include <glib.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include "lemmatizer.h"

namespace {

const char kLemmaHelp[] =
    "Usage: lorvi lemma WORD...\n"
    "\n"
    "Prints, for each WORD, the word and the lemma key under which the index\n"
    "files it, separated by a tab, one word a line. Two words with the same key\n"
    "find the same documents. A word that the Basque analyser does not know is\n"
    "keyed by its guessed stem when it ends in a Basque inflection, else by\n"
    "itself with its ASCII letters in lower case. A WORD of '-' reads words from\n"
    "standard input, one a line.\n"
    "\n"
    "  -h, --help    show this help\n"
    "\n"
    "Exit status: 0 every word was looked up; 1 the output could not be\n"
    "written; 2 bad usage, or the transducer could not be loaded.\n"
    "\n"
    "Examples:\n"
    "  lorvi lemma etxean etxera etxeko\n"
    "  printf 'mendian\\nmendira\\n' | lorvi lemma -\n";

/* Writes the embedded transducer image to a fresh temporary file, loads it
 * and removes the file. Null, with a message printed, on any failure. */
Lemmatizer* load_embedded_lemmatizer() {
    gchar* path = g_build_filename(g_get_tmp_dir(), "lorvi_cli_XXXXXX", nullptr);
    const int fd = g_mkstemp(path);
    if (fd < 0) {
        std::fprintf(stderr, "lorvi: cannot create a temporary file in '%s' for the transducer: %s\n",
                     g_get_tmp_dir(), std::strerror(errno));
        g_free(path);
        return nullptr;
    }
    const unsigned char* bytes = lemmatizer_transducer_image;
    unsigned long left = lemmatizer_transducer_image_length;
    bool written = true;
    while (left > 0) {
        const ssize_t put = write(fd, bytes, left);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            written = false;
            break;
        }
        bytes += put;
        left -= static_cast<unsigned long>(put);
    }
    if (close(fd) != 0) written = false;
    Lemmatizer* lemmatizer = written ? lemmatizer_create(path) : nullptr;
    g_remove(path);
    if (!written) {
        std::fprintf(stderr, "lorvi: cannot write the transducer to a temporary file in '%s'\n",
                     g_get_tmp_dir());
    } else if (!lemmatizer) {
        std::fprintf(stderr, "lorvi: the embedded transducer could not be loaded\n");
    }
    g_free(path);
    return lemmatizer;
}

/* Prints "WORD<TAB>KEY"; false when the output failed. */
bool print_key(Lemmatizer* lemmatizer, const std::string& word) {
    GList* lemmas = lemmatizer_lemmas(lemmatizer, word.data(), static_cast<int>(word.size()));
    const char* key = lemmas ? static_cast<const char*>(lemmas->data) : word.c_str();
    const bool ok = std::printf("%s\t%s\n", word.c_str(), key) >= 0;
    lemmatizer_free_lemmas(lemmas);
    return ok;
}

} // namespace

int cli_lemma_main(int argc, char** argv) {
    std::vector<std::string> words;
    const int parsed = cli_parse_arguments(argc, argv, kLemmaHelp, &words, nullptr);
    if (parsed >= 0) return parsed;
    if (words.empty()) return cli_usage_error("lemma", "missing WORD");
    for (const std::string& word : words) {
        if (word.size() > 0x7FFFFFFF) return cli_usage_error("lemma", "a WORD is too long");
    }

    Lemmatizer* lemmatizer = load_embedded_lemmatizer();
    if (!lemmatizer) return CLI_EXIT_USAGE;
    bool ok = true;
    for (const std::string& word : words) {
        if (word == "-") {
            std::vector<std::string> lines;
            cli_read_stdin_lines(&lines); // empty after the first '-'
            for (const std::string& line : lines) ok = ok && print_key(lemmatizer, line);
        } else {
            ok = ok && print_key(lemmatizer, word);
        }
    }
    lemmatizer_free(lemmatizer);
    if (std::fflush(stdout) != 0 || !ok) {
        std::fprintf(stderr, "lorvi: writing the keys failed: %s\n", std::strerror(errno));
        return CLI_EXIT_SOME_FAILED;
    }
    return CLI_EXIT_OK;
}
