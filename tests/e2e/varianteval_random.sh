# VariantEvaluator on random small call sets (several records at a position,
# multi-allelic, symbolic, '*' and '.' alleles, filtered records, haploid,
# phased and no-call genotypes, sites-only files; two evaluation and three
# comparison tracks, two of them known; 1 to 3 threads and small shards): the
# counts of five tables in every stratum against a plain recount of the
# pairing and counting rules in varianteval_random.py.
source "$E2E_LIB"
need_tools python3 bgzip tabix
set -e
/usr/bin/python3 "$(dirname "$0")/varianteval_random.py" "$DRIVER" "$EXAMPLES_DIR/ref.fa" "$T" 1 12 >"$T/log" ||
  { cat "$T/log" >&2; fail "reports differ from the recount"; }
