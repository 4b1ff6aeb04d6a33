# A run stopped by SIGTERM, SIGINT or SIGHUP ends like a failing one: its
# temporary parts and unfinished outputs are removed, and it dies of the
# signal, so the caller sees why it ended. SIGXFSZ (a file size limit) is
# not a stop but a failed write, as on a full disk.
source "$E2E_LIB"
set -e
ex=$EXAMPLES_DIR
O=$T/o

# Each run is held mid-way: one of its outputs is a named pipe held open here
# but never read, so the merger stops once the pipe is full, while the
# workers have written the shard parts of the other outputs.
# python3 gives the run SIGINT back, which a script's background job ignores.
for row in TERM:143 INT:130 HUP:129; do
  sig=${row%:*}
  rm -rf "$O"
  mkdir "$O"
  mkfifo "$O/held.vcf"
  exec 3<>"$O/held.vcf"
  python3 -c 'import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); os.execv(sys.argv[1], sys.argv[1:])' \
    "$DRIVER" -t 2 -r "$ex/ref.fa" -i "$ex/sample.bam" --algo ReadWriter "$O/o.bam" \
    --algo Genotyper --emit_mode all "$O/o.vcf.gz" --algo Genotyper --emit_mode all "$O/held.vcf" \
    2>"$T/err" &
  run=$!
  for _ in $(seq 600); do
    [ -e "$O/o.vcf.gz_0" ] && [ -e "$O/o.bam_0" ] && break
    kill -0 $run 2>/dev/null || break
    sleep 0.1
  done
  [ -e "$O/o.vcf.gz_0" ] || { kill -KILL $run; cat "$T/err" >&2; fail "$sig: no shard part after 60 s"; }
  kill -$sig $run
  set +e
  wait $run
  RC=$?
  set -e
  exec 3>&-
  expect_rc "${row#*:}"
  expect_err "Run stopped by signal"
  left=$(cd "$O" && ls -A | grep -vx held.vcf || true)
  [ -z "$left" ] && continue
  fail "SIG$sig left $(echo $left)"
done

# The same signal twice in quick succession (a closed terminal sends SIGHUP
# from the terminal and from the shell) is one stop: the second must not end
# the run before its parts are removed. The removal is held here: a worker
# is creating a part where a named pipe stands, which waits for a reader
# until both signals are sent.
rm -rf "$O"
mkdir "$O"
mkfifo "$O/g.vcf_1"
"$DRIVER" -t 2 -r "$ex/ref.fa" -i "$ex/sample.bam" --algo ReadWriter "$O/o.bam" --algo Genotyper "$O/g.vcf" \
  2>"$T/err" &
run=$!
for _ in $(seq 600); do
  [ -e "$O/g.vcf_0" ] && break
  kill -0 $run 2>/dev/null || break
  sleep 0.1
done
[ -e "$O/g.vcf_0" ] || { kill -KILL $run; cat "$T/err" >&2; fail "no shard part after 60 s"; }
# Where the kernel shows what a thread waits on, wait until the worker is held
# opening the pipe; elsewhere a few seconds do (the run cannot pass it).
for _ in $(seq 60); do
  grep -qs wait_for_partner /proc/$run/task/*/wchan && break
  sleep 0.05
done
kill -HUP $run
for _ in $(seq 600); do
  grep -qs "Run stopped by signal" "$T/err" && break
  sleep 0.05
done
kill -HUP $run
exec 3<>"$O/g.vcf_1"
set +e
wait $run
RC=$?
set -e
exec 3>&-
expect_rc 129
left=$(cd "$O" && ls -A | grep -vx g.vcf_1 || true)
[ -z "$left" ] || fail "a repeated SIGHUP left $(echo $left)"

# A file size limit (ulimit -f) sends SIGXFSZ to the writer: the write must
# fail like one on a full disk (status 255, the file named, nothing left),
# not kill the run where it stands.
rm -rf "$O"
mkdir "$O"
run_driver python3 -c 'import os, resource, signal, sys
signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
os.execv(sys.argv[1], sys.argv[1:])' "$DRIVER" -t 2 -r "$ex/ref.fa" -i "$ex/sample.bam" \
  --algo ReadWriter "$O/o.bam" --algo Genotyper --emit_mode all "$O/o.vcf"
expect_rc 255
expect_err "File too large"
left=$(ls -A "$O")
[ -z "$left" ] || fail "a run past the file size limit left $(echo $left)"

# The same past the limit in a compressed part, written by records and by
# reference blocks: the message names the part and the system's cause (the
# compressed stream's own error flags are no system error).
for row in "Genotyper --emit_mode all:o.vcf.gz" "Haplotyper --emit_mode gvcf:o.g.vcf.gz"; do
  rm -rf "$O"
  mkdir "$O"
  # shellcheck disable=SC2086
  run_driver python3 -c 'import os, resource, signal, sys
signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
os.execv(sys.argv[1], sys.argv[1:])' "$DRIVER" -t 2 -r "$ex/ref.fa" -i "$ex/sample.bam" --algo ${row%%:*} "$O/${row#*:}"
  expect_rc 255
  grep -qE "^$O/${row#*:}_[0-9]+: File too large\$" "$T/err" || { cat "$T/err" >&2; fail "${row%% *}: the part's failed write is not named with its cause"; }
  left=$(ls -A "$O")
  [ -z "$left" ] || fail "${row%% *} past the file size limit left $(echo $left)"
done
