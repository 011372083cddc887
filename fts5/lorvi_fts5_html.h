/* lorvi_fts5_html.h: where the words of the text extracted from an HTML
 * document stand in the document itself, so that the tokenizer can report
 * source offsets (highlight() and snippet() mark the HTML the row holds). */
#ifndef LORVI_FTS5_HTML_H
#define LORVI_FTS5_HTML_H

#include <cstddef>
#include <vector>

/* Locates, in order, the words of the extracted text in the HTML source. The
 * source's words outside markup (tags and comments) and outside what the
 * extraction leaves out (scripts, styles, the page's frame, hidden text) are
 * the candidates; those of <title> and <textarea>, where no mark may go, are
 * located as empty spans; each
 * word is matched to the next candidate with the same bytes, searching at most
 * kLookahead candidates ahead, so text the extraction dropped (scripts, the
 * head) is stepped over while the cost stays linear. A word with no such
 * candidate (adjacent elements' text run together, a decoded character
 * reference) gets an empty span where the previous word ended. Borrows html,
 * which must outlive the locator. */
class LorviFts5HtmlLocator {
public:
    static constexpr size_t kLookahead = 1024;

    /* Builds the candidate list; throws std::bad_alloc when memory runs out. */
    LorviFts5HtmlLocator(const char* html, size_t length);

    /* The span [*start, *end) in the source of the next word, length bytes at word. */
    void locate(const char* word, size_t length, size_t* start, size_t* end);

private:
    struct Span {
        size_t start;
        size_t end;
        bool shown;
    };
    const char* html_;
    std::vector<Span> candidates_;
    size_t next_ = 0;          /* first candidate not yet matched or passed */
    size_t previous_end_ = 0;  /* end of the last located word in the source */
};

#endif
