#!/usr/bin/env python3
# Draws the title queries of the ranking benchmark from the HTML corpus: each
# page's <title>, white space collapsed. With PAGE_TITLES given, writes there
# "N<TAB>TITLE" for every titled page (N its line in the list read on stdin),
# which the Xapian reference indexes as a weighted field. Prints each distinct
# title once as "TITLE<TAB>N,N,...", the pages that bear it.
import html.parser
import sys


class TitleOfPage(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.parts = []
        self.depth = 0
        self.done = False

    def handle_starttag(self, tag, attrs):
        if tag == "title" and not self.done:
            self.depth = 1

    def handle_endtag(self, tag):
        if tag == "title" and self.depth:
            self.depth = 0
            self.done = True

    def handle_data(self, data):
        if self.depth:
            self.parts.append(data)

    def title(self):
        return " ".join("".join(self.parts).split())


def main():
    page_titles = open(sys.argv[1], "w", encoding="utf-8") if len(sys.argv) > 1 else None
    pages_of = {}
    for number, line in enumerate(sys.stdin):
        path = line.rstrip("\n")
        if not path:
            continue
        with open(path, encoding="utf-8") as source:
            page = TitleOfPage()
            page.feed(source.read())
            page.close()
        title = page.title()
        if not title:
            continue
        pages_of.setdefault(title, []).append(number)
        if page_titles:
            page_titles.write("%d\t%s\n" % (number, title))
    if page_titles:
        page_titles.close()
    for title in sorted(pages_of):
        print("%s\t%s" % (title, ",".join(str(n) for n in pages_of[title])))


if __name__ == "__main__":
    main()
