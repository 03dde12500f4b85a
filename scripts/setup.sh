#!/bin/sh
# Installs what the builds need from Debian's archive (only what is missing).
#
# Another package install may hold the package manager's locks (a freshly
# booted machine runs its automatic updates): apt-get waits for them up to
# ZV_APT_LOCK_WAIT seconds in all (300 by default), saying once what it waits
# for, and then fails naming the lock.
set -eu
packages="cmake ninja-build g++ binutils lld python3 \
  gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib \
  libgtest-dev libprotobuf-dev protobuf-compiler libgflags-dev libgoogle-glog-dev \
  libboost-dev libboost-system-dev zlib1g-dev libunicorn-dev python3-numpy dataset-fashion-mnist"
lock_wait=${ZV_APT_LOCK_WAIT:-300}
case "$lock_wait" in
  '' | *[!0-9]*)
    echo "setup: ZV_APT_LOCK_WAIT=$lock_wait is not a number of seconds" >&2
    exit 2
    ;;
esac

missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -n "$missing" ] || exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
deadline=$(($(date +%s) + lock_wait))
waiting=""

# apt-get ARGS..., waiting for the package locks until the deadline. apt-get
# waits for the dpkg lock itself (DPkg::Lock::Timeout) but not for the lists
# or archives locks: on those it fails at once, and is tried again.
apt_get() {
  lock_timeout=0
  while :; do
    if $SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout="$lock_timeout" "$@" 2>"$errors"; then
      cat "$errors" >&2
      return 0
    fi
    lock=$(sed -n 's/^E: Could not get lock //p' "$errors" | head -n 1)
    if [ -z "$lock" ]; then
      cat "$errors" >&2
      echo "setup: apt-get $1 failed" >&2
      return 1
    fi
    if [ -z "$waiting" ]; then
      echo "setup: another package install holds the lock ($lock); waiting up to ${lock_wait} s for it to finish" >&2
      waiting=1
    fi
    now=$(date +%s)
    if [ "$now" -ge "$deadline" ]; then
      cat "$errors" >&2
      echo "setup: gave up after ${lock_wait} s waiting for another package install to finish" \
        "(could not get lock $lock); run scripts/setup.sh again when it has finished" >&2
      return 1
    fi
    sleep $((deadline - now < 2 ? deadline - now : 2))
    lock_timeout=$((deadline - $(date +%s)))
    [ "$lock_timeout" -ge 0 ] || lock_timeout=0
  done
}

echo "installing:$missing"
apt_get update -qq || exit 1
# shellcheck disable=SC2086
apt_get install -y -qq $missing || exit 1
