# Installing a Node project's packages from its lock file. Sourced by scripts/gui-build
# and scripts/otel-install, which set `prog` to their name first.

# Runs `npm ci` in $1 when its package-lock.json changed since the last install there
# (its checksum is kept in node_modules/.vantreld-lock), and not otherwise.
npm_ci_when_changed() {
  local dir=$1 lock_sum stamp
  command -v npm >/dev/null || { echo "$prog: npm is missing (scripts/install-deps installs it)" >&2; exit 1; }
  lock_sum=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
  stamp=$dir/node_modules/.vantreld-lock
  if [[ ! -f $stamp || $(cat "$stamp") != "$lock_sum" ]]; then
    echo "$prog: installing packages from ${dir#"$root"/}/package-lock.json" >&2
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$lock_sum" >"$stamp"
  fi
}
