# Two runs writing the same outputs at once (a workflow engine's retried job
# racing a stale one): both finish, and each output is one run's whole file
# with its index. Before, their shard parts shared names: both runs failed
# with status 255 and left a VCF of two records without its index.
source "$E2E_LIB"
set -e
ex=$EXAMPLES_DIR
O=$T/o
mkdir -p "$T/single" "$O"
job=(--algo Haplotyper "o.vcf.gz" --algo ReadWriter "o.bam" --algo QualDistribution "q.txt")
in=(-r "$ex/ref.fa" -i "$ex/sample.bam" -t 2 --shard_param 20000)

# The outputs, decoded; region queries go through each index.
content() {
  bcftools view -H "$1/o.vcf.gz" | md5sum
  bcftools view -H -r chrA:20000-60000,chrB "$1/o.vcf.gz" | md5sum
  samtools view "$1/o.bam" | md5sum
  samtools view "$1/o.bam" chrA:50000-51000 chrB:100-2000 | md5sum
  md5sum <"$1/q.txt"
}
(cd "$T/single" && "$DRIVER" "${in[@]}" "${job[@]}" 2>"$T/err") || { cat "$T/err" >&2; fail "single run"; }
want=$(content "$T/single")

# only_outputs WHAT: the folder holds the outputs and their indexes, nothing else.
only_outputs() {
  left=$(cd "$O" && ls -A | sort | tr '\n' ' ')
  expect_eq "$left" "o.bam o.bam.bai o.vcf.gz o.vcf.gz.tbi q.txt " "$1: files left"
}

# Started together, into a fresh folder and over a previous run's outputs.
for round in fresh again; do
  [ $round = fresh ] && rm -rf "${O:?}"/*
  (cd "$O" && exec "$DRIVER" "${in[@]}" "${job[@]}" 2>"$T/err1") &
  first=$!
  (cd "$O" && exec "$DRIVER" "${in[@]}" "${job[@]}" 2>"$T/err2") &
  second=$!
  for run in "$first:1" "$second:2"; do
    wait "${run%:*}" || { cat "$T/err${run#*:}" >&2; fail "$round: run ${run#*:} failed"; }
  done
  expect_eq "$(content "$O")" "$want" "$round: outputs of two runs at once"
  only_outputs "$round"
done

# A run that fails while another waits for its outputs: the failed run removes
# what it wrote, and the waiting one then writes every output whole. The first
# run is held mid-way by an output that is a named pipe, read by nobody.
rm -rf "${O:?}"/*
mkfifo "$T/held.vcf"
exec 3<>"$T/held.vcf"
(cd "$O" && exec "$DRIVER" "${in[@]}" "${job[@]}" --algo Genotyper --emit_mode all "$T/held.vcf" 2>"$T/err1") &
first=$!
for _ in $(seq 600); do
  [ -e "$O/o.vcf.gz_0" ] && break
  sleep 0.1
done
[ -e "$O/o.vcf.gz_0" ] || { kill -KILL $first; cat "$T/err1" >&2; fail "no shard part after 60 s"; }
(cd "$O" && exec "$DRIVER" "${in[@]}" "${job[@]}" 2>"$T/err2") &
second=$!
for _ in $(seq 600); do
  grep -q "Waiting for another run writing" "$T/err2" && break
  sleep 0.1
done
kill -TERM $first
set +e
wait $first
RC=$?
wait $second
RC2=$?
set -e
exec 3>&-
expect_rc 143
[ $RC2 -eq 0 ] || { cat "$T/err2" >&2; fail "the waiting run failed"; }
grep -qx "Waiting for another run writing o.bam" "$T/err2" || { cat "$T/err2" >&2; fail "no word of the wait"; }
expect_eq "$(content "$O")" "$want" "outputs of the run that waited"
only_outputs "after a failed run"
