# Small helpers that the scripts share; sourced, never run:
#   . scripts/lib/common.sh            (from the repository's top)
#   . "$(dirname "$0")/lib/common.sh"  (from a script in scripts/ that stays where it was run)

# Runs a command as root: at once when root, else through sudo.
run_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs those of the given Debian packages that are not installed yet,
# in one apt-get run; does nothing when all are there.
install_missing() {
  local package missing=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "Installing: ${missing[*]}"
  run_root apt-get update -qq
  run_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
