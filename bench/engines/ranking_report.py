#!/usr/bin/env python3
# The ranking section of the benchmark report, from the rank-*.txt results
# of bench/run and the ranking data's size in index.txt: top-10 latency of
# this library's search() and of Xapian's BM25, snippets for ten hits,
# known-item MRR@10, title queries and the snippets that show the page frame.
import glob
import os
import sys


def fields(line):
    return dict(part.split("=", 1) for part in line.split() if "=" in part)


def summary(path):
    found = {}
    if not os.path.exists(path):
        return found
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            if line.startswith("engine="):
                f = fields(line)
                if f.get("group", "all") == "all":
                    found = f
    return found


def main():
    results = sys.argv[1]
    out = ["## Ranking", ""]
    lorvi, snippets, xapian = (summary(os.path.join(results, name)) for name in
                               ("rank-lorvi.txt", "rank-lorvi-snippets.txt", "rank-xapian.txt"))
    out.append("Top ten of each query of bench/engines/queries.txt ranked by BM25: lorvi-bm25-top10 is "
               "search() with limit 10 (exact total, URL, title and date of each hit); "
               "xapian-bm25-top10 is get_mset(0, 10) with each hit's data read; "
               "lorvi-bm25-snippets adds the snippets of the ten hits.")
    out.append("")
    out.append("| engine | median (µs) | 99th percentile (µs) | mean (µs) |")
    out.append("|---|---:|---:|---:|")
    for row in (lorvi, snippets, xapian):
        if row:
            out.append("| %s | %s | %s | %s |" % (row["engine"], row["median_us"], row["p99_us"], row["mean_us"]))
    out.append("")
    if lorvi and snippets:
        out.append("Snippets for ten hits, median: %.1f µs (target: at most 1000 µs)." % (
            float(snippets["median_us"]) - float(lorvi["median_us"])))
        out.append("")
    known = [summary(p) or fields(open(p, encoding="utf-8").read())
             for p in sorted(glob.glob(os.path.join(results, "rank-known-*.txt")))]
    if known:
        out.append("Known-item search (bench/engines/known_items.py: two words of a page that at most 2% of "
                   "the pages hold, 300 pages drawn with a fixed seed); the score is the page's reciprocal "
                   "rank in the first ten hits.")
        out.append("")
        out.append("| engine | queries | found in the top ten | MRR@10 |")
        out.append("|---|---:|---:|---:|")
        for row in known:
            out.append("| %s | %s | %s | %s |" % (row.get("engine"), row.get("known_items"),
                                                  row.get("found_in_top10"), row.get("mrr10")))
        out.append("")
    titles = [summary(p) for p in sorted(glob.glob(os.path.join(results, "rank-titles-*.txt")))]
    titles = [row for row in titles if row]
    if titles:
        out.append("Title queries (bench/engines/titles.py: each distinct page title as a query; the score is "
                   "the reciprocal rank of the first page bearing it in the first ten hits; xapian-titled "
                   "indexes titles with a wdf increment of 5, as Omega does).")
        out.append("")
        out.append("| engine | titles | refused | MRR@10 | one-word titles | of them ranked first |")
        out.append("|---|---:|---:|---:|---:|---:|")
        for row in titles:
            out.append("| %s | %s | %s | %s | %s | %s |" % (row.get("engine"), row.get("titles"), row.get("refused"),
                                                          row.get("mrr10"), row.get("one_word"),
                                                          row.get("one_word_first")))
        out.append("")
    frame = summary(os.path.join(results, "rank-frame-lorvi.txt"))
    if frame:
        out.append("Top-ten snippets of bench/engines/queries.txt that show the help's header line: %s of %s "
                   "(without a mark: %s)." % (frame.get("with_frame"), frame.get("snippets"), frame.get("unmarked")))
        out.append("")
    index = os.path.join(results, "index.txt")
    if os.path.exists(index):
        sizes = [fields(line).get("rankdb_bytes") for line in open(index, encoding="utf-8")
                 if "rankdb_bytes=" in line and "corpus=html" in line]
        if sizes:
            out.append("Ranking data (rankdb) of the HTML corpus index: %s bytes." % sizes[-1])
            out.append("")
    print("\n".join(out))


if __name__ == "__main__":
    main()
