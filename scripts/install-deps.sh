#!/usr/bin/env bash
# Installs, from Debian's packages, what building, testing and the demo need; does nothing when
# everything is there already. Never downloads anything but Debian packages.
#   scripts/install-deps.sh            build and test tools
#   scripts/install-deps.sh --store    also the local S3 store (Ceph RADOS Gateway)
#   scripts/install-deps.sh --bench    also nginx, wrk, time and valgrind for the benchmarks
#   scripts/install-deps.sh --multi    also GNU parallel, sshd and rsync for scripts/multi-client.sh
set -euo pipefail

# curl (the tool) is for scripts/local-rgw.sh and bench/run.sh; the program itself uses no libcurl.
packages=(g++ cmake make pkg-config libssl-dev libboost-dev zlib1g-dev libpugixml-dev libgtest-dev
          libgmock-dev libbenchmark-dev clang-format clang-tidy shellcheck groff-base dpkg-dev file
          tinyproxy openssl ca-certificates curl clang-14 libfuzzer-14-dev libclang-rt-14-dev
          nlohmann-json3-dev zlib1g-dev chromium python3-yaml)
for arg in "$@"; do
  case "$arg" in
    --store) packages+=(ceph-mon ceph-osd radosgw uuid-runtime) ;;
    --bench) packages+=(nginx-light wrk time valgrind) ;;
    --multi) packages+=(parallel openssh-server openssh-client rsync iproute2) ;;
    *) echo "install-deps: unknown option $arg" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  sudo=sudo
else
  sudo=
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt_install() {
  $sudo apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${missing[@]}"
}
# A fresh machine may have no package lists yet: update once and try again.
if ! apt_install; then
  $sudo apt-get -o DPkg::Lock::Timeout=900 update -q
  apt_install
fi
# tinyproxy's and openssh-server's packages start system services (ports 8888 and 22); the tests
# start their own.
for service in tinyproxy:tinyproxy openssh-server:ssh; do
  if [[ " ${missing[*]} " == *" ${service%%:*} "* ]] && command -v systemctl >/dev/null 2>&1; then
    $sudo systemctl disable --now "${service#*:}" >/dev/null 2>&1 || true
  fi
done
