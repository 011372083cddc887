#!/usr/bin/env python3
# Answers the typed queries of typed_queries.txt over an index of the help
# pages and says, for each, how it was read, how many pages match and whether
# the page it names is among the ten first (a Markdown table); the last line
# counts the queries answered with the right documents.
#   typed_queries.py CORPUS_DIR INDEX_DIR [QUERIES]
# Needs the Python module varnu_lorvi on PYTHONPATH (the build tree's
# build/bindings/python). INDEX_DIR is filled with the corpus's HTML pages
# (URL: the path in the corpus) when it holds none.
import os
import sys

import varnu_lorvi


def fill(index, corpus):
    with index.batch():
        for directory, _, names in os.walk(corpus):
            for name in names:
                if name.endswith(".html"):
                    path = os.path.join(directory, name)
                    with open(path, "rb") as page:
                        index.index(os.path.relpath(path, corpus), page.read(), "text/html")


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit("usage: typed_queries.py CORPUS_DIR INDEX_DIR [QUERIES]")
    corpus, index_dir = sys.argv[1], sys.argv[2]
    listing = sys.argv[3] if len(sys.argv) == 4 else os.path.join(os.path.dirname(__file__), "typed_queries.txt")
    cases = []
    with open(listing, encoding="utf-8") as lines:
        for line in lines:
            if line.startswith("#") or not line.strip():
                continue
            query, wanted = line.rstrip("\n").split("\t")
            cases.append((query, None if wanted == "-" else wanted))
    right = 0
    with varnu_lorvi.Index(index_dir) as index:
        if index.stats()["documents"] == 0:
            fill(index, corpus)
        print("| query | read as | pages | wanted page in the first ten |\n|---|---|---:|---|")
        for query, wanted in cases:
            try:
                results = index.search(query, limit=10, snippets=False)
            except varnu_lorvi.LorviError as error:
                print(f"| `{query}` | refused: {error} | | |")
                continue
            urls = [hit.url for hit in results]
            found = results.total > 0 and (wanted is None or wanted in urls)
            right += found
            where = "any" if wanted is None else (f"rank {urls.index(wanted) + 1}" if wanted in urls else "no")
            print(f"| `{query}` | `{results.reading}` | {results.total} | {where} |")
    print(f"\n{right} of {len(cases)} answered with the right documents")


if __name__ == "__main__":
    main()
