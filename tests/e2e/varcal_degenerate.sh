# VarCal on Haplotyper's calls of a realistic sample, with six of its
# annotations and half of the truth as the training and truth resource: MQ
# is almost constant there, and components fitted to a handful of data have
# nearly singular covariances. Every VQSLOD and every tranche threshold is
# a finite number, and the tranche rows follow from the recalibration file
# and the truth.
# dataset: easy1
source "$E2E_LIB"
set -e
D=$DATASETS/easy1
REF=$D/ref.fa
V=$(dirname "$0")/vqsr
run_driver "$DRIVER" -r "$REF" -i "$D/sample.bam" -t 4 --algo Haplotyper "$T/calls.vcf.gz"
expect_rc 0
zcat "$D/truth.vcf.gz" | awk '/^#/ || NR % 2 == 0' | bgzip >"$T/half.vcf.gz"
tabix -p vcf "$T/half.vcf.gz"
bcftools query -f '%CHROM\t%POS\t%REF\t%ALT\n' -i 'TYPE="snp"' "$T/calls.vcf.gz" >"$T/cq"
bcftools query -f '%CHROM\t%POS\n' "$T/half.vcf.gz" >"$T/tq"
ANN=()
for a in QD MQ FS SOR MQRankSum ReadPosRankSum; do ANN+=(--annotation $a); done
# The seeds whose bad models had such components: their inverses, spoiled
# by rounding, gave quadratic forms below zero and VQSLODs of -inf.
for seed in 1 2 3 4; do
  run_driver "$DRIVER" -r "$REF" -t 4 --algo VarCal --vcf "$T/calls.vcf.gz" --resource "$T/half.vcf.gz" \
    --resource_param half,known=false,training=true,truth=true,prior=12.0 "${ANN[@]}" --srand $seed \
    --tranches_file "$T/s.tranches" "$T/s.recal.vcf.gz"
  expect_rc 0
  bcftools view -h "$T/s.recal.vcf.gz" >/dev/null || fail "seed $seed: bcftools reads the header"
  # The values as written, with all their decimals.
  zcat "$T/s.recal.vcf.gz" | awk -F'\t' '!/^#/ { e = v = c = "."; n = split($8, a, ";")
    for (i = 1; i <= n; i++) { split(a[i], kv, "="); if (kv[1] == "END") e = kv[2]
      if (kv[1] == "VQSLOD") v = kv[2]; if (kv[1] == "culprit") c = kv[2] }
    print $1 "\t" $2 "\t" e "\t" v "\t" c }' >"$T/rq"
  expect_eq "$(wc -l <"$T/rq")" "$(wc -l <"$T/cq")" "seed $seed: records in the recalibration file"
  bad=$(awk -F'\t' '$4 !~ /^-?[0-9]+\.[0-9]+$/' "$T/rq" | wc -l)
  expect_eq "$bad" 0 "seed $seed: VQSLODs that are not finite numbers"
  bad=$(awk -F, '!/^#/ && !/^target/ && $6 !~ /^-?[0-9]+\.[0-9]+$/' "$T/s.tranches" | wc -l)
  expect_eq "$bad" 0 "seed $seed: tranche thresholds that are not finite numbers"
  /usr/bin/python3 "$V/check_recal.py" tranches "$T/cq" "$T/tq" "$T/rq" "$T/s.tranches" 100 99.9 99 90 ||
    fail "seed $seed: tranche rows"
done
