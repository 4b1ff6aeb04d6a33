# Damaged algo inputs that are not VCF or BAM: QualCal part files, Dedup
# partial metrics. Each row runs the driver on one damaged copy of a file the
# driver wrote and expects the exit status and the message; after a refusal
# no output is left.
source "$E2E_LIB"
set -e
ref=$EXAMPLES_DIR/ref.fa
bam=$EXAMPLES_DIR/sample.bam
O=$T/outputs

run_driver "$DRIVER" -r "$ref" -i "$bam" -t 2 --shard chrB --algo QualCal "$T/b.part"
expect_rc 0
# Damaged copies of b.part: maximum_quality (the first field of the settings,
# by which the merged table would size its quantization and clamp its
# qualities) out of place; a settings string (binary_tag_name, after it) and
# the first read-group name holding the separators of the text table, which
# would merge into a table that no -q run can load.
/usr/bin/python3 - "$T" <<'PY'
import struct, sys
t = sys.argv[1]
b = open(t + "/b.part", "rb").read()
for name, q in (("maxq0", 0), ("maxqneg", -1), ("maxqbig", 2**31 - 1)):
    open(f"{t}/{name}.part", "wb").write(struct.pack("<i", q) + b[4:])
assert struct.unpack("<I", b[4:8])[0] == 0  # binary_tag_name is empty
tag = b"ZZ\nfoo\tbar"
open(f"{t}/tag.part", "wb").write(b[:4] + struct.pack("<I", len(tag)) + tag + b[8:])
# The first slot's name: "rg1" after its entry count and length.
at = b.index(struct.pack("<I", 3) + b"rg1")
open(f"{t}/rgname.part", "wb").write(b[:at + 4] + b"r\tg" + b[at + 7:])
PY
# Partial metrics of Dedup whose library index no "#LIBRARY" line names.
printf '#LIBRARY lib1\n2147483647 paired 4\n' >"$T/huge.txt"
printf '#LIBRARY lib1\n0 paired 4\n' >"$T/p1.txt"

while IFS='|' read -r rc message args; do
  rm -rf "$O"
  mkdir "$O"
  # shellcheck disable=SC2086
  run_driver timeout -s KILL 120 "$DRIVER" $args
  expect_rc "$rc"
  expect_err "$message"
  [ -z "$(ls -A "$O")" ] || fail "$args: a refused run left $(ls "$O")"
done <<EOF
1|Error: part file $T/maxq0.part has an inconsistent layout|--algo QualCal --merge $O/m.table $T/maxq0.part
1|Error: part file $T/maxqneg.part has an inconsistent layout|--algo QualCal --merge $O/m.table $T/b.part $T/maxqneg.part
1|Error: part file $T/maxqbig.part has an inconsistent layout|--algo QualCal --merge $O/m.table $T/maxqbig.part
1|Error: part file $T/tag.part has an inconsistent layout|--algo QualCal --merge $O/m.table $T/tag.part
1|Error: part file $T/rgname.part has an inconsistent layout|--algo QualCal --merge $O/m.table $T/b.part $T/rgname.part
1|Dedup: cannot read file $T/huge.txt|--algo Dedup --merge $O/m.txt $T/p1.txt $T/huge.txt
EOF
