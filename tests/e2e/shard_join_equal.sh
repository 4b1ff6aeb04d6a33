# A genome cut into --shard runs at odd positions, each run on its own and
# the partial outputs joined by --merge, gives the whole run's records byte
# for byte: Haplotyper's VCF and gVCF, GVCFtyper's calls from two such
# gVCFs, QualCal's table and Dedup's metrics. The cuts fall inside, at, near
# and just out of reach of the whole run's own shard ends (a --shard run
# walks the whole-run shard that its locus cuts short, and moves a bound
# lying within 2 kb of that shard's end onto it).
# dataset: hard1
# dataset: hard1s2
source "$E2E_LIB"
set -e
D=$DATASETS/hard1
REF=$D/ref.fa
body() { bcftools view -H "$1"; }
same_body() { cmp -s <(body "$1") <(body "$2") || fail "$3: $(diff <(body "$1") <(body "$2") | grep -c '^[<>]') lines differ"; }

# NAME|DRIVER OPTIONS (whole run and shard runs alike)|LOCI
layouts=(
  "odd cuts|-t 3|chrA:1-77777 chrA:77778-230001 chrA:230002-411111 chrA:411112-600000 chrB:1-123457 chrB:123458-290000 chrB:290001-400000"
  "cuts around 50 kb shard ends|-t 3 --shard_param 50000|chrA:1-50000 chrA:50001-101000 chrA:101001-148500 chrA:148501-152000 chrA:152001-600000 chrB:1-97998 chrB:97999-400000"
)
for row in "${layouts[@]}"; do
  IFS='|' read -r name opts loci <<<"$row"
  read -ra opts <<<"$opts"
  read -ra loci <<<"$loci"
  run_driver "$DRIVER" "${opts[@]}" -r "$REF" -i "$D/sample.bam" \
    --algo Haplotyper "$T/whole.vcf.gz" --algo Haplotyper --emit_mode gvcf "$T/whole.g.vcf.gz"
  expect_rc 0
  vcfs=() gvcfs=()
  for i in "${!loci[@]}"; do
    run_driver "$DRIVER" "${opts[@]}" -r "$REF" -i "$D/sample.bam" --shard "${loci[i]}" \
      --algo Haplotyper "$T/p$i.vcf.gz" --algo Haplotyper --emit_mode gvcf "$T/p$i.g.vcf.gz"
    expect_rc 0
    vcfs+=("$T/p$i.vcf.gz") gvcfs+=("$T/p$i.g.vcf.gz")
  done
  for kind in vcf g.vcf; do
    parts=("${vcfs[@]}")
    [ $kind = vcf ] || parts=("${gvcfs[@]}")
    run_driver "$DRIVER" --algo Haplotyper --merge "$T/joined.$kind.gz" "${parts[@]}"
    expect_rc 0
    same_body "$T/whole.$kind.gz" "$T/joined.$kind.gz" "Haplotyper $kind, $name"
  done
  [ "$name" = "odd cuts" ] && cp "$T/whole.g.vcf.gz" "$T/s1.g.vcf.gz" && cp "$T/whole.g.vcf.gz.tbi" "$T/s1.g.vcf.gz.tbi"
done
read -ra loci <<<"${layouts[0]##*|}"

# GVCFtyper over two samples' gVCFs, cut the same way.
run_driver "$DRIVER" -t 3 -r "$REF" -i "$DATASETS/hard1s2/sample.bam" --algo Haplotyper --emit_mode gvcf "$T/s2.g.vcf.gz"
expect_rc 0
gvcfs=(-v "$T/s1.g.vcf.gz" -v "$T/s2.g.vcf.gz")
run_driver "$DRIVER" -t 3 -r "$REF" --algo GVCFtyper "${gvcfs[@]}" "$T/joint.vcf.gz"
expect_rc 0
parts=()
for i in "${!loci[@]}"; do
  run_driver "$DRIVER" -t 2 -r "$REF" --shard "${loci[i]}" --algo GVCFtyper "${gvcfs[@]}" "$T/j$i.vcf.gz"
  expect_rc 0
  parts+=("$T/j$i.vcf.gz")
done
run_driver "$DRIVER" --algo GVCFtyper --merge "$T/joint_joined.vcf.gz" "${parts[@]}"
expect_rc 0
same_body "$T/joint.vcf.gz" "$T/joint_joined.vcf.gz" "GVCFtyper"

# QualCal's table and Dedup's metrics (the reads without coordinates go with
# the last shard, as in examples/workflow).
run_driver "$DRIVER" -t 3 -r "$REF" -i "$D/sample.bam" --algo QualCal -k "$D/truth.vcf.gz" "$T/whole.table" \
  --algo LocusCollector "$T/score.vcf.gz"
expect_rc 0
run_driver "$DRIVER" -t 3 -r "$REF" -i "$D/sample.bam" --algo Dedup --score_info "$T/score.vcf.gz" \
  --metrics "$T/whole.metrics" "$T/dedup.bam"
expect_rc 0
tables=() metrics=()
last=$((${#loci[@]} - 1))
for i in "${!loci[@]}"; do
  shards=(--shard "${loci[i]}")
  [ "$i" -lt "$last" ] || shards+=(--shard NO_COOR)
  run_driver "$DRIVER" -t 2 -r "$REF" -i "$D/sample.bam" "${shards[@]}" --algo QualCal -k "$D/truth.vcf.gz" \
    "$T/q$i.part" --algo Dedup --score_info "$T/score.vcf.gz" --metrics "$T/m$i.metrics" "$T/d$i.bam"
  expect_rc 0
  tables+=("$T/q$i.part") metrics+=("$T/m$i.metrics")
done
run_driver "$DRIVER" --algo QualCal --merge "$T/joined.table" "${tables[@]}"
expect_rc 0
diff -q "$T/whole.table" "$T/joined.table" >/dev/null || fail "QualCal's joined table differs from the whole run's"
run_driver "$DRIVER" --algo Dedup --merge "$T/joined.metrics" "${metrics[@]}"
expect_rc 0
diff -q "$T/whole.metrics" "$T/joined.metrics" >/dev/null || fail "Dedup's joined metrics differ from the whole run's"
