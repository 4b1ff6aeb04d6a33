# TNsv split lines next to the ends of a contig: tumour reads clipped a few
# bases from either end, and a normal read whose inserted bases agree with
# part of the clip, which moves the junction towards the end. The junction
# must stay on the contig (samtools faidx gives its length) and the two parts
# of a line must still join into the tumour reads' bases.
source "$E2E_LIB"
set -e

F=$T/fx
mkdir -p "$F"
/usr/bin/python3 - "$F" <<'PY'
import random, sys
out = sys.argv[1]
rng = random.Random(11)
ref = "".join(rng.choice("ACGT") for _ in range(2000))
n = len(ref)
open(out + "/ref.fa", "w").write(">c1\n%s\n" % ref)
X = "".join(rng.choice("ACGT") for _ in range(20))  # novel bases beyond each junction
L, R = 3, n - 3                                        # junctions 3 bases from either end
# Tumour: three reads clipped at each junction; normal: a read whose five
# inserted bases next to the junction are the clip's five nearest bases.
tumour = [(L, "20S80M", X + ref[L:L + 80])] * 3 + [(R - 80, "80M20S", ref[R - 80:R] + X)] * 3
normal = [(0, "%dM5I80M" % L, ref[:L] + X[15:] + ref[L:L + 80]),
          (R - 80, "80M5I%dM" % (n - R), ref[R - 80:R] + X[:5] + ref[R:])]
for p in range(200, 1800, 50):
    tumour.append((p, "100M", ref[p:p + 100]))
    normal.append((p, "100M", ref[p:p + 100]))
for name, sm, reads in (("tumor", "TUMOR", tumour), ("normal", "NORMAL", normal)):
    with open("%s/%s.sam" % (out, name), "w") as f:
        f.write("@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:%d\n@RG\tID:%s\tSM:%s\n" % (n, name, sm))
        for i, (pos, cigar, seq) in enumerate(sorted(reads)):
            f.write("%s%d\t0\tc1\t%d\t60\t%s\t*\t0\t0\t%s\t%s\tRG:Z:%s\n" % (name, i, pos + 1, cigar, seq, "?" * len(seq), name))
with open(out + "/clipped.txt", "w") as f:
    f.write("L %s\nR %s\n" % (X + ref[L:L + 80], ref[R - 80:R] + X))
PY
samtools faidx "$F/ref.fa"
for s in tumor normal; do
  samtools view -b -o "$F/$s.bam" "$F/$s.sam"
  samtools index "$F/$s.bam"
done
len=$(cut -f2 "$F/ref.fa.fai")

for cfg in "-t 1" "-t 2 --shard_param 1000/250"; do
  # shellcheck disable=SC2086
  run_driver "$DRIVER" -r "$F/ref.fa" -i "$F/tumor.bam" -i "$F/normal.bam" $cfg --algo TNsv \
    --tumor_sample TUMOR --normal_sample NORMAL "$T/ev.txt"
  expect_rc 0
  awk -F'\t' '$1 == 3' "$T/ev.txt" >"$T/split"
  expect_eq "$(cut -f6 "$T/split" | sort | tr -d '\n')" "LR" "$cfg: split lines per side"
  awk -F'\t' -v n="$len" '$3 < 1 || $3 > n || $4 != $3 + 1 { print "off the contig: " $0; bad = 1 } END { exit bad }' \
    "$T/split" >&2 || fail "$cfg: a junction off the contig of length $len"
  # clippedSeq + anchoredSeq for 'L', anchoredSeq + clippedSeq for 'R': the reads' bases.
  awk -F'\t' '{ print $6, ($6 == "L" ? $8 $7 : $7 $8) }' "$T/split" | sort >"$T/joined"
  cmp -s "$T/joined" <(sort "$F/clipped.txt") || { cat "$T/split" >&2; fail "$cfg: parts do not join into the reads"; }
done
