# What the scripts that run private MariaDB servers share: sizes, ports, processes and
# data directories. Sourced by scripts/mariadb-local and scripts/galera-local, which
# set `prog` to their name first.

readonly kMiB=$((1024 * 1024))

die() {
  echo "$prog: $*" >&2
  exit 1
}

# Bytes of a size text such as 2G, 512M, 65536K or 134217728; $2 names it in complaints.
size_bytes() {
  local text=$1 name=$2 n unit
  [[ $text =~ ^([0-9]+)([KkMmGg]?)$ ]] || die "$name: bad size '$text' (expected e.g. 2G, 512M)"
  n=$((10#${BASH_REMATCH[1]}))
  unit=${BASH_REMATCH[2]^^}
  case $unit in
    K) n=$((n * 1024)) ;;
    M) n=$((n * kMiB)) ;;
    G) n=$((n * 1024 * kMiB)) ;;
  esac
  echo "$n"
}

# $1 limited to the range $2..$3.
clamp() {
  local v=$1
  ((v < $2)) && v=$2
  ((v > $3)) && v=$3
  echo "$v"
}

# Sets buffer_pool and log_file (bytes) as MARIADB_LOCAL_SIZING and the overrides say,
# for one of $1 (default 1) servers that share this machine.
choose_sizes() {
  local sizing=${MARIADB_LOCAL_SIZING:-host} servers=${1:-1} mem_kib
  case $sizing in
    small)
      buffer_pool=$((128 * kMiB))
      log_file=$((16 * kMiB))
      return 0
      ;;
    host) ;;
    *) die "MARIADB_LOCAL_SIZING: expected host or small, not '$sizing'" ;;
  esac
  if [[ -n ${VANTRELD_DB_BUFFER_POOL:-} ]]; then
    buffer_pool=$(size_bytes "$VANTRELD_DB_BUFFER_POOL" VANTRELD_DB_BUFFER_POOL)
  else
    mem_kib=$(awk '/^MemTotal:/ {print $2; exit}' /proc/meminfo)
    [[ $mem_kib =~ ^[0-9]+$ ]] || die "cannot read MemTotal from /proc/meminfo"
    buffer_pool=$((mem_kib * 1024 / 4 / servers / (128 * kMiB) * (128 * kMiB)))
    buffer_pool=$(clamp "$buffer_pool" $((128 * kMiB)) $((16 * 1024 * kMiB)))
  fi
  if [[ -n ${VANTRELD_DB_LOG_FILE:-} ]]; then
    log_file=$(size_bytes "$VANTRELD_DB_LOG_FILE" VANTRELD_DB_LOG_FILE)
  else
    # Whole MiB: the server takes the redo log size in units of its log block.
    log_file=$((buffer_pool / 4 / kMiB * kMiB))
    log_file=$(clamp "$log_file" $((48 * kMiB)) $((4 * 1024 * kMiB)))
  fi
}

# True while process $1 exists and is not a zombie (an orphaned server may never be
# reaped when the container's init does not reap).
alive() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [[ -n $state && $state != Z && $state != X ]]
}

# The pid of the server whose pid file is $1 when it is running, else nothing.
pid_of() {
  local file=$1 pid
  [[ -f $file ]] || return 0
  pid=$(tr -dc '0-9' <"$file")
  [[ -n $pid ]] || return 0
  alive "$pid" || return 0
  # A recycled pid belongs to some other program.
  [[ $(cat "/proc/$pid/comm" 2>/dev/null) == mariadbd ]] || return 0
  echo "$pid"
}

# Only a listener makes a port unusable for the server (which binds with SO_REUSEADDR):
# connections of a server that just stopped, still closing, do not. Should the bind
# fail all the same, the caller tries another port.
port_in_use() {
  [[ -n $(ss -Htln "sport = :$1" 2>/dev/null) ]]
}

free_port() {
  local p i
  for ((i = 0; i < 200; i++)); do
    # Below the kernel's ephemeral range, so outgoing connections do not hold it.
    p=$((10000 + (RANDOM * 32768 + RANDOM) % 22000))
    if ! port_in_use "$p"; then
      echo "$p"
      return 0
    fi
  done
  die "no free TCP port found"
}

log_tail() {
  local dir=$1
  if [[ -f $dir/error.log ]]; then
    echo "--- last lines of $dir/error.log:" >&2
    tail -n 25 "$dir/error.log" >&2
  fi
}

install_db() {
  local dir=$1 out
  mkdir -p "$dir/.tmp"
  if ! out=$(mariadb-install-db --no-defaults --datadir="$dir" "${user_opt[@]}" \
    --tmpdir="$dir/.tmp" --ignore-db-dirs=.tmp \
    --auth-root-authentication-method=normal --skip-test-db --skip-name-resolve \
    --innodb-log-file-size=16M --innodb-buffer-pool-size=64M 2>&1); then
    echo "$out" >&2
    die "mariadb-install-db failed for $dir"
  fi
}

# Copies the template's files (not its runtime files) into the new directory $2.
copy_template() {
  local template=$1 dir=$2
  mkdir -p "$dir"
  (cd "$template/data" && tar --exclude=./port --exclude=./mariadbd.pid --exclude=./mysqld.sock \
    --exclude=./error.log --exclude=./start.lock --exclude=./.tmp -cf - .) | (cd "$dir" && tar -xf -)
}

# True once the server listening on socket $1 answers.
answers() {
  mariadb-admin --no-defaults --socket="$1" -uroot --connect-timeout=2 ping >/dev/null 2>&1
}

# Root over TCP from 127.0.0.1 without a password, and the service's database, on the
# server listening on socket $1 and port $2.
setup_accounts() {
  local sock=$1 port=$2
  mariadb --no-defaults --socket="$sock" -uroot <<'SQL' || return 1
CREATE USER IF NOT EXISTS 'root'@'127.0.0.1';
GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;
CREATE DATABASE IF NOT EXISTS vantrel CHARACTER SET utf8mb4;
SQL
  mariadb --no-defaults --protocol=tcp -h127.0.0.1 -P"$port" -uroot -e 'SELECT 1' >/dev/null || return 1
}

# Stops process $1 with SIGTERM, after $2 seconds with SIGKILL, and waits until it is gone.
stop_pid() {
  local pid=$1 wait=$2 deadline
  kill -TERM "$pid" 2>/dev/null || true
  deadline=$((SECONDS + wait))
  while alive "$pid" && ((SECONDS < deadline)); do
    sleep 0.05
  done
  if alive "$pid"; then
    kill -KILL "$pid" 2>/dev/null || true
    while alive "$pid"; do sleep 0.05; done
  fi
}

user_opt=()
if [[ $(id -u) -eq 0 ]]; then
  user_opt=(--user=root)
fi
