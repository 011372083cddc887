#!/usr/bin/env python3
"""quality.py: search-quality benchmark over a CoNLL-U treebank.

Every sentence is a document. Queries of three kinds are drawn with a fixed
seed: an inflected single form, a bare lemma, and two words for two different
lemmas that occur in one sentence (each a form of its lemma found anywhere). The gold set of a query is the sentences
holding a token of each of its lemmas (lemmas compared in lower case). This
library answers through quality_driver (the public interface); the baselines,
lower-cased exact match and the Snowball Basque stemmer, are computed here over
the same words (runs of ASCII letters, as the library splits text).

Scores per kind: precision averaged over the queries with a result, recall
averaged over all queries, F1 of those two averages, and the share of queries
with no result.

    quality.py DRIVER CONLLU WORK_DIR [--seed N] [--queries N] [--only lorvi]
"""
import argparse
import os
import random
import re
import subprocess
import sys

CONTENT = {"NOUN", "PROPN", "VERB", "ADJ", "ADV"}
LETTERS = re.compile(r"[A-Za-z]+")
KINDS = [("inflected", "inflected single word"), ("lemma", "bare lemma"), ("two", "two words")]


def read_conllu(path):
    """[(sent_id, text, [(form, lemma, upos)])] in file order."""
    sentences, sent_id, text, tokens = [], None, None, []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                if sent_id is not None and text is not None:
                    sentences.append((sent_id, text, tokens))
                sent_id, text, tokens = None, None, []
            elif line.startswith("# sent_id = "):
                sent_id = line[len("# sent_id = "):]
            elif line.startswith("# text = "):
                text = line[len("# text = "):]
            elif not line.startswith("#"):
                cols = line.split("\t")
                if len(cols) >= 4 and cols[0].isdigit():
                    tokens.append((cols[1], cols[2], cols[3]))
    if sent_id is not None and text is not None:
        sentences.append((sent_id, text, tokens))
    return sentences


def letters_only(word):
    return LETTERS.fullmatch(word) is not None


def build_queries(sentences, seed, count):
    """{kind: [(query text, [gold lemmas])]}, drawn with random.Random(seed)."""
    rng = random.Random(seed)
    eligible = []  # (sentence index, form, lemma) of content tokens usable as queries
    for i, (_, _, tokens) in enumerate(sentences):
        for form, lemma, upos in tokens:
            if upos in CONTENT and letters_only(form) and letters_only(lemma):
                eligible.append((i, form, lemma))
    inflected = [t for t in eligible if t[1].lower() != t[2].lower()]
    lemmas = sorted({t[2] for t in eligible})
    by_sentence = {}
    for t in eligible:
        by_sentence.setdefault(t[0], []).append(t)
    pairs_from = sorted(i for i, ts in by_sentence.items() if len({t[2].lower() for t in ts}) > 1)

    queries = {"inflected": [], "lemma": [], "two": []}
    for _, form, lemma in rng.sample(inflected, min(count, len(inflected))):
        queries["inflected"].append((form, [lemma]))
    for lemma in rng.sample(lemmas, min(count, len(lemmas))):
        queries["lemma"].append((lemma, [lemma]))
    # Two lemmas of one sentence, each asked for by a form drawn from all the
    # tokens of that lemma, so that the words need not be the sentence's own.
    forms_of = {}
    for t in eligible:
        forms_of.setdefault(t[2].lower(), []).append(t[1])
    for i in [rng.choice(pairs_from) for _ in range(count)] if pairs_from else []:
        first = rng.choice(by_sentence[i])
        second = rng.choice([t for t in by_sentence[i] if t[2].lower() != first[2].lower()])
        words = [rng.choice(forms_of[t[2].lower()]) for t in (first, second)]
        queries["two"].append((" ".join(words), [first[2], second[2]]))
    return queries


def gold_sets(sentences, queries):
    holding = {}  # lower-cased lemma -> sentence ids
    for sent_id, _, tokens in sentences:
        for _, lemma, _ in tokens:
            holding.setdefault(lemma.lower(), set()).add(sent_id)
    gold = {}
    for kind, list_ in queries.items():
        gold[kind] = [set.intersection(*(holding.get(l.lower(), set()) for l in lemmas)) for _, lemmas in list_]
    return gold


def baseline_answers(sentences, queries, normalise):
    """Answers of a system that files every word under normalise(word)."""
    postings = {}
    for sent_id, text, _ in sentences:
        for word in LETTERS.findall(text):
            postings.setdefault(normalise(word), set()).add(sent_id)
    answers = {}
    for kind, list_ in queries.items():
        answers[kind] = []
        for query, _ in list_:
            words = LETTERS.findall(query)
            sets = [postings.get(normalise(w), set()) for w in words]
            answers[kind].append(set.intersection(*sets) if sets else set())
    return answers


def lorvi_answers(driver, sentences, queries, work):
    os.makedirs(work, exist_ok=True)
    documents = os.path.join(work, "documents.tsv")
    with open(documents, "w", encoding="utf-8") as f:
        for sent_id, text, _ in sentences:
            f.write(sent_id + "\t" + text.replace("\t", " ") + "\n")
    order = [(kind, q) for kind, list_ in queries.items() for q, _ in list_]
    query_file = os.path.join(work, "queries.txt")
    with open(query_file, "w", encoding="utf-8") as f:
        for _, q in order:
            f.write(q + "\n")
    out = subprocess.run([driver, os.path.join(work, "index"), documents, query_file],
                         check=True, stdout=subprocess.PIPE, text=True).stdout.split("\n")
    answers = {kind: [] for kind in queries}
    for (kind, _), line in zip(order, out):
        answers[kind].append(set(line.split()))
    return answers


def score(answers, gold):
    precisions, recalls, empty = [], [], 0
    for found, relevant in zip(answers, gold):
        hit = len(found & relevant)
        recalls.append(hit / len(relevant) if relevant else 1.0)
        if found:
            precisions.append(hit / len(found))
        else:
            empty += 1
    p = sum(precisions) / len(precisions) if precisions else 0.0
    r = sum(recalls) / len(recalls) if recalls else 0.0
    f1 = 2 * p * r / (p + r) if p + r else 0.0
    return f1, p, r, empty / len(gold) if gold else 0.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("driver")
    ap.add_argument("conllu")
    ap.add_argument("work")
    ap.add_argument("--seed", type=int, default=15)
    ap.add_argument("--queries", type=int, default=1000, help="queries per kind")
    ap.add_argument("--only", choices=["lorvi"], help="skip the baselines")
    args = ap.parse_args()

    sentences = read_conllu(args.conllu)
    queries = build_queries(sentences, args.seed, args.queries)
    gold = gold_sets(sentences, queries)
    systems = [("this library (public interface)", lorvi_answers(args.driver, sentences, queries, args.work))]
    if args.only is None:
        systems.append(("lower-cased exact match", baseline_answers(sentences, queries, str.lower)))
        import snowballstemmer
        stemmer = snowballstemmer.stemmer("basque")
        systems.append(("Snowball Basque stemmer",
                        baseline_answers(sentences, queries, lambda w: stemmer.stemWord(w.lower()))))

    print(f"{len(sentences)} documents (sentences) of {os.path.basename(args.conllu)}; "
          f"seed {args.seed}; queries per kind: "
          + ", ".join(f"{name} {len(queries[kind])}" for kind, name in KINDS))
    print()
    print("| system | query kind | F1 | precision | recall | no result |")
    print("|---|---|---:|---:|---:|---:|")
    for name, answers in systems:
        for kind, kind_name in KINDS:
            f1, p, r, z = score(answers[kind], gold[kind])
            print(f"| {name} | {kind_name} | {f1:.3f} | {p:.3f} | {r:.3f} | {z:.3f} |")


if __name__ == "__main__":
    sys.exit(main())
