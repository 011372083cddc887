#!/usr/bin/env bash
# install_test.sh BUILD_DIR: installs the build into a temporary prefix and
# checks what packagers and users rely on there: the layout, that the SQLite
# and PostgreSQL modules need neither libvarnu_lorvi nor the store's
# libraries, and that both work from the prefix (the sqlite3 shell .loads
# PREFIX/lib/lorvi_fts5; a fresh cluster creates the extension from
# PREFIX/lib/postgresql and PREFIX/share/postgresql/extension).
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/.." && pwd)
prefix=$(mktemp -d "${TMPDIR:-/tmp}/lorvi_install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT

timeout 120 cmake --install "$build" --prefix "$prefix" > "$prefix.log" 2>&1 ||
  { cat "$prefix.log" >&2; rm -f "$prefix.log"; exit 1; }
rm -f "$prefix.log"
libdir=lib
[ -d "$prefix/lib" ] || libdir=$(cd "$prefix" && ls -d lib* | head -1)

failures=0
for file in "$libdir/lorvi_fts5.so" "$libdir/postgresql/varnu_lorvi.so" \
            share/postgresql/extension/varnu_lorvi.control share/postgresql/extension/varnu_lorvi--1.0.sql \
            include/varnu/lorvi.h include/varnu/lemma.h "$libdir/libvarnu_lemma_static.a" bin/lorvi; do
  if [ ! -f "$prefix/$file" ]; then
    echo "FAIL $file is not installed" >&2
    failures=$((failures + 1))
  fi
done
for module in "$prefix/$libdir/lorvi_fts5.so" "$prefix/$libdir/postgresql/varnu_lorvi.so"; do
  if [ -f "$module" ] && objdump -p "$module" | grep NEEDED | grep -Eq 'varnu_lorvi|libdb|libz'; then
    echo "FAIL $module depends on the core library or the store:" >&2
    objdump -p "$module" | grep NEEDED >&2
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] || exit 1
echo "ok   layout and module dependencies"

"$source_dir/fts5/tests/lorvi_fts5_shell_test.sh" "$(command -v sqlite3)" "$prefix/$libdir/lorvi_fts5"
"$source_dir/postgresql/tests/varnu_lorvi_pg_test.sh" "$prefix/$libdir/postgresql/varnu_lorvi.so" \
  "$prefix/share/postgresql/extension" "$prefix/bin/lorvi"
