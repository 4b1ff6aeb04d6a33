# Haplotyper germline calls on a realistic hard sample: accuracy against the
# truth set (floors), files that bcftools and tabix read cleanly, dbSNP IDs,
# the same records whatever the threads, queue and chunk sizes, shard sizes
# that only change calls near shard edges, partial outputs merged, emit
# modes, ploidies and annotation choices.
# dataset: hard1
source "$E2E_LIB"
set -e
D=$DATASETS/hard1
HERE=$(dirname "$0")
PY=/usr/bin/python3
LIB=$HERE/haplotyper_lib.py
REF=$D/ref.fa
RUN=(-r "$REF" -i "$D/sample.bam" --progress 0)

body() { bcftools view -H "$1"; }
clean() {
  bcftools view "$1" 2>"$T/bcf.err" >/dev/null || { cat "$T/bcf.err"; fail "bcftools view $1"; }
  [ ! -s "$T/bcf.err" ] || { cat "$T/bcf.err"; fail "bcftools view complains about $1"; }
  bcftools norm -c e -f "$REF" "$1" -o /dev/null 2>"$T/norm.err" || { cat "$T/norm.err"; fail "bcftools norm $1"; }
  grep -v '^Lines' "$T/norm.err" | grep . && fail "bcftools norm complains about $1"
  return 0
}

# Accuracy: the CI floors on the 1 Mb hard sample.
run_driver "$DRIVER" "${RUN[@]}" -t 8 --algo Haplotyper "$T/out.vcf.gz"
expect_rc 0
$PY "$BENCH_DIR/vcfcmp.py" "$REF" "$D/truth.vcf.gz" "$T/out.vcf.gz" | tee "$T/score"
snp=$($PY "$LIB" f1 "$T/score" SNP)
indel=$($PY "$LIB" f1 "$T/score" INDEL)
awk -v s="$snp" -v i="$indel" 'BEGIN { exit !(s >= 0.99 && i >= 0.97) }' || fail "F1 SNP $snp INDEL $indel below 0.99 / 0.97"
clean "$T/out.vcf.gz"
$PY "$LIB" order "$T/out.vcf.gz" || fail "record order"
grep -q '^##BrevantoCommandLine.Haplotyper=<ID=Haplotyper,Version="brevanto-genomics-201611"' <(zcat "$T/out.vcf.gz") ||
  fail "command-line header line"
# tabix answers as with an index it builds itself.
cp "$T/out.vcf.gz" "$T/copy.vcf.gz" && tabix -p vcf "$T/copy.vcf.gz"
for r in chrA:1-1000 chrA:100000-250000 chrA:599000-600000 chrB:1-400000 chrB:123456-123457; do
  expect_eq "$(tabix "$T/out.vcf.gz" "$r" | md5sum)" "$(tabix "$T/copy.vcf.gz" "$r" | md5sum)" "tabix $r"
done

# dbSNP made from the truth: calls of a truth allele get its ID and DB.
bcftools annotate --set-id '%CHROM\_%POS' -Oz -o "$T/dbsnp.vcf.gz" "$D/truth.vcf.gz"
tabix -p vcf "$T/dbsnp.vcf.gz"
run_driver "$DRIVER" "${RUN[@]}" -t 8 --algo Haplotyper -d "$T/dbsnp.vcf.gz" "$T/db.vcf.gz"
expect_rc 0
bcftools query -f '%CHROM\t%POS\t%REF\t%ALT\n' "$D/truth.vcf.gz" | sort >"$T/truth.keys"
bcftools query -f '%CHROM\t%POS\t%REF\t%ALT\t%ID\t%INFO/DB\n' "$T/db.vcf.gz" | sort >"$T/db.keys"
join -t $'\t' <(awk -F'\t' '{ print $1":"$2":"$3":"$4 }' "$T/truth.keys" | sort) \
  <(awk -F'\t' '{ print $1":"$2":"$3":"$4"\t"$5"\t"$6 }' "$T/db.keys" | sort) >"$T/known"
[ "$(wc -l <"$T/known")" -gt 1000 ] || fail "too few calls match the truth: $(wc -l <"$T/known")"
awk -F'\t' '{ split($1, k, ":"); if ($2 != k[1] "_" k[2] || $3 != 1) { print; exit 1 } }' "$T/known" || fail "a known call lacks ID or DB"
awk -F'\t' '$5 != "." { n++ } END { print n + 0 }' "$T/db.keys" >"$T/nid"
expect_eq "$(cat "$T/nid")" "$(wc -l <"$T/known")" "records with an ID"

# The same records for any thread count, queue length, chunk size, and
# with debug output on.
body "$T/out.vcf.gz" >"$T/ref.body"
for opts in "-t 1 --algo Haplotyper" "-t 8 --algo Haplotyper --assemble_qlen 0" \
  "-t 8 --algo Haplotyper --phmm_chunk_size 0" "-t 3 --algo Haplotyper --phmm_chunk_size 64"; do
  run_driver "$DRIVER" "${RUN[@]}" $opts "$T/same.vcf.gz"
  expect_rc 0
  expect_eq "$(body "$T/same.vcf.gz" | md5sum)" "$(md5sum <"$T/ref.body")" "records with $opts"
done
dbgloc='chrA:200000-210000#1' run_driver "$DRIVER" "${RUN[@]}" -t 8 --algo Haplotyper "$T/dbg.vcf.gz"
expect_rc 0
expect_eq "$(body "$T/dbg.vcf.gz" | md5sum)" "$(md5sum <"$T/ref.body")" "records with dbgloc"
grep -qE '^@chrA:20[0-9]{4}-[0-9]+ chrA:' "$T/err" || fail "dbgloc prints no region"
grep -E '^@chr' "$T/err" | grep -vqE '^@chrA:(19|20|21)' && fail "dbgloc prints a region outside its locus"

# Other shard sizes: sorted, no duplicate, calls equal away from shard edges.
run_driver "$DRIVER" "${RUN[@]}" -t 8 --shard_param 100000/700 --algo Haplotyper "$T/shards.vcf.gz"
expect_rc 0
$PY "$LIB" order "$T/shards.vcf.gz" || fail "record order with 100 kb shards"
$PY "$LIB" edges "$T/out.vcf.gz" "$T/shards.vcf.gz" 100000 || fail "calls differ away from shard edges"

# Partial outputs of two runs joined by --merge: one header, indexed.
run_driver "$DRIVER" "${RUN[@]}" -t 4 --shard chrA:1-300000 --algo Haplotyper "$T/p1.vcf.gz"
expect_rc 0
run_driver "$DRIVER" "${RUN[@]}" -t 4 --shard chrA:300001-600000,chrB:1-400000 --algo Haplotyper "$T/p2.vcf.gz"
expect_rc 0
run_driver "$DRIVER" --progress 0 --algo Haplotyper --merge "$T/merged.vcf.gz" "$T/p1.vcf.gz" "$T/p2.vcf.gz"
expect_rc 0
expect_eq "$(zcat "$T/merged.vcf.gz" | grep -c '^#CHROM')" 1 "header lines of the merge"
expect_eq "$(tabix -l "$T/merged.vcf.gz" | tr '\n' ' ')" "chrA chrB " "tabix -l of the merge"
clean "$T/merged.vcf.gz"
$PY "$LIB" edges "$T/out.vcf.gz" "$T/merged.vcf.gz" 300000 || fail "merged calls differ away from the part edge"

# emit_mode all: sites without a passing ALT become reference records.
run_driver "$DRIVER" "${RUN[@]}" -t 8 --algo Haplotyper --emit_mode all "$T/all.vcf.gz"
expect_rc 0
clean "$T/all.vcf.gz"
bcftools view -H -i 'ALT="."' "$T/all.vcf.gz" | head -1 | grep -q . || fail "no reference record in emit mode all"
bcftools view -H -i 'QUAL<30 && FILTER!="LowQual"' "$T/all.vcf.gz" | grep -q . && fail "a record below call_conf without LowQual"
[ "$(bcftools view -H -i 'ALT!="." && QUAL>=30' "$T/all.vcf.gz" | wc -l)" -ge "$(body "$T/out.vcf.gz" | wc -l)" ] ||
  fail "emit mode all lost calls"

# Ploidies 1 and 3: genotypes of that size.
for p in 1 3; do
  run_driver "$DRIVER" "${RUN[@]}" -t 8 --interval chrA:1-200000 --algo Haplotyper --ploidy $p "$T/p$p.vcf.gz"
  expect_rc 0
  [ "$(body "$T/p$p.vcf.gz" | wc -l)" -gt 100 ] || fail "ploidy $p: too few calls"
  $PY "$LIB" ploidy "$T/p$p.vcf.gz" $p || fail "ploidy $p genotypes"
  clean "$T/p$p.vcf.gz"
done

# Annotations as asked.
run_driver "$DRIVER" "${RUN[@]}" -t 8 --interval chrA:1-100000 --algo Haplotyper --annotation none,DP "$T/dp.vcf.gz"
expect_rc 0
expect_eq "$(zcat "$T/dp.vcf.gz" | grep '^##INFO' | cut -d, -f1 | tr '\n' ' ')" "##INFO=<ID=DP " "INFO lines with none,DP"
body "$T/dp.vcf.gz" | cut -f8 | grep -vE '^(DP=[0-9]+|\.)$' | grep -q . && fail "INFO other than DP"
run_driver "$DRIVER" "${RUN[@]}" -t 8 --interval chrA:1-100000 --algo Haplotyper --annotation '!FS' "$T/nofs.vcf.gz"
expect_rc 0
zcat "$T/nofs.vcf.gz" | grep -q '^##INFO=<ID=FS,' && fail "FS declared with !FS"
zcat "$T/nofs.vcf.gz" | grep -q '^##INFO=<ID=MQ0,' && fail "MQ0 declared"
echo "haplotyper calls: SNP F1 $snp, INDEL F1 $indel"
