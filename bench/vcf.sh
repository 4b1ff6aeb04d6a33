#!/usr/bin/env bash
# Indexed VCF reading against bcftools on the same files, one thread each:
#  - a pass over a 1-million-record VCF in 10 kb windows (bgzipped with
#    tabix's .tbi, and plain with our .idx) against `bcftools view -H`;
#  - a 1 Mb region query against `bcftools view -H -r`, 20 runs each.
# Ratios above 1 mean we are faster. Needs the release build (scripts/build.sh).
# Usage: bash bench/vcf.sh [RECORDS]
set -euo pipefail
cd "$(dirname "$0")/.."
records=${1:-1000000}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
[ -f build/libreaddata.a ] || bash scripts/build.sh >/dev/null
g++ -std=c++20 -O2 -g -Isrc bench/vcfread.cpp -o "$out/vcfread" \
  -Wl,--start-group build/libreaddata.a build/libdriver_core.a -Wl,--end-group \
  $(pkg-config --libs htslib libisal libdeflate) -lz -lpthread

# Three contigs, a record every ~150 bases, one sample with the usual fields.
awk -v n="$records" 'BEGIN {
  srand(42); split("A C G T", b, " ");
  print "##fileformat=VCFv4.2";
  print "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">";
  print "##INFO=<ID=AF,Number=A,Type=Float,Description=\"Allele frequency\">";
  print "##INFO=<ID=MQ,Number=1,Type=Float,Description=\"Mapping quality\">";
  print "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">";
  print "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths\">";
  print "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">";
  print "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"Genotype quality\">";
  print "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"Likelihoods\">";
  per = int(n / 3); len = per * 150 + 1000;
  for (c = 1; c <= 3; c++) print "##contig=<ID=chr" c ",length=" len ">";
  print "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1";
  for (c = 1; c <= 3; c++) {
    pos = 1;
    for (i = 0; i < per; i++) {
      pos += 1 + int(rand() * 298);
      r = b[1 + int(rand() * 4)]; a = b[1 + (index("ACGT", r) + int(rand() * 3)) % 4];
      if (rand() < 0.1) r = r b[1 + int(rand() * 4)] b[1 + int(rand() * 4)];
      dp = 10 + int(rand() * 50); ad = int(rand() * dp);
      printf "chr%d\t%d\t.\t%s\t%s\t%.2f\tPASS\tDP=%d;AF=0.5;MQ=60.00\tGT:AD:DP:GQ:PL\t0/1:%d,%d:%d:99:%d,0,%d\n",
        c, pos, r, a, 30 + rand() * 1000, dp, dp - ad, ad, dp, int(rand() * 900), int(rand() * 900);
    }
  }
}' > "$out/calls.vcf"
bgzip -c "$out/calls.vcf" > "$out/calls.vcf.gz"
tabix -p vcf "$out/calls.vcf.gz"
"$out/vcfread" index "$out/calls.vcf"
total=$(grep -vc '^#' "$out/calls.vcf")

now() { date +%s.%N; }
# seconds CMD...: wall time of one run (stdout to $out/last)
seconds() { local t0 t1; t0=$(now); "$@" > "$out/last"; t1=$(now); awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "records: $total ($(du -h "$out/calls.vcf.gz" | cut -f1) bgzipped)"
tb=$(seconds bcftools view -H "$out/calls.vcf.gz")
[ "$(wc -l < "$out/last")" -eq "$total" ] || { echo "bcftools count differs"; exit 1; }
tg=$(seconds "$out/vcfread" pass "$out/calls.vcf.gz" 10000)
[ "$(cat "$out/last")" -eq "$total" ] || { echo "gz pass count differs: $(cat "$out/last")"; exit 1; }
tp=$(seconds "$out/vcfread" pass "$out/calls.vcf" 10000)
[ "$(cat "$out/last")" -eq "$total" ] || { echo "plain pass count differs: $(cat "$out/last")"; exit 1; }
printf 'pass, 10 kb windows: bcftools view -H %.2fs | ours .vcf.gz+.tbi %.2fs (x%s) | ours .vcf+.idx %.2fs (x%s)\n' \
  "$tb" "$tg" "$(ratio "$tb" "$tg")" "$tp" "$(ratio "$tb" "$tp")"

region="chr2:20000001-21000000"
want=$(bcftools view -H -r "$region" "$out/calls.vcf.gz" | wc -l)
[ "$("$out/vcfread" region "$out/calls.vcf.gz" "$region")" -eq "$want" ] || { echo "region count differs"; exit 1; }
[ "$("$out/vcfread" region "$out/calls.vcf" "$region")" -eq "$want" ] || { echo "region count differs (.idx)"; exit 1; }
loop() { for _ in $(seq 20); do "$@" >/dev/null; done; }
rb=$(seconds loop bcftools view -H -r "$region" "$out/calls.vcf.gz")
rg=$(seconds loop "$out/vcfread" region "$out/calls.vcf.gz" "$region")
rp=$(seconds loop "$out/vcfread" region "$out/calls.vcf" "$region")
printf '1 Mb region (%s records), 20 runs: bcftools -r %.3fs | ours .tbi %.3fs (x%s) | ours .idx %.3fs (x%s)\n' \
  "$want" "$rb" "$rg" "$(ratio "$rb" "$rg")" "$rp" "$(ratio "$rb" "$rp")"
