# The common start of the data makers, sourced right after
# `set -euo pipefail` with out (the output folder) and mb (megabases) set:
# installs the Debian packages they use when missing, makes and enters out,
# sets here (this folder) and threads, and cuts the reference ref.fa (+ .fai,
# .dict) of two contigs from chr20 (GRCh37 coordinates START+1 on, default
# 30000000) unless out already holds one.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
need="vt-examples art-nextgen-simulation-tools bwa samtools bcftools tabix python3"
# one dpkg query for all of them (a cohort runs its maker once per sample)
installed=" $(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' $need 2>/dev/null | awk '$2 == "ii" {print $1}' | tr '\n' ' ' || true) "
missing=""
for p in $need; do [[ $installed == *" $p "* ]] || missing="$missing $p"; done
if [ -n "$missing" ]; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing >/dev/null
fi
mkdir -p "$out"; cd "$out"
threads=$(nproc)

start=${START:-30000000}
if [ ! -s ref.fa.fai ]; then
  zcat /usr/share/doc/vt/examples/ref/20.fa.gz > chr20.fa
  samtools faidx chr20.fa
  len_a=$(( mb * 600000 )); len_b=$(( mb * 400000 ))
  a_end=$(( start + len_a )); b_beg=$(( a_end + 1000001 )); b_end=$(( b_beg + len_b - 1 ))
  { samtools faidx chr20.fa "20:$(( start + 1 ))-$a_end" | sed '1s/.*/>chrA/'
    samtools faidx chr20.fa "20:$b_beg-$b_end" | sed '1s/.*/>chrB/'; } > ref.fa
  rm -f chr20.fa chr20.fa.fai
  samtools faidx ref.fa
  samtools dict ref.fa > ref.dict 2>/dev/null || true
fi
