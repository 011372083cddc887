#!/usr/bin/env python3
# Types each distinct page title of an HTML corpus into the search as a query,
# as a visitor of the help would, and counts the queries refused: read
# forgivingly (as the search page and `lorvi search` read them) and strictly.
# Prints a Markdown table and the first refused titles of each reading.
#   titles_as_queries.py CORPUS_DIR INDEX_DIR
# Needs the Python module varnu_lorvi on PYTHONPATH (the build tree's
# build/bindings/python). INDEX_DIR is made (one small document) when absent:
# a refusal depends on the query alone, not on what the index holds.
import html.parser
import os
import sys

import varnu_lorvi


class Title(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.inside = False
        self.parts = []
        self.done = False

    def handle_starttag(self, tag, attrs):
        if tag == "title" and not self.done:
            self.inside = True

    def handle_endtag(self, tag):
        if tag == "title" and self.inside:
            self.inside = False
            self.done = True

    def handle_data(self, data):
        if self.inside:
            self.parts.append(data)


def titles(corpus):
    found = set()
    for directory, _, names in os.walk(corpus):
        for name in names:
            if not name.endswith(".html"):
                continue
            with open(os.path.join(directory, name), encoding="utf-8", errors="replace") as page:
                parser = Title()
                parser.feed(page.read())
            title = " ".join("".join(parser.parts).split())
            if title:
                found.add(title)
    return sorted(found)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: titles_as_queries.py CORPUS_DIR INDEX_DIR")
    corpus, index_dir = sys.argv[1], sys.argv[2]
    queries = titles(corpus)
    with varnu_lorvi.Index(index_dir) as index:
        if index.search("etxe").total == 0:
            index.index("etxea", "Etxean gaude.")
        rows = []
        for strict in (False, True):
            refused = []
            empty = 0
            for query in queries:
                try:
                    results = index.search(query, limit=0, strict=strict)
                    empty += results.reading == ""
                except varnu_lorvi.LorviError as error:
                    refused.append((query, str(error)))
            rows.append(("strict" if strict else "forgiving", refused, empty))
    print(f"{len(queries)} distinct titles of {corpus}\n")
    print("| reading | refused | read as no word |\n|---|---:|---:|")
    for name, refused, empty in rows:
        print(f"| {name} | {len(refused)} | {empty} |")
    for name, refused, _ in rows:
        for query, message in refused[:5]:
            print(f"\n{name}: {query!r}: {message}")


if __name__ == "__main__":
    main()
