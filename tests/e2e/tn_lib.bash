# Helpers of the tumour/normal refusal tests: a tiny fixture of one
# all-A contig and single-sample BAMs on it. Sourced after $E2E_LIB.

# The repeated letters made once, not by two processes per read: process
# starts took most of the time of these scripts.
A50=$(head -c 50 /dev/zero | tr '\0' 'A')
I50=$(head -c 50 /dev/zero | tr '\0' 'I')

# tiny_ref DIR: DIR/ref.fa, chrA of 3000 A bases, indexed.
tiny_ref() {
  mkdir -p "$1"
  printf '>chrA\n%s\n' "$(head -c 3000 /dev/zero | tr '\0' 'A')" > "$1/ref.fa"
  samtools faidx "$1/ref.fa"
}

# tiny_bam DIR NAME SAMPLE: DIR/NAME.bam (and .sam), 40 reads of one read
# group of SAMPLE on chrA, indexed.
tiny_bam() {
  { printf '@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chrA\tLN:3000\n@RG\tID:%s1\tSM:%s\n' "$2" "$3"
    for i in $(seq 0 39); do
      printf 'r%d\t0\tchrA\t%d\t60\t50M\t*\t0\t0\t%s\t%s\tRG:Z:%s1\n' "$i" $((i * 60 + 1)) \
        "$A50" "$I50" "$2"
    done; } > "$1/$2.sam"
  samtools view -b -o "$1/$2.bam" "$1/$2.sam"
  samtools index "$1/$2.bam"
}

# tiny_pair: F=$T/fx with the reference, tumor.bam (TUMOR) and normal.bam
# (NORMAL).
tiny_pair() {
  F=$T/fx
  tiny_ref "$F"
  tiny_bam "$F" tumor TUMOR
  tiny_bam "$F" normal NORMAL
}
