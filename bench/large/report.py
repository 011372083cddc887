#!/usr/bin/env python3
# Writes the Markdown report of bench/large/run from the result files in
# RESULTS_DIR/<size>/: one row per collection size, this library against
# Xapian and SQLite FTS5 measured in the same run.
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "engines"))
from report import machine, parse_line  # noqa: E402


def read_lines(path):
    """The key=value lines of a result file, keyed by engine; 'peak_rss_kib'
    and 'cache' lines (from /usr/bin/time and the cache drop) join them."""
    engines, extra = {}, {}
    if not os.path.exists(path):
        return engines, extra
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            if line.startswith("engine="):
                fields = parse_line(line)
                if fields.get("group", "all") == "all":
                    engines[fields["engine"]] = fields
            elif line.startswith("peak_rss_kib=") or line.startswith("cache="):
                extra.update(parse_line(line))
    return engines, extra


def latency(res, name):
    engines, extra = read_lines(os.path.join(res, name + ".txt"))
    if not engines:
        return None, extra
    return float(next(iter(engines.values()))["median_us"]), extra


def fmt_us(value):
    return "n/a" if value is None else "{:,.0f}".format(value)


def mb(value):
    return float(value) / 1e6


def lorvi_stats(res):
    """The 'bytes NAME N' and 'distinct forms' lines of `lorvi stats`, when recorded."""
    stats = {}
    path = os.path.join(res, "lorvi-stats.txt")
    if os.path.exists(path):
        with open(path, encoding="utf-8") as lines:
            for line in lines:
                words = line.split()
                if len(words) >= 3 and words[-1].isdigit():
                    stats[" ".join(words[:-1])] = int(words[-1])
    return stats


def main():
    results, sizes = sys.argv[1], sys.argv[2:]
    cpu, cores, commit, load = machine()
    print("## Large collections (bench/large/run)\n")
    print("Commit %s, %s, %d cores, load %s at the end.\n" % (commit, cpu, cores, load))
    index_rows, query_rows, memory_rows, store_rows, cache_notes = [], [], [], [], set()
    for size in sizes:
        res = os.path.join(results, size)
        engines, _ = read_lines(os.path.join(res, "index.txt"))
        lorvi, xapian, fts5 = engines.get("lorvi-cli"), engines.get("xapian"), engines.get("fts5")
        if not (lorvi and xapian and fts5):
            print("%s pages: indexing results missing in %s\n" % (size, res))
            continue
        pages = int(lorvi["docs"])
        index_rows.append("| {:,} | {:.1f} s ({:,.0f}/s) | {:.1f} s ({:,.0f}/s) | {:.1f} s ({:,.0f}/s) | "
                          "{:.0f} / {:.0f} / {:.0f} MB | {} |".format(
                              pages, float(lorvi["seconds"]), pages / float(lorvi["seconds"]),
                              float(xapian["seconds"]), float(xapian["docs_per_s"]),
                              float(fts5["seconds"]), float(fts5["docs_per_s"]),
                              mb(lorvi["index_bytes"]), mb(xapian["index_bytes"]), mb(fts5["index_bytes"]),
                              lorvi["freezer_files"]))
        stats = lorvi_stats(res)
        if stats:
            store_rows.append("| {:,} | {:,} | {:,} | {:.0f} | {:.0f} | {:.0f} | {:.0f} |".format(
                pages, stats.get("distinct forms", 0), stats.get("lemma keys", 0),
                mb(stats.get("bytes formdb", 0)), mb(stats.get("bytes lemmadb", 0)),
                mb(stats.get("bytes trigramseg", 0)), mb(stats.get("bytes txtdb", 0))))
        cells = []
        rss = {}
        for kind in ("query-warm", "query-cold", "top10-warm", "top10-cold", "top10-after-write"):
            pair = []
            for engine in ("lorvi", "xapian"):
                value, extra = latency(res, "%s-%s" % (engine, kind))
                pair.append(fmt_us(value))
                if "cache" in extra:
                    cache_notes.add(extra["cache"])
                if "peak_rss_kib" in extra:
                    rss[engine] = max(rss.get(engine, 0), int(extra["peak_rss_kib"]))
            cells.append(" / ".join(pair))
        fts5_warm, _ = latency(res, "fts5-query-warm")
        fts5_cold, _ = latency(res, "fts5-query-cold")
        query_rows.append("| {:,} | {} | {} / {} |".format(pages, " | ".join(cells), fmt_us(fts5_warm),
                                                           fmt_us(fts5_cold)))
        memory_rows.append("| {:,} | {:.0f} | {:.0f} | {:.0f} | {:.0f} | {:.0f} |".format(
            pages, int(lorvi["peak_rss_kib"]) / 1024, int(xapian["peak_rss_kib"]) / 1024,
            int(fts5["peak_rss_kib"]) / 1024, rss.get("lorvi", 0) / 1024, rss.get("xapian", 0) / 1024))
    print("| pages | `lorvi index` | Xapian | FTS5 | lorvi / Xapian / FTS5 size | most `__db.freezer.*` files seen |")
    print("|---:|---:|---:|---:|---:|---:|")
    print("\n".join(index_rows))
    print("\nQuery medians in µs, lorvi / Xapian (FTS5: all matches, warm / cold):\n")
    print("| pages | all matches, warm | all matches, cold | top-10, warm | top-10, cold | top-10 after a write "
          "| FTS5 all matches |")
    print("|---:|---:|---:|---:|---:|---:|---:|")
    print("\n".join(query_rows))
    print("\nPeak resident memory, MiB (Xapian's and FTS5's indexers hold the whole corpus in memory first; "
          "`lorvi index` reads one file at a time):\n")
    print("| pages | `lorvi index` | Xapian indexer | FTS5 indexer | lorvi searcher | Xapian searcher |")
    print("|---:|---:|---:|---:|---:|---:|")
    print("\n".join(memory_rows))
    if store_rows:
        print("\nWhat the lorvi index holds after the run (`lorvi stats`), MB:\n")
        print("| pages | distinct forms | lemma keys | formdb | lemmadb | trigramseg | txtdb |")
        print("|---:|---:|---:|---:|---:|---:|---:|")
        print("\n".join(store_rows))
    notes = {"dropped": "the page cache was dropped before each cold run",
             "fresh-process": "the page cache could not be dropped: a cold run is only a fresh process"}
    print("\nCold runs: %s." % "; ".join(notes.get(n, n) for n in sorted(cache_notes)))


if __name__ == "__main__":
    main()
