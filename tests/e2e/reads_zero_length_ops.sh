# Reads whose CIGAR holds zero-length operations (50M0M50M, 0I, 0D, a
# leading 0M, a trailing 0S): htslib takes them as written, and samtools
# counts every aligned base after them. The block walk ended at the first
# empty operation, so the bases after it were lost to every algo that walks
# blocks; CoverageMetrics' per-locus depth must be samtools depth's, at -t 1
# and from small shards.
source "$E2E_LIB"
set -e
need_tools samtools
REF=$EXAMPLES_DIR/ref.fa

# NAME POS CIGAR (aligned bases only, so the read's bases are the reference's).
cases="mm 2001 50M0M50M
ii 2031 30M0I70M
dd 2061 40M0D60M
lead 2091 0M100M
tail 2121 100M0S
all 2151 25M0I25M0D25M0M25M
rev 2181 60M0M40M"
{
  printf '@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chrA\tLN:120000\n@SQ\tSN:chrB\tLN:80000\n@RG\tID:g\tSM:s\n'
  while read -r name pos cigar; do
    len=$(echo "$cigar" | grep -o '[0-9]*M' | awk '{ n += $1 } END { print n }')
    seq=$(samtools faidx "$REF" "chrA:$pos-$((pos + len - 1))" | sed 1d | tr -d '\n')
    flag=$([ "$name" = rev ] && echo 16 || echo 0)
    printf '%s\t%s\tchrA\t%s\t60\t%s\t*\t0\t0\t%s\t%s\tRG:Z:g\n' "$name" "$flag" "$pos" "$cigar" "$seq" \
      "$(printf 'I%.0s' $(seq "$len"))"
  done <<<"$cases"
} | samtools view --no-PG -b -o "$T/in.bam" -
samtools index "$T/in.bam"

samtools depth -a -Q 0 -q 0 -r chrA:1901-2400 "$T/in.bam" | cut -f3 >"$T/expected"
for opts in "-t 1" "-t 4 --shard_param 60"; do
  run_driver "$DRIVER" -r "$REF" -i "$T/in.bam" $opts --interval chrA:1901-2400 --algo CoverageMetrics "$T/cov"
  expect_rc 0
  sed 1d "$T/cov" | cut -f2 >"$T/ours"
  cmp -s "$T/ours" "$T/expected" ||
    fail "per-locus depth ($opts) differs from samtools depth: $(paste -d' ' "$T/ours" "$T/expected" | awk '$1 != $2 { print NR + 1900 ": " $0; exit }')"
done
