#!/usr/bin/env python3
# Draws the known-item queries of the ranking benchmark from the plain-text
# corpus: for a fixed sample of pages, two words that are rare in the corpus
# (in at most 2% of the pages) and held by the page, as written there. Prints
# "QUERY<TAB>N", N the page's line in the list read on stdin. The same seed
# gives the same queries.
import random
import re
import sys

WORD = re.compile(r"[^\W\d_]+(?:-[^\W\d_]+)*")
SAMPLE = 300
SEED = 25


def words_of(path):
    with open(path, encoding="utf-8") as source:
        return [w for w in WORD.findall(source.read()) if len(w) >= 4]


def main():
    paths = [line.rstrip("\n") for line in sys.stdin if line.strip()]
    pages = [words_of(p) for p in paths]
    df = {}
    for words in pages:
        for w in set(x.lower() for x in words):
            df[w] = df.get(w, 0) + 1
    limit = max(2, len(paths) // 50)
    rng = random.Random(SEED)
    order = list(range(len(paths)))
    rng.shuffle(order)
    drawn = 0
    for n in order:
        if drawn == SAMPLE:
            break
        rare = sorted({w for w in pages[n] if df[w.lower()] <= limit})
        if len(rare) < 2:
            continue
        first, second = rng.sample(rare, 2)
        print("%s %s\t%d" % (first, second, n))
        drawn += 1


if __name__ == "__main__":
    main()
