#!/usr/bin/env bash
# Installs what building and testing need on Debian 12. Idempotent: does
# nothing (and prints nothing) when every package is already there.
set -euo pipefail
pkgs=(
  g++ cmake ninja-build pkg-config make python3
  zlib1g-dev libbz2-dev liblzma-dev libhts-dev libhtscodecs-dev libssl-dev
  libboost-dev liblapack-dev libblas-dev libgfortran-12-dev libisal-dev libdeflate-dev
  googletest libgtest-dev libbenchmark-dev
  samtools bcftools tabix picard-tools r-base-core htslib-test samtools-test python-pyvcf-examples
  freebayes delly bwa art-nextgen-simulation-tools vt-examples hyperfine time gzip bc mosdepth
  python3-numpy python3-scipy python3-pysam
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
