# Breakend records come in mate pairs, one after the other: each names the
# other's CHROM:POS in its ALT. Input: `bcftools query -f
# '%CHROM\t%POS\t%ALT\t%INFO/SVTYPE\n'`; exit status 1 with the reason when
# they do not (or when there is no breakend).
BEGIN { FS = "\t" }
$4 == "BND" { n++; c[n] = $1; p[n] = $2; a[n] = $3 }
END {
  if (n == 0 || n % 2) { print "odd breakend count " n; exit 1 }
  for (i = 1; i <= n; i += 2)
    if (index(a[i], c[i+1] ":" p[i+1]) == 0 || index(a[i+1], c[i] ":" p[i]) == 0) { print "not mates: " i; exit 1 }
}
