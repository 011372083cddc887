#!/usr/bin/env bash
# lorvi_fts5_shell_test.sh SQLITE3 MODULE: the tokenizer from the sqlite3
# command-line tool, as a user drives it: .load the module (MODULE is its path
# without the suffix), make a table with tokenize='basque', and find inflected
# forms, phrases and highlights. Exits 0 when every answer is the expected one.
set -euo pipefail
sqlite3=$1
module=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/lorvi_fts5_shell.XXXXXX")
trap 'rm -rf "$work"' EXIT

failures=0
# expect NAME EXPECTED SQL...: runs the statements after loading the module
# into a fresh on-disk database and compares the whole output.
expect() {
  local name=$1 expected=$2; shift 2
  local actual
  rm -f "$work/t.db"
  actual=$(timeout 60 "$sqlite3" -batch -bail "$work/t.db" ".load $module" "$@" 2>&1) || true
  if [ "$actual" != "$expected" ]; then
    printf 'FAIL %s\n  expected: %q\n  actual:   %q\n' "$name" "$expected" "$actual" >&2
    failures=$((failures + 1))
  else
    printf 'ok   %s\n' "$name"
  fi
}

create="CREATE VIRTUAL TABLE t USING fts5(body, tokenize='basque');
INSERT INTO t(body) VALUES ('Etxeak handiak dira'), ('Mendira noa'), ('etxean gaude'), ('Etxera goaz');"

expect "inflected forms" $'1\n3\n4' "$create" "SELECT rowid FROM t WHERE t MATCH 'etxe' ORDER BY rowid;"
expect "highlight marks the written form" "[Etxeak] handiak dira" \
  "$create" "SELECT highlight(t, 0, '[', ']') FROM t WHERE t MATCH 'etxeetan' AND rowid = 1;"
expect "phrase on keys" "3" "$create" "SELECT rowid FROM t WHERE t MATCH '\"etxe egon\"';"
expect "NEAR on keys" "1" "$create" "SELECT rowid FROM t WHERE t MATCH 'NEAR(etxe izan, 2)';"
expect "html" "<title>T</title><body><p>[Etxean]</p></body>" \
  "CREATE VIRTUAL TABLE t USING fts5(body, tokenize='basque html');
   INSERT INTO t(body) VALUES ('<title>T</title><body><p>Etxean</p></body>');" \
  "SELECT highlight(t, 0, '[', ']') FROM t WHERE t MATCH 'etxe';"
expect "bad option" "Error: stepping, error in tokenizer constructor" \
  "CREATE VIRTUAL TABLE t USING fts5(body, tokenize='basque unknown upper');"

[ "$failures" -eq 0 ]
