# CRAMs whose blocks are LZMA-packed at any level, down to the strongest
# preset with its 64 MiB dictionary (samtools' "level=9,use_lzma=1", or our
# own writer with "use_lzma=1,compression_level=9"), are read back: ReadWriter
# turns each into a BAM that holds what samtools decodes from it.
source "$E2E_LIB"
source "$(dirname "$0")/cram_lib.bash"
set -e
ex=$EXAMPLES_DIR
# A part of the example's sample is plenty: any LZMA block of the strongest
# preset asks for the large dictionary.
samtools view -b -o "$T/in.bam" "$ex/sample.bam" chrA:1-20000 chrB:1-10000 && samtools index "$T/in.bam"

# back CRAM: ReadWriter's BAM of CRAM holds samtools' records of it.
back() {
  run_driver "$DRIVER" -r "$ex/ref.fa" -i "$1" -t 4 --algo ReadWriter "$T/back.bam"
  expect_rc 0
  samtools view "$T/back.bam" > "$T/ours.sam"
  samtools view -T "$ex/ref.fa" "$1" > "$T/theirs.sam"
  same_records "$T/ours.sam" "$T/theirs.sam"
}

# samtools' CRAMs: version and level of the LZMA packing.
for opts in version=3.0,level=9 version=3.0,level=1 version=2.1,level=9 version=3.1,level=9; do
  samtools view -C -T "$ex/ref.fa" --output-fmt-option use_lzma=1 \
    $(echo "$opts" | sed 's/^/--output-fmt-option /; s/,/ --output-fmt-option /g') \
    -o "$T/in.cram" "$T/in.bam" 2>/dev/null
  samtools index "$T/in.cram"
  back "$T/in.cram" || fail "$opts"
done

# Our own CRAM at the strongest level.
run_driver "$DRIVER" -r "$ex/ref.fa" -i "$T/in.bam" -t 4 --algo ReadWriter \
  --cram_options use_lzma=1,compression_level=9 "$T/ours.cram"
expect_rc 0
back "$T/ours.cram"
samtools view -T "$ex/ref.fa" "$T/ours.cram" > "$T/theirs.sam"
samtools view "$T/in.bam" > "$T/orig.sam"
same_records "$T/theirs.sam" "$T/orig.sam"
