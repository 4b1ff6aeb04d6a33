# ReadWriter's refusals: its options and output, unsorted input, and a disk
# that fills up while the output is written. Each ends the run with its
# message and a non-zero status, and no output is left looking complete.
source "$E2E_LIB"
set -e
ex=$EXAMPLES_DIR
in=(-r "$ex/ref.fa" -i "$ex/sample.bam")

# expect_incomplete BAM: no index beside it and samtools refuses it.
expect_incomplete() {
  [ -e "$1.bai" ] && fail "index written beside the failed output $1"
  samtools quickcheck "$1" 2>/dev/null && fail "failed output $1 looks complete"
  return 0
}

# Command-line errors: status 1 before anything runs.
while IFS='|' read -r args message; do
  # shellcheck disable=SC2086
  run_driver "$DRIVER" "${in[@]}" --algo ReadWriter $args
  expect_rc 1
  expect_err "$message"
done <<EOF
|ReadWriter: missing output file
$T/a.bam $T/b.bam|ReadWriter: extra argument after output
--no_such_option $T/a.bam|ReadWriter: unknown option
$T/missing/a.bam|cannot open file $T/missing/a.bam, No such file or directory
$T|cannot open file $T, Is a directory
EOF
[ -e "$T/a.bam" ] && fail "a refused run left an output"

# An output that is one of the inputs, under any name, is refused before
# anything is written: the input and its index stay as they were.
cp "$ex/sample.bam" "$T/in.bam"
cp "$ex/sample.bam.bai" "$T/in.bam.bai"
ln -s in.bam "$T/link.bam"
for out in "$T/in.bam" "$T/link.bam" "$T/./in.bam"; do
  run_driver "$DRIVER" -i "$T/in.bam" -i "$ex/sample.bam" --algo ReadWriter "$out"
  expect_rc 1
  expect_err "cannot open file $out, it is both the ReadWriter output and the input file (-i) $T/in.bam"
done
cmp -s "$T/in.bam" "$ex/sample.bam" && cmp -s "$T/in.bam.bai" "$ex/sample.bam.bai" ||
  fail "a refused run changed its input"
run_driver "$DRIVER" -r "$ex/ref.fa" --algo ReadWriter "$T/a.bam"
expect_rc 1
expect_err "ReadWriter: missing bam input"

# Output format: refused when the outputs are opened, before the stages;
# nothing is left behind.
run_driver "$DRIVER" "${in[@]}" --algo ReadWriter --output_format SAM "$T/a.bam"
expect_rc 1
expect_err "ReadWriter: Invalid output_format SAM"
[ ! -e "$T/a.bam" ] || fail "a refused run left an output"
# CRAM by name or by option.
for args in "$T/a.cram" "--output_format CRAM $T/a.bam"; do
  # shellcheck disable=SC2086
  run_driver "$DRIVER" "${in[@]}" --algo ReadWriter $args
  expect_rc 0
done
htsfile "$T/a.cram" | grep -q CRAM || fail "a.cram is not CRAM"
htsfile "$T/a.bam" | grep -q CRAM || fail "--output_format CRAM wrote no CRAM"
rm -f "$T"/a.*
# The option wins over the name's ending.
run_driver "$DRIVER" "${in[@]}" -t 2 --algo ReadWriter --output_format bAm "$T/a.CRAM"
expect_rc 0
samtools quickcheck "$T/a.CRAM" || fail "a.CRAM is not a BAM file"

run_driver "$DRIVER" -h --algo ReadWriter
expect_rc 0
expect_err "Usage for ReadWriter:"
expect_err "--algo ReadWriter [algo_options] output.bam"
expect_err "Options for ReadWriter:"
expect_err "BAM compression: 0-9, 0-faster, 9-better (default: 6)"

# Unsorted input: three reads written sorted and indexed by samtools, then
# the second moved past the third inside its stored (level 0) BGZF block.
{
  printf '@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:10000\n@RG\tID:g1\tSM:s1\n'
  for p in 101 201 301; do
    printf 'r%d\t0\tc1\t%d\t60\t10M\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\tRG:Z:g1\n' $p $p
  done
} > "$T/sorted.sam"
samtools view -u -o "$T/unsorted.bam" "$T/sorted.sam"
samtools index "$T/unsorted.bam"
python3 - "$T/unsorted.bam" <<'PY'
import struct, sys, zlib
data = bytearray(open(sys.argv[1], 'rb').read())
at = 0
while at < len(data):
    size = struct.unpack_from('<H', data, at + 16)[0] + 1
    payload = at + 18
    stored, length = data[payload], struct.unpack_from('<H', data, payload + 1)[0]
    raw = payload + 5
    name = raw + data[raw:raw + length].find(b'r201\0') if length else -1
    if name > raw and stored == 1:
        # the record starts 36 bytes before its name; pos is its third word
        struct.pack_into('<i', data, name - 36 + 8, 349)
        struct.pack_into('<I', data, at + size - 8, zlib.crc32(bytes(data[raw:raw + length])))
        open(sys.argv[1], 'wb').write(data)
        sys.exit(0)
    at += size
sys.exit('record not found in a stored block')
PY
run_driver "$DRIVER" -i "$T/unsorted.bam" -t 1 --algo ReadWriter "$T/u.bam"
expect_rc 255
expect_err "is not sorted: 349 > 300 on refID 0"
expect_incomplete "$T/u.bam"

# An input cut at a BGZF block boundary still reads as a BAM (with a
# warning); read through the index of the whole file, the reads past the cut
# must fail the run, not go missing from an output that looks complete.
python3 - "$ex/sample.bam" "$T/cut.bam" <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()
at = 0
while at < len(data) // 2:
    at += struct.unpack_from('<H', data, at + 16)[0] + 1
open(sys.argv[2], 'wb').write(data[:at])
PY
cp "$ex/sample.bam.bai" "$T/cut.bam.bai"
for t in 1 4; do
  run_driver "$DRIVER" -i "$T/cut.bam" -t $t --skip_no_coor --algo ReadWriter "$T/c.bam"
  expect_rc 255
  expect_err "Warning: $T/cut.bam has no end-of-file marker, the file may be truncated"
  expect_incomplete "$T/c.bam"
done

# A full disk (a file size limit, which fails writes with EFBIG): early, and
# again when only the last bytes of the output no longer fit.
size_limited() { (trap '' XFSZ; ulimit -f "$1"; shift; exec "$@"); }
run_driver size_limited 64 "$DRIVER" "${in[@]}" -t 4 --algo ReadWriter "$T/full.bam"
[ "$RC" -ne 0 ] || fail "a run on a full disk succeeded"
expect_err "File too large"
expect_incomplete "$T/full.bam"

run_driver "$DRIVER" "${in[@]}" -t 2 --algo ReadWriter "$T/whole.bam"
expect_rc 0
bytes=$(stat -c %s "$T/whole.bam")
run_driver size_limited $(( (bytes - 1) / 1024 )) "$DRIVER" "${in[@]}" -t 2 --algo ReadWriter "$T/full.bam"
expect_rc 255
expect_err "Failed to write to file $T/full.bam, File too large"
expect_incomplete "$T/full.bam"

# A tab and a line break in the output path: the @PG command line must not
# break the header.
odd="$T/a	b
c.bam"
run_driver "$DRIVER" "${in[@]}" -t 2 --algo ReadWriter "$odd"
expect_rc 0
samtools view -H "$odd" >"$T/odd.h" || fail "samtools refuses the header"
grep -qF 'a b c.bam' "$T/odd.h" || fail "path not kept in the command line"
expect_eq "$(samtools view "$odd" | md5sum)" "$(samtools view "$T/whole.bam" | md5sum)" "odd path output"

# A contig longer than 2^29 bases, the last position a .bai holds (samtools
# refuses to write one past it): reads near its start, across the limit and
# near its end. The input's .bai is made by hand, one chunk per contig, as
# no tool writes one; the reference is a sparse file with bases only where
# the reads are.
python3 - "$T/long" <<'PY'
import random, struct, subprocess, sys, zlib
out = sys.argv[1]
random.seed(5)
L = 600000000
bases = lambda n: ''.join(random.choice('ACGT') for _ in range(n))
with open(out + '.sam', 'w') as sam:
    sam.write('@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:small\tLN:10000\n@SQ\tSN:big\tLN:%d\n@RG\tID:g\tSM:s\n' % L)
    k = 0
    for ctg, starts in (('small', [1000]), ('big', [1000, 536870000, 599999000])):
        for base in starts:
            for p in range(base, base + 1000, 50):
                k += 1
                sam.write('r%d\t0\t%s\t%d\t60\t100M\t*\t0\t0\t%s\t%s\tRG:Z:g\n' % (k, ctg, p, bases(100), 'I' * 100))
subprocess.check_call(['samtools', 'view', '-b', '-o', out + '.bam', out + '.sam'])
data = open(out + '.bam', 'rb').read()
blocks, at = [], 0
while at < len(data):
    size = struct.unpack_from('<H', data, at + 16)[0] + 1
    blocks.append((at, zlib.decompress(data[at + 18:at + size - 8], -15)))
    at += size
stream = b''.join(b for _, b in blocks)
def voff(u):
    for at, b in blocks:
        if u < len(b):
            return at << 16 | u
        u -= len(b)
    return blocks[-1][0] << 16
p = 8 + struct.unpack_from('<i', stream, 4)[0]
nref = struct.unpack_from('<i', stream, p)[0]
p += 4
for _ in range(nref):
    p += 8 + struct.unpack_from('<i', stream, p)[0]
first, last = {}, {}
while p < len(stream):
    size, tid = struct.unpack_from('<ii', stream, p)
    first.setdefault(tid, p)
    last[tid] = p + 4 + size
    p += 4 + size
bai = b'BAI\1' + struct.pack('<i', nref)
for tid in range(nref):
    bai += struct.pack('<iIiQQi', 1, 0, 1, voff(first[tid]), voff(last[tid]), 0)
open(out + '.bam.bai', 'wb').write(bai)
with open(out + '.fa', 'wb') as fa:
    fa.write(b'>small\n' + bases(10000).encode() + b'\n>big\n')
    big = fa.tell()
    for base in (1000, 536870000, 599999000):
        fa.seek(big + base - 1000)
        fa.write(bases(4000).encode())
    fa.seek(big + L)
    fa.write(b'\n')
open(out + '.fa.fai', 'w').write('small\t10000\t7\t10000\t10001\nbig\t%d\t%d\t%d\t%d\n' % (L, big, L, L + 1))
PY
for t in 1 4; do
  run_driver "$DRIVER" -i "$T/long.bam" -t $t --algo ReadWriter "$T/long_out.bam"
  expect_rc 255
  # (which read is met first depends on the threads)
  expect_err "A read on refID 1 ends at position 5"
  expect_err ", past 536870912, the last position a .bai index can hold"
  expect_incomplete "$T/long_out.bam"
done
# CRAM keeps its .crai, which holds any position, and writes no .bai.
run_driver "$DRIVER" -r "$T/long.fa" -i "$T/long.bam" -t 4 --algo ReadWriter "$T/long_out.cram"
expect_rc 0
expect_err "Warning: no index $T/long_out.cram.bai written"
[ -e "$T/long_out.cram.bai" ] && fail "a .bai written for positions past 2^29"
for region in big:1000-2000 big:536870000-536871000 big:599999000-600000000; do
  expect_eq "$(samtools view --reference "$T/long.fa" -c "$T/long_out.cram" $region 2>/dev/null)" 20 "reads of $region"
done
