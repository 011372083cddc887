/* lorvi_fts5.cc: the SQLite loadable extension lorvi_fts5. It registers the
 * FTS5 tokenizer "basque", which splits text by the index's word rule and
 * emits each word's lemma key as the token, with the word's byte offsets, and
 * in documents every other key the index files the word under (its compound
 * parts', its guessed stems', the keys of its form without accents) as
 * tokens at the same place, so that a table finds the rows the library finds:
 *   CREATE VIRTUAL TABLE t USING fts5(body, tokenize='basque [html] [unknown lower|keep]');
 * Keys come from the public lemma interface, linked in statically, so they
 * equal the library's keys byte for byte. It also stands in for snippet(), so
 * that the snippets of HTML pages are text (lorvi_fts5_snippet.cc). */
#include <sqlite3ext.h>
SQLITE_EXTENSION_INIT1

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "lorvi_fts5_html.h"
#include "lorvi_fts5_snippet.h"
#include "varnu/lemma.h"

namespace {

/* ---- The lemmatizer shared by every connection of the process ----
 * Loading the transducer takes time and memory, so connections share one
 * lemmatizer (its calls are serialised inside); the last connection to let go
 * of it closes it. */

std::mutex shared_lock;
varnu_lemma* shared_lemma = nullptr;
size_t shared_users = 0;

/* A reference on the shared lemmatizer, or a lemma result code. */
int lorvi_fts5_acquire(varnu_lemma** out) {
    std::lock_guard<std::mutex> guard(shared_lock);
    if (shared_lemma == nullptr) {
        const int status = varnu_lemma_open(&shared_lemma);
        if (status != VARNU_LEMMA_OK) return status;
    }
    shared_users++;
    *out = shared_lemma;
    return VARNU_LEMMA_OK;
}

void lorvi_fts5_release(void*) {
    std::lock_guard<std::mutex> guard(shared_lock);
    if (shared_users > 0 && --shared_users == 0) {
        varnu_lemma_close(shared_lemma);
        shared_lemma = nullptr;
    }
}

/* ---- The tokenizer ---- */

enum class UnknownCase { kKeep, kLower };

/* One tokenizer instance, per FTS5 table and connection. A connection never
 * runs two statements at once, so an instance is never used concurrently. */
struct LorviFts5Tokenizer {
    varnu_lemma* lemma = nullptr;  /* borrowed: the connection holds the reference */
    bool html = false;             /* documents are HTML; queries are always plain text */
    UnknownCase unknown = UnknownCase::kKeep;
    /* The tokens of recent words of up to kTokenCacheWord bytes, the
     * query's first: a text repeats its words, and a lemma lookup costs far
     * more than a hash lookup. Emptied when full, so its memory stays
     * bounded. */
    std::unordered_map<std::string, std::vector<std::string>> tokens;
};

constexpr size_t kTokenCacheLimit = 1 << 16;
constexpr size_t kTokenCacheWord = 64;

int lorvi_fts5_create(void* context, const char** args, int arg_count, Fts5Tokenizer** out) {
    *out = nullptr;
    auto* tokenizer = new (std::nothrow) LorviFts5Tokenizer;
    if (tokenizer == nullptr) return SQLITE_NOMEM;
    tokenizer->lemma = static_cast<varnu_lemma*>(context);
    /* FTS5 cannot parse a bare "unknown=lower", so the option is taken both
     * as FTS5's usual name-value pair (unknown lower) and as one quoted
     * argument ('unknown=lower'). */
    bool valid = true;
    for (int i = 0; i < arg_count && valid; i++) {
        const char* value = nullptr;
        if (std::strcmp(args[i], "html") == 0) {
            tokenizer->html = true;
            continue;
        }
        if (std::strncmp(args[i], "unknown=", 8) == 0) {
            value = args[i] + 8;
        } else if (std::strcmp(args[i], "unknown") == 0 && i + 1 < arg_count) {
            value = args[++i];
        }
        if (value != nullptr && std::strcmp(value, "lower") == 0) {
            tokenizer->unknown = UnknownCase::kLower;
        } else if (value != nullptr && std::strcmp(value, "keep") == 0) {
            tokenizer->unknown = UnknownCase::kKeep;
        } else {
            valid = false;
        }
    }
    if (!valid) {
        delete tokenizer;
        return SQLITE_ERROR;
    }
    *out = reinterpret_cast<Fts5Tokenizer*>(tokenizer);
    return SQLITE_OK;
}

void lorvi_fts5_delete(Fts5Tokenizer* tokenizer) {
    delete reinterpret_cast<LorviFts5Tokenizer*>(tokenizer);
}

bool has_ascii_upper(const char* text, size_t length) {
    for (size_t i = 0; i < length; i++) {
        if (text[i] >= 'A' && text[i] <= 'Z') return true;
    }
    return false;
}

typedef int (*TokenCallback)(void*, int, const char*, int, int, int);

/* The token of the length bytes at word into *token: its key, lower-cased
 * under unknown=lower when the analyser does not know the word. A lemma
 * result code. */
int token_of(const LorviFts5Tokenizer* tokenizer, const char* word, size_t length, std::string* token) {
    char* key = nullptr;
    size_t key_length = 0;
    int status = varnu_lemma_key(tokenizer->lemma, word, length, &key, &key_length, nullptr);
    if (status != VARNU_LEMMA_OK) return status;
    token->assign(key, key_length);
    varnu_lemma_free(key);
    /* Only a key with capitals can differ under unknown=lower, so only then
     * is the second lookup that tells known from unknown worth its cost. */
    if (tokenizer->unknown == UnknownCase::kLower && has_ascii_upper(token->data(), token->size())) {
        int known = 1;
        status = varnu_lemma_key(tokenizer->lemma, word, length, &key, &key_length, &known);
        if (status != VARNU_LEMMA_OK) return status;
        varnu_lemma_free(key);
        if (!known) {
            for (char& c : *token) {
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            }
        }
    }
    return VARNU_LEMMA_OK;
}

/* The tokens of the length bytes at word into *tokens: token_of's first,
 * then every other key the index files the word under. A lemma result code. */
int tokens_of(const LorviFts5Tokenizer* tokenizer, const char* word, size_t length,
              std::vector<std::string>* tokens) {
    tokens->assign(1, std::string());
    int status = token_of(tokenizer, word, length, &tokens->front());
    if (status != VARNU_LEMMA_OK) return status;
    return varnu_lemma_index_keys(
        tokenizer->lemma, word, length,
        [](void* context, const char* key, size_t key_length) {
            auto* out = static_cast<std::vector<std::string>*>(context);
            for (const std::string& held : *out)
                if (held.size() == key_length && std::memcmp(held.data(), key, key_length) == 0) return 0;
            out->emplace_back(key, key_length);
            return 0;
        },
        tokens);
}

/* Emits the tokens of the word of length bytes at word with the offsets
 * [start, end): only the first for a query, which asks for one key a word,
 * all of them for a document, the later ones at the first one's place.
 * Throws std::bad_alloc when memory runs out. */
int emit_word(LorviFts5Tokenizer* tokenizer, void* context, TokenCallback token, const char* word,
              size_t length, size_t start, size_t end, bool query) {
    std::vector<std::string> computed;
    const std::vector<std::string>* values = &computed;
    if (length > kTokenCacheWord) {
        if (tokens_of(tokenizer, word, length, &computed) != VARNU_LEMMA_OK) return SQLITE_NOMEM;
    } else {
        std::string form(word, length);
        auto cached = tokenizer->tokens.find(form);
        if (cached == tokenizer->tokens.end()) {
            if (tokens_of(tokenizer, word, length, &computed) != VARNU_LEMMA_OK) return SQLITE_NOMEM;
            if (tokenizer->tokens.size() >= kTokenCacheLimit) tokenizer->tokens.clear();
            values = &tokenizer->tokens.emplace(std::move(form), std::move(computed)).first->second;
        } else {
            values = &cached->second;
        }
    }
    const size_t count = query ? 1 : values->size();
    for (size_t i = 0; i < count; i++) {
        const std::string& value = (*values)[i];
        const int status = token(context, i == 0 ? 0 : FTS5_TOKEN_COLOCATED, value.data(),
                                 static_cast<int>(value.size()), static_cast<int>(start), static_cast<int>(end));
        if (status != SQLITE_OK) return status;
    }
    return SQLITE_OK;
}

int tokenize_plain(LorviFts5Tokenizer* tokenizer, void* context, const char* text, int length,
                   TokenCallback token, bool query) {
    size_t offset = 0, start = 0, end = 0;
    while (varnu_lemma_next_word(text, static_cast<size_t>(length), &offset, &start, &end) == 1) {
        const int status = emit_word(tokenizer, context, token, text + start, end - start, start, end, query);
        if (status != SQLITE_OK) return status;
    }
    return SQLITE_OK;
}

/* The words of the text the library extracts from the HTML document, with
 * their offsets in the document. A document the extraction refuses is an
 * error, as the library refuses it too. */
int tokenize_html(LorviFts5Tokenizer* tokenizer, void* context, const char* html, int length,
                  TokenCallback token) {
    char* text = nullptr;
    size_t text_length = 0;
    const int extracted = varnu_lemma_html_text(html, static_cast<size_t>(length), &text, &text_length);
    if (extracted == VARNU_LEMMA_NO_MEMORY) return SQLITE_NOMEM;
    if (extracted != VARNU_LEMMA_OK) return SQLITE_ERROR;
    const std::unique_ptr<char, decltype(&varnu_lemma_free)> owned(text, varnu_lemma_free);
    LorviFts5HtmlLocator locator(html, static_cast<size_t>(length));
    size_t offset = 0, start = 0, end = 0;
    int status = SQLITE_OK;
    while (status == SQLITE_OK && varnu_lemma_next_word(text, text_length, &offset, &start, &end) == 1) {
        size_t source_start = 0, source_end = 0;
        locator.locate(text + start, end - start, &source_start, &source_end);
        status = emit_word(tokenizer, context, token, text + start, end - start, source_start, source_end, false);
    }
    return status;
}

int lorvi_fts5_tokenize(Fts5Tokenizer* instance, void* context, int flags, const char* text, int length,
                        TokenCallback token) {
    auto* tokenizer = reinterpret_cast<LorviFts5Tokenizer*>(instance);
    if (length <= 0 || text == nullptr) return SQLITE_OK;
    try {
        if (tokenizer->html && (flags & FTS5_TOKENIZE_AUX) != 0 &&
            static_cast<size_t>(length) == kLorviFts5HtmlProbeLength &&
            std::memcmp(text, kLorviFts5HtmlProbe, kLorviFts5HtmlProbeLength) == 0) {
            /* snippet() asks whether the table holds HTML. */
            return token(context, 0, kLorviFts5HtmlAnswer, static_cast<int>(kLorviFts5HtmlAnswerLength), 0, 0);
        }
        if (tokenizer->html && (flags & FTS5_TOKENIZE_QUERY) == 0) {
            return tokenize_html(tokenizer, context, text, length, token);
        }
        return tokenize_plain(tokenizer, context, text, length, token, (flags & FTS5_TOKENIZE_QUERY) != 0);
    } catch (const std::bad_alloc&) {
        return SQLITE_NOMEM;
    }
}

/* The FTS5 interface of the connection, or null when FTS5 is missing. */
fts5_api* fts5_api_of(sqlite3* db) {
    fts5_api* api = nullptr;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &statement, nullptr) == SQLITE_OK) {
        sqlite3_bind_pointer(statement, 1, &api, "fts5_api_ptr", nullptr);
        sqlite3_step(statement);
    }
    sqlite3_finalize(statement);
    return api;
}

}  // namespace

/* The entry point SQLite derives from the file name lorvi_fts5. Registers the
 * tokenizer "basque" on db; the connection keeps a reference on the shared
 * lemmatizer until it closes. */
extern "C" __attribute__((visibility("default"))) int sqlite3_lorvifts_init(sqlite3* db, char** error,
                                                                            const sqlite3_api_routines* api) {
    SQLITE_EXTENSION_INIT2(api);
    fts5_api* fts5 = fts5_api_of(db);
    if (fts5 == nullptr || fts5->iVersion < 2) {
        *error = sqlite3_mprintf("lorvi_fts5: this SQLite has no FTS5 (version 2 or later)");
        return SQLITE_ERROR;
    }
    varnu_lemma* lemma = nullptr;
    const int status = lorvi_fts5_acquire(&lemma);
    if (status != VARNU_LEMMA_OK) {
        *error = sqlite3_mprintf("lorvi_fts5: %s", varnu_lemma_status_text(status));
        return status == VARNU_LEMMA_NO_MEMORY ? SQLITE_NOMEM : SQLITE_ERROR;
    }
    fts5_tokenizer tokenizer = {lorvi_fts5_create, lorvi_fts5_delete, lorvi_fts5_tokenize};
    /* On success FTS5 calls the release when the connection closes; on
     * failure it does not, so the reference is given back here. */
    const int registered = fts5->xCreateTokenizer(fts5, "basque", lemma, &tokenizer, lorvi_fts5_release);
    if (registered != SQLITE_OK) {
        lorvi_fts5_release(lemma);
        *error = sqlite3_mprintf("lorvi_fts5: the tokenizer could not be registered");
        return registered;
    }
    const int snippet = lorvi_fts5_register_snippet(fts5);
    if (snippet != SQLITE_OK) *error = sqlite3_mprintf("lorvi_fts5: snippet() could not be registered");
    return snippet;
}
