#!/usr/bin/env bash
# Wall time of a scripted fresh install of the demo release in the real window under Xvfb,
# from the click on "Install" to "Velmar Studio is ready", median of N runs, split into
# download, verification, extraction, tools, launcher start and health wait.
#   bench/fresh_install.sh [BUILD_DIR] [RUNS]
set -euo pipefail
source "$(dirname "$0")/common.sh"
build=${1:-$root/build/release}
runs=${2:-3}
require node xvfb-run WebKitWebDriver python3 bsdtar
installer=$(build_installer "$build")
cmake --build "$build" -j"$(nproc)" --target velmar-launcher demo-release >/dev/null

VELMAR_INSTALLER_BIN="$installer" VELMAR_DEMO_RELEASE="$build/demo-release" \
  xvfb-run -a -s "-screen 0 1280x800x24" node "$root/bench/fresh_install.mjs" "$runs"
