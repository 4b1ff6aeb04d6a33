# The GNU time helpers of the bench scripts, sourced once $tmp (their
# scratch folder) is set. measure NAME COMMAND... runs the command once
# (its output dropped, its errors kept in $tmp/NAME.err and shown when it
# fails); secs, cpu and mem NAME give that run's wall seconds, CPU seconds
# (user + system) and peak RSS in MB; ratio A B is A / B to 3 decimals.
measure() {
  local name=$1; shift
  /usr/bin/time -f "%e %M %U %S" -o "$tmp/$name.time" "$@" >/dev/null 2>"$tmp/$name.err" ||
    { tail -20 "$tmp/$name.err" >&2; echo "$name failed" >&2; exit 1; }
}
secs() { cut -d' ' -f1 "$tmp/$1.time"; }
cpu() { awk '{print $3 + $4}' "$tmp/$1.time"; }
mem() { echo $(( $(cut -d' ' -f2 "$tmp/$1.time") / 1024 )); }
ratio() { printf "%.3f" "$(echo "$1 / $2" | bc -l)"; }
