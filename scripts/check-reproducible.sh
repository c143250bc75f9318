#!/usr/bin/env bash
# Builds the Debian package twice with scripts/package.sh, from two copies of the tree in folders
# of different names and lengths, with different file time stamps, time zones and umasks, and
# compares the .deb files (the debug symbols' too) byte for byte. On a difference it names the
# differing files, with diffoscope where it is installed. Exit status 0: the same bytes.
#
# KOVRAX_REPRO_KEEP=1 keeps the two trees (their dist/ folders) for a look afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

work=$(mktemp -d "${TMPDIR:-/tmp}/kovrax-repro.XXXXXX")
if [ "${KOVRAX_REPRO_KEEP:-}" = 1 ]; then
  trap 'echo "check-reproducible.sh: trees kept in $work" >&2' EXIT
else
  trap 'rm -rf "$work"' EXIT
fi
# Two builds that share nothing: a shared compiler cache would hand the second build the first
# one's objects, paths and all, and hide a difference.
unset CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER
export CCACHE_DISABLE=1

# The tree as package.sh takes it: the files git knows of and new ones it does not ignore.
copy_tree() {
  mkdir -p "$1"
  if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$root" ls-files -z --cached --others --exclude-standard |
      tar -C "$root" --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -C "$1" -xf -
  else
    tar -C "$root" --exclude=./.git --exclude='./build*' --exclude=./dist -cf - . | tar -C "$1" -xf -
  fi
}
first=$work/1/kovrax
second=$work/second-build/of-the-same-source/kovrax
copy_tree "$first"
copy_tree "$second"
# One old time for every file of the first copy; in the second, each file its own recent one.
find "$first" -exec touch -h -d '2001-02-03 04:05:06 UTC' {} +
now=$(date +%s)
i=0
while IFS= read -r -d '' f; do
  touch -h -d "@$((now - 86400 + i * 7 % 86400))" "$f"
  i=$((i + 1))
done < <(find "$second" -print0)

build() {
  local dir=$1 tz=$2 mask=$3 start=$SECONDS
  echo "== package from $dir (TZ=$tz, umask $mask)"
  (cd "$dir" && umask "$mask" && TZ=$tz scripts/package.sh) >"$dir.log" 2>&1 || {
    tail -n 60 "$dir.log" >&2
    echo "check-reproducible.sh: the package build in $dir failed" >&2
    exit 1
  }
  echo "   built in $((SECONDS - start)) s: $(cd "$dir/dist" && ls ./*.deb debug/*.deb 2>/dev/null | tr '\n' ' ')"
}
build "$first" UTC 022
build "$second" Pacific/Kiritimati 002

debs=$(cd "$first/dist" && ls ./*.deb debug/*.deb 2>/dev/null || true)
[ -n "$debs" ] || { echo "check-reproducible.sh: the first build left no .deb" >&2; exit 1; }
differ=0
for deb in $debs; do
  a=$first/dist/$deb b=$second/dist/$deb
  if [ ! -f "$b" ]; then
    echo "only the first build made $deb" >&2
    differ=1
  elif cmp -s "$a" "$b"; then
    echo "same bytes: ${deb#./} $(sha256sum <"$a" | cut -d' ' -f1)"
  else
    differ=1
    echo "DIFFERENT: ${deb#./}" >&2
    if command -v diffoscope >/dev/null; then
      diffoscope --text - --max-report-size 200000 "$a" "$b" >&2 || true
    else
      # Without diffoscope: the files of the two packages that differ, control files included.
      ua=$work/unpacked/1/${deb//\//_} ub=$work/unpacked/2/${deb//\//_}
      mkdir -p "$ua" "$ub"
      dpkg-deb -R "$a" "$ua"
      dpkg-deb -R "$b" "$ub"
      diff -rq --no-dereference "$ua" "$ub" |
        sed -e "s|Only in $ua/*|Only in the first: |" -e "s|Only in $ub/*|Only in the second: |" \
          -e "s|: : |: |" -e "s|$ua/||" -e "s| and $ub/[^ ]*||" >&2 || true
      # Modes, owners and times as the archive holds them.
      diff <(dpkg-deb -c "$a") <(dpkg-deb -c "$b") | sed -n 's/^[<>] /entry: /p' >&2 || true
      echo "(diffoscope is not installed: apt-get install diffoscope shows how they differ)" >&2
    fi
  fi
done
if [ -d "$second/dist" ] && [ "$(cd "$second/dist" && ls ./*.deb debug/*.deb 2>/dev/null)" != "$debs" ]; then
  echo "the two builds made different sets of packages" >&2
  differ=1
fi
if [ $differ != 0 ]; then
  echo "check-reproducible.sh: the two builds differ (KOVRAX_REPRO_KEEP=1 keeps them)" >&2
  exit 1
fi
echo "check-reproducible.sh: both builds gave the same bytes"
