# bgzf_empty_blocks.py IN OUT LAYOUT: writes the data of the BGZF file IN
# again as OUT in another valid block layout, as other writers make them.
#   split   about 20 blocks (of at most 40,000 bytes), each followed by two
#           empty blocks (lines, records and header lines are cut by them)
#   head4   the first 4 bytes alone, two empty blocks, then the rest
import gzip
import random
import struct
import sys
import zlib


def block(payload):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    data = c.compress(payload) + c.flush()
    head = struct.pack('<BBBBIBBHBBHH', 31, 139, 8, 4, 0, 0, 255, 6, 66, 67, 2, len(data) + 25)
    return head + data + struct.pack('<II', zlib.crc32(payload) & 0xffffffff, len(payload))


src, dst, layout = sys.argv[1:4]
data = gzip.open(src, 'rb').read()
rnd = random.Random(7)
with open(dst, 'wb') as out:
    if layout == 'head4':
        out.write(block(data[:4]) + block(b'') + block(b''))
        for i in range(4, len(data), 40000):
            out.write(block(data[i:i + 40000]))
    else:
        i = 0
        most = min(40000, max(20, len(data) // 20))
        while i < len(data):
            n = rnd.randint(most // 2, most)
            out.write(block(data[i:i + n]) + block(b'') + block(b''))
            i += n
    out.write(block(b''))
