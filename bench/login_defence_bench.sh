#!/usr/bin/env bash
# The login defence's figures on the release service (dry-run power):
#  - the answer time of a wrong password for an unknown name, a clear-text
#    entry, a SHA-512 crypt entry and a yescrypt entry (they should agree);
#  - the administrator's login while <guesses> wrong logins from as many
#    other addresses wait for a password check.
#
#   bench/login_defence_bench.sh [rounds per name] [guesses]
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/installation.sh"
rounds="${1:-15}"
guesses="${2:-500}"
port=18447

bench_build
bench_workspace
bench_installation "$folder" "$port"
yescrypt="$(printf 'yes-password\n' | "$folder/vardex" --hash-password)"
sha512="$(printf '%s' 'six-password' | openssl passwd -6 -stdin)"
cat >>"$folder/Vardex.cfg" <<CFG
plain=plain-password
six=$sha512
yes=$yescrypt
CFG

bench_start_service "$folder"
echo "wrong password, $rounds logins per name, each from its own address"
"$bench_load" timing "$port" Vardex_Login "$rounds" nobody plain six yes
bench_stop_service

bench_start_service "$folder"
echo "correct login from 127.0.0.1 right after $guesses wrong logins from $guesses other addresses"
"$bench_load" queued "$port" Vardex_Login "$bench_user" "$bench_password" "$guesses"
bench_stop_service
