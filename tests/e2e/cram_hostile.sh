# Damaged CRAM inputs that pass the block and container checksums (the
# damage is re-checksummed, so the decoder's own checks are reached): each
# row edits a small samtools CRAM, runs ReadWriter on it and expects the
# status and message; a failed run leaves no output behind. The .crai is
# edited alongside so that only the damage differs.
source "$E2E_LIB"
set -e
E=$EXAMPLES_DIR
SAM=(samtools view -C -T "$E/ref.fa" --output-fmt-option version=3.0)
"${SAM[@]}" --output-fmt-option level=0 -o "$T/raw.cram" "$E/sample.bam" chrA:1-6000 chrB:1-3000
"${SAM[@]}" --output-fmt-option level=0 --output-fmt-option no_ref=1 -o "$T/noref.cram" "$E/sample.bam" chrA:1-6000
"${SAM[@]}" --output-fmt-option use_rans=0 -o "$T/gz.cram" "$E/sample.bam" chrA:1-6000
for f in raw noref gz; do samtools index "$T/$f.cram"; done

# cram_edit.py IN OUT EDIT: rewrites IN with one edit, the checksums, the
# container lengths and landmarks and the .crai made to match.
cat > "$T/cram_edit.py" <<'EOF'
import gzip, struct, sys, zlib

def itf8_get(b, p):
    b0 = b[p]
    if b0 < 0x80: return b0, 1
    if b0 < 0xc0: return ((b0 & 0x3f) << 8) | b[p+1], 2
    if b0 < 0xe0: return ((b0 & 0x1f) << 16) | (b[p+1] << 8) | b[p+2], 3
    if b0 < 0xf0: return ((b0 & 0x0f) << 24) | (b[p+1] << 16) | (b[p+2] << 8) | b[p+3], 4
    return ((b0 & 0x0f) << 28) | (b[p+1] << 20) | (b[p+2] << 12) | (b[p+3] << 4) | (b[p+4] & 0x0f), 5

def itf8(v):
    v &= 0xffffffff
    if v < 0x80: return bytes([v])
    if v < 0x4000: return bytes([(v >> 8) | 0x80, v & 0xff])
    if v < 0x200000: return bytes([(v >> 16) | 0xc0, (v >> 8) & 0xff, v & 0xff])
    if v < 0x10000000: return bytes([(v >> 24) | 0xe0, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff])
    return bytes([0xf0 | (v >> 28), (v >> 20) & 0xff, (v >> 12) & 0xff, (v >> 4) & 0xff, v & 0xf])

def ltf8_len(b0):
    n = 1
    while n < 9 and b0 & (0x80 >> (n - 1)): n += 1
    return n

class Block:
    pass

def read_block(d, p):
    b = Block(); b.method, b.type = d[p], d[p+1]; p += 2
    b.id, n = itf8_get(d, p); p += n
    cs, n = itf8_get(d, p); p += n
    b.usize, n = itf8_get(d, p); p += n
    size = b.usize if b.method == 0 else cs
    b.data = d[p:p+size]
    return b, p + size + 4

def block_bytes(b):
    if b.method == 0: b.usize = len(b.data)
    h = bytes([b.method, b.type]) + itf8(b.id) + itf8(len(b.data)) + itf8(b.usize)
    return h + b.data + struct.pack('<I', zlib.crc32(h + b.data))

def read(path):
    d = open(path, 'rb').read(); p = 26; ctrs = []
    while p < len(d):
        c = {'offset': p}
        length = struct.unpack('<i', d[p:p+4])[0]; q = p + 4; f = []
        for i in range(4): v, n = itf8_get(d, q); f.append(d[q:q+n]); q += n
        for i in range(2): n = ltf8_len(d[q]); f.append(d[q:q+n]); q += n
        nb, n = itf8_get(d, q); f.append(d[q:q+n]); q += n
        nl, n = itf8_get(d, q); q += n; lm = []
        for i in range(nl): v, n = itf8_get(d, q); lm.append(v); q += n
        q += 4
        c['fields'], c['landmarks'], c['blocks'] = f, lm, []
        r = q
        for i in range(nb):
            b, r = read_block(d, r); c['blocks'].append(b)
        c['raw_body'] = d[q:q+length]
        ctrs.append(c); p = q + length
    return d[:26], ctrs

def write(path, head, ctrs, crai_in):
    out = bytearray(head); moved = {}
    for c in ctrs:
        if c['blocks'] and any(b.type in (2, 3) for b in c['blocks']):
            body = b''; lm = []
            for b in c['blocks']:
                if b.type in (2, 3): lm.append(len(body))
                body += block_bytes(b)
        else:
            body, lm = c['raw_body'], c['landmarks']
        for a, b in zip(c['landmarks'], lm): moved[(c['offset'], a)] = (len(out), b)
        h = struct.pack('<i', len(body)) + b''.join(c['fields']) + itf8(len(lm)) + b''.join(itf8(x) for x in lm)
        out += h + struct.pack('<I', zlib.crc32(h)) + body
    open(path, 'wb').write(out)
    lines = []
    for line in gzip.decompress(open(crai_in, 'rb').read()).decode().splitlines():
        f = line.split('\t')
        o, l = moved.get((int(f[3]), int(f[4])), (int(f[3]), int(f[4])))
        f[3], f[4] = str(o), str(l); lines.append('\t'.join(f))
    open(path + '.crai', 'wb').write(gzip.compress(('\n'.join(lines) + '\n').encode()))

def codec(cid, params): return itf8(cid) + itf8(len(params)) + params

def maps(raw):
    # (start, end) of the preservation, series and tag maps
    out = []; p = 0
    for i in range(3):
        size, n = itf8_get(raw, p); out.append((p, p + n + size)); p += n + size
    return out

def series(raw):
    (s, e) = maps(raw)[1]; size, n = itf8_get(raw, s); cnt, m = itf8_get(raw, s + n); p = s + n + m; ents = []
    for i in range(cnt):
        name = raw[p:p+2]; cid, a = itf8_get(raw, p + 2); size, b = itf8_get(raw, p + 2 + a)
        ents.append([name, raw[p+2:p+2+a+b+size]]); p += 2 + a + b + size
    return s, e, ents

def set_series(raw, name, new):
    s, e, ents = series(raw)
    for x in ents:
        if x[0] == name: x[1] = new(x[1])
    body = itf8(len(ents)) + b''.join(a + b for a, b in ents)
    return raw[:s] + itf8(len(body)) + body + raw[e:]

def external_id(enc):
    cid, a = itf8_get(enc, 0); size, b = itf8_get(enc, a); assert cid == 1
    return itf8_get(enc, a + b)[0]

def add_tag_codec(raw, enc):
    (s, e) = maps(raw)[2]; size, n = itf8_get(raw, s); cnt, m = itf8_get(raw, s + n)
    body = itf8(cnt + 1) + raw[s+n+m:e] + itf8(0x58595A) + enc
    return raw[:s] + itf8(len(body)) + body + raw[e:]

def nested(depth):
    # BYTE_ARRAY_LEN whose length codec is a BYTE_ARRAY_LEN, depth times
    sizes = []; n = 3
    for i in range(depth):
        size = n + 3; sizes.append(size); n = 1 + len(itf8(size)) + size
    return b''.join(b'\x04' + itf8(s) for s in reversed(sizes)) + b'\x01\x01\x00' + b'\x01\x01\x00' * depth

def slice_field(raw, k, v):
    p = 0
    for i in range(k): p += itf8_get(raw, p)[1]
    return raw[:p] + itf8(v) + raw[p + itf8_get(raw, p)[1]:]

src, dst, edit = sys.argv[1:4]
head, ctrs = read(src)
comp = ctrs[1]['blocks'][0]
huffman1 = lambda v: codec(3, b'\x01' + itf8(v) + b'\x01\x00')
if edit == 'deep-codec':
    comp.data = add_tag_codec(comp.data, nested(300000))
elif edit == 'quals-short':
    comp.data = set_series(comp.data, b'QS', lambda enc: codec(4, huffman1(3) + codec(1, itf8(external_id(enc)))))
elif edit == 'position-negative':
    comp.data = set_series(comp.data, b'AP', lambda enc: huffman1(-(1 << 31)))
elif edit.startswith('slice-'):
    k, v = {'ref': 0, 'records': 3}[edit.split(':')[0][6:]], int(edit.split(':')[1])
    for c in ctrs[1:]:
        for b in c['blocks']:
            if b.type == 2: b.data = slice_field(b.data, k, v)
elif edit == 'gzip-longer':
    b = next(b for b in ctrs[1]['blocks'] if b.method == 1 and b.type == 4 and b.usize > 100)
    b.data = gzip.compress(zlib.decompress(b.data, 31) + b'surplus bytes')
elif edit == 'mc-nul':
    # a NUL inside the first read's MC string: the rest of it reads as a
    # field of an unknown type
    b = next(b for b in ctrs[1]['blocks'] if b.type == 4 and b.id == 0x4D435A)
    b.data = b'\0' + b.data[1:]
elif edit == 'bs-code':
    # the slice's first substitution code out of 0..3
    bs = external_id(next(v for n, v in series(comp.data)[2] if n == b'BS'))
    b = next(b for b in ctrs[1]['blocks'] if b.type == 4 and b.id == bs)
    b.data = b'\x04' + b.data[1:]
write(dst, head, ctrs, src + '.crai')
EOF
edit() { /usr/bin/python3 "$T/cram_edit.py" "$T/$1.cram" "$T/$3.cram" "$2"; }

# row SEED EDIT STATUS 'MESSAGE': ReadWriter on the edited seed.
O=$T/outdir
row() {
  local seed=$1 what=$2 rc=$3 msg=$4
  edit "$seed" "$what" x
  rm -rf "$O" && mkdir "$O"
  run_driver timeout -s KILL 120 "$DRIVER" -r "$E/ref.fa" -i "$T/x.cram" -t 2 --algo ReadWriter "$O/o.bam"
  [ "$RC" -ne 137 ] || fail "$what: still running after 120 s"
  [ "$RC" -eq "$rc" ] || { cat "$T/err" >&2; fail "$what: exit status $RC, expected $rc"; }
  grep -qF -- "$msg" "$T/err" || { cat "$T/err" >&2; fail "$what: stderr lacks: $msg"; }
  [ -z "$(ls -A "$O")" ] || fail "$what: a failed run left $(ls "$O")"
}

# An unchanged rewrite reads as the seed does: the edits alone matter.
edit raw none same
cmp "$T/same.cram" "$T/raw.cram" || fail "the rewrite changed the file"

row raw deep-codec 255 "cram seek error"
row raw quals-short 255 "failed to decode slice"
row raw position-negative 255 "Read has alignment position -2147483"
row noref slice-ref:5 255 "Requested unknown reference ID 5"
row raw slice-records:268435456 255 "failed to decode slice"
row gz gzip-longer 255 "failed to decode slice"
row raw mc-nul 255 "malformed optional field"
row raw bs-code 255 "failed to decode slice"

# .crai lines with a reference id no header could have.
cp "$T/raw.cram" "$T/y.cram"
printf '2147483000\t1\t100\t%s\t0\t10\n' "$(gzip -dc "$T/raw.cram.crai" | head -1 | cut -f4)" | gzip > "$T/y.cram.crai"
rm -rf "$O" && mkdir "$O"
run_driver "$DRIVER" -r "$E/ref.fa" -i "$T/y.cram" -t 2 --algo ReadWriter "$O/o.bam"
expect_rc 1
expect_err "Malformed index file, refid 2147483000"
expect_err "failed to load index file $T/y.cram.crai"
[ -z "$(ls -A "$O")" ] || fail "a failed run left $(ls "$O")"

# A .crai without entries beside a file with records (the old reader found
# no container, read no record and ended with status 0); the empty index of
# a file without records stays good.
: | gzip > "$T/y.cram.crai"
rm -rf "$O" && mkdir "$O"
run_driver "$DRIVER" -r "$E/ref.fa" -i "$T/y.cram" -t 2 --algo ReadWriter "$O/o.bam"
expect_rc 1
expect_err "failed to load index file $T/y.cram.crai, it lists no container of a file that holds records"
[ -z "$(ls -A "$O")" ] || fail "a failed run left $(ls "$O")"
samtools view -H -C -T "$E/ref.fa" -o "$T/none.cram" "$E/sample.bam" && samtools index "$T/none.cram"
run_driver "$DRIVER" -r "$E/ref.fa" -i "$T/none.cram" --algo ReadWriter "$O/o.bam"
expect_rc 0
expect_eq "$(samtools view -c "$O/o.bam")" 0 "reads of a CRAM without records"
echo ok
