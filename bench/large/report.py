#!/usr/bin/env python3
# Writes the Markdown report of bench/large/run from the result files in
# RESULTS_DIR/<size>/: one row per collection size, this library against
# Xapian and SQLite FTS5 measured in the same run, the targets with whether
# each is met, and RESULTS_DIR/summary.tsv, every figure one row.
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "engines"))
from report import machine, parse_line  # noqa: E402

# The per-query latencies each size is measured for, as result file suffixes.
LATENCY_KINDS = ("query-warm", "query-cold", "top10-warm", "top10-cold", "top10-after-write")
# Memory bounds, MiB, for the indexer and a searcher at any size.
INDEXER_RSS_BOUND_MIB = 1024
SEARCHER_RSS_BOUND_MIB = 256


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


def fmt_rate(value):
    return "n/a" if value is None else "{:,.0f}/s".format(value)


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


def rate(fields):
    """Documents a second of an indexing result line, None without one."""
    if not fields or float(fields.get("seconds", 0)) <= 0:
        return None
    return int(fields["docs"]) / float(fields["seconds"])


def measure_size(res):
    """Every figure of one size's run, or None when its indexing results are missing.
    A `lorvi index` stopped by the time limit counts the pages it committed."""
    engines, _ = read_lines(os.path.join(res, "index.txt"))
    lorvi, xapian, fts5 = engines.get("lorvi-cli"), engines.get("xapian"), engines.get("fts5")
    if not (lorvi and xapian and fts5):
        return None
    figures = {"pages": int(lorvi["docs"]), "stopped": lorvi.get("stopped", "0") == "1",
               "committed": int(lorvi.get("committed", lorvi["docs"])), "freezer_files": lorvi["freezer_files"],
               "seconds": {"lorvi": float(lorvi["seconds"]), "xapian": float(xapian["seconds"]),
                           "fts5": float(fts5["seconds"])},
               "index_bytes": {"lorvi": int(lorvi["index_bytes"]), "xapian": int(xapian["index_bytes"]),
                               "fts5": int(fts5["index_bytes"])},
               "indexer_rss_kib": {"lorvi": int(lorvi["peak_rss_kib"]), "xapian": int(xapian["peak_rss_kib"]),
                                   "fts5": int(fts5["peak_rss_kib"])},
               "latency_us": {}, "searcher_rss_kib": {}, "cache": set(), "stats": lorvi_stats(res)}
    figures["rate"] = {"lorvi": figures["committed"] / figures["seconds"]["lorvi"],
                       "xapian": rate(xapian), "fts5": rate(fts5)}
    for kind in LATENCY_KINDS:
        for engine in ("lorvi", "xapian", "fts5"):
            value, extra = latency(res, "%s-%s" % (engine, kind))
            if value is not None:
                figures["latency_us"][(engine, kind)] = value
            if "cache" in extra:
                figures["cache"].add(extra["cache"])
            if "peak_rss_kib" in extra:
                rss = figures["searcher_rss_kib"]
                rss[engine] = max(rss.get(engine, 0), int(extra["peak_rss_kib"]))
    each, _ = read_lines(os.path.join(res, "each.txt"))
    figures["each"] = {engine: each.get(engine + "-each") for engine in ("lorvi", "xapian")}
    figures["each_rate"] = {engine: rate(fields) for engine, fields in figures["each"].items()}
    return figures


def summary_rows(sizes):
    """(pages, measure, unit, lorvi, xapian, fts5) for summary.tsv; None where not measured."""
    rows = []
    for f in sizes:
        def add(measure, unit, values):
            rows.append((f["pages"], measure, unit, values.get("lorvi"), values.get("xapian"), values.get("fts5")))
        add("index_seconds", "s", f["seconds"])
        add("index_rate", "pages/s", f["rate"])
        add("index_bytes", "bytes", f["index_bytes"])
        add("indexer_peak_rss", "KiB", f["indexer_rss_kib"])
        add("searcher_peak_rss", "KiB", f["searcher_rss_kib"])
        add("each_rate", "pages/s", f["each_rate"])
        add("each_docs", "pages", {e: int(v["docs"]) for e, v in f["each"].items() if v})
        for kind in LATENCY_KINDS:
            add(kind.replace("-", "_") + "_median", "us",
                {e: v for (e, k), v in f["latency_us"].items() if k == kind})
        add("lorvi_committed", "pages", {"lorvi": f["committed"]})
    return rows


def write_summary(path, sizes):
    with open(path, "w", encoding="utf-8") as out:
        out.write("pages\tmeasure\tunit\tlorvi\txapian\tfts5\n")
        for row in summary_rows(sizes):
            out.write("\t".join("" if v is None else ("%.3f" % v if isinstance(v, float) else str(v))
                                for v in row) + "\n")


def verdict(checks):
    """Over checks that are True, False or None (not measured): 'not met'
    when one fails, else 'not measured' when one is missing, else 'met'."""
    if any(c is False for c in checks):
        return "not met"
    if not checks or any(c is None for c in checks):
        return "not measured"
    return "met"


def at_most(a, b):
    return None if a is None or b is None else a <= b


def targets(sizes):
    """(target, figures, verdict) rows, each over the sizes measured."""
    rows = []
    by_pages = {f["pages"]: f for f in sizes}
    smallest, largest = min(by_pages), max(by_pages)
    first, last = by_pages[smallest], by_pages[largest]

    def stopped_note(f):
        return " (stopped after %s s, %s pages committed)" % (
            "{:,.0f}".format(f["seconds"]["lorvi"]), "{:,}".format(f["committed"])) if f["stopped"] else ""

    if smallest != largest:
        ratio = last["rate"]["lorvi"] / first["rate"]["lorvi"]
        rows.append(("`lorvi index` rate at {:,} pages ≥ 0.8 × its rate at {:,}".format(largest, smallest),
                     "{} / {} = {:.2f}{}".format(fmt_rate(last["rate"]["lorvi"]), fmt_rate(first["rate"]["lorvi"]),
                                                 ratio, stopped_note(last)),
                     verdict([ratio >= 0.8 and not last["stopped"]])))
    rows.append(("`lorvi index` rate ≥ Xapian's at every size",
                 "; ".join("{:,}: {} vs {}{}".format(p, fmt_rate(f["rate"]["lorvi"]), fmt_rate(f["rate"]["xapian"]),
                                                     stopped_note(f)) for p, f in sorted(by_pages.items())),
                 verdict([f["rate"]["lorvi"] >= f["rate"]["xapian"] and not f["stopped"] for f in sizes])))

    def each_ok(f):
        lorvi, xapian = f["each_rate"]["lorvi"], f["each_rate"]["xapian"]
        return None if lorvi is None or xapian is None else lorvi >= 0.6 * xapian
    rows.append(("one commit a document: lorvi ≥ 0.6 × Xapian's rate at {:,} pages".format(largest),
                 "; ".join("{:,}: {} vs {} ({} and {} pages added)".format(
                     p, fmt_rate(f["each_rate"]["lorvi"]), fmt_rate(f["each_rate"]["xapian"]),
                     "{:,}".format(int(f["each"]["lorvi"]["docs"])) if f["each"]["lorvi"] else "n/a",
                     "{:,}".format(int(f["each"]["xapian"]["docs"])) if f["each"]["xapian"] else "n/a")
                           for p, f in sorted(by_pages.items())),
                 verdict([each_ok(last)])))
    large = [f for p, f in sorted(by_pages.items()) if p >= 50000]
    rows.append(("index size ≤ Xapian's at 50,000 pages and above",
                 "; ".join("{:,}: {:.0f} vs {:.0f} MB{}".format(f["pages"], mb(f["index_bytes"]["lorvi"]),
                                                                mb(f["index_bytes"]["xapian"]), stopped_note(f))
                           for f in large) or "no size of 50,000 pages or more",
                 verdict([f["index_bytes"]["lorvi"] <= f["index_bytes"]["xapian"] and not f["stopped"]
                          for f in large])))
    for kind, name in (("query-warm", "all-matches median (warm)"), ("query-cold", "all-matches median, cold"),
                       ("top10-cold", "top-10 median, cold"), ("top10-after-write", "top-10 median after a write")):
        values = [(f["pages"], f["latency_us"].get(("lorvi", kind)), f["latency_us"].get(("xapian", kind)))
                  for f in sizes]
        rows.append(("{} ≤ Xapian's at every size".format(name),
                     "; ".join("{:,}: {} vs {} µs".format(p, fmt_us(a), fmt_us(b)) for p, a, b in values),
                     verdict([at_most(a, b) for _, a, b in values])))
    indexer = [f["indexer_rss_kib"]["lorvi"] / 1024 for f in sizes]
    rows.append(("`lorvi index` peak memory < {} MiB".format(INDEXER_RSS_BOUND_MIB),
                 "; ".join("{:,}: {:.0f} MiB".format(f["pages"], m) for f, m in zip(sizes, indexer)),
                 verdict([m < INDEXER_RSS_BOUND_MIB for m in indexer])))
    searcher = [(f["pages"], f["searcher_rss_kib"].get("lorvi")) for f in sizes]
    rows.append(("a searcher's peak memory < {} MiB".format(SEARCHER_RSS_BOUND_MIB),
                 "; ".join("{:,}: {}".format(p, "n/a" if m is None else "{:.0f} MiB".format(m / 1024))
                           for p, m in searcher),
                 verdict([None if m is None else m / 1024 < SEARCHER_RSS_BOUND_MIB for _, m in searcher])))
    return rows


def main():
    results, size_names = sys.argv[1], sys.argv[2:]
    cpu, cores, commit, load = machine()
    print("## Large collections (bench/large/run)\n")
    print("Commit %s, %s, %d cores, load %s at the end.\n" % (commit, cpu, cores, load))
    sizes = []
    for name in size_names:
        figures = measure_size(os.path.join(results, name))
        if figures is None:
            print("%s pages: indexing results missing in %s\n" % (name, os.path.join(results, name)))
        else:
            sizes.append(figures)
    if not sizes:
        return
    write_summary(os.path.join(results, "summary.tsv"), sizes)

    print("| target | measured | verdict |")
    print("|---|---|---|")
    for target, figures, met in targets(sizes):
        print("| %s | %s | %s |" % (target, figures, met))

    print("\n| pages | `lorvi index` | Xapian | FTS5 | lorvi / Xapian / FTS5 size | most `__db.freezer.*` files seen |")
    print("|---:|---:|---:|---:|---:|---:|")
    for f in sizes:
        seconds, rates, size = f["seconds"], f["rate"], f["index_bytes"]
        lorvi_cell = "{:.1f} s ({:,.0f}/s)".format(seconds["lorvi"], rates["lorvi"])
        if f["stopped"]:
            lorvi_cell = "stopped after {:.0f} s, {:,} pages committed ({:,.0f}/s)".format(
                seconds["lorvi"], f["committed"], rates["lorvi"])
        print("| {:,} | {} | {:.1f} s ({:,.0f}/s) | {:.1f} s ({:,.0f}/s) | {:.0f} / {:.0f} / {:.0f} MB | {} |".format(
            f["pages"], lorvi_cell, seconds["xapian"], rates["xapian"], seconds["fts5"], rates["fts5"],
            mb(size["lorvi"]), mb(size["xapian"]), mb(size["fts5"]), f["freezer_files"]))

    print("\nOne commit a document, on top of the index of each size (lorvi: one `index()` call a document; "
          "Xapian: `replace_document()` and `commit()` a document), pages/s:\n")
    print("| pages | lorvi | Xapian | lorvi / Xapian |")
    print("|---:|---:|---:|---:|")
    for f in sizes:
        lorvi, xapian = f["each_rate"]["lorvi"], f["each_rate"]["xapian"]
        docs = {e: (int(v["docs"]) if v else 0) for e, v in f["each"].items()}
        print("| {:,} | {} ({:,} pages) | {} ({:,} pages) | {} |".format(
            f["pages"], fmt_rate(lorvi), docs["lorvi"], fmt_rate(xapian), docs["xapian"],
            "n/a" if lorvi is None or not xapian else "{:.2f}".format(lorvi / xapian)))

    print("\nQuery medians in µs, lorvi / Xapian (FTS5: all matches, warm / cold):\n")
    print("| pages | all matches, warm | all matches, cold | top-10, warm | top-10, cold | top-10 after a write "
          "| FTS5 all matches |")
    print("|---:|---:|---:|---:|---:|---:|---:|")
    for f in sizes:
        cells = [" / ".join(fmt_us(f["latency_us"].get((e, kind))) for e in ("lorvi", "xapian"))
                 for kind in LATENCY_KINDS]
        print("| {:,} | {} | {} / {} |".format(f["pages"], " | ".join(cells),
                                              fmt_us(f["latency_us"].get(("fts5", "query-warm"))),
                                              fmt_us(f["latency_us"].get(("fts5", "query-cold")))))

    print("\nPeak resident memory, MiB (Xapian's and FTS5's indexers hold the whole corpus in memory first; "
          "`lorvi index` reads one file at a time):\n")
    print("| pages | `lorvi index` | Xapian indexer | FTS5 indexer | lorvi searcher | Xapian searcher |")
    print("|---:|---:|---:|---:|---:|---:|")
    for f in sizes:
        rss, searcher = f["indexer_rss_kib"], f["searcher_rss_kib"]
        print("| {:,} | {:.0f} | {:.0f} | {:.0f} | {} | {} |".format(
            f["pages"], rss["lorvi"] / 1024, rss["xapian"] / 1024, rss["fts5"] / 1024,
            *("n/a" if e not in searcher else "{:.0f}".format(searcher[e] / 1024) for e in ("lorvi", "xapian"))))

    store_rows = [f for f in sizes if f["stats"]]
    if store_rows:
        print("\nWhat the lorvi index holds after the run (`lorvi stats`), MB:\n")
        print("| pages | distinct forms | lemma keys | formdb | lemmadb | trigramseg | txtdb |")
        print("|---:|---:|---:|---:|---:|---:|---:|")
        for f in store_rows:
            stats = f["stats"]
            print("| {:,} | {:,} | {:,} | {:.0f} | {:.0f} | {:.0f} | {:.0f} |".format(
                f["pages"], stats.get("distinct forms", 0), stats.get("lemma keys", 0),
                mb(stats.get("bytes formdb", 0)), mb(stats.get("bytes lemmadb", 0)),
                mb(stats.get("bytes trigramseg", 0)), mb(stats.get("bytes txtdb", 0))))
    notes = {"dropped": "the page cache was dropped before each cold run",
             "fresh-process": "the page cache could not be dropped: a cold run is only a fresh process"}
    cache_notes = set().union(*(f["cache"] for f in sizes))
    print("\nCold runs: %s." % ("; ".join(notes.get(n, n) for n in sorted(cache_notes)) or "none measured"))


if __name__ == "__main__":
    main()
