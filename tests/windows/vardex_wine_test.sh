#!/usr/bin/env bash
# The Windows programs from end to end under Wine, with no Linux program in
# the installation's making: an installation folder configured and
# certified by `tessmar.exe --batch`, whose request the reference authority
# (kelvane-authority.exe, on loopback) signs with a root made by the Windows
# openssl.exe; the check run (vardex.exe without a mode switch); /INSTALL
# /SILENT with the dry-run power backend, `net start`, the login page over
# TLS from Linux, a refused login, a reload (which turns the reset API on), a
# Reboot and the API's GracefulRestart recorded in the dry-run
# file and the history log, `net stop` and /UNINSTALL /SILENT. The real power
# backend is never used.
#   vardex_wine_test.sh <kelvane-wine> <vardex.exe> <Windows libraries folder> <source folder> <work folder>
#                       <tessmar.exe> <kelvane-authority.exe>
set -euo pipefail
wine_run="$1"
vardex="$2"
deps="$3"
source="$4"
work="$5"
tessmar="$6"
authority="$7"

rm -rf "$work"
folder="$work/Kelvane"
ca="$work/Authority"
mkdir -p "$folder/Cert" "$folder/Web" "$folder/Docs" "$ca/work"
cp "$vardex" "$tessmar" "$deps/bin/openssl.exe" "$deps"/bin/*.dll "$folder/"
cp "$source"/Web/*.html "$folder/Web/"

# The folder as the Windows programs see it (drive Z: is the root).
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

fail() {
  echo "FAIL: $*" >&2
  [ -d "$folder/Logs" ] && find "$folder/Logs" -type f -exec sh -c 'echo "== $1"; cat "$1"' _ {} \; >&2
  exit 1
}

# Wine ends a session's services a few seconds after its last ordinary
# process; one stays alive for the test's length.
"$wine_run" cmd.exe /c "ping -n 600 127.0.0.1 >nul" >/dev/null 2>&1 &
keeper=$!
installed=false
authority_pid=""
cleanup() {
  if $installed; then
    "$wine_run" net.exe stop Vardex >/dev/null 2>&1 || true
    (cd "$folder" && "$wine_run" vardex.exe /UNINSTALL /SILENT >/dev/null 2>&1) || true
  fi
  [ -n "$authority_pid" ] && kill "$authority_pid" 2>/dev/null
  kill "$keeper" 2>/dev/null || true
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# The organisation's root, made by the Windows openssl.exe.
cat >"$ca/root.cnf" <<'CNF'
[req]
distinguished_name = dn
[dn]
[root]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
CNF
(
  cd "$ca"
  ssl() { "$wine_run" "$folder/openssl.exe" "$@" >>openssl.log 2>&1 || fail "openssl $1 (see $ca/openssl.log)"; }
  ssl req -x509 -new -config root.cnf -extensions root -newkey rsa:2048 -nodes -keyout CAkey.pem -days 30 \
    -subj "/O=Kelvane Wine/CN=Kelvane Wine Root" -out CAcert.pem
)

# The reference authority signs with it on loopback, through the same
# openssl.exe.
authority_port="$(free_port)"
"$wine_run" "$authority" --listen "127.0.0.1:$authority_port" --root-cert "$(windows_path "$ca/CAcert.pem")" \
  --root-key "$(windows_path "$ca/CAkey.pem")" --days 30 --openssl "$(windows_path "$folder/openssl.exe")" \
  --work-folder "$(windows_path "$ca/work")" >"$ca/authority.log" 2>&1 &
authority_pid=$!
for _ in $(seq 1 60); do
  grep -q "answering at" "$ca/authority.log" 2>/dev/null && break
  kill -0 "$authority_pid" 2>/dev/null || fail "the authority ended: $(cat "$ca/authority.log")"
  sleep 0.5
done
grep -q "answering at http://127.0.0.1:$authority_port/certreq" "$ca/authority.log" ||
  fail "the authority does not answer: $(cat "$ca/authority.log")"

# The tool without windows: settings from an answers file, the user on
# standard input; it saves Vardex.cfg, makes the key and request, has the
# authority sign it and installs key, certificate and root in Cert\.
port="$(free_port)"
printf '[Configuration]\r\nCommonName=localhost\r\nThisServerIPNumber=127.0.0.1\r\nVardexPort=%s\r\nLoginRequest=Vardex_Login\r\n[CertificateRequest]\r\nCountry=NZ\r\nOrganization=Kelvane Wine\r\nAuthorityURL=http://127.0.0.1:%s/certreq\r\n' \
  "$port" "$authority_port" >"$work/site.cfg"
batch="$(cd "$folder" && printf 'admin=wine-password\r\n' |
  "$wine_run" tessmar.exe --batch --answers "$(windows_path "$work/site.cfg")" --users - 2>&1)" ||
  fail "tessmar.exe --batch: $batch"
grep -q "signed for 127.0.0.1: subject" "$ca/authority.log" || fail "the authority signed nothing: $(cat "$ca/authority.log")"
grep -q '^admin=\$y\$' <(tr -d '\r' <"$folder/Vardex.cfg") || fail "no hashed password in Vardex.cfg: $(cat "$folder/Vardex.cfg")"
for file in WSSkey.pem WSScert.pem CAcert.pem; do
  [ -s "$folder/Cert/$file" ] || fail "tessmar.exe --batch left no Cert/$file: $batch"
done
# The authority sends line feeds alone; openssl.exe wrote its root with CRLF.
cmp -s <(tr -d '\r' <"$folder/Cert/CAcert.pem") <(tr -d '\r' <"$ca/CAcert.pem") ||
  fail "Cert/CAcert.pem is not the authority's root"
echo "configured and certified by tessmar.exe --batch: OK"

record="$folder/dryrun.record"

# The check run says what it found and ends.
check="$(cd "$folder" && "$wine_run" vardex.exe "/DRYRUN=$(windows_path "$record")" 2>&1)" || fail "check run: $check"
grep -q "started successfully" <<<"$check" || fail "check run: $check"
grep -q "listening on:   127.0.0.1:$port" <<<"$check" || fail "check run: $check"
echo "check run: OK"

# Installation registers the command line with its options; the service runs.
out="$(cd "$folder" && "$wine_run" vardex.exe /INSTALL /SILENT "/DRYRUN=$(windows_path "$record")" 2>&1)" || fail "install: $out"
installed=true
"$wine_run" net.exe start Vardex >/dev/null 2>&1 || fail "net start"
state=""
for _ in $(seq 1 60); do
  state="$("$wine_run" sc.exe query Vardex 2>/dev/null | tr -d '\r' | sed -n 's/.*STATE *: *[0-9]* *//p')"
  [ "$state" = RUNNING ] && break
  sleep 1
done
[ "$state" = RUNNING ] || fail "the service did not reach RUNNING (state: $state)"
echo "service: RUNNING"

base="https://127.0.0.1:$port"
tls() { curl -s --max-time 20 --cacert "$folder/Cert/CAcert.pem" --resolve "localhost:$port:127.0.0.1" "$@"; }
page="$(tls "https://localhost:$port/Vardex_Login")" || fail "no login page from $base"
grep -q "<title>Kelvane Login</title>" <<<"$page" || fail "login page: $page"
refused="$(tls -d "UserName=admin&Password=wrong&Action=Reboot" "https://localhost:$port/Result_Vardex_Login")"
grep -q "<title>Kelvane Error</title>" <<<"$refused" || fail "a wrong password was not refused: $refused"
# The reload takes in the reset API, off until now.
[ "$(tls -o /dev/null -w '%{http_code}' "https://localhost:$port/redfish/v1/")" = 404 ] || fail "the reset API answers while off"
printf '[Redfish]\r\nUsers=admin\r\n' >>"$folder/Vardex.cfg"
reload="$(tls -d "UserName=admin&Password=wine-password&Action=Reload+Configuration" "https://localhost:$port/Result_Vardex_Login")"
grep -q "<title>Kelvane Confirmation</title>" <<<"$reload" || fail "reload: $reload"
reboot="$(tls -d "UserName=admin&Password=wine-password&Action=Reboot" "https://localhost:$port/Result_Vardex_Login")"
grep -q "<title>Kelvane Confirmation</title>" <<<"$reboot" || fail "reboot: $reboot"
for _ in $(seq 1 20); do
  [ -s "$record" ] && break
  sleep 0.5
done
[ "$(tr -d '\r' <"$record" 2>/dev/null)" = reboot ] || fail "the dry-run file holds \"$(cat "$record" 2>/dev/null)\", not reboot"
grep -q $'\tadmin\tat ip 127.0.0.1\tReboot' "$folder"/Logs/History/History_*.log || fail "no history line for the reboot"
# The reset API: an orderly restart, recorded as such once the page's reboot
# has run.
reset=""
for _ in $(seq 1 20); do
  reset="$(tls -u admin:wine-password -H 'Content-Type: application/json' -d '{"ResetType":"GracefulRestart"}' \
    -o /dev/null -w '%{http_code}' "https://localhost:$port/redfish/v1/Systems/1/Actions/ComputerSystem.Reset")"
  [ "$reset" = 503 ] || break
  sleep 0.5
done
[ "$reset" = 204 ] || fail "the reset API answered $reset to GracefulRestart"
for _ in $(seq 1 20); do
  [ "$(tr -d '\r' <"$record" | wc -l)" -ge 2 ] && break
  sleep 0.5
done
[ "$(tr -d '\r' <"$record" 2>/dev/null)" = $'reboot\ngraceful reboot' ] ||
  fail "the dry-run file holds \"$(cat "$record" 2>/dev/null)\" after the API's GracefulRestart"
grep -q $'\tadmin\tat ip 127.0.0.1\tReboot (Redfish GracefulRestart)' "$folder"/Logs/History/History_*.log ||
  fail "no history line for the API's restart"
echo "requests: OK (login page, refused login, reload, reboot recorded, reset API's orderly restart recorded)"

"$wine_run" net.exe stop Vardex >/dev/null 2>&1 || fail "net stop"
state="$("$wine_run" sc.exe query Vardex 2>/dev/null | tr -d '\r' | sed -n 's/.*STATE *: *[0-9]* *//p')"
[ "$state" = STOPPED ] || fail "after net stop the state is $state"
out="$(cd "$folder" && "$wine_run" vardex.exe /UNINSTALL /SILENT 2>&1)" || fail "uninstall: $out"
installed=false
# A deleted service goes once the service control manager has let go of it
# and its process has ended, which under Wine can take many seconds after
# the stop on a busy machine.
registered=true
for waited in $(seq 1 240); do
  "$wine_run" sc.exe query Vardex 2>/dev/null | grep -q SERVICE_NAME || { registered=false; break; }
  sleep 0.5
done
$registered && fail "the service is still registered two minutes after /UNINSTALL"
echo "unregistered after about $((waited / 2)) s"
echo "stopped and uninstalled: OK"
