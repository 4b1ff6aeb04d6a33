# TNsv on a hand-made fixture (tnsv_fixture.py): one case per 1000-base
# window of discordant pairs and clipped reads, each with the lines it must
# give, byte for byte; thread counts and shard sizes change nothing; a
# tumour-only run; the usage does not list TNsv.
source "$E2E_LIB"
set -e

F=$T/fx
/usr/bin/python3 "$(dirname "$0")/tnsv_fixture.py" "$F"
samtools faidx "$F/ref.fa"
for s in tumor normal; do
  samtools view -b -o "$F/$s.bam" "$F/$s.sam"
  samtools index "$F/$s.bam"
done

tnsv() { # OUT [driver options...] -- [algo options...]
  local out=$1; shift
  local pre=() post=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do pre+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  post=("$@")
  run_driver "$DRIVER" -r "$F/ref.fa" -i "$F/tumor.bam" -i "$F/normal.bam" "${pre[@]}" --algo TNsv \
    --tumor_sample TUMOR --normal_sample NORMAL "${post[@]}" "$out"
}
window() { awk -F'\t' -v w="$2" '$3 >= w * 1000 && $3 < (w + 1) * 1000' "$1"; }
names() { window "$1" "$2" | awk -F'\t' '{n = $7; sub(/_[0-9]+$/, "", n); printf "%s:%s:%s:%s ", $1, $5, $6, n}'; }

tnsv "$T/ev.txt" -t 1
expect_rc 0
ev=$T/ev.txt

# Pairs. Three reverse tumour type-0 reads (one with its mate on chrB): the
# whole type, the normal read first.
expect_eq "$(names "$ev" 1)" "0:0:0:n0rev 0:1:0:t0rev 0:1:0:t0rev 0:1:0:t0rev 0:1:0:t0chrB " "window 1"
line=$(window "$ev" 1 | grep t0chrB)
expect_eq "$(echo "$line" | cut -f1-6,8-12)" $'0\tchrA\t1250\t1350\t1\t0\t65617\t60\t100M\tchrB\t50' "mate on chrB"
line=$(window "$ev" 1 | grep n0rev)
expect_eq "$(echo "$line" | cut -f1-6,8-12)" $'0\tchrA\t1300\t1400\t0\t0\t81\t60\t100M\tchrA\t50' "normal type-0 line"
# Two reverse and two forward: nothing; mate unmapped 2 + 3: nothing.
expect_eq "$(window "$ev" 3)" "" "window 3"
expect_eq "$(window "$ev" 5)" "" "window 5"
# Mate unmapped 2 + 4: all six, reverse first; a mate without contig is "*".
expect_eq "$(names "$ev" 7)" "2:1:0:t2rev 2:1:0:t2rev 2:1:1:t2fwd 2:1:1:t2fwd 2:1:1:t2fwd 2:1:1:t2star " "window 7"
expect_eq "$(window "$ev" 7 | grep t2star | cut -f11,12)" $'*\t4294967295' "mate without contig"
expect_eq "$(window "$ev" 7 | grep -c $'\tchrA\t7[0-9]*$')" "5" "mates on chrA"
# Mates on another contig, 100 bases away: no list.
expect_eq "$(window "$ev" 9)" "" "window 9"

# Split lines, each exactly as the fixture computed it.
split_lines() { # FILE CASE
  local w=${2#w}
  window "$1" "${w%t}" | awk -F'\t' '$1 == 3'
}
while read -r name value; do
  [[ $name == *t ]] && continue
  expect_eq "$(split_lines "$ev" "$name")" "$(printf '%b' "$value")" "split lines of $name"
done < "$F/cases.txt"
# 20S80M gives the line above; 60S40M and a single clipped read give none.
expect_eq "$(window "$ev" 11 | wc -l)" "1" "window 11 lines"
# A soft clip before a hard clip is in the middle: one message per read.
expect_eq "$(grep -o 'has soft clips in the middle!' "$T/err" | wc -l)" "2" "middle-clip messages"
grep -q 'Read mid_[0-9]* has soft clips in the middle!Read mid_' "$T/err" || fail "the message ends without a line break"
expect_eq "$(window "$ev" 13 | wc -l)" "1" "window 13 lines"
# The normal read holding the clip's first 10 bases vetoes the consensus.
expect_eq "$(window "$ev" 15)" "" "window 15 (vetoed)"
expect_eq "$(wc -l < "$ev")" "$((5 + 6 + 4))" "lines in all"

# Any thread count and shard size at one --shard_param: the same bytes;
# no part file is left.
for cfg in "-t 8 --shard_param 3000/1000" "-t 1 --shard_param 3000/1000" "-t 3"; do
  tnsv "$T/ev2.txt" $cfg
  expect_rc 0
  cmp -s "$ev" "$T/ev2.txt" || fail "output differs with $cfg"
done
ls "$T" | grep -q 'ev2.txt_' && fail "part files left: $(ls "$T" | grep ev2.txt_ | head -3)"

# Tumour alone: the same tumour lines, and the vetoed consensus returns.
run_driver "$DRIVER" -r "$F/ref.fa" -i "$F/tumor.bam" -t 2 --algo TNsv --tumor_sample TUMOR "$T/tonly.txt"
expect_rc 0
while read -r name value; do
  [[ $name == *t ]] || continue
  expect_eq "$(split_lines "$T/tonly.txt" "$name")" "$(printf '%b' "$value")" "tumour-only split lines of $name"
done < "$F/cases.txt"
expect_eq "$(names "$T/tonly.txt" 1)" "0:1:0:t0rev 0:1:0:t0rev 0:1:0:t0rev 0:1:0:t0chrB " "tumour-only window 1"

# Not listed in the usage.
run_driver "$DRIVER"
grep -qw TNsv "$T/out" "$T/err" && fail "the usage lists TNsv"
true
