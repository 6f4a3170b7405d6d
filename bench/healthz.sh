#!/bin/bash
# Throughput and memory of the HTTP server on /healthz.
#
#   bench/healthz.sh [path/to/vexlo-webmail]
#
# 1. Runs the binary on a throw-away root and nginx (Debian's nginx-light)
#    serving a static file with the same bytes as the /healthz answer, each on
#    its own loopback port, and puts both under wrk -c64 -t2 -d10s; prints both
#    request rates and their ratio (goal: at least nginx's rate).
# 2. Measures the binary's resident memory after start and with 10,000 idle
#    keep-alive connections open, and the same for nginx's workers; prints
#    KiB per connection of both (goal: at most nginx's).
set -euo pipefail
cd "$(dirname "$0")/.."

BIN=${1:-build/release/cmd/vexlo-webmail/vexlo-webmail}
DURATION=${DURATION:-10s}
IDLE=${IDLE:-10000}
for tool in wrk nginx python3 curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool (apt-get install wrk nginx-light curl python3)"; exit 1; }
done
[ -x "$BIN" ] || { echo "no binary at $BIN; build the release preset first"; exit 1; }
# Each side needs a descriptor per connection.
hard=$(ulimit -Hn)
if [ "$hard" = unlimited ] || [ "$hard" -gt 65536 ]; then ulimit -n 65536; else ulimit -n "$hard"; fi
[ "$(ulimit -n)" -gt $((IDLE + 100)) ] || { echo "open-file limit $(ulimit -n) too low for $IDLE connections"; exit 1; }

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers read www/ as an unprivileged user
wm_pid=""
cleanup() {
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null && wait "$wm_pid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A port for nginx, which cannot report one the kernel picked: a start that
# lost the port to another program is retried with the next pick.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
rate() { wrk -c64 -t2 -d"$DURATION" "$1" | awk '/^Requests\/sec:/ {print $2}'; }

mkdir -p "$work/root/etc" "$work/www"
# The binary binds a port the kernel picks and names it in its log.
VEXLO_WEBMAIL_PORT=0 "$BIN" -root "$work/root" 2> "$work/wm.log" &
wm_pid=$!
wm_port=""
for _ in $(seq 200); do
  wm_port=$(sed -n 's/.*vexlo-webmail listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/wm.log")
  [ -n "$wm_port" ] && break
  kill -0 "$wm_pid" 2>/dev/null || break
  sleep 0.05
done
[ -n "$wm_port" ] || { echo "vexlo-webmail did not start:"; cat "$work/wm.log"; exit 1; }
sleep 0.3
rss_start=$(rss "$wm_pid")

curl -s "http://127.0.0.1:$wm_port/healthz" > "$work/www/healthz"
started=""
for _ in 1 2 3 4 5; do
ngx_port=$(free_port)
cat > "$work/nginx.conf" <<NGX
daemon on;
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 16384; }
http {
  access_log off;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$ngx_port;
    location = /healthz {
      root $work/www;
      default_type "application/json; charset=utf-8";
    }
  }
}
NGX
if nginx -c "$work/nginx.conf" -p "$work" -e "$work/nginx-error.log"; then started=1; break; fi
done
[ -n "$started" ] || { echo "nginx did not start:"; cat "$work/nginx-error.log"; exit 1; }
sleep 0.3
cmp -s <(curl -s "http://127.0.0.1:$ngx_port/healthz") "$work/www/healthz" || { echo "nginx does not serve the same body"; exit 1; }

echo "wrk -c64 -t2 -d$DURATION, GET /healthz ($(wc -c < "$work/www/healthz") byte body)"
wm_rate=$(rate "http://127.0.0.1:$wm_port/healthz")
ngx_rate=$(rate "http://127.0.0.1:$ngx_port/healthz")
printf '  vexlo-webmail  %12s req/s\n  nginx          %12s req/s\n' "$wm_rate" "$ngx_rate"
awk -v a="$wm_rate" -v b="$ngx_rate" 'BEGIN { printf "  ratio          %12.2f (goal >= 1.00)\n", a / b }'

sleep 1
rss_before=$(rss "$wm_pid")
read -r rss_idle open_count took < <(python3 bench/idle_conns.py "$wm_port" "$IDLE" "$wm_pid")
echo "resident memory of vexlo-webmail"
printf '  after start                   %8s KiB\n' "$rss_start"
printf '  after the wrk runs            %8s KiB\n' "$rss_before"
printf '  with %s idle connections   %8s KiB (%s still open, opened in %ss)\n' "$IDLE" "$rss_idle" "$open_count" "$took"
awk -v a="$rss_idle" -v b="$rss_before" -v n="$open_count" \
  'BEGIN { printf "  per idle connection           %8.2f KiB\n", (a - b) / n }'
# nginx's workers, the same way.
ngx_pids=$(pgrep -d, -P "$(cat "$work/nginx.pid")")
sleep 1
ngx_before=$(python3 -c 'import sys; print(sum(int(next(l.split()[1] for l in open("/proc/%s/status" % p) if l.startswith("VmRSS:"))) for p in sys.argv[1].split(",")))' "$ngx_pids")
read -r ngx_idle ngx_open ngx_took < <(python3 bench/idle_conns.py "$ngx_port" "$IDLE" "$ngx_pids")
echo "resident memory of nginx's workers"
printf '  before                        %8s KiB\n' "$ngx_before"
printf '  with %s idle connections   %8s KiB (%s still open, opened in %ss)\n' "$IDLE" "$ngx_idle" "$ngx_open" "$ngx_took"
awk -v a="$rss_idle" -v b="$rss_before" -v n="$open_count" -v c="$ngx_idle" -v d="$ngx_before" -v m="$ngx_open" \
  'BEGIN { x = (a - b) / n; y = (c - d) / m; printf "  per idle connection           %8.2f KiB\nratio of memory per idle connection %6.2f (goal <= 1.00)\n", y, x / y }'
