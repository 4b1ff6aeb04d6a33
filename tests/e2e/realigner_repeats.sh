# Realigner on indels in homopolymers and short tandem repeats, reads placed
# by bwa mem (reads ending near an indel get mismatches or clips instead):
# with and without the truth as known sites, more reads over each truth
# indel carry it at its left-aligned place and their summed mismatch quality
# drops (pysam against the truth); every read is kept with NM/MD agreeing
# with the reference; any thread count and consensus chunk size give the
# same BAM.
source "$E2E_LIB"
set -e
check() { /usr/bin/python3 "$(dirname "$0")/realigner_check.py" "$@"; }
check repeats "$T" 3
samtools faidx "$T/ref.fa"
bwa index "$T/ref.fa" 2>/dev/null
bwa mem -t 2 -R '@RG\tID:g\tSM:s\tPL:ILLUMINA' "$T/ref.fa" "$T/r1.fq" "$T/r2.fq" 2>/dev/null |
  samtools sort -o "$T/in.bam" - 2>/dev/null
samtools index "$T/in.bam"
bgzip "$T/truth.vcf"
tabix -p vcf "$T/truth.vcf.gz"
read -r c0 o0 m0 < <(check share "$T/in.bam" "$T/ref.fa" "$T/truth.vcf.gz")
for k in "-k $T/truth.vcf.gz" ""; do
  # shellcheck disable=SC2086
  run_driver "$DRIVER" -r "$T/ref.fa" -i "$T/in.bam" -t 4 --algo Realigner $k "$T/o.bam"
  expect_rc 0
  n=$(check kept "$T/in.bam" "$T/o.bam") || fail "$n"
  n=$(check tags "$T/o.bam" "$T/ref.fa") || fail "$n"
  read -r c1 o1 m1 < <(check share "$T/o.bam" "$T/ref.fa" "$T/truth.vcf.gz")
  echo "${k:-no known sites}: carrying $c0/$o0 -> $c1/$o1, mismatch quality $m0 -> $m1"
  [ "$((c1 * o0))" -gt "$((c0 * o1))" ] || fail "share of reads carrying the truth indels did not rise"
  [ "$m1" -lt "$m0" ] || fail "mismatch quality did not drop"
  while IFS='|' read -r dopts aopts; do
    # shellcheck disable=SC2086
    run_driver "$DRIVER" -r "$T/ref.fa" -i "$T/in.bam" $dopts --algo Realigner $k $aopts "$T/x.bam"
    expect_rc 0
    cmp -s <(samtools view "$T/o.bam") <(samtools view "$T/x.bam") || fail "$dopts $aopts gives another BAM"
  done <<EOF
-t 1|
-t 8|--chunk_size 1
-t 8|--chunk_size 0
-t 3 --shard_param 10000/1000|
EOF
done

# Reads of 454 and Ion Torrent groups are never realigned: with every group
# of such a platform the reads are written as they came.
samtools view -H "$T/in.bam" | sed 's/PL:ILLUMINA/PL:LS454/' > "$T/h.sam"
samtools reheader "$T/h.sam" "$T/in.bam" > "$T/ls454.bam"
samtools index "$T/ls454.bam"
run_driver "$DRIVER" -r "$T/ref.fa" -i "$T/ls454.bam" -t 4 --algo Realigner "$T/p.bam"
expect_rc 0
expect_err "no read is realigned"
cmp -s <(samtools view "$T/ls454.bam" | sort) <(samtools view "$T/p.bam" | sort) || fail "LS454 reads changed"
