# CoverageMetrics refuses bad command lines and unusable files with its
# messages: status 1 before the run starts, 255 once it runs; a failed run
# leaves no output behind.
source "$E2E_LIB"
set -e
REF=$EXAMPLES_DIR/ref.fa
BAM=$EXAMPLES_DIR/sample.bam
mkdir -p "$T/blocked/depth_0"

# status | message | driver arguments ("@" stands for the usual -r and -i)
cases=(
  "1|CoverageMetrics: unknown option|@ --algo CoverageMetrics --bogus $T/o"
  "1|CoverageMetrics: unknown partition foo|@ --algo CoverageMetrics --partition foo $T/o"
  "1|CoverageMetrics: unknown partition ,sample|@ --algo CoverageMetrics --partition ,sample $T/o"
  "1|CoverageMetrics: unsupported partition readgroup,sample, readdgroup cannot combine with the others|@ --algo CoverageMetrics --partition readgroup,sample $T/o"
  "1|CoverageMetrics: unknown histogram_scale cubic|@ --algo CoverageMetrics --histogram_scale cubic $T/o"
  "1|CoverageMetrics: Invalid min_map_qual x1|@ --algo CoverageMetrics --min_map_qual x1 $T/o"
  "1|CoverageMetrics: Invalid cov_thresh 99999999999|@ --algo CoverageMetrics --cov_thresh 99999999999 $T/o"
  "1|CoverageMetrics: missing output file|@ --algo CoverageMetrics"
  "1|CoverageMetrics: failed to load $T/none.txt|@ --algo CoverageMetrics --gene_list $T/none.txt"
  "1|CoverageMetrics: extra argument after output|@ --algo CoverageMetrics $T/o $T/p"
  "1|CoverageMetrics: missing reference|-i $BAM --algo CoverageMetrics $T/o"
  "1|CoverageMetrics: missing bam input|-r $REF --algo CoverageMetrics $T/o"
  "1|CoverageMetrics: missing reference and bam input|--algo CoverageMetrics $T/o"
  "1|CoverageMetrics: cannot open file $T/none/o, No such file or directory|@ --algo CoverageMetrics $T/none/o"
  "255|CoverageMetrics: Cannot open file $T/blocked/depth_0, Is a directory|@ -t 2 --algo CoverageMetrics $T/blocked/depth"
  "255|Algo CoverageMetrics does not support sharded traversal mode|@ --shard chrA:1-1000 --algo CoverageMetrics $T/o"
  "255|CoverageMetrics: failed to write file /dev/full, No space left on device|@ --algo CoverageMetrics /dev/full"
)
for c in "${cases[@]}"; do
  IFS='|' read -r status message args <<<"$c"
  read -ra argv <<<"${args/@/-r $REF -i $BAM}"
  run_driver "$DRIVER" "${argv[@]}"
  expect_rc "$status"
  expect_err "$message"
done
[ ! -e "$T/o" ] || fail "a failed run left its output"
[ ! -e "$T/blocked/depth" ] || fail "a failed run left its output beside a blocked part"
