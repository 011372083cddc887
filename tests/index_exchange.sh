#!/usr/bin/env bash
# index_exchange.sh: an index written by one build of the library opens and
# answers the same in a build of the other word size (64-bit and 32-bit x86 are
# both little-endian, and every stored number has a fixed width), and takes
# new documents there. Runs the lorvi tool of each build in turn.
# Usage: index_exchange.sh SELF_LORVI PEER_LORVI SAMPLES_DIR WORK_DIR
set -euo pipefail
self=$(realpath "$1") peer=$(realpath "$2") samples=$(realpath "$3") work=$(realpath -m "$4")

rm -rf "$work"
mkdir -p "$work"
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

# The same documents with the same URLs (paths relative to the samples).
index_samples() {
  (cd "$samples" && find . -type f | sort | "$1" index "$2" - 2>/dev/null) || fail "$1 index $2"
}
index_samples "$self" "$work/by-self"
index_samples "$peer" "$work/by-peer"

# Each query has matches in the samples but "zzz".
queries=(etxe mendi itsaso liburu eguraldi sukalde "mendi elur" "liburu etxe" zzz)
for query in "${queries[@]}"; do
  expected=$("$peer" search "$work/by-peer" "$query")
  if [ -z "$expected" ] && [ "$query" != zzz ]; then
    fail "'$query' finds nothing in the index that its own build wrote"
  fi
  for index in by-self by-peer; do
    for tool in "$self" "$peer"; do
      got=$("$tool" search "$work/$index" "$query") || { fail "$tool search $index '$query' failed"; continue; }
      if [ "$got" != "$expected" ]; then
        fail "$tool search $index '$query':"$'\n'"$got"$'\n'"expected:"$'\n'"$expected"
      fi
    done
  done
done

# Each build adds a document to the index of the other; both builds then find
# it by its own word and by a word of the older documents, last, since its
# identifier was drawn above theirs from the counter the other build wrote.
before=$("$peer" search "$work/by-peer" etxe)
printf 'Etxeko txakurra lo dago.\n' > "$work/txakurra.txt"
printf 'Txakurrak etxera itzuli dira.\n' > "$work/txakurrak.txt"
# Indexed from inside the folder, each file's URL is its name.
(cd "$work" && "$self" index by-peer txakurra.txt 2>/dev/null) || fail "self indexes into the peer's index"
(cd "$work" && "$peer" index by-self txakurrak.txt 2>/dev/null) || fail "peer indexes into self's index"
for index in by-self by-peer; do
  for tool in "$self" "$peer"; do
    got=$("$tool" search "$work/$index" txakur)
    added=$([ $index = by-peer ] && echo txakurra.txt || echo txakurrak.txt)
    [ "$got" = "$added" ] || fail "$tool search $index txakur: '$got', expected '$added'"
    got=$("$tool" search "$work/$index" etxe)
    [ "$got" = "$before"$'\n'"$added" ] || fail "$tool search $index etxe after the exchange: '$got'"
  done
done

if [ $failures -ne 0 ]; then
  echo "$failures failed checks"
  exit 1
fi
echo "index exchange: ${#queries[@]} queries answer the same in both builds over both indexes"
