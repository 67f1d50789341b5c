#!/usr/bin/env bash
# The Windows installer under Wine: CPack makes it from the build's install
# rules, it installs silently into the 64-bit Program Files and registers the
# service without starting it; the programs run from the installed folder;
# the uninstaller removes the service entry and the installed files and keeps
# what the administrator made there (configuration, key).
#   installer_wine_test.sh <kelvane-wine> <Wine prefix> <CPackConfig.cmake> <work folder> <program>...
# The programs are the file names the build installs (vardex.exe first).
set -euo pipefail
wine_run="$1"
prefix="$2"
cpack_config="$3"
work="$4"
shift 4
programs=("$@")

folder="$prefix/drive_c/Program Files/Kelvane"
windows_folder='C:\Program Files\Kelvane'
service_key='HKLM\System\CurrentControlSet\Services\Vardex'
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Kelvane'

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A run that failed halfway leaves no service entry and no folder for the
# next one (nor for VardexWine, which registers the same name).
cleanup() {
  if "$wine_run" reg.exe query "$service_key" >/dev/null 2>&1; then
    "$wine_run" sc.exe delete Vardex >/dev/null 2>&1 || true
  fi
  # Without it the next installer would first run an uninstaller that is gone.
  "$wine_run" reg.exe delete "$uninstall_key" /f >/dev/null 2>&1 || true
  rm -rf "$folder"
}
trap cleanup EXIT
cleanup

rm -rf "$work"
mkdir -p "$work"
cpack --config "$cpack_config" -G NSIS64 -B "$work" >"$work/cpack.log" 2>&1 || fail "cpack: $(cat "$work/cpack.log")"
installer="$(find "$work" -maxdepth 1 -name '*.exe' | head -n 1)"
[ -n "$installer" ] || fail "cpack made no installer: $(cat "$work/cpack.log")"
echo "installer: $(basename "$installer") ($(du -k "$installer" | cut -f1) KiB)"

"$wine_run" "$installer" /S >/dev/null 2>&1 || fail "the installer ended with status $?"

expected=("${programs[@]}" openssl.exe libcrypto-3-x64.dll libssl-3-x64.dll Uninstall.exe
  Web/KMX_Login.html Web/KMX_Confirm.html Web/KMX_Error.html Docs/vardex.html
  Docs/Licenses/OpenSSL.txt Docs/Licenses/libxcrypt.txt Docs/Licenses/mingw-w64.txt)
for file in "${expected[@]}"; do
  [ -f "$folder/$file" ] || fail "$file is not in $windows_folder"
done
compgen -G "$folder/libcrypt-*.dll" >/dev/null || fail "no libxcrypt DLL in $windows_folder"
[ -d "$folder/Cert" ] || fail "no Cert folder in $windows_folder"
echo "files: OK"

# Each program starts from the folder, so the DLLs it needs are there.
out="$("$wine_run" "$windows_folder\\openssl.exe" version 2>&1)" || fail "openssl.exe: $out"
grep -q '^OpenSSL 3' <<<"$out" || fail "openssl.exe version: $out"
out="$("$wine_run" "$windows_folder\\vardex.exe" /? 2>&1)" || fail "vardex.exe /?: $out"
grep -q 'Usage:' <<<"$out" || fail "vardex.exe /?: $out"
echo "programs start: OK"

# The service entry names the installed program, starts automatically and is
# not running: it has no configuration yet.
query() { "$wine_run" reg.exe query "$service_key" /v "$1" 2>/dev/null | tr -d '\r'; }
image="$(query ImagePath)"
grep -qF "\"$windows_folder\\vardex.exe\" /SERVICE" <<<"$image" || fail "service ImagePath: $image"
start="$(query Start)"
grep -qE 'REG_DWORD[[:space:]]+0x2$' <<<"$start" || fail "service Start (2 is automatic): $start"
state="$("$wine_run" sc.exe query Vardex 2>/dev/null | tr -d '\r' | sed -n 's/.*STATE *: *[0-9]* *//p')"
[ "$state" = STOPPED ] || fail "the installer left the service in state \"$state\""
echo "service entry: OK"

# What the administrator adds is not the installer's.
printf '[Configuration]\r\n' >"$folder/Vardex.cfg"
printf 'key\n' >"$folder/Cert/WSSkey.pem"

# The uninstaller copies itself away and runs from there: it is done when it
# has removed its own file.
"$wine_run" "$windows_folder\\Uninstall.exe" /S >/dev/null 2>&1 || fail "the uninstaller ended with status $?"
for _ in $(seq 1 60); do
  [ -e "$folder/Uninstall.exe" ] || break
  sleep 0.5
done
[ ! -e "$folder/Uninstall.exe" ] || fail "the uninstaller did not finish"
for file in "${expected[@]}"; do
  [ ! -e "$folder/$file" ] || fail "$file is still in $windows_folder after uninstalling"
done
[ ! -d "$folder/Web" ] || fail "Web is still in $windows_folder after uninstalling"
[ -f "$folder/Vardex.cfg" ] && [ -f "$folder/Cert/WSSkey.pem" ] || fail "the uninstaller removed the configuration or the key"
registered=true
for _ in $(seq 1 20); do
  "$wine_run" reg.exe query "$service_key" >/dev/null 2>&1 || { registered=false; break; }
  sleep 0.5
done
! $registered || fail "the service entry is still there after uninstalling"
! "$wine_run" reg.exe query "$uninstall_key" >/dev/null 2>&1 || fail "Kelvane is still listed as installed"
echo "uninstalled: OK"
