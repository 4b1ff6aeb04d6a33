# BAM, VCF and tabix inputs in other valid BGZF block layouts
# (bgzf_empty_blocks.py): empty blocks inside the file, two in a row, cutting
# BAM records, VCF records and header lines, and BAM and tabix files whose
# first block holds 4 bytes (htslib detects a VCF's type from its first block,
# so it takes no such VCF). A BGZF read ends early at an empty block; every reader must
# read on past it: samtools, bcftools and tabix take these files, and the
# driver refused them as truncated or not VCF. Outputs equal those of the
# usual layout (and, for reads, the records samtools reads from the input).
source "$E2E_LIB"
set -e
HERE=$(dirname "$0")
re() { /usr/bin/python3 "$HERE/bgzf_empty_blocks.py" "$@"; }

# Reads: ReadWriter over the example BAM in each layout.
samtools view "$EXAMPLES_DIR/sample.bam" >"$T/theirs.sam"
for layout in split head4; do
  re "$EXAMPLES_DIR/sample.bam" "$T/$layout.bam" $layout
  samtools index "$T/$layout.bam"
  cmp -s <(samtools view "$T/$layout.bam") "$T/theirs.sam" || fail "$layout.bam: samtools reads other records"
  run_driver "$DRIVER" -r "$EXAMPLES_DIR/ref.fa" -i "$T/$layout.bam" -t 2 --algo ReadWriter "$T/rw.$layout.bam"
  expect_rc 0
  samtools view "$T/rw.$layout.bam" | sed 's/\tPG:Z:[^\t]*//' >"$T/ours.sam"
  cmp -s "$T/ours.sam" "$T/theirs.sam" || fail "ReadWriter on $layout.bam: records differ from the input's"
done

# Variants: GVCFtyper over three gVCFs in each layout, against the plain run.
/usr/bin/python3 "$HERE/gvcftyper_fixture.py" "$T" >/dev/null
for f in a b c; do
  bgzip -c "$T/$f.g.vcf" >"$T/$f.g.vcf.gz"
  tabix -p vcf "$T/$f.g.vcf.gz"
done
run_driver "$DRIVER" -r "$T/ref.fa" -t 2 --algo GVCFtyper "$T/plain.vcf.gz" "$T"/{a,b,c}.g.vcf.gz
expect_rc 0
bcftools view -H "$T/plain.vcf.gz" >"$T/plain.txt"
[ -s "$T/plain.txt" ] || fail "no records from the plain inputs"
# layout  what is laid out anew (vcf: the gVCFs, re-indexed; tbi: their indexes)
while read -r layout what; do
  mkdir "$T/$layout.$what"
  for f in a b c; do
    g=$T/$layout.$what/$f.g.vcf.gz
    if [ "$what" = vcf ]; then
      re "$T/$f.g.vcf.gz" "$g" "$layout"
      tabix -p vcf "$g"
    else
      cp "$T/$f.g.vcf.gz" "$g"
      re "$T/$f.g.vcf.gz.tbi" "$g.tbi" "$layout"
    fi
    cmp -s <(bcftools view --no-version "$g") <(bcftools view --no-version "$T/$f.g.vcf.gz") || fail "$layout $what $f: bcftools reads it otherwise"
  done
  run_driver "$DRIVER" -r "$T/ref.fa" -t 2 --algo GVCFtyper "$T/$layout.$what/j.vcf.gz" "$T/$layout.$what"/{a,b,c}.g.vcf.gz
  expect_rc 0
  cmp -s <(bcftools view -H "$T/$layout.$what/j.vcf.gz") "$T/plain.txt" || fail "GVCFtyper on $layout $what: other records"
done <<'EOF'
split vcf
split tbi
head4 tbi
EOF
