# ReadWriter writes CRAM: samtools reads back what the BAM holds (CRAM keeps
# no CIGAR for unmapped reads; decoders add MD/NM), for the default 2.1 and
# the write options, and for mapped reads stored without bases; our reader
# gives the same; -t 1 and -t 8 write the same containers; the .crai is
# samtools index's; mate fields of every pair shape survive; failures leave
# no complete-looking output.
# dataset: easy1
source "$E2E_LIB"
source "$(dirname "$0")/cram_lib.bash"
set -e
D=$DATASETS/easy1

# unmapped reads keep no CIGAR in CRAM
bam_records() { samtools view "$@" | awk -F'\t' -v OFS='\t' 'int($2 / 4) % 2 == 1 { $6 = "*" } { print }'; }
# round_trip BAM CRAM THREADS [WRITER_OPTION...]: ReadWriter writes BAM as
# CRAM; samtools and our reader both give the BAM's records back.
round_trip() {
  local bam=$1 cram=$2 threads=$3
  shift 3
  bam_records "$bam" > "$T/theirs.sam"
  rm -f "$cram"*
  run_driver "$DRIVER" -r "$D/ref.fa" -i "$bam" -t "$threads" --algo ReadWriter "$@" "$cram"
  expect_rc 0
  samtools view -T "$D/ref.fa" "$cram" > "$T/ours.sam"
  same_records "$T/ours.sam" "$T/theirs.sam"
  run_driver "$DRIVER" -r "$D/ref.fa" -i "$cram" --algo ReadWriter "$T/back.bam"
  expect_rc 0
  bam_records "$T/back.bam" > "$T/ours.sam"
  same_records "$T/ours.sam" "$T/theirs.sam"
}
# The write options on a part of the sample.
samtools view -b -o "$T/sub.bam" "$D/sample.bam" chrA:1-40000 chrB:300000-340000 && samtools index "$T/sub.bam"
bam_records "$T/sub.bam" > "$T/theirs.sam"
for opts in "version=3.0,use_rans=1" "use_bzip2=1,use_lzma=1,compression_level=9" "embed_ref=1" "no_ref=1" "reads_per_slice=1000"; do
  rm -f "$T/o.cram"*
  run_driver "$DRIVER" -r "$D/ref.fa" -i "$T/sub.bam" -t 8 --algo ReadWriter ${opts:+--cram_options $opts} "$T/o.cram"
  expect_rc 0
  samtools quickcheck "$T/o.cram" || fail "quickcheck $opts"
  [ -s "$T/o.cram.crai" ] && [ -s "$T/o.cram.bai" ] || fail "indexes missing ($opts)"
  samtools view -T "$D/ref.fa" "$T/o.cram" > "$T/ours.sam"
  same_records "$T/ours.sam" "$T/theirs.sam"
done

# A soft-masked (lower-case) reference: bases are compared case-blind.
awk '!/^>/ && NR % 3 { $0 = tolower($0) } { print }' "$D/ref.fa" > "$T/masked.fa" && samtools faidx "$T/masked.fa"
rm -f "$T/o.cram"*
run_driver "$DRIVER" -r "$T/masked.fa" -i "$T/sub.bam" -t 8 --algo ReadWriter --cram_options version=3.0,use_rans=1 "$T/o.cram"
expect_rc 0
samtools view -T "$T/masked.fa" "$T/o.cram" > "$T/ours.sam"
same_records "$T/ours.sam" "$T/theirs.sam"

# Mapped reads stored without bases (SEQ and QUAL "*") keep their CIGAR:
# the old writer stored them with length 0, so decoding lost every match
# (and a clip or indel made the slice undecodable for samtools).
samtools view -h "$T/sub.bam" | awk -F'\t' -v OFS='\t' '!/^@/ && NR % 3 == 0 && int($2 / 4) % 2 == 0 { $10 = "*"; $11 = "*" } { print }' |
  samtools view -b -o "$T/noseq.bam" - && samtools index "$T/noseq.bam"
round_trip "$T/noseq.bam" "$T/o.cram" 4

# The default output of the whole sample: samtools' index, our reader, regions.
bam_records "$D/sample.bam" > "$T/theirs.sam"
rm -f "$T/o.cram"*
run_driver "$DRIVER" -r "$D/ref.fa" -i "$D/sample.bam" -t 8 --algo ReadWriter "$T/o.cram"
htsfile "$T/o.cram" | grep -q "CRAM version 2.1" || fail "not 2.1: $(htsfile "$T/o.cram")"
cp "$T/o.cram" "$T/s.cram"
samtools index "$T/s.cram"
cmp <(crai_text "$T/o.cram.crai") <(crai_text "$T/s.cram.crai") || fail ".crai differs from samtools index's"
samtools view -T "$D/ref.fa" "$T/o.cram" > "$T/ours.sam"
same_records "$T/ours.sam" "$T/theirs.sam"
run_driver "$DRIVER" -r "$D/ref.fa" -i "$T/o.cram" -t 4 --algo ReadWriter "$T/back.bam"
expect_rc 0
bam_records "$T/back.bam" > "$T/ours.sam"
same_records "$T/ours.sam" "$T/theirs.sam"
for r in chrA:1-1000 chrA:250000-260000 chrB:399000-400000 chrB; do
  expect_eq "$(samtools view -c -T "$D/ref.fa" "$T/o.cram" $r)" "$(samtools view -c "$D/sample.bam" $r)" "region $r"
done

# One thread or eight: the same containers (the header's command line differs).
data_of() { tail -c +$(($(crai_text "$1.crai" | head -1 | cut -f4) + 1)) "$1"; }
index_of() { crai_text "$1.crai" | awk -F'\t' -v OFS='\t' 'NR == 1 { b = $4 } { $4 -= b; print }'; }
run_driver "$DRIVER" -r "$D/ref.fa" -i "$D/sample.bam" -t 1 --shard_param 100000/20000 --algo ReadWriter --cram_options version=3.0 "$T/t1.cram"
run_driver "$DRIVER" -r "$D/ref.fa" -i "$D/sample.bam" -t 8 --shard_param 100000/20000 --algo ReadWriter --cram_options version=3.0 "$T/t8.cram"
cmp <(data_of "$T/t1.cram") <(data_of "$T/t8.cram") || fail "-t 1 and -t 8 differ"
cmp <(index_of "$T/t1.cram") <(index_of "$T/t8.cram") || fail "indexes of -t 1 and -t 8 differ"

# Record counters continue across parts (small slices, many parts).
run_driver "$DRIVER" -r "$D/ref.fa" -i "$D/sample.bam" -t 8 --shard_param 50000/10000 --algo ReadWriter --cram_options reads_per_slice=100 "$T/rc.cram"
expect_rc 0
cp "$T/rc.cram" "$T/rc2.cram"
cram_check_record_counter=1 "$CRAMWALK" index "$T/rc2.cram" || fail "record counters"
cmp <(crai_text "$T/rc2.cram.crai") <(crai_text "$T/rc.cram.crai") || fail "part .crai lines"

# Pairs of every shape, mates in one slice and apart.
/usr/bin/python3 - "$D/ref.fa" > "$T/pairs.sam" <<'EOF'
import sys
seq = {}
name = None
for line in open(sys.argv[1]):
    line = line.strip()
    if line.startswith('>'):
        name = line[1:].split()[0]; seq[name] = []
    else:
        seq[name].append(line)
seq = {k: ''.join(v) for k, v in seq.items()}
print('@HD\tVN:1.6\tSO:coordinate')
for k in seq: print('@SQ\tSN:%s\tLN:%d' % (k, len(seq[k])))
print('@RG\tID:g1\tSM:s1')
recs = []
def rec(qn, flag, ref, pos, cigar, mref, mpos, tlen, l=50):
    s = seq[ref][pos - 1:pos - 1 + l] if ref != '*' else 'A' * l
    recs.append((ref, pos, '\t'.join(map(str, [qn, flag, ref, pos, 60 if cigar != '*' else 0, cigar, mref, mpos, tlen, s, 'I' * l, 'RG:Z:g1']))))
def pair(qn, f1, p1, f2, p2, t1, t2, ref='chrA', ref2=None, c1='50M', c2='50M'):
    ref2 = ref2 or ref
    rec(qn, f1, ref, p1, c1, '=' if ref2 == ref else ref2, p2, t1)
    rec(qn, f2, ref2, p2, c2, '=' if ref2 == ref else ref, p1, t2)
base = 1000
for k, (f1, f2) in enumerate([(99, 147), (163, 83), (97, 145), (65, 129), (113, 177), (81, 161)]):
    p = base + 400 * k
    pair('fr%d' % k, f1, p, f2, p + 150, 200, -200)          # leftmost to rightmost
    pair('fr5%d' % k, f1, p + 10, f2, p + 160, 199, -199)    # other conventions: detached
pair('contained', 99, 5000, 147, 5010, 50, -50, c2='30M20S')
pair('samestart', 99, 5200, 147, 5200, 50, -50)
rec('half', 73, 'chrA', 6000, '50M', '=', 6000, 0)
rec('half', 133, 'chrA', 6000, '*', '=', 6000, 0)
pair('cross', 97, 7000, 145, 8000, 0, 0, ref2='chrB')
rec('far1', 99, 'chrA', 9000, '50M', '=', 200000, 191050)
rec('far1', 147, 'chrA', 200000, '50M', '=', 9000, -191050)
rec('un', 77, '*', 0, '*', '*', 0, 0)
rec('un', 141, '*', 0, '*', '*', 0, 0)
order = {k: i for i, k in enumerate(seq)}
recs.sort(key=lambda r: (order.get(r[0], 99), r[1]))
for r in recs: print(r[2])
EOF
# MD and NM as decoders add them, so that records compare whole.
samtools sort "$T/pairs.sam" 2>/dev/null | samtools calmd -b - "$D/ref.fa" > "$T/pairs.bam" 2>/dev/null
samtools index "$T/pairs.bam"
for rps in 10000 3; do
  round_trip "$T/pairs.bam" "$T/p.cram" 2 --cram_options version=3.0,reads_per_slice=$rps
done

# Failures: no output left looking complete.
run_driver "$DRIVER" -i "$D/sample.bam" --algo ReadWriter "$T/f.cram"
expect_rc 1; expect_err "CramWriter: cram output requires reference"
run_driver "$DRIVER" -r "$D/ref.fa" -i "$D/sample.bam" --algo ReadWriter --cram_options decode_md=1 "$T/f.cram"
expect_rc 1; expect_err "Unknown cram write option key: decode_md"; expect_err "	reads_per_slice"
run_driver "$DRIVER" -r "$D/ref.fa" -i "$D/sample.bam" --algo ReadWriter --cram_options version=4.0 "$T/f.cram"
expect_rc 1; expect_err "cram set option error"
# 1.0 is refused too: the file, labelled 1.0 over the later record layout,
# was read by no reader, and the run ended with status 0.
run_driver "$DRIVER" -r "$D/ref.fa" -i "$D/sample.bam" --algo ReadWriter --cram_options version=1.0 "$T/f.cram"
expect_rc 1; expect_err "CRAM version 1.0 is not written; use 2.0, 2.1 or 3.0"; expect_err "cram set option error"
[ ! -e "$T/f.cram" ] || fail "a refused version left its output"
[ ! -e "$T/f.cram.crai" ] || fail "a failed run left an index"
# A full disk in the middle of the run.
if mkdir -p "$T/small" && mount -t tmpfs -o size=2m tmpfs "$T/small" 2>/dev/null; then
  run_driver "$DRIVER" -r "$D/ref.fa" -i "$D/sample.bam" -t 4 --algo ReadWriter "$T/small/f.cram"
  umount "$T/small" 2>/dev/null || true
  [ "$RC" -ne 0 ] || fail "a full disk reported success"
fi
(ulimit -f 2000; "$DRIVER" -r "$D/ref.fa" -i "$D/sample.bam" -t 4 --algo ReadWriter "$T/g.cram" >/dev/null 2>"$T/err") && fail "ulimit -f reported success"
[ ! -e "$T/g.cram.crai" ] && [ ! -e "$T/g.cram.bai" ] || fail "a failed run left an index"
echo ok
