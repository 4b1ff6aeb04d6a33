# Genotyper indels and given alleles: indel accuracy beside bcftools and
# freebayes on the same sample, the given truth genotyped line by line, the
# same output whatever the threads and shards, and the given file's errors.
# dataset: easy1
source "$E2E_LIB"
source "$(dirname "$0")/vcall_lib.bash"
set -e
on_easy1
SCORE=$BENCH_DIR/vcfcmp.py

# Indel accuracy, beside the peers (reported; ours must stay close).
run_driver "$DRIVER" -r "$REF" -i "$E/sample.bam" -t 8 --progress 0 --algo Genotyper --var_type both "$T/both.vcf.gz"
expect_rc 0
clean "$T/both.vcf.gz"
bcftools mpileup -f "$REF" "$E/sample.bam" 2>/dev/null | bcftools call -mv -Oz -o "$T/bcf.vcf.gz" 2>/dev/null
freebayes -f "$REF" "$E/sample.bam" > "$T/fb.vcf" 2>/dev/null
for c in both:Genotyper bcf:bcftools; do
  $PY "$SCORE" "$REF" "$E/truth.vcf.gz" "$T/${c%%:*}.vcf.gz" | sed "s/^/${c#*:}\t/"
done | tee "$T/scores.txt"
$PY "$SCORE" "$REF" "$E/truth.vcf.gz" "$T/fb.vcf" | sed 's/^/freebayes\t/'
ours=$(awk '$1 == "Genotyper" && $2 == "INDEL" { for (i = 1; i < NF; i++) if ($i == "F1") print $(i + 1) }' "$T/scores.txt")
awk -v a="$ours" 'BEGIN { exit !(a >= 0.9) }' || fail "indel F1 $ours"
snp=$(awk '$1 == "Genotyper" && $2 == "SNP" { for (i = 1; i < NF; i++) if ($i == "F1") print $(i + 1) }' "$T/scores.txt")
awk -v a="$snp" 'BEGIN { exit !(a >= 0.995) }' || fail "SNP F1 with indels $snp"

# The truth, given: one record per line at its CHROM, POS, REF and ALT;
# lines filtered LowQual and MNPs give none. A line whose common prefix
# moves it over a shard's end (REF ACGT, ALT ACGA: an SNP 3 bases on) comes
# out in its place.
zcat "$E/truth.vcf.gz" | grep '^#' > "$T/given.vcf"
ref4=$(samtools faidx "$REF" chrA:332-335 | tail -1)
alt4=${ref4:0:3}$(echo "${ref4:3:1}" | tr ACGT CATG)
{
  printf 'chrA\t332\t.\t%s\t%s\t50\tPASS\t.\tGT\t0|1\n' "$ref4" "$alt4"
  zcat "$E/truth.vcf.gz" | grep -v '^#'
  zcat "$E/truth.vcf.gz" | grep -v '^#' | awk -F'\t' -v OFS='\t' 'NR % 50 == 7 && length($4) == 1 && length($5) == 1 { $2 = $2 + 3; $4 = "X"; $7 = "LowQual"; print }'
  printf 'chrA\t%d\t.\tACG\tTTT\t50\tPASS\t.\tGT\t0|1\n' 250000
} | sort -k1,1 -k2,2n | awk -F'\t' -v OFS='\t' '$4 == "X" { $4 = "N" } { print }' >> "$T/given.vcf"
bgzip -c "$T/given.vcf" > "$T/given.vcf.gz" && tabix -p vcf "$T/given.vcf.gz"
run_driver "$DRIVER" -r "$REF" -i "$E/sample.bam" -t 8 --progress 0 --algo Genotyper --var_type both \
  --given "$T/given.vcf.gz" --emit_mode all "$T/g8.vcf.gz"
expect_rc 0
clean "$T/g8.vcf.gz"
{ printf 'chrA 335 %s %s\n' "${ref4:3:1}" "${alt4:3:1}"; bcftools query -f '%CHROM %POS %REF %ALT\n' "$E/truth.vcf.gz"; } |
  sort -k1,1 -k2,2n > "$T/want.txt"
bcftools query -f '%CHROM %POS %REF %ALT\n' "$T/g8.vcf.gz" > "$T/got.txt"
diff "$T/want.txt" "$T/got.txt" > "$T/given.diff" || { head "$T/given.diff"; fail "records of the given truth"; }
run_driver "$DRIVER" -r "$REF" -i "$E/sample.bam" -t 1 --progress 0 --algo Genotyper --var_type both \
  --given "$T/given.vcf.gz" --emit_mode all "$T/g1.vcf.gz"
expect_rc 0
run_driver "$DRIVER" -r "$REF" -i "$E/sample.bam" -t 8 --shard_param 333 --progress 0 --algo Genotyper --var_type both \
  --given "$T/given.vcf.gz" --emit_mode all "$T/g333.vcf.gz"
expect_rc 0
expect_eq "$(body "$T/g1.vcf.gz" | md5sum)" "$(body "$T/g8.vcf.gz" | md5sum)" "given: -t 1 against -t 8"
expect_eq "$(body "$T/g333.vcf.gz" | md5sum)" "$(body "$T/g8.vcf.gz" | md5sum)" "given: --shard_param 333"
# Most truth genotypes are found.
good=$(bcftools query -f '[%GT]\n' "$T/g8.vcf.gz" | grep -c '^0/1$\|^1/1$')
[ "$good" -gt 1000 ] || fail "only $good given sites called"
# The same file in lower case (VCF bases are case-insensitive) gives the same
# records: its alleles were compared byte by byte with the upper-case reads
# and reference, so SNPs lost their ALT depth and indels their support.
awk -F'\t' -v OFS='\t' '/^#/ { print; next } { $4 = tolower($4); $5 = tolower($5); print }' "$T/given.vcf" |
  bgzip -c >"$T/lower.vcf.gz" && tabix -p vcf "$T/lower.vcf.gz"
for f in given lower; do
  run_driver "$DRIVER" -r "$REF" -i "$E/sample.bam" -t 4 --interval chrA:1-200000 --progress 0 --algo Genotyper \
    --var_type both --given "$T/$f.vcf.gz" "$T/case_$f.vcf.gz"
  expect_rc 0
done
expect_eq "$(body "$T/case_lower.vcf.gz" | md5sum)" "$(body "$T/case_given.vcf.gz" | md5sum)" "given alleles in lower case"

# Given-file errors, status 1 before anything is written.
sed 's/length=600000/length=600001/' "$T/given.vcf" | bgzip -c > "$T/bad.vcf.gz" && tabix -p vcf "$T/bad.vcf.gz"
run_driver "$DRIVER" -r "$REF" -i "$E/sample.bam" --algo Genotyper --given "$T/bad.vcf.gz" "$T/o.vcf"
expect_rc 1
expect_err "Genotyper: contigs in vcf $T/bad.vcf.gz are not compatible with the reference"
run_driver "$DRIVER" -r "$REF" -i "$E/sample.bam" --algo Genotyper --given "$T/none.vcf.gz" "$T/o.vcf"
expect_rc 1
expect_err "Failed to open vcf file $T/none.vcf.gz"
cp "$T/given.vcf.gz" "$T/noindex.vcf.gz"
run_driver "$DRIVER" -r "$REF" -i "$E/sample.bam" --algo Genotyper --given "$T/noindex.vcf.gz" "$T/o.vcf"
expect_rc 1
expect_err "Failed to load index for $T/noindex.vcf.gz"
[ ! -e "$T/o.vcf" ] || fail "output left behind"

# Overlapping deletions across a shard edge: the part after the edge keeps
# its calls inside the deletion that the part before it ends with, as one
# shard gives them (bcftools finds both deletions), in every emit mode.
mkdir -p "$T/ov"
$PY "$(dirname "$0")/genotyper_overlap.py" "$T/ov"
samtools index "$T/ov/reads.bam" && samtools faidx "$T/ov/ref.fa"
bcftools mpileup -B -f "$T/ov/ref.fa" "$T/ov/reads.bam" 2>/dev/null | bcftools call -mv 2>/dev/null |
  bcftools query -f '%POS\n' | tr '\n' ' ' | grep -q '^500 503 $' || fail "bcftools does not see both deletions"
for mode in variant all; do
  run_driver "$DRIVER" -r "$T/ov/ref.fa" -i "$T/ov/reads.bam" -t 1 --progress 0 --algo Genotyper --var_type both \
    --emit_mode $mode "$T/ov/one.vcf.gz"
  expect_rc 0
  bcftools query -i 'ALT!="."' -f '%POS:%REF:%ALT\n' "$T/ov/one.vcf.gz" | grep -q '^503:GAACCA:G$' ||
    fail "$mode: no call at 503 in one shard"
  for sp in 500 501 502; do
    run_driver "$DRIVER" -r "$T/ov/ref.fa" -i "$T/ov/reads.bam" -t 3 --shard_param $sp --progress 0 --algo Genotyper \
      --var_type both --emit_mode $mode "$T/ov/s$sp.vcf.gz"
    expect_rc 0
    expect_eq "$(body "$T/ov/s$sp.vcf.gz" | md5sum)" "$(body "$T/ov/one.vcf.gz" | md5sum)" "$mode: --shard_param $sp"
  done
done

# A given ALT that repeats REF or an earlier ALT names no allele of its own:
# each allele appears once in the record, which bcftools norm accepts.
REF=$T/ov/ref.fa
{ printf '##fileformat=VCFv4.2\n##contig=<ID=m,length=2000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n'
  printf 'm\t500\t.\tAATGAACCAAG\tA,AATGAACCAAG\t.\t.\t.\n'
  printf 'm\t503\t.\tGAACCA\tG,g\t.\t.\t.\n'
  printf 'm\t600\t.\t%s\t%s\t.\t.\t.\n' "$(samtools faidx "$REF" m:600-600 | tail -1)" "$(samtools faidx "$REF" m:600-600 | tail -1)"
} | bgzip -c >"$T/ov/rep.vcf.gz" && tabix -p vcf "$T/ov/rep.vcf.gz"
for mode in variant all; do
  run_driver "$DRIVER" -r "$REF" -i "$T/ov/reads.bam" -t 2 --progress 0 --algo Genotyper --var_type both \
    --given "$T/ov/rep.vcf.gz" --emit_mode $mode "$T/ov/rep_$mode.vcf.gz"
  expect_rc 0
  clean "$T/ov/rep_$mode.vcf.gz"
done
expect_eq "$(bcftools query -f '%POS:%ALT ' "$T/ov/rep_variant.vcf.gz")" "500:A 503:G " "alleles of repeated given ALTs"
expect_eq "$(bcftools query -f '%POS:%ALT ' "$T/ov/rep_all.vcf.gz")" "500:A 503:G 600:. " "alleles of repeated given ALTs, mode all"
