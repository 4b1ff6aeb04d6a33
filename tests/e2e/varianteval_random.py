"""Random call sets through VariantEvaluator against a naive recount.

Usage: varianteval_random.py DRIVER REFERENCE WORKDIR FIRST_SEED COUNT

Each seed writes small evaluation and comparison VCFs with awkward records
(several records at one position, multi-allelic, symbolic, '*', '.', ALT equal
to REF, filtered, haploid, phased, no-call and multi-digit genotypes, sites
without samples), runs VariantEvaluator on two evaluation and three
comparison tracks (two of them known) and compares the CompOverlap,
CountVariants, TiTvVariantEvaluator, ValidationReport and MultiallelicSummary
counts of every stratum with the ones recounted here, record by record, from
the text of the files. Prints one line per disagreement and exits 1 if any.
"""
import collections
import os
import random
import re
import subprocess
import sys


def symbolic(a):
    return len(a) > 2 and a[0] == '<' and a[-1] == '>'


class Site:
    """One record as a track sees it: type bits, ALT count, REF, first ALT."""

    def __init__(self, rec):
        self.rec = rec
        ref, alts = rec['ref'], rec['alt'].split(',')
        self.ref = ('sym', ref) if symbolic(ref) else ref
        self.type = 0
        self.alt_count = 0
        for k, a in enumerate(alts):
            if a != '.':
                self.alt_count += 1
            if k == 0:
                # A first ALT "." keeps the whole ALT text.
                self.alt = ('sym', a) if symbolic(a) else (rec['alt'] if a == '.' else a)
            if a != '.' and a != ref:
                if symbolic(a):
                    self.type |= 8
                elif len(a) == len(ref):
                    self.type |= 1 if len(a) == 1 else 4
                else:
                    self.type |= 2


def alleles(site):
    return [site.ref] + [('sym', a) if symbolic(a) else a for a in site.rec['alt'].split(',')]


def same_alleles(a, b):
    if a.alt_count == 1 and b.alt_count == 1:
        return a.ref in (b.ref, b.alt) and a.alt in (b.ref, b.alt)
    theirs = alleles(b)
    return all(x in theirs for x in alleles(a))


def site_match(a, b):
    if a.type == 0 or b.type == 0:
        return 1
    if a.type != b.type:
        return 0
    return 2 if a.alt == b.alt and a.ref == b.ref else 1


def genotype_classes(rec):
    """0 no call, 1 hom ref, 2 hom var, 3 het, -1 anything else (haploid...)."""
    if not rec['samples']:
        return [-1]
    out = []
    for col in rec['samples']:
        if len(col) >= 3 and col[0] == '.' and col[1] in '/|' and col[2] == '.':
            out.append(0)
            continue
        m = re.match(r'([+-]?\d+)(.)([+-]?\d+)', col)
        if m and m.group(2) in '/|':
            a, b = int(m.group(1)), int(m.group(3))
            out.append((2 if a else 1) if a == b else 3)
        else:
            out.append(-1)
    return out


def passes(rec):
    return rec['filter'] in ('', '.', 'PASS')


def transition(alt, ref):
    alt = alt if isinstance(alt, str) else ''
    ref = ref if isinstance(ref, str) else ''
    return (alt[:1], ref[:1]) in (('G', 'A'), ('A', 'G'), ('T', 'C'), ('C', 'T'))


def validation_class(site):
    if site is None or site.type == 0:
        return 0
    if not passes(site.rec):
        return 1
    if not site.rec['samples']:
        return 3
    return 3 if any(c in (2, 3) for c in genotype_classes(site.rec)) else 2


def count(tables, key, e, c):
    if e is not None:
        o = tables['CompOverlap', key]
        o['nEvalVariants'] += 1
        if c is not None and passes(c.rec):
            o['nVariantsAtComp'] += 1
            o['nConcordant'] += same_alleles(e, c)
        cv = tables['CountVariants', key]
        copies = 0
        for g in genotype_classes(e.rec):
            name = {0: 'nNoCalls', 1: 'nHomRef', 2: 'nHomVar', 3: 'nHets'}.get(g)
            if name:
                cv[name] += 1
            copies += {2: 2, 3: 1}.get(g, 0)
        cv['nCalledLoci'] += 1
        t = e.type
        if t == 0:
            cv['nRefLoci'] += 1
        elif t in (1, 4):
            cv['nVariantLoci'] += 1
            cv['nSNPs' if t == 1 else 'nMNPs'] += 1
            cv['nSingletons'] += copies == 1
        elif t == 2:
            cv['nVariantLoci'] += 1
            r, a = e.ref, e.alt
            if isinstance(r, str) and isinstance(a, str) and r and a and r[0] == a[0] and e.alt_count == 1:
                cv['nInsertions' if len(r) == 1 else 'nDeletions' if len(a) == 1 else 'nComplex'] += 1
            else:
                cv['nComplex'] += 1
        elif t == 8:
            cv['nSymbolic'] += 1
        else:
            cv['nVariantLoci'] += 1
            cv['nMixed'] += 1
        if t in (1, 2):
            m = tables['MultiallelicSummary', key]
            m['nSNPs' if t == 1 else 'nIndels'] += 1
            if e.alt_count != 1 and t == 2:
                m['nMultiIndels'] += 1
            elif e.alt_count != 1:
                m['nMultiSNPs'] += 1
                for a in alleles(e)[1:]:
                    m['nTi' if transition(a, e.ref) else 'nTv'] += 1
                if c is not None:
                    theirs = alleles(c)[1:]
                    mine = alleles(e)[1:]
                    found = sum(1 for x in mine if x in theirs)
                    if found == len(mine):
                        m['knownSNPsComplete'] += 1
                    elif found:
                        m['knownSNPsPartial'] += 1
    eval_bi = e is not None and e.type == 1 and e.alt_count == 1
    comp_bi = c is not None and c.type == 1 and c.alt_count == 1
    if eval_bi or comp_bi:
        t = tables['TiTvVariantEvaluator', key]
        if eval_bi:
            t['nTi' if transition(e.alt, e.ref) else 'nTv'] += 1
        if comp_bi:
            t['nTiInComp' if transition(c.alt, c.ref) else 'nTvInComp'] += 1
    if c is not None:
        tables['ValidationReport', key][validation_class(c), validation_class(e)] += 1


def recount(evals, comps, known):
    """Pairs the records of every evaluation and comparison track position by
    position and counts each pair into its strata."""
    tables = collections.defaultdict(lambda: collections.defaultdict(int))
    for ename, erecs in evals.items():
        for cname, crecs in comps.items():
            for pos in sorted(set((r['chrom'], r['pos']) for r in erecs + crecs)):
                pairs = [[Site(r), None] for r in erecs if (r['chrom'], r['pos']) == pos]
                comp_pairs = [[None, Site(r)] for r in crecs if (r['chrom'], r['pos']) == pos]
                for p in pairs:
                    best = 0
                    for q in comp_pairs:
                        d = site_match(p[0], q[1])
                        if d > 0:
                            if (d == 2 and best < 2) or p[1] is None:
                                p[1] = q[1]
                            q[0] = p[0]
                            best = max(best, d)
                for e, c in pairs:
                    novelty = 'known' if c is not None and cname in known else 'novel'
                    for n in ('all', novelty):
                        count(tables, (cname, ename, n), e, c)
                for e, c in comp_pairs:
                    if e is None:
                        for n in ('all', 'novel'):
                            count(tables, (cname, ename, n), None, c)
    return tables


def validation_values(m):
    cell = lambda a, b: m.get((a, b), 0)
    r2 = sum(cell(2, j) for j in range(4))
    r3 = sum(cell(3, j) for j in range(4))
    values = {'nComp': sum(m.values()), 'TP': cell(3, 3), 'FP': cell(2, 3), 'FN': r3 - cell(3, 3),
              'TN': r2 - cell(2, 3), 'CompFiltered': sum(cell(1, j) for j in range(4))}
    for a, an in ((2, 'Mono'), (3, 'Poly')):
        for b, bn in enumerate(('NoCall', 'Filtered', 'Mono', 'Poly')):
            values['Comp%sEval%s' % (an, bn)] = cell(a, b)
    return values


COLUMNS = {
    'CompOverlap': ['nEvalVariants', 'nVariantsAtComp', 'nConcordant'],
    'CountVariants': ['nCalledLoci', 'nRefLoci', 'nVariantLoci', 'nSNPs', 'nMNPs', 'nInsertions', 'nDeletions',
                      'nComplex', 'nSymbolic', 'nMixed', 'nNoCalls', 'nHets', 'nHomRef', 'nHomVar', 'nSingletons'],
    'TiTvVariantEvaluator': ['nTi', 'nTv', 'nTiInComp', 'nTvInComp'],
    'MultiallelicSummary': ['nSNPs', 'nMultiSNPs', 'nIndels', 'nMultiIndels', 'nTi', 'nTv', 'knownSNPsPartial',
                            'knownSNPsComplete'],
    'ValidationReport': [],
}
HEADER = ['##fileformat=VCFv4.2', '##contig=<ID=chrA,length=120000>', '##contig=<ID=chrB,length=80000>',
          '##FORMAT=<ID=GT,Number=1,Type=String,Description="g">', '##FILTER=<ID=q10,Description="q">',
          '##ALT=<ID=DEL,Description="d">', '##ALT=<ID=NON_REF,Description="d">']
REFS = ['A', 'A', 'C', 'AC', 'ACG']
ALTS = ['G', 'T', 'G', 'A', 'C', 'AT', 'AC', 'GG', 'CAG', '<DEL>', '<NON_REF>', '*', '.', 'A' * 14]
GTS = ['0/0', '0/1', '1/1', '1/2', './.', '.|.', '0|1', '1', '0', '.', '2/2', '0/0/1', '1/0', '12/3', './1']


def random_vcf(rng, path, samples, pool):
    """Writes a random track; a third of its records copy the alleles of an
    earlier track's record at the same position (pool), so that exact and
    partial matches meet."""
    positions = sorted(rng.sample(range(100, 136), 12))
    recs = []
    for chrom in ('chrA', 'chrB'):
        for pos in positions:
            if rng.random() < 0.5:
                continue
            for _ in range(rng.choice([1, 1, 1, 2])):
                ref = rng.choice(REFS)
                alt = ','.join(rng.choice(ALTS) if rng.random() < 0.8 else ref
                               for _ in range(rng.choice([1, 1, 1, 2, 3])))
                if pool.get((chrom, pos)) and rng.random() < 0.35:
                    ref, alt = rng.choice(pool[chrom, pos])
                pool.setdefault((chrom, pos), []).append((ref, alt))
                recs.append({'chrom': chrom, 'pos': pos, 'ref': ref, 'alt': alt,
                             'filter': rng.choice(['PASS', 'PASS', '.', 'q10']),
                             'samples': [rng.choice(GTS) for _ in range(samples)]})
    with open(path, 'w') as f:
        f.write('\n'.join(HEADER) + '\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO')
        if samples:
            f.write('\tFORMAT\t' + '\t'.join('S%d' % i for i in range(samples)))
        f.write('\n')
        for r in recs:
            f.write('\t'.join([r['chrom'], str(r['pos']), '.', r['ref'], r['alt'], '50', r['filter'], '.']
                              + (['GT'] + r['samples'] if samples else [])) + '\n')
    subprocess.run(['bgzip', '-f', path], check=True)
    subprocess.run(['tabix', '-f', '-p', 'vcf', path + '.gz'], check=True)
    return recs


def read_report(path):
    rows, header = {}, {}
    with open(path) as f:
        for line in f:
            cols = line.rstrip('\n').split('\t')
            if line.startswith('#') or len(cols) < 5:
                continue
            if cols[1] == 'CompRod':
                header[cols[0]] = cols
            else:
                rows.setdefault((cols[0], (cols[1], cols[2], cols[4])), dict(zip(header[cols[0]][5:], cols[5:])))
    return rows


def main():
    driver, ref, work, first, n = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
    bad = 0
    for seed in range(first, first + n):
        rng = random.Random(seed)
        d = os.path.join(work, 'seed%d' % seed)
        os.makedirs(d, exist_ok=True)
        tracks, pool = {}, {}
        for name, samples in (('e1', rng.choice([0, 1, 3])), ('e2', rng.choice([0, 2])), ('c1', rng.choice([0, 1, 2])),
                              ('c2', 1), ('db', 0)):
            tracks[name] = random_vcf(rng, os.path.join(d, name + '.vcf'), samples, pool)
        opts = rng.choice([[], ['-t', '3'], ['-t', '2', '--shard_param', '60000/20']])
        args = [driver, '-r', ref] + opts + ['--algo', 'VariantEvaluator']
        for name, track in (('zeta', 'e1'), ('alpha', 'e2')):
            args += ['--name', name, '--eval', os.path.join(d, track + '.vcf.gz')]
        args += ['--name', 'mid', '--comp', os.path.join(d, 'c2.vcf.gz'), '--name', 'comp', '--comp',
                 os.path.join(d, 'c1.vcf.gz'), '--dbsnp', os.path.join(d, 'db.vcf.gz'),
                 '--known', 'dbsnp', '--known', 'mid', os.path.join(d, 'report.txt')]
        run = subprocess.run(args, capture_output=True, text=True)
        if run.returncode != 0:
            print('seed %d: exit status %d: %s' % (seed, run.returncode, run.stderr[-500:]))
            bad += 1
            continue
        got = read_report(os.path.join(d, 'report.txt'))
        want = recount({'zeta': tracks['e1'], 'alpha': tracks['e2']},
                       {'comp': tracks['c1'], 'mid': tracks['c2'], 'dbsnp': tracks['db']}, {'dbsnp', 'mid'})
        problems = []
        for (table, key), counts in want.items():
            row = got.get((table, key))
            if row is None:
                problems.append('%s %s: no row' % (table, '/'.join(key)))
                continue
            values = validation_values(counts) if table == 'ValidationReport' else dict(counts)
            for column in COLUMNS[table]:
                values.setdefault(column, 0)
            for column, value in values.items():
                if row.get(column) != str(int(value)):
                    problems.append('%s %s %s: %s, expected %d' % (table, '/'.join(key), column, row.get(column), value))
        for table, key in got:
            if table in COLUMNS and (table, key) not in want:
                problems.append('%s %s: unexpected row' % (table, '/'.join(key)))
        if problems:
            bad += 1
            print('seed %d (%s):\n  %s' % (seed, ' '.join(opts), '\n  '.join(problems[:10])))
    sys.exit(1 if bad else 0)


if __name__ == '__main__':
    main()
