# Checks shared by the GVCFtyper end-to-end tests (sourced after lib.bash).

# check_bcftools_clean VCF REF: bcftools reads the joint file without a word,
# its REF bases match the reference, and bcftools +fill-tags recomputes our
# AC, AN and AF on every record (AF, written with 3 decimals, within half a
# unit of the last).
check_bcftools_clean() {
  local vcf=$1 ref=$2 f='%CHROM:%POS:%REF:%ALT %AC %AN %AF\n'
  bcftools view "$vcf" -o /dev/null 2>"$T/view.err"
  [ ! -s "$T/view.err" ] || { cat "$T/view.err"; fail "bcftools view complains"; }
  bcftools norm -c e -f "$ref" "$vcf" -o /dev/null 2>"$T/norm.err" || { cat "$T/norm.err"; fail "bcftools norm"; }
  grep -v '^Lines' "$T/norm.err" | grep . && fail "bcftools norm complains"
  bcftools +fill-tags "$vcf" -- -t AC,AN,AF >"$T/filled.vcf" 2>/dev/null
  paste -d' ' <(bcftools query -f "$f" "$T/filled.vcf") <(bcftools query -f "$f" "$vcf") | awk '
    { if ($1 != $5 || $2 != $6 || $3 != $7) bad = 1
      n = split($4, a, ","); split($8, b, ",")
      for (i = 1; i <= n; i++) if (a[i] - b[i] > 0.0005 || b[i] - a[i] > 0.0005) bad = 1 }
    END { exit bad || NR == 0 }' || fail "AC/AN/AF differ from bcftools +fill-tags"
}
