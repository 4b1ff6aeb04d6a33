# CRAM inputs are read wherever BAM is: ReadWriter turns samtools' 2.1, 3.0
# and 3.1 CRAMs (and htsjdk's) into BAMs that hold what samtools decodes,
# whole, by interval and with any thread count, tags in samtools' order; the CRAM layer's slices,
# copies, headers and indexes agree with samtools; bad inputs fail cleanly.
# dataset: easy1
source "$E2E_LIB"
source "$(dirname "$0")/cram_lib.bash"
set -e
D=$DATASETS/easy1
HT=/usr/share/htslib-test/test
QC=/usr/share/samtools/test/quickcheck

for v in 2.1 3.0 3.1; do
  # The whole sample in 3.0; a part of it in the others.
  region=$([ $v = 3.0 ] || echo chrB:1-60000)
  samtools view -C -T "$D/ref.fa" --output-fmt-option version=$v -o "$T/s$v.cram" "$D/sample.bam" $region 2>/dev/null
  samtools index "$T/s$v.cram"
  run_driver "$DRIVER" -r "$D/ref.fa" -i "$T/s$v.cram" -t 8 --algo ReadWriter "$T/o$v.bam"
  expect_rc 0
  samtools view "$T/o$v.bam" > "$T/ours.sam"
  samtools view -T "$D/ref.fa" "$T/s$v.cram" > "$T/theirs.sam"
  same_records "$T/ours.sam" "$T/theirs.sam"
done

# Tags in samtools' order (regenerated MD and NM, then RG, behind the stored
# ones), and reads that run past their contig's end with MD and NM only up to
# that end, as samtools decodes them and calmd computes them, in any slice
# layout.
/usr/bin/python3 - "$T" <<'EOF'
import random, sys
random.seed(11)
t = sys.argv[1]
ref = {n: ''.join(random.choice('ACGT') for _ in range(l)) for n, l in (('k1', 900), ('k2', 300))}
with open(t + '/k.fa', 'w') as f:
    for n, s in ref.items():
        f.write('>%s\n%s\n' % (n, '\n'.join(s[i:i + 60] for i in range(0, len(s), 60))))
def rnd(n): return ''.join(random.choice('ACGT') for _ in range(n))
rows = []
for n, s in ref.items():
    L = len(s)
    for p in range(1, L - 60, 37):
        b = list(s[p - 1:p + 49])
        for k in random.sample(range(50), 2): b[k] = random.choice('ACGT')
        rows.append((n, p, '50M', ''.join(b), 'XA:A:x\tXi:i:-7\tXB:B:s,-2,3\tXZ:Z:a b'))
    rows.append((n, L - 29, '76M', s[L - 30:] + rnd(46), 'XZ:Z:end'))
    rows.append((n, L - 5, '20M30S', s[L - 6:] + rnd(44), 'Xi:i:1'))
    rows.append((n, L - 5, '4M2D4M', s[L - 6:L - 2] + rnd(4), 'XA:A:y'))
    rows.append((n, L - 14, '20M5I10M', s[L - 15:] + rnd(20), 'XZ:Z:ins'))
with open(t + '/k.sam', 'w') as f:
    f.write('@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:k1\tLN:900\n@SQ\tSN:k2\tLN:300\n@RG\tID:g1\tSM:S\n')
    for i, (n, p, c, s, tags) in enumerate(sorted(rows, key=lambda r: (r[0], r[1]))):
        f.write('q%d\t0\t%s\t%d\t60\t%s\t*\t0\t0\t%s\t*\tRG:Z:g1\t%s\n' % (i, n, p, c, s, tags))
EOF
samtools faidx "$T/k.fa"
samtools view -b -o "$T/k.bam" "$T/k.sam"
# md_nm SAM: name, MD and NM of the records without insertions.
md_nm() {
  awk -F'\t' '$6 !~ /I/ { md = ""; nm = ""
    for (i = 12; i <= NF; i++) { if ($i ~ /^MD:/) md = $i; if ($i ~ /^NM:/) nm = $i }
    print $1, md, nm }' "$@"
}
samtools calmd "$T/k.bam" "$T/k.fa" 2>/dev/null | grep -v '^@' | md_nm > "$T/calmd.txt"
for o in version=3.0 version=2.1,seqs_per_slice=5 version=3.1,multi_seq_per_slice=1,seqs_per_slice=9; do
  samtools view -C -T "$T/k.fa" --output-fmt-option ${o//,/ --output-fmt-option } -o "$T/k.cram" "$T/k.bam" 2>/dev/null
  samtools index "$T/k.cram"
  run_driver "$DRIVER" -r "$T/k.fa" -i "$T/k.cram" -t 2 --algo ReadWriter "$T/k.out.bam"
  expect_rc 0
  samtools view "$T/k.out.bam" | sed 's/\tPG:Z:[^\t]*//' > "$T/ours.sam"
  samtools view -T "$T/k.fa" "$T/k.cram" > "$T/theirs.sam"
  expect_eq "$(wc -l < "$T/ours.sam")" "$(samtools view -c "$T/k.bam")" "$o: record count"
  cmp "$T/ours.sam" "$T/theirs.sam" || { diff "$T/ours.sam" "$T/theirs.sam" | head -5 >&2; fail "$o: records differ from samtools'"; }
  md_nm "$T/ours.sam" | cmp - "$T/calmd.txt" || fail "$o: MD or NM differ from samtools calmd"
done

# decode_md=0 against samtools' own; one thread against eight with small
# shards; interval lists; a .bai made from the .crai.
run_driver "$DRIVER" -r "$D/ref.fa" -i "$T/s2.1.cram" -t 3 --cram_read_options decode_md=0 --algo ReadWriter "$T/nomd.bam"
expect_rc 0
samtools view "$T/nomd.bam" > "$T/ours.sam"
samtools view --input-fmt-option decode_md=0 -T "$D/ref.fa" "$T/s2.1.cram" > "$T/theirs.sam"
same_records "$T/ours.sam" "$T/theirs.sam"
run_driver "$DRIVER" -r "$D/ref.fa" -i "$T/s3.0.cram" -t 1 --algo ReadWriter "$T/t1.bam"
run_driver "$DRIVER" -r "$D/ref.fa" -i "$T/s3.0.cram" -t 8 --shard_param 30000/10000 --algo ReadWriter "$T/t8.bam"
expect_rc 0
cmp <(samtools view "$T/t1.bam") <(samtools view "$T/t8.bam") || fail "-t 1 and -t 8 differ"
IV="chrA:100000-200000,chrA:150000-250000,chrB:1-50000,chrB:399000-400000"
run_driver "$DRIVER" -r "$D/ref.fa" -i "$T/s3.0.cram" -t 4 --interval "$IV" --algo ReadWriter "$T/iv.bam"
expect_rc 0
run_driver "$DRIVER" -r "$D/ref.fa" -i "$D/sample.bam" -t 4 --interval "$IV" --algo ReadWriter "$T/ivb.bam"
samtools view "$T/iv.bam" > "$T/ours.sam"
samtools view "$T/ivb.bam" > "$T/theirs.sam"
same_records "$T/ours.sam" "$T/theirs.sam"
# Our index of samtools' file equals samtools', and our .bai of it
# (slice-numbered offsets) serves regions when it is the only index.
cp "$T/s3.0.cram" "$T/b.cram"
"$CRAMWALK" index "$T/b.cram"
cmp <(crai_text "$T/b.cram.crai") <(crai_text "$T/s3.0.cram.crai") || fail "our .crai differs from samtools index's"
rm "$T/b.cram.crai"
run_driver "$DRIVER" -r "$D/ref.fa" -i "$T/b.cram" -t 2 --interval "$IV" --algo ReadWriter "$T/ivc.bam"
expect_rc 0
samtools view "$T/ivc.bam" > "$T/ours.sam"
same_records "$T/ours.sam" "$T/theirs.sam"

# htslib's and htsjdk's test files: records, slices and indexes.
for f in range ce#5b_java auxf#values_java xx#large_aux_java; do
  ref=$HT/${f%%#*}.fa; [ "$f" = range ] && ref=$HT/ce.fa
  cp "$HT/$f.cram" "$T/x.cram"
  samtools index "$T/x.cram"
  "$CRAMWALK" slices "$T/x.cram" | grep -v '^eof' > "$T/slices.txt"
  if [ "$f" != range ]; then
    cmp "$T/slices.txt" <(crai_text "$T/x.cram.crai") || fail "$f: slices differ from samtools index"
  fi
  mv "$T/x.cram.crai" "$T/theirs.crai"
  "$CRAMWALK" index "$T/x.cram"
  cmp <(crai_text "$T/x.cram.crai") <(crai_text "$T/theirs.crai") || fail "$f: our index differs"
  [ -f "$ref.fai" ] || continue
  # Unsorted and without read groups: the driver refuses them as inputs.
  "$CRAMWALK" bam -T "$ref" "$T/x.cram" "$T/x.bam"
  samtools view "$T/x.bam" > "$T/ours.sam"
  samtools view -T "$ref" "$T/x.cram" > "$T/theirs.sam" 2>/dev/null
  same_records "$T/ours.sam" "$T/theirs.sam"
done

# Slices of samtools' quickcheck files: complete files end with eof 1, cut
# ones with 2.
for f in 6.quickcheck.cram21.ok 7.quickcheck.cram30.ok 8.quickcheck.cram21.truncated 9.quickcheck.cram30.truncated; do
  "$CRAMWALK" slices "$QC/$f.cram" > "$T/s.txt"
  case $f in *ok) want=1 ;; *) want=2 ;; esac
  expect_eq "$(tail -1 "$T/s.txt")" "$(printf 'eof\t%s' $want)" "$f"
done

# Block-by-block copies, recompressed by method set and level.
samtools view -C -T "$D/ref.fa" --output-fmt-option version=3.0 -o "$T/small.cram" "$T/s3.0.cram" chrA:1-40000
samtools index "$T/small.cram"
for m in gzip gzip,bzip2,lzma,rans rans; do
  for l in 1 5 9; do
    "$CRAMWALK" copy -T "$D/ref.fa" --level $l --methods $m "$T/small.cram" "$T/copy.cram"
    samtools quickcheck "$T/copy.cram" || fail "copy $m $l"
    cmp <(samtools view -T "$D/ref.fa" "$T/copy.cram") <(samtools view -T "$D/ref.fa" "$T/small.cram") ||
      fail "copy $m $l differs"
  done
done
"$CRAMWALK" copy -T "$D/ref.fa" --strip-m5 "$T/s2.1.cram" "$T/copy21.cram"
samtools quickcheck "$T/copy21.cram"
expect_eq "$(samtools view -H "$T/copy21.cram" | grep -o 'M5:[0-9a-f]*' | sort)" \
  "$(samtools dict "$D/ref.fa" | grep -o 'M5:[0-9a-f]*' | sort)" "M5 of a copy"

# Headers from the .fai, with samtools dict's digests and the standard tails.
for v in 2.1 3.0; do
  "$CRAMWALK" header -T "$D/ref.fa" --version $v "$T/h.cram"
  expect_eq "$(samtools view -H "$T/h.cram" | grep '^@SQ' | grep -o 'M5:[0-9a-f]*')" \
    "$(samtools dict "$D/ref.fa" | grep '^@SQ' | grep -o 'M5:[0-9a-f]*')" "header M5 $v"
  htsfile "$T/h.cram" | grep -q "CRAM version $v" || fail "htsfile: $(htsfile "$T/h.cram")"
  n=$([ $v = 3.0 ] && echo 38 || echo 30)
  cmp <(tail -c $n "$T/h.cram") <(tail -c $n "$T/s$v.cram") || fail "end-of-file container $v"
done

# Bad inputs.
run_driver "$DRIVER" -i "$T/s3.0.cram" --algo ReadWriter "$T/e.bam"
expect_rc 1; expect_err "cram input needs reference"
cp "$T/s3.0.cram" "$T/noidx.cram"
run_driver "$DRIVER" -r "$D/ref.fa" -i "$T/noidx.cram" --algo ReadWriter "$T/e.bam"
expect_rc 1; expect_err "failed to find index file, either .crai or .bai"
run_driver "$DRIVER" -r "$D/ref.fa" -i "$T/s3.0.cram" --cram_read_options foo=1,bar --algo ReadWriter "$T/e.bam"
expect_rc 1; expect_err "Unknown cram read option key: bar foo"; expect_err "	ignore_crc32"
printf -- '-5\t1\t1\t1\t1\t1\n' | gzip > "$T/noidx.cram.crai"
run_driver "$DRIVER" -r "$D/ref.fa" -i "$T/noidx.cram" --algo ReadWriter "$T/e.bam"
expect_rc 1; expect_err "Malformed index file, refid -5"; expect_err "failed to load index file $T/noidx.cram.crai"
sed '5000s/^./N/' "$D/ref.fa" > "$T/bad.fa" && samtools faidx "$T/bad.fa"
run_driver "$DRIVER" -r "$T/bad.fa" -i "$T/s3.0.cram" --algo ReadWriter "$T/e.bam"
expect_rc 255; expect_err "ERROR: md5sum reference mismatch for ref 0 pos"; expect_err "CRAM: "; expect_err "Ref : "
run_driver "$DRIVER" -r "$T/bad.fa" -i "$T/s3.0.cram" --cram_read_options ignore_md5=1 --algo ReadWriter "$T/e.bam"
expect_rc 0
head -c 300000 "$T/small.cram" > "$T/cut.cram" && cp "$T/small.cram.crai" "$T/cut.cram.crai"
run_driver "$DRIVER" -r "$D/ref.fa" -i "$T/cut.cram" --algo ReadWriter "$T/e.bam"
expect_rc 255; expect_err "has no end-of-file marker"
# Byte flips anywhere in a 3.0 file: an error or the same reads, never a crash.
n=$(samtools view -c "$T/small.cram")
for at in 200 5000 40000 200000 600000; do
  cp "$T/small.cram" "$T/flip.cram" && cp "$T/small.cram.crai" "$T/flip.cram.crai"
  printf '\x55' | dd of="$T/flip.cram" bs=1 seek=$at conv=notrunc 2>/dev/null
  run_driver "$DRIVER" -r "$D/ref.fa" -i "$T/flip.cram" --algo ReadWriter "$T/e.bam"
  [ $RC -eq 1 ] || [ $RC -eq 255 ] || [ $RC -eq 0 ] || fail "flip at $at: status $RC"
  if [ $RC -eq 0 ]; then
    expect_eq "$(samtools view -c "$T/e.bam")" "$n" "flip at $at lost reads"
  fi
done
echo ok
