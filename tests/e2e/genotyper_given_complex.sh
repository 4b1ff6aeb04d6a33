# Genotyper with given alleles that replace several reference bases by a
# different number of others (CC>GGG, CCC>GG, mixed lists): every record
# written in emit mode all must spell, allele by allele, the same sequence
# as the given line it came from. The check applies both to the reference
# with pysam, independently of the caller.
# dataset: easy1
source "$E2E_LIB"
source "$(dirname "$0")/vcall_lib.bash"
set -e
on_easy1

# One given line per kind, 60 bases apart, its alleles built from the
# reference bases at the line's position (flip: another base).
$PY - "$REF" "$T/given.vcf" <<'PYEOF'
import sys, pysam
fa = pysam.FastaFile(sys.argv[1])
def ref(pos, n): return fa.fetch('chrA', pos - 1, pos - 1 + n)
def flip(b): return {'A': 'C', 'C': 'G', 'G': 'T', 'T': 'A'}[b]
rows = []
for k, kind in enumerate(['ins2', 'del2', 'insdel', 'mixed', 'plainins', 'plaindel', 'long']):
    pos = 150101 + 60 * k
    r = ref(pos, 6)
    if kind == 'ins2':       # two bases become three other ones
        alts = [flip(r[0]) + flip(r[1]) + flip(r[1])]; rl = 2
    elif kind == 'del2':     # three bases become two other ones
        alts = [flip(r[0]) + flip(r[1])]; rl = 3
    elif kind == 'insdel':   # a complex ALT beside a plain deletion
        alts = [r[0], flip(r[0]) + flip(r[1]) + 'TT']; rl = 3
    elif kind == 'mixed':    # anchor-sharing insertion beside a complex change
        alts = [r[:2] + 'T' + r[2:4], flip(r[0]) + r[1]]; rl = 4
    elif kind == 'plainins':
        alts = [r[0] + 'GA']; rl = 1
    elif kind == 'plaindel':
        alts = [r[0]]; rl = 3
    else:                    # five bases become one other base
        alts = [flip(r[0])]; rl = 5
    rows.append((pos, r[:rl], alts))
with open(sys.argv[2], 'w') as o:
    o.write('##fileformat=VCFv4.2\n')
    for c, l in (('chrA', 600000), ('chrB', 400000)):
        o.write('##contig=<ID=%s,length=%d>\n' % (c, l))
    o.write('#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n')
    for pos, r, alts in rows:
        o.write('chrA\t%d\t.\t%s\t%s\t.\tPASS\t.\n' % (pos, r, ','.join(alts)))
PYEOF
bgzip -c "$T/given.vcf" > "$T/given.vcf.gz" && tabix -p vcf "$T/given.vcf.gz"
run_driver "$DRIVER" -r "$REF" -i "$E/sample.bam" -t 2 --interval chrA:150000-151000 --progress 0 \
  --algo Genotyper --var_type both --given "$T/given.vcf.gz" --emit_mode all "$T/out.vcf.gz"
expect_rc 0
clean "$T/out.vcf.gz"

$PY - "$REF" "$T/given.vcf.gz" "$T/out.vcf.gz" <<'PYEOF' || fail "given alleles changed on output"
import sys, pysam
fa = pysam.FastaFile(sys.argv[1])
def spell(rec):
    # Each ALT applied to the reference over a fixed stretch around the site.
    lo, hi = rec.pos - 20, rec.pos + 40
    left = fa.fetch(rec.chrom, lo - 1, rec.pos - 1)
    right = fa.fetch(rec.chrom, rec.pos - 1 + len(rec.ref), hi)
    return {left + a + right for a in rec.alts if a != '*'}
given = {r.pos: spell(r) for r in pysam.VariantFile(sys.argv[2])}
seen, bad = set(), 0
for r in pysam.VariantFile(sys.argv[3]):
    home = [p for p in given if p <= r.pos < p + 6]
    if not home or not r.alts:
        continue
    seen.add(home[0])
    # The record may start later than its given line (trimmed bases): compare
    # over the given line's stretch.
    got = {s[(r.pos - home[0]):] for s in spell(r)}
    want = {s[(r.pos - home[0]):] for s in given[home[0]]}
    lost = {w[:40] for w in want} - {g[:40] for g in got}
    extra = {g[:40] for g in got} - {w[:40] for w in want}
    if lost or extra:
        print('record at %d %s>%s: spells %s, given %s' % (r.pos, r.ref, ','.join(r.alts), sorted(extra), sorted(lost)))
        bad += 1
missing = set(given) - seen
if missing:
    print('no record for given lines at', sorted(missing))
sys.exit(1 if bad or missing else 0)
PYEOF
