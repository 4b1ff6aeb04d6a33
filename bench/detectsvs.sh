#!/usr/bin/env bash
# The SV caller against delly on one tumour/normal pair, on the same cores:
#   driver --algo TNsv + sv_harness (svtype=ALL, realignment through
#   tests/sv_harness/bwa_map.sh)   vs   delly call -g ref.fa -o d.bcf tumor.bam normal.bam
# Both call sets are scored by one matcher (tests/e2e/sv_truth_match.awk)
# against the sample's truth set: events found (a call of the event's type
# within 100 bp of each breakpoint) and false calls (no planted breakpoint
# within 100 bp). Times: wall seconds of each side (GNU time, best of 3
# alternating runs: the machine is shared), and ours / delly's.
# Goal: every event found, no more false calls than delly, time <= 1.0x.
# Usage: bench/detectsvs.sh [BUILD_DIR] [SAMPLE_DIR] [THREADS]
#   SAMPLE_DIR from bench/makers/make-somatic.sh DIR 2 40 30 1 0.8 (default
#   /work/data/somatic-s2; made there when missing).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
sample=${2:-/work/data/somatic-s2}
threads=${3:-$(nproc)}
[ -s "$sample/tumor.bam.bai" ] || bash "$root/bench/makers/make-somatic.sh" "$sample" 2 40 30 1 0.8 >/dev/null
tmp=$(mktemp -d "${TMPDIR:-/tmp}/detectsvs.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
source "$root/bench/gnutime.sh"

# The maker drops bwa's index: an indexed copy of the reference, outside
# the timed runs.
ref=$sample/ref.fa
if [ ! -s "$ref.bwt" ]; then
  cp "$ref" "$tmp/ref.fa"
  ref=$tmp/ref.fa
  bwa index "$ref" 2>/dev/null
fi
[ -s "$sample/ref.fa.fai" ] || samtools faidx "$sample/ref.fa"

ours() {
  "$build/driver" -r "$sample/ref.fa" -i "$sample/tumor.bam" -i "$sample/normal.bam" -t "$threads" \
    --algo TNsv --tumor_sample TUMOR --normal_sample NORMAL "$tmp/ev.txt" &&
    "$build/tests/sv_harness" "$tmp/ev.txt" "$tmp/ours.vcf" tumor_sample=TUMOR normal_sample=NORMAL svtype=ALL \
      reference="$ref" sv_map_cmd="$root/tests/sv_harness/bwa_map.sh"
}
export -f ours
export build sample threads tmp ref root
best_of() { # NAME: the least wall time of its runs
  awk '{ print $1 }' "$tmp/$1".*.time | sort -g | head -1
}
for i in 1 2 3; do
  OMP_NUM_THREADS=$threads measure "delly.$i" delly call -g "$sample/ref.fa" -o "$tmp/delly.bcf" \
    "$sample/tumor.bam" "$sample/normal.bam"
  measure "ours.$i" bash -c ours
done

fmt='%CHROM\t%POS\t%INFO/SVTYPE\t%INFO/END\t%ID\t%ALT\n'
bcftools query -f "$fmt" "$sample/truth.sv.vcf" >"$tmp/truth"
events=$(cut -f5 "$tmp/truth" | sed 's/_[0-9]*$//' | sort -u | wc -l)
score() { # NAME VCF
  bcftools query -f "$fmt" "$2" 2>/dev/null >"$tmp/$1.calls"
  awk -f "$root/tests/e2e/sv_truth_match.awk" "$tmp/truth" "$tmp/$1.calls" >"$tmp/$1.score"
  printf "%-8s found %d of %d, false calls %d, %d records, best wall %.2f s\n" "$1" \
    "$(grep -c '^found' "$tmp/$1.score" || true)" "$events" "$(grep -c '^false' "$tmp/$1.score" || true)" \
    "$(wc -l <"$tmp/$1.calls")" "$(best_of "$1")"
  grep -E '^(missed|false)' "$tmp/$1.score" | sed 's/^/         /' || true
}
echo "sample: $sample, $threads threads, $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)"
score delly "$tmp/delly.bcf"
score ours "$tmp/ours.vcf"
echo "time ours/delly: $(ratio "$(best_of ours)" "$(best_of delly)") (goal <= 1.0)"
