# TNsnv at sites a thousand reads deep, where the diploid genotype
# likelihoods lie hundreds of orders of ten below one: the LODs, the QUAL,
# the ALT chosen at a site with two alternates and the normal judgement stay
# those of the reads. Three sites on the example reference, tumour and normal
# 1,200 reads each (unpaired, 100 bases, MAPQ 60, quality 30):
#   10001 two alternates in the tumour, 480 and 120 reads, the stronger one
#         first in A, C, G, T order; normal all reference;
#   20001 germline: half the reads ALT in both samples;
#   30001 somatic: half the tumour reads ALT, normal all reference.
# Also the same tumour alone. Oracles: samtools mpileup for the base counts,
# and the LODs of the diploid model and QUAL recomputed in log space.
source "$E2E_LIB"
need_tools samtools bcftools
set -e
REF=$EXAMPLES_DIR/ref.fa
cd "$T"
/usr/bin/python3 - "$REF" <<'EOF'
import sys
import pysam

fa = pysam.FastaFile(sys.argv[1])
seq = fa.fetch("chrA").upper()


def others(b):
    return [x for x in "ACGT" if x != b]


def write(name, sites):
    header = {"HD": {"VN": "1.6", "SO": "coordinate"},
              "SQ": [{"SN": n, "LN": fa.get_reference_length(n)} for n in fa.references],
              "RG": [{"ID": name, "SM": name}]}
    reads = []
    for p, alt_of in sites:
        for i in range(1200):
            start = p - 95 + i % 90
            bases = list(seq[start:start + 100])
            alt = alt_of(i, seq[p])
            if alt:
                bases[p - start] = alt
            reads.append((start, "".join(bases), i % 2 == 1))
    reads.sort()
    with pysam.AlignmentFile(name.lower() + ".bam", "wb", header=header) as f:
        for k, (start, bases, rev) in enumerate(reads):
            a = pysam.AlignedSegment()
            a.query_name = "%s%d" % (name, k)
            a.flag = 16 if rev else 0
            a.reference_id = 0
            a.reference_start = start
            a.mapping_quality = 60
            a.cigartuples = [(0, 100)]
            a.query_sequence = bases
            a.query_qualities = pysam.qualitystring_to_array("?" * 100)
            a.set_tag("RG", name)
            f.write(a)
    pysam.index(name.lower() + ".bam")


half = lambda i, b: others(b)[0] if i % 4 < 2 else None
none = lambda i, b: None
two = lambda i, b: others(b)[0] if i % 5 < 2 else others(b)[2] if i % 10 == 2 else None
write("TUMOR", [(10000, two), (20000, half), (30000, half)])
write("NORMAL", [(10000, none), (20000, half), (30000, none)])
EOF

run_driver "$DRIVER" -r "$REF" -i tumor.bam -i normal.bam -t 2 --algo TNsnv --tumor_sample TUMOR \
  --normal_sample NORMAL --more_info_in_vcf --call_stats_out cs.txt out.vcf.gz
expect_rc 0
bcftools query -f '%POS\t%ALT\t%QUAL\t%FILTER\t%INFO/TLOD\t%INFO/NLOD\n' out.vcf.gz >calls.txt
# Tumour only: QUAL from TLOD alone (its rows marked "-" in the ALT column).
run_driver "$DRIVER" -r "$REF" -i tumor.bam -t 2 --algo TNsnv --tumor_sample TUMOR --more_info_in_vcf to.vcf.gz
expect_rc 0
bcftools query -f '%POS\t-\t%QUAL\t%FILTER\t%INFO/TLOD\t%INFO/NLOD\n' to.vcf.gz >to.txt
expect_eq "$(cut -f1 to.txt | tr '\n' ' ')" "10001 20001 30001 " "tumour-only sites called"
expect_eq "$(cut -f1 calls.txt | tr '\n' ' ')" "10001 20001 30001 " "sites called"
# The raw QUAL and INFO text, before any reader's conversion.
zcat out.vcf.gz to.vcf.gz | awk -F'\t' '!/^#/ && $6 !~ /^-?[0-9]+\.[0-9][0-9]$/ { print "QUAL", $2, $6 }
  !/^#/ && $8 ~ /(nan|inf)/ { print "INFO", $2, $8 }' >bad.txt
[ ! -s bad.txt ] || { cat bad.txt; fail "numbers that are not finite"; }
awk -F'\t' 'NR > 2 && ($18 !~ /^-?[0-9]+\.[0-9]+$/ || $35 !~ /^-?[0-9]+\.[0-9]+$/) { print $2, $18, $35 }' \
  cs.txt >bad.txt
[ ! -s bad.txt ] || { cat bad.txt; fail "call-stats LODs that are not finite"; }

# The stronger alternate is the one reported.
samtools mpileup -f "$REF" -B -Q 0 -q 0 -d 0 -r chrA:10001-10001 tumor.bam 2>/dev/null | cut -f5 |
  tr 'acgt' 'ACGT' | grep -o '[ACGT]' | sort | uniq -c | sort -rn | head -1 | awk '{ print $2 }' >major.txt
expect_eq "$(awk '$1 == 10001 { print $2 }' calls.txt)" "$(cat major.txt)" "ALT at the site with two alternates"
# The germline site fails the normal test.
awk '$1 == 20001 && $4 ~ /normal_lod/ && $6 < 0 { ok = 1 } END { exit !ok }' calls.txt ||
  fail "germline site: $(grep ^20001 calls.txt)"

# LODs (q 30, diploid model) from the pileup counts, and QUAL from TLOD and
# NLOD, all in log space.
for s in tumor normal; do
  samtools mpileup -f "$REF" -B -Q 0 -q 0 -d 0 -r chrA:20001-30001 $s.bam 2>/dev/null |
    awk -v s=$s '$2 == 20001 || $2 == 30001 { u = toupper($5); r = gsub(/[.,]/, "", u); a = gsub(/[ACGT]/, "", u)
      print s, $2, r, a }'
done >counts.txt
cat to.txt >>calls.txt
/usr/bin/python3 - cs.txt calls.txt counts.txt <<'EOF' || fail "LODs or QUAL differ from the model"
import math
import sys


def lsum(*xs):
    m = max(xs)
    return m + math.log10(sum(10 ** (x - m) for x in xs))


e = 10 ** -3
L = (math.log10(1 - e), math.log10(e / 3), math.log10(0.5 * (1 - e) + 0.5 * e / 3))
counts = {}
for line in open(sys.argv[3]):
    s, p, r, a = line.split()
    counts[(s, int(p))] = (int(r), int(a))


def lod(r, a, sign):
    rr, ra, aa = r * L[0] + a * L[1], (r + a) * L[2], r * L[1] + a * L[0]
    return sign * (lsum(ra, aa) - rr)


bad = 0
for line in open(sys.argv[1]):
    f = line.rstrip("\n").split("\t")
    if len(f) < 35 or not f[1].isdigit() or int(f[1]) == 10001:
        continue
    p = int(f[1])
    want = (lod(*counts[("tumor", p)], 1), lod(*counts[("normal", p)], -1))
    got = (float(f[17]), float(f[34]))
    for w, g in zip(want, got):
        if abs(w - g) > 1e-6 * abs(w) + 1e-3:
            print(p, "LOD", g, "expected", w)
            bad += 1
for line in open(sys.argv[2]):
    p, alt, qual, filt, tlod, nlod = line.split()
    lt, lm = -(float(tlod) - 6.3), -(float(nlod) - 2.2)
    x = lsum(lt, lm) if alt != "-" else lt
    want = -10 * (x - lsum(0, x))
    if abs(float(qual) - want) > 1e-4 * abs(want) + 0.1:
        print(p, "QUAL", qual, "expected", want)
        bad += 1
sys.exit(bad > 0)
EOF
