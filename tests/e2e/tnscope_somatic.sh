# TNscope on a simulated tumour/normal pair: one sorted, indexed VCF of
# small variants and SVs that bcftools reads without a warning and whose
# index answers as a scan does; the small calls against the truth
# (vcfcmp.py), the SVs but insertions within 100 bases of their
# breakpoints; the output equal to the merge computed apart
# (tnscope_check.py) from the kept intermediates at three masks; the modes
# agreeing with the full run (--sv_only, --snv_indel_only, both,
# --merge_only with and without the aligner); -t 1 as -t 8; two runs at
# once in one folder; nothing but outputs and indexes left, also after
# SIGTERM and a failing aligner.
# dataset: somatic1
source "$E2E_LIB"
set -e

S=$DATASETS/somatic1
PY=/usr/bin/python3
CHECK=$(dirname "$0")/tnscope_check.py
# The maker drops bwa's index: a copy of the reference indexed here.
mkdir "$T/ref"
cp "$S/ref.fa" "$S/ref.fa.fai" "$T/ref/"
bwa index "$T/ref/ref.fa" 2>/dev/null
REF=$T/ref/ref.fa
printf '#!/bin/sh\nexec bwa mem -t 4 -K 10000000 "$1" - 2>/dev/null\n' > "$T/map.sh"
chmod +x "$T/map.sh"
IN=(-r "$REF" -i "$S/tumor.bam" -i "$S/normal.bam")
SAMPLES=(--tumor_sample TUMOR --normal_sample NORMAL --dbsnp "$S/germline.vcf.gz")
scope() { # "DRIVER-ARGS" OUT [TNSCOPE-ARGS...]
  local args=$1 out=$2
  shift 2
  run_driver "$DRIVER" "${IN[@]}" $args --algo TNscope "${SAMPLES[@]}" "$@" "$out"
}
merge_only() { # OUT FOLDER [TNSCOPE-ARGS...]: the end of a run again, without reads
  local out=$1 dir=$2
  shift 2
  run_driver "$DRIVER" -r "$REF" -t 8 --algo TNscope "${SAMPLES[@]}" --merge_only --tmp_dir "$dir" "$@" "$out"
}
records() { $PY "$CHECK" records "$1"; }
expect_only() { # DIR NAMES...: DIR holds exactly these names
  local dir=$1
  shift
  entries "$dir"
  local got=$(printf '%s\n' "${LEFT[@]##*/}" | sort | tr '\n' ' ')
  local want=$(printf '%s\n' "$@" | sort | tr '\n' ' ')
  expect_eq "$got" "$want" "files left in $dir"
}
is_sv='$5 ~ /^</ || $5 ~ /[][]/'

# The full run, its intermediates kept; run from an empty, read-only
# working directory (to a user other than root), which it leaves empty.
mkdir "$T/cwd" "$T/full"
chmod 555 "$T/cwd"
cd "$T/cwd"
scope "-t 8" "$T/full/a.vcf.gz" --sv_map_cmd "$T/map.sh" --tmp_dir "$T/D"
cd - > /dev/null
expect_rc 0
expect_only "$T/cwd"
expect_only "$T/full" a.vcf.gz a.vcf.gz.tbi
D=$T/D
records "$T/full/a.vcf.gz" > "$T/a.txt"
[ "$(awk -F'\t' "$is_sv" "$T/a.txt" | wc -l)" -gt 0 ] || fail "no SV records"
[ "$(awk -F'\t' "!($is_sv)" "$T/a.txt" | wc -l)" -gt 0 ] || fail "no small records"

bcftools view "$T/full/a.vcf.gz" > /dev/null 2> "$T/bcf.err"
[ ! -s "$T/bcf.err" ] || { cat "$T/bcf.err" >&2; fail "bcftools warns"; }

# The index answers as a scan of the records does.
for region in chrA chrB chrA:1-100000 chrA:120000-220000 chrA:553000-554000 chrB:166000-170000 \
  chrB:240500-241000 chrB:327900-328000; do
  tabix "$T/full/a.vcf.gz" "$region" > "$T/q.txt"
  c=${region%%:*}
  b=1 e=2147483647
  [ "$c" = "$region" ] || { r=${region#*:}; b=${r%-*}; e=${r#*-}; }
  awk -F'\t' -v c="$c" -v b="$b" -v e="$e" '
    $1 == c { s = $2; n = s + length($4) - 1
              if (match($8, /(^|;)END=[0-9]+/)) { m = substr($8, RSTART, RLENGTH); sub(/.*END=/, "", m); n = m + 0 }
              if (s <= e && n >= b) print }' "$T/a.txt" > "$T/scan.txt"
  cmp -s "$T/q.txt" "$T/scan.txt" || { diff "$T/q.txt" "$T/scan.txt" | head >&2; fail "tabix $region differs from a scan"; }
done

# The small calls against the truth; the SVs within 100 bases.
{ zcat "$T/full/a.vcf.gz" | grep '^#'; awk -F'\t' "!($is_sv)" "$T/a.txt"; } |
  bgzip > "$T/small.vcf.gz"
$PY "$BENCH_DIR/vcfcmp.py" "$REF" "$S/truth.somatic.vcf.gz" "$T/small.vcf.gz" | tee "$T/score"
awk '$1 == "SNP" { if ($15 < 0.9 || $13 < 0.9) bad = 1 } $1 == "INDEL" { if ($15 < 0.8 || $13 < 0.9) bad = 1 }
     END { exit bad }' "$T/score" || fail "small calls below SNV recall 0.9, indel recall 0.8 or precision 0.9"
$PY "$CHECK" svtruth "$S/truth.sv.vcf" "$T/full/a.vcf.gz" 100 | tee "$T/svscore" ||
  fail "a truth SV was not called within 100 bases"

# The output is the merge of the intermediates, computed apart.
$PY "$CHECK" expect "$D/novo_hap.vcf" "$D/novo_sv.vcf" 1000 "$REF.fai" > "$T/expect.txt"
cmp -s "$T/a.txt" "$T/expect.txt" || { diff "$T/a.txt" "$T/expect.txt" | head >&2; fail "merge at 1000"; }
awk -F'\t' "$is_sv" "$T/a.txt" > "$T/a_sv.txt"
# Some small calls lie near an SV here, or the checks above prove little.
[ $(($(wc -l < "$T/a.txt") - $(wc -l < "$T/a_sv.txt"))) -lt "$(grep -vc '^#' "$D/novo_hap.vcf")" ] ||
  fail "no small record was dropped near an SV"
for mask in 500 0; do
  merge_only "$T/full/m$mask.vcf.gz" "$D" --sv_map_cmd "$T/map.sh" --sv_mask_ext $mask
  expect_rc 0
  $PY "$CHECK" expect "$D/novo_hap.vcf" "$D/novo_sv.vcf" $mask "$REF.fai" > "$T/expect.txt"
  records "$T/full/m$mask.vcf.gz" > "$T/m.txt"
  cmp -s "$T/m.txt" "$T/expect.txt" || { diff "$T/m.txt" "$T/expect.txt" | head >&2; fail "merge at $mask"; }
  awk -F'\t' "$is_sv" "$T/m.txt" | cmp -s - "$T/a_sv.txt" || fail "--merge_only at $mask: other SV records"
done
[ "$(wc -l < "$T/m.txt")" -eq $(($(grep -vc '^#' "$D/novo_hap.vcf") + $(wc -l < "$T/a_sv.txt"))) ] ||
  fail "mask 0 lost records"
# Without the aligner: a subset of the SV records.
cp -r "$D" "$T/D2"
merge_only "$T/full/noalign.vcf.gz" "$T/D2"
expect_rc 0
records "$T/full/noalign.vcf.gz" | awk -F'\t' "$is_sv" | sort > "$T/n_sv.txt"
[ -z "$(sort "$T/a_sv.txt" | comm -23 "$T/n_sv.txt" -)" ] || fail "SV records without the aligner not a subset"
# A failing aligner: status 255, no output left, the folder and its inputs kept.
merge_only "$T/full/fail.vcf.gz" "$T/D2" --sv_map_cmd false
expect_rc 255
expect_err "Error in realigning"
[ -s "$T/D2/novo_hap.vcf" ] && [ -s "$T/D2/novo_sv.data" ] || fail "the kept folder lost its inputs"
expect_only "$T/full" a.vcf.gz a.vcf.gz.tbi m500.vcf.gz m500.vcf.gz.tbi m0.vcf.gz m0.vcf.gz.tbi \
  noalign.vcf.gz noalign.vcf.gz.tbi

# --sv_only: two runs at once in one folder, both the full run's SV records.
mkdir "$T/two"
pids=()
for s in s1 s2; do
  "$DRIVER" "${IN[@]}" -t 4 --algo TNscope "${SAMPLES[@]}" --sv_only --sv_map_cmd "$T/map.sh" \
    "$T/two/$s.vcf.gz" 2> "$T/$s.err" &
  pids+=($!)
done
wait ${pids[0]} || { cat "$T/s1.err" >&2; fail "the first of two runs at once failed"; }
wait ${pids[1]} || { cat "$T/s2.err" >&2; fail "the second of two runs at once failed"; }
expect_only "$T/two" s1.vcf.gz s1.vcf.gz.tbi s2.vcf.gz s2.vcf.gz.tbi
for s in s1 s2; do
  records "$T/two/$s.vcf.gz" | cmp -s - "$T/a_sv.txt" || fail "--sv_only ($s): not the full run's SV records"
done

# -t 1 in other shards: the records of -t 8.
scope "-t 1 --shard_param 150000" "$T/t1.vcf.gz" --sv_map_cmd "$T/map.sh"
expect_rc 0
records "$T/t1.vcf.gz" | cmp -s - "$T/a.txt" || fail "-t 1 and -t 8 records differ"
# --snv_indel_only: every small record of the full run, none masked.
scope "-t 8" "$T/snv_indel.vcf.gz" --snv_indel_only
expect_rc 0
records "$T/snv_indel.vcf.gz" | cmp -s - <(grep -v '^#' "$D/novo_hap.vcf") ||
  fail "--snv_indel_only: not the small records of the full run"
# Both: the header alone.
scope "-t 8" "$T/none.vcf.gz" --snv_indel_only --sv_only
expect_rc 0
[ -z "$(records "$T/none.vcf.gz")" ] || fail "records with both --sv_only and --snv_indel_only"
zcat "$T/none.vcf.gz" | grep -q '^##INFO=<ID=SVTYPE' || fail "the SV header lines are not merged"

# SIGTERM while the reads are processed: nothing is left.
mkdir "$T/term"
"$DRIVER" "${IN[@]}" -t 1 --algo TNscope "${SAMPLES[@]}" "$T/term/t.vcf.gz" 2>"$T/term.err" &
pid=$!
# The output and the private folder exist once the outputs are open.
for i in $(seq 400); do
  entries "$T/term"
  [ ${#LEFT[@]} -lt 2 ] || break
  sleep 0.05
done
sleep 0.5
kill -TERM $pid
wait $pid && fail "a stopped run succeeded" || true
expect_left_nothing "$T/term" "SIGTERM"
