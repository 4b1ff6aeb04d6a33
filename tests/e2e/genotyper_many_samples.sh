# Genotyper over one BAM of 3000 samples (one read group each, 40 reads
# apiece): each sample's AD and DP against the bases its reads hold at the
# site, and a run that takes seconds, not minutes, as the work of a site grows
# with the reads over it and not with reads times samples.
source "$E2E_LIB"
set -e
HERE=$(dirname "$0")
/usr/bin/python3 "$HERE/many_samples_lib.py" make "$T" 3000 40

run_capped 40 "Genotyper over 3000 samples" "$DRIVER" -r "$T/ref.fa" -i "$T/m.bam" -t 2 --algo Genotyper "$T/o.vcf.gz"
expect_rc 0
expect_eq "$(bcftools query -l "$T/o.vcf.gz" | wc -l)" 3000 "samples"
expect_eq "$(bcftools query -l "$T/o.vcf.gz" | sed -n '1p;3000p' | tr '\n' ' ')" "S0 S2999 " "sample order"
/usr/bin/python3 "$HERE/many_samples_lib.py" depth "$T/o.vcf.gz" "$T/m.bam" > "$T/depth.txt" ||
  { head "$T/depth.txt"; fail "AD or DP differ from the reads"; }

# The indel stage over 6000 samples with a deletion or an insertion every
# 200 bases: candidates and genotype likelihoods gather each sample's reads
# once, so the run takes about 10 s of processor time on a loaded two-core
# host (walking every read once per sample took about 25 s); per
# sample, DP is the reads over the anchor and the ALT's AD the reads whose
# CIGAR holds the event.
mkdir "$T/i"
/usr/bin/python3 "$HERE/many_samples_lib.py" make "$T/i" 6000 20 indels
run_capped 25 "Genotyper indels over 6000 samples" "$DRIVER" -r "$T/i/ref.fa" -i "$T/i/m.bam" -t 2 --algo Genotyper \
  --var_type indel "$T/i/o.vcf.gz"
expect_rc 0
/usr/bin/python3 "$HERE/many_samples_lib.py" indels "$T/i/o.vcf.gz" "$T/i/m.bam" > "$T/indels.txt" ||
  { head "$T/indels.txt"; fail "indel AD or DP differ from the reads"; }
