# BAM outputs that are streams: standard output and pipes. A BAM output is
# completed in place (reopened by name, its end-of-file block rewritten), so
# such an output is refused before a byte is written: no
# header-only BAM goes down the stream looking complete, and no file that
# merely shares the name is overwritten.
source "$E2E_LIB"
set -e
ex=$EXAMPLES_DIR
in=(-r "$ex/ref.fa" -i "$ex/sample.bam" -t 2)
cd "$T"

# "-": the BGZF stream takes it as standard output, a reopening as a file of
# that name. A file "-" left by an earlier run (a VCF output) stays as it was.
printf '##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n' >"$T/-"
cp "$T/-" "$T/before"
run_driver "$DRIVER" "${in[@]}" --algo ReadWriter -
expect_rc 1
expect_err "cannot open file -, Illegal seek"
[ -s "$T/out" ] && fail "standard output got $(wc -c <"$T/out") bytes of a refused BAM output"
cmp -s "$T/-" "$T/before" || fail "the file - was overwritten"
[ -e "$T/-.bai" ] && fail "an index was written for the refused output -"

# Standard output that is a pipe, and a named pipe with a reader waiting.
set +e
"$DRIVER" "${in[@]}" --algo ReadWriter /dev/stdout 2>"$T/err" | cat >"$T/piped"
RC=${PIPESTATUS[0]}
set -e
expect_rc 1
expect_err "cannot open file /dev/stdout, Illegal seek"
[ -s "$T/piped" ] && fail "the pipe got $(wc -c <"$T/piped") bytes of a refused BAM output"

mkfifo "$T/fifo.bam"
cat "$T/fifo.bam" >"$T/read" &
reader=$!
run_driver timeout -s KILL 60 "$DRIVER" "${in[@]}" --algo ReadWriter "$T/fifo.bam"
# The refused run never opened the pipe: open and close it here so the
# reader ends (read-write, which does not wait for the other end).
exec 3<>"$T/fifo.bam"
exec 3>&-
wait $reader
expect_rc 1
expect_err "cannot open file $T/fifo.bam, Illegal seek"
[ -s "$T/read" ] && fail "the named pipe got $(wc -c <"$T/read") bytes of a refused BAM output"
[ -p "$T/fifo.bam" ] || fail "the named pipe was replaced"

