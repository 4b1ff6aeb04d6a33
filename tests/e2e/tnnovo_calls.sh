# TNscope's small-variant caller (through the test-only NovoProbe) on a
# simulated tumour/normal pair at syn levels 0 to 4: VCFs that bcftools
# reads without a warning, PV and PV2 against scipy's one-sided Fisher test
# and QUAL against TLOD and NLOD (pysam), each level's record selection and
# level 4's first-rule filter, level 0 next to TNhaplotyper with the same
# defaults (TLOD, HCNT and tumour AF per record, PASS recall), the same
# records for -t 1, -t 8 and small shards, the syndbgmode override, and a
# refused threshold.
# dataset: somatic1
source "$E2E_LIB"
set -e
D=$DATASETS/somatic1
SCORE="/usr/bin/python3 $BENCH_DIR/vcfcmp.py"
TN=(-r "$D/ref.fa" -i "$D/tumor.bam" -i "$D/normal.bam")
SAMPLES=(--tumor_sample TUMOR --normal_sample NORMAL --dbsnp "$D/germline.vcf.gz")

# check NAME: the run's VCF read by bcftools without a word on stderr,
# its records in $T/NAME/all.vcf and its PASS records indexed.
check() {
  bcftools view "$T/$1/out.vcf.gz" 2>"$T/$1/bcftools.err" >"$T/$1/all.vcf" || fail "bcftools cannot read $1"
  [ ! -s "$T/$1/bcftools.err" ] || { cat "$T/$1/bcftools.err" >&2; fail "bcftools warns on $1"; }
  bcftools view -f PASS -Oz -o "$T/$1/pass.vcf.gz" "$T/$1/out.vcf.gz"
  tabix -f -p vcf "$T/$1/pass.vcf.gz"
}
# novo NAME LEVEL DRIVER_OPTIONS... [-- ALGO_OPTIONS...]: NovoProbe with
# syndbgmode=LEVEL (empty: unset).
novo() {
  local n=$1 level=$2 opts=()
  shift 2
  while [ $# -gt 0 ] && [ "$1" != -- ]; do opts+=("$1"); shift; done
  [ $# -eq 0 ] || shift
  mkdir -p "$T/$n"
  if [ -n "$level" ]; then
    syndbgmode=$level run_driver "$DRIVER_TEST" "${TN[@]}" "${opts[@]}" --algo NovoProbe "${SAMPLES[@]}" "$@" \
      "$T/$n/out.vcf.gz"
  else
    run_driver "$DRIVER_TEST" "${TN[@]}" "${opts[@]}" --algo NovoProbe "${SAMPLES[@]}" "$@" "$T/$n/out.vcf.gz"
  fi
  expect_rc 0
  check "$n"
}
# recall NAME CLASS: PASS recall of one class against the whole truth.
recall() { $SCORE "$D/ref.fa" "$D/truth.somatic.vcf.gz" "$T/$1/pass.vcf.gz" | awk -v k="$2" '$1 == k { print $15 }'; }

# Level 0 by the environment over --syn_mode; level 4 by --syn_mode, with
# a syndbgmode that is not a level.
novo l0 0 -t 8 -- --syn_mode
for l in 1 2 3; do novo "l$l" "$l" -t 8; done
novo l4 7 -t 8 -- --syn_mode
expect_err "syndbgmode=7 ignored"
mkdir -p "$T/tnh"
run_driver "$DRIVER" "${TN[@]}" -t 8 --algo TNhaplotyper "${SAMPLES[@]}" --pcr_indel_model conservative \
  --filter_str_contraction 0 --filter_t_alt_frac 0.015 "$T/tnh/out.vcf.gz"
expect_rc 0
check tnh

# Every record against pysam and scipy: the p-values, their decimals per
# level, QUAL from TLOD and NLOD (the normal-LOD threshold is 2.2 or, at a
# dbSNP site, 5.5), the low-MAPQ fields only at syn levels, the records
# each level keeps and level 4's first matching rule on these non-chrX
# contigs.
/usr/bin/python3 - "$T" <<'EOF' || fail "records disagree with the oracle"
import math, re, sys
import pysam
from scipy.stats import fisher_exact

T = sys.argv[1]
SNV = [16.8, 0.055, 0.45, 6.95, 0.0075, 0.0075, 0, 0.01, 1.5, 0.5, 12.5, 2.5, 1.5, 0.5]
INDEL = [20.55, 0.045, 2.95, 11.95, 0.01, 0.0075, 0, 0.02, 1.5, 0.5, 17, 7.5, 2.5, 3.5]
bad = 0

def complain(level, rec, what):
    global bad
    bad += 1
    if bad <= 20:
        print("level %d %s:%d %s>%s: %s" % (level, rec.chrom, rec.pos, rec.ref, rec.alts[0], what))

def fisher(a, b, x, c):
    return fisher_exact([[x, a], [c, b]], alternative="greater")[1]

for level in range(5):
    vcf = pysam.VariantFile("%s/l%d/out.vcf.gz" % (T, level))
    n = 0
    at = {}
    for rec in vcf:
        n += 1
        info = dict(f.split("=", 1) for f in str(rec).split("\t")[7].split(";") if "=" in f)
        at.setdefault((rec.chrom, rec.pos), []).append((rec, info))
        t, m = rec.samples["TUMOR"], rec.samples["NORMAL"]
        filters = list(rec.filter.keys())
        tlod, nlod = float(info["TLOD"]), float(info["NLOD"])
        low = ("TLODLOWMQ" in info, "AFLOWMQ" in t.keys() and t["AFLOWMQ"] is not None)
        if low != (level >= 1, level >= 1):
            complain(level, rec, "low-MAPQ fields %s" % (low,))
        # QUAL: p = (s + n) / (s + 1 + n) with s from TLOD, n from NLOD.
        def qual(threshold):
            s, nn = 10 ** -(tlod - 6.3), 10 ** -(nlod - threshold)
            p = (s + nn) / (s + 1 + nn)
            return 10 * (tlod - 6.3) if p == 0 else -10 * math.log10(p)
        if min(abs(rec.qual - qual(2.2)), abs(rec.qual - qual(5.5))) > 0.11:
            complain(level, rec, "QUAL %s from TLOD %s NLOD %s" % (rec.qual, tlod, nlod))
        pvs = [("PV", "AFDP", None), ("PV2", "AFDP", "ALTHC")]
        if level >= 3:
            pvs += [("PVLOWMQ", "AFDPLOWMQ", None), ("PVLOWMQ2", "AFDPLOWMQ", "ALTHCLOWMQ")]
        if level == 2:
            pvs = []
            if "PV" in info or "PV2" in info:
                complain(level, rec, "p-values at level 2")
        for key, depth, alt in pvs:
            decimals = 4 if level <= 1 else 2
            text = info.get(key)
            # Printed with that many decimals, trailing zeros dropped.
            if text is None or not re.fullmatch(r"\d(\.\d{1,%d})?" % decimals, text):
                complain(level, rec, "%s is %s" % (key, text))
                continue
            af = "AF" if depth == "AFDP" else "AFLOWMQ"
            if alt is None:
                x, c = round(t[depth] * t[af]), round(m[depth] * m[af])
            else:
                x, c = t[alt], m[alt]
            p = fisher(t[depth], m[depth], x, c)
            if abs(float(text) - p) > 0.51 * 10 ** -decimals:
                complain(level, rec, "%s %s, scipy %.6f" % (key, text, p))
        if level in (2, 3) and filters != ["PASS"]:
            complain(level, rec, "FILTER %s" % filters)
        if level >= 2:
            if float(info["NLODF"]) < 0.495 or float(info["NLODFLOWMQ"]) < 0.495 or m["ALTHC"] > 2 or m["AF"] > 0.0505:
                complain(level, rec, "germline-like record kept")
            if float(info["TLOD"]) < 3.995 and float(info["TLODLOWMQ"]) < 3.995:
                complain(level, rec, "weak record kept")
        if level >= 3 and (float(info["PV"]) > 0.205 or float(info["PV2"]) > 0.205):
            complain(level, rec, "record with PV above 0.2 kept")
        if level == 4:
            if len(filters) != 1:
                complain(level, rec, "FILTER %s" % filters)
            T4 = SNV if len(rec.ref) == len(rec.alts[0]) else INDEL
            tl, af = float(info["TLODLOWMQ"]), t["AFLOWMQ"]
            near = abs(tl - T4[0]) < 0.01 or abs(af - T4[1]) < 0.0006
            fstar = T4[0] > tl or T4[1] > af
            if not near and fstar != (filters == ["t_lod_fstar"]):
                complain(level, rec, "first rule: TLODLOWMQ %s AFLOWMQ %s FILTER %s" % (tl, af, filters))
    # Several ALTs at one start: MIN_ED 0 between them, triallelic at
    # levels 0 and 1, never clustered by that pair at level 4.
    shared = [v for v in at.values() if len(v) > 1]
    for group in shared:
        for rec, info in group:
            if info.get("MIN_ED") != "0":
                complain(level, rec, "MIN_ED %s beside another ALT" % info.get("MIN_ED"))
            f = list(rec.filter.keys())
            if level <= 1 and "triallelic_site" not in f:
                complain(level, rec, "FILTER %s beside another ALT" % f)
            if level == 4 and "clustered_events" in f and int(info["ECNT"]) == len(group):
                complain(level, rec, "clustered by the other ALT")
    print("level %d: %d records, %d starts with several" % (level, n, len(shared)))
sys.exit(1 if bad else 0)
EOF

# Level 0 against TNhaplotyper with the same defaults: HCNT everywhere;
# TLOD and tumour AF too, except at starts with several ALTs, where this
# caller counts REF reads per ALT (a higher AF) and TNhaplotyper once.
q() { bcftools query -f '%CHROM:%POS:%REF:%ALT\t%INFO/TLOD\t%INFO/HCNT\t[%AF\t]\n' "$T/$1/out.vcf.gz" | cut -f1-4 | sort; }
join -t $'\t' <(q tnh) <(q l0) >"$T/both"
awk -F'\t' '$3 != $6 { print "HCNT differs: " $0; bad = 1 } END { exit bad }' "$T/both" || fail "HCNT differs"
awk -F'\t' '$2 != $5 || $4 != $7 { print "TLOD/AF differs: " $0; if ($7 + 0 <= $4 + 0) bad = 1; d++ }
  END { printf "%d of %d shared records differ in TLOD or AF\n", d, NR; exit bad || d > 0.05 * NR || NR < 100 }' \
  "$T/both" || fail "level 0 differs from TNhaplotyper beyond the per-ALT REF counts"
for k in SNP INDEL; do
  r0=$(recall l0 $k) r4=$(recall l4 $k) rt=$(recall tnh $k)
  echo "$k PASS recall: level 0 $r0, level 4 $r4, TNhaplotyper $rt"
  awk -v a="$r0" -v b="$rt" 'BEGIN { exit !(a >= b - 0.02) }' || fail "$k recall $r0 below TNhaplotyper's $rt"
done

# The same records whatever the threads and shards, at levels 0 and 4.
novo l0t1 0 -t 1
novo l0small '' -t 8 --shard_param 100000
novo l4t1 '' -t 1 -- --syn_mode
novo l4small 4 -t 8 --shard_param 100000
for n in l0t1 l0small l4t1 l4small; do
  cmp <(grep -v '^##' "$T/$n/all.vcf") <(grep -v '^##' "$T/${n:0:2}/all.vcf") || fail "$n records differ"
done

# The locus trace at level 1 of a start with two records (else of the
# first record).
pos=$(bcftools query -f '%CHROM:%POS\n' "$T/l1/out.vcf.gz" | uniq -d | head -1)
[ -n "$pos" ] || pos=$(bcftools query -f '%CHROM:%POS\n' "$T/l1/out.vcf.gz" | head -1)
mkdir -p "$T/trace"
dbgloc="$pos#256" syndbgmode=1 run_driver "$DRIVER_TEST" "${TN[@]}" -t 2 --interval "${pos%:*}:$((${pos#*:} - 400))-$((${pos#*:} + 400))" \
  --algo NovoProbe "${SAMPLES[@]}" "$T/trace/out.vcf.gz"
expect_rc 0
for line in "Events at loc ${pos#*:}" "Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP:" \
  "Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP_LOWMQ:" "calcAltRefCnt for CLIP_ALLELE_PASS_OVERLAP_LOWMQ:" \
  "Calculated normalGLFs :" "besti=" "high confidence normal alt cnt = "; do
  expect_err "$line"
done
grep -qE '^numPass [1-9] call_alt_idx [0-9]+$' "$T/err" || fail "no numPass line at $pos"
# Each passing ALT counted under both masks.
[ "$(grep -c '^call_alt_idx = ' "$T/err")" -ge 2 ] || fail "fewer than two high-confidence counts at $pos"

# A threshold that is not a number: status 1, nothing written.
mkdir -p "$T/bad"
run_driver "$DRIVER_TEST" "${TN[@]}" --algo NovoProbe "${SAMPLES[@]}" --syn_mode --snv:syn_max_pv 0,01 \
  "$T/bad/out.vcf.gz"
expect_rc 1
expect_err "TNscope: Invalid snv:syn_max_pv 0,01"
expect_left_nothing "$T/bad" "a refused threshold"
echo PASS
