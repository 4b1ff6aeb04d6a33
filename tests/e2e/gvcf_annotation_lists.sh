# Haplotyper gVCFs made with edited annotation lists, and GVCFtyper on them:
# whatever the list, bcftools reads every file without a word (every FORMAT
# and INFO field declared), converts the gVCFs, and every INFO field declared
# with Number=1 holds one value in the joint calls.
# dataset: easy1
source "$E2E_LIB"
source "$(dirname "$0")/vcall_lib.bash"
set -e
on_easy1
RUN=(-r "$REF" --interval chrA:100000-130000 --progress 0 -t 2)

# One gVCF per annotation list (the first is the default list).
lists=("" "none" "!DP,!FS,!SOR" "none,GQ_MEAN,GQ_STDDEV,NCC,NBQ" "AC,QD,MQ0,!MQ")
inputs=()
for k in "${!lists[@]}"; do
  ann=()
  [ -z "${lists[$k]}" ] || ann=(--annotation "${lists[$k]}")
  run_driver "$DRIVER" "${RUN[@]}" -i "$E/sample.bam" --algo Haplotyper --emit_mode gvcf "${ann[@]}" "$T/g$k.g.vcf.gz"
  expect_rc 0
  clean "$T/g$k.g.vcf.gz"
  bcftools convert --gvcf2vcf -f "$REF" "$T/g$k.g.vcf.gz" -Ob -o "$T/g$k.bcf" 2>"$T/conv.err" ||
    { cat "$T/conv.err"; fail "gvcf2vcf of the list '${lists[$k]}'"; }
  [ ! -s "$T/conv.err" ] || { cat "$T/conv.err"; fail "bcftools convert complains about the list '${lists[$k]}'"; }
  inputs+=(-v "$T/g$k.g.vcf.gz")
done

# Joint calls over all of them, and over the list with GQ statistics twice.
run_driver "$DRIVER" "${RUN[@]}" --algo GVCFtyper --uniquify_samples "${inputs[@]}" "$T/all.vcf.gz"
expect_rc 0
run_driver "$DRIVER" "${RUN[@]}" --algo GVCFtyper --uniquify_samples -v "$T/g3.g.vcf.gz" -v "$T/g3.g.vcf.gz" "$T/gq.vcf.gz"
expect_rc 0
for f in all gq; do
  clean "$T/$f.vcf.gz"
  [ "$(bcftools view -H "$T/$f.vcf.gz" | wc -l)" -gt 20 ] || fail "$f: too few records"
  $PY - "$T/$f.vcf.gz" <<'PYEOF' || fail "$f: INFO values against their declared Number"
import gzip, re, sys
number, bad = {}, 0
for line in gzip.open(sys.argv[1], 'rt'):
    if line.startswith('##INFO='):
        m = re.match(r'##INFO=<ID=([^,]+),Number=([^,]+)', line)
        number[m.group(1)] = m.group(2)
    elif not line.startswith('#'):
        f = line.split('\t')
        for kv in f[7].split(';'):
            key, _, value = kv.partition('=')
            if number.get(key) == '1' and ',' in value:
                bad += 1
                if bad <= 5: print('%s:%s %s' % (f[0], f[1], kv))
sys.exit(1 if bad else 0)
PYEOF
done
