# ReadWriter rewrites every input read into one coordinate-sorted BAM with a
# ".bai": samtools finds the same records in it, the same per-contig counts,
# and the same reads for any region through our index as through one that
# samtools builds itself; threads and shard sizes change nothing.
source "$E2E_LIB"
set -e

# records ARGS...: samtools view's alignment lines, without the PG tag that
# rewriting drops.
records() { samtools view "$@" | sed -E 's/\tPG:Z:[^\t]*//'; }

# regions BAM N: N random regions over its contigs, short and long, and the
# whole contigs.
regions() {
  samtools view -H "$1" | awk -F'\t' -v seed="$RANDOM" -v count="$2" '
    /^@SQ/ { n++; name[n] = substr($2, 4); len[n] = substr($3, 4) }
    END {
      srand(seed)
      for (i = 1; i <= n; i++) print name[i]
      for (k = 0; k < count; k++) {
        i = 1 + int(rand() * n); span = (k % 3 == 0) ? 1 + int(rand() * 200) : 1 + int(rand() * 60000)
        b = 1 + int(rand() * len[i]); e = b + span > len[i] ? len[i] : b + span
        print name[i] ":" b "-" e
      }
    }'
}

# region_reads BAM REGIONS: the reads of each region (name, flag, place), as
# htslib's iterator finds them through the index beside BAM: the columns
# 1-4 that samtools view prints, all regions in one process (pysam) instead
# of one samtools start per region.
region_reads() {
  /usr/bin/python3 - "$1" "$2" <<'PY'
import sys, pysam
bam = pysam.AlignmentFile(sys.argv[1])
out = sys.stdout
for line in open(sys.argv[2]):
    region = line.rstrip('\n')
    out.write('== %s\n' % region)
    for a in bam.fetch(region=region):
        out.write('%s\t%d\t%s\t%d\n' % (a.query_name, a.flag, a.reference_name or '*', a.reference_start + 1))
PY
}

# check_regions BAM [N]: the index beside BAM answers N random regions
# (default 120) like one that samtools makes.
check_regions() {
  cp "$1" "$T/theirs.bam"
  samtools index "$T/theirs.bam"
  regions "$1" "${2:-120}" > "$T/regions"
  cmp -s <(region_reads "$1" "$T/regions") <(region_reads "$T/theirs.bam" "$T/regions") ||
    fail "region reads through our index differ from samtools' ($1)"
}

# check_output IN OUT [N]: OUT holds the records of IN and a good index.
check_output() {
  local in=$1 out=$2
  samtools quickcheck "$out" || fail "quickcheck $out"
  [ -s "$out.bai" ] || fail "no index beside $out"
  cmp -s <(records "$in") <(samtools view "$out") || fail "records differ: $in -> $out"
  expect_eq "$(samtools idxstats "$out")" "$(samtools idxstats "$in")" "idxstats of $out"
  check_regions "$out" "${3:-120}"
}

# after_header BAM: the file without its first BGZF block (the header, whose
# @PG line holds the command line).
after_header() {
  local bsize
  bsize=$(od -An -tu2 -j16 -N2 "$1" | tr -d ' ')
  tail -c +$((bsize + 2)) "$1"
}

# index_text BAM: its ".bai" as text, every file offset taken relative to
# the end of the header block (so runs with other command lines compare).
index_text() {
  python3 - "$1.bai" "$(od -An -tu2 -j16 -N2 "$1" | tr -d ' ')" <<'PY'
import struct, sys
data, shift = open(sys.argv[1], 'rb').read(), (int(sys.argv[2]) + 1) << 16
at = 4
def get(fmt):
    global at
    v = struct.unpack_from(fmt, data, at); at += struct.calcsize(fmt); return v
(n_ref,) = get('<i')
for r in range(n_ref):
    (n_bin,) = get('<i')
    for b in range(n_bin):
        bin_, n_chunk = get('<Ii')
        for c in range(n_chunk):
            beg, end = get('<QQ')
            moved = bin_ != 37450 or c == 0
            print(r, bin_, beg - shift if moved else beg, end - shift if moved else end)
    (n_intv,) = get('<i')
    print(r, 'linear', [v - shift if v else 0 for v in get('<%dQ' % n_intv)])
print('no_coor', get('<Q')[0])
PY
}

ex=$EXAMPLES_DIR
# The example: threads and shard sizes.
run_driver "$DRIVER" -r "$ex/ref.fa" -i "$ex/sample.bam" -t 1 --shard_param 10000 \
  --algo ReadWriter "$T/t1.bam"
expect_rc 0
check_output "$ex/sample.bam" "$T/t1.bam"
hdr=$(samtools view --no-PG -H "$T/t1.bam")
expect_eq "$(echo "$hdr" | head -1)" "@HD	VN:1.5	SO:coordinate" "first header line"
expect_eq "$(echo "$hdr" | grep -c '^@PG')" 1 "one @PG line"
echo "$hdr" | grep -q "^@PG	ID:brevanto-ReadWriter	VN:brevanto-genomics-201611	CL:.* --algo ReadWriter $T/t1.bam\$" ||
  fail "@PG line: $(echo "$hdr" | grep '^@PG')"
expect_eq "$(echo "$hdr" | grep '^@RG' | wc -l)" 2 "read groups kept"
ls "$T"/t1.bam_* >/dev/null 2>&1 && fail "shard parts left behind"

run_driver "$DRIVER" -r "$ex/ref.fa" -i "$ex/sample.bam" -t 8 --shard_param 10000 \
  --algo ReadWriter "$T/t8.bam"
expect_rc 0
cmp -s <(after_header "$T/t1.bam") <(after_header "$T/t8.bam") || fail "-t 1 and -t 8 outputs differ"
cmp -s <(index_text "$T/t1.bam") <(index_text "$T/t8.bam") || fail "-t 1 and -t 8 indexes differ"

# Without pseudo-bins ("disable_bam_max_bin") the index counts nothing but
# still finds every read.
run_driver env disable_bam_max_bin= "$DRIVER" -i "$ex/sample.bam" -t 4 --algo ReadWriter "$T/nobin.bam"
expect_rc 0
expect_eq "$(samtools idxstats "$T/nobin.bam" | cut -f3,4 | sort -u)" "0	0" "counts without pseudo-bins"
check_regions "$T/nobin.bam" 40

for sp in 1000000 7777/500 33333/3000; do
  run_driver "$DRIVER" -i "$ex/sample.bam" -t 3 --shard_param "$sp" --algo ReadWriter \
    --bam_compression 1 "$T/sp.bam"
  expect_rc 0
  cmp -s <(samtools view "$T/t1.bam") <(samtools view "$T/sp.bam") || fail "records differ for --shard_param $sp"
done
check_output "$ex/sample.bam" "$T/sp.bam"

# Interval lists: every read overlapping an interval, once, with the
# interval where it starts or, when it starts before, the first it reaches.
printf 'chrA\t999\t5000\nchrA\t5100\t5200\nchrA\t5150\t9000\nchrA\t60000\t61000\nchrB\t0\t150\nchrB\t79000\t80000\n' \
  > "$T/targets.bed"
for t in 1 5; do
  run_driver "$DRIVER" -r "$ex/ref.fa" -i "$ex/sample.bam" -t $t --shard_param 1500/400 \
    --interval "$T/targets.bed" --algo ReadWriter "$T/iv$t.bam"
  expect_rc 0
  cmp -s <(records -M -L "$T/targets.bed" "$ex/sample.bam") <(samtools view "$T/iv$t.bam") ||
    fail "interval run -t $t: records differ from samtools view -M -L"
done

# htslib's samples (given a read group, which every read needs): reads
# without coordinates (written last, in input order), a record of a million
# bases that spans many BGZF blocks, clipped, padded and supplementary reads.
tests=/usr/share/htslib-test/test
for s in 'ce#unmap2' 'ce#large_seq' 'ce#1000' 'ce#supp' 'ce#5b' 'c1#clip' 'c1#pad3'; do
  samtools addreplacerg -r '@RG\tID:g1\tSM:s1' -O sam "$tests/$s.sam" 2>/dev/null |
    samtools sort -o "$T/in.bam" - 2>/dev/null
  samtools index "$T/in.bam"
  for t in 1 4; do
    run_driver "$DRIVER" -i "$T/in.bam" -t $t --shard_param 20000/5000 --algo ReadWriter "$T/out$t.bam"
    expect_rc 0
  done
  check_output "$T/in.bam" "$T/out4.bam" 30
  cmp -s <(after_header "$T/out1.bam") <(after_header "$T/out4.bam") || fail "$s: -t 1 and -t 4 outputs differ"
done
