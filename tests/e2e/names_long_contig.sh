# A contig named with 3,000 characters (BAM sets no limit) travels through
# the text files a run writes and reads back: LocusCollector's score-info
# records, which Dedup judges split pairs from (flags as picard
# MarkDuplicates sets them, records as pysam recomputes them).
source "$E2E_LIB"
source "$(dirname "$0")/dedup_lib.bash"
set -e

F=$T/fx
mkdir "$F"
/usr/bin/python3 "$(dirname "$0")/names_fixture.py" "$F" 3000 || fail "fixture"
LONG=$(sed -n 2p "$F/ref.fa.fai" | cut -f1)
expect_eq "${#LONG}" 3000 "contig name length"
RUN=(-r "$F/ref.fa" -i "$F/sample.bam")

markdup "$F/sample.bam" "$T/picard.bam" "$T/picard.txt"
run_driver "$DRIVER" "${RUN[@]}" -t 4 --shard_param 2000/500 --algo LocusCollector --score_info_reduce 0 "$T/s.vcf.gz"
expect_rc 0
check scoreinfo "$F/sample.bam" "$T/s.vcf.gz" 600 0
run_driver "$DRIVER" "${RUN[@]}" -t 4 --algo Dedup --score_info "$T/s.vcf.gz" --metrics "$T/m.txt" "$T/d.bam"
expect_rc 0
check flags "$T/d.bam" "$T/picard.bam"
expect_eq "$(samtools view -c -f 0x400 "$T/d.bam")" 24 "duplicate reads"

