#!/usr/bin/env bash
# Builds the Debian package of the agent into dist/ (debian/ with dpkg-buildpackage; the debug
# symbols go to dist/debug/). Installs what it needs first. scripts/check-package.sh checks it.
#
# KOVRAX_PACKAGE_CMAKE_ARGS (or else KOVRAX_CMAKE_ARGS) adds configure arguments: a deployment
# names the folder with its five authority certificates by an absolute path, e.g.
#   KOVRAX_PACKAGE_CMAKE_ARGS="-DKOVRAX_CERTS_DIR=/srv/kovrax/certs" scripts/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/install-package-deps.sh

version=$(sed -n 's/^project(kovrax VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb_version=$(dpkg-parsechangelog -l debian/changelog -S Version)
if [ "$version" != "$deb_version" ]; then
  echo "package.sh: CMakeLists.txt says $version, debian/changelog says $deb_version: add a changelog entry" >&2
  exit 1
fi

# Built from a copy of the tree as it stands, so that the tree gets no build products and the
# results land beside the copy, not beside the repository.
stage=$root/build-deb
src=$stage/kovrax-$version
rm -rf "$stage"
mkdir -p "$src"
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$root" ls-files -z --cached --others --exclude-standard |
    tar -C "$root" --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -C "$src" -xf -
else
  tar -C "$root" --exclude=./.git --exclude='./build*' --exclude=./dist -cf - . | tar -C "$src" -xf -
fi

# Without the compiler cache: with a base folder set, it hands the compiler relative source paths
# that no prefix map covers, and __FILE__ would then differ from a build without it.
unset CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER
export CCACHE_DISABLE=1
export KOVRAX_PACKAGE_CMAKE_ARGS="${KOVRAX_PACKAGE_CMAKE_ARGS:-${KOVRAX_CMAKE_ARGS:-}}"
export DEB_BUILD_OPTIONS="parallel=$(nproc) nocheck ${DEB_BUILD_OPTIONS:-}"
(cd "$src" && dpkg-buildpackage -b -us -uc)

rm -rf dist
mkdir -p dist/debug
mv "$stage"/*-dbgsym_*.deb dist/debug/ 2>/dev/null || true
mv "$stage"/*.deb "$stage"/*.buildinfo "$stage"/*.changes dist/
rm -rf "$stage"
echo "package.sh: built $(ls dist/*.deb)"
