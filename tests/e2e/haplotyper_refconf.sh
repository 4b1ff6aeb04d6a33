# Haplotyper reference confidence against a model written from its
# description (tests/e2e/haplotyper_refconf.py) on a hand-made sample with a
# soft clip, an insertion, a deletion, a mismatch, low-quality bases and
# overlapping mates that disagree: the same GQ at every position and the same
# depths in every block.
source "$E2E_LIB"
set -e
HERE=$(dirname "$0")
PY=/usr/bin/python3
$PY "$HERE/haplotyper_refconf.py" make "$T"
samtools faidx "$T/ref.fa"
samtools sort -o "$T/reads.bam" "$T/reads.sam" 2>/dev/null && samtools index "$T/reads.bam"
# Every GQ its own band, so blocks show each position's GQ.
run_driver "$DRIVER" -r "$T/ref.fa" -i "$T/reads.bam" --progress 0 -t 2 --algo Haplotyper --emit_mode gvcf \
  --gq_bands 1-100 "$T/g.vcf.gz"
expect_rc 0
$PY "$HERE/haplotyper_refconf.py" check "$T" "$T/g.vcf.gz" || fail "reference confidence differs from the model"
