# A contig named NO_COOR, the name the run gives the reads without
# coordinates, is refused with a message before any output is made (its
# reads were silently lost or failed the run with a misleading error); a
# reference that has one beside the inputs' contigs is fine.
source "$E2E_LIB"
set -e

/usr/bin/python3 - "$T" <<'EOF'
import random, sys
t = sys.argv[1]
rng = random.Random(7)
seqs = {"chrA": 6000, "NO_COOR": 6000}
seqs = {k: "".join(rng.choice("ACGT") for _ in range(n)) for k, n in seqs.items()}
with open(t + "/ref.fa", "w") as f:
    for k, v in seqs.items():
        f.write(">" + k + "\n" + "\n".join(v[i:i + 60] for i in range(0, len(v), 60)) + "\n")
def sam(path, contigs):
    with open(path, "w") as f:
        f.write("@HD\tVN:1.6\tSO:coordinate\n")
        for k in contigs:
            f.write("@SQ\tSN:%s\tLN:%d\n" % (k, len(seqs[k])))
        f.write("@RG\tID:g\tSM:s\n")
        for k in contigs:
            for p in range(100, 5800, 300):
                f.write("%s_%d\t0\t%s\t%d\t60\t100M\t*\t0\t0\t%s\t%s\tRG:Z:g\n" % (k, p, k, p + 1, seqs[k][p:p + 100], "I" * 100))
        f.write("u1\t4\t*\t0\t0\t*\t*\t0\t0\tACGTACGT\tIIIIIIII\tRG:Z:g\n")
sam(t + "/both.sam", ["chrA", "NO_COOR"])
sam(t + "/chrA.sam", ["chrA"])
EOF
samtools faidx "$T/ref.fa"
for s in both chrA; do
  samtools view -b -o "$T/$s.bam" "$T/$s.sam" && samtools index "$T/$s.bam"
done

msg="Contig NO_COOR is not supported: the name is reserved for the reads without coordinates"
# algo, output name: each refused when the inputs hold the contig.
for row in "ReadWriter out.bam" "CoverageMetrics cov" "Haplotyper calls.vcf.gz"; do
  set -- $row
  rm -rf "$T/o" && mkdir "$T/o"
  run_driver "$DRIVER" -r "$T/ref.fa" -i "$T/both.bam" -t 2 --algo "$1" "$T/o/$2"
  expect_rc 1
  expect_err "$msg"
  expect_eq "$(ls "$T/o")" "" "files left by $1"
done
# A reference without reads is refused alike.
run_driver "$DRIVER" -r "$T/ref.fa" -t 2 --interval chrA --algo ReadWriter "$T/o/none.bam"
expect_rc 1
expect_err "$msg"

# Inputs without the contig: every read is written.
run_driver "$DRIVER" -r "$T/ref.fa" -i "$T/chrA.bam" -t 2 --algo ReadWriter "$T/o/chrA.bam"
expect_rc 0
cmp -s <(samtools view "$T/chrA.bam") <(samtools view "$T/o/chrA.bam") || fail "records of chrA.bam"
