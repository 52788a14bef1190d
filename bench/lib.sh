# Shared pieces of bench/run.sh and bench/profile.sh: a scratch directory, processes started and
# stopped by PID, the fake upstream, and a gateway seeded with one openai provider.
# Sourced; expects FAKE_UPSTREAM_BIN and CORVANE_BIN to be set.

MODEL=gpt-bench
UPSTREAM_KEY=sk-bench-upstream

WORK=$(mktemp -d "${TMPDIR:-/tmp}/corvane-bench.XXXXXX")
PIDS=()

# Stops one process we started: SIGTERM, up to STOP_WAIT seconds (default 15) for a graceful
# exit, then SIGKILL.
stop_pid() {
  local pid=$1 i ticks=$((${STOP_WAIT:-15} * 10))
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < ticks; i++)); do
    kill -0 "$pid" 2>/dev/null || {
      wait "$pid" 2>/dev/null || true
      return 0
    }
    sleep 0.1
  done
  echo "bench: pid $pid did not stop in ${STOP_WAIT:-15} s; killing it" >&2
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do stop_pid "$pid"; done
  if [ "${BENCH_KEEP:-0}" = 1 ]; then echo "bench: kept $WORK" >&2; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

die() {
  echo "bench: $*" >&2
  exit 1
}

# Streams and concurrent connections need descriptors: take the hard limit.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
NOFILE=$(ulimit -n)
CLK_TCK=$(getconf CLK_TCK)

free_port() { "$FAKE_UPSTREAM_BIN" --free-port; }

# utime + stime in clock ticks, summed over processes (all threads of each).
cpu_ticks() {
  local u s
  read -r u s < <(cpu_split "$@")
  echo $((u + s))
}

# User and kernel CPU ticks, summed over processes: "<user> <system>".
cpu_split() {
  local user=0 sys=0 pid stat rest
  for pid in "$@"; do
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    rest=${stat##*) }
    # counted from the state field (3rd): utime is the 14th field, stime the 15th
    read -r -a f <<<"$rest"
    user=$((user + f[11]))
    sys=$((sys + f[12]))
  done
  echo "$user $sys"
}

# Microseconds of CPU per request from a tick count: per_request <ticks> <requests>
per_request() {
  awk -v t="$1" -v n="$2" -v hz="$CLK_TCK" 'BEGIN{printf "%.1f", n ? t*1e6/hz/n : 0}'
}

# Sum of a /proc/<pid>/status field in kB (VmRSS, VmHWM) over processes.
status_kb() {
  local field=$1 total=0 pid v
  shift
  for pid in "$@"; do
    v=$(awk -v f="$field:" '$1 == f {print $2}' "/proc/$pid/status" 2>/dev/null || true)
    total=$((total + ${v:-0}))
  done
  echo "$total"
}

# Waits until something answers HTTP or HTTPS on the port, for up to $3 seconds (default 30), while the
# process lives.
wait_http() {
  local port=$1 pid=$2 i ticks=$((${3:-30} * 10))
  for ((i = 0; i < ticks; i++)); do
    kill -0 "$pid" 2>/dev/null || return 1
    if curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/" ||
      curl -sk -o /dev/null --max-time 1 "https://127.0.0.1:$port/"; then return 0; fi
    sleep 0.1
  done
  return 1
}

# start_upstream [flags...]: the fake upstream on a free port; sets UP_PORT and UP_PID.
start_upstream() {
  UP_PORT=$(free_port)
  "$FAKE_UPSTREAM_BIN" --port "$UP_PORT" "$@" >"$WORK/upstream.out" 2>&1 &
  UP_PID=$!
  PIDS+=("$UP_PID")
  wait_http "$UP_PORT" "$UP_PID" || die "fake upstream did not start: $(cat "$WORK/upstream.out")"
}

CDIR=$WORK/corvane
CORVANE_PID=""

# start_corvane [wrapper words...]: the gateway in $CDIR, optionally under a wrapper (valgrind).
start_corvane() {
  (cd "$CDIR" && exec "$@" "$CORVANE_BIN") >>"$CDIR/stdout.log" 2>>"$CDIR/stderr.log" &
  CORVANE_PID=$!
  PIDS+=("$CORVANE_PID")
  wait_http "$CORVANE_PORT" "$CORVANE_PID" "${CORVANE_START_WAIT:-30}" ||
    die "corvane did not start: $(tail -5 "$CDIR/stderr.log")"
}

sql() {
  if command -v sqlite3 >/dev/null 2>&1; then
    sqlite3 -batch "$CDIR/data/corvane.db" "$1"
  else
    python3 -c 'import sqlite3,sys
c=sqlite3.connect(sys.argv[1])
for r in c.execute(sys.argv[2]): print("|".join(str(x) for x in r))
c.commit()' "$CDIR/data/corvane.db" "$1"
  fi
}

# setup_corvane [wrapper words...]: config for plain HTTP on a free loopback port, a first start
# that makes the database and the first client key (CLIENT_KEY), one openai provider serving
# $MODEL at the fake upstream, and a running gateway that answers it (CORVANE_PID, SEEDED_BY).
setup_corvane() {
  CORVANE_PORT=$(free_port)
  mkdir -p "$CDIR"
  cat >"$CDIR/config.yaml" <<EOF
server:
  host: 127.0.0.1
  port: $CORVANE_PORT
  tls_enabled: false
  # Every load client connects from 127.0.0.1, like a reverse proxy in front of the gateway.
  max_connections_per_ip: 1000000
database:
  path: data/corvane.db
webui:
  enabled: false
EOF
  start_corvane
  [ -s "$CDIR/data/admin_key.txt" ] || die "corvane made no first admin key"
  CLIENT_KEY=$(tr -d '[:space:]' <"$CDIR/data/admin_key.txt")
  local base_url="http://127.0.0.1:$UP_PORT/v1" status
  local provider_json="{\"name\":\"bench\",\"provider_type\":\"openai\",\"base_url\":\"$base_url\",\
\"api_key\":\"$UPSTREAM_KEY\",\"models\":[\"$MODEL\"]}"
  # The provider administration answers callers on 127.0.0.1 without a login.
  status=$(curl -s -o "$WORK/seed.out" -w '%{http_code}' --max-time 10 \
    -H 'Content-Type: application/json' -d "$provider_json" \
    "http://127.0.0.1:$CORVANE_PORT/admin/api/providers" || true)
  if [ "$status" = 201 ] || [ "$status" = 200 ]; then
    SEEDED_BY="admin API"
    if [ $# -gt 0 ]; then
      stop_pid "$CORVANE_PID"
      start_corvane "$@"
    fi
  else
    # No provider administration in this build: write the row while the gateway is down, so
    # that it is loaded at the next start.
    stop_pid "$CORVANE_PID"
    sql "INSERT INTO providers (name, provider_type, base_url, api_key, models_json, priority)
         VALUES ('bench', 'openai', '$base_url', '$UPSTREAM_KEY', '[{\"name\":\"$MODEL\"}]', 0);
         INSERT INTO provider_keys (provider_id, key_value, is_active)
         VALUES (last_insert_rowid(), '$UPSTREAM_KEY', 1);" >/dev/null
    start_corvane "$@"
    SEEDED_BY="database file"
  fi

  local probe
  probe=$(curl -s --max-time 30 -H "Authorization: Bearer $CLIENT_KEY" \
    -H 'Content-Type: application/json' \
    -d "{\"model\":\"$MODEL\",\"messages\":[{\"role\":\"user\",\"content\":\"hi\"}]}" \
    -w ' HTTP%{http_code}' "http://127.0.0.1:$CORVANE_PORT/v1/chat/completions" || true)
  case "$probe" in
    *chat.completion*HTTP200) ;;
    *) die "corvane does not serve $MODEL: $probe" ;;
  esac
}

# The number of CPUs in a taskset list ("8-9,11" is 3).
cpu_list_count() {
  local n=0 part
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then n=$((n + ${part#*-} - ${part%-*} + 1)); else n=$((n + 1)); fi
  done
  echo "$n"
}

# pin_pid <cpus> <pid>: moves every thread of a running process onto those CPUs (nothing when
# no CPUs are given).
pin_pid() {
  [ -n "$1" ] || return 0
  taskset -a -p -c "$1" "$2" >/dev/null
}

# nginx_conf <workers> <http-block body>: an nginx.conf in $WORK/nginx for a foreground nginx
# with its files in that directory, no access log unless the body's servers set one, and client
# keep-alive without a request limit; the body holds the upstream and server blocks.
nginx_conf() {
  mkdir -p "$WORK/nginx"
  local user=""
  [ "$(id -u)" -eq 0 ] && user="user root;"
  cat >"$WORK/nginx/nginx.conf" <<EOF
$user
worker_processes $1;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  keepalive_requests 1000000;
$2
}
EOF
}

# finish_run <what FAILED counts> <the line for a good run>: exit 1 when FAILED is not 0, or
# when BENCH_STRICT=1 and MISSES (targets missed) is not 0; 0 otherwise.
finish_run() {
  if [ "$FAILED" -ne 0 ]; then
    echo "bench: FAIL: $FAILED $1" >&2
    exit 1
  fi
  echo "bench: $2; $MISSES target(s) missed"
  if [ "${BENCH_STRICT:-0}" = 1 ] && [ "$MISSES" -ne 0 ]; then exit 1; fi
  exit 0
}
