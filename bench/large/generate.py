#!/usr/bin/env python3
# Makes a large collection of Basque HTML pages for the large-collection
# benchmark (bench/large/run): sentences of the help pages and of the UD Basque
# dev split, both read where they are installed at run time, with titles, and
# a vocabulary that keeps growing with the collection.
#
#   generate.py OUT_DIR PAGES [--seed N] [--extra N] [--each N] [--queries N]
#   generate.py --self-check
#
# Writes OUT_DIR/pages/NNN/NNNNNN.html and the same page as plain text
# (title, blank line, body) in OUT_DIR/text/, the lists html.list and
# text.list, extra-html.list and extra-text.list (pages kept apart, to be
# indexed one at a time after the collection), each-html.list and
# each-text.list (further pages for the rate of one commit a document, drawn
# from a random stream of their own so that they leave every other output as
# it was), queries.txt (words of the
# collection at frequencies from common to rare, and pairs from one page) and
# stats.txt (pages, tokens, distinct forms after each tenth of the pages).
# The same seed and sizes give the same bytes.
#
# New word forms come from real stems (nouns of the treebank) and real Basque
# case endings, two stems joined as a compound beyond that. Each page draws
# some of them with a heavy-tailed rank, so that the number of distinct forms
# grows like a power of the collection's size (Heaps' law) instead of levelling
# off at the vocabulary of the help pages.
import argparse
import glob
import html
import os
import random
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "engines"))
from extract_text import TextOfPage  # noqa: E402

HELP_DIR = "/usr/share/libreoffice/help/eu"
TREEBANK_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared", "data",
                            "ud-basque-bdt-dev")

# Case endings and a few derivational suffixes: the form after a vowel and
# after a consonant (the epenthetic e).
SUFFIXES = [
    ("a", "a"), ("ak", "ak"), ("aren", "aren"), ("ari", "ari"), ("arekin", "arekin"), ("an", "ean"),
    ("ko", "eko"), ("ra", "era"), ("tik", "etik"), ("rentzat", "arentzat"), ("ekin", "ekin"),
    ("etan", "etan"), ("en", "en"), ("ei", "ei"), ("az", "az"), ("z", "ez"), ("rako", "erako"),
    ("raino", "eraino"), ("gatik", "engatik"), ("tzat", "tzat"), ("ren", "en"), ("k", "ek"),
    ("aldi", "aldi"), ("tegi", "tegi"), ("gile", "gile"), ("dun", "dun"), ("txo", "txo"), ("tasun", "tasun"),
]
VOWELS = set("aeiou")

# The Pareto exponent of a drawn form's rank: distinct forms grow roughly
# like draws^(1/(1+ALPHA)), about 0.87 here, in the range measured on text.
ALPHA = 0.15
# Drawn forms per sentence at most; each is added with NEW_FORM_CHANCE.
NEW_FORMS_PER_SENTENCE = 3
# The chance of each drawn form.
NEW_FORM_CHANCE = 0.8


def help_sentences():
    """Lines of the help pages' text with at least three words, and their titles."""
    sentences, titles = [], []
    for path in sorted(glob.glob(os.path.join(HELP_DIR, "**", "*.html"), recursive=True)):
        page = TextOfPage()
        with open(path, encoding="utf-8") as source:
            page.feed(source.read())
        page.close()
        title = " ".join("".join(page.title).split())
        if title:
            titles.append(title)
        for line in page.text().splitlines()[2:]:
            if len(line.split()) >= 3:
                sentences.append(line)
    return sentences, titles


def treebank_sentences_and_stems():
    """The dev split's sentences and its noun lemmas (lower-case ASCII)."""
    sentences, stems = [], set()
    for path in sorted(glob.glob(os.path.join(TREEBANK_DIR, "*.conllu"))):
        with open(path, encoding="utf-8") as source:
            for line in source:
                if line.startswith("# text = "):
                    sentences.append(line[len("# text = "):].strip())
                elif line and line[0].isdigit():
                    columns = line.split("\t")
                    if len(columns) > 3 and columns[3] == "NOUN" and re.fullmatch(r"[a-z]{3,10}", columns[2]):
                        stems.add(columns[2])
    return sentences, sorted(stems)


class Vocabulary:
    """Word forms numbered without end: stem + ending, then compound + ending."""

    def __init__(self, stems, rng):
        self.stems = list(stems)
        rng.shuffle(self.stems)

    def form(self, number):
        stems = self.stems
        stem = stems[number % len(stems)]
        rest = number // len(stems)
        after_vowel, after_consonant = SUFFIXES[rest % len(SUFFIXES)]
        compound = rest // len(SUFFIXES)
        if compound:
            stem = stems[(compound - 1) % len(stems)] + stem
        if stem[-1] == "a" and after_vowel[0] in "ae":
            # The stem's own a gives way: alaba + ak is alabak, gelaxka + etan gelaxketan.
            stem = stem[:-1]
        return stem + (after_vowel if stem[-1] in VOWELS else after_consonant)

    def draw(self, rng):
        rank = int(rng.random() ** (-1.0 / ALPHA)) - 1
        return self.form(min(rank, 1 << 40))


def make_page(rng, help_lines, help_titles, treebank_lines, vocabulary):
    title = rng.choice(help_titles)
    if rng.random() < 0.5:
        title = title + " " + vocabulary.draw(rng)
    paragraphs = []
    for _ in range(rng.randint(3, 8)):
        sentences = []
        for _ in range(rng.randint(2, 7)):
            sentence = rng.choice(treebank_lines if rng.random() < 0.3 else help_lines)
            words = sentence.split()
            for _ in range(NEW_FORMS_PER_SENTENCE):
                if rng.random() < NEW_FORM_CHANCE:
                    words.insert(rng.randrange(len(words) + 1), vocabulary.draw(rng))
            sentence = " ".join(words)
            sentences.append(sentence)
        paragraphs.append(" ".join(sentences))
    return title, paragraphs


def page_html(title, paragraphs):
    body = "\n".join("<p>%s</p>" % html.escape(p, quote=False) for p in paragraphs)
    return ("<!DOCTYPE html>\n<html lang=\"eu\">\n<head>\n<meta charset=\"utf-8\">\n<title>%s</title>\n</head>\n"
            "<body>\n<h1>%s</h1>\n%s\n</body>\n</html>\n" % (html.escape(title), html.escape(title), body))


def page_text(title, paragraphs):
    return title + "\n\n" + title + "\n" + "\n".join(paragraphs) + "\n"


WORD = re.compile(r"[a-z]+")


def query_words(text):
    """The words as every engine's query path splits them: runs of ASCII letters."""
    return set(w for w in WORD.findall(text.lower()) if len(w) >= 4)


def choose_queries(rng, document_frequency, page_words, pages, count):
    """Single words at frequencies spread from a third of the pages down to
    two pages (log-spaced), and pairs of words from one page."""
    by_frequency = sorted(document_frequency.items(), key=lambda item: (-item[1], item[0]))
    eligible = [(w, df) for w, df in by_frequency if 2 <= df <= max(2, pages // 3)]
    queries = []
    singles = count * 2 // 3
    if eligible:
        for i in range(singles):
            position = int((len(eligible) - 1) * (i / max(1, singles - 1)) ** 3)
            word = eligible[position][0]
            if word not in queries:
                queries.append(word)
    tries = 0
    while len(queries) < count and tries < count * 20 and page_words:
        tries += 1
        words = sorted(w for w in rng.choice(page_words) if document_frequency.get(w, 0) >= 2)
        if len(words) < 2:
            continue
        pair = " ".join(rng.sample(words, 2))
        if pair not in queries:
            queries.append(pair)
    return queries


def write_page(out_dir, n, title, paragraphs, lists, prefix):
    """Writes page n as HTML and as text, and adds both paths to the lists
    named prefix + html.list and prefix + text.list."""
    folder = "%03d" % (n // 1000)
    for kind, text in (("pages", page_html(title, paragraphs)), ("text", page_text(title, paragraphs))):
        os.makedirs(os.path.join(out_dir, kind, folder), exist_ok=True)
        path = os.path.join(out_dir, kind, folder, "%06d.%s" % (n, "html" if kind == "pages" else "txt"))
        with open(path, "w", encoding="utf-8") as page:
            page.write(text)
        lists[prefix + ("html.list" if kind == "pages" else "text.list")].write(os.path.abspath(path) + "\n")


def generate(out_dir, pages, seed, extra, query_count, each=0, out=sys.stdout):
    rng = random.Random(seed)
    help_lines, help_titles = help_sentences()
    treebank_lines, stems = treebank_sentences_and_stems()
    if not help_lines or not help_titles:
        sys.exit("generate.py: no help pages under %s (package libreoffice-help-eu)" % HELP_DIR)
    if not treebank_lines or not stems:
        sys.exit("generate.py: no treebank under %s" % TREEBANK_DIR)
    vocabulary = Vocabulary(stems, rng)
    lists = {name: open(os.path.join(out_dir, name), "w", encoding="utf-8")
             for name in ("html.list", "text.list", "extra-html.list", "extra-text.list",
                          "each-html.list", "each-text.list")}
    document_frequency = {}
    sampled_words = []
    distinct_forms = set()
    tokens = 0
    stats = []
    total = pages + extra
    for n in range(total):
        title, paragraphs = make_page(rng, help_lines, help_titles, treebank_lines, vocabulary)
        write_page(out_dir, n, title, paragraphs, lists, "extra-" if n >= pages else "")
        if n < pages:
            plain = page_text(title, paragraphs)
            forms = plain.lower().split()
            tokens += len(forms)
            distinct_forms.update(forms)
            words = query_words(plain)
            for word in words:
                document_frequency[word] = document_frequency.get(word, 0) + 1
            if rng.random() < 0.05:
                sampled_words.append(words)
            if (n + 1) % max(1, pages // 10) == 0 or n + 1 == pages:
                stats.append((n + 1, tokens, len(distinct_forms)))
    queries = choose_queries(rng, document_frequency, sampled_words, pages, query_count)
    # Their own stream, drawn last: the collection, the extra pages and the
    # queries are the same bytes whatever the number of these pages.
    each_rng = random.Random("each-%d" % seed)
    for n in range(total, total + each):
        title, paragraphs = make_page(each_rng, help_lines, help_titles, treebank_lines, vocabulary)
        write_page(out_dir, n, title, paragraphs, lists, "each-")
    for handle in lists.values():
        handle.close()
    with open(os.path.join(out_dir, "queries.txt"), "w", encoding="utf-8") as handle:
        handle.write("# words of the generated collection, common to rare, then pairs from one page\n")
        for query in queries:
            handle.write(query + "\n")
    with open(os.path.join(out_dir, "stats.txt"), "w", encoding="utf-8") as handle:
        for row in stats:
            handle.write("pages=%d tokens=%d distinct_forms=%d\n" % row)
    print("generated %d pages (+%d extra, +%d for one commit each) in %s: %d tokens, %d distinct forms, %d queries"
          % (pages, extra, each, out_dir, tokens, len(distinct_forms), len(queries)), file=out)
    return stats


def self_check():
    """Two small runs with one seed give the same bytes, and the distinct
    forms keep growing from the first tenth of the pages to the last."""
    import filecmp
    import tempfile
    with tempfile.TemporaryDirectory() as root:
        first, second = os.path.join(root, "a"), os.path.join(root, "b")
        for where in (first, second):
            os.makedirs(where)
            stats = generate(where, 2000, 7, 5, 20, out=sys.stderr)
        for name in ("html.list", "queries.txt", "stats.txt"):
            with open(os.path.join(first, name)) as a, open(os.path.join(second, name)) as b:
                if a.read().replace(first, "") != b.read().replace(second, ""):
                    sys.exit("self-check: %s differs between two runs with one seed" % name)
        for n in (0, 999, 1999):
            name = os.path.join("pages", "%03d" % (n // 1000), "%06d.html" % n)
            if not filecmp.cmp(os.path.join(first, name), os.path.join(second, name), shallow=False):
                sys.exit("self-check: %s differs between two runs with one seed" % name)
        tenth, last = stats[0], stats[-1]
        # Ten times the text must bring at least 2.5 times the forms (an
        # exponent of 0.4; the help pages' own vocabulary levels off).
        if last[2] < 2.5 * tenth[2]:
            sys.exit("self-check: distinct forms grew only from %d to %d" % (tenth[2], last[2]))
        print("self-check: deterministic; distinct forms %d at %d pages, %d at %d pages"
              % (tenth[2], tenth[0], last[2], last[0]))


def main():
    parser = argparse.ArgumentParser(description="Makes a large collection of Basque HTML pages.")
    parser.add_argument("out_dir", nargs="?")
    parser.add_argument("pages", nargs="?", type=int)
    parser.add_argument("--seed", type=int, default=35)
    parser.add_argument("--extra", type=int, default=40, help="pages kept apart for the writes")
    parser.add_argument("--each", type=int, default=0, help="pages for the rate of one commit a document")
    parser.add_argument("--queries", type=int, default=48)
    parser.add_argument("--self-check", action="store_true")
    args = parser.parse_args()
    if args.self_check:
        self_check()
        return
    if not args.out_dir or not args.pages:
        parser.error("OUT_DIR and PAGES are required")
    os.makedirs(args.out_dir, exist_ok=True)
    generate(args.out_dir, args.pages, args.seed, args.extra, args.queries, args.each)


if __name__ == "__main__":
    main()
