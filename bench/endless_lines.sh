#!/usr/bin/env bash
# Memory and answer times of the service (release vardex on an installation
# folder, dry-run power, loopback only) while clients send requests whose
# lines never end: a chunked body whose chunk-size line goes on and on, and a
# trailer that does. Each client writes as fast as it can until it gets an
# answer or 10 s have passed. Prints, per case, the clients' answers, how long
# each took and how much it had sent, the service's resident memory before and
# after (VmRSS) and its peak (VmHWM), and the time a login page took meanwhile.
#
#   bench/endless_lines.sh [clients per case, default 6]
#
# A benchmark, not a test: it prints figures.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/installation.sh"
clients="${1:-6}"
port=18448

bench_build

bench_workspace
bench_installation "$folder" "$port"
bench_start_service "$folder"
pid=$service_pid

cat >"$work/endless.py" <<'PY'
import socket, ssl, sys, threading, time

port, kind, clients = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
head = b"POST /Result_Vardex_Login HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
head += b"5;" if kind == "chunk-size" else b"0\r\nX-Trailer: "
piece = b"e" * 16384
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
results = []

def client():
    start = time.monotonic()
    sent = 0
    answer = "none"
    with socket.create_connection(("127.0.0.1", port)) as raw, context.wrap_socket(raw) as tls:
        tls.settimeout(0.0)
        tls.sendall(head)
        while time.monotonic() - start < 10:
            try:
                data = tls.recv(4096)
                if data:
                    answer = data.split(b"\r\n", 1)[0].decode("latin-1")
                    break
            except (ssl.SSLWantReadError, BlockingIOError):
                pass
            except OSError:
                answer = "closed"
                break
            try:
                sent += tls.send(piece)
            except (ssl.SSLWantWriteError, BlockingIOError):
                time.sleep(0.001)
            except OSError:
                answer = "closed"
                break
    results.append((answer, time.monotonic() - start, sent))

threads = [threading.Thread(target=client) for _ in range(clients)]
for t in threads: t.start()
for t in threads: t.join()
for answer, seconds, sent in results:
    print(f"    {answer!r:34} after {seconds * 1000:7.0f} ms, {sent / 1024:9.0f} KiB sent")
PY

login_ms() {
  local t0
  t0=$(now_ms)
  curl -sk -o /dev/null "https://127.0.0.1:$port/Vardex_Login"
  echo $(( $(now_ms) - t0 ))
}

echo "service idle: VmRSS $(proc_kb "$pid" VmRSS) kB, login page $(login_ms) ms"
for kind in chunk-size trailer; do
  echo "$clients clients with an endless $kind line:"
  python3 "$work/endless.py" "$port" "$kind" "$clients" &
  load=$!
  sleep 0.02
  during="$(login_ms)"
  wait "$load"
  echo "  login page during the load: $during ms"
  echo "  afterwards: VmRSS $(proc_kb "$pid" VmRSS) kB, peak VmHWM $(proc_kb "$pid" VmHWM) kB"
done
