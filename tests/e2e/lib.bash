# Shared helpers of the end-to-end tests. Each test script sources this file,
# gets a private scratch folder in $T and calls the checks below; the first
# failing check ends the script with status 1 and its message.
set -u
T=$(mktemp -d "${TMPDIR:-/tmp}/e2e.XXXXXX")
trap 'rm -rf "$T"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# Picard (through PicardCommandLine of Debian) runs on the client compiler
# alone with the serial collector: each run here is short, and on a 2-core
# machine the threads of the optimizing compiler and parallel collector cost
# more processor time than they save. Java arithmetic is the same whichever
# compiler runs it. A heap of at most 1 GB: MarkDuplicates sizes its
# tables by the largest heap allowed and fills them, which took it more than
# half of its time on a 24 GB machine; the test inputs need far less.
export JAVA_OPTIONS="-XX:TieredStopAtLevel=1 -XX:+UseSerialGC -Xmx1g${JAVA_OPTIONS:+ $JAVA_OPTIONS}"

# run_driver BIN ARGS...: runs a driver binary, keeping stdout, stderr and status.
run_driver() {
  local bin=$1; shift
  set +e
  "$bin" "$@" >"$T/out" 2>"$T/err"
  RC=$?
  set -e
}

# run_capped CPU WHAT ARGS...: run_driver under a limit of CPU seconds of
# processor time (all the run's threads together) instead of wall time: a
# slow or loaded host stretches a run's wall time many times over but hardly
# its work, so the limit tells a blow-up in work from a busy machine. A run
# past the limit (SIGXCPU, no core file) or still going after 600 s of wall
# time (a hang) fails as WHAT.
run_capped() {
  local cpu=$1 what=$2
  shift 2
  run_driver bash -c 'ulimit -c 0; ulimit -S -t "$1"; shift; exec timeout -s KILL 600 "$@"' run_capped "$cpu" "$@"
  [ "$RC" -ne 152 ] || fail "$what: more than $cpu s of processor time"
  [ "$RC" -ne 137 ] || fail "$what: still running after 600 s"
  return 0
}

expect_rc() { [ "$RC" -eq "$1" ] || { cat "$T/err" >&2; fail "exit status $RC, expected $1"; }; }
expect_err() { grep -qF -- "$1" "$T/err" || { cat "$T/err" >&2; fail "stderr lacks: $1"; }; }
expect_out() { grep -qF -- "$1" "$T/out" || { cat "$T/out" >&2; fail "stdout lacks: $1"; }; }
expect_eq() { [ "$1" == "$2" ] || fail "${3:-values differ}: '$1' != '$2'"; }

# entries DIR: sets LEFT to the names in DIR, hidden ones too (as ls -A),
# and empty_dir DIR makes DIR an empty folder, both without starting a
# process when DIR is already empty: the hostile-input tests check and
# empty their output folder around every one of hundreds of runs, and a
# process start costs more than the run of a refused command line.
entries() {
  shopt -s nullglob dotglob
  LEFT=("$1"/*)
  shopt -u nullglob dotglob
}
empty_dir() {
  if [ -d "$1" ] && [ ! -L "$1" ]; then
    entries "$1"
    [ ${#LEFT[@]} -eq 0 ] || rm -rf -- "${LEFT[@]}"
  else
    rm -rf -- "$1"
    mkdir -p -- "$1"
  fi
}
# expect_left_nothing DIR WHAT: the failed run WHAT left nothing in DIR.
expect_left_nothing() {
  entries "$1"
  [ ${#LEFT[@]} -eq 0 ] || fail "$2: a failed run left ${LEFT[*]}"
}

# driver_row STATUS 'MESSAGE' ARGS...: one run of the driver on a fresh output
# folder $O, killed after 120 s: the status, the message on stderr (unless
# empty) and, after a failure, nothing left in $O.
driver_row() {
  local rc=$1 msg=$2
  shift 2
  empty_dir "$O"
  run_driver timeout -s KILL 120 "$DRIVER" "$@"
  [ "$RC" -ne 137 ] || fail "$*: still running after 120 s"
  [ "$RC" -eq "$rc" ] || { cat "$T/err" >&2; fail "$*: exit status $RC, expected $rc"; }
  [ -z "$msg" ] || grep -qF -- "$msg" "$T/err" || { cat "$T/err" >&2; fail "$*: stderr lacks: $msg"; }
  [ "$rc" -eq 0 ] || expect_left_nothing "$O" "$*"
  return 0
}

# External programs the tests call, each with the Debian package that
# provides it (scripts/install-deps.sh installs every one). Sourcing this
# file checks the programs the calling script names, so a machine that lacks
# one fails at once with the package to install, not half-way with a
# confusing message.
E2E_TOOLS=(
  "samtools samtools" "bcftools bcftools" "tabix tabix" "bgzip tabix"
  "PicardCommandLine picard-tools" "Rscript r-base-core" "freebayes freebayes" "bwa bwa"
  "art_illumina art-nextgen-simulation-tools" "hyperfine hyperfine"
  "gzip gzip" "python3 python3" "htsfile tabix" "bc bc" "mosdepth mosdepth" "snakemake snakemake"
)
# need_tools PROG...: fails with "PROG not found: install PKG" for the first
# program that is not on the PATH.
need_tools() {
  local prog entry
  for prog in "$@"; do
    command -v "$prog" >/dev/null 2>&1 && continue
    for entry in "${E2E_TOOLS[@]}"; do
      [ "${entry%% *}" = "$prog" ] && fail "$prog not found: install ${entry#* }"
    done
    fail "$prog not found"
  done
}
# The programs a script names (itself and the libraries it sources); picard's
# chart-drawing metrics also need R.
# One awk reads them for every program (every test starts with this, and a
# process start costs more than the reading): a program counts when its name
# stands alone, after the start of a line or a character other than
# [A-Za-z_/.-] and before the end or a character other than [A-Za-z_.-]
# (padding each line with blanks stands for its start and end).
e2e_script_tools() {
  local files=("$0") f entry names=()
  # the script and the helper libraries it sources from its own folder
  for f in $(grep -oE '[A-Za-z_]+_lib\.bash' "$0" 2>/dev/null | sort -u); do
    [ -f "$(dirname "$0")/$f" ] && files+=("$(dirname "$0")/$f")
  done
  for entry in "${E2E_TOOLS[@]}"; do names+=("${entry%% *}"); done
  awk -v names="${names[*]}" '
    BEGIN { n = split(names, prog, " ") }
    { line = " " $0 " "
      for (i = 1; i <= n; i++)
        if (!(i in named) && line ~ ("[^A-Za-z_/.-]" prog[i] "[^A-Za-z_.-]")) named[i] = 1
      if (line ~ /MeanQualityByCycle|QualityScoreDistribution|CollectGcBiasMetrics|CollectInsertSizeMetrics/) charts = 1 }
    END { for (i = 1; i <= n; i++) if (i in named) { print prog[i]; if (prog[i] == "PicardCommandLine") picard = 1 }
          if (picard && charts) print "Rscript" }' "${files[@]}" 2>/dev/null
}
need_tools $(e2e_script_tools)
# Picard draws charts of some metrics with R, which the tests never look at:
# an Rscript that draws nothing halves those picard runs (R starts once per
# chart). The real one must still be installed, as checked above.
mkdir "$T/.bin"
printf '#!/bin/sh\nexit 0\n' >"$T/.bin/Rscript"
chmod +x "$T/.bin/Rscript"
PATH=$T/.bin:$PATH
