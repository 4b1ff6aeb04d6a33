#!/usr/bin/env bash
# The SV caller on the somatic1 pair: TNsv's evidence (at -t 1 and -t 8)
# through the harness with svtype=ALL, without and with realignment through
# bwa. Every planted SV has a call of its type within 100 bp of each
# breakpoint and no call lies elsewhere (one matcher against the truth set);
# an event missed is listed with the step that dropped it, and only the
# insertion may be missed, for want of read pairs. Typed records, BND mates,
# repeatable bytes, no temporary file left.
# dataset: somatic1
source "$E2E_LIB"
set -e
S=$DATASETS/somatic1
here=$(dirname "$0")
MAP=$here/../sv_harness/bwa_map.sh
# The dataset's index is not kept: a copy of the reference indexed here.
mkdir "$T/ref"
cp "$S/ref.fa" "$T/ref/ref.fa"
bwa index "$T/ref/ref.fa" 2>/dev/null
REF=$T/ref/ref.fa

for t in 1 8; do
  run_driver "$DRIVER" -r "$S/ref.fa" -i "$S/tumor.bam" -i "$S/normal.bam" -t $t --shard_param 100000 \
    --algo TNsv --tumor_sample TUMOR --normal_sample NORMAL "$T/ev$t.txt"
  expect_rc 0
done
EV=$T/ev8.txt
sv() { # OUT ARGS...
  local out=$1; shift
  run_driver "$SV_HARNESS" "$EV" "$T/$out" tumor_sample=TUMOR normal_sample=NORMAL "$@"
  expect_rc 0
  expect_err "SV detections with "
  bcftools view "$T/$out" >/dev/null 2>&1 || fail "bcftools cannot read $out"
}
query() { bcftools query -f '%CHROM\t%POS\t%INFO/SVTYPE\t%INFO/END\t%ID\t%ALT\n' "$1" 2>/dev/null; }
query "$S/truth.sv.vcf" >"$T/truth"

# No call away from the planted SVs; with "all", every event found but the
# insertion, whose miss is listed with the evidence that shows why the
# insertion pass dropped it. Sets FOUND.
score() { # VCF [all]
  query "$T/$1" >"$T/calls"
  awk -f "$here/sv_truth_match.awk" "$T/truth" "$T/calls" >"$T/score"
  if grep '^false' "$T/score" >&2; then fail "$1: calls away from every planted SV"; fi
  FOUND=$(grep -c '^found' "$T/score" || true)
  [ "${2:-}" = all ] || return 0
  local id type where pos fwd rev
  while read -r _ id type where; do
    [ "$type" = INS ] || fail "$1: $id ($type $where) not called"
    pos=${where#*:}
    read -r fwd rev < <(awk -F'\t' -v c="${where%%:*}" -v p="$pos" '
      $1 == 2 && $2 == c && $5 == 1 && $3 > p - 500 && $3 < p + 500 { if (int($8 / 16) % 2) r++; else f++ }
      END { print f + 0, r + 0 }' "$EV")
    echo "$1: missed $id INS $where: the insertion pass defers it ($fwd forward, $rev reverse tumour pairs" \
      "with an unmapped mate, MinReadPairSupport 10) and the rescue finds no reported insertion within 300 bases"
    [ "$fwd" -lt 10 ] || [ "$rev" -lt 10 ] || fail "$1: $id had read pairs enough and was still missed"
  done < <(grep '^missed' "$T/score" || true)
}

sv all.vcf svtype=ALL
score all.vcf all
echo "svtype=ALL: $FOUND of $(cut -f5 "$T/truth" | sed 's/_[0-9]*$//' | sort -u | wc -l) events found"
# Each imprecise type is named by its SVTYPE and its ALT.
bad=$(grep -v '^#' "$T/all.vcf" | awk -F'\t' '$5 ~ /^<(DEL|DUP|INV)>$/ && index($8, "SVTYPE=" substr($5, 2, 3) ";") == 0')
[ -z "$bad" ] || fail "ALT and SVTYPE disagree: $bad"
for type in DEL DUP INV BND; do
  grep -v '^#' "$T/all.vcf" | grep -q "SVTYPE=$type;" || fail "no $type record"
done
# Breakend records come in mate pairs: each names the other's CHROM:POS.
bcftools query -f '%CHROM\t%POS\t%ALT\t%INFO/SVTYPE\n' "$T/all.vcf" 2>/dev/null |
  awk -f "$(dirname "$0")/sv_bnd_mates.awk" >&2 || fail "breakend records are not in mate pairs"

# Realigning the clipped sequences left over changes nothing here (they
# align nowhere): the same calls.
sv map.vcf svtype=ALL reference="$REF" sv_map_cmd="$MAP"
score map.vcf all >/dev/null
cmp -s "$T/all.vcf" "$T/map.vcf" || fail "realignment changed the calls"

# The evidence of -t 1 gives the same bytes; so does a second run.
EV=$T/ev1.txt sv t1.vcf svtype=ALL reference="$REF" sv_map_cmd="$MAP"
cmp -s "$T/map.vcf" "$T/t1.vcf" || fail "the -t 1 evidence gives other calls"
sv again.vcf svtype=ALL reference="$REF" sv_map_cmd="$MAP"
cmp -s "$T/map.vcf" "$T/again.vcf" || fail "a second run differs"

# Default svtype (FUS alone): breakends and insertions only; syn_mode and
# min_mapq=0 still find the deletion, duplication and inversion.
sv default.vcf reference="$REF" sv_map_cmd="$MAP"
score default.vcf
other=$(grep -v '^#' "$T/default.vcf" | grep -v -e 'SVTYPE=BND;' -e 'SVTYPE=INS;' || true)
[ -z "$other" ] || fail "default svtype wrote other records: $other"
for args in "syn_mode" "min_mapq=0 svtype=ALL"; do
  # shellcheck disable=SC2086
  sv syn.vcf $args reference="$REF" sv_map_cmd="$MAP"
  score syn.vcf
  for type in DEL DUP INV; do
    grep -v '^#' "$T/syn.vcf" | grep -q "SVTYPE=$type;" || fail "$args: no $type record"
  done
done

# No temporary file survives.
entries "$T"
for f in "${LEFT[@]}"; do
  case $f in *sv_map_tmp*) fail "temporary file left: $f" ;; esac
done
echo ok
