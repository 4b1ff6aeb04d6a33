# Option values outside their meaning (a fraction outside [0, 1], a negative
# count, size, length or gap) refused as values that are not numbers:
# "<algo>: Invalid <option> <text>", status 1, nothing written; SV calling
# parameters, read only when TNscope's SV calling runs at the end, checked
# before the run. The odd values that have a meaning are still taken.
source "$E2E_LIB"
source "$(dirname "$0")/tn_lib.bash"
set -e

tiny_pair
O=$T/o
mkdir -p "$O"
# words ALGO: the run's words before the option under test.
words() {
  case $1 in
    Haplotyper) W=(-r "$F/ref.fa" -i "$F/tumor.bam" --algo Haplotyper) ;;
    *) W=(-r "$F/ref.fa" -i "$F/tumor.bam" -i "$F/normal.bam" --algo "$1" --tumor_sample TUMOR --normal_sample NORMAL) ;;
  esac
}

# algo | option | values refused
while read -r algo option values; do
  [ -n "$algo" ] || continue
  words "$algo"
  for v in $values; do
    driver_row 1 "$algo: Invalid $option $v" "${W[@]}" --"$option" "$v" "$O/out"
  done
done <<'EOF'
TNhaplotyper tumor_contamination_frac 2 -0.5
TNhaplotyper normal_contamination_frac 1.5
TNhaplotyper max_normal_alt_frac -0.1
TNhaplotyper min_tumor_allele_frac 1.01
TNhaplotyper filter_t_alt_frac 2
TNhaplotyper max_normal_alt_cnt -1
TNhaplotyper max_normal_alt_qsum -1
TNhaplotyper max_error_per_read -2
TNhaplotyper prune_factor -1
TNhaplotyper resample_depth -1
TNscope tumor_contamination_frac 2
TNscope MinSVSize -150 abc
TNscope MaxSVSize -1
TNscope min_read_support -3
TNscope min_mut_len -10
TNscope MinReadPairSupport -1
TNscope gaptolinit -20
TNscope isize_margin -1
TNsv min_read_support -1
TNsv min_mut_len -1
TNsv max_locus_gap -1
TNsv max_seq_padding -5
TNsnv contamination_frac 2
TNsnv min_cell_mutation_frac -0.1
TNsnv power_allele_frac 1.5
TNsnv max_read_clip_frac 7
TNsnv max_indel -1
TNsnv max_normal_alt_cnt -1
Haplotyper prune_factor -1
Haplotyper resample_depth -1
EOF

# Taken: the ends of each range, and the values the callers give a meaning
# (0 disables pruning, a negative pair-HMM chunk size keeps the work on the
# worker, -1 masks no SV, negative insert sizes, any LOD).
while read -r algo options; do
  [ -n "$algo" ] || continue
  words "$algo"
  eval "extra=($options)"
  driver_row 0 "" "${W[@]}" "${extra[@]}" "$O/out"
  entries "$O"
  [ ${#LEFT[@]} -gt 0 ] || fail "$algo $options: no output"
done <<'EOF'
TNhaplotyper --tumor_contamination_frac 1 --normal_contamination_frac 0 --max_normal_alt_frac 1 --filter_t_alt_frac 0 --max_normal_alt_cnt 0 --prune_factor 0 --phmm_chunk_size -1 --min_tumor_lod -5
TNscope --tumor_contamination_frac 1 --prune_factor 0 --MinSVSize 0 --min_read_support 0 --min_mut_len 0 --min_isize -600 --sv_mask_ext -1
TNsv --min_read_support 0 --max_locus_gap 0 --max_seq_padding 0 --init_min_read_support 0
TNsnv --contamination_frac 0 --power_allele_frac 1 --max_indel 0 --max_normal_alt_frac 1
Haplotyper --prune_factor 0 --phmm_chunk_size 0
EOF
