# Haplotyper gVCF over a long stretch without reads: the stretch is one
# reference block, and its memory must not grow with its length (it used to
# take about 15 bytes per position: some 600 MB for the 40 Mb here). The
# output covers every base once, the long block has the record of an
# uncovered stretch, and shard runs whose open block crosses the shard
# border merge into the output of the whole run.
source "$E2E_LIB"
set -e
PY=/usr/bin/python3
LIB=$(dirname "$0")/gvcf_long_block.py
LEN=40000000
$PY "$LIB" make "$T" $LEN
RUN=(-r "$T/ref.fa" -i "$T/reads.bam" -t 2 --progress 0)
GVCF=(--algo Haplotyper --emit_mode gvcf)
body() { zcat "$1" | grep -v '^#'; }

# Peak resident size in MB with -t 2 (thread stacks and arenas included).
read -r rc mb < <($PY "$LIB" peak "$DRIVER" "${RUN[@]}" "${GVCF[@]}" "$T/g.vcf.gz" 2>"$T/err" | tail -1)
[ "$rc" -eq 0 ] || { cat "$T/err" >&2; fail "exit status $rc"; }
echo "peak resident size: $mb MB"
[ "$mb" -lt 250 ] || fail "peak resident size $mb MB for one long block"
$PY "$LIB" cover "$T/ref.fa.fai" "$T/g.vcf.gz" || fail "gVCF coverage"
expect_eq "$(body "$T/g.vcf.gz" | head -1)" \
  "$(printf 'long\t1\t.\tN\t<NON_REF>\t.\t.\tEND=%d\tGT:DP:GQ:MIN_DP:PL\t0/0:0:0:0:0,0,0' $((LEN - 8000)))" \
  "the long block"
bcftools view -H -i 'ALT!="<NON_REF>"' "$T/g.vcf.gz" | grep -q . || fail "no variant records"

# Shard runs: the open block of long crosses both shard borders; their
# partial outputs keep it as a block line and --merge joins them.
run_driver "$DRIVER" "${RUN[@]}" --shard long:1-15000000 "${GVCF[@]}" "$T/p1.g.vcf.gz"
expect_rc 0
run_driver "$DRIVER" "${RUN[@]}" --shard long:15000001-30000000 "${GVCF[@]}" "$T/p2.g.vcf.gz"
expect_rc 0
run_driver "$DRIVER" "${RUN[@]}" --shard long:30000001-$LEN,short:1-20000 "${GVCF[@]}" "$T/p3.g.vcf.gz"
expect_rc 0
run_driver "$DRIVER" --progress 0 --algo Haplotyper --merge "$T/m.g.vcf.gz" "$T/p1.g.vcf.gz" "$T/p2.g.vcf.gz" \
  "$T/p3.g.vcf.gz"
expect_rc 0
expect_eq "$(body "$T/m.g.vcf.gz" | md5sum)" "$(body "$T/g.vcf.gz" | md5sum)" "merged shard outputs"
expect_eq "$(zcat "$T/p2.g.vcf.gz" | grep '^#FGQB' | cut -f1-7 | head -1)" \
  "$(printf '#FGQB\t15000000\t0\t1\tlong\t15000001\tN14999999')" "block line of the middle shard"
