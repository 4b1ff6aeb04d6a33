# GVCFtyper refusals: command-line errors (status 1) and bad inputs (status
# 255), each with its message and no output left behind; progress lines of
# large cohorts; help.
source "$E2E_LIB"
set -e
HERE=$(dirname "$0")
/usr/bin/python3 "$HERE/gvcftyper_fixture.py" "$T" >/dev/null
REF=$T/ref.fa
gz() { bgzip -c "$1" >"$2" && tabix -p vcf "$2"; }
for f in a b c; do gz "$T/$f.g.vcf" "$T/$f.g.vcf.gz"; done
A=$T/a.g.vcf.gz

refused() {  # STATUS MESSAGE ARGS...: the run fails so and leaves no output
  local rc=$1 msg=$2
  shift 2
  rm -f "$T/o.vcf.gz" "$T/o.vcf.gz.tbi"
  run_driver "$DRIVER" "$@"
  expect_rc "$rc"
  expect_err "$msg"
  [ ! -e "$T/o.vcf.gz" ] || fail "output left after: $msg"
}
refused 1 "GVCFtyper: missing input vcf files" -r "$REF" --algo GVCFtyper "$T/o.vcf.gz"
refused 1 "GVCFtyper: missing output file" -r "$REF" --algo GVCFtyper
refused 1 "GVCFtyper: unknown emit mode X" -r "$REF" --algo GVCFtyper --emit_mode X "$T/o.vcf.gz" "$A"
refused 1 "GVCFtyper: unknown emit mode gvcf" -r "$REF" --algo GVCFtyper --emit_mode gvcf "$T/o.vcf.gz" "$A"
refused 1 "GVCFtyper: invalid max_alt_alleles -1" -r "$REF" --algo GVCFtyper --max_alt_alleles -1 "$T/o.vcf.gz" "$A"
refused 1 "GVCFtyper: invalid max_alt_alleles 2x" -r "$REF" --algo GVCFtyper --max_alt_alleles 2x "$T/o.vcf.gz" "$A"
refused 1 "GVCFtyper: Invalid call_conf abc" -r "$REF" --algo GVCFtyper --call_conf abc "$T/o.vcf.gz" "$A"
refused 1 "GVCFtyper: unknown option" -r "$REF" --algo GVCFtyper --bogus "$T/o.vcf.gz" "$A"
refused 1 "GVCFtyper: missing reference" --algo GVCFtyper "$T/o.vcf.gz" "$A"
refused 1 "GVCFtyper: --merge must not have input reference or bam files" -r "$REF" --algo GVCFtyper --merge \
  "$T/o.vcf.gz" "$A"
refused 1 "GVCFtyper: no partial files for merge" --algo GVCFtyper --merge "$T/o.vcf.gz"

# A variant-mode VCF, contigs of other lengths, a contig of another assembly
# the reference lacks, an input that is not there, one without its index.
grep -v '^##GVCFBlock' "$T/a.g.vcf" >"$T/plain.vcf"
gz "$T/plain.vcf" "$T/plain.vcf.gz"
refused 255 "GVCFtyper: Input file $T/plain.vcf.gz is not a gvcf file" -r "$REF" --algo GVCFtyper "$T/o.vcf.gz" \
  "$A" "$T/plain.vcf.gz"
sed 's/^##contig=<ID=d,length=120>/##contig=<ID=d,length=121>/' "$T/a.g.vcf" >"$T/len.g.vcf"
gz "$T/len.g.vcf" "$T/len.g.vcf.gz"
refused 255 "GVCFtyper: contigs in vcf $T/len.g.vcf.gz are not compatible with the reference" -r "$REF" \
  --algo GVCFtyper "$T/o.vcf.gz" "$T/len.g.vcf.gz"
expect_err "Contig d has a different size in the vcf file $T/len.g.vcf.gz than in the reference"
sed 's/^##contig=<ID=d,length=120>/&\n##contig=<ID=zz,length=9,assembly=other>/' "$T/a.g.vcf" >"$T/asm.g.vcf"
gz "$T/asm.g.vcf" "$T/asm.g.vcf.gz"
refused 255 "GVCFtyper: Incompatible input file $T/asm.g.vcf.gz" -r "$REF" --algo GVCFtyper "$T/o.vcf.gz" "$A" \
  "$T/asm.g.vcf.gz"
refused 255 "Failed to open vcf file $T/none.g.vcf.gz" -r "$REF" -t 4 --algo GVCFtyper "$T/o.vcf.gz" "$A" \
  "$T/none.g.vcf.gz"
bgzip -c "$T/b.g.vcf" >"$T/noindex.g.vcf.gz"
refused 255 "Failed to load index for $T/noindex.g.vcf.gz" -r "$REF" --algo GVCFtyper "$T/o.vcf.gz" \
  "$T/noindex.g.vcf.gz"

# A PL or AD list that does not fit the record's alleles stops the run and
# says where.
sed 's/\(\t1\/1:0,20,0:20:60:\)900,60,0,900,60,900/\1900,60,0/' "$T/a.g.vcf" >"$T/pl.g.vcf"
gz "$T/pl.g.vcf" "$T/pl.g.vcf.gz"
refused 255 "GVCFtyper: PL count 3 does not match ploidy 2 and 2 ALT alleles in input file $T/pl.g.vcf.gz at c:100" \
  -r "$REF" --algo GVCFtyper "$T/o.vcf.gz" "$T/pl.g.vcf.gz" "$T/b.g.vcf.gz"
sed 's/\t1\/1:0,20,0:/\t1\/1:0,20:/' "$T/a.g.vcf" >"$T/ad.g.vcf"
gz "$T/ad.g.vcf" "$T/ad.g.vcf.gz"
refused 255 "GVCFtyper: AD count 2 does not match 2 ALT alleles in input file $T/ad.g.vcf.gz at c:100" \
  -r "$REF" -t 8 --algo GVCFtyper "$T/o.vcf.gz" "$T/ad.g.vcf.gz"

# A reference whose index no longer fits its file: the run ends instead of
# leaving the contig out.
cp "$REF" "$T/bad.fa"
awk -F'\t' -v OFS='\t' '$1 == "d" { $3 += 7 } { print }' "$REF.fai" >"$T/bad.fa.fai"
refused 255 "GVCFtyper: failed to read the reference at d:" -r "$T/bad.fa" --algo GVCFtyper "$T/o.vcf.gz" "$A"
expect_err "Malformed FASTA index entry"

# More than 100 inputs: opening and loading progress.
mkdir "$T/many"
for i in $(seq 0 100); do ln -s "$A" "$T/many/$i.g.vcf.gz" && ln -s "$A.tbi" "$T/many/$i.g.vcf.gz.tbi"; done
run_driver "$DRIVER" -r "$REF" -t 4 --algo GVCFtyper --uniquify_samples "$T/o.vcf.gz" "$T"/many/*.g.vcf.gz
expect_rc 0
expect_eq "$(grep -c '^Preparing input files$' "$T/err")" 1 "opening line"
expect_eq "$(grep -E '^Loading input file [0-9]+$' "$T/err" | tr '\n' ' ')" "Loading input file 0 Loading input file 100 " \
  "loading lines"
expect_eq "$(bcftools query -l "$T/o.vcf.gz" | wc -l)" 101 "samples of 101 inputs"
expect_err "input file size:"

run_driver "$DRIVER" -h --algo GVCFtyper
expect_rc 0
expect_err "Usage for GVCFtyper:"
expect_err "--algo GVCFtyper [algo_options] output.vcf[.gz] input.g.vcf[.gz] ..."
expect_err "--max_alt_alleles"
grep -q -- "--uniquify_samples" "$T/err" && fail "hidden option listed"
# Standard output and error closed: the output would take descriptor 1 or 2
# and the run log would be written into it.
run_driver "$DRIVER" -r "$REF" --algo GVCFtyper "$T/ok.vcf.gz" "$A"
expect_rc 0
"$DRIVER" -r "$REF" --algo GVCFtyper "$T/closed.vcf.gz" "$A" >&- 2>&- || fail "closed stdio: status $?"
expect_eq "$(bcftools view -H "$T/closed.vcf.gz" | md5sum)" "$(bcftools view -H "$T/ok.vcf.gz" | md5sum)" \
  "output with closed stdio"
# The run log into a pipe whose reader has gone (as after "| head -1"): the
# log is lost, the run is not.
rc=$(/usr/bin/python3 -c 'import os, subprocess, sys
r, w = os.pipe(); os.close(r)
print(subprocess.call(sys.argv[1:], stdout=w, stderr=w))' "$DRIVER" -r "$REF" --algo GVCFtyper "$T/piped.vcf.gz" "$A")
expect_eq "$rc" 0 "status with the log into a closed pipe"
expect_eq "$(bcftools view -H "$T/piped.vcf.gz" | md5sum)" "$(bcftools view -H "$T/ok.vcf.gz" | md5sum)" \
  "output with the log into a closed pipe"
# A quote, a backslash and a line break in the output path stay inside the
# quoted command line of the header.
odd="$T/a\"b\\c
d.vcf.gz"
run_driver "$DRIVER" -r "$REF" --algo GVCFtyper "$odd" "$A"
expect_rc 0
bcftools view -h "$odd" >"$T/odd.h" 2>"$T/odd.err" && [ ! -s "$T/odd.err" ] || fail "bcftools refuses the header"
grep -qF 'a\"b\\c\nd.vcf.gz' "$T/odd.h" || fail "path not kept in the command line"
expect_eq "$(bcftools view -H "$odd" | md5sum)" "$(bcftools view -H "$T/ok.vcf.gz" | md5sum)" "odd path output"
# FORMAT keys that are not VCF names, and INFO keys no header line can
# define: copied through (an INFO key with its median), they made an output
# bcftools refuses, with status 0.
for row in "FORMAT|.|s/GT:AD:DP:GQ:PL:SB/GT:AD:DP:GQ:PL:./" "FORMAT||s/GT:AD:DP:GQ:PL:SB/GT:AD:DP:GQ:PL:/" \
  "FORMAT|1X|s/GT:AD:DP:GQ:PL:SB/GT:AD:DP:GQ:PL:1X/" "FORMAT|S B|s/GT:AD:DP:GQ:PL:SB/GT:AD:DP:GQ:PL:S B/" \
  "INFO|a,b|s/BaseQRankSum=1.5;/a,b=1.5;/" "INFO|a<b|s/BaseQRankSum=1.5;/a<b=1.5;/" \
  "INFO|F>|s/BaseQRankSum=1.5;/F>=1.5;/"; do
  IFS='|' read -r kind key edit <<<"$row"
  sed "$edit" "$T/a.g.vcf" >"$T/key.g.vcf"
  cmp -s "$T/key.g.vcf" "$T/a.g.vcf" && fail "fixture: no $kind key '$key' made"
  rm -f "$T/key.g.vcf.gz.tbi"
  gz "$T/key.g.vcf" "$T/key.g.vcf.gz"
  refused 255 "GVCFtyper: invalid $kind key '$key' in input file $T/key.g.vcf.gz at c:100" \
    -r "$REF" --algo GVCFtyper "$T/o.vcf.gz" "$T/key.g.vcf.gz"
done
echo OK
