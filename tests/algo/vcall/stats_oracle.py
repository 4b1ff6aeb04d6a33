#!/usr/bin/python3
"""Exact reference values of the annotation statistics, in integers and
fractions: reads "fisher a b c d", "mwu m n u" and "exchet homref het homalt"
lines on standard input and prints one value per line."""
import itertools
import sys
from fractions import Fraction
from math import comb, factorial


def hyper(a, b, c, d):
    n = a + b + c + d
    return Fraction(comb(a + b, a) * comb(c + d, c), comb(n, a + c))


def fisher(a, b, c, d):
    n = a + b + c + d
    if n > 400:  # cells scaled to about 200 reads, truncated
        a, b, c, d = (int(x * 200 / n) for x in (a, b, c, d))
    p0 = hyper(a, b, c, d)
    r1, c1, n = a + b, a + c, a + b + c + d
    total = Fraction(0)
    # every table with the same margins
    for x in range(max(0, c1 - (n - r1)), min(r1, c1) + 1):
        p = hyper(x, r1 - x, c1 - x, n - r1 - c1 + x)
        if p <= p0 * (1 + Fraction(1, 10**10)):
            total += p
    return min(total, 1)


def mwu(m, n, u):
    # all assignments of the ranks 1..m+n to the first group
    hits = 0
    count = 0
    for first in itertools.combinations(range(m + n), m):
        s = set(first)
        # U: pairs (x in first, y in second) with x above y
        U = sum(1 for x in first for y in range(m + n) if y not in s and y < x)
        hits += U == u
        count += 1
    return Fraction(hits, count)


def exchet(homref, het, homalt):
    homrare, homcommon = min(homref, homalt), max(homref, homalt)
    rare = het + 2 * homrare
    n = het + homrare + homcommon
    if rare <= 1:
        return Fraction(1, 2)
    common = 2 * n - rare

    def prob(h):  # exact probability of h hets given the allele counts
        r = (rare - h) // 2
        c = n - h - r
        return Fraction(2**h * factorial(n) * factorial(rare) * factorial(common),
                        factorial(r) * factorial(h) * factorial(c) * factorial(2 * n))

    hs = range(rare % 2, rare + 1, 2)
    total = sum(prob(h) for h in hs)
    return (prob(het) / 2 + sum(prob(h) for h in hs if h > het)) / total


for line in sys.stdin:
    w = line.split()
    args = [int(x) for x in w[1:]]
    value = {"fisher": fisher, "mwu": mwu, "exchet": exchet}[w[0]](*args)
    print("%.17g" % float(value))
