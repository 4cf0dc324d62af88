#!/usr/bin/env bash
# Builds the Debian package from a configured build directory and checks what it holds: the
# binary, the manual page and the README in their places, a Depends line computed from the
# binary's libraries; and that the manual page renders without a warning.
#   scripts/check-package.sh BUILD_DIR
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:?usage: check-package.sh BUILD_DIR}
fail() { echo "check-package: $*" >&2; exit 1; }

warnings=$(groff -man -ww -z "$root/docs/korvane-bench.1" 2>&1)
[ -z "$warnings" ] || fail "the manual page renders with warnings: $warnings"

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage" cmake --install "$build" --prefix /usr >/dev/null
for f in usr/bin/korvane-bench usr/bin/korvane-bench-merge usr/share/man/man1/korvane-bench.1 \
         usr/share/doc/korvane-bench/README.md; do
  [ -f "$stage/$f" ] || fail "cmake --install did not put $f"
done

(cd "$build" && cpack -G DEB >cpack.log 2>&1) || fail "cpack -G DEB failed (see $build/cpack.log)"
deb=$(find "$build" -maxdepth 1 -name 'korvane-bench_*.deb' -newer "$stage" | head -n 1)
[ -n "$deb" ] || fail "cpack made no korvane-bench_*.deb in $build"
contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/korvane-bench ./usr/bin/korvane-bench-merge ./usr/share/man/man1/korvane-bench.1 \
         ./usr/share/doc/korvane-bench/README.md; do
  grep -q " $f\$" <<<"$contents" || fail "$deb lacks $f"
done
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libssl3 libpugixml1v5; do
  grep -q "\\b$lib\\b" <<<"$depends" || fail "$deb: Depends lacks $lib: $depends"
done
echo "check-package: $(basename "$deb"): $(dpkg-deb -f "$deb" Package) $(dpkg-deb -f "$deb" Version), Depends: $depends"
