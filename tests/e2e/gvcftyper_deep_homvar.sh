# GVCFtyper on ten single-sample gVCFs whose calls are so deep that the REF
# and het likelihoods of a hom-var sample lie beyond what a double holds
# once normalised (het PL 3600): every number written is a finite number in
# its field's text form, and InbreedingCoeff is written only where
# heterozygosity can be expected at all. A second site, five hets and five
# hom-refs, keeps its InbreedingCoeff: REF frequency 0.75, 3.75 hets
# expected, 5 seen, 1 - 5 / 3.75 = -0.3333.
source "$E2E_LIB"
need_tools samtools bcftools tabix bgzip
set -e
REF=$EXAMPLES_DIR/ref.fa
cd "$T"
r1=$(samtools faidx "$REF" chrA:1000-1000 | tail -1)
r2=$(samtools faidx "$REF" chrA:2000-2000 | tail -1)
other() { case $1 in A) echo C ;; C) echo G ;; G) echo T ;; *) echo A ;; esac; }
a1=$(other "$r1")
a2=$(other "$r2")
IN=()
for i in 0 1 2 3 4 5 6 7 8 9; do
  if [ $i -lt 5 ]; then s2="0/1:30,30,0:60:99:900,0,900,1080,1080,1980:15,15,15,15"; q2=870
  else s2="0/0:60,0,0:60:99:0,180,2400,180,2400,2400:30,30,0,0"; q2=0; fi
  {
    printf '##fileformat=VCFv4.2\n##ALT=<ID=NON_REF,Description="Represents any possible alternative allele at this location">\n'
    for f in 'AD,Number=R,Type=Integer' 'DP,Number=1,Type=Integer' 'GQ,Number=1,Type=Integer' \
      'GT,Number=1,Type=String' 'MIN_DP,Number=1,Type=Integer' 'PL,Number=G,Type=Integer' 'SB,Number=4,Type=Integer'; do
      printf '##FORMAT=<ID=%s,Description="x">\n' "$f"
    done
    for f in 'DP,Number=1,Type=Integer' 'END,Number=1,Type=Integer' 'MLEAC,Number=A,Type=Integer' \
      'MLEAF,Number=A,Type=Float' 'RAW_MQ,Number=1,Type=Float' 'ExcessHet,Number=1,Type=Float' \
      'InbreedingCoeff,Number=1,Type=Float'; do
      printf '##INFO=<ID=%s,Description="x">\n' "$f"
    done
    printf '##GVCFBlock0-2147483647=minGQ=0(inclusive),maxGQ=2147483647(exclusive)\n'
    printf '##contig=<ID=chrA,length=120000>\n##contig=<ID=chrB,length=80000>\n'
    printf '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS%d\n' $i
    printf 'chrA\t1\t.\tN\t<NON_REF>\t.\t.\tEND=999\tGT:DP:GQ:MIN_DP:PL\t0/0:0:0:0:0,0,0\n'
    printf 'chrA\t1000\t.\t%s\t%s,<NON_REF>\t11970.77\t.\tDP=300;MLEAC=2,0;MLEAF=1.000,0.000;RAW_MQ=1080000.00\t' "$r1" "$a1"
    printf 'GT:AD:DP:GQ:PL:SB\t1/1:0,300,0:300:99:12000,3600,0,12000,3600,12000:0,0,150,150\n'
    if [ $q2 -gt 0 ]; then
      printf 'chrA\t2000\t.\t%s\t%s,<NON_REF>\t%d.77\t.\tDP=60;MLEAC=1,0;MLEAF=0.500,0.000;RAW_MQ=216000.00\t' "$r2" "$a2" $q2
      printf 'GT:AD:DP:GQ:PL:SB\t%s\n' "$s2"
    else
      printf 'chrA\t2000\t.\t%s\t<NON_REF>\t.\t.\tEND=2000\tGT:DP:GQ:MIN_DP:PL\t0/0:60:99:60:0,180,2400\n' "$r2"
    fi
  } | bgzip >s$i.g.vcf.gz
  tabix -p vcf s$i.g.vcf.gz
  IN+=(-v s$i.g.vcf.gz)
done
run_driver "$DRIVER" -r "$REF" -t 2 --algo GVCFtyper j.vcf.gz "${IN[@]}"
expect_rc 0
bcftools view j.vcf.gz -o /dev/null 2>view.err
[ ! -s view.err ] || { cat view.err; fail "bcftools view complains"; }
expect_eq "$(bcftools query -f '%POS:%AC:%AN ' j.vcf.gz)" "1000:20:20 2000:5:20 " "sites, AC and AN"
# Every INFO number as written: digits, a point and digits (or an integer).
zcat j.vcf.gz | awk -F'\t' '!/^#/ { n = split($8, kv, ";")
  for (i = 1; i <= n; i++) { split(kv[i], x, "="); m = split(x[2], v, ",")
    for (j = 1; j <= m; j++) if (v[j] !~ /^-?[0-9]+(\.[0-9]+)?$/) print $2, kv[i] } }' >bad.txt
[ ! -s bad.txt ] || { cat bad.txt; fail "INFO values that are not numbers"; }
expect_eq "$(bcftools query -f '%POS:%INFO/InbreedingCoeff ' j.vcf.gz)" "1000:. 2000:-0.3333 " "InbreedingCoeff"
