#!/usr/bin/python3
"""Moves the end of the last chunk of a .bai or .tbi index, as other indexers
(or a later append to the data file) leave it.

  index_chunk_end.py DATA INDEX OUT WHERE

Every chunk end (of a bin, and the first chunk of a contig's pseudo-bin)
equal to the largest end of any bin's chunk becomes the virtual offset
WHERE names:
  eof         the file's size << 16: past the end-of-file block, where
              samtools 0.1.x ended it
  eof+1       the start of the end-of-file block, offset 1 inside it
  mid-eof     halfway into the end-of-file block's bytes
  last-block  the start of the last block holding data (an index made
              before that block was appended)
  past-eof    (size + 1000) << 16: beyond the file (an index of another)
Prints the old and the new end. A .tbi is read and written as BGZF (bgzip).
"""
import gzip
import struct
import subprocess
import sys

PSEUDO_BIN = 37450
EOF_BLOCK = 28


def block_starts(data):
    starts, at = [], 0
    while at < len(data):
        starts.append(at)
        at += struct.unpack_from("<H", data, at + 16)[0] + 1
    return starts


def chunk_end_offsets(d, tabix):
    """File offsets of the end field of every chunk, with their bin."""
    if tabix:
        n_ref = struct.unpack_from("<i", d, 4)[0]
        at = 36 + struct.unpack_from("<i", d, 32)[0]
    else:
        n_ref = struct.unpack_from("<i", d, 4)[0]
        at = 8
    found = []
    for _ in range(n_ref):
        n_bin = struct.unpack_from("<i", d, at)[0]
        at += 4
        for _ in range(n_bin):
            bin_no, n_chunk = struct.unpack_from("<Ii", d, at)
            at += 8
            for k in range(n_chunk):
                # The pseudo-bin's second chunk holds counts, not offsets.
                if bin_no != PSEUDO_BIN or k == 0:
                    found.append((bin_no, at + 8))
                at += 16
        at += 4 + 8 * struct.unpack_from("<i", d, at)[0]
    return found


def main():
    data_path, index_path, out_path, where = sys.argv[1:5]
    data = open(data_path, "rb").read()
    raw = open(index_path, "rb").read()
    tabix = raw[:2] == b"\x1f\x8b"
    d = bytearray(gzip.decompress(raw) if tabix else raw)
    assert d[:4] == (b"TBI\x01" if tabix else b"BAI\x01"), "not a .bai or .tbi"
    ends = chunk_end_offsets(d, tabix)
    last = max(struct.unpack_from("<Q", d, at)[0] for b, at in ends if b != PSEUDO_BIN)
    size = len(data)
    starts = block_starts(data)
    new = {
        "eof": size << 16,
        "eof+1": (size - EOF_BLOCK) << 16 | 1,
        "mid-eof": (size - EOF_BLOCK // 2) << 16,
        "last-block": starts[-2] << 16,
        "past-eof": (size + 1000) << 16,
    }[where]
    for _, at in ends:
        if struct.unpack_from("<Q", d, at)[0] == last:
            struct.pack_into("<Q", d, at, new)
    if tabix:
        out = subprocess.run(["bgzip", "-c"], input=bytes(d), stdout=subprocess.PIPE, check=True).stdout
    else:
        out = bytes(d)
    open(out_path, "wb").write(out)
    print(last, new)


main()
