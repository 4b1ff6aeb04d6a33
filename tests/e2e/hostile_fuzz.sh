# Single-field edits of records of a small BAM (fixed seeds): every run
# either succeeds with exactly the records samtools reads from the edited
# file, or fails cleanly (status 1 or 255 with a message, no output or
# shard part left). Never a signal, a hang, or success with reads missing.
source "$E2E_LIB"
set -e
I=$T/in
O=$T/outputs
mkdir -p "$I" "$O"
samtools view -u -o "$I/f.bam" "$EXAMPLES_DIR/sample.bam" chrA:1-6000 chrB:1-4000
samtools index "$I/f.bam"
EDIT=(/usr/bin/python3 "$(dirname "$0")/bam_edit.py")
SEEDS=${FUZZ_SEEDS:-200}

# Every edited file at once (one interpreter start, not one per seed).
mkdir "$I/edits"
"${EDIT[@]}" "$I/f.bam" "$I/edits/e" --random 1 "$SEEDS" >"$T/edits.txt"
[ "$(wc -l <"$T/edits.txt")" -eq "$SEEDS" ] || fail "bam_edit.py made $(wc -l <"$T/edits.txt") of $SEEDS edits"

# Each edited file gets the original's index beside it, hundreds of copies
# per process: a process start per seed for the copy (and for renaming the
# file) was much of this script's time.
bais=()
while read -r seed _; do bais+=("$I/edits/e$seed.bam.bai"); done <"$T/edits.txt"
for ((k = 0; k < ${#bais[@]}; k += 500)); do
  tee -- "${bais[@]:k:500}" <"$I/f.bam.bai" >/dev/null
done
ok=0 refused=0
while read -r seed what <&3; do
  E=$I/edits/e$seed.bam
  empty_dir "$O"
  run_driver timeout -s KILL 60 "$DRIVER" -r "$EXAMPLES_DIR/ref.fa" -i "$E" -t 3 --shard_param 2000/200 \
    --algo ReadWriter "$O/o.bam"
  case $RC in
  0)
    set +e
    samtools view "$E" >"$T/want.sam" 2>/dev/null
    src=$?
    samtools view "$O/o.bam" >"$T/got.sam" 2>/dev/null
    set -e
    [ "$src" -eq 0 ] || fail "seed $seed ($what): samtools cannot read the input, the run succeeded"
    cmp -s "$T/want.sam" "$T/got.sam" ||
      fail "seed $seed ($what): records differ from samtools' ($(wc -l <"$T/got.sam") vs $(wc -l <"$T/want.sam"))"
    ok=$((ok + 1))
    ;;
  1 | 255)
    [ -s "$T/err" ] || fail "seed $seed ($what): status $RC without a message"
    expect_left_nothing "$O" "seed $seed ($what)"
    refused=$((refused + 1))
    ;;
  137) fail "seed $seed ($what): still running after 60 s" ;;
  *) cat "$T/err" >&2; fail "seed $seed ($what): exit status $RC" ;;
  esac
done 3<"$T/edits.txt"
echo "$ok edits read like samtools, $refused refused"
