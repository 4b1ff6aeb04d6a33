#!/usr/bin/env bash
# Realigner against ReadWriter in the same run, on the same BAM and threads:
# wall time and peak RSS of each (best of 2 runs), as ratios Realigner /
# ReadWriter, with the known indels of the sample's truth as -k; then the
# cooperative consensus search against the sequential one on a synthetic
# target of 20 consensuses x 2000 reads (--chunk_size 10000 vs 0).
# Usage: bench/realigner.sh [BUILD_DIR] [DATASET_DIR...] (default: the 10 Mb
# and the 4 Mb hard samples under /work/data). The machine may be shared:
# figures are noisy.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
shift || true
sets=("$@")
[ ${#sets[@]} -gt 0 ] || sets=(/work/data/easy10 /work/data/hard4-s1)
threads=${THREADS:-8}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/realigner.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# run NAME CMD...: best wall time (s) and peak RSS (KB) of 2 runs
run() {
  local name=$1 b="" m=""; shift
  for _ in 1 2; do
    /usr/bin/time -f "%e %M" -o "$tmp/time" "$@" >/dev/null 2>"$tmp/err" || { cat "$tmp/err" >&2; exit 1; }
    read -r t r < "$tmp/time"
    if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then b=$t; m=$r; fi
  done
  echo "$name $b $m"
}

printf "%-44s %8s %10s %8s %8s\n" "run" "time(s)" "RSS(KB)" "t-ratio" "m-ratio"
for d in "${sets[@]}"; do
  bcftools view -v indels -Oz -o "$tmp/known.vcf.gz" "$d/truth.vcf.gz"
  tabix -f -p vcf "$tmp/known.vcf.gz"
  base=(-r "$d/ref.fa" -i "$d/sample.bam" -t "$threads")
  read -r _ rt rm < <(run rw "$build/driver" "${base[@]}" --algo ReadWriter "$tmp/rw.bam")
  read -r _ at am < <(run ra "$build/driver" "${base[@]}" --algo Realigner -k "$tmp/known.vcf.gz" "$tmp/ra.bam")
  printf "%-44s %8.2f %10d %8s %8s\n" "$(basename "$d"): ReadWriter" "$rt" "$rm" 1.00 1.00
  printf "%-44s %8.2f %10d %8.2f %8.2f\n" "$(basename "$d"): Realigner -k" "$at" "$am" \
    "$(echo "$at / $rt" | bc -l)" "$(echo "$am / $rm" | bc -l)"
done

# Synthetic target: 2000 reads over 20 two-base deletions of one stretch.
/usr/bin/python3 - "$tmp" <<'PY'
import random, sys
import pysam
tmp = sys.argv[1]
rnd = random.Random(5)
ref = "".join(rnd.choice("ACGT") for _ in range(20000))
with open(tmp + "/syn.fa", "w") as f:
    f.write(">syn\n" + "\n".join(ref[i:i + 60] for i in range(0, len(ref), 60)) + "\n")
pysam.faidx(tmp + "/syn.fa")
hdr = pysam.AlignmentHeader.from_dict({"HD": {"VN": "1.6", "SO": "coordinate"},
                                       "SQ": [{"SN": "syn", "LN": len(ref)}],
                                       "RG": [{"ID": "rg", "SM": "s", "PL": "ILLUMINA"}]})
with pysam.AlignmentFile(tmp + "/syn.u.bam", "wb", header=hdr) as out:
    for i in range(2000):
        at = 10000 + rnd.randint(-60, 40)
        d = 10050 + 3 * rnd.randint(0, 19)  # one of 20 deletion places
        read = ref[at:d] + ref[d + 2:at + 102] if at < d else ref[at:at + 100]
        a = pysam.AlignedSegment(hdr)
        a.query_name, a.flag, a.reference_id, a.reference_start = "r%d" % i, 0, 0, at
        a.mapping_quality, a.query_sequence = 60, read[:100]
        a.cigartuples = [(0, d - at), (2, 2), (0, 100 - (d - at))] if 0 < d - at < 95 else [(0, 100)]
        if a.cigartuples == [(0, 100)]:
            a.query_sequence = ref[at:at + 100]
        a.query_qualities = pysam.qualitystring_to_array("I" * 100)
        a.set_tags([("RG", "rg")])
        out.write(a)
pysam.sort("-o", tmp + "/syn.bam", tmp + "/syn.u.bam")
pysam.index(tmp + "/syn.bam")
PY
syn=(-r "$tmp/syn.fa" -i "$tmp/syn.bam" -t "$threads" --algo Realigner)
read -r _ st _ < <(run seq "$build/driver" "${syn[@]}" --chunk_size 0 "$tmp/s0.bam")
read -r _ ct _ < <(run coop "$build/driver" "${syn[@]}" "$tmp/s1.bam")
cmp -s <(samtools view "$tmp/s0.bam") <(samtools view "$tmp/s1.bam") || { echo "searches differ" >&2; exit 1; }
printf "%-44s %8.2f\n" "synthetic target, sequential (chunk_size 0)" "$st"
printf "%-44s %8.2f %10s %8.2f  (speed-up)\n" "synthetic target, cooperative (10000)" "$ct" "" "$(echo "$st / $ct" | bc -l)"
