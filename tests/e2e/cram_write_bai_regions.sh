# The .bai written beside a CRAM output finds every reference's reads for
# htsjdk (picard ViewSam over an interval list, reading the CRAM through the
# .bai alone), the last reference's too, whether unmapped reads follow them
# or not; the reads are those samtools finds in the input BAM.
source "$E2E_LIB"
set -e
source "$(dirname "$0")/cram_lib.bash"
two_contig_ref 32 "$T/ref.fa"
printf '@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:400\n@SQ\tSN:chr2\tLN:400\n@RG\tID:g\tSM:s\n' > "$T/head.sam"
# reads of 50 bases every 17 along both references, of varied qualities
for c in chr1 chr2; do
  samtools faidx "$T/ref.fa" "$c" | sed 1d | tr -d '\n' |
    awk -v c=$c '{ for (p = 1; p + 49 <= 400; p += 17)
      printf "r%s_%d\t0\t%s\t%d\t60\t50M\t*\t0\t0\t%s\t%s\tRG:Z:g\n", c, p, c, p, substr($0, p, 50),
        substr("IIII?I5I+II#IIII?IIII5IIIII+IIII?IIIII#IIII5IIII?IIIII+IIII", p % 9 + 1, 50) }'
done > "$T/mapped.sam"
printf 'u%d\t4\t*\t0\t0\t*\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\tRG:Z:g\n' 1 2 3 > "$T/unmapped.sam"
printf 'chr1\t1\t400\t+\ta\nchr2\t1\t400\t+\tb\nchr2\t300\t330\t+\tc\n' > "$T/regions"

# the input ends with the mapped reads, or with unmapped reads after them
for tail in mapped unmapped; do
  files="$T/mapped.sam"; [ $tail = unmapped ] && files="$files $T/unmapped.sam"
  cat "$T/head.sam" $files | samtools view -b -o "$T/in.bam" - && samtools index "$T/in.bam"
  rm -f "$T/o.cram"*
  run_driver "$DRIVER" -r "$T/ref.fa" -i "$T/in.bam" -t 2 --algo ReadWriter --output_format CRAM "$T/o.cram"
  expect_rc 0
  [ -s "$T/o.cram.bai" ] || fail "$tail: no .bai"
  rm "$T/o.cram.crai"
  while read -r c b e _; do
    { grep '^@SQ' "$T/head.sam"; printf '%s\t%s\t%s\t+\tx\n' "$c" "$b" "$e"; } > "$T/one.interval_list"
    samtools view "$T/in.bam" "$c:$b-$e" | cut -f 1 > "$T/want"
    PicardCommandLine ViewSam I="$T/o.cram" R="$T/ref.fa" INTERVAL_LIST="$T/one.interval_list" \
      ALIGNMENT_STATUS=All PF_STATUS=All VALIDATION_STRINGENCY=SILENT > "$T/picard.sam" 2>"$T/picard.log" ||
      { tail -5 "$T/picard.log" >&2; fail "$tail: picard cannot read the CRAM over $c:$b-$e"; }
    awk -F'\t' '!/^@/ && NF >= 11' "$T/picard.sam" | cut -f 1 > "$T/got"
    [ -s "$T/want" ] || fail "$tail: the fixture holds no read in $c:$b-$e"
    cmp -s "$T/got" "$T/want" || fail "$tail: picard finds $(wc -l < "$T/got") reads in $c:$b-$e through the .bai, samtools $(wc -l < "$T/want")"
  done < "$T/regions"
done
