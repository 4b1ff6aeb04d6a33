# VarCal on calls whose annotations fill one compact box around the training
# data: with the default --bad_lod_thresh no call scores low enough under the
# positive model to train the negative model, so the lowest-scoring calls
# train it. With that model, as with a threshold the data reach, the central
# calls get higher VQSLODs on average than the outer ones (recounted from the
# calls' own annotation values), where a negative model trained on nothing
# gave VQSLODs that grow with the distance from the typical call.
source "$E2E_LIB"
set -e
REF=$EXAMPLES_DIR/ref.fa
/usr/bin/python3 - "$T" <<'EOF'
import random, sys
out = sys.argv[1]
r = random.Random(3)
head = ["##fileformat=VCFv4.2", "##contig=<ID=chrA,length=120000>", "##contig=<ID=chrB,length=80000>"]
head += ['##INFO=<ID=%s,Number=1,Type=Float,Description="%s">' % (k, k) for k in ("QD", "DP")]
head.append("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO")
with open(out + "/calls.vcf", "w") as calls, open(out + "/truth.vcf", "w") as truth:
    calls.write("\n".join(head) + "\n")
    truth.write("\n".join(head) + "\n")
    for i in range(3000):
        line = "chrA\t%d\t.\tA\tG\t50\tPASS\tQD=%.2f;DP=%d\n" % (1000 + 38 * i, r.uniform(15, 25), r.randint(22, 38))
        calls.write(line)
        if i % 2 == 0:
            truth.write(line)
EOF
for f in calls truth; do bgzip "$T/$f.vcf"; tabix -p vcf "$T/$f.vcf.gz"; done
O=$T/o
varcal() {
  driver_row "$1" "$2" -r "$REF" -t 2 --algo VarCal --vcf "$T/calls.vcf.gz" --resource "$T/truth.vcf.gz" \
    --resource_param t,known=false,training=true,truth=true,prior=12 --annotation QD --annotation DP \
    --tranches_file "$O/t.tranches" --plot_file "$O/p.txt" "${@:3}" "$O/r.vcf.gz"
}

zcat "$T/calls.vcf.gz" | grep -v '^#' | cut -f2,8 | sed 's/QD=//; s/;DP=/\t/' | sort >"$T/ann"
# Mean VQSLOD of the calls within one standard deviation of the box's centre
# against those beyond 1.7 of them.
ranks() {
  zcat "$O/r.vcf.gz" | grep -v '^#' | cut -f2,8 | sed 's/\t.*VQSLOD=/\t/; s/;.*//' | sort >"$T/lod"
  expect_eq "$(wc -l <"$T/lod")" 3000 "$1: records in the recalibration file"
  join -t $'\t' "$T/ann" "$T/lod" | awk -F'\t' '{ d = (($2 - 20) / 2.89) ^ 2 + (($3 - 30) / 4.9) ^ 2
      if (d < 1) { a += $4; na++ } else if (d > 3) { b += $4; nb++ } }
    END { printf "%d %d\n", (na > 500 && nb > 500), (a / na > b / nb) }' >"$T/rank"
  expect_eq "$(cat "$T/rank")" "1 1" "$1: central calls outrank outer ones"
}
varcal 0 ""
ranks "default threshold"
expect_err "no variant scores below --bad_lod_thresh -5.000000: the negative model takes the 1000 lowest-scoring variants"
expect_err "negative training data size 1000"
varcal 0 "" --bad_lod_thresh -1.5
ranks "threshold -1.5"
