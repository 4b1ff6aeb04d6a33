# Sharded runs over a reference given only by its index: every shard of the
# genome (or of the interval list) reaches the algo's merge once, in genome
# order, whatever the threads, shard sizes, queue groups, steal policies and
# merge limits. The expected shards are cut here with awk from the index.
source "$E2E_LIB"
set -e
printf '>c1\nACGT\n' > "$T/ref.fa"
printf 'c1\t2500000\t5\t60\t61\nc2\t100\t5\t60\t61\nc3\t1\t5\t60\t61\n' > "$T/ref.fa.fai"

# expect_shards REGIONS LEN [nocoor]: the shard lines (index, contig, begin,
# end, region) of regions "contig begin end region" cut at LEN.
expect_shards() {
  awk -v L="$2" -v nc="${3:-}" 'BEGIN { i = nc ? 1 : 0 }
    { b = $2; do { e = b + L < $3 ? b + L : $3; printf "shard\t%d\t%s\t%d\t%d\t%d\n", i++, $1, b, e, $4; b = e } while (b < $3) }
    END { if (nc) printf "shard\t0\tNO_COOR\t0\t0\t%d\n", NR }' "$1"
}
printf 'c1 0 2500000 0\nc2 0 100 1\nc3 0 1 2\n' > "$T/genome"

# The expected shards of each length, cut once; a run's record is read once
# (without a process per check: this loop makes 48 runs).
declare -A want_shards
for len in 1000000 333333 50000 7777; do want_shards[$len]=$(expect_shards "$T/genome" $len); done
n=0
for t in 1 2 5 8; do
  for sp in 1000000 333333/1000 50000/70000 7777; do
    for pol in "least first" "most last" "random random"; do
      set -- $pol
      n=$((n + 1))
      len=${sp%%/*}
      run_driver "$DRIVER_TEST" -r "$T/ref.fa" -t $t --shard_param $sp \
        --inter_shard_group_steal_policy $1 --intra_shard_group_steal_policy $2 \
        --shard_group_ref_len $(( (n % 3) * 400000 )) --scheduler_capacity 2 --progress 0 \
        --algo ShardRecorder --seed $n "$T/rec" --algo NoOp
      expect_rc 0
      # the lines as read, each with its newline: the checks below are
      # grep ^shard, head -1 and tail -2 | tr '\n\t' '  ' over them
      mapfile rec <"$T/rec"
      shards=""
      for line in "${rec[@]}"; do [[ $line != shard* ]] || shards+=$line; done
      r=${#rec[@]} last=""
      for ((k = r > 2 ? r - 2 : 0; k < r; k++)); do last+=${rec[k]}; done
      expect_eq "${shards%$'\n'}" "${want_shards[$len]}" "-t $t --shard_param $sp $pol"
      first=${rec[0]-}
      expect_eq "${first%$'\n'} ${last//[$'\n\t']/ }" "init finish engines $t $t " "stages"
    done
  done
done

# Merge limits that hold back every worker ahead of the merge (a negative
# memory limit, a count limit that wraps to a huge one) still end the run
# with every shard merged; a hang shows as the timeout's status.
for limits in "--scheduler_memory_capacity -5" "--scheduler_capacity -1 --scheduler_memory_capacity 0"; do
  run_driver timeout 120 "$DRIVER_TEST" -r "$T/ref.fa" -t 4 --shard_param 50000 --progress 0 $limits \
    --algo ShardRecorder --seed 7 "$T/rec"
  expect_rc 0
  expect_eq "$(grep ^shard "$T/rec")" "$(expect_shards "$T/genome" 50000)" "$limits"
done

# Reads without coordinates wanted: their shard is cut first, merged last.
run_driver "$DRIVER_TEST" -r "$T/ref.fa" -t 3 --algo ShardRecorder --no-coor "$T/rec" --algo NoOp
expect_rc 0
expect_eq "$(grep ^shard "$T/rec")" "$(expect_shards "$T/genome" 1000000 nc)" "NO_COOR"

# An interval list: known contigs in reference order, clipped; unknown ones
# reported and left out.
run_driver "$DRIVER_TEST" -r "$T/ref.fa" -t 4 --shard_param 600000 \
  --interval "c2:50-5000,zz:1-10,c1:100-1300000,c1:2000001-" --algo ShardRecorder "$T/rec"
expect_rc 0
expect_err "Unknown contig zz, ignored"
expect_err "contig: 3 intervals 1799952 bases"
printf 'c1 99 1300000 0\nc1 2000000 2500000 1\nc2 49 100 2\n' > "$T/regions"
expect_eq "$(grep ^shard "$T/rec")" "$(expect_shards "$T/regions" 600000)" "interval list"

# Sharded traversal: the region is cut at the shard loci; the pieces keep
# its region id and the work size counts only the pieces.
run_driver "$DRIVER_TEST" -r "$T/ref.fa" -t 2 --shard c1:1-100 --shard c1:201-300,c2:90- \
  --algo ShardRecorder "$T/rec"
expect_rc 0
expect_err "contig: 3 intervals 211 bases"
printf 'c1 0 100 0\nc1 200 300 0\nc2 89 100 1\n' > "$T/regions"
expect_eq "$(grep ^shard "$T/rec")" "$(expect_shards "$T/regions" 1000000)" "shard loci"
