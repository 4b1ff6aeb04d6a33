#!/bin/bash
# Writer throughput: a run that writes about one million VCF records
# (VariantStream test algo, bgzipped output with its tabix index) at 1 and 4
# threads, against bcftools re-writing the same records with an index; and
# the join of partial outputs (whole BGZF blocks copied raw) against
# bcftools concat --naive and a plain copy of the same bytes; and the cost of
# block compression against bgzip compressing the same text.
# Usage: bash bench/vcfwriter.sh [build/tests/driver_test] [work dir]
set -euo pipefail
D=${1:-build/tests/driver_test}
W=${2:-$(mktemp -d)}
mkdir -p "$W"
printf '>chrA\nACGT\n' > "$W/ref.fa"
printf 'chrA\t4800000\t6\t60\t61\n' > "$W/ref.fa.fai"
# The best of three runs: machines here are shared and noisy.
secs() {
  local best=
  for _ in 1 2 3; do
    local s=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    local t=$(echo "$(date +%s.%N) - $s" | bc)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t; fi
  done
  echo "$best"
}
ratio() { echo "scale=2; $1 / $2" | bc; }

tg=$(secs "$D" -r "$W/ref.fa" -t 1 --progress 0 --algo VariantStream --density 1 --build-only "$W/none.vcf.gz")
t1=$(secs "$D" -r "$W/ref.fa" -t 1 --progress 0 --algo VariantStream --density 1 "$W/one.vcf.gz")
n=$(zcat "$W/one.vcf.gz" | grep -vc '^#')
t4=$(secs "$D" -r "$W/ref.fa" -t 4 --progress 0 --algo VariantStream --density 1 "$W/four.vcf.gz")
tp=$(secs "$D" -r "$W/ref.fa" -t 1 --progress 0 --algo VariantStream --density 1 "$W/plain.vcf")
ti=$(secs env use_igzip=1 "$D" -r "$W/ref.fa" -t 1 --progress 0 --algo VariantStream --density 1 "$W/igzip.vcf.gz")
tb=$(secs sh -c "bcftools view -Oz -o '$W/bcf.vcf.gz' '$W/one.vcf.gz' && tabix -f -p vcf '$W/bcf.vcf.gz'")
echo "records: $n"
echo "write -t 1 (bgzip + tbi): ${t1}s, $(ratio "$t1 * 1000000" "$n")s per million records; bcftools view -Oz + tabix: ${tb}s; ratio $(ratio "$t1" "$tb")"
echo "  of which building the records (no writing): ${tg}s; the writers' own cost: $(echo "$t1 - $tg" | bc)s, plain: $(echo "$tp - $tg" | bc)s"
echo "write -t 1 with use_igzip=1: ${ti}s; the writers' own cost: $(echo "$ti - $tg" | bc)s"
echo "write -t 4 (bgzip + tbi): ${t4}s; speed-up over -t 1: $(ratio "$t1" "$t4")"
echo "write -t 1 (plain + idx): ${tp}s, $(ratio "$tp * 1000000" "$n")s per million records"
# Block compression alone: what the bgzipped run costs over the plain one,
# against bgzip compressing the same text at its default level.
tz=$(secs sh -c "bgzip -c '$W/plain.vcf' > '$W/bgzip.vcf.gz'")
tc1=$(echo "$t1 - $tp" | bc)
echo "block compression of $(stat -c %s "$W/plain.vcf") bytes: ${tc1}s in the run ($(stat -c %s "$W/one.vcf.gz") bytes out); bgzip, default level: ${tz}s ($(stat -c %s "$W/bgzip.vcf.gz") bytes out), ratio $(ratio "$tc1" "$tz")"

# Joins: four partial outputs merged into one.
parts=()
for loci in chrA:1-1200000 chrA:1200001-2400000 chrA:2400001-3600000 chrA:3600001-; do
  i=${#parts[@]}
  "$D" -r "$W/ref.fa" -t 4 --progress 0 --shard "$loci" --algo VariantStream --density 1 "$W/p$i.vcf.gz" 2>/dev/null
  parts+=("$W/p$i.vcf.gz")
done
bytes=$(cat "${parts[@]}" | wc -c)
sync
tm=$(secs "$D" --algo VariantStream --merge "$W/merged.vcf.gz" "${parts[@]}")
tc=$(secs bcftools concat --naive -Oz -o "$W/concat.vcf.gz" "${parts[@]}")
tcp=$(secs sh -c "cat ${parts[*]} > '$W/cat.bin'")
cmp <(zcat "$W/merged.vcf.gz") <(zcat "$W/one.vcf.gz") && echo "merged output equals the whole run"
echo "join of $bytes bytes: ${tm}s ($(ratio "$bytes / 1048576" "$tm") MiB/s, index included); bcftools concat --naive: ${tc}s, ratio $(ratio "$tm" "$tc"); cat: ${tcp}s, ratio $(ratio "$tm" "$tcp")"
