/* articledb_util_html_charset.h: the character set step of the HTML
 * extraction (articledb_util_html_charset.cc), inside the text module. */
#ifndef ARTICLEDB_UTIL_HTML_CHARSET_H
#define ARTICLEDB_UTIL_HTML_CHARSET_H

#include "articledb_util.h"

#include <cstddef>
#include <string>

/* Brings length bytes of an HTML document to UTF-8: a byte order mark (UTF-8,
 * UTF-16), else the character set a <meta> in the first 1024 bytes declares,
 * else UTF-8 when the bytes are valid UTF-8 and windows-1252 when not. Bytes
 * invalid in UTF-8 become U+FFFD. On LORVI_OK, *text and *text_length name
 * the UTF-8 document: html itself, or storage when it had to be rewritten.
 * LORVI_ERROR_CHARSET, with error filled, when the declared character set
 * cannot be converted or the bytes are not valid in it. */
int articledb_util_html_decode(const char* html, size_t length, std::string* storage, const char** text,
                               size_t* text_length, lorvi_error* error);

#endif
