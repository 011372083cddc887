#!/usr/bin/env python3
# Writes the Markdown report of bench/run from the result lines in RESULTS_DIR
# (index.txt, query-*.txt, section-*.md): indexing and query tables with the
# ratios of this library against the references measured in the same run.
import glob
import os
import platform
import statistics
import subprocess
import sys
import time


def parse_line(line):
    fields = {}
    for pair in line.split():
        key, _, value = pair.partition("=")
        fields[key] = value
    return fields


def machine():
    cpu = platform.processor() or "?"
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    try:
        commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True,
                                text=True, check=False).stdout.strip() or "?"
    except OSError:
        commit = "?"
    load = " ".join("%.2f" % x for x in os.getloadavg())
    return cpu, os.cpu_count(), commit, load


def median_run(runs):
    """The run with the median documents/s."""
    ordered = sorted(runs, key=lambda r: float(r["docs_per_s"]))
    return ordered[(len(ordered) - 1) // 2]


def mib(value):
    return float(value) / (1024 * 1024)


def ratio(a, b):
    return "%.2f" % (a / b) if b > 0 else "n/a"


def indexing_section(results_dir):
    runs = {}
    store_files = {}
    log_files = {}
    with open(os.path.join(results_dir, "index.txt"), encoding="utf-8") as lines:
        for line in lines:
            r = parse_line(line)
            if "engine" in r:
                runs.setdefault((r["corpus"], r["engine"]), []).append(r)
            elif "store_file_bytes" in r:
                store_files.setdefault(r["corpus"], []).append(int(r["store_file_bytes"]))
                log_files.setdefault(r["corpus"], []).append(int(r.get("log_bytes", 0)))
    out = ["## Indexing", ""]
    out.append("Each engine in its own process over a fresh index; the corpus is read into "
               "memory before the clock starts; the time includes closing (or committing) the "
               "index. Median of %d runs by documents/s (wall clock); CPU seconds are the process's user and system time for the same span, steadier than the wall clock on a busy machine. Peak RSS is the process's maximum "
               "resident set (getrusage), the corpus in memory included." %
               max(len(v) for v in runs.values()))
    out.append("")
    out.append("| corpus | engine | documents | failed | seconds | documents/s | MB/s | "
               "peak RSS (MiB) | index on disk (MiB) | lorvi documents/s ÷ engine's (above 1: lorvi faster) "
               "| CPU seconds | the same ratio in CPU time |")
    out.append("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for corpus in ("html", "text"):
        lorvi = runs.get((corpus, "lorvi"))
        lorvi_rate = float(median_run(lorvi)["docs_per_s"]) if lorvi else 0
        lorvi_cpu = float(median_run(lorvi).get("cpu_seconds", 0)) if lorvi else 0
        # MB/s over the corpus as the library reads it (the HTML pages for the
        # HTML corpus), so that the engines of one corpus compare directly.
        corpus_bytes = float(median_run(lorvi)["bytes"]) if lorvi else 0
        for engine in ("lorvi", "lorvi-batch", "xapian", "fts5", "fts5-basque"):
            if (corpus, engine) not in runs:
                continue
            r = median_run(runs[(corpus, engine)])
            seconds = float(r["seconds"])
            rate = float(r["docs_per_s"])
            cpu = float(r.get("cpu_seconds", 0))
            out.append("| %s | %s | %s | %s | %.2f | %.0f | %.2f | %.1f | %.1f | %s | %.2f | %s |" % (
                corpus, engine, r["docs"], r["failed"], seconds, rate,
                corpus_bytes / 1e6 / seconds if seconds > 0 else 0,
                float(r["peak_rss_kib"]) / 1024, mib(r["index_bytes"]),
                "—" if engine == "lorvi" else ratio(lorvi_rate, rate), cpu,
                "—" if engine == "lorvi" else ratio(cpu, lorvi_cpu)))
    out.append("")
    # The indexing targets: batches (the bulk path of `lorvi index`) at least
    # Xapian's rate, index() one document at a time at least 0.6 of it, and
    # the index at most twice Xapian's size.
    for corpus in ("html", "text"):
        runs_of = {e: runs.get((corpus, e)) for e in ("lorvi", "lorvi-batch", "xapian")}
        if not all(runs_of.values()):
            continue
        rate = {e: float(median_run(r)["docs_per_s"]) for e, r in runs_of.items()}
        size = {e: float(median_run(r)["index_bytes"]) for e, r in runs_of.items()}
        out.append("- %s corpus against Xapian: batches %.2f× its documents/s (target ≥ 1), index() one "
                   "document at a time %.2f× (target ≥ 0.6); index size %.2f× (target ≤ 2)." % (
                       corpus, rate["lorvi-batch"] / rate["xapian"], rate["lorvi"] / rate["xapian"],
                       size["lorvi-batch"] / size["xapian"]))
    out.append("")
    out.append("Corpora: *html* is the %s pages of Debian's libreoffice-help-eu "
               "(/usr/share/libreoffice/help/eu); the library indexes them as text/html, its "
               "own HTML extraction included in its time. Xapian and FTS5 have no HTML path, so "
               "for this row they index the title and body text of the same pages, extracted "
               "beforehand (bench/engines/extract_text.py). *text* is that extracted text, "
               "indexed as text/plain by all three. MB/s is over the corpus as the library "
               "reads it (the HTML bytes in the html row) for every engine of a row." %
               (median_run(runs[("html", "lorvi")])["docs"] if ("html", "lorvi") in runs else "?"))
    if store_files:
        out.append("")
        out.append("Index on disk is what each engine leaves in its index once closed. For the "
                   "library that is the database file lorvi.index, the write-ahead log files "
                   "(log.*) and the lock file lorvi.lock (%s); Berkeley DB's region files (__db.*) "
                   "are removed when the last user closes the index. Xapian: its database "
                   "directory; FTS5: the SQLite file." % "; ".join(
                       "%s corpus: lorvi.index %.1f MiB, log %.1f MiB" % (
                           c, mib(statistics.median(v)), mib(statistics.median(log_files[c])))
                       for c, v in sorted(store_files.items())))
    out.append("")
    out.append("References: Xapian with TermGenerator and Xapian::Stem(\"basque\"), one commit "
               "at the end, each document replacing an earlier one with the same URL through a "
               "unique term (the library's own semantics); SQLite FTS5 with the unicode61 "
               "tokenizer, all inserts in one transaction. *fts5-basque* is SQLite FTS5 with this "
               "library's tokenizer (lib/lorvi_fts5, tokenize='basque'; 'basque html' over the "
               "HTML pages, the library's own extraction included in its time, and 'basque' over "
               "the text), inserted the same way; set against *fts5* it is the cost of lemma keys "
               "in FTS5. Target: lorvi documents/s at least Xapian's (ratio ≥ 1).")
    out.append("")
    return out


def floor_section(results_dir):
    """Raw Berkeley DB rates for the records of the library's HTML index."""
    path = os.path.join(results_dir, "floor.txt")
    if not os.path.exists(path):
        return []
    phases = {}
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            r = parse_line(line)
            if r.get("engine") == "bdb-floor":
                phases[r["phase"]] = r
    if not phases:
        return []
    out = ["## Store floor", ""]
    out.append("Every record of the library's HTML-corpus index (all databases but the "
               "identifier counter) written again into a fresh store with the same environment, "
               "databases and commit settings: one transaction per document, committed and "
               "checkpointed as the indexer does, one DB->put per record (put), or one bulk "
               "DB_MULTIPLE_KEY put per database and document with the records sorted by key "
               "(put-bulk); then read back in one snapshot with one cursor read per record "
               "(read) or per buffer of records (read-bulk). No text extraction, word finding or "
               "lemma lookups: the cost of the store alone, the floor under the library's "
               "figures above (bench/engines/bench_store_floor.cc). Two more put phases say "
               "where the floor goes: the same puts without the word trigram records "
               "(put-no-trigrams), and every record in transactions of 256 documents "
               "(put-256-per-transaction), which the library cannot do since index() commits "
               "its document before it returns.")
    out.append("")
    out.append("| phase | records | transactions | seconds | CPU seconds | records/s | records per CPU second |")
    out.append("|---|---:|---:|---:|---:|---:|---:|")
    for name in ("put", "put-bulk", "put-no-trigrams", "put-256-per-transaction", "read", "read-bulk"):
        if name not in phases:
            continue
        r = phases[name]
        out.append("| %s | %s | %s | %.2f | %.2f | %.0f | %.0f |" % (
            name, r["records"], r["transactions"], float(r["seconds"]), float(r["cpu_seconds"]),
            float(r["records_per_s"]), float(r["records_per_cpu_s"])))
    out.append("")
    return out


def query_section(results_dir, query_file):
    engines = []
    groups = {}  # engine -> {group: summary}
    for path in sorted(glob.glob(os.path.join(results_dir, "query-*.txt"))):
        summary, hits = None, {}
        with open(path, encoding="utf-8") as lines:
            for line in lines:
                if line.startswith("hits\t"):
                    _, query, count = line.rstrip("\n").split("\t")
                    hits[query] = int(count)
                elif line.startswith("engine="):
                    fields = parse_line(line)
                    groups.setdefault(fields["engine"], {})[fields.get("group", "all")] = fields
                    if fields.get("group", "all") == "all":
                        summary = fields
        if summary:
            engines.append((summary, hits))
    order = {"lorvi": 0, "xapian": 1, "xapian-bm25": 2, "fts5": 3, "fts5-basque": 4}
    engines.sort(key=lambda e: order.get(e[0]["engine"], 9))
    lorvi = next((s for s, _ in engines if s["engine"] == "lorvi"), None)
    out = ["## Queries", ""]
    if not engines:
        return out + ["No query results.", ""]
    out.append("%s queries (%s) × %s rounds after one warm-up round over the HTML corpus "
               "indexes; one sample is one query from the call until its last result has been "
               "read (each result's URL or stored data fetched)." % (
                   engines[0][0]["queries"], query_file, engines[0][0]["rounds"]))
    out.append("")
    out.append("| engine | median (µs) | 99th percentile (µs) | mean (µs) | results, all queries | "
               "engine's median ÷ lorvi's (above 1: lorvi faster) | engine's p99 ÷ lorvi's |")
    out.append("|---|---:|---:|---:|---:|---:|---:|")
    for summary, _ in engines:
        median, p99 = float(summary["median_us"]), float(summary["p99_us"])
        is_lorvi = summary["engine"] == "lorvi"
        out.append("| %s | %.1f | %.1f | %.1f | %s | %s | %s |" % (
            summary["engine"], median, p99, float(summary["mean_us"]), summary["hits"],
            "—" if is_lorvi or not lorvi else ratio(median, float(lorvi["median_us"])),
            "—" if is_lorvi or not lorvi else ratio(p99, float(lorvi["p99_us"]))))
    out.append("")
    word_groups = sorted({g for per in groups.values() for g in per if g != "all"})
    if word_groups:
        out.append("By number of query words, median / 99th percentile (µs):")
        out.append("")
        out.append("| engine | " + " | ".join(
            "%s (%s queries)" % (g, groups[engines[0][0]["engine"]][g]["queries"]) for g in word_groups) + " |")
        out.append("|---|" + "---:|" * len(word_groups))
        for summary, _ in engines:
            per = groups[summary["engine"]]
            out.append("| %s | %s |" % (summary["engine"], " | ".join(
                "%.1f / %.1f" % (float(per[g]["median_us"]), float(per[g]["p99_us"])) if g in per else ""
                for g in word_groups)))
        out.append("")
    out.append("xapian: boolean (BoolWeight), document order, every word required, the "
               "query parsed with the Basque stemmer (the library's semantics); xapian-bm25: "
               "the same query ranked by BM25. fts5: unicode61 tokens, every word required, no "
               "stemming, so inflected forms do not match each other; fts5-basque: this library's "
               "basque tokenizer, so query and document words meet on lemma keys (queried over the "
               "same stored text as fts5). Target: lorvi's median "
               "at most Xapian's (xapian's median ÷ lorvi's ≥ 1).")
    out.append("")
    out.append("Results per query (the engines' notions of a match differ: lemma keys, "
               "Snowball stems, exact tokens):")
    out.append("")
    out.append("| query | " + " | ".join(s["engine"] for s, _ in engines) + " |")
    out.append("|---|" + "---:|" * len(engines))
    for query in engines[0][1]:
        out.append("| %s | %s |" % (query, " | ".join(str(h.get(query, "")) for _, h in engines)))
    out.append("")
    return out


def phrase_section(results_dir):
    """Phrase-query latency per engine, and this library's latency for the
    same words without quotes."""
    rows, hits = [], {}
    for path in sorted(glob.glob(os.path.join(results_dir, "phrase-*.txt"))):
        with open(path, encoding="utf-8") as lines:
            for line in lines:
                if line.startswith("hits\t"):
                    _, query, count = line.rstrip("\n").split("\t")
                    hits.setdefault(query.strip('"'), {})[os.path.basename(path)[len("phrase-"):-4]] = count
                elif line.startswith("engine="):
                    fields = parse_line(line)
                    if fields.get("group", "all") == "all":
                        rows.append(fields)
    if not rows:
        return []
    out = ["## Phrase queries", ""]
    out.append("%s phrases (bench/engines/phrases.txt) × %s rounds over the HTML corpus indexes. "
               "lorvi: the words are found by their lemma keys, then each candidate's stored text "
               "is read and checked for the words in a row; lorvi (same words, no quotes): the "
               "same words anywhere in the page. xapian-phrase: positional phrase over Snowball "
               "terms; fts5-phrase: positional phrase over unicode61 tokens as written." % (
                   rows[0]["queries"], rows[0]["rounds"]))
    out.append("")
    out.append("| engine | median (µs) | 99th percentile (µs) | mean (µs) | results, all queries |")
    out.append("|---|---:|---:|---:|---:|")
    for fields in rows:
        name = fields["engine"] + (" (same words, no quotes)" if fields["engine"] == "lorvi" else "")
        out.append("| %s | %.1f | %.1f | %.1f | %s |" % (name, float(fields["median_us"]),
                   float(fields["p99_us"]), float(fields["mean_us"]), fields["hits"]))
    out.append("")
    return out


def main():
    results_dir, query_file = sys.argv[1], sys.argv[2]
    cpu, cores, commit, load = machine()
    out = ["# Benchmark report", ""]
    out.append("%s; commit %s; %s, %s cores; load average at the end %s." % (
        time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), commit, cpu, cores, load))
    out.append("")
    out += indexing_section(results_dir)
    out += floor_section(results_dir)
    out += query_section(results_dir, query_file)
    out += phrase_section(results_dir)
    for section in sorted(glob.glob(os.path.join(results_dir, "section-*.md"))):
        with open(section, encoding="utf-8") as text:
            body = text.read().strip()
        if not body:
            continue
        name = os.path.basename(section)[len("section-"):-len(".md")]
        if not body.startswith("#"):
            out += ["## %s" % name, ""]
        lines = body.splitlines()
        if all(l.startswith("|") for l in lines) and not any(l.startswith("|-") for l in lines):
            # Bare table rows: their header went to the script's log.
            log = section[:-len(".md")] + ".log"
            header = []
            if os.path.exists(log):
                with open(log, encoding="utf-8") as text:
                    header = [l.rstrip("\n") for l in text if l.startswith("|")][:2]
            body = "\n".join(header + lines)
        out += [body, ""]
    # The report holds non-ASCII signs; write UTF-8 whatever the locale says.
    sys.stdout.reconfigure(encoding="utf-8")
    print("\n".join(out))


if __name__ == "__main__":
    main()
