# Haplotyper calls beside a run of N in the reference (an assembly gap) that
# no read covers: every SNP next to the gap that bcftools calls from the same
# reads is called with the same allele and genotype, in VCF and gVCF mode,
# whatever the length of the run and on which side of it the SNPs lie.
source "$E2E_LIB"
set -e
PY=/usr/bin/python3

# make DIR GAP: a 12 kb contig with GAP N at 6000, hom-alt SNPs 12 to 40
# bases after the run and 12 and 25 bases before it, and 60x of 150-base
# error-free reads of the mutated copy that keep off the run.
make() {
  mkdir -p "$1"
  $PY - "$1" "$2" <<'EOF'
import random, sys
out, gap = sys.argv[1], int(sys.argv[2])
random.seed(13)
L, G0 = 12000, 6000
G1 = G0 + gap
ref = [random.choice('ACGT') for _ in range(L)]
ref[G0:G1] = ['N'] * gap
alt = list(ref)
snps = [G1 + d for d in (12, 20, 30, 40)] + [G0 - 1 - d for d in (12, 25)] + [3000]
swap = {'A': 'C', 'C': 'G', 'G': 'T', 'T': 'A'}
for p in snps:
    alt[p] = swap[ref[p]]
with open(out + '/ref.fa', 'w') as f:
    f.write('>chr1\n')
    for i in range(0, L, 60):
        f.write(''.join(ref[i:i + 60]) + '\n')
with open(out + '/truth.txt', 'w') as f:
    for p in sorted(snps):
        f.write('chr1\t%d\t%s\t%s\n' % (p + 1, ref[p], alt[p]))
RL, n, k = 150, 60 * L // 150, 0
with open(out + '/reads.sam', 'w') as f:
    f.write('@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:%d\n@RG\tID:rg1\tSM:S1\tPL:ILLUMINA\n' % L)
    while k < n:
        p = random.randrange(0, L - RL + 1)
        if p + RL > G0 and p < G1:
            continue
        k += 1
        f.write('r%d\t%d\tchr1\t%d\t60\t%dM\t*\t0\t0\t%s\t%s\tRG:Z:rg1\n'
                % (k, 16 if random.random() < 0.5 else 0, p + 1, RL, ''.join(alt[p:p + RL]), 'I' * RL))
EOF
  samtools faidx "$1/ref.fa"
  samtools sort -o "$1/reads.bam" "$1/reads.sam" 2>/dev/null && samtools index "$1/reads.bam"
}

# Gap lengths: shorter than the smallest k-mer size, between the sizes, and
# longer than every k-mer size the assembler tries.
for gap in 8 20 200 1000; do
  D=$T/g$gap
  make "$D" $gap
  bcftools mpileup -f "$D/ref.fa" -a AD,DP "$D/reads.bam" 2>/dev/null | bcftools call -mv 2>/dev/null |
    bcftools query -i 'QUAL>=30' -f '%CHROM\t%POS\t%REF\t%ALT\t[%GT]\n' >"$D/oracle"
  # The oracle sees every SNP of the fixture, the gap's neighbours included.
  expect_eq "$(cut -f1-4 "$D/oracle")" "$(cat "$D/truth.txt")" "gap $gap: bcftools calls"
  for mode in variant gvcf; do
    run_driver "$DRIVER" -r "$D/ref.fa" -i "$D/reads.bam" --progress 0 -t 2 --algo Haplotyper --emit_mode $mode \
      "$D/$mode.vcf.gz"
    expect_rc 0
    bcftools query -f '%CHROM\t%POS\t%REF\t%ALT\t[%GT]\n' "$D/$mode.vcf.gz" |
      awk -F'\t' -v OFS='\t' '$4 != "<NON_REF>" { sub(/,<NON_REF>$/, "", $4); print }' >"$D/$mode.calls"
    diff "$D/oracle" "$D/$mode.calls" >&2 || fail "gap $gap, $mode mode: calls differ from bcftools"
  done
done
