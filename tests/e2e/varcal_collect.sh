# VarCal's collection: every datum of a synthetic call set with its class,
# FILTER and annotation rules and its resource labels, as a naive reading of
# `bcftools query` output says, the same at -t 1 and -t 8 with small shards.
source "$E2E_LIB"
set -e
REF=$EXAMPLES_DIR/ref.fa
H='##fileformat=VCFv4.2
##contig=<ID=chrA,length=120000>
##contig=<ID=chrB,length=80000>
##INFO=<ID=DP,Number=1,Type=Integer,Description="d">
##INFO=<ID=FS,Number=1,Type=Float,Description="f">
##INFO=<ID=MQ,Number=1,Type=Float,Description="m">
##INFO=<ID=mq,Number=1,Type=Float,Description="m">
##FILTER=<ID=LowQual,Description="l">
##FILTER=<ID=SnpCluster,Description="s">
##FILTER=<ID=q10,Description="q">
#CHROM	POS	ID	REF	ALT	QUAL	FILTER	INFO'
vcf() { { echo "$H"; tr ' ' '\t'; } | bgzip >"$T/$1.vcf.gz"; tabix -p vcf "$T/$1.vcf.gz"; }
vcf calls <<'X'
chrA 100 . A G 50.5 PASS DP=10;FS=0;MQ=60;mq=30
chrA 200 . C T 40 . DP=12;MQ=55
chrA 300 . A C 30 pass DP=8;FS=1.5;MQ=;mq=1
chrA 400 . A A 30 . DP=5
chrA 500 . A . 30 . DP=6
chrA 600 . A * . . DP=7
chrA 700 . A C,G 20 . DP=9
chrA 800 . A AT,C 20 . DP=9
chrA 900 . AC GT 20 . DP=9
chrA 1000 . A G 20 LowQual DP=4
chrA 1100 . A G 20 LowQual;SnpCluster DP=4
chrA 1200 . a g 20 . DP=3
chrA 1300 . A g 20 . DP=3
chrA 1400 . A T 20 . DP=11;FS
chrA 1500 . ACGT A 20 . DP=20;FS=2
chrA 60000 . G A 99 . DP=30;FS=3;MQ=40
chrA 60000 . G GA 99 . DP=31
chrB 500 . C T 70 . DP=13;MQ=50
X
vcf extra <<'X'
chrA 150 . T C 10 . DP=2;MQ=20
chrA 60001 . C T 10 . DP=3
chrB 20000 . CA C 10 . DP=3
X
vcf truth <<'X'
chrA 100 . A G . PASS .
chrA 300 . A C . PASS .
chrA 700 . A T . . .
chrA 900 . AC GT . . .
chrA 1200 . a g . LowQual .
chrA 1300 . A . . . .
chrA 1400 . ATT A . . .
chrA 1500 . ACGT A . . .
chrA 60000 . G A . . .
chrB 500 . C T . . .
X
vcf known <<'X'
chrA 100 . A G . . .
chrA 150 . T C . . .
chrA 200 . C T . . .
X
vcf bad <<'X'
chrA 200 . C . . . .
chrA 600 . A G . q10 .
chrA 1400 . ATT A . . .
chrA 60000 . GA G . . .
X
R1="truth,known=false,training=true,truth=true,prior=15.0"
R2="dbsnp,known=true,consensus=true"
R3="negatives,bad=true,prior=3"
ANN=DP,FS,MQ,mq

check() {  # check VARTYPE IGNORED AGGREGATES
  local vt=$1 ign=$2 agg=$3 args=() a
  for a in ${ANN//,/ }; do args+=(--annotation "$a"); done
  [ -n "$ign" ] && args+=(--ignore_input_filters "$ign")
  [ -n "$agg" ] && args+=(--aggregate_data "$agg")
  /usr/bin/python3 "$(dirname "$0")/vqsr/collect_oracle.py" "$vt" "$ign" "$ANN" "$T/calls.vcf.gz" "$agg" \
    "$T/truth.vcf.gz=$R1|$T/known.vcf.gz=$R2|$T/bad.vcf.gz=$R3" >"$T/want"
  [ -s "$T/want" ] || fail "oracle gave nothing"
  for run in "-t 1" "-t 8 --shard_param 700/100" "-t 3 --shard_param 50000"; do
    run_driver "$DRIVER_TEST" -r "$REF" $run --algo VarCalDump --vcf "$T/calls.vcf.gz" --var_type "$vt" \
      --resource "$T/truth.vcf.gz" --resource_param "$R1" --resource "$T/known.vcf.gz" --resource_param "$R2" \
      --resource "$T/bad.vcf.gz" --resource_param "$R3" "${args[@]}" --tranches_file "$T/tr" "$T/dump"
    expect_rc 0
    sort "$T/dump" >"$T/got"
    diff "$T/want" "$T/got" >&2 || fail "collection differs ($vt '$ign' '$agg' $run)"
  done
}
check SNP "" ""
check snp "LowQual,SnpCluster" ""
check SNP "lowqual,SnpCluster,." ""
check BOTH "LowQual" "$T/extra.vcf.gz"
check 2 "" "$T/extra.vcf.gz"
check 5 "" ""
# The same data in the same order whatever the threads, for a given sharding.
run_driver "$DRIVER_TEST" -r "$REF" -t 1 --shard_param 700/100 --algo VarCalDump --vcf "$T/calls.vcf.gz" \
  --var_type BOTH --aggregate_data "$T/extra.vcf.gz" --resource "$T/truth.vcf.gz" --resource_param "$R1" \
  --annotation DP --tranches_file "$T/tr" "$T/one"
run_driver "$DRIVER_TEST" -r "$REF" -t 8 --shard_param 700/100 --algo VarCalDump --vcf "$T/calls.vcf.gz" \
  --var_type BOTH --aggregate_data "$T/extra.vcf.gz" --resource "$T/truth.vcf.gz" --resource_param "$R1" \
  --annotation DP --tranches_file "$T/tr" "$T/eight"
cmp "$T/one" "$T/eight" || fail "order differs between -t 1 and -t 8"
