# The pair-HMM front end on a realistic sample: at truth indels, the reads
# against the reference and the two haplotypes bcftools consensus makes,
# under every engine, against the plain recursion in long double; and an
# engine name that names none.
# dataset: hard1
source "$E2E_LIB"
set -e
D=$DATASETS/hard1
PHMM_CHECK=$(dirname "$DRIVER_TEST")/phmm_check
[ -x "$PHMM_CHECK" ] || fail "phmm_check not built beside $DRIVER_TEST"

# Engines of this build, double ones first.
engines=$("$PHMM_CHECK" --list-engines)

# compare NAIVE OUT TOLERANCE WHAT: the same reads, values within TOLERANCE
# (a NaN flag only where the oracle has one).
compare() {
  paste "$1" "$2" | awk -F'\t' -v tol="$3" -v what="$4" '
    { h = NF / 2
      if ($1 != $(h + 1)) { print what ": read " $1 " against " $(h + 1); exit 1 }
      for (i = 2; i <= h; i++) {
        a = $i; b = $(i + h)
        if ((a ~ /nan/) != (b ~ /nan/)) { print what ": " $1 " " a " vs " b; exit 1 }
        if (a ~ /nan/) continue
        d = a - b; if (d < 0) d = -d
        if (d > tol) { print what ": " $1 " " a " vs " b; exit 1 }
        if (d > worst) worst = d
      }
      n++ }
    END { if (n == 0) { print what ": no reads"; exit 1 } }' || fail "$4"
}

zcat "$D/truth.vcf.gz" | awk '!/^#/ && length($4) != length($5) && $2 > 300 {print $1, $2}' | head -4 >"$T/sites"
[ "$(wc -l <"$T/sites")" -eq 4 ] || fail "truth has too few indels"
while read -r chrom pos; do
  region="$chrom:$((pos - 200))-$((pos + 199))"
  samtools faidx "$D/ref.fa" "$region" >"$T/ref.fa"
  cp "$T/ref.fa" "$T/haps.fa"
  for h in 1 2; do bcftools consensus -H $h -f "$T/ref.fa" "$D/truth.vcf.gz" 2>/dev/null >>"$T/haps.fa"; done
  for model in conservative indel; do
    "$PHMM_CHECK" --model $model --naive "$D/sample.bam" "$region" "$T/haps.fa" >"$T/naive"
    for e in $engines; do
      phmm=$e "$PHMM_CHECK" --model $model "$D/sample.bam" "$region" "$T/haps.fa" >"$T/$e"
      tol=1e-4; [ "${e:0:1}" = d ] && tol=1e-9
      compare "$T/naive" "$T/$e" $tol "$region $model phmm=$e"
    done
  done
done <"$T/sites"

# A name that names no engine: status 1 before any output, naming it.
set +e
phmm=frhx "$PHMM_CHECK" "$D/sample.bam" "$region" "$T/haps.fa" >"$T/out" 2>"$T/err"
RC=$?
set -e
expect_rc 1
expect_err "phmm=frhx names no pair-HMM engine"
[ ! -s "$T/out" ] || fail "output written for a bad engine name"
echo ok
