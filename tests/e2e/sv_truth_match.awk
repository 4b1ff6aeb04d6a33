# Matches SV calls against a truth set, both read from `bcftools query -f
# '%CHROM\t%POS\t%INFO/SVTYPE\t%INFO/END\t%ID\t%ALT\n'` output: the truth
# file first, then the calls. A truth event is found when, for each of its
# breakpoints (POS, and END for DEL/DUP/INV; every record of a BND event), a
# call of its type lies within 100 bp (DEL/DUP/INV calls must match POS and
# END together; a BND call also stands at the mate position its ALT names).
# Prints "found ID", "missed ID TYPE CHROM:POS" and "false CHROM:POS TYPE"
# lines; a call is false when no truth breakpoint lies within 100 bp of it.
# Exit status 0.
function abs(x) { return x < 0 ? -x : x }
BEGIN { FS = "\t"; W = 100 }
NR == FNR {
  n++; tc[n] = $1; tp[n] = $2; tt[n] = $3; te[n] = ($4 == "." ? $2 : $4); tid[n] = $5
  ev = $5; sub(/_[0-9]+$/, "", ev); tev[n] = ($3 == "BND" ? ev : $5)
  bp[$1] = bp[$1] " " $2 " " te[n]
  next
}
{ m++; cc[m] = $1; cp[m] = $2; ct[m] = $3; ce[m] = ($4 == "." || $3 == "FUS" ? $2 : $4)
  alt = $6; gsub(/\[|\]/, "|", alt)
  if ($3 == "BND" && split(alt, ap, "|") >= 3) {
    mate = ap[2]; k = split(mate, mp, ":")
    b++; bc[b] = substr(mate, 1, length(mate) - length(mp[k]) - 1); bpos[b] = mp[k]
  }
}
END {
  for (i = 1; i <= n; i++) {
    ok = 0
    for (j = 1; j <= m; j++) {
      if (cc[j] != tc[i] || ct[j] != tt[i]) continue
      if (tt[i] == "BND" || tt[i] == "INS") { if (abs(cp[j] - tp[i]) <= W) ok = 1 }
      else if (abs(cp[j] - tp[i]) <= W && abs(ce[j] - te[i]) <= W) ok = 1
    }
    if (tt[i] == "BND")
      for (j = 1; j <= b; j++) if (bc[j] == tc[i] && abs(bpos[j] - tp[i]) <= W) ok = 1
    if (!(tev[i] in state) || state[tev[i]] == "found") state[tev[i]] = ok ? "found" : "missed"
    if (!ok && !(tev[i] in where)) where[tev[i]] = tt[i] " " tc[i] ":" tp[i]
  }
  for (e in state) print state[e] " " e (state[e] == "missed" ? " " where[e] : "")
  for (j = 1; j <= m; j++) {
    near = 0; k = split(bp[cc[j]], p, " ")
    for (i = 1; i <= k; i++) if (abs(cp[j] - p[i]) <= W) near = 1
    if (!near) print "false " cc[j] ":" cp[j] " " ct[j]
  }
}
