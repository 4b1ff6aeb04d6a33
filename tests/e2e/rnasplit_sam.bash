# Helpers of the RNASplitReadsAtJunction tests that write their spliced
# reads by hand over the example reference; sourced after lib.bash.
ref=$EXAMPLES_DIR/ref.fa
# bases FROM TO: the bases of chrA over the 1-based range.
bases() { samtools faidx "$ref" "chrA:$1-$2" | grep -v '^>' | tr -d '\n'; }
# q N: N base qualities.
q() { printf 'I%.0s' $(seq "$1"); }
# sam_header: a coordinate-sorted header of the example contigs with the
# read group g the reads name.
sam_header() { printf '@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chrA\tLN:120000\n@SQ\tSN:chrB\tLN:80000\n@RG\tID:g\tSM:s\tPL:ILLUMINA\n'; }
