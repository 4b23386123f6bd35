# Sourced by scripts/setup and scripts/test: installs Debian packages that are missing, with the
# package manager's output in build/setup.log and one line on the terminal (the log's tail when
# it fails).
setup_log="$here/build/setup.log"
# A fresh clone has no build/ yet, and the configure step logs there even when nothing is missing.
mkdir -p "$(dirname "$setup_log")"

# install_packages STEP PACKAGE...
install_packages() {
  local step="$1"
  shift
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -eq 0 ]; then
    echo "$step: all ${#@} packages present"
    return 0
  fi
  local sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  echo "$step: installing ${#missing[@]} packages (${missing[*]}); output in $setup_log"
  {
    echo "== $(date -u '+%F %T') $step: ${missing[*]}"
    # Through env after sudo: sudo resets the environment, so a variable set before it is lost
    # and a debconf question would wait for an answer nobody sees.
    "${sudo_cmd[@]}" apt-get update &&
      "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
  } >>"$setup_log" 2>&1 || {
    echo "$step: the package installation failed; the end of $setup_log:" >&2
    tail -n 25 "$setup_log" >&2
    return 1
  }
}
