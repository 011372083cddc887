/* lorvi_fts5_snippet.cc: snippet() for the connections that load lorvi_fts5.
 * FTS5's snippet() copies the column between the tokens it shows, which for
 * an HTML page is markup. This one chooses and marks the window as FTS5's
 * does (the best-scoring run of tokens, preferring the start of a sentence),
 * over the text the library extracts from the page when the table's
 * tokenizer is 'basque html', and over the column itself otherwise. A page's
 * snippet is one line: line breaks in its text become spaces. */
#include <sqlite3ext.h>
SQLITE_EXTENSION_INIT3

#include "lorvi_fts5_snippet.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "varnu/lemma.h"

namespace {

struct Span {
    int start;
    int end;
};

/* One column as the snippet reads it: the text and its tokens' spans, one
 * per position (colocated tokens take no position). */
struct ColumnText {
    const char* text = nullptr;  /* null for a NULL value */
    int length = 0;
    std::string extracted;       /* owns text for an HTML page */
    std::vector<Span> spans;
};

int collect_span(void* context, int flags, const char*, int, int start, int end) {
    if ((flags & FTS5_TOKEN_COLOCATED) != 0) return SQLITE_OK;
    static_cast<std::vector<Span>*>(context)->push_back(Span{start, end});
    return SQLITE_OK;
}

int answer_probe(void* context, int, const char* token, int length, int, int) {
    if (static_cast<size_t>(length) == kLorviFts5HtmlAnswerLength &&
        std::memcmp(token, kLorviFts5HtmlAnswer, kLorviFts5HtmlAnswerLength) == 0) {
        *static_cast<bool*>(context) = true;
    }
    return SQLITE_OK;
}

/* Whether the table's tokenizer is 'basque html'. */
bool is_basque_html(const Fts5ExtensionApi* api, Fts5Context* fts) {
    bool html = false;
    api->xTokenize(fts, kLorviFts5HtmlProbe, static_cast<int>(kLorviFts5HtmlProbeLength), &html, answer_probe);
    return html;
}

int read_column(const Fts5ExtensionApi* api, Fts5Context* fts, int column, bool html, ColumnText* out) {
    out->spans.clear();
    out->extracted.clear();
    const char* raw = nullptr;
    int raw_length = 0;
    int rc = api->xColumnText(fts, column, &raw, &raw_length);
    if (rc != SQLITE_OK) return rc;
    if (!html || raw == nullptr) {
        out->text = raw;
        out->length = raw_length;
        return api->xTokenize(fts, raw, raw_length, &out->spans, collect_span);
    }
    /* The tokenizer gave one token to each word of the extracted text, in
     * order, so the word finder over that text gives the same positions. */
    char* text = nullptr;
    size_t text_length = 0;
    const int extracted = varnu_lemma_html_text(raw, static_cast<size_t>(raw_length), &text, &text_length);
    if (extracted == VARNU_LEMMA_NO_MEMORY) return SQLITE_NOMEM;
    if (extracted == VARNU_LEMMA_OK) {
        out->extracted.assign(text, text_length);
        varnu_lemma_free(text);
    }
    out->text = out->extracted.c_str();
    out->length = static_cast<int>(out->extracted.size());
    size_t offset = 0, start = 0, end = 0;
    while (varnu_lemma_next_word(out->text, out->extracted.size(), &offset, &start, &end) == 1) {
        out->spans.push_back(Span{static_cast<int>(start), static_cast<int>(end)});
    }
    return SQLITE_OK;
}

/* The first position of each sentence: position 0, and every token that
 * follows white space after a '.' or ':'. */
std::vector<int> sentence_starts(const ColumnText& column) {
    std::vector<int> starts;
    for (size_t position = 0; position < column.spans.size(); position++) {
        if (position == 0) {
            starts.push_back(0);
            continue;
        }
        const int start = column.spans[position].start;
        int i = start - 1;
        char c = 0;
        for (; i >= 0; i--) {
            c = column.text[i];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
        }
        if (i != start - 1 && (c == '.' || c == ':')) starts.push_back(static_cast<int>(position));
    }
    return starts;
}

/* The score of the window of tokens tokens from position: 1000 for each
 * phrase found in it the first time, 1 for each time after. With
 * adjusted_start, also where a window centred on those hits starts. */
int window_score(const Fts5ExtensionApi* api, Fts5Context* fts, int document_size, std::vector<unsigned char>* seen,
                 int column, int position, int tokens, int* score, int* adjusted_start) {
    int instances = 0;
    int rc = api->xInstCount(fts, &instances);
    int first = -1;
    int last = 0;
    int total = 0;
    const long long end = static_cast<long long>(position) + tokens;
    for (int i = 0; i < instances && rc == SQLITE_OK; i++) {
        int phrase = 0, in_column = 0, offset = 0;
        rc = api->xInst(fts, i, &phrase, &in_column, &offset);
        if (rc == SQLITE_OK && in_column == column && offset >= position && offset < end) {
            total += (*seen)[static_cast<size_t>(phrase)] ? 1 : 1000;
            (*seen)[static_cast<size_t>(phrase)] = 1;
            if (first < 0) first = offset;
            last = offset + api->xPhraseSize(fts, phrase);
        }
    }
    *score = total;
    if (adjusted_start != nullptr) {
        long long adjusted = first - (tokens - (last - first)) / 2;
        if (adjusted + tokens > document_size) adjusted = document_size - tokens;
        if (adjusted < 0) adjusted = 0;
        *adjusted_start = static_cast<int>(adjusted);
    }
    return rc;
}

/* Walks the phrase instances of one column in order, overlapping ones
 * joined: [start, end] are token positions, -1 when none is left. */
struct InstanceWalk {
    const Fts5ExtensionApi* api;
    Fts5Context* fts;
    int column;
    int next = 0;
    int count = 0;
    int start = -1;
    int end = -1;

    int init() {
        int rc = api->xInstCount(fts, &count);
        if (rc == SQLITE_OK) rc = advance();
        return rc;
    }

    int advance() {
        int rc = SQLITE_OK;
        start = -1;
        end = -1;
        while (rc == SQLITE_OK && next < count) {
            int phrase = 0, in_column = 0, offset = 0;
            rc = api->xInst(fts, next, &phrase, &in_column, &offset);
            if (rc != SQLITE_OK) break;
            if (in_column == column) {
                const int phrase_end = offset - 1 + api->xPhraseSize(fts, phrase);
                if (start < 0) {
                    start = offset;
                    end = phrase_end;
                } else if (offset <= end) {
                    if (phrase_end > end) end = phrase_end;
                } else {
                    break;
                }
            }
            next++;
        }
        return rc;
    }
};

/* Appends length bytes at text to out on one line: a run of white space
 * that holds a line break, a tab or a form feed becomes one space. */
void append_on_one_line(std::string* out, const char* text, size_t length) {
    for (size_t i = 0; i < length; i++) {
        const char c = text[i];
        const bool breaking = c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\v';
        if (!breaking && c != ' ') {
            out->push_back(c);
            continue;
        }
        size_t j = i;
        bool breaks = false;
        while (j < length && (text[j] == ' ' || text[j] == '\n' || text[j] == '\r' || text[j] == '\t' ||
                              text[j] == '\f' || text[j] == '\v')) {
            breaks = breaks || text[j] != ' ';
            j++;
        }
        if (breaks) {
            out->push_back(' ');
        } else {
            out->append(text + i, j - i);
        }
        i = j - 1;
    }
}

const char* text_of(sqlite3_value* value) {
    const char* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
    return text != nullptr ? text : "";
}

void snippet(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int argument_count,
             sqlite3_value** arguments) {
    if (argument_count != 5) {
        sqlite3_result_error(result, "wrong number of arguments to function snippet()", -1);
        return;
    }
    const int requested_column = sqlite3_value_int(arguments[0]);
    const char* open = text_of(arguments[1]);
    const char* close = text_of(arguments[2]);
    const char* ellipsis = text_of(arguments[3]);
    const int tokens = sqlite3_value_int(arguments[4]);

    const bool html = is_basque_html(api, fts);
    const int columns = api->xColumnCount(fts);
    const int phrases = api->xPhraseCount(fts);
    std::vector<unsigned char> seen(static_cast<size_t>(phrases > 0 ? phrases : 1));
    int instances = 0;
    int rc = api->xInstCount(fts, &instances);

    int best_column = requested_column >= 0 ? requested_column : 0;
    int best_start = 0;
    int best_score = 0;
    int best_column_size = 0;
    ColumnText column_text;
    for (int column = 0; column < columns && rc == SQLITE_OK; column++) {
        if (requested_column >= 0 && requested_column != column) continue;
        rc = read_column(api, fts, column, html, &column_text);
        if (rc != SQLITE_OK) break;
        const std::vector<int> starts = sentence_starts(column_text);
        int document_size = 0;
        rc = api->xColumnSize(fts, column, &document_size);
        if (rc != SQLITE_OK) break;
        for (int i = 0; rc == SQLITE_OK && i < instances; i++) {
            int phrase = 0, in_column = 0, offset = 0;
            rc = api->xInst(fts, i, &phrase, &in_column, &offset);
            if (in_column != column) continue;
            if (offset > document_size) rc = SQLITE_CORRUPT_VTAB;
            if (rc != SQLITE_OK) continue;
            std::fill(seen.begin(), seen.end(), 0);
            int score = 0, adjusted = 0;
            rc = window_score(api, fts, document_size, &seen, column, offset, tokens, &score, &adjusted);
            if (rc == SQLITE_OK && score > best_score) {
                best_score = score;
                best_column = column;
                best_start = adjusted;
                best_column_size = document_size;
            }
            if (rc == SQLITE_OK && !starts.empty() && document_size > tokens) {
                size_t k = 0;
                while (k + 1 < starts.size() && starts[k + 1] <= offset) k++;
                if (starts[k] < offset) {
                    std::fill(seen.begin(), seen.end(), 0);
                    rc = window_score(api, fts, document_size, &seen, column, starts[k], tokens, &score, nullptr);
                    score += starts[k] == 0 ? 120 : 100;
                    if (rc == SQLITE_OK && score > best_score) {
                        best_score = score;
                        best_column = column;
                        best_start = starts[k];
                        best_column_size = document_size;
                    }
                }
            }
        }
    }

    std::string out;
    if (rc == SQLITE_OK) rc = read_column(api, fts, best_column, html, &column_text);
    if (rc == SQLITE_OK && best_column_size == 0) rc = api->xColumnSize(fts, best_column, &best_column_size);
    if (rc == SQLITE_OK && column_text.text != nullptr) {
        const char* text = column_text.text;
        /* A page's snippet is one line; a plain column's is copied as
         * FTS5's own snippet() copies it. */
        auto append_copy = [html](std::string* to, const char* from, size_t length) {
            if (html)
                append_on_one_line(to, from, length);
            else
                to->append(from, length);
        };
        InstanceWalk walk{api, fts, best_column};
        rc = walk.init();
        const int range_start = best_start;
        const int range_end = best_start + tokens - 1;
        if (best_start > 0) out += ellipsis;
        while (rc == SQLITE_OK && walk.start >= 0 && walk.start < best_start) rc = walk.advance();
        int copied = 0; /* the text before this offset is in out */
        for (size_t p = 0; rc == SQLITE_OK && p < column_text.spans.size(); p++) {
            const int position = static_cast<int>(p);
            const Span span = column_text.spans[p];
            /* FTS5 reads a range that ends at position 0 as no range. */
            if (range_end > 0) {
                if (position < range_start || position > range_end) continue;
                if (range_start != 0 && position == range_start) copied = span.start;
            }
            if (position == walk.start) {
                append_copy(&out, text + copied, static_cast<size_t>(span.start - copied));
                out += open;
                copied = span.start;
            }
            if (position == walk.end) {
                if (range_end > 0 && walk.start < range_start) out += open;
                append_copy(&out, text + copied, static_cast<size_t>(span.end - copied));
                out += close;
                copied = span.end;
                rc = walk.advance();
            }
            if (range_end > 0 && position == range_end) {
                append_copy(&out, text + copied, static_cast<size_t>(span.end - copied));
                copied = span.end;
                if (position >= walk.start && position < walk.end) out += close;
            }
        }
        if (range_end >= best_column_size - 1) {
            append_copy(&out, text + copied, static_cast<size_t>(column_text.length - copied));
        } else {
            out += ellipsis;
        }
    }
    if (rc == SQLITE_OK) {
        sqlite3_result_text(result, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
    } else {
        sqlite3_result_error_code(result, rc);
    }
}

void snippet_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int argument_count,
                      sqlite3_value** arguments) {
    try {
        snippet(api, fts, result, argument_count, arguments);
    } catch (const std::bad_alloc&) {
        sqlite3_result_error_nomem(result);
    }
}

/* highlight(): the column with each phrase instance between open and close,
 * overlapping instances joined, as FTS5's own highlight() gives it. On a
 * basque html table the column is the page's HTML, and a word the tokenizer
 * located nowhere or inside <title> or <textarea> has an empty span and
 * takes no mark; an instance whose words all have one takes none. (SQLite
 * before 3.44 cannot hand a call on to the built-in function, so this one
 * serves every table; a plain column's tokens are never empty.) */
void highlight_column(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int column,
                    const char* open, const char* close) {
    const char* raw = nullptr;
    int raw_length = 0;
    int rc = api->xColumnText(fts, column, &raw, &raw_length);
    if (rc != SQLITE_OK || raw == nullptr) {
        if (rc == SQLITE_OK) sqlite3_result_null(result);
        else sqlite3_result_error_code(result, rc);
        return;
    }
    std::vector<Span> spans;
    rc = api->xTokenize(fts, raw, raw_length, &spans, collect_span);
    InstanceWalk walk{api, fts, column};
    if (rc == SQLITE_OK) rc = walk.init();
    std::string out;
    int copied = 0;
    while (rc == SQLITE_OK && walk.start >= 0) {
        int first = -1, last = -1;
        for (int p = walk.start; p <= walk.end && p < static_cast<int>(spans.size()); p++) {
            if (spans[static_cast<size_t>(p)].end <= spans[static_cast<size_t>(p)].start) continue;
            if (first < 0) first = p;
            last = p;
        }
        if (first >= 0 && spans[static_cast<size_t>(first)].start >= copied) {
            const Span from = spans[static_cast<size_t>(first)];
            const Span to = spans[static_cast<size_t>(last)];
            out.append(raw + copied, static_cast<size_t>(from.start - copied));
            out += open;
            out.append(raw + from.start, static_cast<size_t>(to.end - from.start));
            out += close;
            copied = to.end;
        }
        rc = walk.advance();
    }
    if (rc != SQLITE_OK) {
        sqlite3_result_error_code(result, rc);
        return;
    }
    out.append(raw + copied, static_cast<size_t>(raw_length - copied));
    sqlite3_result_text(result, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

void highlight_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int argument_count,
                        sqlite3_value** arguments) {
    if (argument_count != 3) {
        sqlite3_result_error(result, "wrong number of arguments to function highlight()", -1);
        return;
    }
    try {
        highlight_column(api, fts, result, sqlite3_value_int(arguments[0]), text_of(arguments[1]),
                         text_of(arguments[2]));
    } catch (const std::bad_alloc&) {
        sqlite3_result_error_nomem(result);
    }
}

}  // namespace

int lorvi_fts5_register_snippet(fts5_api* fts5) {
    const int rc = fts5->xCreateFunction(fts5, "snippet", nullptr, snippet_function, nullptr);
    if (rc != SQLITE_OK) return rc;
    return fts5->xCreateFunction(fts5, "highlight", nullptr, highlight_function, nullptr);
}
