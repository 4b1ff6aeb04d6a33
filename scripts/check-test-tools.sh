#!/usr/bin/env bash
# Every program that the end-to-end tests, the examples and the benchmarks
# call comes from a package that scripts/install-deps.sh installs (or one
# such package depends on), or from a package every Debian system has
# (essential, or of required priority). A program installed by hand passes
# here and fails on a fresh machine. The scan is textual: words in command
# position outside heredocs, single-quoted text and comments.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts=(tests/e2e/*.sh tests/e2e/*.bash bench/*.sh bench/makers/*.sh examples/*.sh)
listed=$(sed -n '/^pkgs=(/,/^)/p' scripts/install-deps.sh | sed 's/pkgs=(//; s/)//' | tr -s ' \n' '\n' | grep -v '^$')
# The listed packages and what they depend on directly.
provided=" $(echo "$listed" | tr '\n' ' ') $(dpkg-query -W -f='${Depends}, ${Pre-Depends}\n' $listed 2>/dev/null |
  tr ',|' '\n\n' | sed -E 's/^ *([^ :(]+).*/\1/' | sort -u | tr '\n' ' ') "
# Names the scripts define themselves are not programs.
# The statements of the awk and python programs the scripts embed are not
# programs either: the textual scan takes "print" or "import" after a ';' of
# an embedded program for a command, and on a machine where some package
# happens to install programs of those names (imagemagick's import,
# mailcap's print) it would blame them.
defined=" print import $(grep -hoE '^[[:space:]]*[A-Za-z_][A-Za-z0-9_]*[[:space:]]*\(\)' "${scripts[@]}" | tr -d ' ()' | sort -u | tr '\n' ' ') "

words=$(awk '
  FNR == 1 { heredoc = ""; inq = 0 }
  {
    raw = $0
    if (heredoc != "") { t = raw; gsub(/^[ \t]+|[ \t]+$/, "", t); if (t == heredoc) heredoc = ""; next }
    if (match(raw, /<<-?[ \t]*["\047]?[A-Za-z_]+/) && substr(raw, RSTART + 2, 1) != "<") {
      h = substr(raw, RSTART, RLENGTH); gsub(/[<"\047 \t-]/, "", h); heredoc = h
    }
    if (inq) { i = index(raw, "\047"); if (i == 0) next; raw = substr(raw, i + 1); inq = 0 }
    out = ""
    while ((i = index(raw, "\047")) > 0) {
      out = out substr(raw, 1, i - 1); raw = substr(raw, i + 1)
      j = index(raw, "\047"); if (j == 0) { inq = 1; raw = ""; break }
      raw = substr(raw, j + 1)
    }
    out = out raw
    sub(/(^|[ \t])#.*$/, "", out)
    print out
  }' "${scripts[@]}" |
  grep -oE '(^|[|;&(`]|\$\(|(then|do|else|exec|if|while|until|!|timeout( -s [A-Z]+)? [0-9]+)[[:space:]])[[:space:]]*[A-Za-z][A-Za-z0-9_.+-]*([^=A-Za-z0-9_.+-]|$)' |
  sed -E 's/[^A-Za-z0-9_.+-]$//' | grep -oE '[A-Za-z][A-Za-z0-9_.+-]*$' | sort -u)

# Programs as a fresh Debian system finds them (not a personal PATH).
programs=()
for w in $words; do
  [[ $defined == *" $w "* ]] || programs+=("$w")
done
mapfile -t paths < <(PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin type -P "${programs[@]}" 2>/dev/null || true)
[ ${#paths[@]} -eq 0 ] && exit 0
mapfile -t resolved < <(readlink -f "${paths[@]}")

# Owners from dpkg's file lists in one pass, under each name a program may
# be listed with (merged /usr: /bin or /usr/bin; a link or its target).
candidates=$(for i in "${!paths[@]}"; do
  p=${paths[$i]} r=${resolved[$i]}
  echo "$p $p /bin/${p##*/} /usr/bin/${p##*/} $r /bin/${r##*/} /usr/bin/${r##*/}"
done)
owners=$(grep -xF -f <(echo "$candidates" | tr ' ' '\n' | sort -u) /var/lib/dpkg/info/*.list 2>/dev/null |
  sed -E 's|^/var/lib/dpkg/info/([^:]+)(:[a-z0-9]+)?\.list:|\1 |' || true)
found=$(awk 'NR == FNR { if (!($2 in owner)) owner[$2] = $1; next }
  { pkg = "-"; for (i = 2; i <= NF; i++) if ($i in owner) { pkg = owner[$i]; break } print $1, pkg }' \
  <(echo "$owners") <(echo "$candidates"))

status=0
while read -r p pkg; do
  if [ "$pkg" = - ]; then
    echo "the tests call ${p##*/} ($p), which no Debian package provides" >&2
    status=1
    continue
  fi
  [[ $provided == *" $pkg "* ]] && continue
  read -r essential priority <<<"$(dpkg-query -W -f='${Essential} ${Priority}' "$pkg" 2>/dev/null || echo "no none")"
  { [ "$essential" = yes ] || [ "$priority" = required ]; } && continue
  echo "the tests call ${p##*/}, from package $pkg, which scripts/install-deps.sh does not install" >&2
  status=1
done <<<"$found"
exit $status
