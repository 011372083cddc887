#!/usr/bin/env python3
"""heldout.py: the guesser on nouns it has never seen.

Reads the analyser as AT&T text (lt-print -H), picks with a fixed seed a share
of the lexicon's noun and proper-noun lemmas, writes them one a line for
`fst_compile --hold-out`, and spells out every inflected form that the full
lexicon gives each of them (its paths from the lemma's tag to a final state
reading at most MAX_SUFFIX letters after the lemma, forms of ASCII letters
only: what lt-expand would list for the entry). Then, given the keys of those
forms under the transducer compiled without them (lemma_keys output), reports
how often all the forms of one lemma share one key, how often that key is the
lemma, and how often the bare lemma's key is among the index keys of a form.

    heldout.py pick ATT SEED SHARE LEMMAS_OUT FORMS_OUT
    heldout.py report FORMS KEYS
"""
import random
import re
import sys
from collections import defaultdict

NOMINAL = {"<n>", "<np>"}
MAX_SUFFIX = 8
MAX_ARCS = 40
LETTERS = re.compile(r"[A-Za-z]+")


def read_lexicon(path):
    """Arcs by source state and final states of the second section."""
    section, arcs, finals = 0, defaultdict(list), set()
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line == "--":
                section += 1
                continue
            if section != 1 or not line:
                continue
            fields = line.split("\t")
            if len(fields) >= 4:
                eps = lambda s: "" if s in ("@0@", "@_EPSILON_SYMBOL_@") else s
                arcs[int(fields[0])].append((int(fields[1]), eps(fields[2]), eps(fields[3])))
            else:
                finals.add(int(fields[0]))
    return arcs, finals


def is_tag(symbol):
    return len(symbol) > 2 and symbol[0] == "<" and symbol[-1] == ">"


def nominal_lemmas(arcs):
    """The lemmas (as spelt on the output side) whose first tag is <n> or <np>."""
    lemmas, stack = set(), [(0, "")]
    while stack:
        state, output = stack.pop()
        for target, _, out in arcs[state]:
            if is_tag(out):
                if out in NOMINAL and output:
                    lemmas.add(output)
            else:
                stack.append((target, output + out))
    return lemmas


def forms_of(arcs, finals, lemma):
    """Surface forms of lemma's nominal entries, at most MAX_SUFFIX letters longer."""
    forms = set()
    limit = len(lemma) + MAX_SUFFIX
    stack = [(0, "", "", False, 0)]  # state, input, output spelt so far, past the tag, arcs
    while stack:
        state, read, spelt, tagged, depth = stack.pop()
        if tagged and state in finals and LETTERS.fullmatch(read):
            forms.add(read)
        if depth == MAX_ARCS:
            continue
        for target, inp, out in arcs[state]:
            if len(read) + len(inp) > limit:
                continue
            if tagged:
                stack.append((target, read + inp, spelt, True, depth + 1))
            elif is_tag(out):
                if out in NOMINAL and spelt == lemma:
                    stack.append((target, read + inp, spelt, True, depth + 1))
            elif lemma.startswith(spelt + out):
                stack.append((target, read + inp, spelt + out, False, depth + 1))
    return forms


def pick(att, seed, share, lemmas_out, forms_out):
    arcs, finals = read_lexicon(att)
    lemmas = sorted(l for l in nominal_lemmas(arcs) if LETTERS.fullmatch(l))
    chosen = sorted(random.Random(seed).sample(lemmas, round(len(lemmas) * share)))
    with open(lemmas_out, "w", encoding="utf-8") as f:
        f.writelines(l + "\n" for l in chosen)
    count = 0
    with open(forms_out, "w", encoding="utf-8") as f:
        for lemma in chosen:
            for form in sorted(forms_of(arcs, finals, lemma)):
                f.write(lemma + "\t" + form + "\n")
                count += 1
    print(f"{len(lemmas)} noun and proper-noun lemmas of ASCII letters; {len(chosen)} held out "
          f"(seed {seed}); {count} forms", file=sys.stderr)


def report(forms_path, keys_path):
    forms = defaultdict(list)
    with open(forms_path, encoding="utf-8") as f:
        for line in f:
            lemma, form = line.rstrip("\n").split("\t")
            forms[lemma].append(form)
    keys = {}
    with open(keys_path, encoding="utf-8") as f:
        for line in f:
            word, key, source, filed = line.rstrip("\n").split("\t")
            keys[word] = (key, source, filed.split(" "))
    one_key = lemma_key = 0
    known = found = total = 0
    for lemma, words in forms.items():
        query = keys[lemma][0] if lemma in keys else None
        distinct = {keys[w][0] for w in words}
        if len(distinct) == 1:
            one_key += 1
            if distinct == {lemma.lower()}:
                lemma_key += 1
        for w in words:
            total += 1
            known += keys[w][1] == "lexicon"
            found += query in keys[w][2]
    n = len(forms)
    print("| held-out lemmas | forms | all forms one key | that key is the lemma | "
          "forms the lexicon still analyses (as another word) | forms filed under the bare lemma's key |")
    print("|---:|---:|---:|---:|---:|---:|")
    print(f"| {n} | {total} | {one_key / n:.3f} | {lemma_key / n:.3f} | {known / total:.3f} | {found / total:.3f} |")


if __name__ == "__main__":
    if len(sys.argv) == 7 and sys.argv[1] == "pick":
        pick(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5], sys.argv[6])
    elif len(sys.argv) == 4 and sys.argv[1] == "report":
        report(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)
