# Every command-line failure gives its own message and exit status, before
# anything is opened.
source "$E2E_LIB"
set -e

# Interval files with faults, each with the line its message names.
printf '@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:1000\nchr1\t1\t10\t+\n' >"$T/four.interval_list"
printf '@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:1000\n# c\nchr9\t1\t10\t+\tn\n' >"$T/contig.interval_list"
printf '@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:1000\nchr1\t1\t10\t*\tn\n' >"$T/strand.interval_list"
printf '@HD\tVN:1.6\n@SQ\tLN:1000\n@SQ\tSN:chr1\n' >"$T/header.interval_list"
printf '@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr1\tLN:9\n' >"$T/dup.interval_list"
printf 'chr1:1-10\nchr1:5x6\n' >"$T/bad.list"
mkdir "$T/dir.bed"

# row STATUS BINARY 'MESSAGE[|MESSAGE...]' ARGS...: runs BINARY ARGS and
# expects the status and every message on standard error.
row() {
  local rc=$1 bin=$2 msgs=$3 m
  shift 3
  run_driver "$bin" "$@"
  [ "$RC" -eq "$rc" ] || { cat "$T/err" >&2; fail "$*: exit status $RC, expected $rc"; }
  IFS='|' read -r -a m <<<"$msgs"
  for msg in "${m[@]}"; do
    grep -qF -- "$msg" "$T/err" || { cat "$T/err" >&2; fail "$*: stderr lacks: $msg"; }
  done
}

D=$DRIVER
U="Usage: $D [options] --algo <algo_name> [algo_options]"
row 1 "$D" "Unknown option|$U"                              --bogus --algo X
row 1 "$D" "Unknown option|$U"                              -i in.bam -t
row 1 "$D" "Unknown option"                                 --algorithm X
row 1 "$D" "Unknown option"                                 --algo=X
row 1 "$D" "Unknown option"                                 --passthru=1 --algo X
row 1 "$D" "Invalid thread count 0"                         -t 0 --algo X
row 1 "$D" "Invalid thread count abc"                       --thread_count=abc --algo X
row 1 "$D" "Invalid --inter_shard_group_steal_policy first, least/most/random expected" \
                                                            --inter_shard_group_steal_policy first --algo X
row 1 "$D" "Invalid --intra_shard_group_steal_policy most, first/last/random expected" \
                                                            --intra_shard_group_steal_policy most --algo X
row 1 "$D" "Invalid scheduler_memory_capacity 2.5G"         --scheduler_memory_capacity 2.5G --algo X
row 1 "$D" "Invalid scheduler_memory_capacity 4T"           --scheduler_memory_capacity 4T --algo X
row 1 "$D" "Non-sharded mode with --shard options"          -i in.bam --shard chr1 --passthru --algo X
row 1 "$D" "Non-sharded mode with --shard options"          -r ref.fa --shard chr1:1-10 -h --algo X
row 1 "$D" "Non-sharded mode with --shard options"          --shard chr1 --algo X
row 1 "$D" "Failed to parse interval string chr1:0-5"       -i in.bam --shard chr1:1-5,chr1:0-5 --algo X
row 1 "$D" "Please specify at least one algo.|$U"           -i in.bam -t 2
row 1 "$D" "Failed to parse interval string chr2:7x8"       --interval chr1:1-5,chr2:7x8 --algo X
row 1 "$D" "5 tab separated columns expected, got 4 at line 3|Failed to load Picard style interval list $T/four.interval_list" \
                                                            --interval "$T/four.interval_list" --algo X
row 1 "$D" "Cannot find contig chr9 at line 4|Failed to load Picard style interval list" \
                                                            --interval "$T/contig.interval_list" --algo X
row 1 "$D" "Invalid strand flag * at line 3"                --interval "$T/strand.interval_list" --algo X
row 1 "$D" "Missing SN in @SQ line at line 2|Missing LN in @SQ line at line 3" \
                                                            --interval "$T/header.interval_list" --algo X
row 1 "$D" "Duplicated SN in @SQ line at line 3"            --interval "$T/dup.interval_list" --algo X
row 1 "$D" "Failed to parse string chr1:5x6 at line 2|Failed to load intervals from file $T/bad.list" \
                                                            --interval "$T/bad.list" --algo X
row 1 "$D" "Failed to read header at line 0: Is a directory" --interval "$T/dir.bed" -h --algo X
# Help mode: a bad group is reported after the other groups' help and
# fails the command.
row 1 "$D" "Missing algo name"                              -h --algo
row 1 "$D" "Unknown algo Nope|Usage for ReadWriter:"        -h --algo Nope --algo ReadWriter
row 1 "$DRIVER_TEST" "FailingHelp: cannot describe itself"  -h --algo HelpProbe --algo FailingHelp
# version ends the parse at once, before a bad option after it.
row 0 "$D" ""                                               --version -t 0 --bogus
expect_out "brevanto-genomics-201611"
row 1 "$D" "Invalid thread count 0"                         -t 0 --version

# A contig named "chr1:100" beside "chr1" (legal in SAM): the text chr1:100
# names both, and is refused before any output is opened, as samtools
# refuses it; the braced forms name each (samtools' counts are the oracle).
printf '>chr1\nACGTACGTACGTACGTACGT\n>chr1:100\nACGTACGTACGTACGTACGT\n>HLA-A*01:01\nACGTACGTACGTACGTACGT\n' >"$T/colon.fa"
samtools faidx "$T/colon.fa"
{
  printf '@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:20\n@SQ\tSN:chr1:100\tLN:20\n@SQ\tSN:HLA-A*01:01\tLN:20\n@RG\tID:g\tSM:s\n'
  for c in chr1 chr1:100 HLA-A*01:01; do
    for p in 1 3 9; do printf 'r%s\t0\t%s\t%d\t60\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:g\n' $p "$c" $p; done
  done
} | samtools view -b -o "$T/colon.bam"
samtools index "$T/colon.bam"
printf 'chr1:1-2\nchr1:100\n' >"$T/colon.list"
C=(-r "$T/colon.fa" -i "$T/colon.bam")
for iv in chr1:100 chr1:3,chr1:100 "$T/colon.list"; do
  row 1 "$D" "Interval chr1:100" "${C[@]}" --interval "$iv" --algo ReadWriter "$T/colon_out.bam"
  expect_err "is ambiguous: it is a contig's name and a range of contig chr1; write {chr1:100"
  [ -e "$T/colon_out.bam" ] && fail "an ambiguous interval left an output"
done
for iv in '{chr1:100}' '{chr1}:3-3' '{chr1:100}:2-9' '{HLA-A*01:01}:5-5' 'chr1:3-9'; do
  row 0 "$D" "" "${C[@]}" --interval "$iv" --algo ReadWriter "$T/colon_out.bam"
  expect_eq "$(samtools view -c "$T/colon_out.bam")" "$(samtools view -c "$T/colon.bam" "$iv")" "reads of $iv"
done
# The same text given to --shard: refused alike; the braced form reads the
# contig's reads.
for sh in chr1:100 chr1:3,chr1:100; do
  rm -f "$T"/colon_out.bam*
  row 1 "$D" "Interval chr1:100" "${C[@]}" --shard "$sh" --algo ReadWriter "$T/colon_out.bam"
  expect_err "is ambiguous: it is a contig's name and a range of contig chr1; write {chr1:100"
  [ -e "$T/colon_out.bam" ] && fail "an ambiguous shard left an output"
done
row 0 "$D" "" "${C[@]}" --shard '{chr1:100}' --algo ReadWriter "$T/colon_out.bam"
expect_eq "$(samtools view -c "$T/colon_out.bam")" "$(samtools view -c "$T/colon.bam" '{chr1:100}')" "reads of shard {chr1:100}"
expect_eq "$(samtools view "$T/colon_out.bam" | cut -f3 | sort -u)" "chr1:100" "contigs of shard {chr1:100}"
