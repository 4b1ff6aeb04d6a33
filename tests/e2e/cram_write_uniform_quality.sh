# CRAM written by ReadWriter from reads that all carry one quality value, or
# no qualities at all (a container of reads on a short contig easily holds
# nothing else), is read by htsjdk (picard ViewSam) as well as by samtools,
# and both give the input's bases and qualities back.
source "$E2E_LIB"
set -e
source "$(dirname "$0")/cram_lib.bash"
two_contig_ref 25 "$T/ref.fa"

# fixture QUAL: reads of 50 bases along chr1 and chr2, every one with QUAL
# (a quality character repeated, or "*"); one base in seven differs from the
# reference so that the records carry substitutions too.
fixture() {
  local q=$1
  {
    printf '@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:400\n@SQ\tSN:chr2\tLN:400\n@RG\tID:g\tSM:s\n'
    for c in chr1 chr2; do
      samtools faidx "$T/ref.fa" "$c" | sed 1d | tr -d '\n' |
        awk -v c=$c -v q="$q" '{ for (p = 1; p + 49 <= 400; p += 17) {
            s = substr($0, p, 50); if (p % 7 == 1) s = substr(s, 1, 9) (substr(s, 10, 1) == "A" ? "C" : "A") substr(s, 11);
            qq = q == "*" ? "*" : sprintf("%50s", ""); if (q != "*") gsub(/ /, q, qq);
            printf "r%s_%d\t%d\t%s\t%d\t60\t50M\t*\t0\t0\t%s\t%s\tRG:Z:g\n", c, p, (p % 2) * 16, c, p, s, qq } }'
    done
  } | samtools view -b -o "$T/in.bam" - && samtools index "$T/in.bam"
}

for q in I '#' '*'; do
  fixture "$q"
  rm -f "$T/o.cram"*
  run_driver "$DRIVER" -r "$T/ref.fa" -i "$T/in.bam" -t 2 --algo ReadWriter --output_format CRAM "$T/o.cram"
  expect_rc 0
  samtools view "$T/in.bam" | cut -f 1,10,11 > "$T/want"
  samtools view -T "$T/ref.fa" "$T/o.cram" | cut -f 1,10,11 > "$T/samtools"
  cmp -s "$T/samtools" "$T/want" || fail "QUAL '$q': samtools reads other records"
  PicardCommandLine ViewSam I="$T/o.cram" R="$T/ref.fa" VALIDATION_STRINGENCY=SILENT > "$T/picard.sam" 2>"$T/picard.log" ||
    { tail -5 "$T/picard.log" >&2; fail "QUAL '$q': picard cannot read the CRAM"; }
  # (the wrapper script prints its settings before the records)
  awk -F'\t' '!/^@/ && NF >= 11' "$T/picard.sam" | cut -f 1,10,11 > "$T/picard"
  cmp -s "$T/picard" "$T/want" || fail "QUAL '$q': picard reads other records"
done
