#!/usr/bin/env bash
# varnu_lorvi_pg_test.sh MODULE EXTENSION_DIR LORVI: the PostgreSQL extension
# in a throw-away PostgreSQL 15 cluster. MODULE is varnu_lorvi.so,
# EXTENSION_DIR holds varnu_lorvi.control and its SQL scripts, LORVI is the
# command-line tool whose `lorvi lemma` keys the dictionary must repeat.
#
# The cluster is a throw-away one (see pg_cluster.sh), removed on every exit.
set -euo pipefail
module=$(realpath "$1")
extension_dir=$(realpath "$2")
lorvi=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
. "$here/pg_cluster.sh"
trap pg_cluster_stop EXIT
pg_cluster_start "$module" "$extension_dir"
work=$pg_cluster_dir

failures=0
# The scripted session: every statement and its answer, against the expected text.
pg_cluster_psql -a -q < "$here/varnu_lorvi.sql" > "$work/actual.out" 2>&1 || true
if ! diff -u "$here/varnu_lorvi.expected" "$work/actual.out"; then
  echo "FAIL the session differs from varnu_lorvi.expected" >&2
  failures=$((failures + 1))
else
  echo "ok   session"
fi

# The dictionary's lexeme of every word is the library's key, byte for byte.
words=(etxe etxean Etxeak etxera ETXEAN gaude mendira Bilbon Donostian liburuak Kwzqx kwzqx well-known
       Iruñean datu-taulak F5 123 x Dvořák Škoda λόγος 1.000 3,5 Node.js)
"$lorvi" lemma "${words[@]}" > "$work/library.keys"
# The words hold no quotes, so they can stand in the statement as they are.
rows=()
for i in "${!words[@]}"; do rows+=("($i, '${words[$i]}')"); done
query="SELECT word, (ts_lexize('basque_lemma', word))[1] FROM (VALUES $(IFS=,; echo "${rows[*]}")) AS w(n, word) ORDER BY n"
pg_cluster_psql -A -t -F $'\t' -c "$query" > "$work/dictionary.keys" 2>&1 || true
if ! diff -u "$work/library.keys" "$work/dictionary.keys"; then
  echo "FAIL dictionary keys differ from the library's" >&2
  failures=$((failures + 1))
else
  echo "ok   keys equal the library's"
fi

# A streaming replica answers the same lemma queries through the replicated
# GIN index, and sees rows written on the primary after it started.
pg_cluster_start_standby
pg_cluster_psql -q -c "INSERT INTO docs (body) VALUES ('Etxetik irten gara.')"
lsn=$(pg_cluster_psql -A -t -c "SELECT pg_current_wal_lsn()")
replayed=no
for _ in $(seq 1 60); do
  if [ "$(pg_cluster_port=5433 pg_cluster_psql -A -t -c \
        "SELECT pg_last_wal_replay_lsn() >= '$lsn'::pg_lsn" 2>/dev/null)" = t ]; then
    replayed=yes
    break
  fi
  sleep 0.5
done
standby_query="SET enable_seqscan = off;
  EXPLAIN (COSTS OFF) SELECT id FROM docs WHERE to_tsvector('basque_lemma', body) @@ to_tsquery('basque_lemma', 'etxe');
  SELECT pg_is_in_recovery(), string_agg(id::text, ',' ORDER BY id) FROM docs
    WHERE to_tsvector('basque_lemma', body) @@ to_tsquery('basque_lemma', 'etxe');"
primary=$(pg_cluster_psql -A -t -c "$standby_query" | tail -1)
standby=$(pg_cluster_port=5433 pg_cluster_psql -A -t -c "$standby_query")
if [ "$replayed" = yes ] && echo "$standby" | grep -q "Bitmap Index Scan on docs_body" &&
   [ "$(echo "$standby" | tail -1)" = "t|${primary#f|}" ] && [ "${primary#f|}" = "1,3,4,2005,2006" ]; then
  echo "ok   streaming replica"
else
  echo "FAIL streaming replica: replayed=$replayed primary=$primary standby:" >&2
  echo "$standby" >&2
  failures=$((failures + 1))
fi

[ "$failures" -eq 0 ]
