# Algos that read the reference while they write CRAM (the Realigner, the
# RNA splitter): the containers a worker hands to the pool are encoded
# against the reference while the worker itself goes on fetching from it.
# Every run at -t 8 with small containers must give a CRAM samtools decodes
# (slice digests match the reference) into the records of the algo's BAM.
# One run went wrong about every second time when the two shared a reader.
# dataset: easy1
source "$E2E_LIB"
set -e
D=$DATASETS/easy1

# columns 1-11; CRAM keeps no CIGAR for unmapped reads
cols() { samtools view -T "$D/ref.fa" "$1" | awk -F'\t' -v OFS='\t' 'int($2 / 4) % 2 == 1 { $6 = "*" } { NF = 11; print }' | md5sum; }

while IFS='|' read -r name algo; do
  [ -z "$name" ] && continue
  run_driver "$DRIVER" -r "$D/ref.fa" -i "$D/sample.bam" -t 8 --algo $algo "$T/$name.bam"
  expect_rc 0
  want=$(cols "$T/$name.bam")
  for i in 1 2 3 4 5; do
    rm -f "$T/$name.cram"*
    run_driver "$DRIVER" -r "$D/ref.fa" -i "$D/sample.bam" -t 8 --algo $algo \
      --cram_options bases_per_container=50000 "$T/$name.cram"
    expect_rc 0
    got=$(cols "$T/$name.cram" 2>"$T/samtools.err") || { cat "$T/samtools.err" >&2; fail "$name run $i: samtools cannot decode"; }
    grep -q . "$T/samtools.err" && { cat "$T/samtools.err" >&2; fail "$name run $i: samtools complains"; }
    expect_eq "$got" "$want" "$name run $i: records"
  done
done <<'ROWS'
realigner|Realigner
rnasplit|RNASplitReadsAtJunction --reassign_mapq 255:60
ROWS
echo ok
