# pg_cluster.sh: sourced by the PostgreSQL extension's test and benchmark; runs
# a throw-away PostgreSQL 15 cluster with the extension installed.
#
# The server takes its extension and library directories from where its own
# binary lies, so pg_cluster_start copies the server's programs into a private
# tree, links the installed server's files beside them and adds the extension
# there: nothing outside one temporary directory changes. The cluster runs as
# an unprivileged user (nobody when started as root), listens only on a socket
# in that directory, and every wait is bounded. The caller must call
# pg_cluster_stop on every exit (a trap), which stops the server and removes
# the directory.

pg_cluster_bin=/usr/lib/postgresql/15/bin
pg_cluster_dir=
pg_cluster_run_as=()
# Bounds of pg_cluster_psql: per statement (milliseconds) and per call (seconds).
pg_cluster_statement_ms=60000
pg_cluster_call_seconds=120

# pg_cluster_start MODULE EXTENSION_DIR: MODULE is varnu_lorvi.so,
# EXTENSION_DIR holds varnu_lorvi.control and its SQL scripts.
pg_cluster_start() {
  local module=$1 extension_dir=$2
  local share=/usr/share/postgresql/15 lib=/usr/lib/postgresql/15/lib
  pg_cluster_dir=$(mktemp -d "${TMPDIR:-/tmp}/varnu_lorvi_pg.XXXXXX")
  chmod 755 "$pg_cluster_dir"
  if [ "$(id -u)" -eq 0 ]; then pg_cluster_run_as=(runuser -u nobody --); fi
  local tree=$pg_cluster_dir/usr
  local bin=$tree/lib/postgresql/15/bin data=$pg_cluster_dir/data f
  mkdir -p "$bin" "$tree/share/postgresql/15/extension" "$tree/lib/postgresql/15/lib" "$data"
  cp "$pg_cluster_bin/postgres" "$pg_cluster_bin/initdb" "$pg_cluster_bin/pg_ctl" "$bin/"
  for f in "$share"/*; do
    [ "$(basename "$f")" = extension ] || ln -s "$f" "$tree/share/postgresql/15/"
  done
  ln -s "$share"/extension/* "$tree/share/postgresql/15/extension/"
  ln -s "$lib"/* "$tree/lib/postgresql/15/lib/"
  cp "$module" "$tree/lib/postgresql/15/lib/varnu_lorvi.so"
  cp "$extension_dir"/varnu_lorvi.control "$extension_dir"/varnu_lorvi--*.sql "$tree/share/postgresql/15/extension/"
  if [ ${#pg_cluster_run_as[@]} -gt 0 ]; then chown nobody "$data" "$pg_cluster_dir"; fi
  (cd "$pg_cluster_dir" &&
   "${pg_cluster_run_as[@]}" timeout 120 "$bin/initdb" -D "$data" -A trust -U postgres --no-sync -E UTF8 \
     --locale=C > "$pg_cluster_dir/initdb.log" 2>&1) || { cat "$pg_cluster_dir/initdb.log" >&2; return 1; }
  (cd "$pg_cluster_dir" &&
   "${pg_cluster_run_as[@]}" timeout 90 "$bin/pg_ctl" -D "$data" -l "$pg_cluster_dir/server.log" -w -t 60 \
     -o "-k $pg_cluster_dir -c listen_addresses= -p 5432 -c fsync=off" start > /dev/null) ||
    { cat "$pg_cluster_dir/server.log" >&2; return 1; }
}

# pg_cluster_start_standby: a streaming replica of the running cluster, made
# with pg_basebackup, listening on port 5433 of the same socket directory.
pg_cluster_start_standby() {
  local bin=$pg_cluster_dir/usr/lib/postgresql/15/bin standby=$pg_cluster_dir/standby
  mkdir "$standby"
  chmod 700 "$standby"
  if [ ${#pg_cluster_run_as[@]} -gt 0 ]; then chown nobody "$standby"; fi
  (cd "$pg_cluster_dir" &&
   "${pg_cluster_run_as[@]}" timeout 120 "$pg_cluster_bin/pg_basebackup" -h "$pg_cluster_dir" -p 5432 \
     -U postgres -D "$standby" -R --no-sync > "$pg_cluster_dir/basebackup.log" 2>&1) ||
    { cat "$pg_cluster_dir/basebackup.log" >&2; return 1; }
  (cd "$pg_cluster_dir" &&
   "${pg_cluster_run_as[@]}" timeout 90 "$bin/pg_ctl" -D "$standby" -l "$pg_cluster_dir/standby.log" -w -t 60 \
     -o "-k $pg_cluster_dir -c listen_addresses= -p 5433 -c fsync=off" start > /dev/null) ||
    { cat "$pg_cluster_dir/standby.log" >&2; return 1; }
}

# Stops the servers (immediately; killed if they do not stop) and removes the directory.
pg_cluster_stop() {
  [ -n "$pg_cluster_dir" ] || return 0
  local data
  for data in "$pg_cluster_dir/standby" "$pg_cluster_dir/data"; do
    if [ -f "$data/postmaster.pid" ]; then
      "${pg_cluster_run_as[@]}" timeout 60 "$pg_cluster_dir/usr/lib/postgresql/15/bin/pg_ctl" -D "$data" \
        -m immediate -w -t 30 stop > /dev/null 2>&1 ||
        kill -9 "$(head -1 "$data/postmaster.pid")" 2> /dev/null || true
    fi
  done
  rm -rf "$pg_cluster_dir"
  pg_cluster_dir=
}

# pg_cluster_psql ARGS...: psql on the cluster's database postgres, within
# the bounds above; pg_cluster_port=5433 addresses the standby.
pg_cluster_port=5432
pg_cluster_psql() {
  PGOPTIONS="-c statement_timeout=$pg_cluster_statement_ms" timeout "$pg_cluster_call_seconds" \
    "$pg_cluster_bin/psql" -X -h "$pg_cluster_dir" \
    -p "$pg_cluster_port" -U postgres -d postgres -v VERBOSITY=terse "$@"
}
