#!/usr/bin/python3
"""Single-field edits of one record of a BAM whose BGZF blocks are stored
(written with `samtools view -u`), made in place so that every virtual
offset, and so the file's index, stays valid.

  bam_edit.py IN OUT RECORD FIELD VALUE   edit one field of record RECORD
                                          (0-based, in file order)
  bam_edit.py IN OUT --random SEED        one edit chosen from SEED; prints it
  bam_edit.py IN PREFIX --random FIRST LAST
                                          the same for each seed from FIRST
                                          to LAST, into PREFIX<SEED>.bam;
                                          prints "SEED EDIT" lines
  bam_edit.py IN --count                  prints the number of records

FIELD is one of the names in FIELDS (fixed fields of the record), or
cigar0 (the first CIGAR word), cigarop (the first CIGAR operation code),
auxtype (the type byte of the first optional field), name0 (the first byte
of the read name). VALUE is an integer.
"""
import random
import struct
import sys
import zlib

# name: (offset from the record's block_size word, struct format)
FIELDS = {
    "tid": (4, "<i"), "pos": (8, "<i"), "l_read_name": (12, "<B"), "mapq": (13, "<B"),
    "bin": (14, "<H"), "n_cigar": (16, "<H"), "flag": (18, "<H"), "l_seq": (20, "<i"),
    "mtid": (24, "<i"), "mpos": (28, "<i"), "tlen": (32, "<i"),
}


class StoredBam:
    def __init__(self, path):
        self.data = bytearray(open(path, "rb").read())
        self.blocks = []  # (file offset of payload, raw length, block start, block size)
        raw = bytearray()
        at = 0
        while at < len(self.data):
            size = struct.unpack_from("<H", self.data, at + 16)[0] + 1
            payload = at + 18
            if size > 28:
                if self.data[payload] != 1:
                    sys.exit("bam_edit.py: %s has compressed blocks (write it with samtools view -u)" % path)
                length = struct.unpack_from("<H", self.data, payload + 1)[0]
                self.blocks.append((payload + 5, length, at, size, len(raw)))
                raw += self.data[payload + 5:payload + 5 + length]
            at += size
        self.raw = raw
        self.dirty = set()

    def records(self):
        """Offsets of the records in the decompressed stream."""
        raw = self.raw
        l_text = struct.unpack_from("<i", raw, 4)[0]
        at = 8 + l_text
        n_ref = struct.unpack_from("<i", raw, at)[0]
        at += 4
        for _ in range(n_ref):
            at += 4 + struct.unpack_from("<i", raw, at)[0] + 4
        self.n_ref = n_ref
        out = []
        while at + 4 <= len(raw):
            out.append(at)
            at += 4 + struct.unpack_from("<i", raw, at)[0]
        return out

    def put(self, offset, fmt, value):
        packed = struct.pack(fmt, value)
        self.raw[offset:offset + len(packed)] = packed
        for i, (_, length, _, _, start) in enumerate(self.blocks):
            if start < offset + len(packed) and offset < start + length:
                self.dirty.add(i)

    def save(self, path):
        for i in self.dirty:
            file_at, length, block, size, start = self.blocks[i]
            chunk = bytes(self.raw[start:start + length])
            self.data[file_at:file_at + length] = chunk
            struct.pack_into("<I", self.data, block + size - 8, zlib.crc32(chunk))
        open(path, "wb").write(self.data)


def field_place(bam, rec, field):
    raw = bam.raw
    l_name = raw[rec + 12]
    n_cigar = struct.unpack_from("<H", raw, rec + 16)[0]
    l_seq = struct.unpack_from("<i", raw, rec + 20)[0]
    if field in FIELDS:
        off, fmt = FIELDS[field]
        return rec + off, fmt
    if field == "cigar0":
        return (rec + 36 + l_name, "<I") if n_cigar else None
    if field == "cigarop":
        return (rec + 36 + l_name, "<B") if n_cigar else None
    if field == "auxtype":
        aux = rec + 36 + l_name + 4 * n_cigar + (l_seq + 1) // 2 + l_seq
        end = rec + 4 + struct.unpack_from("<i", raw, rec)[0]
        return (aux + 2, "<B") if aux + 3 <= end else None
    if field == "name0":
        return rec + 36, "<B"
    sys.exit("bam_edit.py: unknown field " + field)


def edit(bam, rec, field, value):
    place = field_place(bam, rec, field)
    if place is None:
        return False
    off, fmt = place
    if field == "cigarop":
        value = (bam.raw[off] & 0xF0) | (value & 0x0F)
    size = struct.calcsize(fmt)
    value &= (1 << (8 * size)) - 1
    bam.put(off, fmt.replace("i", "I"), value)
    return True


def random_edit(bam, records, seed):
    rng = random.Random(seed)
    fields = list(FIELDS) + ["cigar0", "cigarop", "auxtype", "name0"]
    while True:
        rec_no = rng.randrange(len(records))
        field = rng.choice(fields)
        place = field_place(bam, records[rec_no], field)
        if place is None:
            continue
        off, fmt = place
        old = struct.unpack_from(fmt.replace("i", "I"), bam.raw, off)[0]
        choices = [0, 1, -1, -2, bam.n_ref, bam.n_ref + 5, 255, 65535, 2 ** 31 - 1, -(2 ** 31),
                   old + 1, old - 1, old + 100000, old ^ (1 << rng.randrange(8 * struct.calcsize(fmt))),
                   rng.randrange(2 ** 32)]
        if field == "cigarop":
            choices = list(range(16))
        if field == "auxtype":
            choices = [ord(c) for c in "AcCsSiIfdZHBqx\0"]
        value = rng.choice(choices)
        edit(bam, records[rec_no], field, value)
        return "record %d %s %d -> %d" % (rec_no, field, old, value)


def main(argv):
    if len(argv) == 3 and argv[2] == "--count":
        print(len(StoredBam(argv[1]).records()))
        return
    if len(argv) == 6 and argv[3] == "--random":
        for seed in range(int(argv[4]), int(argv[5]) + 1):
            bam = StoredBam(argv[1])
            print(seed, random_edit(bam, bam.records(), seed))
            bam.save("%s%d.bam" % (argv[2], seed))
        return
    bam = StoredBam(argv[1])
    records = bam.records()
    if len(argv) == 5 and argv[3] == "--random":
        print(random_edit(bam, records, int(argv[4])))
    elif len(argv) == 6:
        if not edit(bam, records[int(argv[3])], argv[4], int(argv[5])):
            sys.exit("bam_edit.py: record %s has no %s" % (argv[3], argv[4]))
    else:
        sys.exit(__doc__)
    bam.save(argv[2])


if __name__ == "__main__":
    main(sys.argv)
