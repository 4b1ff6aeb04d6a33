# GVCFtyper on gVCFs whose header definitions hold quoted values with commas,
# escaped quotes, '=' and an "ID=" of their own: each definition keeps its id
# and its text, as bcftools reads them from the input, and every INFO key the
# output carries is defined (a Description "..., see,ID=x" renamed the
# definition x and left the key undefined).
source "$E2E_LIB"
need_tools python3 bgzip tabix bcftools
set -e
HERE=$(dirname "$0")
/usr/bin/python3 "$HERE/gvcftyper_fixture.py" "$T" >/dev/null
REF=$T/ref.fa
# a: XQ, a key of its own on its variant lines, whose Description holds
# ",ID=..."; b: a definition with escaped quotes around one; c: as made.
sed -e 's/^##INFO=<ID=DP,.*/&\n##INFO=<ID=XQ,Number=1,Type=Float,Description="Extra, see,ID=QQ and a=b">/' \
  -e 's/BaseQRankSum=/XQ=2.5;&/' "$T/a.g.vcf" >"$T/a2.g.vcf"
sed -e 's/^##FORMAT=<ID=SB,.*/&\n##FORMAT=<ID=ZZ,Number=1,Type=String,Description="Strand \\"fwd,ID=GT\\", rev,ID=AD">/' "$T/b.g.vcf" >"$T/b2.g.vcf"
cp "$T/c.g.vcf" "$T/c2.g.vcf"
for f in a2 b2 c2; do
  bgzip -c "$T/$f.g.vcf" >"$T/$f.g.vcf.gz"
  tabix -p vcf "$T/$f.g.vcf.gz"
done
grep -q 'see,ID=QQ' "$T/a2.g.vcf" && grep -q 'fwd,ID=GT' "$T/b2.g.vcf" || fail "fixture"
run_driver "$DRIVER" -r "$REF" -t 2 --algo GVCFtyper "$T/j.vcf.gz" "$T/a2.g.vcf.gz" "$T/b2.g.vcf.gz" "$T/c2.g.vcf.gz"
expect_rc 0
bcftools view "$T/j.vcf.gz" >/dev/null 2>"$T/bcf.err" || { cat "$T/bcf.err" >&2; fail "bcftools refuses the output"; }
[ ! -s "$T/bcf.err" ] || { cat "$T/bcf.err" >&2; fail "bcftools complains about the output"; }
# The two definitions as bcftools reads them from the inputs.
for want in "$(bcftools view -h "$T/a2.g.vcf.gz" | grep '^##INFO=<ID=XQ,')" \
            "$(bcftools view -h "$T/b2.g.vcf.gz" | grep '^##FORMAT=<ID=ZZ,')"; do
  [ -n "$want" ] || fail "fixture: definition not read by bcftools"
  bcftools view -h "$T/j.vcf.gz" | grep -qxF "$want" || { bcftools view -h "$T/j.vcf.gz" | grep '^##' >&2; fail "lost: $want"; }
done
bcftools view -h "$T/j.vcf.gz" | grep -qE '^##(INFO|FORMAT)=<ID=(QQ|[^,>]*")' && fail "a definition renamed"
[ "$(bcftools query -f '%XQ\n' "$T/j.vcf.gz" | grep -c '^2.5$')" -gt 0 ] || fail "no XQ value"
