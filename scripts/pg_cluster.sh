#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for tests and benches: Debian's server
# binaries, a data directory of its own, a Unix socket in that directory
# and no TCP listener.
#
#   scripts/pg_cluster.sh start DIR   # prints the URL to use with --voices
#   scripts/pg_cluster.sh stop DIR
#
# Run as root, the cluster runs as the `postgres` user (the server refuses
# root). Needs Debian's `postgresql` (scripts/setup.sh --for-tests).
set -euo pipefail
cmd=${1:?start or stop}
dir=${2:?a directory}
bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
[[ -x $bin/initdb ]] || { echo "pg_cluster: Debian's postgresql is not installed" >&2; exit 1; }
as_owner() {
  if [[ $(id -u) -eq 0 ]]; then runuser -u postgres -- "$@"; else "$@"; fi
}
case $cmd in
  start)
    mkdir -p "$dir"
    [[ $(id -u) -eq 0 ]] && chown postgres: "$dir"
    if [[ ! -f $dir/data/PG_VERSION ]]; then
      as_owner "$bin/initdb" -D "$dir/data" -U tindrel --auth=trust -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1
    fi
    as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 \
      -o "-k $dir -c listen_addresses='' -c fsync=on -c max_connections=50" start >/dev/null
    as_owner "$bin/createdb" -h "$dir" -U tindrel tindrel 2>/dev/null || true
    echo "postgresql://tindrel@/tindrel?host=$dir"
    ;;
  stop)
    [[ -f $dir/data/postmaster.pid ]] && as_owner "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null
    rm -rf "$dir"
    ;;
  *) echo "pg_cluster: start or stop" >&2; exit 2 ;;
esac
