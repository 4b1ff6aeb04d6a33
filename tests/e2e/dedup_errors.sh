# Command-line and input errors of LocusCollector and Dedup: the exact
# message and status, and no output left looking complete.
source "$E2E_LIB"
source "$(dirname "$0")/dedup_lib.bash"
set -e

F=$T/fx
fixture "$F" 11 dedup
ref=$F/ref.fa
bam=$F/sample.bam
run_driver "$DRIVER" -r "$ref" -i "$bam" -t 2 --algo LocusCollector "$T/s.vcf.gz"
expect_rc 0
printf 'chrA\t1\t10\n' > "$T/one.bed"
printf '#LIBRARY lib1\n0 paired 4\n' > "$T/p1.txt"
printf '#LIBRARY lib1\nzero paired 4\n' > "$T/bad.txt"
printf '#LIBRARY lib1\n1 paired 4\n' > "$T/noname.txt"

# status|message|driver arguments (split at blanks; @T is the scratch folder)
cases=(
  "1|LocusCollector: interval not supported.|-r $ref -i $bam --interval $T/one.bed --algo LocusCollector @T/o.vcf.gz"
  "1|LocusCollector: unknown function dedup|-r $ref -i $bam --algo LocusCollector --fun dedup @T/o.vcf.gz"
  "1|LocusCollector: missing output file|-r $ref -i $bam --algo LocusCollector"
  "1|LocusCollector: extra argument after output|-r $ref -i $bam --algo LocusCollector @T/o.vcf.gz @T/p.vcf.gz"
  "1|LocusCollector: missing bam input|-r $ref --algo LocusCollector @T/o.vcf.gz"
  "1|LocusCollector: cannot open file @T/no/o.vcf.gz, No such file or directory|-r $ref -i $bam --algo LocusCollector @T/no/o.vcf.gz"
  "1|LocusCollector: --block_size must be at least 1|-r $ref -i $bam --algo LocusCollector --block_size 0 @T/o.vcf.gz"
  "1|LocusCollector: Invalid readahead 12x|-r $ref -i $bam --algo LocusCollector --readahead 12x @T/o.vcf.gz"
  "1|LocusCollector: missing value for --pair_start_dist_thr|-r $ref -i $bam --algo LocusCollector @T/o.vcf.gz --pair_start_dist_thr"
  "1|Dedup: unknown function mark|-r $ref -i $bam --algo Dedup --score_info @T/s.vcf.gz --fun mark @T/o.bam"
  "1|Dedup: missing output file|-r $ref -i $bam --algo Dedup --score_info @T/s.vcf.gz"
  "1|Dedup: extra argument after output|-r $ref -i $bam --algo Dedup --score_info @T/s.vcf.gz @T/o.bam @T/p.bam"
  "1|Dedup: missing bam input|-r $ref --algo Dedup --score_info @T/s.vcf.gz @T/o.bam"
  "1|Dedup: missing score_info file|-r $ref -i $bam --algo Dedup @T/o.bam"
  "1|Dedup: --merge must not have input reference or bam files|-r $ref --algo Dedup --merge @T/m.txt @T/p1.txt"
  "1|Dedup: no partial files for merge|--algo Dedup --merge @T/m.txt"
  "1|Dedup: cannot open file @T/none.txt, No such file or directory|--algo Dedup --merge @T/m.txt @T/p1.txt @T/none.txt"
  "1|Dedup: cannot read file @T/bad.txt|--algo Dedup --merge @T/m.txt @T/p1.txt @T/bad.txt"
  "1|Dedup: cannot read file @T/noname.txt|--algo Dedup --merge @T/m.txt @T/p1.txt @T/noname.txt"
  "1|Failed to open file @T/no/m.txt for write, No such file or directory|-r $ref -i $bam --algo Dedup --score_info @T/s.vcf.gz --metrics @T/no/m.txt @T/o.bam"
  "1|Dedup: Invalid optical_dup_pix_dist 1e2|-r $ref -i $bam --algo Dedup --score_info @T/s.vcf.gz --optical_dup_pix_dist 1e2 @T/o.bam"
  "1|Dedup: missing value for --metrics|-r $ref -i $bam --algo Dedup --score_info @T/s.vcf.gz @T/o.bam --metrics"
  "1|Dedup: score_info file @T/s.vcf.gz was made with pair_start_dist_thr 600, this run uses 100|-r $ref -i $bam --algo Dedup --score_info @T/s.vcf.gz --pair_start_dist_thr 100 @T/o.bam"
  "1|cannot open file @T/s.vcf.gz, it is both|-r $ref -i $bam --algo LocusCollector @T/s.vcf.gz --algo Dedup --score_info @T/s.vcf.gz @T/o.bam"
  "1|cannot open file @T/o.bam, it is both|-r $ref -i $bam --algo Dedup --score_info @T/s.vcf.gz --metrics @T/o.bam @T/o.bam"
  "1|Failed to open vcf file @T/none.vcf.gz|-r $ref -i $bam --algo Dedup --score_info @T/none.vcf.gz @T/o.bam"
)
for c in "${cases[@]}"; do
  IFS='|' read -r status message words <<< "$c"
  run_driver "$DRIVER" ${words//@T/$T}
  expect_rc "$status"
  expect_err "${message//@T/$T}"
  [ -e "$T/o.bam.bai" ] && fail "an index after: $message"
done

# Unknown option names are skipped after getopt's complaint.
run_driver "$DRIVER" -r "$ref" -i "$bam" --algo LocusCollector --no_such_option "$T/o.vcf.gz"
expect_rc 0
expect_err "unrecognized option '--no_such_option'"
# Windows too narrow for what they must hold are widened, with a warning.
run_driver "$DRIVER" -r "$ref" -i "$bam" --algo LocusCollector --readbehind 50 "$T/o.vcf.gz"
expect_rc 0
expect_err "Warning: LocusCollector: readbehind 50 is raised to 1200 (readahead + 600)"
cmp -s <(zcat "$T/o.vcf.gz") <(zcat "$T/s.vcf.gz") || fail "records differ after widening the windows"
run_driver "$DRIVER" -r "$ref" -i "$bam" --algo Dedup --score_info "$T/s.vcf.gz" --readbehind 300 "$T/o.bam"
expect_rc 0
expect_err "Warning: Dedup: readbehind 300 is raised to 1200 (readahead + pair_start_dist_thr)"

# A metrics file that cannot be written (a full disk) fails the run.
run_driver "$DRIVER" -r "$ref" -i "$bam" --algo Dedup --score_info "$T/s.vcf.gz" --metrics /dev/full "$T/o.bam"
expect_rc 255
expect_err "Dedup: failed to write file /dev/full, No space left on device"
[ -e "$T/o.bam.bai" ] && fail "index of a run whose metrics failed"

# Malformed records end the run (255); the output is left incomplete.
first=$(samtools view "$bam" | awk '$3 == "chrA" {print $4; exit}')
for info in "1;2;3;4;5|Dedup: score_info format changed. Please rerun algo LocusCollector." \
            "1;2;3;4;5;r;7|Dedup: score info fie is in incorrect format or corrupted"; do
  { zcat "$T/s.vcf.gz" | grep '^#'; printf 'chrA\t%s\t*\t*\t*\t*\t*\t%s\n' "$first" "${info%%|*}"; } |
    bgzip > "$T/bad.vcf.gz"
  tabix -f -p vcf "$T/bad.vcf.gz"
  run_driver "$DRIVER" -r "$ref" -i "$bam" -t 2 --algo Dedup --score_info "$T/bad.vcf.gz" --metrics "$T/m.txt" "$T/o.bam"
  expect_rc 255
  expect_err "${info#*|}"
  [ -e "$T/o.bam.bai" ] && fail "index of a failed run"
  samtools quickcheck "$T/o.bam" 2>/dev/null && fail "complete-looking output after: ${info#*|}"
  [ -s "$T/m.txt" ] && fail "metrics written by a failed run"
done
true
