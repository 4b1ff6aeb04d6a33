# The feature-graph assembler on a deep amplicon made here: a 1 kb
# reference, two haplotypes with phased heterozygous SNPs 30-80 bases apart
# and a 3-base deletion on one, 2x150 reads at 2,000x from wgsim aligned
# with bwa. With assemble_mode 2 both haplotypes are among the trimmed
# ones; mode 3 keeps them; the output is the same for -t 1 and -t 8. On a
# realistic 30x sample with regions around its truth events, mode 2 finds
# every truth SNP.
# dataset: easy1
source "$E2E_LIB"
set -e
PY=/usr/bin/python3
cd "$T"
$PY - <<'PY'
import random
rng = random.Random(11)
ref = "".join(rng.choice("ACGT") for _ in range(1000))
def other(b):
    return "C" if b == "A" else "A"
snps = [420, 470, 540]          # 0-based, 50 and 70 apart
dele = 500                      # 3 bases deleted after 500 on haplotype 2
h1 = list(ref)
h1[snps[0]] = other(ref[snps[0]])
h1[snps[2]] = other(ref[snps[2]])
h2 = list(ref)
h2[snps[1]] = other(ref[snps[1]])
h1 = "".join(h1)
h2 = "".join(h2)
h2 = h2[:dele + 1] + h2[dele + 4:]
for name, seq in (("amp", ref), ("h1", h1), ("h2", h2)):
    with open(name + ".fa", "w") as f:
        f.write(">amp\n" + seq + "\n")
with open("amp.bed", "w") as f:
    f.write("amp\t380\t620\n")
PY
samtools faidx amp.fa
bwa index amp.fa 2>/dev/null
for h in 1 2; do
  wgsim -S $((h + 4)) -N 3400 -1 150 -2 150 -d 320 -s 30 -e 0.002 -r 0 -R 0 h$h.fa r1_$h.fq r2_$h.fq >/dev/null 2>&1
done
cat r1_1.fq r1_2.fq >r1.fq
cat r2_1.fq r2_2.fq >r2.fq
bwa mem -t 2 -R '@RG\tID:a\tSM:s' amp.fa r1.fq r2.fq 2>/dev/null | samtools sort -o amp.bam - 2>/dev/null
samtools index amp.bam
ARGS=(-r amp.fa -i amp.bam --interval amp.bed --progress 0)

# The two haplotypes over a span of the reference, the deletion included.
expected() {
  $PY - "$1" "$2" <<'PY'
import sys
b, e = int(sys.argv[1]), int(sys.argv[2])
ref = open("amp.fa").read().split("\n")[1]
for h in ("h1", "h2"):
    seq = open(h + ".fa").read().split("\n")[1]
    # reference offsets map to haplotype offsets: -3 past the deletion on h2
    shift = lambda p: p - 3 if h == "h2" and p > 503 else p
    print(seq[shift(b):shift(e)])
PY
}

for mode in 2 3; do
  run_driver "$DRIVER_TEST" "${ARGS[@]}" -t 8 --algo AsmProbe --assemble_mode $mode --vcf "$T/m$mode.vcf" "$T/m$mode.txt"
  expect_rc 0
  E=$(awk '/^E / {print $2; exit}' "$T/m$mode.txt")
  b=${E#*:}; b=${b%-*}; e=${E##*-}
  while read -r want; do
    grep -q "bases=$want," "$T/m$mode.txt" || { cat "$T/m$mode.txt"; fail "mode $mode: haplotype over $E missing: $want"; }
  done < <(expected "$b" "$e")
  run_driver "$DRIVER_TEST" "${ARGS[@]}" -t 1 --algo AsmProbe --assemble_mode $mode "$T/m$mode.1.txt"
  expect_rc 0
  cmp -s "$T/m$mode.txt" "$T/m$mode.1.txt" || fail "mode $mode: -t 1 and -t 8 differ"
done
# The events hold the three SNPs and the deletion (the colors also mix
# the deletion's positions and the SNPs in other ways).
for ev in "421 G A" "471 G A" "501 AGAC A" "541 T A"; do
  set -- $ev
  awk -v p="$1" -v r="$2" -v a="$3" '$2 == p && $4 == r && $5 == a {f = 1} END {exit !f}' "$T/m2.vcf" ||
    fail "mode 2: event $ev missing"
done

# Option errors come at start-up.
run_driver "$DRIVER_TEST" "${ARGS[@]}" --algo AsmProbe --assemble_mode 2 --fg_min_base_qual 300 "$T/x.txt"
expect_rc 1
expect_err "AsmProbe: invalid fg_min_base_qual 300"
run_driver "$DRIVER_TEST" "${ARGS[@]}" --algo AsmProbe --assemble_mode 2 --fg_min_snp_ratio none "$T/x.txt"
expect_rc 1
expect_err "AsmProbe: invalid fg_min_snp_ratio none"

# Every truth SNP of the 30x sample from the feature graph alone.
D=$DATASETS/easy1
bcftools query -f '%CHROM\t%POS0\t%END\n' "$D/truth.vcf.gz" |
  awk 'BEGIN { OFS = "\t" } { b = $2 - 50; if (b < 0) b = 0; print $1, b, $3 + 50 }' >"$T/regions.bed"
run_driver "$DRIVER_TEST" -r "$D/ref.fa" -i "$D/sample.bam" --interval "$T/regions.bed" --progress 0 -t 8 \
  --algo AsmProbe --assemble_mode 2 --vcf "$T/easy.vcf" "$T/easy.txt"
expect_rc 0
norm() { bcftools norm -m- -f "$D/ref.fa" "$1" 2>/dev/null | bcftools query -f '%CHROM %POS %REF %ALT\n' | sort -u; }
norm "$D/truth.vcf.gz" | awk 'length($3) == 1 && length($4) == 1' >"$T/snps"
norm "$T/easy.vcf" >"$T/ours"
missed=$(comm -23 "$T/snps" "$T/ours")
[ -z "$missed" ] || fail "truth SNPs missed by the feature graph: $missed"
