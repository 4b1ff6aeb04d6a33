# ContaminationAssessment on planted mixtures: at sites where every read of
# the example shows the reference base R, the population VCF makes R the
# minor allele (CEU={X=0.990,R=0.010}) and the genotype VCF calls R/R; a
# fraction f of the templates then shows X there. The estimate must follow
# f; the base report must hold samtools mpileup's counts; outputs must not
# depend on threads or shards; the messages.
source "$E2E_LIB"
set -e
REF=$EXAMPLES_DIR/ref.fa
BAM=$EXAMPLES_DIR/sample.bam

# Sites 100 bases apart or more with at least 8 reads, all showing the
# reference base; X is the next letter of ACGT. Every tenth site's genotype
# ALT is X instead, which makes it no informative site.
samtools mpileup -A -B -x -q 20 -Q 20 -f "$REF" "$BAM" 2>/dev/null | awk '
  BEGIN { OFS = "\t"; next_ok = 0 }
  $1 != chrom { chrom = $1; next_ok = 0 }
  $4 >= 8 && $2 >= next_ok && $3 ~ /^[ACGT]$/ {
    b = $5; gsub(/\^./, "", b); gsub(/\$/, "", b)
    if (b ~ /^[.,]+$/) { x = substr("CGTA", index("ACGT", $3), 1); print $1, $2, $3, x; next_ok = $2 + 100 }
  }' >"$T/sites.txt"
n=$(wc -l <"$T/sites.txt")
[ "$n" -gt 500 ] || fail "only $n sites"
awk 'BEGIN { OFS = "\t" } { print $1, $2 - 1, $2 }' "$T/sites.txt" >"$T/sites.bed"
vcf_header() {
  printf '##fileformat=VCFv4.2\n'
  awk '{ printf "##contig=<ID=%s,length=%s>\n", $1, $2 }' "$REF.fai"
  printf '##INFO=<ID=CEU,Number=1,Type=String,Description="population frequencies">\n'
  printf '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n'
}
{ vcf_header; printf '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n'
  awk 'BEGIN { OFS = "\t" } { print $1, $2, ".", $4, $3, ".", ".", "CEU={" $4 "=0.990," $3 "=0.010}" }' "$T/sites.txt"
} | bgzip >"$T/pop.vcf.gz"
{ vcf_header; printf '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n'
  awk 'BEGIN { OFS = "\t" } { print $1, $2, ".", $4, NR % 10 ? $3 : $4, ".", ".", ".", "GT", "1/1" }' "$T/sites.txt"
} | bgzip >"$T/geno.vcf.gz"
tabix -p vcf "$T/pop.vcf.gz"
tabix -p vcf "$T/geno.vcf.gz"

# mix F: the example with X written at the sites into the templates that
# samtools view -s 7.F keeps.
mix() {
  local f=$1 out=$T/mix$1.bam
  # (-s with a zero fraction keeps every read.)
  if [ "$f" = 00 ]; then : >"$T/names$f"; else samtools view -s "7.$f" "$BAM" | cut -f1 | sort -u >"$T/names$f"; fi
  samtools view -h "$BAM" | awk -v names="$T/names$f" -v sites="$T/sites.txt" '
    BEGIN { OFS = "\t"; while ((getline l < names) > 0) pick[l] = 1
            while ((getline l < sites) > 0) { split(l, s, "\t"); x[s[1] ":" s[2]] = s[4] } }
    /^@/ || !($1 in pick) { print; next }
    {
      cig = $6; r = $4; q = 1; seq = $10
      while (match(cig, /^[0-9]+[MIDNSHP=X]/)) {
        len = substr(cig, 1, RLENGTH - 1) + 0; op = substr(cig, RLENGTH, 1); cig = substr(cig, RLENGTH + 1)
        if (op == "M" || op == "=" || op == "X") {
          for (i = 0; i < len; i++) if (($3 ":" (r + i)) in x) seq = substr(seq, 1, q + i - 1) x[$3 ":" (r + i)] substr(seq, q + i + 1)
          r += len; q += len
        } else if (op == "I" || op == "S") q += len
        else if (op == "D" || op == "N") r += len
      }
      $10 = seq; print
    }' | samtools view -b -o "$out" - || fail "mix $f"
  samtools index "$out"
}
for f in 00 02 05; do mix $f; done

run() {  # OUT BAM DRIVER_ARGS... [-- ALGO_ARGS...]: the algo with the planted VCFs
  local out=$1 bam=$2 args=(); shift 2
  while [ $# -gt 0 ] && [ "$1" != -- ]; do args+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  run_driver "$DRIVER" -r "$REF" -i "$bam" "${args[@]}" --algo ContaminationAssessment --pop_vcf "$T/pop.vcf.gz" \
    --genotype_vcf "$T/geno.vcf.gz" --base_report "$out.base" "$@" "$out"
  expect_rc 0
}
# value TABLE NAME COLUMN: one cell of the output table.
value() { awk -F'\t' -v n="$2" -v c="$3" 'NR == 1 { for (i = 1; i <= NF; i++) at[$i] = i; next } $1 == n { print $(at[c]) }' "$1"; }
# near A B D: |A - B| <= D
near() { awk -v a="$1" -v b="$2" -v d="$3" 'BEGIN { x = a - b; exit !(x <= d && -x <= d) }'; }

templates=$(samtools view "$BAM" | cut -f1 | sort -u | wc -l)
prev=-1
for f in 00 02 05; do
  run "$T/m$f" "$T/mix$f.bam" -t 4
  run "$T/r$f" "$T/mix$f.bam" -t 4 -- --type READGROUP
  # The planted share: the templates samtools kept, in percent.
  want=$(awk -v k="$(wc -l <"$T/names$f")" -v n="$templates" 'BEGIN { print 100 * k / n }')
  est=$(value "$T/m$f" META contamination)
  near "$est" "$want" 0.5 || fail "f = $want%: META estimate $est"
  awk -v lo="$(value "$T/m$f" META confidence_interval_95_low)" -v hi="$(value "$T/m$f" META confidence_interval_95_high)" \
    -v w="$want" 'BEGIN { exit !(lo <= w + 1e-9 && w <= hi + 1e-9) }' || fail "f = $want%: interval misses it ($T/m$f)"
  awk -v a="$est" -v b="$prev" 'BEGIN { exit !(a > b) }' || fail "estimate $est not above $prev"
  prev=$est
  for rg in rg1 rg2; do
    near "$(value "$T/r$f" "$rg" contamination)" "$want" 1.5 || fail "f = $want%: $rg $(value "$T/r$f" "$rg" contamination)"
  done
  expect_eq "$(value "$T/m$f" META sites)" "$(( n - n / 10 ))" "informative sites, f = $want%"
done
expect_eq "$(head -1 "$T/m00")" "$(printf 'name\tpopulation\tpopulation_fit\tcontamination\tconfidence_interval_95_width\tconfidence_interval_95_low\tconfidence_interval_95_high\tsites')"
expect_eq "$(sed -n 2p "$T/m00" | cut -f1-3)" "$(printf 'META\tCEU\tn/a')"
expect_eq "$(cut -f1 "$T/r00" | tail -n +2 | tr '\n' ' ')" "rg1 rg2 "

# The base report against samtools mpileup's counts on the 5% mixture (the
# sites with reads; ours also lists sites whose reads all fail the bounds,
# with zero counts).
samtools mpileup -A -B -x -q 20 -Q 20 -l "$T/sites.bed" -f "$REF" "$T/mix05.bam" 2>/dev/null | awk '
  BEGIN { OFS = "\t" }
  {
    b = toupper($5); gsub(/\^./, "", b); gsub(/\$/, "", b)
    while (match(b, /[-+][0-9]+/)) { len = substr(b, RSTART + 1, RLENGTH - 1); b = substr(b, 1, RSTART - 1) substr(b, RSTART + RLENGTH + len) }
    c["A"] = c["C"] = c["G"] = c["T"] = 0
    for (i = 1; i <= length(b); i++) { ch = substr(b, i, 1); if (ch == "." || ch == ",") ch = $3; if (ch in c) c[ch]++ }
    if (c["A"] + c["C"] + c["G"] + c["T"]) print $1, $2, c["A"], c["C"], c["G"], c["T"]
  }' | sort >"$T/mpileup.all"
# Every tenth site is no informative one.
awk 'NR == FNR { if (FNR % 10) keep[$1 "\t" $2] = 1; next } ($1 "\t" $2) in keep' "$T/sites.txt" "$T/mpileup.all" \
  >"$T/mpileup.counts"
awk -F'\t' 'BEGIN { OFS = "\t" } NR > 1 && $12 + $13 + $14 + $15 > 0 { print $2, $3, $12, $13, $14, $15 }' "$T/m05.base" |
  sort >"$T/ours.counts"
[ -s "$T/ours.counts" ] || fail "empty base report"
diff "$T/mpileup.counts" "$T/ours.counts" >"$T/counts.diff" || { head "$T/counts.diff" >&2; fail "base report differs from mpileup"; }
expect_eq "$(head -1 "$T/m05.base")" "$(printf 'lane\tchrom\tposition\trs_id\tref\tfreq_major_allele\tfreq_minor_allele\tgeli_gt\tmaf\tmajor_allele_counts\tminor_allele_counts\ta_counts\tc_counts\tg_counts\tt_counts')"
awk -F'\t' 'NR > 1 && ($4 != "" || $9 != "0.0100" || $8 != $7 $7) { bad = 1 } END { exit bad }' "$T/m05.base" ||
  fail "base report columns"

# Threads and shards: the same table and report.
run "$T/t1" "$T/mix05.bam" -t 1 -- --type READGROUP
run "$T/t8" "$T/mix05.bam" -t 8 --shard_param 3000/200 -- --type READGROUP
cmp -s "$T/t1" "$T/t8" || fail "table differs between -t 1 and -t 8"
cmp -s "$T/t1.base" "$T/t8.base" || fail "base report differs between -t 1 and -t 8"
cmp -s "$T/t1" "$T/r05" || fail "table differs from the -t 4 run"
ls "$T"/t8.base_* 2>/dev/null && fail "parts left behind"

# The trimming limit with every site trimmable (--trim_thresh 0): a limit
# below one site, negative ones too, trims nothing and keeps the untrimmed
# table; a limit of the whole list or more trims every site.
run "$T/trim_none" "$T/mix00.bam" -t 2 -- --trim_thresh 0 --trim_frac 0
expect_eq "$(value "$T/trim_none" META sites)" "$(( n - n / 10 ))" "sites kept with trim_frac 0"
for tf in 0.0001 -0.0001 -0.5 -1 -1e300; do
  run "$T/trim$tf" "$T/mix00.bam" -t 2 -- --trim_thresh 0 --trim_frac "$tf"
  cmp -s "$T/trim_none" "$T/trim$tf" || fail "trim_frac $tf trims sites: $(value "$T/trim$tf" META sites) left"
done
for tf in 1 5 1e300; do
  run "$T/trim$tf" "$T/mix00.bam" -t 2 -- --trim_thresh 0 --trim_frac "$tf"
  expect_eq "$(value "$T/trim$tf" META sites)" 0 "sites kept with trim_frac $tf"
  expect_eq "$(value "$T/trim$tf" META contamination)" 100.000 "contamination with trim_frac $tf"
done

# The estimate's site listing (dbglevel bit 2) is printed after every worker
# has closed its reads: each site must still name its contig. Freed memory is
# scribbled over (glibc's MALLOC_PERTURB_), so a name read from it shows.
( export MALLOC_PERTURB_=165 dbglevel=2; run "$T/listed" "$T/mix05.bam" -t 2 )
grep -a '^{site=' "$T/err" | sed 's/^{site=\([^,]*\),.*/\1/' | sort >"$T/listed.sites"
awk -F'\t' 'NR > 1 { print $2 ":" $3 }' "$T/listed.base" | sort >"$T/report.sites"
[ -s "$T/report.sites" ] || fail "no sites in the base report"
cmp -s "$T/listed.sites" "$T/report.sites" ||
  { diff "$T/report.sites" "$T/listed.sites" | head -3 | cat -v >&2; fail "site listing names other sites than the base report"; }

# Messages.
row() {  # STATUS MESSAGE ARGS...
  local rc=$1 msg=$2; shift 2
  run_driver "$DRIVER" "$@"
  expect_rc "$rc"
  expect_err "$msg"
}
CA="--algo ContaminationAssessment"
V=(--pop_vcf "$T/pop.vcf.gz" --genotype_vcf "$T/geno.vcf.gz")
cp "$T/pop.vcf.gz" "$T/noindex.vcf.gz"
row 1 "ContaminationAssessment: unknown option " -r "$REF" -i "$BAM" $CA --bogus 1 "${V[@]}" "$T/o"
row 1 "ContaminationAssessment: invalid type (must be SAMPLE, READGROUP or META) meta" -r "$REF" -i "$BAM" $CA --type meta "${V[@]}" "$T/o"
row 1 "ContaminationAssessment: missing output file" -r "$REF" -i "$BAM" $CA "${V[@]}"
row 1 "ContaminationAssessment: extra argument after output" -r "$REF" -i "$BAM" $CA "${V[@]}" "$T/o" "$T/p"
row 1 "ContaminationAssessment: missing reference" -i "$BAM" $CA "${V[@]}" "$T/o"
row 1 "ContaminationAssessment: missing reference and bam input" $CA "${V[@]}" "$T/o"
row 1 "ContaminationAssessment: missing bam input" -r "$REF" $CA "${V[@]}" "$T/o"
row 1 "ContaminationAssessment: must provide valid output file name" -r "$REF" -i "$BAM" $CA "${V[@]}" ""
row 1 "ContaminationAssessment: must provide population vcf name" -r "$REF" -i "$BAM" $CA --genotype_vcf "$T/geno.vcf.gz" "$T/o"
row 1 "ContaminationAssessment: must provide genotype vcf name" -r "$REF" -i "$BAM" $CA --pop_vcf "$T/pop.vcf.gz" "$T/o"
row 1 "ContaminationAssessment: Invalid min_bq x" -r "$REF" -i "$BAM" $CA --min_bq x "${V[@]}" "$T/o"
row 1 "ContaminationAssessment: precision must be positive" -r "$REF" -i "$BAM" $CA --precision 0 "${V[@]}" "$T/o"
row 1 "ContaminationAssessment: cannot open file $T/no/o, No such file or directory" -r "$REF" -i "$BAM" $CA "${V[@]}" "$T/no/o"
row 1 "ContaminationAssessment: cannot open file $T/no/b, No such file or directory" -r "$REF" -i "$BAM" $CA "${V[@]}" --base_report "$T/no/b" "$T/o"
[ ! -e "$T/o" ] || fail "output left behind by a refused run"
row 255 "Failed to load index for $T/noindex.vcf.gz" -r "$REF" -i "$BAM" $CA --pop_vcf "$T/noindex.vcf.gz" --genotype_vcf "$T/geno.vcf.gz" "$T/o"
[ ! -e "$T/o" ] || fail "output left behind by a failed run"
row 255 "Algo ContaminationAssessment does not support sharded traversal mode" -r "$REF" -i "$BAM" --shard chrA:1-1000 $CA "${V[@]}" "$T/o"
row 255 "ContaminationAssessment: failed to write file /dev/full" -r "$REF" -i "$BAM" $CA "${V[@]}" /dev/full
run_driver "$DRIVER" -h --algo ContaminationAssessment
expect_rc 0
expect_err "--pop_vcf"
grep -q "min_depth" "$T/err" && fail "hidden options listed"
true
