# TNscope's intermediates and its aligner step never give a status-0 output
# from a race or damaged input: two runs sharing one --tmp_dir (new, and
# existing) each write a lone run's records; --merge_only refuses each
# damaged folder (a killed run's, an empty or cut small-variant file, random
# evidence bytes, a leftover shard part) naming the file and leaving no
# output, and rebuilds the lone run's output from an intact one; SIGTERM
# while the aligner sleeps leaves no process of its group and nothing in the
# output folder, the --tmp_dir folder or $TMPDIR; an aligner that answers
# with something else than SAM of its reads fails the run.
# dataset: somatic1
source "$E2E_LIB"
set -e

S=$DATASETS/somatic1
IN=(-r "$S/ref.fa" -i "$S/tumor.bam" -i "$S/normal.bam" -t 4)
SAMPLES=(--tumor_sample TUMOR --normal_sample NORMAL)
# Where the SV caller has split reads for the aligner.
SMALL=(--interval chrA:120000-140000)
records() { bcftools view -H "$1"; }

# The lone run: its output and its kept intermediates are the references.
run_driver "$DRIVER" "${IN[@]}" --algo TNscope "${SAMPLES[@]}" --tmp_dir "$T/lone" "$T/lone.vcf.gz"
expect_rc 0
records "$T/lone.vcf.gz" > "$T/lone.txt"
[ -s "$T/lone.txt" ] || fail "the lone run wrote no record"

# Two runs naming one --tmp_dir, 0.3 s apart: the second waits for the
# first; each writes a lone run's records, which bcftools reads without a word.
for kind in new existing; do
  O=$T/two_$kind
  mkdir "$O"
  [ "$kind" = new ] || mkdir "$O/D"
  two=(--algo TNscope "${SAMPLES[@]}" --tmp_dir "$O/D")
  "$DRIVER" "${IN[@]}" "${two[@]}" "$O/a.vcf.gz" 2>"$T/a.err" &
  first=$!
  sleep 0.3
  run_driver "$DRIVER" "${IN[@]}" "${two[@]}" "$O/b.vcf.gz"
  wait $first || { cat "$T/a.err" >&2; fail "$kind folder: the first run failed"; }
  expect_rc 0
  for out in a b; do
    bcftools view "$O/$out.vcf.gz" 2>"$T/bcf.err" >/dev/null
    [ ! -s "$T/bcf.err" ] || { cat "$T/bcf.err" >&2; fail "$kind folder: bcftools warns on $out"; }
    records "$O/$out.vcf.gz" | cmp -s - "$T/lone.txt" || fail "$kind folder: $out is not the lone run's records"
  done
done

# A run killed while it writes its shard parts.
mkdir "$T/killed_out"
"$DRIVER" "${IN[@]}" -t 1 --algo TNscope "${SAMPLES[@]}" --tmp_dir "$T/killed" "$T/killed_out/k.vcf.gz" \
  2>/dev/null &
pid=$!
for i in $(seq 500); do
  compgen -G "$T/killed/novo_hap.vcf_[0-9]*" >/dev/null && break
  sleep 0.01
done
kill -KILL $pid
wait $pid && fail "the run ended before it was killed" || true
compgen -G "$T/killed/novo_*_[0-9]*" >/dev/null || fail "the killed run left no part"

# --merge_only on each folder: STATUS, then a text stderr must hold (@ is
# the folder); damaged folders are copies of the lone run's, changed by CMD.
M=$T/merged
while IFS='|' read -r name status message cmd; do
  F=$T/m_$name
  [ "$name" = killed ] && F=$T/killed || cp -r "$T/lone" "$F"
  (cd "$F" && eval "$cmd")
  mkdir -p "$M"
  run_driver "$DRIVER" -r "$S/ref.fa" --algo TNscope "${SAMPLES[@]}" --merge_only --tmp_dir "$F" "$M/m.vcf.gz"
  expect_rc "$status"
  expect_err "${message//@/$F}"
  if [ "$status" -eq 0 ]; then
    records "$M/m.vcf.gz" | cmp -s - "$T/lone.txt" || fail "--merge_only on the intact folder: not the full run's records"
  else
    expect_left_nothing "$M" "--merge_only on the $name folder"
  fi
  rm -rf "$M"
done <<'CASES'
intact|0||:
killed|1|is a shard part left beside @/novo_|:
empty_hap|1|TNscope: @/novo_hap.vcf is empty|: > novo_hap.vcf
cut_line|1|TNscope: @/novo_hap.vcf is cut: its last line has no line end: chr|truncate -s -3 novo_hap.vcf
no_chrom|1|TNscope: @/novo_hap.vcf is not a whole small-variant file: it has no #CHROM line before line|sed -i /^#CHROM/d novo_hap.vcf
random_evidence|255|malformed line 1 in the evidence file @/novo_sv.data: |head -c 4096 /dev/urandom > novo_sv.data
leftover_part|1|TNscope: @/novo_sv.data_3 is a shard part left beside @/novo_sv.data|cp novo_sv.data novo_sv.data_3
CASES

# The aligner step: the aligner's process group and what each case expects
# of the run; every run names a --tmp_dir of its own and a fresh $TMPDIR.
pgroup_left() { # the processes of group $PG that still run
  local f line
  for f in /proc/[0-9]*/stat; do
    read -r line < "$f" 2>/dev/null || continue
    set -- ${line##*) }  # state, parent, group, ...
    [ "$3" = "$PG" ] && [ "$1" != Z ] && echo "${f#/proc/}"
  done
  return 0
}
O=$T/align
mkdir "$T/bin"
# sleep: says its group, then sleeps; notsam: a line of text; renamed: SAM
# records whose read names carry "/1".
export PGID_FILE=$T/pgid
cat > "$T/bin/sleep.sh" <<'SH'
#!/bin/sh
read -r a b c d pg rest < /proc/$$/stat
echo "$pg" > "$PGID_FILE.tmp" && mv "$PGID_FILE.tmp" "$PGID_FILE"
exec sleep 1000
SH
printf '#!/bin/sh\necho this is not sam\n' > "$T/bin/notsam.sh"
cat > "$T/bin/renamed.sh" <<'SH'
#!/bin/sh
awk 'NR % 4 == 1 { printf "%s/1\t4\t*\t0\t0\t*\t*\t0\t0\tA\tI\n", substr($0, 2) }'
SH
chmod +x "$T/bin/"*.sh
for aligner in sleep notsam renamed; do
  empty_dir "$O"
  empty_dir "$T/tmp"
  rm -f "$T/pgid"
  run=("$DRIVER" "${IN[@]}" "${SMALL[@]}" --algo TNscope "${SAMPLES[@]}" --sv_map_cmd "$T/bin/$aligner.sh"
       --tmp_dir "$O/D" "$O/out.vcf.gz")
  if [ "$aligner" = sleep ]; then
    TMPDIR=$T/tmp "${run[@]}" 2>"$T/err" &
    pid=$!
    for i in $(seq 1000); do [ -e "$T/pgid" ] && break; sleep 0.01; done
    [ -e "$T/pgid" ] || fail "the aligner did not start"
    PG=$(cat "$T/pgid")
    kill -TERM $pid
    set +e; wait $pid; RC=$?; set -e
    expect_rc 143
    for i in $(seq 50); do [ -z "$(pgroup_left)" ] && break; sleep 0.1; done
    [ -z "$(pgroup_left)" ] || fail "processes of the aligner left after SIGTERM: $(pgroup_left)"
  else
    TMPDIR=$T/tmp run_driver "${run[@]}"
    expect_rc 255
    expect_err "Error in realigning"
    expect_err "TNscope: the output of the aligner command is not SAM of the reads it was given (line 1: "
    ! grep -q sv_map_tmp "$T/err" || fail "$aligner: a message names a removed file"
  fi
  expect_left_nothing "$O" "$aligner aligner"
  expect_left_nothing "$T/tmp" "$aligner aligner (\$TMPDIR)"
done
