#!/usr/bin/env bash
# The Windows service from end to end under Wine: an installation folder with
# a key and certificates made by the Windows openssl.exe; the check run
# (vardex.exe without a mode switch); /INSTALL /SILENT with the dry-run power
# backend, `net start`, the login page over TLS from Linux, a refused login, a
# reload, a Reboot recorded in the dry-run file and the history log, `net
# stop` and /UNINSTALL /SILENT. The real power backend is never used.
#   vardex_wine_test.sh <kelvane-wine> <vardex.exe> <Windows libraries folder> <source folder> <work folder>
set -euo pipefail
wine_run="$1"
vardex="$2"
deps="$3"
source="$4"
work="$5"

rm -rf "$work"
folder="$work/Kelvane"
mkdir -p "$folder/Cert" "$folder/Web"
cp "$vardex" "$deps/bin/openssl.exe" "$deps"/bin/*.dll "$folder/"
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
cleanup() {
  if $installed; then
    "$wine_run" net.exe stop Vardex >/dev/null 2>&1 || true
    (cd "$folder" && "$wine_run" vardex.exe /UNINSTALL /SILENT >/dev/null 2>&1) || true
  fi
  kill "$keeper" 2>/dev/null || true
}
trap cleanup EXIT

# The certificates, made by the Windows openssl.exe in the folder.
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
  ssl() { "$wine_run" ../openssl.exe "$@" >>openssl.log 2>&1 || fail "openssl $1 (see $folder/Cert/openssl.log)"; }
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
echo "requests: OK (login page, refused login, reload, reboot recorded)"

"$wine_run" net.exe stop Vardex >/dev/null 2>&1 || fail "net stop"
state="$("$wine_run" sc.exe query Vardex 2>/dev/null | tr -d '\r' | sed -n 's/.*STATE *: *[0-9]* *//p')"
[ "$state" = STOPPED ] || fail "after net stop the state is $state"
out="$(cd "$folder" && "$wine_run" vardex.exe /UNINSTALL /SILENT 2>&1)" || fail "uninstall: $out"
installed=false
# A deleted service goes once the service control manager has let go of it.
registered=true
for _ in $(seq 1 20); do
  "$wine_run" sc.exe query Vardex 2>/dev/null | grep -q SERVICE_NAME || { registered=false; break; }
  sleep 0.5
done
$registered && fail "the service is still registered"
echo "stopped and uninstalled: OK"
