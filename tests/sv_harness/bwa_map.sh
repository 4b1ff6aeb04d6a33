#!/bin/sh
# The SV caller's aligner command for bwa: `bwa_map.sh REF` reads FASTQ on
# standard input and writes SAM on standard output (the reference is indexed
# with `bwa index`). -K makes the output independent of bwa's thread count.
exec bwa mem -v 1 -K 10000000 "$1" -
