# TNsnv on a simulated tumour/normal pair: PASS calls against the somatic
# truth (vcfcmp.py), the VCF read by bcftools and tabix, 51-column call-stats
# lines agreeing with the VCF, depth tracks against samtools depth, the same
# bytes for -t 1 and -t 8 with small shards, and a tumour-only run against a
# panel of normals made by the algo's own PON mode.
# dataset: somatic1
source "$E2E_LIB"
set -e
D=$DATASETS/somatic1
SCORE="/usr/bin/python3 $BENCH_DIR/vcfcmp.py"

# COSMIC: every third truth site.
bcftools view "$D/truth.somatic.vcf.gz" | awk '/^#/ || (++n) % 3 == 0' | bgzip >"$T/cosmic.vcf.gz"
tabix -p vcf "$T/cosmic.vcf.gz"
bcftools view -i 'INFO/VAF>=0.2' -Oz -o "$T/truth20.vcf.gz" "$D/truth.somatic.vcf.gz"
tabix -p vcf "$T/truth20.vcf.gz"

# tnsnv NAME DRIVER_OPTIONS...: a tumour/normal run with every output in $T/NAME.
tnsnv() {
  local n=$1
  shift
  mkdir -p "$T/$n"
  run_driver "$DRIVER" -r "$D/ref.fa" -i "$D/tumor.bam" -i "$D/normal.bam" "$@" --algo TNsnv \
    --tumor_sample TUMOR --normal_sample NORMAL --dbsnp "$D/germline.vcf.gz" --cosmic "$T/cosmic.vcf.gz" \
    --call_stats_out "$T/$n/cs.txt" --stdcov_out "$T/$n/std.wig" --q20cov_out "$T/$n/q20.wig" \
    --power_out "$T/$n/pow.wig" --tumor_depth_out "$T/$n/td.wig" --normal_depth_out "$T/$n/nd.wig" \
    "$T/$n/out.vcf.gz"
  expect_rc 0
}

# score NAME TRUTH: "precision recall" of the PASS SNVs of $T/NAME/out.vcf.gz.
score() {
  bcftools view -f PASS -Oz -o "$T/$1/pass.vcf.gz" "$T/$1/out.vcf.gz"
  tabix -f -p vcf "$T/$1/pass.vcf.gz"
  $SCORE "$D/ref.fa" "$2" "$T/$1/pass.vcf.gz" | awk '$1 == "SNP" { print $13, $15 }'
}

tnsnv t8 -t 8
O=$T/t8
bcftools view -H "$O/out.vcf.gz" >"$T/records" || fail "bcftools cannot read the VCF"
tabix -l "$O/out.vcf.gz" >/dev/null || fail "tabix cannot read the index"
[ "$(tabix "$O/out.vcf.gz" chrA | wc -l)" -gt 0 ] || fail "no indexed records on chrA"

# Call-stats: the title lines, 51 columns everywhere, KEEP lines = PASS records.
expect_eq "$(head -1 "$O/cs.txt")" "##brevanto onco1Algo" "call-stats title"
expect_eq "$(sed -n 2p "$O/cs.txt" | cut -f1,51)" "$(printf 'contig\tjudgement')" "call-stats header"
expect_eq "$(awk -F'\t' 'NR > 1 && NF != 51' "$O/cs.txt" | wc -l)" 0 "lines without 51 columns"
expect_eq "$(awk -F'\t' 'NR > 2 { print $1, $2, $4, $5, ($51 == "KEEP" ? "PASS" : "REJECT") }' "$O/cs.txt")" \
  "$(awk -F'\t' '{ print $1, $2, $4, $5, $7 }' "$T/records")" "call-stats lines against VCF records"
awk -F'\t' 'NR > 2 && $51 == "KEEP" && $50 != "" { exit 1 }' "$O/cs.txt" || fail "a KEEP line with reasons"
awk -F'\t' 'NR > 2 && $51 == "REJECT" && $50 == "" { exit 1 }' "$O/cs.txt" || fail "a REJECT line without reasons"

# Accuracy: recall on the clonal-enough truth, precision on the whole truth.
read -r _ recall <<<"$(score t8 "$T/truth20.vcf.gz")"
read -r precision _ <<<"$(score t8 "$D/truth.somatic.vcf.gz")"
echo "tumour/normal: recall(VAF>=0.2) $recall precision $precision"
bcftools isec -C -c none -w1 "$O/pass.vcf.gz" "$D/truth.somatic.vcf.gz" 2>/dev/null | grep -v '^#' |
  while IFS=$'\t' read -r c p _; do echo "false PASS: $(awk -F'\t' -v c="$c" -v p="$p" '$1 == c && $2 == p' "$O/cs.txt")"; done
awk -v r="$recall" -v p="$precision" 'BEGIN { exit !(r >= 0.9 && p >= 0.9) }' || fail "recall $recall precision $precision"

# Depth tracks against samtools depth (MAPQ > 0, base quality >= 5, one
# base per overlapping pair); positions read through by a short fragment's
# mate or where overlapping mates disagree may differ.
expand() { awk '/^track/ { next } /^fixedStep/ { split($2, c, "="); split($3, s, "="); ctg = c[2]; pos = s[2]; next }
  { print ctg ":" pos "\t" $1; pos++ }' "$1" | sort; }
for s in td:tumor nd:normal; do
  expand "$O/${s%%:*}.wig" >"$T/wig"
  samtools depth -q 5 -Q 1 -s "$D/${s#*:}.bam" | awk '{ print $1 ":" $2 "\t" $3 }' | sort >"$T/sam"
  join -t $'\t' -a1 -a2 -e 0 -o 0,1.2,2.2 "$T/wig" "$T/sam" >"$T/joined"
  awk -F'\t' '$2 != $3 { d++ } END { printf "%s depth: %d of %d positions differ\n", s, d, NR
    exit !(NR > 0 && d / NR <= 0.001) }' s="${s#*:}" "$T/joined" || fail "${s#*:} depth differs from samtools"
done
# Wiggle tracks: one value per position of the depth track.
for w in std q20 pow nd; do
  expect_eq "$(grep -vc '^[tf]' "$O/$w.wig")" "$(grep -vc '^[tf]' "$O/td.wig")" "$w.wig values"
done
grep -qx 1 "$O/std.wig" || fail "no covered position"

# The same bytes whatever the threads and shards.
tnsnv t1 -t 1
tnsnv small -t 8 --shard_param 7000/1000
for f in cs.txt std.wig q20.wig pow.wig td.wig nd.wig; do
  cmp "$T/t1/$f" "$O/$f" || fail "$f differs between -t 1 and -t 8"
  cmp "$T/small/$f" "$O/$f" || fail "$f differs with small shards"
done
for n in t1 small; do
  expect_eq "$(bcftools view -H "$T/$n/out.vcf.gz" | md5sum)" "$(md5sum <"$T/records")" "$n VCF records"
done

# Panel of normals from the normal alone, then a tumour-only run.
mkdir -p "$T/pon"
run_driver "$DRIVER" -r "$D/ref.fa" -i "$D/normal.bam" -t 8 --algo TNsnv --detect_pon "$T/pon/pon.vcf.gz"
expect_rc 0
expect_eq "$(bcftools query -l "$T/pon/pon.vcf.gz")" NORMAL "PON sample"
[ "$(bcftools view -H -f PASS "$T/pon/pon.vcf.gz" | wc -l)" -gt 100 ] || fail "PON holds too few sites"
mkdir -p "$T/to"
run_driver "$DRIVER" -r "$D/ref.fa" -i "$D/tumor.bam" -t 8 --algo TNsnv --tumor_sample TUMOR \
  --pon "$T/pon/pon.vcf.gz" --dbsnp "$D/germline.vcf.gz" --call_stats_out "$T/to/cs.txt" "$T/to/out.vcf.gz"
expect_rc 0
expect_eq "$(bcftools query -l "$T/to/out.vcf.gz")" TUMOR "tumour-only samples"
awk -F'\t' 'NR > 2 && ($7 != "none" || $13 != "0.000000") { exit 1 }' "$T/to/cs.txt" ||
  fail "tumour-only call-stats name a normal"
grep -q seen_in_panel_of_normals "$T/to/cs.txt" || fail "no call rejected by the panel"
read -r _ recall <<<"$(score to "$T/truth20.vcf.gz")"
read -r precision _ <<<"$(score to "$D/truth.somatic.vcf.gz")"
echo "tumour-only with PON: recall(VAF>=0.2) $recall precision $precision"
awk -v r="$recall" 'BEGIN { exit !(r >= 0.9) }' || fail "tumour-only recall $recall"
echo PASS
