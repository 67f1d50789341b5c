#!/usr/bin/env bash
# Runs the commands of the README's "Organisation set-up, step by step" as the
# README writes them, steps 1 to 6, in a temporary HOME; ends with 0 when a
# curl of the address the service printed verifies against the organisation's
# root and gets the login page, and a scripted Reboot is recorded (dry run).
#   run_walkthrough_test.sh <source folder> <build folder>
# What differs from the README, and why:
# - step 1 installs the programs this build made (no second, release build;
#   package installation is the set-up script's business);
# - the ports 8080 and 8443 become free ones, so runs beside each other and
#   beside a real service do not collide;
# - the service runs with /DRYRUN as step 5 writes it, which is the point.
set -euo pipefail
source_dir="${1:?usage: run_walkthrough_test.sh <source folder> <build folder>}"
build_dir="${2:?usage: run_walkthrough_test.sh <source folder> <build folder>}"
build_dir="$(cd "$build_dir" && pwd)"

work="$(mktemp -d)"
cleanup() {
  local pid
  for pid in $(jobs -p); do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*" >&2
  local log
  for log in "$work"/step*.out; do [ -f "$log" ] && { echo "--- $log" >&2; cat "$log" >&2; }; done
  exit 1
}

# A port of the dynamic range that nothing on loopback accepts on.
free_port() {
  local port
  while true; do
    port=$((49152 + RANDOM % 16000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
}
authority_port="$(free_port)"
service_port="$(free_port)"
while [ "$service_port" = "$authority_port" ]; do service_port="$(free_port)"; done

# The first code block of each of the walk-through's numbered steps (the
# commands; a later block of a step shows what they print), one file per step.
awk -v out="$work" '
  /^## / { inside = ($0 == "## Organisation set-up, step by step"); next }
  !inside { next }
  /^[0-9]+\. / { step = $1 + 0; blocks = 0; inblock = 0; next }
  step && /^       / { if (!inblock) { inblock = 1; ++blocks } if (blocks == 1) print substr($0, 8) > (out "/step" step ".sh"); next }
  /[^ ]/ { inblock = 0 }
' "$source_dir/README.md"
for step in 1 2 3 4 5 6; do
  [ -s "$work/step$step.sh" ] || fail "the README's step $step has no commands"
done

grep -q '^cmake --install build/release --prefix ~/kelvane$' "$work/step1.sh" ||
  fail "step 1 no longer installs build/release into ~/kelvane: $(cat "$work/step1.sh")"
printf 'cmake --install %q --prefix ~/kelvane >/dev/null\n' "$build_dir" >"$work/step1.sh"
sed -i -e "s/\b8080\b/$authority_port/g" -e "s/\b8443\b/$service_port/g" "$work"/step[2-6].sh

export HOME="$work/home"
mkdir -p "$HOME"
export ADMIN_PASSWORD='Walk through: 1 admin'
cd "$HOME"

# Waits until something accepts connections on a loopback port.
wait_for_port() {
  local tries
  for tries in $(seq 1 150); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.2
  done
  return 1
}

# Each step runs in this shell, as typed into one terminal: "cd" and the
# programs started with "&" stay.
run_step() {
  echo "== step $1"
  cat "$work/step$1.sh"
  # shellcheck disable=SC1090
  { source "$work/step$1.sh"; } >"$work/step$1.out" 2>&1 || fail "step $1 ended with $?"
}

run_step 1
[ -x ~/kelvane/vardex ] && [ -x ~/kelvane/tessmar ] && [ -x ~/kelvane/kelvane-authority ] ||
  fail "step 1 left no programs in ~/kelvane"
run_step 2
run_step 3
wait_for_port "$authority_port" || fail "the authority does not listen on port $authority_port"
run_step 4
for file in WSScert.pem WSSkey.pem CAcert.pem; do
  [ -s ~/kelvane/Cert/$file ] || fail "step 4 left no Cert/$file"
done
cmp -s ~/kelvane/Cert/CAcert.pem ~/ca/root.pem || fail "Cert/CAcert.pem is not the organisation's root"
grep -q ' signed for 127\.0\.0\.1: subject .*CN=localhost' "$work/step3.out" ||
  fail "the authority did not log whom it signed for"
run_step 5
for tries in $(seq 1 150); do
  grep -q 'Listening on https://' "$work/step5.out" && break
  sleep 0.2
done
login_address="$(grep -o 'Listening on https://[^ ]*' "$work/step5.out" | tail -1 | cut -d' ' -f3)"
[ -n "$login_address" ] || fail "the service printed no address it listens on"
run_step 6
grep -q 'name="Password"' "$work/step6.out" || fail "step 6's curl got no login page"

# The address the service printed is the one to open: it verifies against
# the organisation's root and answers the login page.
page="$(curl -sS --fail --max-time 10 --cacert ~/ca/root.pem "$login_address")" ||
  fail "curl of the printed address $login_address failed"
grep -q 'name="Password"' <<<"$page" || fail "the printed address $login_address answers no login page"
[ "$login_address" = "https://localhost:$service_port/Reboot_Here" ] ||
  fail "the service printed $login_address, not the login address"

# A script presses Reboot as the form does: the dry run records it.
answer="$(curl -sS --fail --max-time 10 --cacert ~/ca/root.pem --data-urlencode UserName=admin \
  --data-urlencode "Password=$ADMIN_PASSWORD" --data-urlencode Action=Reboot \
  "https://localhost:$service_port/Result_Reboot_Here")" || fail "the Reboot submission failed"
for tries in $(seq 1 50); do
  [ -s ~/kelvane/dryrun.record ] && break
  sleep 0.2
done
grep -qi reboot ~/kelvane/dryrun.record || fail "the dry run recorded no reboot: $answer"
echo "PASSED: the README's walk-through, from the root to a recorded reboot"
