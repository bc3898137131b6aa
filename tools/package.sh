#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds Lentora's Debian packages with CPack and checks them with lintian:
#   tools/package.sh [BUILD_DIR]      (default build/package; the packages go to BUILD_DIR/packages)
# The build is configured for the prefix /usr, Debian's folders (the multiarch library folder, where
# GEGL and GIMP look for operations; /usr/lib/frei0r-1; /usr/lib/python3/dist-packages), Release,
# without tests. Prints each package's size and Depends: line.
# Warnings are not errors here (the plain test stage holds them at zero): GCC 12 reports a false
# -Wrestrict in std::string at -O3 that -O2 does not.
# Environment: LENTORA_JOBS (parallel build jobs; default all cores).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/package}
"$root/tools/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DLENTORA_BUILD_TESTS=OFF -DLENTORA_WERROR=OFF -DLENTORA_SANITIZE= \
  -DLENTORA_FREI0R_INSTALL_DIR=lib/frei0r-1 -DLENTORA_PYTHON_INSTALL_DIR=lib/python3/dist-packages
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB -B "$build/packages" >/dev/null)
rm -rf "$build/packages/_CPack_Packages"
shopt -s nullglob
debs=("$build"/packages/*.deb)
((${#debs[@]} > 0)) || { echo "error: cpack made no package" >&2; exit 1; }
for deb in "${debs[@]}"; do
  printf '%s  %s bytes (installed %s KiB)\n  Depends: %s\n' "$(basename "$deb")" "$(stat -c %s "$deb")" \
    "$(dpkg-deb -f "$deb" Installed-Size)" "$(dpkg-deb -f "$deb" Depends)"
done
if command -v lintian >/dev/null; then
  # Errors fail; warnings are shown.
  lintian --fail-on error --tag-display-limit 0 "${debs[@]}"
else
  echo "warning: lintian is not installed (tools/install-deps.sh --test); the packages are not checked" >&2
fi
