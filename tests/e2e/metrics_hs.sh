# HsMetricAlgo against picard's CollectHsMetrics on the example with its
# duplicates marked (and once without duplicates and MAPQ-0 reads, where
# every column must agree); the same table at any thread count, shard size
# and interval cut; depth saturating across shards; the messages.
source "$E2E_LIB"
source "$(dirname "$0")/metrics_lib.bash"
set -e
REF=$EXAMPLES_DIR/ref.fa
BAM=$EXAMPLES_DIR/sample.bam

# Duplicates marked (the example has none flagged), then the same without
# duplicates and MAPQ-0 reads.
samtools collate -O -u "$BAM" | samtools fixmate -m -u - - | samtools sort -u - |
  samtools markdup - "$T/md.bam" 2>/dev/null || fail "markdup"
samtools index "$T/md.bam"
samtools view -b -F 0x400 -q 1 -o "$T/uq.bam" "$T/md.bam"
samtools index "$T/uq.bam"

# 300 targets of 100-300 bases (overlapping ones included), baits 50 wider,
# as Picard interval lists over the reference's dictionary.
awk 'BEGIN { srand(3); for (i = 0; i < 300; i++) { c = rand() < 0.6 ? "chrA" : "chrB"; L = c == "chrA" ? 120000 : 80000
             s = int(rand() * (L - 400)); printf "%s\t%d\t%d\n", c, s, s + 100 + int(rand() * 200) } }' >"$T/t.bed"
interval_list() {  # BED WIDEN
  awk -v w="$2" 'BEGIN { OFS = "\t"; print "@HD\tVN:1.6" } NR == FNR { print "@SQ\tSN:" $1 "\tLN:" $2; next }
                 { b = $2 - w; print $1, (b < 0 ? 0 : b) + 1, $3 + w, "+", "t" FNR }' "$REF.fai" "$1"
}
interval_list "$T/t.bed" 0 >"$T/targets.interval_list"
interval_list "$T/t.bed" 50 >"$T/exome_v2.baits.interval_list"
TARGETS=$T/targets.interval_list
BAITS=$T/exome_v2.baits.interval_list

# column FILE NAME: a column of the one data row of a table file (ours or
# picard's metrics table).
column() { columns <(grep -A1 -m1 '^BAIT_SET' "$1") "$2"; }
# same_columns OURS PICARD COLUMN...: equal texts, or numbers equal to the
# six significant digits we print; one line per difference.
same_columns() {
  local ours=$1 theirs=$2; shift 2
  awk -F'\t' -v cols="$*" '
    function num(v) { return v ~ /^-?[0-9.]+(e[-+]?[0-9]+)?$/ }
    FNR == 1 { row = 0 }
    /^BAIT_SET\t/ { for (i = 1; i <= NF; i++) at[FILENAME, $i] = i; row = 1; next }
    row == 1 { for (i = 1; i <= NF; i++) v[FILENAME, i] = $i; row = 2 }
    END {
      n = split(cols, list, " "); bad = 0
      for (k = 1; k <= n; k++) {
        c = list[k]; a = v[ARGV[1], at[ARGV[1], c]]; b = v[ARGV[2], at[ARGV[2], c]]
        if (a == b) continue
        d = a - b; if (d < 0) d = -d; m = a < 0 ? -a : a
        if (num(a) && num(b) && d <= 6e-6 * m + 1e-6) continue
        printf "%s: ours %s, picard %s\n", c, a, b; bad = 1
      }
      exit bad
    }' "$ours" "$theirs" || fail "$ours differs from picard"
}

hs() {  # OUT BAM: ours, four threads
  run_driver "$DRIVER" -r "$REF" -i "$2" -t 4 --algo HsMetricAlgo --targets_list "$TARGETS" --baits_list "$BAITS" "$1"
  expect_rc 0
}
# A small SAMPLE_SIZE only speeds up picard's het-SNP sensitivity, a column
# we do not have.
p_hs() {  # OUT BAM: picard's, with our counting rules where it has options
  picard CollectHsMetrics R="$REF" I="$2" O="$1" TARGET_INTERVALS="$TARGETS" BAIT_INTERVALS="$BAITS" \
    MINIMUM_MAPPING_QUALITY=1 MINIMUM_BASE_QUALITY=0 CLIP_OVERLAPPING_READS=false COVERAGE_CAP=32767 SAMPLE_SIZE=10
}
hs "$T/md.hs" "$T/md.bam"
hs "$T/uq.hs" "$T/uq.bam"
p_hs "$T/md.p" "$T/md.bam" &
p_hs "$T/uq.p" "$T/uq.bam" &
wait %1 && wait %2 || fail "picard"

# The table's layout: 43 titles, one row, one empty line, no trailing tab.
expect_eq "$(head -1 "$T/md.hs" | tr '\t' '\n' | wc -l)" 43 "columns"
expect_eq "$(wc -l <"$T/md.hs")" 3 "lines"
expect_eq "$(sed -n 3p "$T/md.hs")" "" "closing empty line"
grep -q $'\t$' "$T/md.hs" && fail "trailing tab"
expect_eq "$(column "$T/md.hs" BAIT_SET)" exome_v2.baits
# Picard names the bait set up to the first ".", ours up to the last.
COLUMNS=$(head -1 "$T/md.hs" | cut -f2- | tr '\t' ' ')

# Without duplicates and MAPQ-0 reads, every column (picard leaves the
# library size empty where it has no duplicates; ours is 0).
same_columns "$T/uq.hs" "$T/uq.p" ${COLUMNS/HS_LIBRARY_SIZE/}
expect_eq "$(column "$T/uq.hs" HS_LIBRARY_SIZE)" 0
# With them: picard counts the aligned bases of duplicates in the bait
# columns and MAPQ-0 reads as aligned; ours stops both earlier, so only
# these columns differ.
DIFFER="PF_UQ_READS_ALIGNED PCT_PF_UQ_READS_ALIGNED PF_UQ_BASES_ALIGNED ON_BAIT_BASES NEAR_BAIT_BASES OFF_BAIT_BASES
  PCT_SELECTED_BASES PCT_OFF_BAIT ON_BAIT_VS_SELECTED MEAN_BAIT_COVERAGE PCT_USABLE_BASES_ON_BAIT FOLD_ENRICHMENT
  HS_PENALTY_10X HS_PENALTY_20X HS_PENALTY_30X HS_PENALTY_40X HS_PENALTY_50X HS_PENALTY_100X"
same_columns "$T/md.hs" "$T/md.p" $(tr ' ' '\n' <<<"$COLUMNS" | grep -vxF -f <(tr ' ' '\n' <<<"$DIFFER" | grep .))
[ "$(column "$T/md.hs" HS_LIBRARY_SIZE)" -gt 0 ] || fail "no library size with duplicates"
mq0=$(( $(samtools view -c -F 0x704 "$T/md.bam") - $(samtools view -c -F 0x704 -q 1 "$T/md.bam") ))
expect_eq "$(column "$T/md.p" PF_UQ_READS_ALIGNED)" "$(( $(column "$T/md.hs" PF_UQ_READS_ALIGNED) + mq0 ))" \
  "picard's aligned reads are ours plus the MAPQ-0 ones"

# Threads, shards and interval cuts; beside another read metric.
printf 'chrA\t1000\t30000\nchrA\t30100\t60000\nchrB\t5000\t7000\n' >"$T/cut.bed"
for run in "1 100000/1000" "8 3000/200"; do
  set -- $run
  run_driver "$DRIVER" -r "$REF" -i "$T/md.bam" -t "$1" --shard_param "$2" --interval "$T/cut.bed" \
    --algo HsMetricAlgo --targets_list "$TARGETS" --baits_list "$BAITS" "$T/cut$1.hs" \
    --algo AlignmentStat "$T/cut$1.aln"
  expect_rc 0
done
cmp -s "$T/cut1.hs" "$T/cut8.hs" || fail "-t 1 and -t 8 differ"
expect_eq "$(column "$T/cut1.hs" TOTAL_READS)" "$(samtools view -c -F 0x900 -M -L "$T/cut.bed" "$T/md.bam")" \
  "reads in the intervals"

# One list alone serves as both.
run_driver "$DRIVER" -r "$REF" -i "$T/md.bam" --algo HsMetricAlgo --baits_list "$BAITS" "$T/b.hs"
expect_rc 0
expect_eq "$(column "$T/b.hs" BAIT_DESIGN_EFFICIENCY)" 1
expect_eq "$(column "$T/b.hs" TARGET_TERRITORY)" "$(column "$T/b.hs" BAIT_TERRITORY)"

# 40000 reads over one base, starting in many small shards: its depth stops
# at 32767 whatever the thread count.
{
  printf '@SQ\tSN:chrA\tLN:120000\n@SQ\tSN:chrB\tLN:80000\n@RG\tID:rg\tSM:s\n'
  awk 'BEGIN { for (i = 0; i < 40000; i++) printf "r%d\t0\tchrA\t%d\t60\t50M\t*\t0\t0\t%s\t%s\tRG:Z:rg\n",
               i, 1001 + i % 50, "ACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTAC",
               "IIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIII" }'
} | samtools sort -o "$T/deep.bam" - 2>/dev/null
samtools index "$T/deep.bam"
{ grep '^@' "$TARGETS"; printf 'chrA\t1041\t1060\t+\tt\n'; } >"$T/deep.interval_list"
for t in 1 8; do
  debugDump= run_driver "$DRIVER" -r "$REF" -i "$T/deep.bam" -t $t --shard_param 20/10 \
    --algo HsMetricAlgo --targets_list "$T/deep.interval_list" "$T/deep$t.hs"
  expect_rc 0
  grep '^chrA:1041-1060:' "$T/err" >"$T/deep$t.dump"
done
cmp -s "$T/deep1.hs" "$T/deep8.hs" || fail "saturated depth differs between -t 1 and -t 8"
cmp -s "$T/deep1.dump" "$T/deep8.dump" || fail "depth dump differs between -t 1 and -t 8"
# Base 1050 is covered by every read; bases 1041..1060 by 800 reads per start at or before them.
expected=$(awk 'BEGIN { s = 0; for (p = 1041; p <= 1060; p++) { n = 0; for (b = 1001; b <= 1050; b++) if (b <= p && p < b + 50) n += 800
           d = n > 32767 ? 32767 : n; s += d; l = l (p > 1041 ? ", " : "") d } print "chrA:1041-1060:" s ":" l }')
expect_eq "$(cat "$T/deep1.dump")" "$expected" "saturated depths"

# Messages.
row() {  # STATUS MESSAGE ARGS...
  local rc=$1 msg=$2; shift 2
  run_driver "$DRIVER" "$@"
  expect_rc "$rc"
  expect_err "$msg"
}
HS="--algo HsMetricAlgo"
printf 'chrA\t10\t20\n' >"$T/t2.bed"
sed 's/LN:80000/LN:80001/' "$TARGETS" >"$T/badlen.interval_list"
row 1 "HsMetricAlgo: invalid option ?" -r "$REF" -i "$BAM" $HS --bogus x "$T/o"
row 1 "HsMetricAlgo: missing options --targets_list and --baits_list" -r "$REF" -i "$BAM" $HS "$T/o"
row 1 "HsMetricAlgo: missing output file" -r "$REF" -i "$BAM" $HS --baits_list "$BAITS"
row 1 "HsMetricAlgo: missing reference" -i "$BAM" $HS --baits_list "$BAITS" "$T/o"
row 1 "HsMetricAlgo: missing reference and bam input" $HS --baits_list "$BAITS" "$T/o"
row 1 "HsMetricAlgo: missing bam input" -r "$REF" $HS --baits_list "$BAITS" "$T/o"
row 1 "HsMetricAlgo: cannot open file $T/no/o, No such file or directory" -r "$REF" -i "$BAM" $HS --baits_list "$BAITS" "$T/no/o"
row 1 "HsMetricAlgo: cannot open interval list file $T/none.interval_list" \
  -r "$REF" -i "$BAM" $HS --targets_list "$T/none.interval_list" --baits_list "$BAITS" "$T/o"
row 1 "HsMetricAlgo: invalid interval list file $T/t2.bed" -r "$REF" -i "$BAM" $HS --targets_list "$T/t2.bed" --baits_list "$BAITS" "$T/o"
row 1 "HsMetricAlgo: the contig lists in target list and reference file are not matched" \
  -r "$REF" -i "$BAM" $HS --targets_list "$T/badlen.interval_list" --baits_list "$BAITS" "$T/o"
row 1 "HsMetricAlgo: the contig lists in baits list and reference file are not matched" \
  -r "$REF" -i "$BAM" $HS --targets_list "$TARGETS" --baits_list "$T/badlen.interval_list" "$T/o"
[ ! -e "$T/o" ] || fail "output left behind by a refused run"
row 255 "Algo HsMetricAlgo does not support sharded traversal mode" \
  -r "$REF" -i "$BAM" --shard chrA:1-1000 $HS --baits_list "$BAITS" "$T/o"
row 255 "HsMetricAlgo: failed to write file /dev/full" -r "$REF" -i "$BAM" $HS --baits_list "$BAITS" /dev/full
run_driver "$DRIVER" -h --algo HsMetricAlgo
expect_rc 0
expect_err "--targets_list targets --baits_list baits hs_metrics.txt"
