# Genotyper SNP calling on realistic samples: accuracy beside bcftools in the
# same run, the same records whatever the threads and shards, one and two
# samples, other ploidies, the emit modes and clean output.
# dataset: easy1
# dataset: hard1
source "$E2E_LIB"
source "$(dirname "$0")/vcall_lib.bash"
set -e
E=$DATASETS/easy1
H=$DATASETS/hard1
REF=$E/ref.fa
PY=/usr/bin/python3
SCORE=$BENCH_DIR/vcfcmp.py

# Accuracy: SNP F1 at most 0.001 below bcftools' on the same sample.
run_driver "$DRIVER" -r "$REF" -i "$E/sample.bam" -t 8 --progress 0 --algo Genotyper "$T/easy.vcf.gz"
expect_rc 0
bcftools mpileup -f "$REF" "$E/sample.bam" 2>/dev/null | bcftools call -mv -Oz -o "$T/bcf.vcf.gz" 2>/dev/null
$PY "$SCORE" "$REF" "$E/truth.vcf.gz" "$T/easy.vcf.gz" > "$T/ours.txt"
$PY "$SCORE" "$REF" "$E/truth.vcf.gz" "$T/bcf.vcf.gz" > "$T/peer.txt"
cat "$T/ours.txt" "$T/peer.txt"
awk -v a="$(f1 "$T/ours.txt" SNP)" -v b="$(f1 "$T/peer.txt" SNP)" 'BEGIN { exit !(a >= b - 0.001) }' ||
  fail "SNP F1 $(f1 "$T/ours.txt" SNP) below bcftools' $(f1 "$T/peer.txt" SNP) - 0.001"
clean "$T/easy.vcf.gz"
grep -qP '^#CHROM.*FORMAT\tSAMPLE1$' <(zcat "$T/easy.vcf.gz") || fail "sample column"

# The same records for one thread and for many small shards.
run_driver "$DRIVER" -r "$REF" -i "$E/sample.bam" -t 1 --progress 0 --algo Genotyper "$T/one.vcf.gz"
expect_rc 0
run_driver "$DRIVER" -r "$REF" -i "$E/sample.bam" -t 8 --shard_param 5000 --progress 0 --algo Genotyper "$T/many.vcf.gz"
expect_rc 0
expect_eq "$(body "$T/one.vcf.gz" | md5sum)" "$(body "$T/easy.vcf.gz" | md5sum)" "-t 1 against -t 8"
expect_eq "$(body "$T/many.vcf.gz" | md5sum)" "$(body "$T/easy.vcf.gz" | md5sum)" "--shard_param 5000"

# Two samples over one reference (the second renamed), each against its own
# truth.
samtools addreplacerg -m overwrite_all -r '@RG\tID:e\tSM:EASY' -o "$T/e.bam" "$E/sample.bam"
samtools addreplacerg -m overwrite_all -r '@RG\tID:h\tSM:HARD' -o "$T/h.bam" "$H/sample.bam"
samtools merge -f "$T/two.bam" "$T/e.bam" "$T/h.bam" && samtools index "$T/two.bam"
run_driver "$DRIVER" -r "$REF" -i "$T/two.bam" -t 8 --progress 0 --algo Genotyper "$T/two.vcf.gz"
expect_rc 0
clean "$T/two.vcf.gz"
expect_eq "$(zcat "$T/two.vcf.gz" | grep '^#CHROM' | cut -f10-)" "$(printf 'EASY\tHARD')" "sample columns"
for s in EASY:easy1:0.995 HARD:hard1:0.98; do
  IFS=: read -r sm d min <<<"$s"
  bcftools view -s "$sm" -c1 "$T/two.vcf.gz" -Oz -o "$T/$sm.vcf.gz" 2>/dev/null
  $PY "$SCORE" "$REF" "$DATASETS/$d/truth.vcf.gz" "$T/$sm.vcf.gz" > "$T/$sm.txt"
  cat "$T/$sm.txt"
  awk -v a="$(f1 "$T/$sm.txt" SNP)" -v g="$(gtc "$T/$sm.txt" SNP)" -v m="$min" 'BEGIN { exit !(a >= m && g >= 0.99) }' ||
    fail "$sm: SNP F1 $(f1 "$T/$sm.txt" SNP), GT $(gtc "$T/$sm.txt" SNP)"
done

# Other ploidies: GT of P alleles and C(P + n - 1, P) PLs for n alleles.
for p in 1 3; do
  run_driver "$DRIVER" -r "$REF" -i "$E/sample.bam" -t 8 --interval chrA:1-300000 --progress 0 \
    --algo Genotyper --ploidy $p "$T/p$p.vcf.gz"
  expect_rc 0
  clean "$T/p$p.vcf.gz"
  n=$(bcftools query -f '%ALT\t[%GT]\t[%PL]\n' "$T/p$p.vcf.gz" | awk -F'\t' -v P=$p '
    function choose(n, k,  c, i) { c = 1; for (i = 1; i <= k; i++) c = c * (n - k + i) / i; return c }
    { a = split($1, alts, ","); n = a + 1; g = split($2, x, "/"); c = split($3, y, ",")
      if (g != P || c != choose(P + n - 1, P)) { print "bad: " $0; bad++ } ; good++ }
    END { if (bad) exit 1; print good }') || fail "ploidy $p records"
  [ "$n" -gt 100 ] || fail "ploidy $p: only $n records"
done

# Emit modes over a region: all gives one record per non-N position;
# confident keeps every variant record.
R=chrA:100001-103000
run_driver "$DRIVER" -r "$REF" -i "$E/sample.bam" -t 4 --shard_param 700 --interval $R --progress 0 \
  --algo Genotyper --emit_mode all "$T/all.vcf.gz"
expect_rc 0
clean "$T/all.vcf.gz"
nonN=$(samtools faidx "$REF" $R | grep -v '>' | tr -d '\nNn' | wc -c)
expect_eq "$(zcat "$T/all.vcf.gz" | grep -v '^#' | cut -f2 | sort -u | wc -l)" "$nonN" "positions in emit mode all"
expect_eq "$(zcat "$T/all.vcf.gz" | grep -vc '^#')" "$nonN" "records in emit mode all"
grep -q '^##FILTER=<ID=LowQual' <(zcat "$T/all.vcf.gz") || fail "LowQual not declared in mode all"
run_driver "$DRIVER" -r "$REF" -i "$E/sample.bam" -t 4 --interval $R --progress 0 \
  --algo Genotyper --emit_mode CONFIDENT "$T/conf.vcf.gz"
expect_rc 0
clean "$T/conf.vcf.gz"
variants=$(bcftools view -H -r $R "$T/easy.vcf.gz" | cut -f2,5 | sort)
[ -n "$variants" ] || fail "no variant in $R"
expect_eq "$(comm -23 <(echo "$variants") <(zcat "$T/conf.vcf.gz" | grep -v '^#' | cut -f2,5 | sort) | wc -l)" 0 \
  "variant records missing in emit mode confident"
[ "$(zcat "$T/conf.vcf.gz" | grep -vc '^#')" -gt "$(echo "$variants" | wc -l)" ] || fail "no confident reference records"

# Quality-0 bases (rows of -infinity) still give a valid VCF.
run_driver "$DRIVER" -r "$REF" -i "$E/sample.bam" -t 8 --interval chrA:1-200000 --progress 0 \
  --algo Genotyper --min_base_qual 0 --ploidy 1 "$T/q0.vcf.gz"
expect_rc 0
clean "$T/q0.vcf.gz"
