#!/usr/bin/env bash
# What running several instances costs: one gateway on SQLite against two gateways on one
# PostgreSQL and one Redis behind nginx, at the same load and the same event-loop threads in all,
# with wrk (bench/chat.lua, 1 KB chat body) against the fast fake upstream. Cases:
#   sqlite         one gateway, SQLite, no limits (the default)
#   sqlite+local   the same gateway, a model rpm and a client-key rpm that never refuse, counted
#                  in the process
#   sqlite+redis   the same gateway restarted with redis.url: the same limits counted in Redis
#   pg+redis x2    two gateways on PostgreSQL with the same Redis and limits, behind nginx
#                  (upstream block with keep-alive over both)
# For each it prints req/s, p50, p99, CPU per request (user/kernel) of the gateways summed, of
# nginx, PostgreSQL and Redis, and the Redis commands per request (INFO commandstats before and
# after each run); then the p50 the Redis check adds. Last it stops everything with SIGTERM and
# checks that request_logs, in the SQLite file and in PostgreSQL, holds one row per answered
# request (per client key: between the requests answered and the requests sent, no request id
# twice), and that no request made more than one Redis script call.
#
# Environment:
#   BENCH_QUICK=1      a few seconds per case (1 s runs at 32 connections)
#   BENCH_DURATION     seconds per measured run (default 8; quick 1)
#   BENCH_CONNS        connection counts (default "1 32 128"; quick "32"). At 1 the p50 difference
#                      is the time the Redis call adds; at 32 and 128 the machine is busy and it
#                      shows the CPU that Redis, PostgreSQL and nginx take from the gateways too
#   BENCH_WORKERS      event-loop threads of all gateways together (default 2: one instance with
#                      2, two instances with 1 each)
#   BENCH_CPUS         run everything (servers, gateways, wrk) on these CPUs (taskset list,
#                      e.g. 12-14); default: wherever the caller runs
#   BENCH_STRICT=1     exit non-zero when the Redis targets are missed too
#   BENCH_KEEP=1       keep the scratch directory with every log
#   CORVANE_BIN, FAKE_UPSTREAM_BIN   binaries (default build/release/bin)
# Exit status: 0 all requests served and logged, 1 a failure, 77 a tool missing (nginx, wrk,
# redis-server, redis-cli, PostgreSQL 15 server binaries, psql, sqlite3 or python3).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BIN_DIR=${BENCH_BIN_DIR:-$ROOT/build/release/bin}
CORVANE_BIN=${CORVANE_BIN:-$BIN_DIR/corvane}
FAKE_UPSTREAM_BIN=${FAKE_UPSTREAM_BIN:-$BIN_DIR/fake_upstream_fast}
# The gateways run in directories of their own.
[[ $CORVANE_BIN = /* ]] || CORVANE_BIN=$PWD/$CORVANE_BIN
[[ $FAKE_UPSTREAM_BIN = /* ]] || FAKE_UPSTREAM_BIN=$PWD/$FAKE_UPSTREAM_BIN
LUA_SCRIPT=$ROOT/bench/chat.lua
PG_BIN=${BENCH_PG_BIN:-/usr/lib/postgresql/15/bin}

QUICK=${BENCH_QUICK:-0}
if [ "$QUICK" = 1 ]; then
  DURATION=${BENCH_DURATION:-1}
  WARMUP=1
  CONNS=${BENCH_CONNS:-32}
else
  DURATION=${BENCH_DURATION:-8}
  WARMUP=2
  CONNS=${BENCH_CONNS:-1 32 128}
fi
WORKERS=${BENCH_WORKERS:-2}
[ "$WORKERS" -ge 2 ] && [ $((WORKERS % 2)) -eq 0 ] || {
  echo "bench: BENCH_WORKERS must be even and at least 2 (two instances share them)" >&2
  exit 1
}
# A limit no run reaches: every request is checked and counted, none refused.
NEVER=1000000000

missing=()
NGINX_BIN=$(command -v nginx || true)
[ -n "$NGINX_BIN" ] || { [ -x /usr/sbin/nginx ] && NGINX_BIN=/usr/sbin/nginx; }
[ -n "$NGINX_BIN" ] || missing+=(nginx)
for tool in wrk redis-server redis-cli psql curl; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
command -v sqlite3 >/dev/null 2>&1 || command -v python3 >/dev/null 2>&1 || missing+=(sqlite3)
for tool in initdb pg_ctl postgres; do [ -x "$PG_BIN/$tool" ] || missing+=("$PG_BIN/$tool"); done
if [ "$(id -u)" -eq 0 ]; then
  getent passwd postgres >/dev/null || missing+=("a postgres user")
  command -v runuser >/dev/null 2>&1 || missing+=(runuser)
fi
if [ -n "${BENCH_CPUS:-}" ]; then command -v taskset >/dev/null 2>&1 || missing+=(taskset); fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "bench: skipped: missing ${missing[*]} (scripts/install-deps test installs them)" >&2
  exit 77
fi
for b in "$CORVANE_BIN" "$FAKE_UPSTREAM_BIN"; do
  [ -x "$b" ] || { echo "bench: missing binary $b (build it first: make bench-multi)" >&2; exit 1; }
done

# Every process started from here on inherits the CPUs.
if [ -n "${BENCH_CPUS:-}" ]; then taskset -pc "$BENCH_CPUS" $$ >/dev/null; fi

as_pg() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

# Processes started, with their executables, for a later run to find if this one is killed.
remember_pids() {
  local pid exe
  for pid in "${PIDS[@]}"; do
    exe=$(readlink "/proc/$pid/exe" 2>/dev/null) && echo "$pid $exe"
  done >"$WORK/multi.pids"
}

# Servers of runs that were killed before they could stop them: the scratch directory names its
# owner; when that process is gone, stop what it left and remove the directory.
sweep_stale() {
  local d owner
  for d in "${TMPDIR:-/tmp}"/corvane-bench.*; do
    [ -f "$d/multi.owner" ] || continue
    owner=$(cat "$d/multi.owner" 2>/dev/null || true)
    if [ -n "$owner" ] && kill -0 "$owner" 2>/dev/null; then continue; fi
    echo "bench: stopping what a killed run left in $d" >&2
    local pid exe
    # shellcheck disable=SC2162
    while read pid exe; do
      [ -n "$exe" ] && [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$exe" ] || continue
      kill -KILL $(pgrep -P "$pid") "$pid" 2>/dev/null # nginx's workers with it
    done <"$d/multi.pids" 2>/dev/null || true
    [ -f "$d/pg/data/postmaster.pid" ] &&
      as_pg "$PG_BIN/pg_ctl" -s -D "$d/pg/data" stop -m immediate -w -t 10 >/dev/null 2>&1
    [ -f "$d/redis/redis.pid" ] && kill -KILL "$(cat "$d/redis/redis.pid")" 2>/dev/null
    rm -rf "$d"
  done
}
sweep_stale

source "$ROOT/bench/lib.sh"
chmod 711 "$WORK" # the postgres user reaches its own directory inside
echo $$ >"$WORK/multi.owner"

PG_DATA=$WORK/pg/data
PG_UP=0
stop_postgres() {
  [ "$PG_UP" = 1 ] || return 0
  as_pg "$PG_BIN/pg_ctl" -s -D "$PG_DATA" stop -m fast -w -t 30 >/dev/null 2>&1 ||
    as_pg "$PG_BIN/pg_ctl" -s -D "$PG_DATA" stop -m immediate -w -t 10 >/dev/null 2>&1 || true
  PG_UP=0
}

# Gateways and nginx first (the gateways drain their request log into PostgreSQL), then the
# servers; then lib.sh's cleanup removes the scratch directory.
multi_cleanup() {
  local i
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do stop_pid "${PIDS[i]}"; done
  stop_postgres
  rm -f "$WORK/multi.owner" "$WORK/multi.pids"
  cleanup
}
trap multi_cleanup EXIT

# ---- PostgreSQL 15: initdb into the scratch directory, trust on 127.0.0.1 only, a free port
start_postgres() {
  mkdir -p "$WORK/pg"
  [ "$(id -u)" -eq 0 ] && chown postgres: "$WORK/pg"
  chmod 700 "$WORK/pg"
  as_pg "$PG_BIN/initdb" -A trust -U postgres -E UTF8 --no-sync -D "$PG_DATA" \
    >"$WORK/pg/initdb.log" 2>&1 || die "initdb failed: $(tail -3 "$WORK/pg/initdb.log")"
  printf 'local all all trust\nhost all all 127.0.0.1/32 trust\n' >"$PG_DATA/pg_hba.conf"
  [ "$(id -u)" -eq 0 ] && chown postgres: "$PG_DATA/pg_hba.conf"
  local _
  for _ in 1 2 3; do
    PG_PORT=$(free_port)
    if as_pg "$PG_BIN/pg_ctl" -s -D "$PG_DATA" start -w -t 30 -l "$WORK/pg/log" \
      -o "-c listen_addresses=127.0.0.1 -p $PG_PORT -c unix_socket_directories=$WORK/pg" \
      >/dev/null 2>&1; then
      PG_UP=1
      break
    fi
  done
  [ "$PG_UP" = 1 ] || die "postgres did not start: $(tail -3 "$WORK/pg/log")"
  PG_PID=$(head -1 "$PG_DATA/postmaster.pid")
  psql_at postgres "CREATE DATABASE corvane" >/dev/null
  PG_URL="postgresql://postgres@127.0.0.1:$PG_PORT/corvane"
}

psql_at() {
  psql -X -q -At -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$PG_PORT" -U postgres -d "$1" -c "$2"
}

# Transactions committed in the gateways' database so far (the statistics reach the view within
# about a second of a transaction, so a run's figure is approximate).
pg_commits() {
  psql_at postgres "SELECT xact_commit FROM pg_stat_database WHERE datname = 'corvane'"
}

# The postmaster, its children now, and what its children that ended used: "<user> <system>".
pg_cpu_split() {
  local u s stat rest
  local -a f
  read -r u s < <(cpu_split "$PG_PID" $(pgrep -P "$PG_PID" || true))
  stat=$(cat "/proc/$PG_PID/stat" 2>/dev/null) || {
    echo "$u $s"
    return
  }
  rest=${stat##*) }
  read -r -a f <<<"$rest"
  echo "$((u + f[13])) $((s + f[14]))"
}

# ---- Redis 7: no persistence, a free port, a child of this script (stopped by PID)
start_redis() {
  mkdir -p "$WORK/redis"
  REDIS_PORT=$(free_port)
  redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --save '' --appendonly no \
    --daemonize no --protected-mode no --dir "$WORK/redis" --pidfile "$WORK/redis/redis.pid" \
    --logfile "$WORK/redis/log" &
  REDIS_PID=$!
  PIDS+=("$REDIS_PID")
  remember_pids
  local i
  for ((i = 0; i < 100; i++)); do
    [ "$(redis-cli -p "$REDIS_PORT" PING 2>/dev/null)" = PONG ] && return 0
    kill -0 "$REDIS_PID" 2>/dev/null || break
    sleep 0.1
  done
  die "redis-server did not start: $(tail -3 "$WORK/redis/log" 2>/dev/null)"
}

# Redis counts the commands a script runs in INFO commandstats as well as the script call: the
# commands the gateway's scripts run are read from their source and counted apart.
NESTED=$(grep -o "redis.call('[A-Za-z]*'" "$ROOT/src/db/shared_limits.cpp" | cut -d"'" -f2 |
  tr 'A-Z' 'a-z' | sort -u | tr '\n' ' ')
# Commands Redis ran so far, INFO itself left out: "<all> <sent by clients> <script calls>".
redis_calls() {
  redis-cli -p "$REDIS_PORT" INFO commandstats | tr -d '\r' | awk -F'[:,=]' -v nested="$NESTED" '
    BEGIN { split(nested, l, " "); for (i in l) inner[l[i]] = 1 }
    /^cmdstat_/ {
      n = substr($1, 9)
      if (n == "info") next
      all += $3
      if (!(n in inner)) sent += $3
      if (n ~ /^eval/) scripts += $3
    }
    END { printf "%d %d %d\n", all, sent, scripts }'
}

# ---- gateways
# write_config <dir> <port> <workers> <database yaml> [redis url]
write_config() {
  local dir=$1 port=$2 workers=$3 database=$4 redis=${5:-}
  mkdir -p "$dir/data"
  {
    cat <<EOF
server:
  host: 127.0.0.1
  port: $port
  tls_enabled: false
  workers: $workers
  # Every connection comes from 127.0.0.1 (wrk, or nginx in front).
  max_connections_per_ip: 1000000
database:
$database
webui:
  enabled: false
EOF
    [ -z "$redis" ] || printf 'redis:\n  url: "%s"\n' "$redis"
  } >"$dir/config.yaml"
}

# start_instance <dir> <port>: sets INSTANCE_PID.
start_instance() {
  CDIR=$1
  CORVANE_PORT=$2
  start_corvane
  INSTANCE_PID=$CORVANE_PID
  remember_pids
}

# admin <port> <method> <path> [json]: the answer's body; fails on a status other than 2xx.
admin() {
  local port=$1 method=$2 path=$3 body=${4:-} out status
  out=$(curl -s --max-time 10 -X "$method" -H 'Content-Type: application/json' \
    ${body:+-d "$body"} -w '\n%{http_code}' "http://127.0.0.1:$port/admin/api$path") ||
    die "admin $method $path at $port: no answer"
  status=${out##*$'\n'}
  case $status in 2??) echo "${out%$'\n'*}" ;; *) die "admin $method $path at $port: $out" ;; esac
}

json_member() { sed -n "s/.*\"$1\":\"\{0,1\}\([^\",}]*\).*/\1/p" <<<"$2" | head -1; }

FREE_MODEL=$MODEL
LIMITED_MODEL=$MODEL-limited
# One openai provider at the fake upstream with a model without limits and one with an rpm.
PROVIDER_JSON=$(printf '{"name":"bench","provider_type":"openai","base_url":"http://127.0.0.1:%s/v1","api_key":"%s","models":[{"name":"%s"},{"name":"%s","rpm":%s}]}' \
  "__UP__" "$UPSTREAM_KEY" "$FREE_MODEL" "$LIMITED_MODEL" "$NEVER")

# seed <port>: the provider and two client keys, FREE_KEY (no limits) and LIMITED_KEY (an rpm),
# with their ids FREE_KEY_ID and LIMITED_KEY_ID.
seed() {
  local port=$1 out
  admin "$port" POST /providers "${PROVIDER_JSON/__UP__/$UP_PORT}" >/dev/null
  out=$(admin "$port" POST /keys '{"name":"bench-free"}')
  FREE_KEY=$(json_member key_value "$out")
  FREE_KEY_ID=$(json_member id "$out")
  out=$(admin "$port" POST /keys "{\"name\":\"bench-limited\",\"rate_limit_rpm\":$NEVER}")
  LIMITED_KEY=$(json_member key_value "$out")
  LIMITED_KEY_ID=$(json_member id "$out")
  [ -n "$FREE_KEY" ] && [ -n "$LIMITED_KEY" ] || die "no client keys from the admin API: $out"
}

# wait_serves <port> <key> <model>: until the gateway answers a chat request (10 s at most).
wait_serves() {
  local port=$1 key=$2 model=$3 i probe=""
  for ((i = 0; i < 100; i++)); do
    probe=$(curl -s --max-time 10 -H "Authorization: Bearer $key" -H 'Content-Type: application/json' \
      -d "{\"model\":\"$model\",\"messages\":[{\"role\":\"user\",\"content\":\"hi\"}]}" \
      -w ' HTTP%{http_code}' "http://127.0.0.1:$port/v1/chat/completions" || true)
    case "$probe" in *chat.completion*HTTP200) return 0 ;; esac
    sleep 0.1
  done
  die "gateway at $port does not serve $model: $probe"
}

# ---- measurements
FAILED=0
MISSES=0
declare -A R    # R[case,conns,field]
declare -A SENT # per client key id and store: requests sent / answered with it
declare -A ANSWERED
CASES=()

# run_wrk <case> <port> <key> <key id> <store> <model> <conns> <seconds> <record 0|1>
# GW_PIDS: the gateway processes; NGINX_PID when nginx is in front.
run_wrk() {
  local label=$1 port=$2 key=$3 key_id=$4 store=$5 model=$6 conns=$7 secs=$8 record=$9
  local threads=2 out line nginx_pids=""
  [ "$conns" -lt "$threads" ] && threads=$conns
  [ -n "${NGINX_PID:-}" ] && nginx_pids="$NGINX_PID $(pgrep -P "$NGINX_PID" || true)"
  local gu0 gs0 gu1 gs1 nu0 ns0 nu1 ns1 pu0 ps0 pu1 ps1 ru0 rs0 ru1 rs1 up0 up1
  local a0 c0 sc0 a1 c1 sc1 x0=0 x1=0
  [ "$store" = postgres ] && x0=$(pg_commits)
  read -r a0 c0 sc0 < <(redis_calls)
  up0=$(cpu_ticks "$UP_PID")
  read -r gu0 gs0 < <(cpu_split $GW_PIDS)
  read -r nu0 ns0 < <(cpu_split $nginx_pids)
  read -r pu0 ps0 < <(if [ "$PG_UP" = 1 ]; then pg_cpu_split; else echo 0 0; fi)
  read -r ru0 rs0 < <(cpu_split "$REDIS_PID")
  out=$(BENCH_KEY=$key BENCH_MODEL=$model BENCH_STREAM=0 timeout $((secs + 30)) wrk \
    -t"$threads" -c"$conns" -d"${secs}s" --timeout 10s -s "$LUA_SCRIPT" \
    "http://127.0.0.1:$port" 2>&1) || {
    echo "$out" >&2
    die "wrk failed against $label"
  }
  read -r ru1 rs1 < <(cpu_split "$REDIS_PID")
  read -r pu1 ps1 < <(if [ "$PG_UP" = 1 ]; then pg_cpu_split; else echo 0 0; fi)
  read -r nu1 ns1 < <(cpu_split $nginx_pids)
  read -r gu1 gs1 < <(cpu_split $GW_PIDS)
  up1=$(cpu_ticks "$UP_PID")
  read -r a1 c1 sc1 < <(redis_calls)
  [ "$store" = postgres ] && x1=$(pg_commits)
  line=$(grep '^WRK ' <<<"$out") || die "no summary from wrk against $label: $out"
  local -A w=()
  local kv
  for kv in ${line#WRK }; do w[${kv%%=*}]=${kv#*=}; done
  local errors=$((w[err_connect] + w[err_read] + w[err_write] + w[err_status] + w[err_timeout]))
  SENT[$store,$key_id]=$((${SENT[$store,$key_id]:-0} + w[sent]))
  ANSWERED[$store,$key_id]=$((${ANSWERED[$store,$key_id]:-0} + w[requests]))
  if [ "$errors" -ne 0 ]; then
    echo "bench: $label c=$conns: $errors failed requests" \
      "(connect ${w[err_connect]}, read ${w[err_read]}, write ${w[err_write]}," \
      "status ${w[err_status]}, timeout ${w[err_timeout]})" >&2
    FAILED=$((FAILED + errors))
  fi
  # No request may make more than one Redis call (calls of requests cut off count too).
  if [ $((c1 - c0)) -gt "${w[sent]}" ]; then
    echo "bench: FAIL: $label c=$conns: $((c1 - c0)) Redis calls ($((sc1 - sc0)) scripts)" \
      "for ${w[sent]} requests" >&2
    FAILED=$((FAILED + 1))
  fi
  [ "$record" = 1 ] || return 0
  local k="$label,$conns" n=${w[requests]}
  R[$k,rps]=$(awk -v n="$n" -v d="${w[duration_us]}" 'BEGIN{printf "%.0f", n/(d/1e6)}')
  R[$k,p50]=$(awk -v v="${w[p50_us]}" 'BEGIN{printf "%.2f", v/1000}')
  R[$k,p99]=$(awk -v v="${w[p99_us]}" 'BEGIN{printf "%.2f", v/1000}')
  R[$k,errors]=$errors
  R[$k,cpu]=$(per_request $((gu1 - gu0 + gs1 - gs0)) "$n")
  R[$k,usr]=$(per_request $((gu1 - gu0)) "$n")
  R[$k,sys]=$(per_request $((gs1 - gs0)) "$n")
  R[$k,nginx]=$([ -n "$nginx_pids" ] && per_request $((nu1 - nu0 + ns1 - ns0)) "$n" || echo -)
  R[$k,pg]=$([ "$PG_UP" = 1 ] && per_request $((pu1 - pu0 + ps1 - ps0)) "$n" || echo -)
  R[$k,pgtx]=$([ "$store" = postgres ] &&
    awk -v c=$((x1 - x0)) -v n="$n" 'BEGIN{printf "%.3f", n ? c/n : 0}' || echo -)
  R[$k,redis]=$(per_request $((ru1 - ru0 + rs1 - rs0)) "$n")
  R[$k,up]=$(per_request $((up1 - up0)) "$n")
  # Redis figures per request sent: one cut off when wrk stops may have made its call.
  local sent=${w[sent]}
  R[$k,calls_over]=$((c1 - c0 > sent))
  R[$k,cmds]=$(awk -v c=$((c1 - c0)) -v n="$sent" 'BEGIN{printf "%.3f", n ? c/n : 0}')
  R[$k,inner]=$(awk -v c=$((a1 - a0 - c1 + c0)) -v n="$sent" 'BEGIN{printf "%.1f", n ? c/n : 0}')
  R[$k,scripts]=$(awk -v c=$((sc1 - sc0)) -v n="$sent" 'BEGIN{printf "%.3f", n ? c/n : 0}')
}

# measure <case> <port> <key> <key id> <store> <model>: a warm-up, then one run per conns.
measure() {
  local c
  CASES+=("$1")
  run_wrk "$1" "$2" "$3" "$4" "$5" "$6" 32 "$WARMUP" 0
  for c in $CONNS; do
    echo "bench: $1 c=$c ..." >&2
    run_wrk "$1" "$2" "$3" "$4" "$5" "$6" "$c" "$DURATION" 1
  done
}

echo "bench: load average $(cut -d' ' -f1-3 /proc/loadavg), CPUs $(taskset -pc $$ 2>/dev/null |
  sed 's/.*: //' || nproc); ${DURATION}s per run; $WORKERS event-loop threads in all" >&2
start_upstream
start_redis
start_postgres
REDIS_URL="redis://127.0.0.1:$REDIS_PORT/0"

# ---- one gateway on SQLite: without limits, then with limits counted locally, then in Redis
S_DIR=$WORK/sqlite
S_PORT=$(free_port)
write_config "$S_DIR" "$S_PORT" "$WORKERS" "  path: data/corvane.db"
start_instance "$S_DIR" "$S_PORT"
S_PID=$INSTANCE_PID
ADMIN_KEY=$(tr -d '[:space:]' <"$S_DIR/data/admin_key.txt")
seed "$S_PORT"
S_FREE=$FREE_KEY_ID
S_LIMITED=$LIMITED_KEY_ID
wait_serves "$S_PORT" "$ADMIN_KEY" "$FREE_MODEL"
GW_PIDS=$S_PID
measure sqlite "$S_PORT" "$FREE_KEY" "$S_FREE" sqlite "$FREE_MODEL"
measure sqlite+local "$S_PORT" "$LIMITED_KEY" "$S_LIMITED" sqlite "$LIMITED_MODEL"
stop_pid "$S_PID"
write_config "$S_DIR" "$S_PORT" "$WORKERS" "  path: data/corvane.db" "$REDIS_URL"
start_instance "$S_DIR" "$S_PORT"
S_PID=$INSTANCE_PID
GW_PIDS=$S_PID
wait_serves "$S_PORT" "$ADMIN_KEY" "$LIMITED_MODEL"
measure sqlite+redis "$S_PORT" "$LIMITED_KEY" "$S_LIMITED" sqlite "$LIMITED_MODEL"
stop_pid "$S_PID"

# ---- two gateways on PostgreSQL and Redis behind nginx, half the threads each
pg_db="  driver: postgres
  url: \"$PG_URL\""
A_DIR=$WORK/pg-a
B_DIR=$WORK/pg-b
A_PORT=$(free_port)
B_PORT=$(free_port)
while [ "$B_PORT" = "$A_PORT" ]; do B_PORT=$(free_port); done
write_config "$A_DIR" "$A_PORT" $((WORKERS / 2)) "$pg_db" "$REDIS_URL"
write_config "$B_DIR" "$B_PORT" $((WORKERS / 2)) "$pg_db" "$REDIS_URL"
start_instance "$A_DIR" "$A_PORT"
A_PID=$INSTANCE_PID
start_instance "$B_DIR" "$B_PORT"
B_PID=$INSTANCE_PID
ADMIN_KEY=$(tr -d '[:space:]' <"$A_DIR/data/admin_key.txt")
seed "$A_PORT"
P_LIMITED=$LIMITED_KEY_ID
wait_serves "$A_PORT" "$ADMIN_KEY" "$LIMITED_MODEL"
wait_serves "$B_PORT" "$ADMIN_KEY" "$LIMITED_MODEL" # B sees A's provider within a second

NGINX_PORT=$(free_port)
nginx_conf 1 "  upstream corvane {
    server 127.0.0.1:$A_PORT;
    server 127.0.0.1:$B_PORT;
    keepalive 256;
    keepalive_requests 1000000;
  }
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / {
      proxy_pass http://corvane;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_buffering off;
    }
  }"
"$NGINX_BIN" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -e "$WORK/nginx/error.log" \
  >"$WORK/nginx/stdout.log" 2>&1 &
NGINX_PID=$!
PIDS+=("$NGINX_PID")
remember_pids
wait_http "$NGINX_PORT" "$NGINX_PID" || die "nginx did not start: $(cat "$WORK/nginx/error.log")"
GW_PIDS="$A_PID $B_PID"
measure "pg+redis x2" "$NGINX_PORT" "$LIMITED_KEY" "$P_LIMITED" postgres "$LIMITED_MODEL"
stop_pid "$NGINX_PID"
NGINX_PID=""
stop_pid "$A_PID"
stop_pid "$B_PID"

# ---- results
echo
fmt='%-12s %5s %8s %7s %7s %15s %8s %7s %7s %8s %8s %9s %7s %7s\n'
printf "$fmt" case conns "req/s" "p50 ms" "p99 ms" "gw us/req (u+k)" "nginx us" "pg us" \
  "pg tx/r" "redis us" "upstr us" "redis/req" scripts inside
for t in "${CASES[@]}"; do
  for c in $CONNS; do
    k="$t,$c"
    printf "$fmt" "$t" "$c" "${R[$k,rps]}" "${R[$k,p50]}" "${R[$k,p99]}" \
      "${R[$k,cpu]} (${R[$k,usr]}+${R[$k,sys]})" "${R[$k,nginx]}" "${R[$k,pg]}" \
      "${R[$k,pgtx]}" "${R[$k,redis]}" \
      "${R[$k,up]}" "${R[$k,cmds]}" "${R[$k,scripts]}" "${R[$k,inner]}"
  done
done
echo "(us: CPU time per answered request, user+kernel; gw: all gateway processes summed, user and"
echo " kernel parts in brackets; pg: the postmaster and its backends; pg tx/r: transactions"
echo " committed in the gateways' database per request (about); upstr: the fake upstream;"
echo " redis/req: commands the gateways sent Redis per request sent (round trips), INFO left out;"
echo " scripts: of them EVALSHA/EVAL; inside: commands the scripts ran in Redis per request)"
echo
diff_ms() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%+.2f", a - b}'; }
echo "What the Redis check adds (sqlite+redis against sqlite; targets: at most one Redis call a"
echo "request, p50 +0.2 ms or less where the machine is not saturated, i.e. at 1 connection):"
for c in $CONNS; do
  added=$(diff_ms "${R[sqlite+redis,$c,p50]}" "${R[sqlite,$c,p50]}")
  p50_ok=ok
  if ! awk -v a="$added" 'BEGIN{exit !(a <= 0.2)}'; then
    p50_ok=MISS
    [ "$c" = 1 ] && MISSES=$((MISSES + 1))
  fi
  calls_ok=ok
  [ "${R[sqlite+redis,$c,calls_over]}" = 0 ] || calls_ok=FAIL
  printf '  c=%-4s p50 %s ms [%s] (%s ms against local limits), p99 %s ms;' "$c" "$added" \
    "$p50_ok" "$(diff_ms "${R[sqlite+redis,$c,p50]}" "${R[sqlite+local,$c,p50]}")" \
    "$(diff_ms "${R[sqlite+redis,$c,p99]}" "${R[sqlite,$c,p99]}")"
  printf ' CPU %s us/req in the gateway, %s us/req in Redis; %s calls/req [%s]\n' \
    "$(awk -v a="${R[sqlite+redis,$c,cpu]}" -v b="${R[sqlite,$c,cpu]}" 'BEGIN{printf "%+.1f", a-b}')" \
    "${R[sqlite+redis,$c,redis]}" "${R[sqlite+redis,$c,cmds]}" "$calls_ok"
done
echo "Two instances on PostgreSQL + Redis behind nginx against one on SQLite:"
for c in $CONNS; do
  a="sqlite,$c"
  m="pg+redis x2,$c"
  printf '  c=%-4s req/s %sx, p50 %s ms, p99 %s ms, CPU per request: gateways %s us, all servers %s us\n' \
    "$c" "$(awk -v a="${R[$m,rps]}" -v b="${R[$a,rps]}" 'BEGIN{printf "%.2f", b ? a/b : 0}')" \
    "$(diff_ms "${R[$m,p50]}" "${R[$a,p50]}")" "$(diff_ms "${R[$m,p99]}" "${R[$a,p99]}")" \
    "$(awk -v a="${R[$m,cpu]}" -v b="${R[$a,cpu]}" 'BEGIN{printf "%+.1f", a-b}')" \
    "$(awk -v a="${R[$m,cpu]}" -v n="${R[$m,nginx]}" -v p="${R[$m,pg]}" -v r="${R[$m,redis]}" \
      -v b="${R[$a,cpu]}" 'BEGIN{printf "%+.1f", a+n+p+r-b}')"
done

# ---- one request_logs row per answered request (every gateway was stopped with SIGTERM)
echo
check_rows() { # <store> <key id> <rows> <distinct request ids>
  local store=$1 id=$2 rows=$3 distinct=$4
  local answered=${ANSWERED[$store,$id]:-0} sent=${SENT[$store,$id]:-0}
  echo "Request log ($store, key $id): $rows rows, $distinct request ids, for $answered answered" \
    "and $sent sent requests"
  # Requests cut off when wrk stops were sent but not answered; they may or may not have reached
  # a gateway. Every answered one must have its row, and none two.
  if [ "$rows" -lt "$answered" ] || [ "$rows" -gt "$sent" ] || [ "$rows" != "$distinct" ]; then
    echo "bench: FAIL: $store request_logs for key $id: $rows rows ($distinct ids) outside" \
      "[$answered, $sent]" >&2
    FAILED=$((FAILED + 1))
  fi
}
CDIR=$S_DIR
for id in "$S_FREE" "$S_LIMITED"; do
  read -r rows distinct < <(sql "SELECT COUNT(*), COUNT(DISTINCT request_id) FROM request_logs
    WHERE api_key_id = $id;" | tr '|' ' ')
  check_rows sqlite "$id" "$rows" "$distinct"
done
read -r rows distinct < <(psql_at corvane "SELECT COUNT(*), COUNT(DISTINCT request_id)
  FROM request_logs WHERE api_key_id = $P_LIMITED;" | tr '|' ' ')
check_rows postgres "$P_LIMITED" "$rows" "$distinct"

for d in "$S_DIR" "$A_DIR" "$B_DIR"; do
  errors=$(grep -c '"level":"\(error\|fatal\)"' "$d/stderr.log" || true)
  [ "$errors" -eq 0 ] && continue
  echo "gateway in ${d##*/} logged $errors error entries:"
  grep '"level":"\(error\|fatal\)"' "$d/stderr.log" | grep -oE '"msg":"[^"]*"' | sort |
    uniq -c | sort -rn | head -5
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
finish_run "failed requests, missing log rows or extra Redis calls" \
  "no failed requests; every answered request logged once"
