#!/usr/bin/env bash
# Where Corvane spends its CPU on chat completions (1 KB body, keep-alive): whole answers, or
# streamed ones with PROFILE_STREAM=1 (the fake upstream's 20-chunk event stream).
#
# PROFILE_TOOL=callgrind (default): the gateway runs under valgrind --tool=callgrind with
# collection switched on only while wrk drives it (PROFILE_SECONDS, default 20, at
# PROFILE_CONNS connections, default 8); prints instructions per request and the functions with
# the highest self and inclusive cost. Deterministic, user space only.
# PROFILE_TOOL=perf: samples the release gateway with perf (cpu-clock, call graphs) for
# PROFILE_SECONDS under wrk at PROFILE_CONNS (default 32); kernel time included.
# PROFILE_TOOL=strace: counts the gateway's system calls (strace -c -f, every thread) while wrk
# drives it at PROFILE_CONNS (default 8) and prints them per request.
# PROFILE_TOOL=syscalls: the same count from the kernel's system-call tracepoints (perf stat),
# which slows the gateway far less than strace, so retries and empty reads are counted as they
# happen at full speed; PROFILE_CONNS default 32.
# PROFILE_H2=1: the load is h2load over HTTP/2 and TLS (PROFILE_H2_CONNS connections, default 4,
# with PROFILE_CONNS concurrent streams over all of them, default 100; PROFILE_REQUESTS
# requests, default 5000 under callgrind, 50000 otherwise) instead of wrk over HTTP/1.1.
# PROFILE_WORKERS: the gateway's event loops (default: its own default, one per CPU it may run on, so PROFILE_CPUS sets it too);
# PROFILE_CPUS: CPUs (taskset list) for the gateway, the load and the upstream, as
# "gateway:load:upstream" (e.g. "8-9:10:11"; default: not pinned).
#
# Output files stay in PROFILE_OUT (default build/profile). Binaries as for bench/run.sh.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BIN_DIR=${BENCH_BIN_DIR:-$ROOT/build/release/bin}
CORVANE_BIN=${CORVANE_BIN:-$BIN_DIR/corvane}
FAKE_UPSTREAM_BIN=${FAKE_UPSTREAM_BIN:-$BIN_DIR/fake_upstream_fast}
TOOL=${PROFILE_TOOL:-callgrind}
SECONDS_RUN=${PROFILE_SECONDS:-20}
OUT=${PROFILE_OUT:-$ROOT/build/profile}
TOP=${PROFILE_TOP:-30}

WRK_BIN=$(command -v wrk || true)
[ -n "$WRK_BIN" ] || { echo "profile: wrk is needed (scripts/install-deps)" >&2; exit 1; }
for b in "$CORVANE_BIN" "$FAKE_UPSTREAM_BIN"; do
  [ -x "$b" ] || { echo "profile: missing binary $b (make build, then build fake_upstream_fast)" >&2; exit 1; }
done
mkdir -p "$OUT"

source "$ROOT/bench/lib.sh"

IFS=: read -r CPUS_GW CPUS_LOAD CPUS_UP <<<"${PROFILE_CPUS:-}"
start_upstream
pin_pid "${CPUS_UP:-}" "$UP_PID"
GW_WRAP=()
[ -n "${CPUS_GW:-}" ] && GW_WRAP=(taskset -c "$CPUS_GW")
# setup_corvane [wrapper words...] with the event loops of PROFILE_WORKERS.
# With PROFILE_H2=1 it serves TLS (a self-signed certificate of its own).
setup_profiled() {
  setup_corvane "${GW_WRAP[@]}" "$@"
  [ -n "${PROFILE_WORKERS:-}" ] || [ "$H2" = 1 ] || return 0
  stop_pid "$CORVANE_PID"
  [ -z "${PROFILE_WORKERS:-}" ] ||
    sed -i "s/^  tls_enabled: false\$/&\n  workers: $PROFILE_WORKERS/" "$CDIR/config.yaml"
  [ "$H2" = 1 ] && sed -i 's/^  tls_enabled: false$/  tls_enabled: true/' "$CDIR/config.yaml"
  start_corvane "${GW_WRAP[@]}" "$@"
}
LOAD_WRAP=()
[ -n "${CPUS_LOAD:-}" ] && LOAD_WRAP=(taskset -c "$CPUS_LOAD")
# The reports below cut long listings short with head.
set +o pipefail

H2=${PROFILE_H2:-0}
if [ "$H2" = 1 ]; then
  H2LOAD_BIN=$(command -v h2load || true)
  [ -n "$H2LOAD_BIN" ] || die "h2load is needed for PROFILE_H2=1 (Debian nghttp2-client)"
fi

# run_load <connections>: wrk for SECONDS_RUN, or with PROFILE_H2=1 h2load for PROFILE_REQUESTS
# requests; prints one "WRK ... requests=N ..." line either way.
run_load() {
  [ "$H2" = 1 ] || { run_wrk "$1"; return; }
  local n=${PROFILE_REQUESTS:-$([ "$TOOL" = callgrind ] && echo 5000 || echo 50000)}
  local conns=${PROFILE_H2_CONNS:-4} body=$WORK/h2-body.json out
  local stream=false
  [ "${PROFILE_STREAM:-0}" = 1 ] && stream=true
  printf '{"model":"%s","stream":%s,"max_tokens":256,"messages":[{"role":"user","content":"%s"}]}' \
    "$MODEL" "$stream" "$(printf 'Explain how a reverse proxy keeps upstream connections alive. %.0s' {1..14})" >"$body"
  out=$("${LOAD_WRAP[@]}" timeout 900 "$H2LOAD_BIN" -c "$conns" -m $(($1 / conns > 0 ? $1 / conns : 1)) \
    -t 1 -n "$n" -H "content-type: application/json" -H "authorization: Bearer $CLIENT_KEY" \
    -d "$body" "https://127.0.0.1:$CORVANE_PORT/v1/chat/completions" 2>&1) || die "h2load failed: $out"
  sed -n 's/^requests: [0-9]* total, [0-9]* started, [0-9]* done, \([0-9]*\) succeeded.*/WRK h2load requests=\1 (HTTP\/2)/p' <<<"$out"
}

run_wrk() {
  BENCH_KEY=$CLIENT_KEY BENCH_MODEL=$MODEL BENCH_STREAM=${PROFILE_STREAM:-0} \
    "${LOAD_WRAP[@]}" timeout $((SECONDS_RUN + 60)) "$WRK_BIN" -t1 -c"$1" -d"${SECONDS_RUN}s" --timeout 30s \
    -s "$ROOT/bench/chat.lua" "http://127.0.0.1:$CORVANE_PORT" | grep '^WRK '
}
requests_of() { sed -n 's/.* requests=\([0-9]*\).*/\1/p' <<<"$1"; }

case $TOOL in
  callgrind)
    command -v valgrind >/dev/null || die "valgrind is needed"
    CONNS=${PROFILE_CONNS:-$([ "$H2" = 1 ] && echo 100 || echo 8)}
    out_file=$OUT/callgrind.out
    rm -f "$out_file"*
    CORVANE_START_WAIT=120 STOP_WAIT=120 setup_profiled valgrind --tool=callgrind \
      --instr-atstart=no --dump-instr=no --separate-threads=no \
      --callgrind-out-file="$out_file"
    callgrind_control -i on "$CORVANE_PID" >/dev/null 2>&1
    summary=$(run_load "$CONNS")
    callgrind_control -i off "$CORVANE_PID" >/dev/null 2>&1
    STOP_WAIT=120 stop_pid "$CORVANE_PID"
    requests=$(requests_of "$summary")
    [ -s "$out_file" ] || die "no callgrind output"
    total=$(callgrind_annotate "$out_file" | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
    echo "wrk: $summary"
    echo "instructions: $total total, $((total / (requests > 0 ? requests : 1))) per request" \
      "($requests requests at $CONNS connections under callgrind)"
    echo
    echo "== self cost (top $TOP)"
    callgrind_annotate --inclusive=no --threshold=100 "$out_file" 2>/dev/null |
      sed -n '/^ *Ir /,$p' | head -n $((TOP + 2))
    echo
    echo "== inclusive cost (top $TOP)"
    callgrind_annotate --inclusive=yes --threshold=100 "$out_file" 2>/dev/null |
      sed -n '/^ *Ir /,$p' | head -n $((TOP + 2))
    echo
    echo "callgrind data: $out_file (callgrind_annotate --tree=caller $out_file)"
    ;;
  perf)
    command -v perf >/dev/null || die "perf is needed"
    CONNS=${PROFILE_CONNS:-$([ "$H2" = 1 ] && echo 100 || echo 32)}
    setup_profiled
    data=$OUT/perf.data
    perf record -q -e cpu-clock -F 999 -g -o "$data" -p "$CORVANE_PID" \
      -- sleep "$((SECONDS_RUN + 1))" 2>/dev/null &
    perf_pid=$!
    summary=$(run_load "$CONNS")
    wait "$perf_pid" || true
    echo "wrk: $summary"
    echo
    echo "== samples by shared object"
    perf report -i "$data" --no-children --sort dso --stdio 2>/dev/null | grep -v '^#' |
      grep -v '^$' | head -n 12
    echo
    echo "== self samples (top $TOP)"
    perf report -i "$data" --no-children --sort symbol --stdio -g none 2>/dev/null |
      grep -v '^#' | grep -v '^$' | head -n "$TOP"
    echo
    echo "perf data: $data"
    ;;
  strace)
    command -v strace >/dev/null || die "strace is needed"
    CONNS=${PROFILE_CONNS:-8}
    setup_profiled
    out_file=$OUT/strace.txt
    rm -f "$out_file"
    strace -c -f -o "$out_file" -p "$CORVANE_PID" 2>/dev/null &
    strace_pid=$!
    sleep 1 # attached to every thread before the load starts
    summary=$(run_load "$CONNS")
    kill -INT "$strace_pid" 2>/dev/null || true
    wait "$strace_pid" 2>/dev/null || true
    requests=$(requests_of "$summary")
    [ -s "$out_file" ] || die "no strace output"
    echo "wrk: $summary"
    echo "system calls per request ($requests requests at $CONNS connections under strace):"
    awk -v n="$requests" '
      /^-+/ { rule++; next }
      rule == 1 && NF >= 5 && $4 ~ /^[0-9]+$/ {
        name = $NF; calls = $4; errs = (NF == 6 ? $5 : 0)
        printf "  %-18s %8.3f  (%s calls, %s errors)\n", name, calls / (n ? n : 1), calls, errs
        total += calls
      }
      END { printf "  %-18s %8.3f\n", "all", total / (n ? n : 1) }
    ' "$out_file"
    echo "strace data: $out_file"
    ;;
  syscalls)
    command -v perf >/dev/null || die "perf is needed"
    CONNS=${PROFILE_CONNS:-$([ "$H2" = 1 ] && echo 100 || echo 32)}
    setup_profiled
    out_file=$OUT/syscalls.txt
    rm -f "$out_file"
    perf stat -x, -e 'syscalls:sys_enter_*' -p "$CORVANE_PID" -o "$out_file" \
      -- sleep "$((SECONDS_RUN + 1))" 2>/dev/null &
    perf_pid=$!
    sleep 0.5
    summary=$(run_load "$CONNS")
    wait "$perf_pid" || true
    requests=$(requests_of "$summary")
    [ -s "$out_file" ] || die "no perf output"
    echo "wrk: $summary"
    echo "system calls per request ($requests requests at $CONNS connections, perf stat):"
    awk -F, -v n="$requests" '
      $3 ~ /^syscalls:sys_enter_/ && $1 + 0 > 0 {
        name = $3; sub(/^syscalls:sys_enter_/, "", name)
        printf "  %-18s %8.3f  (%s calls)\n", name, $1 / (n ? n : 1), $1
        total += $1
      }
      END { printf "  %-18s %8.3f\n", "all", total / (n ? n : 1) }
    ' "$out_file" | sort -k2 -rn
    echo "perf data: $out_file"
    ;;
  *) die "PROFILE_TOOL must be callgrind, perf, strace or syscalls" ;;
esac
