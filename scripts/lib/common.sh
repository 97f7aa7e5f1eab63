# Small helpers that the scripts share; sourced, never run:
#   . scripts/lib/common.sh            (from the repository's top)
#   . "$(dirname "$0")/lib/common.sh"  (from a script in scripts/ that stays where it was run)

# Runs a command as root: at once when root, else through sudo.
run_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}
