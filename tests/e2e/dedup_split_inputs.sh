# Duplicate marking over the pysam fixture split into two inputs that both
# declare its read groups: by read name (copies of one cluster, optical
# ones included, land in both inputs) and by pair end (the two ends of each
# pair in two inputs). Each input has its own record of every read group,
# yet the flags and metrics are picard's on the unsplit sample.
source "$E2E_LIB"
source "$(dirname "$0")/dedup_lib.bash"
set -e

marked_fixture
samtools view -H "$F/sample.bam" >"$T/head.sam"
# split NAME FILTER: two inputs a/b of the records the awk FILTER puts in a.
split() {
  samtools view "$F/sample.bam" | awk -F'\t' -v a="$T/$1.a.sam" -v b="$T/$1.b.sam" \
    "{ if ($2) print > a; else print > b }"
  for part in a b; do
    cat "$T/head.sam" "$T/$1.$part.sam" | samtools view -b -o "$T/$1.$part.bam" -
    samtools index "$T/$1.$part.bam"
  done
}
split names '(x = $1) && gsub(/[13579]/, "&", x) % 2'
split ends 'int($2 / 64) % 2'
for s in names ends; do
  [ -s "$T/$s.a.sam" ] && [ -s "$T/$s.b.sam" ] || fail "$s: an empty part"
  IN=(-i "$T/$s.a.bam" -i "$T/$s.b.bam")
  for t in 1 4; do
    run_driver "$DRIVER" -r "$F/ref.fa" "${IN[@]}" -t $t --algo LocusCollector "$T/s.vcf.gz"
    expect_rc 0
    run_driver "$DRIVER" -r "$F/ref.fa" "${IN[@]}" -t $t --algo Dedup --score_info "$T/s.vcf.gz" \
      --metrics "$T/m.txt" "$T/d.bam"
    expect_rc 0
    check flags "$T/d.bam" "$T/picard.bam"
    check metrics "$T/m.txt" "$T/picard.txt"
  done
done
