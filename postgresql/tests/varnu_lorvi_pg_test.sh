#!/usr/bin/env bash
# varnu_lorvi_pg_test.sh MODULE EXTENSION_DIR LORVI: the PostgreSQL extension
# in a throw-away PostgreSQL 15 cluster. MODULE is varnu_lorvi.so,
# EXTENSION_DIR holds varnu_lorvi.control and its SQL scripts, LORVI is the
# command-line tool whose `lorvi lemma` keys the dictionary must repeat.
#
# The server takes its extension and library directories from where its own
# binary lies, so the test copies the server's programs into a private tree,
# links the installed server's files beside them and adds the extension there:
# nothing outside a temporary directory changes. The cluster runs as an
# unprivileged user (nobody when started as root), listens on a socket in that
# directory only, and is stopped and removed on every exit; every wait is bounded.
set -euo pipefail
module=$(realpath "$1")
extension_dir=$(realpath "$2")
lorvi=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
pg_bin=/usr/lib/postgresql/15/bin
pg_share=/usr/share/postgresql/15
pg_lib=/usr/lib/postgresql/15/lib

work=$(mktemp -d "${TMPDIR:-/tmp}/varnu_lorvi_pg.XXXXXX")
chmod 755 "$work"
run_as=()
if [ "$(id -u)" -eq 0 ]; then run_as=(runuser -u nobody --); fi
tree=$work/usr
bin=$tree/lib/postgresql/15/bin
data=$work/data

cleanup() {
  if [ -f "$data/postmaster.pid" ]; then
    "${run_as[@]}" timeout 60 "$bin/pg_ctl" -D "$data" -m immediate -w -t 30 stop >/dev/null 2>&1 ||
      kill -9 "$(head -1 "$data/postmaster.pid")" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$bin" "$tree/share/postgresql/15/extension" "$tree/lib/postgresql/15/lib"
cp "$pg_bin/postgres" "$pg_bin/initdb" "$pg_bin/pg_ctl" "$bin/"
for f in "$pg_share"/*; do
  [ "$(basename "$f")" = extension ] || ln -s "$f" "$tree/share/postgresql/15/"
done
ln -s "$pg_share"/extension/* "$tree/share/postgresql/15/extension/"
ln -s "$pg_lib"/* "$tree/lib/postgresql/15/lib/"
cp "$module" "$tree/lib/postgresql/15/lib/varnu_lorvi.so"
cp "$extension_dir"/varnu_lorvi.control "$extension_dir"/varnu_lorvi--*.sql "$tree/share/postgresql/15/extension/"
mkdir "$data"
if [ ${#run_as[@]} -gt 0 ]; then chown nobody "$data" "$work"; fi

cd "$work"
"${run_as[@]}" timeout 120 "$bin/initdb" -D "$data" -A trust -U postgres --no-sync -E UTF8 --locale=C \
  > "$work/initdb.log" 2>&1 || { cat "$work/initdb.log" >&2; exit 1; }
"${run_as[@]}" timeout 90 "$bin/pg_ctl" -D "$data" -l "$work/server.log" -w -t 60 \
  -o "-k $work -c listen_addresses= -p 5432 -c fsync=off" start > /dev/null ||
  { cat "$work/server.log" >&2; exit 1; }

psql() {
  PGOPTIONS='-c statement_timeout=60000' timeout 120 "$pg_bin/psql" -X -h "$work" -p 5432 -U postgres \
    -d postgres -v VERBOSITY=terse "$@"
}

failures=0
# The scripted session: every statement and its answer, against the expected text.
psql -a -q < "$here/varnu_lorvi.sql" > "$work/actual.out" 2>&1 || true
if ! diff -u "$here/varnu_lorvi.expected" "$work/actual.out"; then
  echo "FAIL the session differs from varnu_lorvi.expected" >&2
  failures=$((failures + 1))
else
  echo "ok   session"
fi

# The dictionary's lexeme of every word is the library's key, byte for byte.
words=(etxe etxean Etxeak etxera ETXEAN gaude mendira Bilbon Donostian liburuak Kwzqx kwzqx well-known
       a_b 123 x)
"$lorvi" lemma "${words[@]}" > "$work/library.keys"
# The words hold no quotes, so they can stand in the statement as they are.
rows=()
for i in "${!words[@]}"; do rows+=("($i, '${words[$i]}')"); done
query="SELECT word, (ts_lexize('basque_lemma', word))[1] FROM (VALUES $(IFS=,; echo "${rows[*]}")) AS w(n, word) ORDER BY n"
psql -A -t -F $'\t' -c "$query" > "$work/dictionary.keys" 2>&1 || true
if ! diff -u "$work/library.keys" "$work/dictionary.keys"; then
  echo "FAIL dictionary keys differ from the library's" >&2
  failures=$((failures + 1))
else
  echo "ok   keys equal the library's"
fi

[ "$failures" -eq 0 ]
