/* lorvi_fts5_snippet.h: the snippet() of a connection that loads lorvi_fts5.
 * For a table tokenized with 'basque html' it cuts the snippet from the text
 * the library extracts from the page, so it shows text and never markup; for
 * every other table it gives what FTS5's own snippet() gives. highlight()
 * likewise marks a page only where its text is shown. */
#ifndef LORVI_FTS5_SNIPPET_H
#define LORVI_FTS5_SNIPPET_H

#include <sqlite3.h>

#include <cstddef>

/* The text snippet() hands a table's tokenizer to learn whether it is the
 * basque html tokenizer, and the one token that tokenizer answers with. No
 * document is tokenized with FTS5_TOKENIZE_AUX and these exact bytes but by
 * the snippet, and no other tokenizer answers with that token. */
constexpr char kLorviFts5HtmlProbe[] = "\x01lorvi-fts5-html-probe\x01";
constexpr size_t kLorviFts5HtmlProbeLength = sizeof kLorviFts5HtmlProbe - 1;
constexpr char kLorviFts5HtmlAnswer[] = "\x01lorvi-fts5-html\x01";
constexpr size_t kLorviFts5HtmlAnswerLength = sizeof kLorviFts5HtmlAnswer - 1;

/* Registers the auxiliary functions snippet() and highlight() with fts5;
 * FTS5 finds the function registered last first, so they stand in for the
 * built-in ones on this connection. highlight() of a basque html table marks
 * only text a browser shows as the page's text (never inside <title>,
 * <textarea>, tags, attributes, scripts or styles); of any other table, it
 * gives what FTS5's own gives. An SQLite result code. */
int lorvi_fts5_register_snippet(fts5_api* fts5);

#endif
