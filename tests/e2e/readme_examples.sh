# Every ```sh block of the README, run as written on the example data, so
# that the README stays honest: each block runs with status 0 in a folder
# that holds the files it names, and every file a block names exists
# afterwards, not empty; the VCFs bcftools reads, the BAMs samtools does.
#
# The README's names are files of examples/ or made from them here:
#   ref.fa, sample.bam       the example (indexed; ref.fa also by bwa index)
#   dbsnp, known, indels, truth (.vcf.gz)   the example's known sites
#   tumor.bam, normal.bam    the example's reads under the samples TUMOR and
#                            NORMAL, read groups renamed apart
#   rna.bam, mix.bam         the example's reads
#   pop.vcf.gz, geno.vcf.gz  the known SNPs with CEU frequencies in INFO, and
#                            with SAMPLE1's genotypes
#   targets.interval_list, baits.interval_list   two Picard intervals
# The blocks' own outputs (calls.vcf.gz, recal.table, score.vcf.gz, ...) come
# from the blocks before them, in README order. The --shard examples name the
# contigs chr1 and chr2 of a two-contig reference: here chrA and chrB.
# Skipped: the install-and-build and install-and-test commands (they install
# packages as root; CI runs the test command itself), and the Snakemake
# commands (a cluster profile of the site; examples_pipeline.sh runs the
# workflow on the example).
source "$E2E_LIB"
set -e
need_tools samtools bcftools bgzip tabix bwa
ex=$EXAMPLES_DIR
README=$ex/../README.md
W=$T/work
mkdir -p "$W/bin" "$T/blocks"
printf '#!/bin/sh\nexec "%s" "$@"\n' "$DRIVER" >"$W/bin/driver"
chmod +x "$W/bin/driver"

cd "$W"
for f in ref.fa ref.fa.fai sample.bam sample.bam.bai; do ln -s "$ex/$f" "$f"; done
for name in dbsnp known indels truth; do
  ln -s "$ex/known_sites.vcf.gz" "$name.vcf.gz"
  ln -s "$ex/known_sites.vcf.gz.tbi" "$name.vcf.gz.tbi"
done
for name in rna mix; do ln -s sample.bam "$name.bam" && ln -s sample.bam.bai "$name.bam.bai"; done
bwa index ref.fa 2>/dev/null
for s in tumor normal; do
  S=$(echo "$s" | tr a-z A-Z)
  samtools view -h sample.bam |
    sed -e "s/SM:SAMPLE1/SM:$S/" -e "s/\tID:rg\([12]\)/\tID:${s}\1/" -e "s/\tRG:Z:rg\([12]\)/\tRG:Z:${s}\1/" |
    samtools view -b -o "$s.bam" -
  samtools index "$s.bam"
done
bcftools view -v snps "$ex/known_sites.vcf.gz" | awk 'BEGIN { OFS = "\t" }
  /^##/ { print; next }
  /^#CHROM/ { print "##INFO=<ID=CEU,Number=1,Type=String,Description=\"CEU allele frequencies\">"; print; next }
  { $8 = "CEU={" $4 "=0.6," $5 "=0.4}"; print }' | bgzip >pop.vcf.gz
bcftools view -v snps "$ex/known_sites.vcf.gz" | awk 'BEGIN { OFS = "\t" }
  /^##/ { print; next }
  /^#CHROM/ { print "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">"; print $0, "FORMAT", "SAMPLE1"; next }
  { print $0, "GT", NR % 2 ? "1/1" : "0/1" }' | bgzip >geno.vcf.gz
tabix -p vcf pop.vcf.gz
tabix -p vcf geno.vcf.gz
{
  samtools view -H sample.bam | grep -E '^@(HD|SQ)'
  printf 'chrA\t1001\t20000\t+\tt1\nchrB\t5001\t30000\t+\tt2\n'
} >targets.interval_list
cp targets.interval_list baits.interval_list

# The blocks, in order.
awk -v dir="$T/blocks" '/^```sh$/ { n++; on = 1; next } /^```/ { on = 0 } on { print > (dir "/" n ".sh") }' "$README"
n=$(find "$T/blocks" -name '*.sh' | wc -l)
[ "$n" -ge 10 ] || fail "only $n sh blocks found in $README"
ran=0
for i in $(seq 1 "$n"); do
  block=$T/blocks/$i.sh
  if grep -q 'install-deps\.sh' "$block" || grep -q '^snakemake ' "$block"; then
    continue
  fi
  sed -i 's/--shard chr1 /--shard chrA /g; s/--shard chr2 /--shard chrB /g' "$block"
  set +e
  PATH=$W/bin:$PATH bash -e -o pipefail "$block" >"$T/out" 2>"$T/err"
  RC=$?
  set -e
  [ "$RC" -eq 0 ] || { tail -n 5 "$T/err" >&2; fail "README block $i failed (status $RC): $(head -n 1 "$block")"; }
  # The files it names: inputs and outputs alike.
  for word in $(tr -s ' \t\\' '\n' <"$block" | sed 's|^\./||' |
    grep -E '^[A-Za-z0-9_.-]+\.(fa|bam|vcf\.gz|txt|table|bin|csv|wig|tranches|plot|interval_list|sh)$' | sort -u); do
    [ -s "$word" ] || fail "README block $i: no $word after: $(head -n 1 "$block")"
    case $word in
      *.vcf.gz) bcftools view -h "$word" >/dev/null 2>&1 || fail "README block $i: bcftools cannot read $word" ;;
      *.bam) samtools quickcheck "$word" || fail "README block $i: samtools cannot read $word" ;;
    esac
  done
  ran=$((ran + 1))
  # The whole runs' table and metrics, as first written.
  for f in recal.table dedup.metrics.txt; do
    [ ! -e "$f" ] || [ -e "$T/whole.$f" ] || cp "$f" "$T/whole.$f"
  done
done
[ "$ran" -ge 10 ] || fail "only $ran README blocks ran"
# The README says the --shard jobs joined make "the same table": they do, and
# the same metrics.
cmp -s recal.table "$T/whole.recal.table" || fail "the joined QualCal parts differ from the whole run's table"
cmp -s dedup.metrics.txt "$T/whole.dedup.metrics.txt" || fail "the joined Dedup parts differ from the whole run's metrics"
