# Realigner on a realistic hard sample (1 Mb, 15x, indels in repeats), with
# and without the truth indels as known sites: every read is kept with only
# its place, CIGAR, MAPQ, mate fields and NM/MD/MC changed (pysam); the
# output is sorted with a good index (samtools) and valid (picard); NM, MD
# and MC agree with the reference and the mates; more reads over truth
# indels carry them left-aligned at the truth place, and bcftools' calls on
# the output score no worse against the truth (vcfcmp.py); threads and shard
# sizes change nothing.
# dataset: hard1
source "$E2E_LIB"
set -e

D=$DATASETS/hard1
ref=$D/ref.fa
bam=$D/sample.bam
check() { /usr/bin/python3 "$(dirname "$0")/realigner_check.py" "$@"; }

bcftools view -v indels -Oz -o "$T/known.vcf.gz" "$D/truth.vcf.gz"
tabix -p vcf "$T/known.vcf.gz"

run_driver "$DRIVER" -r "$ref" -i "$bam" -t 8 --algo Realigner -k "$T/known.vcf.gz" "$T/k8.bam"
expect_rc 0
run_driver "$DRIVER" -r "$ref" -i "$bam" -t 1 --algo Realigner --known_sites "$T/known.vcf.gz" "$T/k1.bam"
expect_rc 0
run_driver "$DRIVER" -r "$ref" -i "$bam" -t 8 --shard_param 20000/1000 --algo Realigner -k "$T/known.vcf.gz" \
  --chunk_size 1 "$T/ks.bam"
expect_rc 0
run_driver "$DRIVER" -r "$ref" -i "$bam" -t 8 --algo Realigner "$T/n8.bam"
expect_rc 0
run_driver "$DRIVER" -r "$ref" -i "$bam" -t 3 --shard_param 30000/1000 --algo Realigner --chunk_size 0 "$T/ns.bam"
expect_rc 0

for f in k1 ks; do
  cmp -s <(samtools view "$T/k8.bam") <(samtools view "$T/$f.bam") || fail "$f.bam differs from k8.bam"
done
cmp -s <(samtools view "$T/n8.bam") <(samtools view "$T/ns.bam") || fail "ns.bam differs from n8.bam"

for f in k8 n8; do
  out=$T/$f.bam
  samtools quickcheck "$out" || fail "quickcheck $f"
  expect_eq "$(samtools idxstats "$out")" "$(samtools idxstats "$bam")" "idxstats of $f"
  moved=$(check kept "$bam" "$out") || fail "$f: $moved"
  [ "$moved" -gt 20 ] || fail "$f: only $moved reads realigned"
done
n=$(check tags "$T/k8.bam" "$ref") || fail "k8: $n"
n=$(check mates "$T/k8.bam") || fail "k8: $n"
PicardCommandLine ValidateSamFile I="$T/k8.bam" R="$ref" MODE=SUMMARY >"$T/v.txt" 2>&1 || true
grep -q "No errors found" "$T/v.txt" || { cat "$T/v.txt" >&2; fail "picard finds errors in k8.bam"; }

# More reads over a truth indel carry it at its place, with fewer mismatches.
read -r before over0 m0 < <(check share "$bam" "$ref" "$D/truth.vcf.gz")
read -r after over1 m1 < <(check share "$T/k8.bam" "$ref" "$D/truth.vcf.gz")
echo "reads carrying the truth indel: before $before/$over0, after $after/$over1; mismatch quality $m0 -> $m1"
[ "$((after * over0))" -gt "$((before * over1))" ] || fail "share of reads carrying truth indels did not rise"
[ "$m1" -lt "$m0" ] || fail "mismatch quality over truth indels did not drop"

# bcftools' calls score no worse on the realigned reads.
score() {
  bcftools mpileup -f "$ref" "$1" 2>/dev/null | bcftools call -mv -Oz -o "$T/c.vcf.gz" 2>/dev/null
  /usr/bin/python3 "$BENCH_DIR/vcfcmp.py" "$ref" "$D/truth.vcf.gz" "$T/c.vcf.gz" | awk '{ print $1, $(NF - 2) }'
}
score "$bam" > "$T/f1.in"
for f in k8 n8; do
  score "$T/$f.bam" > "$T/f1.$f"
  echo "F1 input / $f:"; paste "$T/f1.in" "$T/f1.$f"
  paste "$T/f1.in" "$T/f1.$f" | awk '{ if ($4 < $2) exit 1 }' || fail "F1 dropped on $f"
done
