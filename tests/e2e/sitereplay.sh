# The variant callers' base through the SiteReplay test caller: header, site
# records with FORMAT fields, dbSNP IDs, gVCF blocks (checked against blocks
# an independent script derives from the same table), shard parts joined in
# order, partial outputs merged, and its errors.
# dataset: easy1
source "$E2E_LIB"
source "$(dirname "$0")/vcall_lib.bash"
set -e
D=$DATASETS/easy1
HERE=$(dirname "$0")
PY=/usr/bin/python3
REF=$D/ref.fa
RUN=(-r "$REF" -i "$D/sample.bam" --progress 0)

# The data lines of an output that overlap chr:from-to (INFO END counts).
scan() {
  zcat -f "$1" | awk -v c="$2" -v a="$3" -v b="$4" -F'\t' '!/^#/ && $1 == c {
    e = $2 + length($4) - 1
    if (match($8, /(^|;)END=[0-9]+/)) { s = substr($8, RSTART, RLENGTH); sub(/.*END=/, "", s); e = s + 0 }
    if ($2 <= b && e >= a) print }'
}

$PY "$HERE/sitereplay_lib.py" make "$REF" 7 "$T/sites.tsv" 1 0.3
$PY "$HERE/sitereplay_lib.py" make "$REF" 8 "$T/gsites.tsv" 1 0

# VCF: the same records whatever the threads and shards; clean; indexed.
run_driver "$DRIVER_TEST" "${RUN[@]}" -t 1 --algo SiteReplay --sites "$T/sites.tsv" "$T/one.vcf.gz"
expect_rc 0
n=$(zcat "$T/one.vcf.gz" | grep -vc '^#')
[ "$n" -gt 200 ] || fail "only $n records"
grep -q "^##BrevantoCommandLine.SiteReplay=<ID=SiteReplay,Version=\"brevanto-genomics-201611\",Date=\"" <(zcat "$T/one.vcf.gz") ||
  fail "command-line header line"
grep -q '^##contig=<ID=chrA,length=600000,assembly=unknown>$' <(zcat "$T/one.vcf.gz") || fail "contig line"
grep -qF "##reference=file://$REF" <(zcat "$T/one.vcf.gz") || fail "reference line"
expect_eq "$(zcat "$T/one.vcf.gz" | grep '^#CHROM' | cut -f10-)" "SAMPLE1" "samples"
for run in "-t 8 --shard_param 777" "-t 3 --shard_param 5000"; do
  run_driver "$DRIVER_TEST" "${RUN[@]}" $run --algo SiteReplay --sites "$T/sites.tsv" "$T/out.vcf.gz"
  expect_rc 0
  expect_eq "$(body "$T/out.vcf.gz" | md5sum)" "$(body "$T/one.vcf.gz" | md5sum)" "VCF with $run"
done
clean "$T/out.vcf.gz"
for r in chrA:1-1 chrA:2000-9000 chrA:123456-300000 chrB:1-400000 chrB:399000-400000; do
  c=${r%%:*}; ab=${r#*:}
  expect_eq "$(tabix "$T/out.vcf.gz" "$r" | md5sum)" "$(scan "$T/out.vcf.gz" "$c" "${ab%-*}" "${ab#*-}" | md5sum)" "tabix $r"
done
# FORMAT: AD and DP come from the reads at the site (samtools' count of
# the bases over the callers' read filter).
zcat "$T/out.vcf.gz" | grep -v '^#' | awk -F'\t' 'length($4) == 1 && $5 ~ /^[ACGT]$/ && $10 !~ /^\.\/\./' |
  head -20 | while IFS=$'\t' read -r c p id ref alt rest; do
  got=$(bcftools query -r "$c:$p" -i "POS=$p" -f '[%AD]' "$T/out.vcf.gz")
  want=$(samtools mpileup -B -x -A -Q 0 -q 0 -d 0 --ff 0x704 -f "$REF" -r "$c:$p-$p" "$D/sample.bam" 2>/dev/null |
    awk -v r="$ref" -v a="$alt" '{ s = toupper($5); nr = gsub(/[.,]/, "", s); t = toupper($5); na = gsub(a, "", t); print nr "," na }')
  expect_eq "$got" "${want:-0,0}" "AD at $c:$p"
done

# dbSNP: lines matching records give their ID and DB; a REF in lower case
# does not match.
zcat "$T/one.vcf.gz" | grep '^#' | grep -v '^##INFO\|^##FORMAT\|^##FILTER' | cut -f1-8 > "$T/db.vcf"
zcat "$T/one.vcf.gz" | grep -v '^#' | awk -F'\t' -v OFS='\t' 'NR % 3 == 0 { print $1, $2, "rs" $2, $4, $5, ".", ".", "." }
  NR % 3 == 1 { print $1, $2, "rsLower" $2, tolower($4), $5, ".", ".", "." }' >> "$T/db.vcf"
bgzip -c "$T/db.vcf" > "$T/db.vcf.gz" && tabix -p vcf "$T/db.vcf.gz"
run_driver "$DRIVER_TEST" "${RUN[@]}" -t 8 --shard_param 777 --algo SiteReplay --sites "$T/sites.tsv" -d "$T/db.vcf.gz" "$T/db.out.vcf"
expect_rc 0
grep -q '^##INFO=<ID=DB,Number=0,Type=Flag,Description="dbSNP membership">' "$T/db.out.vcf" || fail "DB header"
expect_eq "$(grep -v '^#' "$T/db.out.vcf" | awk -F'\t' '$3 != "." { print $2 }' | md5sum)" \
  "$(grep -v '^#' "$T/db.vcf" | awk '$3 ~ /^rs[0-9]/ { print $2 }' | md5sum)" "records with an ID"
expect_eq "$(grep -v '^#' "$T/db.out.vcf" | awk -F'\t' '$3 != "." && $8 !~ /(^|;)DB(;|$)/' | wc -l)" 0 "DB flags"
clean "$T/db.out.vcf"

# gVCF: blocks as the independent derivation gives them, for the default
# bands and for others; records and blocks never overlap.
for bands in "" 20,40,99; do
  opt=(); [ -n "$bands" ] && opt=(--gq_bands "$bands")
  run_driver "$DRIVER_TEST" "${RUN[@]}" -t 1 --algo SiteReplay --sites "$T/gsites.tsv" --emit_mode gvcf "${opt[@]}" "$T/one.g.vcf.gz"
  expect_rc 0
  for run in "-t 8 --shard_param 777" "-t 5 --shard_param 3000"; do
    run_driver "$DRIVER_TEST" "${RUN[@]}" $run --algo SiteReplay --sites "$T/gsites.tsv" --emit_mode gvcf "${opt[@]}" "$T/g.vcf.gz"
    expect_rc 0
    expect_eq "$(body "$T/g.vcf.gz" | md5sum)" "$(body "$T/one.g.vcf.gz" | md5sum)" "gVCF $bands with $run"
  done
  clean "$T/g.vcf.gz"
  list=$(seq -s, 1 59),60,70,80,90,99
  [ -n "$bands" ] && list=$bands
  $PY "$HERE/sitereplay_lib.py" blocks "$T/gsites.tsv" "$list" > "$T/want.blocks"
  bcftools query -i 'ALT="<NON_REF>"' -f '%CHROM\t%POS\t%INFO/END\t[%MIN_DP\t%DP\t%GQ\t%PL]\n' "$T/g.vcf.gz" > "$T/got.blocks"
  [ "$(wc -l < "$T/want.blocks")" -gt 1000 ] || fail "too few blocks"
  diff "$T/want.blocks" "$T/got.blocks" > "$T/blocks.diff" || { head "$T/blocks.diff"; fail "blocks $bands"; }
  zcat "$T/g.vcf.gz" | grep -v '^#' | awk -F'\t' '{ e = $2 + length($4) - 1; if (match($8, /END=[0-9]+/)) e = substr($8, RSTART + 4, RLENGTH - 4) + 0
    if ($1 == c && $2 <= last) { print "overlap at " $1 ":" $2; exit 1 } c = $1; last = e }' || fail "overlapping records"
  grep -q "^##GVCFBlock99-2147483647=minGQ=99(inclusive),maxGQ=2147483647(exclusive)$" <(zcat "$T/g.vcf.gz") || fail "band lines"
done
expect_eq "$(zcat "$T/one.g.vcf.gz" | grep -c '^##GVCFBlock')" 4 "band lines of 20,40,99"

# Partial outputs of some shards, merged, equal one run.
for combo in vcf.gz:gvcf vcf:variant; do
  ext=${combo%%:*}; mode=${combo#*:}
  {
    run_driver "$DRIVER_TEST" "${RUN[@]}" -t 4 --algo SiteReplay --sites "$T/gsites.tsv" --emit_mode $mode "$T/whole.$ext"
    expect_rc 0
    parts=(); i=0
    for loci in chrA:1-70000 chrA:70001-70040 chrA:70041-600000,chrB:1-1 chrB:2-400000; do
      i=$((i + 1))
      run_driver "$DRIVER_TEST" "${RUN[@]}" -t 4 --shard_param 9000 --shard "$loci" \
        --algo SiteReplay --sites "$T/gsites.tsv" --emit_mode $mode "$T/p$i.$ext"
      expect_rc 0
      parts+=("$T/p$i.$ext")
    done
    run_driver "$DRIVER_TEST" --progress 0 --algo SiteReplay --merge "$T/merged.$ext" "${parts[@]}"
    expect_rc 0
    expect_eq "$(body "$T/merged.$ext" | md5sum)" "$(body "$T/whole.$ext" | md5sum)" "merged $mode $ext"
  }
done

# Bad input.
sed 's/length=600000/length=600001/' "$T/db.vcf" | bgzip -c > "$T/baddb.vcf.gz" && tabix -p vcf "$T/baddb.vcf.gz"
run_driver "$DRIVER_TEST" "${RUN[@]}" --algo SiteReplay --sites "$T/sites.tsv" -d "$T/baddb.vcf.gz" "$T/bad.vcf"
expect_rc 255
expect_err "SiteReplay: contigs in vcf $T/baddb.vcf.gz are not compatible with the reference"
run_driver "$DRIVER_TEST" -r "$REF" --progress 0 --algo SiteReplay --sites "$T/sites.tsv" --emit_mode gvcf "$T/bad.g.vcf"
expect_rc 255
expect_err "SiteReplay: Only a single sample is allowed in GVCF emit mode"
samtools view -H "$D/sample.bam" | sed 's/\(ID:rg2.*\)SM:SAMPLE1/\1SM:SAMPLE2/' > "$T/two.sam"
samtools view "$D/sample.bam" chrA:1000-3000 >> "$T/two.sam"
samtools view -b -o "$T/two.bam" "$T/two.sam" && samtools index "$T/two.bam"
run_driver "$DRIVER_TEST" -r "$REF" -i "$T/two.bam" --progress 0 --algo SiteReplay --sites "$T/sites.tsv" --emit_mode gvcf "$T/bad.g.vcf"
expect_rc 255
expect_err "SiteReplay: Only a single sample is allowed in GVCF emit mode"
run_driver "$DRIVER_TEST" "${RUN[@]}" --algo SiteReplay --sites "$T/sites.tsv" --annotation X,DP "$T/warn.vcf"
expect_rc 0
expect_err "Unknown annotation X"
clean "$T/warn.vcf"
# A part that cannot be written (a full disk) fails the run.
ln -s /dev/full "$T/full.vcf_0"
run_driver "$DRIVER_TEST" "${RUN[@]}" -t 1 --algo SiteReplay --sites "$T/sites.tsv" "$T/full.vcf"
[ "$RC" -ne 0 ] || fail "a full disk passed"
expect_err "$T/full.vcf_0: No space left on device"
expect_err "SiteReplay: failed to write to temp file"
