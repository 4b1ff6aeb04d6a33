# AsmProbe's option errors (status 1, before anything is written) and a
# region that fails inside the assembly (status 255, no output left).
# dataset: easy1
source "$E2E_LIB"
set -e
D=$DATASETS/easy1
printf 'chrA\t1000\t1400\nchrA\t5000\t5100\n' >"$T/r.bed"
ARGS=(-r "$D/ref.fa" -i "$D/sample.bam" --interval "$T/r.bed" --progress 0 -t 4)

run_driver "$DRIVER_TEST" "${ARGS[@]}" --algo AsmProbe --assemble_mode 7 "$T/o.txt"
expect_rc 1
expect_err "AsmProbe: invalid assemble_mode 7"
run_driver "$DRIVER_TEST" "${ARGS[@]}" --algo AsmProbe --dbg x "$T/o.txt"
expect_rc 1
expect_err "AsmProbe: invalid dbg x"
run_driver "$DRIVER_TEST" "${ARGS[@]}" --algo AsmProbe
expect_rc 1
expect_err "AsmProbe: no output"
[ ! -e "$T/o.txt" ] || fail "an output after an option error"

# Regions of 300 at most: [1000, 1300), [1300, 1400), [5000, 5100).
run_driver "$DRIVER_TEST" "${ARGS[@]}" --algo AsmProbe --vcf "$T/o.vcf" "$T/o.txt"
expect_rc 0
expect_eq "$(grep '^R ' "$T/o.txt" | tr '\n' ' ')" "R chrA:1000-1300 R chrA:1300-1400 R chrA:5000-5100 "
run_driver "$DRIVER_TEST" "${ARGS[@]}" --algo AsmProbe --throw_at 1300 --vcf "$T/f.vcf" "$T/f.txt"
expect_rc 255
expect_err "AsmProbe: failing region as asked"
[ ! -e "$T/f.txt" ] && [ ! -e "$T/f.vcf" ] || fail "outputs left after a failed region"
