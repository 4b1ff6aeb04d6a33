# GVCFtyper on a small hand-made cohort (gvcftyper_fixture.py): merged
# alleles and genotypes at the tricky sites, files bcftools reads and checks
# cleanly, AC/AN/AF as bcftools recomputes them, emit modes, the same records
# for any thread count and shard size and for shard runs joined by --merge,
# repeated samples, the input list on standard input.
source "$E2E_LIB"
source "$(dirname "$0")/gvcftyper_lib.bash"
set -e
HERE=$(dirname "$0")
/usr/bin/python3 "$HERE/gvcftyper_fixture.py" "$T" >"$T/xy"
read -r X Y <"$T/xy"
REF=$T/ref.fa
for f in a b c; do
  bgzip -c "$T/$f.g.vcf" >"$T/$f.g.vcf.gz"
  tabix -p vcf "$T/$f.g.vcf.gz"
done
IN=("$T/a.g.vcf.gz" "$T/b.g.vcf.gz" "$T/c.g.vcf.gz")
body() { bcftools view -H "$1"; }
# Records starting in the region (not those merely overlapping it).
q() { bcftools view --regions-overlap 0 -r "$3" "$1" | bcftools query -f "$2"; }

run_driver "$DRIVER" -r "$REF" -t 1 --algo GVCFtyper "$T/j.vcf.gz" "${IN[@]}"
expect_rc 0
[ -s "$T/j.vcf.gz.tbi" ] || fail "no index"
expect_eq "$(bcftools query -l "$T/j.vcf.gz" | tr '\n' ' ')" "S1 S2 S3 " "samples"

# c:100: one REF of 3 bases, S1/S3's SNP written against it, S2's deletion.
R3=$(samtools faidx "$REF" c:100-102 | tail -1)
expect_eq "$(q "$T/j.vcf.gz" '%REF %ALT [%GT ]' c:100)" "$R3 $X${R3:1},${R3:0:1} 1/1 0/2 0/1 " "c:100"
# c:201: S2's SNP inside S1's deletion, which S1 takes as "*".
expect_eq "$(q "$T/j.vcf.gz" '%ALT [%GT ]' c:201)" "$Y,* 0/2 0/1 0/0 " "c:201"
# c:300: a phased GT is read as diploid; d:61: S3 has no line on d.
expect_eq "$(q "$T/j.vcf.gz" '[%GT ]' c:300)" "0/1 0/0 0/0 " "c:300"
expect_eq "$(q "$T/j.vcf.gz" '[%GT ]' d:61)" "0/0 1/1 ./. " "d:61"
# INFO DP: each input's INFO DP, or its sample's MIN_DP in a block (18 + 20 +
# 16); the rank sum is the median over the inputs that carry it.
expect_eq "$(q "$T/j.vcf.gz" '%DP %BaseQRankSum' c:100)" "56 1.5" "c:100 INFO"
expect_eq "$(q "$T/j.vcf.gz" '[%AD ]' c:100)" "0,20,0 11,0,9 8,8,0 " "c:100 AD"
# Values that strtod reads but that are no numbers ("nan", "inf") carry no
# value: they reached the output, and a NaN left the median's sort unordered.
sed '/^c\t100\t/s/DP=20;RAW_MQ/DP=20;BaseQRankSum=nan;RAW_MQ/' "$T/b.g.vcf" | bgzip >"$T/bn.g.vcf.gz"
sed '/^c\t100\t/s/DP=16;/DP=16;BaseQRankSum=inf;/' "$T/c.g.vcf" | bgzip >"$T/cn.g.vcf.gz"
tabix -p vcf "$T/bn.g.vcf.gz" && tabix -p vcf "$T/cn.g.vcf.gz"
run_driver "$DRIVER" -r "$REF" -t 1 --algo GVCFtyper "$T/n.vcf.gz" "$T/a.g.vcf.gz" "$T/bn.g.vcf.gz" "$T/cn.g.vcf.gz"
expect_rc 0
expect_eq "$(body "$T/n.vcf.gz" | md5sum)" "$(body "$T/j.vcf.gz" | md5sum)" "records with non-numeric rank sums"
expect_eq "$(body "$T/j.vcf.gz" | cut -f1,2 | tr '\t\n' ': ')" "c:100 c:200 c:201 c:300 d:61 " "variant sites"
# The unobserved allele spelled "<*>" (as bcftools writes it) in every line,
# or in one input only: the same records. It was taken for an unknown
# allele: reference blocks lost their samples (./.) and variant lines their
# <NON_REF> likelihoods (GT 0/2 at c:100 over PLs that favour 1/1).
for f in a b c; do sed 's/<NON_REF>/<*>/g' "$T/$f.g.vcf" | bgzip >"$T/star_$f.g.vcf.gz" && tabix -p vcf "$T/star_$f.g.vcf.gz"; done
for set in "star_a star_b star_c" "a star_b c"; do
  args=()
  for f in $set; do args+=("$T/$f.g.vcf.gz"); done
  run_driver "$DRIVER" -r "$REF" -t 2 --algo GVCFtyper "$T/star.vcf.gz" "${args[@]}"
  expect_rc 0
  expect_eq "$(body "$T/star.vcf.gz" | md5sum)" "$(body "$T/j.vcf.gz" | md5sum)" "records with <*> in $set"
done
zcat "$T/j.vcf.gz" | grep -qE '^##(GVCFBlock|ALT=<ID=NON_REF|INFO=<ID=END,|FILTER=<ID=LowQual)' && fail "gVCF header lines left"


# Clean for bcftools; AC, AN and AF as bcftools recomputes them.
check_bcftools_clean "$T/j.vcf.gz" "$REF"

# dbSNP IDs (same REF, a shared ALT) and an interval.
R3=$(samtools faidx "$REF" c:200-202 | tail -1)
printf '##fileformat=VCFv4.2\n##contig=<ID=c,length=400>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nc\t200\trs42\t%s\t%s\t.\t.\t.\nc\t300\trs43\tA\tAC\t.\t.\t.\n' \
  "$R3" "${R3:0:1}" | bgzip >"$T/db.vcf.gz"
tabix -p vcf "$T/db.vcf.gz"
run_driver "$DRIVER" -r "$REF" -t 4 --algo GVCFtyper -d "$T/db.vcf.gz" "$T/db.out.vcf.gz" "${IN[@]}"
expect_rc 0
expect_eq "$(bcftools query -f '%POS:%ID:%DB ' "$T/db.out.vcf.gz")" "100:.:. 200:rs42:1 201:.:. 300:.:. 61:.:. " "dbSNP IDs"
run_driver "$DRIVER" -r "$REF" -t 4 --interval c:150-250 --algo GVCFtyper "$T/iv.vcf.gz" "${IN[@]}"
expect_rc 0
expect_eq "$(bcftools query -f '%POS ' "$T/iv.vcf.gz")" "200 201 " "records of an interval"

# The same records whatever the threads and shard sizes (c:200's deletion
# crosses the edge at 201 with 200-base shards).
for p in 200/20 50/7 13/13 1000/1000; do
  run_driver "$DRIVER" -r "$REF" -t 8 --shard_param "$p" --algo GVCFtyper -v "$T/a.g.vcf.gz" -v "$T/b.g.vcf.gz" \
    "$T/s.vcf.gz" "$T/c.g.vcf.gz"
  expect_rc 0
  expect_eq "$(body "$T/s.vcf.gz" | md5sum)" "$(body "$T/j.vcf.gz" | md5sum)" "records with --shard_param $p"
done
run_driver "$DRIVER" -r "$REF" -t 4 --shard_param 100/10 --shard c:1-200 --algo GVCFtyper "$T/p1.vcf.gz" "${IN[@]}"
expect_rc 0
run_driver "$DRIVER" -r "$REF" -t 4 --shard_param 100/10 --shard c:201-400,d:1-120 --algo GVCFtyper "$T/p2.vcf.gz" "${IN[@]}"
expect_rc 0
run_driver "$DRIVER" --algo GVCFtyper --merge "$T/m.vcf.gz" "$T/p1.vcf.gz" "$T/p2.vcf.gz"
expect_rc 0
expect_eq "$(body "$T/m.vcf.gz" | md5sum)" "$(body "$T/j.vcf.gz" | md5sum)" "shard runs joined by --merge"

# Emit modes: all writes every covered position once, but for c:102 and
# c:202, inside a deletion whose only passing allele there is "*"; a
# position where every sample has all-zero PLs is written without QUAL or
# genotypes in the all mode and left out in the confident mode.
run_driver "$DRIVER" -r "$REF" -t 4 --shard_param 60/9 --algo GVCFtyper --emit_mode all "$T/all.vcf.gz" "${IN[@]}"
expect_rc 0
expect_eq "$(body "$T/all.vcf.gz" | cut -f1,2 | uniq | wc -l)" 518 "positions in the all mode"
expect_eq "$(q "$T/all.vcf.gz" '%POS\n' c:102,c:202 | wc -l)" 0 "positions with only a passing *"
expect_eq "$(q "$T/all.vcf.gz" '%QUAL %ALT [%GT ]' d:5)" ". . ./. ./. ./. " "all-zero site in the all mode"
zcat "$T/all.vcf.gz" | grep -q '^##FILTER=<ID=LowQual' || fail "no LowQual line in the all mode"
run_driver "$DRIVER" -r "$REF" -t 4 --algo GVCFtyper --emit_mode CONFIDENT "$T/conf.vcf.gz" "${IN[@]}"
expect_rc 0
expect_eq "$(q "$T/conf.vcf.gz" '%POS\n' d:1-20 | wc -l)" 0 "all-zero sites in the confident mode"
expect_eq "$(q "$T/conf.vcf.gz" '%POS %ALT [%GT ]' c:50)" "50 . 0/0 0/0 0/0 " "reference site in the confident mode"

# The same sample twice: dropped with a warning, or renamed with
# --uniquify_samples; a repeated path is said once.
run_driver "$DRIVER" -r "$REF" --algo GVCFtyper "$T/d.vcf.gz" "$T/a.g.vcf.gz" "$T/b.g.vcf.gz" "$T/a.g.vcf.gz" "$T/a.g.vcf.gz"
expect_rc 0
expect_eq "$(grep -c 'specified more than once' "$T/err")" 1 "warnings for a repeated path"
expect_err "Warning: GVCFtyper: input file $T/a.g.vcf.gz specified more than once"
expect_err "Warning: GVCFtyper: sample S1 of input file $T/a.g.vcf.gz is already in the output"
expect_eq "$(bcftools query -l "$T/d.vcf.gz" | tr '\n' ' ')" "S1 S2 " "samples without --uniquify_samples"
run_driver "$DRIVER" -r "$REF" --algo GVCFtyper --uniquify_samples "$T/u.vcf.gz" "$T/a.g.vcf.gz" "$T/b.g.vcf.gz" \
  "$T/a.g.vcf.gz" "$T/a.g.vcf.gz"
expect_rc 0
expect_eq "$(bcftools query -l "$T/u.vcf.gz" | tr '\n' ' ')" "S1 S2 S1:1 S1:2 " "samples with --uniquify_samples"
expect_eq "$(q "$T/u.vcf.gz" '[%GT ]' c:100)" "1/1 0/2 1/1 1/1 " "renamed samples keep their genotypes"

# Reads in the run, there for another algo of the same pass, name no sample
# of the joint call: its columns and records are those of its gVCF inputs.
# The reads' samples were taken as columns: a new name (S9) gave a column of
# missing genotypes, and a name of an input (S1) took that input's away.
{ printf '@HD\tVN:1.6\tSO:coordinate\n'; awk '{ printf "@SQ\tSN:%s\tLN:%s\n", $1, $2 }' "$REF.fai"; } >"$T/r.sam"
printf '@RG\tID:r1\tSM:S9\n@RG\tID:r2\tSM:S1\n' >>"$T/r.sam"
seq=$(samtools faidx "$REF" c:11-30 | tail -1)
printf 'q%s\t0\tc\t11\t60\t20M\t*\t0\t0\t%s\tIIIIIIIIIIIIIIIIIIII\tRG:Z:r%s\n' 1 "$seq" 1 2 "$seq" 2 >>"$T/r.sam"
samtools view -b -o "$T/r.bam" "$T/r.sam" && samtools index "$T/r.bam"
run_driver "$DRIVER" -r "$REF" -i "$T/r.bam" -t 2 --algo GVCFtyper "$T/wr.vcf.gz" "${IN[@]}" --algo ReadWriter "$T/wr.bam"
expect_rc 0
expect_eq "$(bcftools query -l "$T/wr.vcf.gz" | tr '\n' ' ')" "S1 S2 S3 " "samples with reads in the run"
expect_eq "$(body "$T/wr.vcf.gz" | md5sum)" "$(body "$T/j.vcf.gz" | md5sum)" "records with reads in the run"

# The input list on standard input, Windows line ends and all.
printf '%s\r\n' "${IN[@]}" >"$T/list.txt"
"$DRIVER" -r "$REF" --algo GVCFtyper "$T/l.vcf.gz" - <"$T/list.txt" 2>"$T/err" || { cat "$T/err"; fail "list on stdin"; }
expect_eq "$(body "$T/l.vcf.gz" | md5sum)" "$(body "$T/j.vcf.gz" | md5sum)" "inputs read from standard input"
echo OK
