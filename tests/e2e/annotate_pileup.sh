# Genotyper's annotations at pileup sites against the same quantities taken
# by samtools over the same reads, and the annotation set edits.
# dataset: easy1
source "$E2E_LIB"
source "$(dirname "$0")/vcall_lib.bash"
set -e
D=$DATASETS/easy1
REF=$D/ref.fa
HERE=$(dirname "$0")
REGION=chrA:1-250000
FILTER='!(flag.paired && !flag.munmap && mrefid != refid) && mapq != 255'

run_driver "$DRIVER" -r "$REF" -i "$D/sample.bam" -t 8 --interval $REGION --progress 0 \
  --algo Genotyper --annotation ReadPosEndDist,NBQ,GQ_MEAN "$T/g.vcf"
expect_rc 0
clean "$T/g.vcf"
n=$(grep -vc '^#' "$T/g.vcf")
[ "$n" -gt 150 ] || fail "only $n records"

# DP, MQ0 and MQ: the reads samtools lists at the site through the callers'
# read filter. Our three fields are picked from INFO in samtools' order
# (each one found twice or not at all differs), without a process per field.
while IFS=$'\t' read -r c p info; do
  want=$(samtools view -F 0x704 -e "$FILTER" "$D/sample.bam" "$c:$p-$p" |
    awk '{ n++; q = $5; s += q * q; z += q == 0 } END { printf "DP=%d MQ0=%d MQ=%.2f", n, z, n ? sqrt(s / n) : 0 }')
  dp="" mq0="" mq=""
  IFS=';' read -ra fields <<<"$info"
  for f in "${fields[@]}"; do
    case $f in DP=*) dp+=" $f" ;; MQ0=*) mq0+=" $f" ;; MQ=*) mq+=" $f" ;; esac
  done
  got="$dp$mq0$mq"
  expect_eq "${got# }" "$want" "reads at $c:$p"
done < <(grep -v '^#' "$T/g.vcf" | awk 'NR % 5 == 1' | cut -f1,2,8 | head -40)

# FS, SOR and the rank sums from samtools mpileup over the same reads.
samtools view -b -F 0x704 -e "$FILTER" -o "$T/f.bam" "$D/sample.bam" $REGION && samtools index "$T/f.bam"
grep -v '^#' "$T/g.vcf" | awk -v OFS='\t' '{ print $1, $2 - 1, $2 }' > "$T/sites.bed"
samtools mpileup -f "$REF" -B -x -A -Q 0 -q 0 -d 0 --output-MQ --output-BP -l "$T/sites.bed" "$T/f.bam" \
  2>/dev/null > "$T/pileup.txt"
/usr/bin/python3 "$HERE/annotate_lib.py" pileup "$T/pileup.txt" "$T/g.vcf" > "$T/diff.txt" ||
  { head -20 "$T/diff.txt"; fail "annotations differ from samtools' pileup"; }
tail -1 "$T/diff.txt"
# Requested extras are declared and written.
for k in ReadPosEndDist NBQ GQ_MEAN; do
  grep -q "^##INFO=<ID=$k," "$T/g.vcf" || fail "$k not declared"
  grep -v '^#' "$T/g.vcf" | grep -q "[;	]$k=" || fail "$k never written"
done

# Edits of the annotation set: header and records agree.
edit() {
  run_driver "$DRIVER" -r "$REF" -i "$D/sample.bam" -t 8 --interval chrA:1-100000 --progress 0 \
    --algo Genotyper --annotation "$1" "$T/e.vcf"
  expect_rc 0
  clean "$T/e.vcf"
  declared=$(grep -o '^##INFO=<ID=[^,]*' "$T/e.vcf" | cut -d= -f3 | sort | tr '\n' ' ')
  written=$(grep -v '^#' "$T/e.vcf" | cut -f8 | tr ';' '\n' | cut -d= -f1 | grep -v '^\.$' | sort -u | tr '\n' ' ')
}
edit none,QD
expect_eq "$declared" "QD " "declared with none,QD"
expect_eq "$written" "QD " "written with none,QD"
edit '!FS'
[[ " $declared " != *" FS "* && " $written " != *" FS "* ]] || fail "FS with !FS"
[[ " $written " == *" SOR "* ]] || fail "SOR lost with !FS"
edit CCC
[[ " $declared " == *" CCC "* && " $written " != *" CCC "* ]] || fail "CCC declared but never written"
edit MIN_DP
grep -q '^##FORMAT=<ID=MIN_DP,' "$T/e.vcf" || fail "MIN_DP not declared"
grep -v '^#' "$T/e.vcf" | cut -f9 | grep -q MIN_DP && fail "MIN_DP written in VCF mode"
true
