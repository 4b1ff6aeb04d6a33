# .bai indexes whose last chunk ends elsewhere than samtools 1.x ends it (at
# the start of the end-of-file block). samtools 0.1.x ended it at the end of
# the file, past that block; such an index reads as the file's own: the
# algos that fetch by region give what they give with samtools' index, at
# -t 1 and -t 8, whole and over intervals that reach past the last read. An
# index made before the last block was appended misses that block's reads
# (samtools leaves them out of a region): the run fails as the file is
# opened, whatever its regions. Cut files and indexes of other files stay
# refused.
source "$E2E_LIB"
set -e
need_tools samtools
I=$T/in
O=$T/outputs
mkdir -p "$I" "$O"
REF=$EXAMPLES_DIR/ref.fa
samtools view -b -o "$I/s.bam" "$EXAMPLES_DIR/sample.bam" chrA:1-30000 chrB:1-20000
samtools index "$I/s.bam"
# A region of each contig; chrB's runs from before the last reads to the
# contig's end, so its last windows hold no read.
printf 'chrA\t25000\t30000\nchrB\t15000\t80000\n' >"$I/regions.bed"
REGIONS=(chrA:25001-30000 chrB:15001-80000)

# variant WHERE [DATA]: the folder $I/WHERE with the file (a link to s.bam,
# or DATA) and the index of s.bam with its last chunk's end moved to WHERE.
variant() {
  mkdir -p "$I/$1"
  if [ -n "${2:-}" ]; then cp "$2" "$I/$1/s.bam"; else ln "$I/s.bam" "$I/$1/s.bam"; fi
  /usr/bin/python3 "$(dirname "$0")/index_chunk_end.py" "$I/s.bam" "$I/s.bam.bai" "$I/$1/s.bam.bai" "${1%%.*}" >/dev/null
}
for where in eof eof+1 mid-eof last-block past-eof; do variant "$where"; done

# algos DIR TAG ARGS...: the region-fetching algos on DIR/s.bam.
algos() {
  local dir=$1 tag=$2
  shift 2
  run_driver "$DRIVER" -r "$REF" -i "$dir/s.bam" "$@" --algo ReadWriter "$O/$tag.bam" \
    --algo QualDistribution "$O/$tag.qd" --algo Haplotyper "$O/$tag.vcf.gz"
  expect_rc 0
}
# same TAG BASE WHAT: TAG's outputs equal BASE's (the calls without header lines).
same() {
  cmp -s "$O/$1.qd" "$O/$2.qd" || fail "$3: QualDistribution differs"
  cmp -s <(gzip -dc "$O/$1.vcf.gz" | grep -v '^##') <(gzip -dc "$O/$2.vcf.gz" | grep -v '^##') ||
    fail "$3: Haplotyper calls differ"
}
algos "$I" base
algos "$I" base.iv --interval "$I/regions.bed"
samtools view "$I/s.bam" >"$T/whole.sam"
samtools view -X "$I/s.bam" "$I/s.bam.bai" "${REGIONS[@]}" >"$T/regions.sam"
[ -s "$T/regions.sam" ] || fail "no read in the regions"
for where in eof eof+1 mid-eof; do
  # samtools reads the regions through the moved end as through its own.
  cmp -s <(samtools view -X "$I/$where/s.bam" "$I/$where/s.bam.bai" "${REGIONS[@]}") "$T/regions.sam" ||
    fail "$where: samtools reads other regions"
  for t in 1 8; do
    algos "$I/$where" "$where.$t" -t "$t"
    cmp -s <(samtools view "$O/$where.$t.bam") "$T/whole.sam" || fail "$where -t $t: other reads written"
    same "$where.$t" base "$where -t $t"
    algos "$I/$where" "$where.$t.iv" -t "$t" --interval "$I/regions.bed"
    cmp -s <(samtools view "$O/$where.$t.iv.bam") "$T/regions.sam" || fail "$where -t $t: other reads in the intervals"
    same "$where.$t.iv" base.iv "$where -t $t, intervals"
  done
done

# The index of a file whose last block came later: samtools' regions leave
# that block's reads out; the run stops as the file is opened, over regions
# that reach them and regions that do not (chrA's, before the block) alike.
last=$I/last-block
[ "$(samtools view -c -X "$last/s.bam" "$last/s.bam.bai" chrB:15001-80000)" -lt \
  "$(samtools view -c "$I/s.bam" chrB:15001-80000)" ] || fail "the moved end hides no read from samtools"
for t in 1 8; do
  for interval in "" "--interval chrA:25001-30000" "--interval chrB:15001-80000"; do
    # shellcheck disable=SC2086
    driver_row 1 "in file $last/s.bam lies past the reads of refID 1 in its index: the index does not describe the file" \
      -r "$REF" -i "$last/s.bam" -t "$t" $interval --algo ReadWriter "$O/l.bam"
  done
done

# CRAM reads stop where the region ends, whatever a .bai chunk's end: a
# .bai of ours whose last chunk ends at the end of the file reads as it is
# (the .crai set aside); a .crai naming a container past the end of the
# file fails the run (samtools finds no read there).
run_driver "$DRIVER" -r "$REF" -i "$I/s.bam" --algo ReadWriter "$I/c.cram"
expect_rc 0
samtools view -T "$REF" "$I/c.cram" "${REGIONS[@]}" >"$T/cram.sam"
mkdir "$I/cram.eof" "$I/cram.past"
ln "$I/c.cram" "$I/cram.eof/c.cram"
ln "$I/c.cram" "$I/cram.past/c.cram"
/usr/bin/python3 "$(dirname "$0")/index_chunk_end.py" "$I/c.cram" "$I/c.cram.bai" "$I/cram.eof/c.cram.bai" eof >/dev/null
gzip -dc "$I/c.cram.crai" | awk -v past=$(($(wc -c <"$I/c.cram") + 1000)) 'BEGIN { OFS = "\t" } $1 == 1 { $4 = past } 1' |
  gzip >"$I/cram.past/c.cram.crai"
for t in 1 8; do
  run_driver "$DRIVER" -r "$REF" -i "$I/cram.eof/c.cram" -t "$t" --interval "$I/regions.bed" --algo ReadWriter "$O/c.bam"
  expect_rc 0
  cmp -s <(samtools view "$O/c.bam") "$T/cram.sam" || fail "CRAM .bai at the end -t $t: other reads in the intervals"
done

# Refused, leaving nothing: the end past the file; s.bam without its end-of-file block, or cut inside its
# last record, under the index that ends at the end of the whole file; the
# index of another file.
head -c -28 "$I/s.bam" >"$T/cut.bam"
head -c -100 "$I/s.bam" >"$T/cutrecord.bam"
variant eof.cut "$T/cut.bam"
variant eof.cutrecord "$T/cutrecord.bam"
mkdir "$I/other"
ln "$I/s.bam" "$I/other/s.bam"
cp "$EXAMPLES_DIR/sample.bam.bai" "$I/other/s.bam.bai"
B="Failed to read from $I"
while IFS='|' read -r dir interval message; do
  for t in 1 8; do
    # shellcheck disable=SC2086
    driver_row 255 "$message" -r "$REF" -i "$I/$dir/s.bam" -t $t $interval --algo ReadWriter "$O/r.bam"
  done
done <<ROWS
past-eof|--interval chrB:19001-80000|$B/past-eof/s.bam: corrupted or truncated
past-eof||
eof.cut|--interval chrB:19001-80000|$B/eof.cut/s.bam: corrupted or truncated
eof.cut||Warning: $I/eof.cut/s.bam has no end-of-file marker, the file may be truncated
eof.cutrecord|--interval chrB:15001-80000|$B/eof.cutrecord/s.bam: corrupted or truncated
eof.cutrecord||
other|--interval chrB:15001-80000|bam seek error: $I/other/s.bam: truncated or corrupted BAM (seek failed at
other||
ROWS
for t in 1 8; do
  driver_row 255 "cram seek error" -r "$REF" -i "$I/cram.past/c.cram" -t $t --interval chrB:15001-80000 \
    --algo ReadWriter "$O/r.bam"
done
