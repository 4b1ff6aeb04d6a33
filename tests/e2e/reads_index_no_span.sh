# Placed reads whose CIGAR covers no reference base (clips and insertions
# only) stand at their position in the output's .bai, as in samtools': a
# region starting where such a read is the first of its 16 KiB window finds
# it. ReadWriter writes the reads whole (-t 1) and from shard parts, some
# cut right at those reads; samtools answers each region through our index
# and through the index it builds itself from the same file.
source "$E2E_LIB"
set -e
need_tools samtools

# Ordinary 10-base reads every 1000 bases never reach into the next window;
# the reads without span stand at window and bin starts (one at the very
# start of c2, one followed by an ordinary read at its own position).
cases="c1 16385 10S
c1 32769 4I
c1 49153 10S
c1 131073 3S2I5S
c2 1 6S
c2 16385 2S"
{
  printf '@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:200000\n@SQ\tSN:c2\tLN:50000\n@RG\tID:g\tSM:s\n'
  {
    for c in c1:200000 c2:50000; do
      awk -v c="${c%:*}" -v len="${c#*:}" 'BEGIN { for (p = 1001; p + 10 <= len; p += 1000)
        printf "%s\t%d\tm_%s_%d\t0\t%s\t%d\t30\t10M\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\tRG:Z:g\n", c, p, c, p, c, p }'
    done
    printf '%s\n' "$cases" | awk '{ n = 0; s = $3; while (match(s, /^[0-9]+/)) { n += substr(s, 1, RLENGTH); s = substr(s, RLENGTH + 2) }
      printf "%s\t%d\tz_%s_%d\t0\t%s\t%d\t30\t%s\t*\t0\t0\t%s\t%s\tRG:Z:g\n",
      $1, $2, $1, $2, $1, $2, $3, substr("ACGTACGTAC", 1, n), substr("IIIIIIIIII", 1, n) }'
    printf 'c1\t49153\tm_c1_49153\t0\tc1\t49153\t30\t10M\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\tRG:Z:g\n'
  } | sort -k1,1 -k2,2n -k3,3r | cut -f3-
} | samtools view -b -o "$T/in.bam" -
samtools index "$T/in.bam"

# Regions around each read without span: the point itself, a stretch
# starting there, one ending there.
regions=()
while read -r c p _; do
  regions+=("$c:$p-$p" "$c:$p-$((p + 500))" "$c:$((p > 3000 ? p - 3000 : 1))-$p")
done <<<"$cases"

# names VAR SAM: sets VAR to the read names of the SAM lines, one a line,
# in file order (without a process: this runs twice per region and run).
names() {
  local -n into=$1
  local line
  into=""
  while IFS= read -r line; do
    [ -z "$line" ] || into+="${line%%$'\t'*}"$'\n'
  done <<<"$2"
}

for run in "-t 1" "-t 4 --shard_param 20000" "-t 4 --shard_param 16384"; do
  rm -f "$T/out.bam"* "$T/theirs.bam"*
  # shellcheck disable=SC2086
  run_driver "$DRIVER" -i "$T/in.bam" $run --algo ReadWriter "$T/out.bam"
  expect_rc 0
  cp "$T/out.bam" "$T/theirs.bam"
  samtools index "$T/theirs.bam"
  # Both files hold the same records in the same order (one is a copy of
  # the other), so each region's reads compare as listed: two processes
  # per region instead of ten.
  for r in "${regions[@]}"; do
    want=$(samtools view "$T/theirs.bam" "$r")
    got=$(samtools view "$T/out.bam" "$r")
    names want "$want"
    names got "$got"
    case "$want" in *z_*) ;; *) fail "fixture: $r holds no read without span" ;; esac
    expect_eq "$got" "$want" "$run: $r"
  done
done
echo ok
