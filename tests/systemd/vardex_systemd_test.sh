#!/usr/bin/env bash
# The service package on a real systemd: a Debian bookworm machine booted
# with systemd-nspawn (its own PID namespace, the host's network). Inside it
# the package is installed with apt, the service is configured, registered
# and started with systemctl, and a client on this side presses Reboot and
# Shutdown with the real power backend: the machine reboots (systemd-nspawn
# ends with 133) and powers off (0); the reset API's GracefulRestart reboots it
# the orderly way. Then stop, restart, a failed start, the start limit, an
# upgrade in place, removal and purge.
#
# The real power backend only ever runs inside the machine: every systemctl
# and vardex command goes through inside(), which refuses to run unless its
# target is a PID namespace other than this one, and Reboot is pressed only
# after the process serving the port has been found inside the machine.
#
# With Chromium and node on this side, the buttons are pressed in the browser
# (follow_reboot.js, in the background) and its confirmation page is followed:
# "Back online" after the machine really rebooted, with a down time that
# matches the machine's, and "Powered off" after the shutdown, with a
# screenshot of each state in <cache folder>/screenshots. Without them, or
# without a modules folder, curl presses the buttons and the rest runs alike.
#
#   vardex_systemd_test.sh <source folder> <cache folder> [<browser modules folder>]
# KELVANE_VARDEX_DEB=<file> tests that package instead of building one.
# The machine's root is made once with debootstrap and kept in the cache
# folder; each run boots a copy of it. Exit status 77: this host cannot do it.
set -uo pipefail

source_dir="${1:?usage: vardex_systemd_test.sh <source folder> <cache folder>}"
cache_dir="${2:?usage: vardex_systemd_test.sh <source folder> <cache folder>}"
modules_dir="${3:-}"
pristine="$cache_dir/bookworm"
work="$cache_dir/run"
machine="$work/root"
mirror="${KELVANE_DEBIAN_MIRROR:-http://deb.debian.org/debian}"

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; passes=$((passes + 1)); }
failures=0
passes=0
started=$SECONDS

[ "$(id -u)" -eq 0 ] || skip "booting a machine with systemd-nspawn needs root"
for tool in systemd-nspawn debootstrap nsenter curl openssl; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (bash scripts/setup.sh install)"
done

# --- the machine's root, made once ------------------------------------------
mkdir -p "$cache_dir"
if [ ! -e "$pristine/.kelvane-root-complete" ]; then
  echo "== making the machine's root with debootstrap (once; a few minutes)"
  rm -rf "$pristine.new"
  if ! debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,openssl,ca-certificates \
         bookworm "$pristine.new" "$mirror" > "$cache_dir/debootstrap.log" 2>&1; then
    tail -5 "$cache_dir/debootstrap.log"
    rm -rf "$pristine.new"
    skip "debootstrap cannot make a bookworm root here (see $cache_dir/debootstrap.log)"
  fi
  echo kelvane-test > "$pristine.new/etc/hostname"
  # Nothing in the machine waits for a console login.
  ln -sf /dev/null "$pristine.new/etc/systemd/system/console-getty.service"
  ln -sf /dev/null "$pristine.new/etc/systemd/system/getty@.service"
  rm -rf "$pristine"
  mv "$pristine.new" "$pristine"
  touch "$pristine/.kelvane-root-complete"
fi

# --- the packages -----------------------------------------------------------
# KELVANE_VARDEX_DEB names a package to test instead of building one.
deb="${KELVANE_VARDEX_DEB:-}"
if [ -z "$deb" ]; then
  echo "== building the packages"
  if ! bash "$source_dir/scripts/setup.sh" package > "$cache_dir/package.log" 2>&1; then
    tail -30 "$cache_dir/package.log"
    echo "FAILED: bash scripts/setup.sh package"
    exit 1
  fi
  deb=$(ls "$source_dir"/build/package/vardex_*_*.deb 2>/dev/null | head -1)
fi
[ -n "$deb" ] || { echo "FAILED: no vardex package in build/package"; exit 1; }
echo "package: $deb (ready at $((SECONDS - started)) s)"

rm -rf "$work"
mkdir -p "$work"
cp -a "$pristine" "$machine"

# --- Chromium on this side, with the browser test's node modules ---------------
chromium="${KELVANE_CHROMIUM:-/usr/bin/chromium}"
browser=""
screenshots="$cache_dir/screenshots"
if [ -z "$modules_dir" ]; then
  echo "SKIPPED (the confirmation page in Chromium): no node modules folder given; curl presses the buttons"
else
  installing=$(KELVANE_CHROMIUM="$chromium" bash "$source_dir/tests/browser/run_browser_test.sh" "$modules_dir" --install 2>&1)
  case $? in
    0) browser=yes; rm -rf "$screenshots" ;;
    77) echo "SKIPPED (the confirmation page in Chromium): ${installing#SKIPPED: }; curl presses the buttons" ;;
    *) echo "$installing" | tail -10; fail "installing the browser test's node modules; curl presses the buttons" ;;
  esac
fi

nspawn_pid=""
init_pid=""
follow_pid=""
poller_pid=""
cleanup() {
  for pid in "$follow_pid" "$poller_pid"; do
    [ -z "$pid" ] || kill -TERM "$pid" 2>/dev/null
  done
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    kill -TERM "$nspawn_pid" 2>/dev/null
    wait "$nspawn_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

own_pid_ns=$(readlink /proc/self/ns/pid)

# Boots the machine and waits until systemd inside it has finished starting.
boot() {
  local booting=$SECONDS
  systemd-nspawn -D "$machine" -b --register=no --keep-unit --console=passive \
    > "$work/console.log" 2>&1 &
  nspawn_pid=$!
  init_pid=""
  local tries=0
  while [ -z "$init_pid" ] && [ $tries -lt 300 ]; do
    sleep 0.1
    tries=$((tries + 1))
    kill -0 "$nspawn_pid" 2>/dev/null || break
    # The machine's init: a descendant of systemd-nspawn that is PID 1 in its
    # own namespace.
    for pid in $(pgrep -P "$nspawn_pid") $(for child in $(pgrep -P "$nspawn_pid"); do pgrep -P "$child"; done); do
      if awk '/^NSpid:/ { exit !($NF == 1 && NF > 2) }' "/proc/$pid/status" 2>/dev/null; then
        init_pid=$pid
        break
      fi
    done
  done
  if [ -z "$init_pid" ]; then
    cat "$work/console.log"
    # The first boot tells whether systemd-nspawn can run here at all.
    [ "${1:-}" = first ] && skip "systemd-nspawn cannot boot a machine here"
    echo "FAILED: the machine did not boot"
    exit 1
  fi
  [ "$(readlink "/proc/$init_pid/ns/pid")" != "$own_pid_ns" ] || { echo "FAILED: no PID namespace of its own"; exit 1; }
  # systemctl answers once systemd has its bus up, a moment after init runs.
  local state="" tries=0
  while [ "$state" != running ] && [ "$state" != degraded ] && [ $tries -lt 100 ]; do
    state=$(inside timeout 120 systemctl is-system-running --wait 2>/dev/null)
    tries=$((tries + 1))
    [ "$state" = running ] || [ "$state" = degraded ] || sleep 0.2
  done
  [ "$state" = running ] || [ "$state" = degraded ] || { echo "FAILED: the machine did not finish booting ($state)"; exit 1; }
  boot_seconds=$((SECONDS - booting))
  echo "machine booted ($state) in PID namespace $(readlink "/proc/$init_pid/ns/pid") in $boot_seconds s, at $((SECONDS - started)) s"
}

# Runs a command inside the machine, and only there.
inside() {
  [ -n "$init_pid" ] && [ "$(readlink "/proc/$init_pid/ns/pid" 2>/dev/null)" != "$own_pid_ns" ] \
    || { echo "refusing to run '$*' outside the machine" >&2; return 99; }
  nsenter -t "$init_pid" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}

# Waits for systemd-nspawn to end and hands back its exit status.
await_end() {
  local seconds=$1 waited=0
  while kill -0 "$nspawn_pid" 2>/dev/null && [ $waited -lt $((seconds * 10)) ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  if kill -0 "$nspawn_pid" 2>/dev/null; then
    echo "the machine did not go down within $seconds s" >&2
    kill -TERM "$nspawn_pid"
  fi
  wait "$nspawn_pid"
  local status=$?
  nspawn_pid=""
  init_pid=""
  return $status
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

login_page() {
  curl -sS --max-time 10 --cacert "$machine/opt/kelvane/Cert/CAcert.pem" \
    --resolve "localhost:$port:127.0.0.1" "https://localhost:$port/Vardex_Login"
}
# The page is read whole first: "grep -q" would stop reading early, and with
# pipefail curl's failed write would count as a failure.
serves_login_page() { local page; page=$(login_page) && grep -q 'name="Password"' <<<"$page"; }

# Signs in and presses a button of the login page (its form posts to
# "Result_" and the login path).
press() {
  curl -sS --max-time 10 --cacert "$machine/opt/kelvane/Cert/CAcert.pem" \
    --resolve "localhost:$port:127.0.0.1" --data-urlencode "UserName=admin" \
    --data-urlencode "Password=machine-test" --data-urlencode "Action=$1" \
    "https://localhost:$port/Result_Vardex_Login"
}

is_confirmation() { grep -q '<title>Kelvane Confirmation</title>'; }

# Chromium opens the login page for $1 (reboot or shutdown) in the background
# and waits there for the go; once it has pressed the button it follows the
# confirmation page, reporting to $follow_log. When it cannot open the page,
# that fails and curl presses the button instead.
start_follow() {
  follow_log="$work/follow-$1.log"
  rm -f "$work/go"
  KELVANE_CHROMIUM="$chromium" NODE_PATH="$modules_dir/node_modules" \
    node "$source_dir/tests/systemd/follow_reboot.js" "$1" "https://localhost:$port/Vardex_Login" \
    admin machine-test "$machine/opt/kelvane/Cert/WSScert.pem" "$work/go" "$((boot_seconds + 60))" \
    "$screenshots" > "$follow_log" 2>&1 &
  follow_pid=$!
  if ! follow_says 'login page open' 180; then
    fail "Chromium did not open the login page: $(tail -5 "$follow_log")"
    finish_follow 0
  fi
}

# Waits up to $2 s for a line matching $1 in the follow script's report while
# it runs.
follow_says() {
  local waited=0
  while ! grep -q "$1" "$follow_log"; do
    kill -0 "$follow_pid" 2>/dev/null || { grep -q "$1" "$follow_log"; return; }
    [ $waited -lt $(($2 * 10)) ] || return 1
    sleep 0.1
    waited=$((waited + 1))
  done
}

follow_value() { sed -n "s/^$1=//p" "$follow_log" | tail -1; }

# Waits up to $1 s for the follow script to end; answers its status.
finish_follow() {
  local waited=0
  while kill -0 "$follow_pid" 2>/dev/null && [ $waited -lt $(($1 * 10)) ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  kill -TERM "$follow_pid" 2>/dev/null
  wait "$follow_pid"
  local status=$?
  follow_pid=""
  return $status
}

# Presses button $1 of the login page: in Chromium when it waits with the page
# open, else with curl. "confirmation" gets what came back: the page, or the
# security note Chromium read on it.
press_button() {
  if [ -n "$follow_pid" ]; then
    touch "$work/go"
    if follow_says '^security_note=' 60; then
      pass "$1 pressed in Chromium"
      confirmation=$(follow_value security_note)
    else
      fail "Chromium did not press $1: $(tail -5 "$follow_log")"
      confirmation=""
    fi
  else
    confirmation=$(press "$1")
    is_confirmation <<<"$confirmation" && pass "$1 confirmed" || fail "$1 page: $(head -c 300 <<<"$confirmation")"
  fi
}

# The seconds from $1 to $2 (times as from date +%s.%N), and whether two such
# spans differ by at most $3 s.
seconds_between() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }
close_to() { awk -v a="$1" -v b="$2" -v d="$3" 'BEGIN { exit !(a - b <= d && b - a <= d) }'; }

# The page polls every 2 s: a state it shows may be one poll late at each end.
page_slack=7

# The vardex processes of the machine, seen from this side (the machine has no
# pgrep of its own).
machine_vardex_pids() {
  local candidate
  for candidate in $(pgrep -x vardex); do
    if [ "$(readlink "/proc/$candidate/ns/pid")" = "$(readlink "/proc/$init_pid/ns/pid")" ]; then echo "$candidate"; fi
  done
}

unit_property() { inside systemctl show -P "$1" Vardex.service; }

# The process that serves the port is the service inside the machine, with the
# real power backend.
check_served_from_machine() {
  local pid
  pid=$(machine_vardex_pids | head -1)
  if [ -z "$pid" ]; then fail "no vardex process inside the machine"; return 1; fi
  if tr '\0' ' ' < "/proc/$pid/cmdline" | grep -qi '/DRYRUN'; then fail "the service runs with /DRYRUN"; return 1; fi
  if command -v ss >/dev/null && ! ss -ltnpH "sport = :$port" | grep -q "pid=$pid,"; then
    fail "port $port is not served by the machine's vardex ($pid)"
    return 1
  fi
  pass "port $port is served by vardex $pid in the machine's PID namespace, without /DRYRUN"
}

# --- first boot: install, configure, register, start -------------------------
echo "== first boot"
boot first
cp "$deb" "$machine/root/"
if inside apt-get install -y -q "/root/$(basename "$deb")" > "$work/apt.log" 2>&1; then
  pass "apt installs the package"
else
  tail -20 "$work/apt.log"
  fail "apt-get install"
  exit 1
fi
[ "$(stat -c %a "$machine/opt/kelvane/Cert")" = 700 ] && pass "Cert/ is private" || fail "Cert/ mode $(stat -c %a "$machine/opt/kelvane/Cert")"
[ -L "$machine/opt/kelvane/openssl" ] && pass "openssl link" || fail "no openssl link"
if [ -e "$machine/etc/systemd/system/Vardex.service" ] || [ -n "$(machine_vardex_pids)" ]; then
  fail "installing the package registered or started the service"
else
  pass "installing starts nothing"
fi
if inside dpkg-query -W -f='${Depends}' vardex | grep -qi 'qt'; then fail "the service package depends on Qt"; else pass "no Qt"; fi

port=$(free_port)
bash "$source_dir/scripts/demo-pki.sh" "$machine/opt/kelvane/Cert" "Kelvane Machine Test"
cat > "$machine/opt/kelvane/Vardex.cfg" <<CFG
[Configuration]
CommonName=localhost
ThisServerIPNumber=127.0.0.1
VardexPort=$port
LoginRequest=Vardex_Login
AllowShutdown=True

[UserList]
admin=machine-test
CFG
chmod 600 "$machine/opt/kelvane/Vardex.cfg"

inside /opt/kelvane/vardex /INSTALL && pass "vardex /INSTALL" || fail "vardex /INSTALL"
inside systemd-analyze security --no-pager Vardex.service > "$work/security.txt" 2>&1
echo "systemd-analyze security Vardex: $(grep -o 'Overall exposure level.*' "$work/security.txt")"
[ "$(inside systemctl is-enabled Vardex.service)" = enabled ] && pass "unit enabled" || fail "unit not enabled"

if inside systemctl start Vardex.service; then
  # Type=notify: start returns once the service said it is ready, and by then
  # the listener answers.
  if serves_login_page; then pass "active and serving at once after start"; else fail "no login page right after start"; fi
else
  inside journalctl -u Vardex.service --no-pager | tail -20
  fail "systemctl start Vardex"
fi
[ "$(inside systemctl is-active Vardex.service)" = active ] && pass "unit active" || fail "unit not active"

# --- Reboot with the real power backend ---------------------------------------
# Chromium, which takes a while to start, has the login page open before the
# port is checked; it presses Reboot only after the check.
[ -z "$browser" ] || start_follow reboot
if check_served_from_machine; then
  press_button Reboot
  await_end 60
  status=$?
  ended=$(date +%s.%N)
  [ $status -eq 133 ] && pass "the machine rebooted (systemd-nspawn status 133)" || fail "systemd-nspawn ended with $status, not 133"
  # systemd took the request (systemctl reboot --force) and ran its shutdown
  # steps; the reboot(2) fallback would skip them.
  grep -q 'Rebooting\.' "$work/console.log" && pass "systemd carried out the reboot" || fail "no systemd reboot on the console"
  # The machine boots again in a second or two, quicker than the page polls:
  # it stays down a few polls long, so that the page shows it down.
  [ -z "$follow_pid" ] || sleep 6
else
  echo "not pressing Reboot: the service is not the one in the machine"
  exit 1
fi

# --- second boot: back by itself; Shutdown -------------------------------------
echo "== second boot"
# When the service answers again, for the down time the page shows.
rm -f "$work/answering"
( until serves_login_page 2>/dev/null; do sleep 0.2; done; date +%s.%N > "$work/answering" ) &
poller_pid=$!
boot
for _ in $(seq 50); do [ "$(inside systemctl is-active Vardex.service)" = active ] && break; sleep 0.2; done
[ "$(inside systemctl is-active Vardex.service)" = active ] && pass "service back after the reboot by itself" || fail "service not active after the reboot"
for _ in $(seq 100); do [ -s "$work/answering" ] && break; sleep 0.2; done
kill "$poller_pid" 2>/dev/null
wait "$poller_pid" 2>/dev/null
poller_pid=""
if [ -n "$follow_pid" ]; then
  finish_follow $((boot_seconds + 150))
  follow_status=$?
  down=$(follow_value down_seconds)
  if [ $follow_status -ne 0 ] || [ -z "$down" ]; then
    fail "the confirmation page did not say Back online: $(tail -8 "$follow_log")"
  elif [ ! -s "$work/answering" ]; then
    fail "the service did not answer after the reboot"
  else
    machine_down=$(seconds_between "$ended" "$(cat "$work/answering")")
    close_to "$down" "$machine_down" "$page_slack" \
      && pass "Chromium's page said Back online, down for $down s; the machine ended $machine_down s before the service answered" \
      || fail "the page's down time $down s is not the machine's $machine_down s (within $page_slack s)"
  fi
fi

[ -z "$browser" ] || start_follow shutdown
if check_served_from_machine; then
  press_button Shutdown
  grep -q 'Prior usage was on' <<<"$confirmation" && pass "history survived the reboot (Prior usage was on ...)" \
    || fail "no 'Prior usage' on the Shutdown page: $(head -c 300 <<<"$confirmation")"
  await_end 60
  status=$?
  ended=$(date +%s.%N)
  [ $status -eq 0 ] && pass "the machine powered off (status 0)" || fail "systemd-nspawn ended with $status, not 0"
  grep -q 'Powering off\.' "$work/console.log" && pass "systemd carried out the shutdown" || fail "no systemd power-off on the console"
  # The machine stays off until the page has said so.
  if [ -n "$follow_pid" ]; then
    finish_follow 150
    follow_status=$?
    at=$(follow_value powered_off_at)
    if [ $follow_status -ne 0 ] || [ -z "$at" ]; then
      fail "the confirmation page did not say Powered off: $(tail -8 "$follow_log")"
    else
      # The shown time of day against the machine's end, across midnight too.
      apart=$(awk -v a="$(date -d "$at" +%s)" -v b="$ended" 'BEGIN { d = (a - b) % 86400; if (d > 43200) d -= 86400; if (d < -43200) d += 86400; printf "%.1f", d }')
      close_to "$apart" 0 "$page_slack" \
        && pass "Chromium's page said Powered off at $at, $apart s from the machine's end" \
        || fail "the page said Powered off at $at, $apart s from the machine's end"
    fi
  fi
fi

# --- third boot: an orderly reboot through the reset API ------------------------
# GracefulRestart asks systemd for its orderly reboot: the units are stopped
# one by one (the reboot target is reached), where the page's forced reboot
# skips them.
echo "== third boot"
boot
printf '\n[Redfish]\nUsers=admin\n' >> "$machine/opt/kelvane/Vardex.cfg"
inside systemctl restart Vardex.service
if check_served_from_machine; then
  answer=$(curl -sS --max-time 10 --cacert "$machine/opt/kelvane/Cert/CAcert.pem" --resolve "localhost:$port:127.0.0.1" \
    -u admin:machine-test -H 'Content-Type: application/json' -d '{"ResetType": "GracefulRestart"}' \
    -o /dev/null -w '%{http_code}' "https://localhost:$port/redfish/v1/Systems/1/Actions/ComputerSystem.Reset")
  [ "$answer" = 204 ] && pass "the reset API took GracefulRestart (204)" || fail "GracefulRestart answered $answer"
  await_end 90
  status=$?
  [ $status -eq 133 ] && pass "the machine rebooted the orderly way (systemd-nspawn status 133)" \
    || fail "systemd-nspawn ended with $status, not 133"
  grep -q 'Reached target.*Reboot' "$work/console.log" && pass "systemd stopped the units and reached the reboot target" \
    || fail "no orderly reboot on the console: $(tail -5 "$work/console.log")"
  grep -q $'\tReboot (Redfish GracefulRestart)' "$machine"/opt/kelvane/Logs/History/* \
    && pass "the history names the reset API's reset" || fail "no history line for the API's reset"
else
  echo "not asking for GracefulRestart: the service is not the one in the machine"
  exit 1
fi

# --- fourth boot: stop, restart, failed start, start limit, upgrade, removal ----
echo "== fourth boot"
boot
for _ in $(seq 50); do [ "$(inside systemctl is-active Vardex.service)" = active ] && break; sleep 0.2; done
inside systemctl stop Vardex.service
if [ "$(inside systemctl is-active Vardex.service)" = inactive ] && ! login_page >/dev/null 2>&1; then
  pass "stop: inactive, port closed"
else
  fail "stop"
fi
inside systemctl restart Vardex.service
first_pid=$(unit_property MainPID)
inside systemctl restart Vardex.service
second_pid=$(unit_property MainPID)
if [ "$(inside systemctl is-active Vardex.service)" = active ] && [ "$first_pid" != "$second_pid" ] \
   && serves_login_page; then
  pass "restart: a new process serves"
else
  fail "restart ($first_pid -> $second_pid)"
fi

# An upgrade in place keeps configuration, certificates and logs, and
# restarts the running service.
inside apt-get install -y -q --reinstall "/root/$(basename "$deb")" > "$work/apt.log" 2>&1 || fail "apt-get install --reinstall"
third_pid=$(unit_property MainPID)
if [ "$(inside systemctl is-active Vardex.service)" = active ] && [ "$third_pid" != "$second_pid" ] \
   && [ -s "$machine/opt/kelvane/Vardex.cfg" ] && [ -s "$machine/opt/kelvane/Cert/WSScert.pem" ] \
   && ls "$machine"/opt/kelvane/Logs/History/* >/dev/null 2>&1; then
  pass "upgrade kept configuration, certificates, history, and restarted the service"
else
  fail "upgrade ($second_pid -> $third_pid)"
fi

# A broken certificate: the start fails, the unit has failed (and waits for
# its next try: Restart=on-failure), the journal says why.
cp "$machine/opt/kelvane/Cert/WSScert.pem" "$work/WSScert.pem"
echo "not a certificate" > "$machine/opt/kelvane/Cert/WSScert.pem"
if inside systemctl restart Vardex.service 2>/dev/null; then fail "a start with a broken certificate succeeded"; fi
sleep 0.5
journal=$(inside journalctl -u Vardex.service --no-pager -o cat)
if [ "$(unit_property Result)" = exit-code ] && [ "$(inside systemctl is-active Vardex.service)" != active ] \
   && grep -q 'Start-up failed: Cert not loaded' <<<"$journal"; then
  pass "broken certificate: failed, and the journal says why: $(echo "$journal" | grep -m1 'Start-up failed')"
else
  echo "$journal" | tail -5
  fail "broken certificate"
fi

# The start limit: five starts in ten minutes, then systemd refuses to run
# the program again.
start_failures() { inside journalctl -u Vardex.service --no-pager -o cat | grep -c 'Start-up failed'; }
inside systemctl reset-failed Vardex.service
for _ in $(seq 6); do inside systemctl start Vardex.service 2>/dev/null; done
runs=$(start_failures)
inside systemctl start Vardex.service 2>/dev/null && fail "a start past the limit succeeded"
if inside journalctl -u Vardex.service --no-pager -o cat | grep -q 'Start request repeated too quickly' \
   && [ "$(start_failures)" = "$runs" ] && [ "$(inside systemctl is-active Vardex.service)" = failed ]; then
  pass "start limit: systemd stops starting the program"
else
  fail "start limit"
fi

cp "$work/WSScert.pem" "$machine/opt/kelvane/Cert/WSScert.pem"
inside systemctl reset-failed Vardex.service
inside systemctl start Vardex.service && pass "starts again with the certificate restored" || fail "start after restoring"

# Removal stops the service and removes the unit; it keeps what the
# administrator made. Purging removes that too.
inside apt-get remove -y -q vardex > "$work/apt.log" 2>&1 || fail "apt-get remove"
if [ -z "$(machine_vardex_pids)" ] && [ ! -e "$machine/etc/systemd/system/Vardex.service" ] \
   && [ ! -e "$machine/etc/systemd/system/multi-user.target.wants/Vardex.service" ] \
   && [ ! -e "$machine/opt/kelvane/vardex" ] && [ -s "$machine/opt/kelvane/Vardex.cfg" ] \
   && [ -s "$machine/opt/kelvane/Cert/WSSkey.pem" ] && [ -d "$machine/opt/kelvane/Logs" ]; then
  pass "removal: stopped, unit gone, configuration, certificates and logs kept"
else
  fail "removal"
fi
inside apt-get purge -y -q vardex > "$work/apt.log" 2>&1 || fail "apt-get purge"
[ ! -e "$machine/opt/kelvane" ] && pass "purge: the installation folder is gone" || fail "purge left $(ls -A "$machine/opt/kelvane")"

inside systemctl poweroff 2>/dev/null
await_end 60
echo "the whole run took $((SECONDS - started)) s"
echo "$passes passed, $failures failed"
[ $failures -eq 0 ]
