# Shared by the benchmarks that set our server against nginx: sourced, not run.
# The caller sets `work` (a scratch directory of its own) before sourcing.

command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x "$nginx_bin" ]] || { echo "nginx is not installed" >&2; exit 1; }

# Every process started with `spawn` ends with the script.
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# The port that a bench server printed as its "port N" line to file $1, waiting up to
# five seconds for it; nothing when it never came.
printed_port() {
  local _
  for _ in $(seq 100); do
    grep -q '^port ' "$1" 2>/dev/null && break
    sleep 0.05
  done
  awk '/^port /{print $2; exit}' "$1" 2>/dev/null || true
}

# Starts a private nginx (its prefix, pid, logs and temporary paths under $work)
# serving the directory $1 on a free loopback port with the types block $2, waits
# until it answers the path $3, and sets `nginx_port` and `nginx_pid`.
start_nginx() {
  local root=$1 types=$2 probe=$3 _
  mkdir -p "$work/tmp" "$work/logs"
  nginx_port=$(free_port)
  cat >"$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  keepalive_requests 1000000;
  $types
  server {
    listen 127.0.0.1:$nginx_port;
    root $root;
  }
}
CONF
  "$nginx_bin" -p "$work" -e "$work/logs/error.log" -c "$work/nginx.conf" -g 'daemon off;' &
  nginx_pid=$!
  pids+=("$nginx_pid")
  for _ in $(seq 100); do
    curl -fsS "http://127.0.0.1:$nginx_port$probe" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "nginx does not answer" >&2
  cat "$work/logs/error.log" >&2
  exit 1
}
