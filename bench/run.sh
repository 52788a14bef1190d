#!/usr/bin/env bash
# Load benchmark: the fake upstream reached directly, through nginx (without an access log, and
# with a buffered one like Corvane's request log), and through Corvane, in one run on 127.0.0.1,
# with wrk. Prints req/s, p50, p99, CPU per request and peak RSS of each proxy
# and the Corvane/nginx ratios; then holds many concurrent slow streams open through Corvane and
# reports its memory; then, with h2load, HTTP/2 over TLS through nginx and Corvane (many
# streams over few connections); finally checks that no request failed and that Corvane logged
# one request_logs row per request.
#
# Environment:
#   BENCH_QUICK=1      a few seconds in all (1 s runs, 32 connections, 200 streams)
#   BENCH_DURATION     seconds per measured run (default 8; quick 1)
#   BENCH_CONNS        connection counts (default "32 128"; quick "32")
#   BENCH_STREAMS      concurrent streams to hold (default 10000; quick 200; 0 skips them)
#   BENCH_MODES        which wrk runs (default "chat stream")
#   BENCH_ROUNDS       rounds of the wrk runs (default 1): each round runs every target once
#                      in turn, and the tables show each figure's median over the rounds (peak
#                      RSS and upstream connections: the largest; failures: all), so that a
#                      machine whose speed drifts between runs still compares like with like
#   BENCH_H2           1: the HTTP/2 rows with h2load (default 1; quick 0, to keep the smoke
#                      test short and free of a second TLS start-up)
#   BENCH_H2_CONNS     HTTP/2 connections (default 4); BENCH_H2_STREAMS concurrent streams over
#                      all of them (default 100); BENCH_H2_REQUESTS whole answers per run
#                      (default 20000; a quarter as many streamed ones)
#   BENCH_STRICT=1     exit non-zero when a performance target is missed too
#   BENCH_CPUS_PROXY   CPUs (taskset list) for nginx and Corvane, the same for both, e.g. "8-9";
#   BENCH_CPUS_LOAD    for wrk, h2load and the stream client, e.g. "10";
#   BENCH_CPUS_UPSTREAM for the fake upstream, e.g. "11" (each unset: not pinned)
#   BENCH_WORKERS      worker processes of nginx and event loops of Corvane, the same for both
#                      (default: the number of CPUs in BENCH_CPUS_PROXY; unset with it: each
#                      proxy's own default)
#   CORVANE_BIN, FAKE_UPSTREAM_BIN, STREAM_CLIENT_BIN   binaries (default build/release/bin)
# Exit status: 0 all requests served and logged, 1 a failure, 77 nginx or wrk missing.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BIN_DIR=${BENCH_BIN_DIR:-$ROOT/build/release/bin}
CORVANE_BIN=${CORVANE_BIN:-$BIN_DIR/corvane}
FAKE_UPSTREAM_BIN=${FAKE_UPSTREAM_BIN:-$BIN_DIR/fake_upstream_fast}
STREAM_CLIENT_BIN=${STREAM_CLIENT_BIN:-$BIN_DIR/stream_client}
LUA_SCRIPT=$ROOT/bench/chat.lua

QUICK=${BENCH_QUICK:-0}
if [ "$QUICK" = 1 ]; then
  DURATION=${BENCH_DURATION:-1}
  WARMUP=1
  CONNS=${BENCH_CONNS:-32}
  STREAMS=${BENCH_STREAMS:-200}
  STREAM_SECS=3
  H2=${BENCH_H2:-0}
else
  DURATION=${BENCH_DURATION:-8}
  WARMUP=2
  CONNS=${BENCH_CONNS:-32 128}
  STREAMS=${BENCH_STREAMS:-10000}
  STREAM_SECS=20
  H2=${BENCH_H2:-1}
fi
H2_CONNS=${BENCH_H2_CONNS:-4}
H2_STREAMS=${BENCH_H2_STREAMS:-100}
H2_REQUESTS=${BENCH_H2_REQUESTS:-20000}
STREAM_CHUNKS=20
MODES=${BENCH_MODES:-chat stream}
ROUNDS=${BENCH_ROUNDS:-1}

NGINX_BIN=$(command -v nginx || true)
[ -n "$NGINX_BIN" ] || { [ -x /usr/sbin/nginx ] && NGINX_BIN=/usr/sbin/nginx; }
WRK_BIN=$(command -v wrk || true)
if [ -z "$NGINX_BIN" ] || [ -z "$WRK_BIN" ]; then
  echo "bench: skipped: nginx and wrk are needed (scripts/install-deps installs them)" >&2
  exit 77
fi
H2LOAD_BIN=$(command -v h2load || true)
if [ "$H2" = 1 ] && [ -z "$H2LOAD_BIN" ]; then
  echo "bench: h2load missing (Debian nghttp2-client): no HTTP/2 rows" >&2
  H2=0
fi
for b in "$CORVANE_BIN" "$FAKE_UPSTREAM_BIN" "$STREAM_CLIENT_BIN"; do
  [ -x "$b" ] || { echo "bench: missing binary $b (build it first: make bench)" >&2; exit 1; }
done

source "$ROOT/bench/lib.sh"

CPUS_PROXY=${BENCH_CPUS_PROXY:-}
CPUS_LOAD=${BENCH_CPUS_LOAD:-}
CPUS_UPSTREAM=${BENCH_CPUS_UPSTREAM:-}
WORKERS=${BENCH_WORKERS:-}
[ -z "$WORKERS" ] && [ -n "$CPUS_PROXY" ] && WORKERS=$(cpu_list_count "$CPUS_PROXY")
# pinned <cpus> <command...>: runs the command on those CPUs (as it is when none are given).
pinned() {
  local cpus=$1
  shift
  if [ -n "$cpus" ]; then taskset -c "$cpus" "$@"; else "$@"; fi
}

nginx_pids() {
  local children
  children=$(pgrep -P "$NGINX_PID" || true)
  echo "$NGINX_PID" $children
}

start_upstream --chunks "$STREAM_CHUNKS"
pin_pid "$CPUS_UPSTREAM" "$UP_PID"

# ---- nginx: a plain reverse proxy with upstream keep-alive; a second server of the same nginx
# writes an access log through a 64 kB buffer (Corvane logs every request too), so the report
# shows both the physical limit and the like-for-like comparison.
NGINX_PORT=$(free_port)
NGINX_LOG_PORT=$(free_port)
while [ "$NGINX_LOG_PORT" = "$NGINX_PORT" ]; do NGINX_LOG_PORT=$(free_port); done
mkdir -p "$WORK/nginx"
NGINX_H2_PORT=$(free_port)
nginx_h2_server=""
if [ "$H2" = 1 ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench \
    -keyout "$WORK/nginx/key.pem" -out "$WORK/nginx/cert.pem" >/dev/null 2>&1 ||
    die "openssl could not make a certificate for nginx"
  nginx_h2_server="server {
    listen 127.0.0.1:$NGINX_H2_PORT ssl http2;
    ssl_certificate $WORK/nginx/cert.pem;
    ssl_certificate_key $WORK/nginx/key.pem;
    http2_max_concurrent_streams 100;
    location / {
      proxy_pass http://fake;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_buffering off;
    }
  }"
fi
nginx_conf "${WORKERS:-auto}" "  upstream fake {
    server 127.0.0.1:$UP_PORT;
    keepalive 64;
    keepalive_requests 1000000;
  }
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / {
      proxy_pass http://fake;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_buffering off;
    }
  }
  server {
    listen 127.0.0.1:$NGINX_LOG_PORT;
    access_log $WORK/nginx/access.log combined buffer=64k;
    location / {
      proxy_pass http://fake;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_buffering off;
    }
  }
  $nginx_h2_server"
# Started by exec (no shell in between), so that $! is nginx's master process.
NGINX_PIN=()
[ -n "$CPUS_PROXY" ] && NGINX_PIN=(taskset -c "$CPUS_PROXY")
"${NGINX_PIN[@]}" "$NGINX_BIN" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -e "$WORK/nginx/error.log" \
  >"$WORK/nginx/stdout.log" 2>&1 &
NGINX_PID=$!
PIDS+=("$NGINX_PID")
wait_http "$NGINX_PORT" "$NGINX_PID" || die "nginx did not start: $(cat "$WORK/nginx/error.log")"
wait_http "$NGINX_LOG_PORT" "$NGINX_PID" || die "nginx did not start: $(cat "$WORK/nginx/error.log")"

# ---- Corvane: plain HTTP on loopback, one openai provider pointing at the fake upstream
CORVANE_WRAP=()
[ -n "$CPUS_PROXY" ] && CORVANE_WRAP=(taskset -c "$CPUS_PROXY")
setup_corvane "${CORVANE_WRAP[@]}"
if [ -n "$WORKERS" ]; then
  # As many event loops as nginx has workers: restarted with the setting.
  stop_pid "$CORVANE_PID"
  sed -i "s/^  tls_enabled: false\$/&\n  workers: $WORKERS/" "$CDIR/config.yaml"
  start_corvane "${CORVANE_WRAP[@]}"
fi
CORVANE_SENT=1
CORVANE_ANSWERED=1

# ---- measurements
FAILED=0
MISSES=0
declare -A R # results: R[target,mode,conns,field]

# Connections the fake upstream has accepted so far.
up_accepted() {
  curl -s --max-time 5 "http://127.0.0.1:$UP_PORT/stats" |
    sed -n 's/.*"accepted_connections":\([0-9]*\).*/\1/p'
}

# run_wrk <target> <port> <key> <mode> <conns> <seconds> <record 0|1>
run_wrk() {
  local target=$1 port=$2 key=$3 mode=$4 conns=$5 secs=$6 record=$7
  local pids="" threads=2 out line
  case $target in
    nginx | nginx-log) pids=$(nginx_pids) ;;
    corvane) pids=$CORVANE_PID ;;
  esac
  [ "$conns" -lt "$threads" ] && threads=$conns
  local up0 up1 pu0 ps0 pu1 ps1 acc0 acc1
  acc0=$(up_accepted)
  up0=$(cpu_ticks "$UP_PID")
  read -r pu0 ps0 < <(cpu_split $pids)
  out=$(BENCH_KEY=$key BENCH_MODEL=$MODEL BENCH_STREAM=$([ "$mode" = stream ] && echo 1 || echo 0) \
    BENCH_CHUNKS=$STREAM_CHUNKS pinned "$CPUS_LOAD" timeout $((secs + 30)) "$WRK_BIN" -t"$threads" -c"$conns" \
    -d"${secs}s" --timeout 10s -s "$LUA_SCRIPT" "http://127.0.0.1:$port" 2>&1) || {
    echo "$out" >&2
    die "wrk failed against $target"
  }
  up1=$(cpu_ticks "$UP_PID")
  read -r pu1 ps1 < <(cpu_split $pids)
  acc1=$(up_accepted)
  line=$(grep '^WRK ' <<<"$out") || die "no summary from wrk against $target: $out"
  local -A w=()
  local kv
  for kv in ${line#WRK }; do w[${kv%%=*}]=${kv#*=}; done
  local errors=$((w[err_connect] + w[err_read] + w[err_write] + w[err_status] + w[err_timeout]))
  if [ "$target" = corvane ]; then
    CORVANE_SENT=$((CORVANE_SENT + w[sent]))
    CORVANE_ANSWERED=$((CORVANE_ANSWERED + w[requests]))
  fi
  if [ "$errors" -ne 0 ]; then
    echo "bench: $target $mode c=$conns: $errors failed requests" \
      "(connect ${w[err_connect]}, read ${w[err_read]}, write ${w[err_write]}," \
      "status ${w[err_status]}, timeout ${w[err_timeout]})" >&2
    FAILED=$((FAILED + errors))
  fi
  [ "$record" = 1 ] || return 0
  local k="$target,$mode,$conns"
  R[$k,rps]=$(awk -v n="${w[requests]}" -v d="${w[duration_us]}" 'BEGIN{printf "%.0f", n/(d/1e6)}')
  R[$k,p50]=$(awk -v v="${w[p50_us]}" 'BEGIN{printf "%.2f", v/1000}')
  R[$k,p99]=$(awk -v v="${w[p99_us]}" 'BEGIN{printf "%.2f", v/1000}')
  R[$k,errors]=$errors
  R[$k,upconns]=$((acc1 - acc0 - 1)) # less the stats request itself
  # The gateway keeps its upstream connections: a run needs at most one per client connection
  # (and a few for the event loops' share of them); more means pooled ones were dropped.
  if [ "$target" = corvane ] && [ "${R[$k,upconns]}" -gt $((conns + 8)) ]; then
    echo "bench: corvane $mode c=$conns opened ${R[$k,upconns]} upstream connections" \
      "for $conns client connections: pooled connections are being dropped" >&2
    FAILED=$((FAILED + 1))
  fi
  R[$k,upcpu]=$(per_request $((up1 - up0)) "${w[requests]}")
  if [ -n "$pids" ]; then
    R[$k,cpu]=$(per_request $((pu1 - pu0 + ps1 - ps0)) "${w[requests]}")
    R[$k,usr]=$(per_request $((pu1 - pu0)) "${w[requests]}")
    R[$k,sys]=$(per_request $((ps1 - ps0)) "${w[requests]}")
    R[$k,rss]=$(awk -v kb="$(status_kb VmHWM $pids)" 'BEGIN{printf "%.1f", kb/1024}')
  else
    R[$k,cpu]="-"
    R[$k,usr]="-"
    R[$k,sys]="-"
    R[$k,rss]="-"
  fi
}

TARGETS="direct nginx nginx-log corvane"
port_of() {
  case $1 in
    direct) echo "$UP_PORT" ;;
    nginx) echo "$NGINX_PORT" ;;
    nginx-log) echo "$NGINX_LOG_PORT" ;;
    corvane) echo "$CORVANE_PORT" ;;
  esac
}
key_of() { [ "$1" = corvane ] && echo "$CLIENT_KEY" || echo ""; }

echo "bench: load average $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores; ${DURATION}s per run;" \
  "provider seeded through the $SEEDED_BY" >&2
[ -n "$CPUS_PROXY$CPUS_LOAD$CPUS_UPSTREAM" ] &&
  echo "bench: CPUs: proxies ${CPUS_PROXY:-any} (${WORKERS:-default} workers each)," \
    "load ${CPUS_LOAD:-any}, upstream ${CPUS_UPSTREAM:-any}" >&2
for t in $TARGETS; do
  run_wrk "$t" "$(port_of "$t")" "$(key_of "$t")" chat 32 "$WARMUP" 0
done
# Figures of every round, a space-separated list per figure; R then holds their median.
declare -A ROUND_VALUES=()
ROUND_FIGURES="rps p50 p99 cpu usr sys upcpu"
median() { tr ' ' '\n' <<<"$1" | grep -v '^$' | sort -g |
  awk '{v[NR] = $1} END {if (NR == 0 || v[1] == "-") print "-"; else if (NR % 2) print v[(NR + 1) / 2];
       else printf "%.10g", (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
for ((round = 1; round <= ROUNDS; round++)); do
  for mode in $MODES; do
    for c in $CONNS; do
      for t in $TARGETS; do
        echo "bench: $mode c=$c $t ...$([ "$ROUNDS" -gt 1 ] && echo " (round $round of $ROUNDS)")" >&2
        k="$t,$mode,$c"
        upconns_before=${R[$k,upconns]:-0}
        errors_before=${R[$k,errors]:-0}
        run_wrk "$t" "$(port_of "$t")" "$(key_of "$t")" "$mode" "$c" "$DURATION" 1
        for f in $ROUND_FIGURES; do ROUND_VALUES[$k,$f]+=" ${R[$k,$f]}"; done
        [ "${R[$k,upconns]}" -ge "$upconns_before" ] || R[$k,upconns]=$upconns_before
        R[$k,errors]=$((R[$k,errors] + errors_before))
      done
    done
  done
done
if [ "$ROUNDS" -gt 1 ]; then
  for k in "${!ROUND_VALUES[@]}"; do R[$k]=$(median "${ROUND_VALUES[$k]}"); done
fi

# ---- results
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{ if (b+0 == 0) print "-"; else printf "%.2f", a/b }'; }
# check <value> <op> <limit>: sets CHECK to "ok", "MISS" (counted) or "n/a".
check() {
  local v=$1 op=$2 lim=$3
  if [ "$v" = - ] || [ -z "$v" ]; then
    CHECK=n/a
  elif awk -v v="$v" -v l="$lim" -v op="$op" \
    'BEGIN{exit !((op == ">=" && v >= l) || (op == "<=" && v <= l))}'; then
    CHECK=ok
  else
    CHECK=MISS
    MISSES=$((MISSES + 1))
  fi
}

echo
printf '%-7s %5s %-9s %9s %8s %8s %11s %9s %9s %11s %8s %9s %6s\n' mode conns target "req/s" \
  "p50 ms" "p99 ms" "cpu us/req" "usr us/r" "sys us/r" "upstr us/r" "rss MB" "up conns" errors
for mode in $MODES; do
  for c in $CONNS; do
    for t in $TARGETS; do
      k="$t,$mode,$c"
      printf '%-7s %5s %-9s %9s %8s %8s %11s %9s %9s %11s %8s %9s %6s\n' "$mode" "$c" "$t" \
        "${R[$k,rps]}" "${R[$k,p50]}" "${R[$k,p99]}" "${R[$k,cpu]}" "${R[$k,usr]}" \
        "${R[$k,sys]}" "${R[$k,upcpu]}" "${R[$k,rss]}" "${R[$k,upconns]}" "${R[$k,errors]}"
    done
  done
done

echo "(cpu us/req: the proxy's user+system CPU per answered request, split into user (usr) and"
echo " kernel (sys) time; upstr: the fake upstream's;"
echo " rss: peak resident memory so far; up conns: connections the upstream accepted in the run;"
echo " nginx-log: the same nginx with a buffered access log, its rss shared with the nginx row)"
echo
echo "Corvane / nginx (target in brackets):"
for mode in $MODES; do
  for c in $CONNS; do
    cv="corvane,$mode,$c"
    nx="nginx,$mode,$c"
    rr=$(ratio "${R[$cv,rps]}" "${R[$nx,rps]}")
    check "$rr" '>=' 1.0
    line=$(printf '  %-6s c=%-4s req/s %sx [>=1.0 %s]' "$mode" "$c" "$rr" "$CHECK")
    if [ "$mode" = chat ]; then
      pr=$(ratio "${R[$cv,p99]}" "${R[$nx,p99]}")
      check "$pr" '<=' 1.0
      line+=$(printf '  p99 %sx [<=1.0 %s]' "$pr" "$CHECK")
      cr=$(ratio "${R[$cv,cpu]}" "${R[$nx,cpu]}")
      check "$cr" '<=' 1.3
      line+=$(printf '  cpu/req %sx [<=1.3 %s]' "$cr" "$CHECK")
    else
      cr=$(ratio "${R[$cv,cpu]}" "${R[$nx,cpu]}")
      check "$cr" '<=' 1.2
      line+=$(printf '  cpu/req %sx [<=1.2 %s]' "$cr" "$CHECK")
    fi
    echo "$line"
    nl="nginx-log,$mode,$c"
    line=$(printf '  %-6s c=%-4s vs nginx with access log: req/s %sx' "$mode" "$c" \
      "$(ratio "${R[$cv,rps]}" "${R[$nl,rps]}")")
    if [ "$mode" = chat ]; then
      cr=$(ratio "${R[$cv,cpu]}" "${R[$nl,cpu]}")
      check "$cr" '<=' 1.0
      line+=$(printf '  p99 %sx  cpu/req %sx [<=1.0 %s]' "$(ratio "${R[$cv,p99]}" "${R[$nl,p99]}")" \
        "$cr" "$CHECK")
    fi
    echo "$line"
    printf '  %-6s c=%-4s vs direct: nginx %sx, nginx-log %sx, corvane %sx of direct req/s\n' \
      "$mode" "$c" "$(ratio "${R[nginx,$mode,$c,rps]}" "${R[direct,$mode,$c,rps]}")" \
      "$(ratio "${R[$nl,rps]}" "${R[direct,$mode,$c,rps]}")" \
      "$(ratio "${R[$cv,rps]}" "${R[direct,$mode,$c,rps]}")"
  done
done
rss_hwm_mb=$(awk -v kb="$(status_kb VmHWM "$CORVANE_PID")" 'BEGIN{printf "%.1f", kb/1024}')
check "$rss_hwm_mb" '<=' 64
echo "  corvane peak RSS after all wrk runs: ${rss_hwm_mb} MB [<=64 $CHECK]"

# ---- many concurrent slow streams through Corvane
# Each stream holds a client socket and an upstream socket in Corvane: stay inside the limit.
max_streams=$(((NOFILE - 200) / 2))
if [ "$STREAMS" -gt "$max_streams" ]; then
  echo "bench: descriptor limit $NOFILE allows $max_streams streams, not $STREAMS" >&2
  STREAMS=$max_streams
fi
delay_ms=$((STREAM_SECS * 1000 / STREAM_CHUNKS))
echo
if [ "$STREAMS" -gt 0 ]; then
  echo "bench: holding $STREAMS streams ($STREAM_CHUNKS chunks, ${delay_ms} ms apart) ..." >&2
  rss_before=$(status_kb VmRSS "$CORVANE_PID")
  set +e
  sc_out=$(pinned "$CPUS_LOAD" timeout $((STREAM_SECS + 150)) "$STREAM_CLIENT_BIN" --port "$CORVANE_PORT" \
    --key "$CLIENT_KEY" --model "$MODEL" --streams "$STREAMS" --chunks "$STREAM_CHUNKS" \
    --chunk-delay-ms "$delay_ms" --open-rate 2000 --watch-pid "$CORVANE_PID" \
    --timeout-s $((STREAM_SECS + 120)) 2>"$WORK/stream_client.err")
  sc_rc=$?
  set -e
  sc_line=$(grep '^STREAMS ' <<<"$sc_out" || true)
  [ -n "$sc_line" ] || die "stream client gave no summary (rc $sc_rc): $(tail -3 "$WORK/stream_client.err")"
  declare -A S=()
  for kv in ${sc_line#STREAMS }; do S[${kv%%=*}]=${kv#*=}; done
  CORVANE_SENT=$((CORVANE_SENT + S[opened]))
  CORVANE_ANSWERED=$((CORVANE_ANSWERED + S[completed]))
  stream_failed=$((S[failed] + S[unfinished]))
  if [ "$stream_failed" -ne 0 ]; then
    echo "bench: $stream_failed of ${S[opened]} streams failed (first error ${S[first_error]}):" \
      "$(head -3 "$WORK/stream_client.err")" >&2
    FAILED=$((FAILED + stream_failed))
fi
peak_mb=$(awk -v kb="${S[rss_at_peak_open_kb]}" 'BEGIN{printf "%.1f", kb/1024}')
if [ "${S[all_open_s]}" = -1.0 ]; then all_open="never all open at once"; else
  all_open="all open after ${S[all_open_s]} s"; fi
echo "Concurrent streams: ${S[peak_open]} open at once of ${S[opened]} ($all_open)," \
  "${S[completed]} completed, $stream_failed failed"
check "$peak_mb" '<=' 500
per_stream_kb=$(awk -v a="${S[rss_at_peak_open_kb]}" -v b="$rss_before" -v n="${S[peak_open]}" \
  'BEGIN{printf "%.1f", n ? (a-b)/n : 0}')
line="  corvane RSS with them open: ${peak_mb} MB (before: $((rss_before / 1024)) MB) [<500 $CHECK]"
check "$per_stream_kb" '<=' 16
echo "$line; per stream: $per_stream_kb kB [<=16 $CHECK]"
echo "  corvane open descriptors at most: ${S[fds_peak]} (limit $NOFILE)"
fi

# ---- HTTP/2 over TLS: h2load, many streams over few connections
# A fixed number of requests per run (not a duration), so that none is cut off in flight and
# the request log can be checked exactly; h2load has no percentiles of its own: they come from
# its per-request log.
declare -A H=() # H[target,mode,field]
# run_h2load <target> <port> <key> <mode> <requests> <record 0|1>
run_h2load() {
  local target=$1 port=$2 key=$3 mode=$4 requests=$5 record=$6
  local pids log=$WORK/h2load-$target-$mode.log body=$WORK/h2-body-$mode.json out
  case $target in
    nginx) pids=$(nginx_pids) ;;
    corvane) pids=$CORVANE_PID ;;
  esac
  local chunks="" question
  [ "$mode" = stream ] && chunks=",\"bench_chunks\":$STREAM_CHUNKS"
  question=$(printf 'Explain how a reverse proxy keeps upstream connections alive. %.0s' {1..14})
  printf '{"model":"%s","stream":%s%s,"temperature":0.7,"max_tokens":256,"messages":[{"role":"user","content":"%s"}]}' \
    "$MODEL" "$([ "$mode" = stream ] && echo true || echo false)" "$chunks" "$question" >"$body"
  local auth=()
  [ -n "$key" ] && auth=(-H "authorization: Bearer $key")
  local acc0 acc1 up0 up1 pu0 ps0 pu1 ps1
  acc0=$(up_accepted)
  up0=$(cpu_ticks "$UP_PID")
  read -r pu0 ps0 < <(cpu_split $pids)
  out=$(pinned "$CPUS_LOAD" timeout 600 "$H2LOAD_BIN" -c "$H2_CONNS" -m $((H2_STREAMS / H2_CONNS)) -t 1 \
    -n "$requests" -H "content-type: application/json" "${auth[@]}" \
    -d "$body" --log-file="$log" "https://127.0.0.1:$port/v1/chat/completions" 2>&1) || {
    echo "$out" >&2
    die "h2load failed against $target"
  }
  up1=$(cpu_ticks "$UP_PID")
  read -r pu1 ps1 < <(cpu_split $pids)
  acc1=$(up_accepted)
  grep -q 'Application protocol: h2' <<<"$out" || die "h2load did not get h2 from $target: $out"
  local started done ok errors
  read -r started done ok < <(sed -n 's/^requests: [0-9]* total, \([0-9]*\) started, \([0-9]*\) done, \([0-9]*\) succeeded.*/\1 \2 \3/p' <<<"$out")
  local non2xx
  non2xx=$(sed -n 's/^status codes: [0-9]* 2xx, \([0-9]*\) 3xx, \([0-9]*\) 4xx, \([0-9]*\) 5xx.*/\1 \2 \3/p' <<<"$out" | awk '{print $1+$2+$3}')
  errors=$((started - ok + ${non2xx:-0}))
  if [ "$target" = corvane ]; then
    CORVANE_SENT=$((CORVANE_SENT + started))
    CORVANE_ANSWERED=$((CORVANE_ANSWERED + ok))
  fi
  if [ "$errors" -ne 0 ] && [ "$record" = 1 ]; then
    echo "bench: $target h2 $mode: $errors of $started requests failed or unanswered" >&2
    FAILED=$((FAILED + errors))
  fi
  [ "$record" = 1 ] || return 0
  local k="$target,$mode"
  H[$k,rps]=$(sed -n 's/^finished in [^,]*, \([0-9.]*\) req\/s.*/\1/p' <<<"$out" |
    awk '{printf "%.0f", $1}')
  read -r H[$k,p50] H[$k,p99] < <(awk -F'\t' '{print $3}' "$log" | sort -n |
    awk '{v[NR]=$1} END{if (NR) printf "%.2f %.2f\n", v[int((NR-1)*0.50)+1]/1000, v[int((NR-1)*0.99)+1]/1000; else print "- -"}')
  H[$k,errors]=$errors
  H[$k,upconns]=$((acc1 - acc0 - 1))
  H[$k,upcpu]=$(per_request $((up1 - up0)) "$ok")
  H[$k,cpu]=$(per_request $((pu1 - pu0 + ps1 - ps0)) "$ok")
  H[$k,usr]=$(per_request $((pu1 - pu0)) "$ok")
  H[$k,sys]=$(per_request $((ps1 - ps0)) "$ok")
  H[$k,rss]=$(awk -v kb="$(status_kb VmHWM $pids)" 'BEGIN{printf "%.1f", kb/1024}')
}

if [ "$H2" = 1 ]; then
  # The same gateway and database, restarted with TLS (its own self-signed certificate).
  stop_pid "$CORVANE_PID"
  sed -i 's/^  tls_enabled: false$/  tls_enabled: true/' "$CDIR/config.yaml"
  start_corvane "${CORVANE_WRAP[@]}"
  echo >&2
  for t in nginx corvane; do
    port=$([ "$t" = nginx ] && echo "$NGINX_H2_PORT" || echo "$CORVANE_PORT")
    run_h2load "$t" "$port" "$(key_of "$t")" chat $((H2_REQUESTS / 10)) 0
    for mode in $MODES; do
      n=$H2_REQUESTS
      [ "$mode" = stream ] && n=$((H2_REQUESTS / 4))
      echo "bench: h2 $mode $n requests, $H2_STREAMS streams over $H2_CONNS connections, $t ..." >&2
      run_h2load "$t" "$port" "$(key_of "$t")" "$mode" "$n" 1
    done
  done
  echo
  echo "HTTP/2 over TLS (h2load, $H2_STREAMS concurrent streams over $H2_CONNS connections):"
  printf '%-7s %-8s %9s %8s %8s %11s %9s %9s %11s %8s %9s %6s\n' mode target "req/s" "p50 ms" \
    "p99 ms" "cpu us/req" "usr us/r" "sys us/r" "upstr us/r" "rss MB" "up conns" errors
  for mode in $MODES; do
    for t in nginx corvane; do
      k="$t,$mode"
      printf '%-7s %-8s %9s %8s %8s %11s %9s %9s %11s %8s %9s %6s\n' "$mode" "$t" "${H[$k,rps]}" \
        "${H[$k,p50]}" "${H[$k,p99]}" "${H[$k,cpu]}" "${H[$k,usr]}" "${H[$k,sys]}" \
        "${H[$k,upcpu]}" "${H[$k,rss]}" "${H[$k,upconns]}" "${H[$k,errors]}"
    done
    cr=$(ratio "${H[corvane,$mode,cpu]}" "${H[nginx,$mode,cpu]}")
    pr=$(ratio "${H[corvane,$mode,p99]}" "${H[nginx,$mode,p99]}")
    if [ "$mode" = chat ]; then
      check "$pr" '<=' 1.0
      p99_check=" [<=1.0 $CHECK]"
      check "$cr" '<=' 1.2
      cpu_check=" [<=1.2 $CHECK]"
    else
      p99_check=""
      check "$cr" '<=' 1.5
      cpu_check=" [<=1.5 $CHECK]"
    fi
    printf '  %-6s corvane/nginx req/s %sx, p99 %sx%s, cpu/req %sx%s\n' "$mode" \
      "$(ratio "${H[corvane,$mode,rps]}" "${H[nginx,$mode,rps]}")" "$pr" "$p99_check" \
      "$cr" "$cpu_check"
  done
  echo "(rss: the TLS gateway's peak since its restart)"
else
  echo
  echo "HTTP/2 rows skipped (BENCH_H2=0, the default of a quick run)"
fi

# ---- one request_logs row per request: the graceful stop drains the writer
stop_pid "$CORVANE_PID"
rows=$(sql "SELECT COUNT(*) FROM request_logs WHERE model = '$MODEL';")
bad_rows=$(sql "SELECT COUNT(*) FROM request_logs WHERE model = '$MODEL' AND status_code <> 200;")
echo
echo "Request log: $rows rows for $CORVANE_ANSWERED answered and $CORVANE_SENT sent requests" \
  "($bad_rows rows not 200)"
# Requests still in flight when wrk stops were sent but not answered; they may or may not have
# reached the gateway. Every answered one must have its row.
if [ "$rows" -lt "$CORVANE_ANSWERED" ] || [ "$rows" -gt "$CORVANE_SENT" ]; then
  echo "bench: FAIL: request_logs rows ($rows) outside [$CORVANE_ANSWERED, $CORVANE_SENT]" >&2
  FAILED=$((FAILED + 1))
fi
# Error entries are reported, not failed on: a client that leaves mid-request is one.
errors=$(grep -c '"level":"\(error\|fatal\)"' "$CDIR/stderr.log" || true)
if [ "$errors" -gt 0 ]; then
  echo "corvane logged $errors error entries:"
  grep '"level":"\(error\|fatal\)"' "$CDIR/stderr.log" |
    grep -oE '"msg":"[^"]*"(,"error":"([^"\\]|\\.)*")?' | cut -c1-200 | sort | uniq -c |
    sort -rn | head -5
fi
echo
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
finish_run "failed requests, missing log rows or dropped upstream connections" \
  "no failed requests; every answered request logged"
