#!/usr/bin/env bash
# The service's real power backend under Wine, where ExitWindowsEx ends the
# Wine session (every process of the prefix) instead of the machine.
#
# Safety first: the backend runs only inside a PID namespace of this test's
# own, whose first process has CAP_SYS_BOOT dropped from its capability
# bounding set (so no process of the namespace can ever hold it), with a Wine
# prefix and a Wine server of its own under the work folder. The part that
# starts Wine checks all of that itself and refuses to go on otherwise. When
# no PID namespace can be made here, the test is skipped (exit 77) and
# nothing is started.
#
# Inside: an installation folder with certificates made by the Windows
# openssl.exe; a failed /INSTALL; /INSTALL /SILENT without /DRYRUN; a first start with the start
# argument /DRYRUN=<file> (given by `sc start`, not on the registered command
# line) records a Reboot instead of doing it; after `net stop`, a plain
# `net start` runs the real backend: a Reboot through the login page over TLS
# is answered with the confirmation page, and then the service process and
# every Wine process of the prefix end.
#   vardex_wine_power_test.sh <vardex.exe> <Windows libraries folder> <source folder> <work folder>
set -euo pipefail

CapSysBoot=22
SkipStatus=77

# True when the capability mask (hexadecimal) in the line "$1:" of this
# process's status holds CAP_SYS_BOOT.
has_sys_boot() {
  local mask
  mask="$(sed -n "s/^$1:[[:space:]]*//p" /proc/self/status)"
  [ -n "$mask" ] || return 0
  (((16#$mask >> CapSysBoot) & 1))
}

# Refuses (exit 1, which fails the test) unless this process is the first
# of a PID namespace of its own and neither it nor anything it starts can
# hold CAP_SYS_BOOT.
assert_sandbox() {
  [ "$$" = 1 ] || { echo "REFUSED: not the first process of a PID namespace of its own (pid $$)" >&2; exit 1; }
  [ "$(readlink /proc/self/ns/pid)" = "$(readlink /proc/1/ns/pid)" ] ||
    { echo "REFUSED: /proc is not this PID namespace's" >&2; exit 1; }
  local set
  for set in CapBnd CapEff CapPrm CapInh CapAmb; do
    if has_sys_boot "$set"; then
      echo "REFUSED: CAP_SYS_BOOT is still in $set ($(grep "^$set:" /proc/self/status))" >&2
      exit 1
    fi
  done
}

if [ "${1:-}" != --inside ]; then
  [ $# -eq 4 ] || { echo "usage: $0 <vardex.exe> <Windows libraries folder> <source folder> <work folder>" >&2; exit 2; }
  for tool in unshare setpriv; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing"; exit $SkipStatus; }
  done
  # A PID namespace needs CAP_SYS_ADMIN, which a user namespace can give an
  # ordinary account; CAP_SYS_BOOT there is never the machine's.
  namespace=()
  for candidate in "--pid --fork --mount-proc --kill-child" "--user --map-root-user --pid --fork --mount-proc --kill-child"; do
    # shellcheck disable=SC2086
    if unshare $candidate setpriv --bounding-set -sys_boot -- true >/dev/null 2>&1; then
      read -r -a namespace <<<"$candidate"
      break
    fi
  done
  [ ${#namespace[@]} -gt 0 ] || { echo "SKIP: no PID namespace can be made here (unshare --pid refused)"; exit $SkipStatus; }
  echo "sandbox: unshare ${namespace[*]} + setpriv --bounding-set -sys_boot"
  exec unshare "${namespace[@]}" setpriv --bounding-set -sys_boot --inh-caps -sys_boot -- "$0" --inside "$@"
fi
shift
assert_sandbox
echo "sandbox: pid $$ in $(readlink /proc/self/ns/pid), $(grep CapBnd /proc/self/status | tr -d '\t')"

vardex="$1"
deps="$2"
source="$3"
work="$4"

rm -rf "$work"
folder="$work/Kelvane"
mkdir -p "$folder/Cert" "$folder/Web"
cp "$vardex" "$deps/bin/openssl.exe" "$deps"/bin/*.dll "$folder/"
cp "$source"/Web/*.html "$folder/Web/"

# A prefix of this test's own: its own Wine server, started in this
# namespace; nothing of the suite's prefix is touched.
export WINEPREFIX="$work/prefix"
export WINEDEBUG=-all
export WINEPATH="$deps/bin"
export WINEDLLOVERRIDES="mscoree,mshtml="
# No display: without one, Wine's message boxes return at once instead of
# waiting for an answer nobody can give here.
unset DISPLAY WAYLAND_DISPLAY
# Every Wine command has a time limit: a dialog that nobody can answer must
# not hold the test.
wine_run() { timeout 120 wine "$@" </dev/null; }

windows_path() { printf 'Z:%s' "${1//\//\\}"; }

fail() {
  echo "FAIL: $*" >&2
  [ -d "$folder/Logs" ] && find "$folder/Logs" -type f -exec sh -c 'echo "== $1"; cat "$1"' _ {} \; >&2
  exit 1
}

# The processes of this namespace that are Wine's (the service among them),
# by the program they run: the Wine server or Wine's loader.
wine_processes() {
  local pid exe
  for pid in /proc/[0-9]*; do
    pid="${pid#/proc/}"
    exe="$(readlink "/proc/$pid/exe" 2>/dev/null)" || continue
    case "${exe##*/}" in
      wine*) echo "$pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)" ;;
    esac
  done
}

# The prefix is made, then its server left to end, so that the session
# below starts with one set of Wine's own programs (services.exe and the
# rest); a program started while the prefix is still being made may meet a
# second services.exe.
wine_run wineboot --init >/dev/null 2>&1 || fail "wineboot --init"
timeout 120 wineserver --wait || fail "the Wine server of the new prefix did not end"

# Wine ends a session's services a few seconds after its last ordinary
# process; one stays alive until the real Reboot ends the session.
wine cmd.exe /c "ping -n 600 127.0.0.1 >nul" </dev/null >/dev/null 2>&1 &

cat >"$folder/Cert/req.cnf" <<'CNF'
[req]
distinguished_name = dn
[dn]
[root]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
[server]
basicConstraints = CA:FALSE
subjectAltName = DNS:localhost, IP:127.0.0.1
CNF
(
  cd "$folder/Cert"
  ssl() { wine_run ../openssl.exe "$@" >>openssl.log 2>&1 || fail "openssl $1 (see $folder/Cert/openssl.log)"; }
  ssl genrsa -out CAkey.pem 2048
  ssl req -x509 -new -config req.cnf -extensions root -key CAkey.pem -days 30 -subj "/O=Kelvane Wine/CN=Kelvane Wine Root" -out CAcert.pem
  ssl genrsa -aes256 -passout pass:plover -out WSSkey.pem 2048
  ssl req -new -config req.cnf -key WSSkey.pem -passin pass:plover -subj "/O=Kelvane Wine/CN=localhost" -out WSSreq.pem
  ssl x509 -req -in WSSreq.pem -CA CAcert.pem -CAkey CAkey.pem -set_serial 2 -days 30 -extfile req.cnf -extensions server -out WSScert.pem
  rm -f CAkey.pem
)

port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
printf '[Configuration]\r\nCommonName=localhost\r\nThisServerIPNumber=127.0.0.1\r\nVardexPort=%s\r\nLoginRequest=Vardex_Login\r\n\r\n[UserList]\r\nadmin=wine-password\r\n' \
  "$port" >"$folder/Vardex.cfg"
record="$folder/dryrun.record"

service_state() { wine_run sc.exe query Vardex 2>/dev/null | tr -d '\r' | sed -n 's/.*STATE *: *[0-9]* *//p'; }
wait_state() {
  local state=""
  for _ in $(seq 1 60); do
    state="$(service_state)"
    [ "$state" = "$1" ] && return 0
    sleep 1
  done
  fail "the service did not reach $1 (state: $state)"
}

tls() { curl -s --max-time 20 --cacert "$folder/Cert/CAcert.pem" --resolve "localhost:$port:127.0.0.1" "$@"; }
reboot_request() {
  tls -d "UserName=admin&Password=wine-password&Action=Reboot" "https://localhost:$port/Result_Vardex_Login"
}

# A failed installation (a service name longer than the service control
# manager takes) reports on stderr, ends with status 1 and registers nothing.
long="$(printf 'V%.0s' $(seq 1 300))"
status=0
out="$(cd "$folder" && wine_run vardex.exe /INSTALL /SILENT "/ServiceName=$long" 2>&1)" || status=$?
[ "$status" = 1 ] || fail "a failed installation ended with status $status: $out"
grep -q "Service \"Kelvane\" failed to install with error: " <<<"$out" || fail "a failed installation: $out"
if wine_run sc.exe query "$long" 2>/dev/null | grep -q SERVICE_NAME; then fail "a failed installation registered"; fi
echo "failed installation: OK (status 1, the error on stderr)"

out="$(cd "$folder" && wine_run vardex.exe /INSTALL /SILENT 2>&1)" || fail "install: $out"

# Start arguments reach the service: /DRYRUN given only to this start.
out="$(wine_run sc.exe start Vardex "/DRYRUN=$(windows_path "$record")" 2>&1)" || fail "sc start with arguments: $out"
wait_state RUNNING
page="$(reboot_request)"
grep -q "<title>Kelvane Confirmation</title>" <<<"$page" || fail "reboot in the dry run: $page"
grep -q "dry run" <<<"$page" || fail "the start argument /DRYRUN was not seen: $page"
for _ in $(seq 1 20); do
  [ -s "$record" ] && break
  sleep 0.5
done
[ "$(tr -d '\r' <"$record" 2>/dev/null)" = reboot ] || fail "the dry-run file holds \"$(cat "$record" 2>/dev/null)\", not reboot"
echo "start arguments: OK (/DRYRUN from sc start recorded the reboot)"
wine_run net.exe stop Vardex >/dev/null 2>&1 || fail "net stop"
wait_state STOPPED

# The real backend: the registered command line has no /DRYRUN.
assert_sandbox
wine_run net.exe start Vardex >/dev/null 2>&1 || fail "net start"
wait_state RUNNING
[ -n "$(wine_processes | grep -i 'vardex.exe')" ] || fail "no vardex.exe process is seen"
page="$(reboot_request)" || fail "no answer to the Reboot"
grep -q "<title>Kelvane Confirmation</title>" <<<"$page" || fail "reboot: $page"
if grep -q "dry run" <<<"$page"; then fail "the real run answered as a dry run: $page"; fi
echo "real reboot: confirmation page answered"
grep -c $'\tadmin\tat ip 127.0.0.1\tReboot' "$folder"/Logs/History/History_*.log | grep -q '^2$' ||
  fail "the history log does not hold both reboots"

# About two seconds later ExitWindowsEx ends the Wine session: the service
# and every process of the prefix, the Wine server last.
left=""
for _ in $(seq 1 60); do
  left="$(wine_processes)"
  [ -z "$left" ] && break
  sleep 1
done
[ -z "$left" ] || fail "processes of the prefix still run a minute after the Reboot: $left"
[ "$(tr -d '\r' <"$record")" = reboot ] || fail "the real run wrote to the dry-run file"
echo "real reboot: the service and the Wine session ended"
