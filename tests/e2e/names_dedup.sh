# Duplicate marking of reads whose names hold ';' (the separator of the
# score-info record's fields), '%', ':' fields and 254 characters, on
# contigs named "HLA-A*01:01:01" and "chr1:100-200", in libraries named
# "lib A" and "lib,B": pairs split over the two contigs, copied up to three
# times, are judged from the score-info file. Dedup's flags and metrics are
# picard MarkDuplicates', at -t 1 and at -t 4 with small shards, and
# LocusCollector's records are as pysam recomputes them.
source "$E2E_LIB"
source "$(dirname "$0")/dedup_lib.bash"
set -e

F=$T/fx
mkdir "$F"
/usr/bin/python3 "$(dirname "$0")/names_fixture.py" "$F" || fail "fixture"
markdup "$F/sample.bam" "$T/picard.bam" "$T/picard.txt"
run_driver "$DRIVER" -r "$F/ref.fa" -i "$F/sample.bam" -t 4 --shard_param 2000/500 --algo LocusCollector \
  --score_info_reduce 0 "$T/s.vcf.gz"
expect_rc 0
for args in "-t 1" "-t 4 --shard_param 2000/500"; do
  run_driver "$DRIVER" -r "$F/ref.fa" -i "$F/sample.bam" $args --algo Dedup --score_info "$T/s.vcf.gz" \
    --metrics "$T/m.txt" "$T/d.bam"
  expect_rc 0
  check flags "$T/d.bam" "$T/picard.bam"
  check metrics "$T/m.txt" "$T/picard.txt"
done
# 12 far pairs copied 1 to 3 times: 4 x (0 + 1 + 2) extra copies, 2 reads each.
expect_eq "$(samtools view -c -f 0x400 "$T/d.bam")" 24 "duplicate reads"
check scoreinfo "$F/sample.bam" "$T/s.vcf.gz" 600 0
