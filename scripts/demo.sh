#!/bin/sh
# Installs what is missing, builds what the demo runs (the ARM image in
# build/arm and zvcard in build/host, no test program), and shows the simulated
# card booting and answering messages. Arguments go to zvcard: for example
# `--elf build/arm/firmware/zvfw.elf --timing` runs the demo on the ARM image.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
# The host build shares this ARM build, as in scripts/test.sh.
ZV_ARM_BUILD="$root/build/arm"
export ZV_ARM_BUILD
"$root/scripts/build.sh" arm
"$root/scripts/build.sh" host zvcard
exec "$root/build/host/host/zvcard" "$@"
