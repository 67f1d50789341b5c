#!/usr/bin/env bash
# vardex against nginx under a handshake flood and with either kind of key,
# side by side on loopback in one run (nginx as a normal process from a
# temporary prefix, serving vardex's login page with the same certificate and
# key):
#
#   - fairness: while <flood clients> clients at 127.0.0.1 fetch the login
#     page over a new TLS connection each as fast as they can, 127.0.0.2
#     fetches the page (both servers) and makes correct logins (vardex only;
#     nginx serves no form), each on a new connection: median and 99th
#     percentile in ms; the ratio is vardex over nginx's page;
#   - login-page requests per second with a new TLS connection per request,
#     without and with session resumption, with an RSA-2048 and with an
#     ECDSA P-256 server key, and the server's CPU time per request (all its
#     threads or processes), which the client's own share of the CPU does
#     not bound;
#   - resident memory per idle TLS connection (RSA key).
#
# Every figure is the median of <rounds> rounds (at least 3); within a round
# the two servers take turns. Beside each figure is the median one-minute
# load average at the time it was taken: on a shared machine only ratios
# from one run mean anything, and nothing here asserts a timing.
#
#   bench/flood_compare.sh [seconds per rate run] [client threads] [rounds] [flood clients] [samples] [idle connections]
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/installation.sh"
seconds="${1:-5}"
threads="${2:-4}"
rounds="${3:-3}"
flood_clients="${4:-128}"
samples="${5:-60}"
idle="${6:-2000}"
[ "$rounds" -ge 3 ] || { echo "flood_compare: at least 3 rounds" >&2; exit 2; }
port=18447
nginx_port=18448

bench_need_nginx
ulimit -n "$(ulimit -Hn)"
echo "flood_compare: building (release)" >&2
bench_build

work="$(mktemp -d)"
chmod 755 "$work"
cleanup() {
  bench_stop_service
  [ -n "$bench_hold_pid" ] && kill "$bench_hold_pid" 2>/dev/null || true
  bench_stop_nginx
  rm -rf "$work"
}
trap cleanup EXIT

for key in rsa ec; do
  bench_installation "$work/kelvane-$key" "$port" "$key"
  bench_nginx_prefix "$work/ngx-$key" "$work/kelvane-$key" "$nginx_port"
done

# Starts server <who> (ours, nginx) with key <key>, runs the rest of the line
# against its port, stops it.
with_server() {
  local who="$1" key="$2"
  shift 2
  case "$who" in
    ours) bench_start_service "$work/kelvane-$key"; "$@" "$port"; bench_stop_service ;;
    nginx) bench_start_nginx "$work/ngx-$key" "$nginx_port"; "$@" "$nginx_port"; bench_stop_nginx ;;
  esac
}

load() { cut -d' ' -f1 /proc/loadavg; }

# "<requests per second> <server CPU ms per request>"; <resume> is empty or
# "resume". Where the load tool's threads saturate their share of the
# machine first, the rate measures the client as much as the server; the
# server's CPU time per request measures the server alone.
rate() {
  local pid="${service_pid:-$nginx_pid}" before out
  before=$(tree_cpu_ticks "$pid")
  out=$("$bench_load" rate "$2" /Vardex_Login "$threads" "$seconds" $1)
  awk -v ticks=$(( $(tree_cpu_ticks "$pid") - before )) -v hz="$(getconf CLK_TCK)" \
    '{ printf "%s %.3f\n", $6, $2 ? ticks * 1000 / hz / $2 : 0 }' <<<"$out"
}

# "<page p50> <page p99> <login p50> <login p99> <flood req/s>" (ms); the
# login fields are "-" for nginx.
fair() {
  local who="$1" target_port="$2" user="$bench_user" out
  [ "$who" = nginx ] && user=-
  out=$("$bench_load" fair "$target_port" Vardex_Login "$user" "$bench_password" "$flood_clients" "$samples" || true)
  awk '{
    for (i = 1; i < NF; i++) {
      if ($i == "page" || $i == "login") part = $i
      else if ($i ~ /_ms$/) v[part "_" $i] = $(i + 1)
      else if ($i == "flood_per_second") v["flood"] = $(i + 1)
    }
    print v["page_p50_ms"], v["page_p99_ms"], ("login_p50_ms" in v) ? v["login_p50_ms"] : "-",
      ("login_p99_ms" in v) ? v["login_p99_ms"] : "-", v["flood"]
  }' <<<"$out"
}

# "<idle kB> <kB per idle connection> <connections held>"
idle_memory() { bench_idle_memory "${service_pid:-$nginx_pid}" "$1" "$idle" "$work"; }

median() { sort -g | awk '{v[NR] = $1} END { if (NR == 0) print "-"; else print v[int((NR + 1) / 2)] }'; }

declare -A figures
# add <figure> <value>: the value and the load average beside it.
add() {
  figures[$1]+="$2"$'\n'
  figures[load_$1]+="$3"$'\n'
}

for round in $(seq 1 "$rounds"); do
  echo "flood_compare: round $round of $rounds" >&2
  for key in rsa ec; do
    for who in ours nginx; do
      l=$(load)
      read -r p50 p99 l50 l99 flood < <(with_server "$who" "$key" fair "$who")
      add "page50_${key}_$who" "$p50" "$l"
      add "page99_${key}_$who" "$p99" "$l"
      add "login50_${key}_$who" "$l50" "$l"
      add "login99_${key}_$who" "$l99" "$l"
      add "flood_${key}_$who" "$flood" "$l"
      sleep 1
      for resume in "" resume; do
        l=$(load)
        read -r per_second cpu_ms < <(with_server "$who" "$key" rate "$resume")
        add "${resume:-rate}_${key}_$who" "$per_second" "$l"
        add "cpu_${resume:-rate}_${key}_$who" "$cpu_ms" "$l"
      done
    done
  done
  for who in ours nginx; do
    l=$(load)
    read -r idle_kb per_kb held < <(with_server "$who" rsa idle_memory)
    add "idle_$who" "$idle_kb" "$l"
    add "per_$who" "$per_kb" "$l"
    add "held_$who" "$held" "$l"
  done
done

m() { printf '%s' "${figures[$1]:-}" | grep -v '^-$' | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.2f", a / b }'; }
row() {
  local label="$1" ours="$2" nginx="$3" against="${4:-$3}"
  printf '%-46s %9s %9s %7s   %5s %5s\n' "$label" "$(m "$ours")" "$(m "$nginx")" \
    "$(ratio "$(m "$ours")" "$(m "$against")")" "$(m "load_$ours")" "$(m "load_$nginx")"
}

echo
echo "vardex against nginx: medians of $rounds rounds; load = median 1-minute load average when taken"
printf '%-46s %9s %9s %7s   %5s %5s\n' "" vardex nginx ratio load load
for key in rsa ec; do
  name=RSA-2048
  [ "$key" = ec ] && name="ECDSA P-256"
  echo "-- $name: handshake flood of $flood_clients clients from 127.0.0.1, $samples samples from 127.0.0.2"
  row "page from 127.0.0.2, median ms" "page50_${key}_ours" "page50_${key}_nginx"
  row "page from 127.0.0.2, p99 ms" "page99_${key}_ours" "page99_${key}_nginx"
  row "login from 127.0.0.2, median ms (vs page)" "login50_${key}_ours" "login50_${key}_nginx" "page50_${key}_nginx"
  row "login from 127.0.0.2, p99 ms (vs page)" "login99_${key}_ours" "login99_${key}_nginx" "page99_${key}_nginx"
  row "flood's pages per second meanwhile" "flood_${key}_ours" "flood_${key}_nginx"
  echo "-- $name: login page, $threads client threads, ${seconds} s per run"
  row "req/s, new TLS connection each" "rate_${key}_ours" "rate_${key}_nginx"
  row "server CPU ms per request (lower is better)" "cpu_rate_${key}_ours" "cpu_rate_${key}_nginx"
  row "req/s, resumed TLS session" "resume_${key}_ours" "resume_${key}_nginx"
  row "server CPU ms per resumed request" "cpu_resume_${key}_ours" "cpu_resume_${key}_nginx"
done
echo "-- memory (RSA key)"
row "idle RSS, kB" idle_ours idle_nginx
row "RSS per idle TLS connection, kB (of $idle)" per_ours per_nginx
printf '%-46s %9s %9s\n' "idle connections held (median)" "$(m held_ours)" "$(m held_nginx)"
