# Files already at the names of an output's temporary parts (a part left by a
# killed run, a link someone made): the run writes each part as a file of its
# own. Before, a link at a part name led the part into the file it pointed
# at: that file was overwritten (an input among them), several parts shared
# it, and the joined output was corrupt while the run reported success.
source "$E2E_LIB"
set -e
ex=$EXAMPLES_DIR
in=(-r "$ex/ref.fa" -i "$ex/sample.bam" -t 2)
cd "$T"

# What an output holds, decoded: records without the header lines that name
# the command, or the text itself.
content() {
  case $1 in
    *.bam | *.cram) samtools view -T "$ex/ref.fa" "$1" | md5sum ;;
    *.vcf | *.vcf.gz) bcftools view -H "$1" | md5sum ;;
    *.txt.gz) zcat "$1" | grep -v '^##' | md5sum ;;
    *) md5sum <"$1" ;;
  esac
}

# kind | output | algo and options: the output's parts _0 and _1 are made
# links (symbolic or hard) to one file of the run's folder beforehand.
cases=(
  "sym|o.bam|ReadWriter"
  "hard|o.bam|ReadWriter"
  "sym|o.cram|ReadWriter"
  "sym|o.vcf.gz|Genotyper"
  "hard|o.vcf|Genotyper"
  "sym|cov|CoverageMetrics"
  "sym|s.txt.gz|LocusCollector"
)
for row in "${cases[@]}"; do
  IFS='|' read -r kind output algo <<<"$row"
  rm -rf clean run
  mkdir clean run
  run_driver "$DRIVER" "${in[@]}" --algo $algo "clean/$output"
  expect_rc 0
  cp "$ex/sample.bam" run/victim.bam
  cp "$ex/sample.bam.bai" run/victim.bam.bai
  printf 'keep me\n' >run/victim.txt
  for n in 0 1; do
    target=victim.txt
    [ $n -eq 1 ] && target=victim.bam
    if [ "$kind" = sym ]; then ln -s "$target" "run/${output}_$n"; else ln "run/$target" "run/${output}_$n"; fi
  done
  run_driver "$DRIVER" -r "$ex/ref.fa" -i run/victim.bam -t 2 --algo $algo "run/$output"
  expect_rc 0
  cmp -s run/victim.bam "$ex/sample.bam" || fail "$row: the input behind a part name was overwritten"
  expect_eq "$(cat run/victim.txt)" "keep me" "$row: the file behind a part name"
  expect_eq "$(content "run/$output")" "$(content "clean/$output")" "$row: output content"
  for n in 0 1; do [ ! -e "run/${output}_$n" ] && [ ! -L "run/${output}_$n" ] || fail "$row: part ${output}_$n left"; done
done
