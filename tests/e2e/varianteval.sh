# VariantEvaluator: hand fixtures for the counting rules of each table, the
# counts of bcftools calls on the example sample against bcftools stats,
# isec and query, the same report whatever the threads and shards, and
# clear errors.
source "$E2E_LIB"
set -e
REF=$EXAMPLES_DIR/ref.fa
H='##fileformat=VCFv4.2
##contig=<ID=chrA,length=120000>
##contig=<ID=chrB,length=80000>
##FORMAT=<ID=GT,Number=1,Type=String,Description="g">
##FORMAT=<ID=DP,Number=1,Type=Integer,Description="d">
##FILTER=<ID=q10,Description="q">
##ALT=<ID=DEL,Description="d">'
vcf() {  # vcf NAME [SAMPLES...] < records (blank-separated)
  local name=$1; shift
  { echo "$H"; printf '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO'; [ $# -gt 0 ] && printf '\tFORMAT'
    for s in "$@"; do printf '\t%s' "$s"; done; echo; tr ' ' '\t'; } | bgzip >"$T/$name.vcf.gz"
  tabix -p vcf "$T/$name.vcf.gz"
}
# val REPORT TABLE COMPROD EVALROD NOVELTY COLUMN [ROW]: one printed value.
val() {
  awk -F'\t' -v t="$2" -v c="$3" -v e="$4" -v n="$5" -v col="$6" -v row="${7:-1}" '
    $1 == t && $2 == "CompRod" { for (i = 1; i <= NF; i++) idx[$i] = i; next }
    $1 == t && $2 == c && $3 == e && $5 == n && ++seen == row { print $(idx[col]); exit }' "$1"
}
check() {  # check REPORT TABLE COMPROD EVALROD NOVELTY COLUMN WANT [ROW]
  local got; got=$(val "$1" "$2" "$3" "$4" "$5" "$6" "${8:-1}")
  [ "$got" == "$7" ] || fail "$2 $3/$4/$5 $6${8:+ row $8}: '$got', expected '$7'"
}

vcf eval S1 <<'X'
chrA 100 . A G 50 PASS . GT 0/1
chrA 200 . ACGT A 50 PASS . GT 0/1
chrA 300 . AC G 50 PASS . GT 1/1
chrA 400 . A AAAAAAAAAAAA 50 PASS . GT 0/1
chrA 500 . A G,T 50 PASS . GT 1/2
chrA 600 . C T 50 PASS . GT 0/1
chrA 700 . G A 50 PASS . GT:DP 1/1:9
chrA 800 . A T,<DEL> 50 PASS . GT 0/1
chrA 900 . A C 50 PASS . GT ./.
chrA 1000 . A T 50 PASS . GT 0|1
X
vcf comp <<'X'
chrA 100 . A G . PASS .
chrA 500 . A G . PASS .
chrA 600 . C T . q10 .
chrA 700 . A G . . .
chrA 2000 . T C . . .
X
vcf dbsnp <<'X'
chrA 100 . A G . . .
chrA 300 . AC G . . .
X
run_driver "$DRIVER" -r "$REF" -t 2 --algo VariantEvaluator --eval "$T/eval.vcf.gz" --comp "$T/comp.vcf.gz" \
  --dbsnp "$T/dbsnp.vcf.gz" --known dbsnp "$T/r.txt"
expect_rc 0
R=$T/r.txt
expect_eq "$(head -1 "$R")" "#:GATKReport.v1.1:8" "first line"
expect_eq "$(grep -c '^#:GATKTable:[0-9]' "$R")" 8 "tables"
grep -qxF '#:GATKTable:11:5:%s:%s:%s:%s:%s:%d:%d:%d:%.2f:%d:%.2f:;' "$R" || fail "CompOverlap table line"
# Comparison tracks in name order, comp before dbsnp; Novelty all, known, novel.
expect_eq "$(awk -F'\t' '$1 == "CompOverlap" && $2 != "CompRod" { print $2 "/" $5 }' "$R" | tr '\n' ' ')" \
  "comp/all comp/novel dbsnp/all dbsnp/known dbsnp/novel " "CompOverlap strata"
for c in comp dbsnp; do check "$R" CompOverlap $c eval all nEvalVariants 10; done
check "$R" CompOverlap comp eval all nVariantsAtComp 3          # 100, 500, 700; 600 is filtered
check "$R" CompOverlap comp eval all nConcordant 2              # 100; 700 G>A against A>G; not 500
check "$R" CompOverlap dbsnp eval known nEvalVariants 2
# CountVariants: six SNP records (one multi-allelic), an insertion, a
# deletion, a complex indel (AC>G), a mixed record (T,<DEL>: type 9).
for col in nCalledLoci:10 nVariantLoci:10 nSNPs:6 nInsertions:1 nDeletions:1 nComplex:1 nMixed:1 nSymbolic:0 \
           nNoCalls:1 nHets:7 nHomVar:2 nSingletons:4 nProcessedLoci:200000; do
  check "$R" CountVariants comp eval all "${col%%:*}" "${col#*:}"
done
# IndelLengthHistogram: only ACGT>A (-3) counts: AC>G has another first
# base, the +11 insertion is too long. Twenty rows per stratum.
expect_eq "$(awk -F'\t' '$1 == "IndelLengthHistogram" && $2 == "comp" && $5 == "all"' "$R" | wc -l)" 20 "histogram rows"
check "$R" IndelLengthHistogram comp eval all Length -3 8
check "$R" IndelLengthHistogram comp eval all Freq 1.00 8
check "$R" IndelLengthHistogram comp eval all Freq 0.00 1
check "$R" IndelLengthHistogram comp eval all Length 1 11
# IndelSummary: the +11 insertion is large; AC>G is a 1 bp deletion.
for col in n_SNPs:7 n_singleton_SNPs:4 n_indels:3 n_insertions:1 n_deletions:2 n_large_insertions:1 \
           n_novel_indels:3 n_multiallelic_indel_sites:0; do
  check "$R" IndelSummary comp eval all "${col%%:*}" "${col#*:}"
done
check "$R" IndelSummary dbsnp eval all n_novel_indels 2
check "$R" IndelSummary dbsnp eval known n_indels 1
# MultiallelicSummary: A>G,T against A>G is known in part; one Ti, one Tv.
for col in nSNPs:6 nMultiSNPs:1 nIndels:3 nTi:1 nTv:1 knownSNPsPartial:1 knownSNPsComplete:0; do
  check "$R" MultiallelicSummary comp eval all "${col%%:*}" "${col#*:}"
done
check "$R" MultiallelicSummary dbsnp eval all knownSNPsPartial 0
# TiTv: comparison-only records count in the comp columns.
for col in nTi:3 nTv:2 tiTvRatio:1.50 nTiInComp:5 nTvInComp:0; do
  check "$R" TiTvVariantEvaluator comp eval all "${col%%:*}" "${col#*:}"
done
# ValidationReport: the filtered comp record falls in CompFiltered.
for col in nComp:5 TP:3 FP:0 FN:1 CompFiltered:1 CompPolyEvalNoCall:1 sensitivity:75.00; do
  check "$R" ValidationReport comp eval all "${col%%:*}" "${col#*:}"
done
# VariantSummary: T,<DEL> is no SNP, indel or SV record of its own type.
for col in nSamples:1 nSNPs:6 nIndels:3 nSVs:0 TiTvRatio:1.50 SNPNoveltyRate:33.33 nSNPsPerSample:5 SNPDPPerSample:1.0; do
  check "$R" VariantSummary comp eval all "${col%%:*}" "${col#*:}"
done

# A sites-only file: no genotypes counted, records polymorphic, one sample.
vcf sites <<'X'
chrA 100 . A G 50 PASS .
chrA 200 . ACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACG A 50 PASS .
chrB 10 . C <DEL> 50 PASS .
X
run_driver "$DRIVER" -r "$REF" --algo VariantEvaluator --name calls --eval "$T/sites.vcf.gz" \
  --name calls --comp "$T/comp.vcf.gz" "$T/s.txt"
expect_rc 0
S=$T/s.txt
for col in nHets:0 nNoCalls:0 nSingletons:0 nSNPs:1 nDeletions:1 nSymbolic:1; do
  check "$S" CountVariants calls calls all "${col%%:*}" "${col#*:}"
done
check "$S" ValidationReport calls calls all TP 1
check "$S" VariantSummary calls calls all nSamples 1
check "$S" VariantSummary calls calls all nSNPsPerSample 1
check "$S" VariantSummary calls calls all nSVs 2     # a 58-base deletion and <DEL>

# Evaluation only: one pass with CompRod "none".
run_driver "$DRIVER" -r "$REF" --algo VariantEvaluator --eval "$T/eval.vcf.gz" "$T/e.txt"
expect_rc 0
check "$T/e.txt" CountVariants none eval all nSNPs 6
check "$T/e.txt" CompOverlap none eval novel nEvalVariants 10

# bcftools calls of the example sample against bcftools' own counts, and
# against a comparison set made from them with dropped, changed, filtered
# and added records.
bcftools mpileup -f "$REF" "$EXAMPLES_DIR/sample.bam" 2>/dev/null | bcftools call -mv -Oz -o "$T/calls.vcf.gz" 2>/dev/null
tabix -p vcf "$T/calls.vcf.gz"
zcat "$T/calls.vcf.gz" | awk -F'\t' 'BEGIN { OFS = "\t" }
  /^#CHROM/ { print "##FILTER=<ID=q10,Description=\"q\">" } /^#/ { print; next }
  NR % 3 == 0 { next }
  NR % 5 == 0 && length($4) == 1 && length($5) == 1 { for (i = 1; i <= 4; i++) { b = substr("ACGT", i, 1)
    if (b != $4 && b != $5) { $5 = b; break } } }
  NR % 7 == 0 { $7 = "q10" }
  { print } NR % 11 == 0 { $2 = $2 + 1; $4 = "A"; $5 = "T"; $7 = "PASS"; print }' |
  bcftools sort -Oz -o "$T/perturbed.vcf.gz" 2>/dev/null
tabix -p vcf "$T/perturbed.vcf.gz"
run_driver "$DRIVER" -r "$REF" -t 8 --shard_param 30000/2000 --algo VariantEvaluator --eval "$T/calls.vcf.gz" \
  --comp "$T/perturbed.vcf.gz" "$T/b.txt"
expect_rc 0
B=$T/b.txt
bcftools stats "$T/calls.vcf.gz" >"$T/stats"
sn() { awk -F'\t' -v k="$1" '$1 == "SN" && $3 == k { print $4 }' "$T/stats"; }
check "$B" CountVariants comp eval all nSNPs "$(sn 'number of SNPs:')"
check "$B" CountVariants comp eval all nMNPs "$(sn 'number of MNPs:')"
indels=$(( $(val "$B" CountVariants comp eval all nInsertions) + $(val "$B" CountVariants comp eval all nDeletions) +
           $(val "$B" CountVariants comp eval all nComplex) ))
expect_eq "$indels" "$(sn 'number of indels:')" "indels"
multi=$(( $(val "$B" MultiallelicSummary comp eval all nMultiSNPs) + $(val "$B" MultiallelicSummary comp eval all nMultiIndels) ))
expect_eq "$multi" "$(sn 'number of multiallelic sites:')" "multiallelic sites"
bcftools view -m2 -M2 -v snps "$T/calls.vcf.gz" | bcftools stats - >"$T/bistats"
check "$B" TiTvVariantEvaluator comp eval all nTi "$(awk -F'\t' '$1 == "TSTV" { print $3 }' "$T/bistats")"
check "$B" TiTvVariantEvaluator comp eval all nTv "$(awk -F'\t' '$1 == "TSTV" { print $4 }' "$T/bistats")"
bcftools query -f '[%GT\n]' "$T/calls.vcf.gz" >"$T/gt"
check "$B" CountVariants comp eval all nHets "$(awk -F'[/|]' '$1 != $2 && $1 != "." ' "$T/gt" | wc -l)"
check "$B" CountVariants comp eval all nHomVar "$(awk -F'[/|]' '$1 == $2 && $1 != "0" && $1 != "."' "$T/gt" | wc -l)"
bcftools view -f PASS,. -Oz -o "$T/pass.vcf.gz" "$T/perturbed.vcf.gz"; tabix -p vcf "$T/pass.vcf.gz"
check "$B" CompOverlap comp eval all nVariantsAtComp \
  "$(bcftools isec -c both -n=2 -w1 "$T/calls.vcf.gz" "$T/pass.vcf.gz" | grep -vc '^#')"
check "$B" CompOverlap comp eval all nConcordant \
  "$(bcftools isec -c none -n=2 -w1 "$T/calls.vcf.gz" "$T/pass.vcf.gz" | grep -vc '^#')"
[ "$(val "$B" CompOverlap comp eval all nConcordant)" -gt 50 ] || fail "few concordant records"
# The same report whatever the threads and shards.
run_driver "$DRIVER" -r "$REF" -t 1 --algo VariantEvaluator --eval "$T/calls.vcf.gz" --comp "$T/perturbed.vcf.gz" "$T/b1.txt"
expect_rc 0
cmp "$B" "$T/b1.txt" || fail "-t 1 and -t 8 reports differ"

# Errors.
printf '##fileformat=VCFv4.2\n##contig=<ID=chrA,length=5>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n' |
  bgzip >"$T/short.vcf.gz"
tabix -p vcf "$T/short.vcf.gz"
zcat "$T/eval.vcf.gz" >"$T/noindex.vcf"
row() {  # row STATUS MESSAGE ARGS...
  local rc=$1 msg=$2; shift 2
  run_driver "$DRIVER" "$@"
  [ "$RC" -eq "$rc" ] || { cat "$T/err" >&2; fail "$*: status $RC, expected $rc"; }
  grep -qF -- "$msg" "$T/err" || { cat "$T/err" >&2; fail "$*: stderr lacks: $msg"; }
}
E=(--eval "$T/eval.vcf.gz")
row 1 "VariantEvaluator: unknown option" -r "$REF" --algo VariantEvaluator "${E[@]}" --bogus x "$T/o.txt"
row 1 "VariantEvaluator: Contigs in vcf $T/short.vcf.gz are not compatible with reference" -r "$REF" --algo VariantEvaluator --eval "$T/short.vcf.gz" "$T/o.txt"
row 1 "VariantEvaluator: missing output file" -r "$REF" --algo VariantEvaluator "${E[@]}"
row 1 "VariantEvaluator: extra argument after output" -r "$REF" --algo VariantEvaluator "${E[@]}" "$T/o.txt" "$T/p.txt"
row 1 "VariantEvaluator: missing reference" -i "$EXAMPLES_DIR/sample.bam" --algo VariantEvaluator "${E[@]}" "$T/o.txt"
row 1 "VariantEvaluator: no evaluation track" -r "$REF" --algo VariantEvaluator --comp "$T/comp.vcf.gz" "$T/o.txt"
row 1 "Failed to load index for" -r "$REF" --algo VariantEvaluator --eval "$T/noindex.vcf" "$T/o.txt"
row 1 "VariantEvaluator: failed to open output file" -r "$REF" --algo VariantEvaluator "${E[@]}" "$T/nodir/o.txt"
expect_err "$T/nodir/o.txt: No such file or directory"
row 255 "Algo VariantEvaluator does not support non-traversal mode" -r "$REF" --passthru --algo VariantEvaluator "${E[@]}" "$T/o.txt"
[ ! -e "$T/o.txt" ] || fail "a failed run left its report"
