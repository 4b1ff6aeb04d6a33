# A failed run leaves no output behind that looks complete, also where an
# output is a link (the run writes into the file the link leads to, and that
# file goes with the link) or sits in a folder that the run may not change
# (the file cannot be removed, so it is emptied). Before, only the link was
# removed and the file it led to kept what the run wrote, such as a BAM with
# its header and end-of-file block that samtools takes as complete.
source "$E2E_LIB"
set -e
ex=$EXAMPLES_DIR
cd "$T"
# An input whose reads break off: the run opens its outputs, then fails.
head -c 1200000 "$ex/sample.bam" >cut.bam
cp "$ex/sample.bam.bai" cut.bam.bai

# algo | output: given as a link to res/<output>, which does not exist yet.
cases=(
  "ReadWriter|o.bam"
  "ReadWriter|o.cram"
  "Genotyper|o.vcf.gz"
  "Genotyper|o.vcf"
  "MeanQualityByCycle|m.txt"
  "CoverageMetrics|cov"
)
for row in "${cases[@]}"; do
  IFS='|' read -r algo output <<<"$row"
  rm -rf res lk
  mkdir res lk
  ln -s "../res/$output" "lk/$output"
  run_driver "$DRIVER" -r "$ex/ref.fa" -i cut.bam -t 2 --algo $algo "lk/$output"
  [ "$RC" -ne 0 ] || fail "$row: a run over a cut input reported success"
  [ -z "$(ls -A res)" ] || fail "$row: left behind where the link led: $(ls -l res | tail -n +2)"
  [ -z "$(ls -A lk)" ] || fail "$row: left behind: $(ls -l lk | tail -n +2)"
done

# A file that may be written but not removed: an existing output in a folder
# the run may not change (as a user other than its owner). It is emptied.
if [ "$(id -u)" -eq 0 ]; then
  chmod 755 "$T"
  mkdir ro
  for output in o.bam m.txt; do
    : >"ro/$output"
    chmod 666 "ro/$output"
    chmod 555 ro
    algo=ReadWriter
    [ "$output" = m.txt ] && algo=MeanQualityByCycle
    run_driver setpriv --reuid=nobody --regid=nogroup --clear-groups \
      "$DRIVER" -r "$ex/ref.fa" -i cut.bam -t 2 --algo $algo "ro/$output"
    chmod 755 ro
    [ "$RC" -ne 0 ] || fail "$output: a failed run in a folder it may not change reported success"
    [ ! -s "ro/$output" ] || fail "$output: $(wc -c <"ro/$output") bytes left in an output of a failed run"
  done
fi

# A failed rerun over the outputs of a good run removes them with the
# indexes the good run wrote: an index beside no file, or beside the next
# run's file, would be taken for that file's.
mkdir rerun
for row in "Haplotyper|x.vcf.gz|.tbi|-d $T/none.vcf.gz" "Genotyper|x.vcf|.idx|-d $T/none.vcf" \
  "ReadWriter|x.bam|.bai|"; do
  IFS='|' read -r algo output index bad <<<"$row"
  run_driver "$DRIVER" -r "$ex/ref.fa" -i "$ex/sample.bam" -t 2 --interval chrA:1-20000 --algo $algo "rerun/$output"
  expect_rc 0
  [ -e "rerun/$output$index" ] || fail "$row: the good run wrote no $index"
  if [ -n "$bad" ]; then
    run_driver "$DRIVER" -r "$ex/ref.fa" -i "$ex/sample.bam" -t 2 --interval chrA:1-20000 --algo $algo $bad \
      "rerun/$output"
  else
    run_driver "$DRIVER" -r "$ex/ref.fa" -i cut.bam -t 2 --algo $algo "rerun/$output"
  fi
  [ "$RC" -ne 0 ] || fail "$row: the failed rerun reported success"
  [ -z "$(ls -A rerun)" ] || fail "$row: a failed rerun left $(ls -A rerun | tr '\n' ' ')"
done
