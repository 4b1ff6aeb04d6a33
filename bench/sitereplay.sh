#!/usr/bin/env bash
# The callers' output path on one thread: the SiteReplay test caller writes
# 1 million variant records and 50 million gVCF reference positions (its
# records, FORMAT fields, reference blocks, shard part and index), against
# `bcftools view -Oz` rewriting the same output. The machine is shared:
# the figure is a ratio against the peer run in the same script.
#
# One more line says what the figure holds. bcftools (htslib with
# libdeflate) writes -Oz at libdeflate level 7, our writers at level 6
# (zlib's default), so `bcftools view -Oz -l 5` (its level 5 is libdeflate
# 6) is the peer at our compression level.
set -euo pipefail
cd "$(dirname "$0")/.."
mb=${1:-50}
records=${2:-1000000}
# SITEREPLAY_TOOL: another driver_test binary (say, a build before a change).
tool=${SITEREPLAY_TOOL:-$PWD/build/tests/driver_test}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
[ -x "$tool" ] || bash scripts/build.sh >/dev/null
len=$((mb * 1000000))

# A random reference, a one-sample BAM without reads, and the site table:
# a record every len / records positions, reference confidence between.
/usr/bin/python3 - "$out" "$len" "$records" <<'PY'
import random, sys
out, n, records = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(1)
seq = "".join(rng.choice("ACGT") for _ in range(n))
with open(out + "/ref.fa", "w") as f:
    f.write(">chr1\n")
    for i in range(0, n, 60):
        f.write(seq[i:i + 60] + "\n")
step = n // records
with open(out + "/sites.tsv", "w") as f:
    x = 1
    for i in range(records):
        p = i * step + step // 2 + 1
        if x < p:
            gq = rng.choice([5, 20, 45, 99])
            f.write("R\tchr1\t%d\t%d\t%d\t0,-%.1f,-%.1f\n" % (x, p - 1, rng.randint(5, 40), gq / 10, gq / 5))
        b = seq[p - 1]
        f.write("V\tchr1\t%d\t%s\t%s\t%.2f\t-9.0,0.0,-12.0\n" % (p, b, "C" if b != "C" else "G", 50 + rng.random() * 100))
        x = p + 1
    f.write("R\tchr1\t%d\t%d\t20\t0,-9.9,-12.0\n" % (x, n))
PY
samtools faidx "$out/ref.fa"
printf '@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:%d\n@RG\tID:r\tSM:S1\n' "$len" | samtools view -b -o "$out/s.bam" -
samtools index "$out/s.bam"

hyperfine --runs 2 --export-json "$out/t.json" \
  -n SiteReplay "$tool -r $out/ref.fa -i $out/s.bam -t 1 --algo SiteReplay --sites $out/sites.tsv --emit_mode gvcf $out/o.g.vcf.gz" \
  -n "bcftools view -Oz" "bcftools view -Oz -o $out/b.g.vcf.gz $out/o.g.vcf.gz" \
  -n "bcftools view -Oz -l 5" "bcftools view -Oz -l 5 -o $out/b5.g.vcf.gz $out/o.g.vcf.gz" >/dev/null 2>&1
echo "output: $(zcat "$out/o.g.vcf.gz" | grep -vc '^#') lines, $records records, $len positions;" \
  "$(stat -c %s "$out/o.g.vcf.gz") bytes, bcftools -Oz $(stat -c %s "$out/b.g.vcf.gz"), -Oz -l 5 $(stat -c %s "$out/b5.g.vcf.gz")"
echo "load: $(uptime | sed 's/.*load/load/')"
/usr/bin/python3 - "$out/t.json" <<'PY'
import json, sys
t = {r["command"]: r["mean"] for r in json.load(open(sys.argv[1]))["results"]}
s, b, b5 = t["SiteReplay"], t["bcftools view -Oz"], t["bcftools view -Oz -l 5"]
print("SiteReplay %.1f s, bcftools view -Oz %.1f s: %.2fx bcftools' time (target <= 1.0)" % (s, b, s / b))
print("bcftools view -Oz -l 5 (our compression level) %.1f s: SiteReplay %.2fx its time" % (b5, s / b5))
PY
