# The stages of a run: which ones run in each mode, the run log, pool tasks
# with one thread, and failures in a stage, a worker or the merger.
source "$E2E_LIB"
set -e
printf '>c1\nACGT\n' > "$T/ref.fa"
printf 'c1\t2500000\t5\t60\t61\nc2\t100\t5\t60\t61\n' > "$T/ref.fa.fai"
stages() { grep -v ^shard "$T/rec" | tr '\n\t' '  '; }

# Non-traversal: passthru (the reference is still opened) or no input at
# all runs only "init" and "done", on the main thread.
for args in "-r $T/ref.fa --passthru" "-t 3"; do
  run_driver "$DRIVER_TEST" $args --algo ShardRecorder "$T/rec"
  expect_rc 0
  expect_eq "$(stages)" "init finish engines 0 0 " "$args"
  expect_err "reads: 0"
  grep -q "^execute:" "$T/err" && fail "execute ran in non-traversal mode"
done
run_driver "$DRIVER_TEST" --passthru -r "$T/ref.fa.missing" --algo NoOp
expect_rc 1
expect_err "Failed to open FASTA file $T/ref.fa.missing: "

# The whole run log, in order.
run_driver "$DRIVER_TEST" -r "$T/ref.fa" -t 2 --progress 0 --algo ShardRecorder "$T/rec" --algo NoOp
expect_rc 0
expect_eq "$(grep -c ^shard "$T/rec")" 4
for line in "sw version: brevanto-genomics-201611" "algo: ShardRecorder NoOp" "reads: 0" \
  "contig: 2 intervals 2500100 bases" "ShardRecorder: 4 shards merged"; do expect_err "$line"; done
order=$(grep -E -o '^(sw version|threads|algo|reads|contig|ShardRecorder|advance|done|exec_no_coor|execute|idle|init|overall):' "$T/err" | tr -d '\n')
expect_eq "$order" "sw version:threads:algo:reads:contig:ShardRecorder:advance:done:exec_no_coor:execute:idle:init:overall:" "run log"
grep -Eq '^threads: 2 max [0-9]+$' "$T/err" || fail "threads line"
grep -q '^progress' "$T/err" && fail "progress lines with --progress 0"

# Progress and debug lines.
run_driver "$DRIVER_TEST" -r "$T/ref.fa" -t 1 --debug 1 --algo NoOp </dev/null
expect_rc 0
expect_err "progress 39% @c1:1, elapsed "
expect_err "progress 100% @c2:1, elapsed "
grep -Eq '^1: c1:1000000-2000000 finished in [0-9]+\.[0-9]{3} s, 0 reads, mem = [0-9]+M$' "$T/err" || fail "debug line"
run_driver "$DRIVER_TEST" -r "$T/ref.fa" --debug 11 --algo NoOp
grep -Eq '^3: c2:0-100 finished in [0-9]+\.[0-9]{3} s, mem = [0-9]+M$' "$T/err" || fail "short debug line"

# One thread: tasks queued and awaited in every stage and every shard.
run_driver "$DRIVER_TEST" -r "$T/ref.fa" -t 1 --shard_param 100000 --algo ShardRecorder --tasks 50 "$T/rec"
expect_rc 0
expect_eq "$(grep -c ^shard "$T/rec")" 26

# A failure in a stage, a worker or the merger ends the process at once
# with status 255: no later algo's init runs, no output is completed.
for where in init worker merge finish; do
  rm -f "$T"/rec*
  run_driver "$DRIVER_TEST" -r "$T/ref.fa" -t 4 --shard_param 100000 \
    --algo ShardRecorder --throw-in $where "$T/out1" --algo ShardRecorder "$T/out2"
  expect_rc 255
  expect_err "ShardRecorder: failure in $where"
  [ -e "$T/out1" ] || [ -e "$T/out2" ] && fail "output completed after a failure in $where"
  if [ $where = init ]; then [ -e "$T/out2.init" ] && fail "second algo's init ran"; fi
  grep -q "^overall:" "$T/err" && fail "timer report after a failure in $where"
done
# A worker that fails while a task it queued runs on another thread: what
# the task reads of the worker (here its reference) stays in place until the
# process has ended (glibc overwrites freed memory here).
awk 'BEGIN { print ">c1"; for (i = 0; i < 5000; i++) print "ACGTTGCAACGTTGCAACGTTGCAACGTTGCAACGTTGCAACGTTGCAACGTTGCAACGT" }' \
  >"$T/real.fa"
samtools faidx "$T/real.fa"
MALLOC_PERTURB_=165 run_driver "$DRIVER_TEST" -r "$T/real.fa" -t 4 --shard_param 100000 \
  --algo ShardRecorder --throw-in worker --linger "$T/rec"
expect_rc 255
expect_err "ShardRecorder: failure in worker"
grep -q "changed under a running task" "$T/err" && fail "a failed worker's reference went under a running task"
run_driver "$DRIVER_TEST" --algo ShardRecorder --modes 1 "$T/rec"
expect_rc 255
expect_err "Algo ShardRecorder does not support non-traversal mode"
run_driver "$DRIVER_TEST" -r "$T/ref.fa" --shard c1:1-10 --algo NoOp --algo ShardRecorder --modes 1 "$T/rec"
expect_rc 255
expect_err "Algo ShardRecorder does not support sharded traversal mode"

# Without read inputs a recalibration table is never opened, and an interval
# list's header is not checked against the reference.
printf '@HD\tVN:1.5\n@SQ\tSN:other\tLN:5\n@SQ\tSN:c1\tLN:10\nc1\t1\t10\t+\tt1\n' > "$T/list.interval_list"
run_driver "$DRIVER_TEST" -r "$T/ref.fa" -q "$T/missing.table" --interval "$T/list.interval_list" \
  --algo ShardRecorder "$T/rec"
expect_rc 0
expect_eq "$(grep ^shard "$T/rec")" "$(printf 'shard\t0\tc1\t0\t10\t0')" "interval list run"
