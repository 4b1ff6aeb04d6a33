// Data-series codecs (decoding and encoding), and the compression and
// slice headers that carry them.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "readdata/cram/cram_io.h"

namespace cramfmt {

// Reads and writes the values of each data series and converts the compression and slice headers
// between structs and bytes. Parsing a compression header builds one codec per series or tag;
// those codecs then pull values from the shared core bit block or from external blocks, advancing
// the cursors held in the blocks. The encoding side mirrors this, with codecs writing values and
// store() writing their parameters. Because the blocks carry the position, values must be read in
// the order they were written. Failures come back as -1 or null.
const char* const kDataSeriesNames[DS_END] = {"BF", "CF", "RI", "RL", "AP", "RG", "RN", "MF", "NS", "NP",
                                              "TS", "NF", "TL", "FN", "FC", "FP", "DL", "BB", "QQ", "BS",
                                              "IN", "RS", "PD", "HC", "SC", "MQ", "BA", "QS", "TC", "TN"};

// Value type of each series, in the order of kDataSeriesNames. It matters most for external
// codecs: T_BYTE makes decode_int and encode_int handle one raw byte, where the other types use
// ITF8.
static const int kSeriesType[DS_END] = {
    T_INT,  T_INT,        T_INT,  T_INT,        T_INT,        T_INT,  T_BYTE_ARRAY, T_INT,        T_INT,  T_INT,
    T_INT,  T_INT,        T_INT,  T_INT,        T_BYTE,       T_INT,  T_INT,        T_BYTE_ARRAY, T_BYTE_ARRAY, T_BYTE,
    T_BYTE_ARRAY, T_INT,  T_INT,  T_INT,        T_BYTE_ARRAY, T_INT,  T_BYTE,       T_BYTE,       T_INT,  T_INT};

const uint8_t kBase5[256] = {
#define X4 4, 4, 4, 4
#define X16 X4, X4, X4, X4
    X16, X16, X16, X16,
    // 64..127: A=65 C=67 G=71 T=84 N=78, lower case likewise
    4, 0, 4, 1, 4, 4, 4, 2, 4, 4, 4, 4, 4, 4, 4, 4,  // @ A B C D E F G H ... O
    4, 4, 4, 4, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,  // P .. T ..
    4, 0, 4, 1, 4, 4, 4, 2, 4, 4, 4, 4, 4, 4, 4, 4,  // ` a b c ... o
    4, 4, 4, 4, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,  // p .. t
    X16, X16, X16, X16, X16, X16, X16, X16,
#undef X16
#undef X4
};

// A block built on the stack (codec parameters, a header map's body) whose
// bytes are freed however the builder leaves, failures included.
namespace {
// Copying is forbidden because two owners would free the same data. Plain free() suits buffers
// from cram_block_grow, which come from malloc or posix_memalign; they just bypass the pool. Such
// a block must not be passed to cram_free_block, which would also delete the object.
struct ScratchBlock : cram_block {
    ScratchBlock() = default;
    ScratchBlock(const ScratchBlock&) = delete;
    ScratchBlock& operator=(const ScratchBlock&) = delete;
    ~ScratchBlock() { std::free(data); }
};
}  // namespace

// --- bits ---------------------------------------------------------------------------

static inline int getBit(cram_block* b) {
    if (b->byte >= size_t(b->uncomp_size)) return -1;
    int v = (b->data[b->byte] >> b->bit) & 1;
    if (--b->bit < 0) {
        b->bit = 7;
        b->byte++;
    }
    return v;
}

// Collects n bits with the first one highest, so 1, 0, 1 gives 5. With n = 0 it yields 0 and reads
// nothing. On failure *out is not set, though the bits before the end have been consumed.
static inline int getBits(cram_block* b, int n, uint32_t* out) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
        int bit = getBit(b);
        if (bit < 0) return -1;
        v = (v << 1) | uint32_t(bit);
    }
    *out = v;
    return 0;
}

// Writes the low n bits of v, highest first, in the order getBits reads them. `byte` moves on only
// when a byte is full, so after 3 bits the started byte is not counted yet and shows only as bit
// != 7.
static inline int putBits(cram_block* b, uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
        // At bit 7 a new byte begins. It is cleared first because pool memory holds old data and
        // the bits are merged in with OR.
        if (b->bit == 7) {
            if (cram_block_grow(b, 1) < 0) return -1;
            b->data[b->byte] = 0;
        }
        b->data[b->byte] |= uint8_t(((v >> i) & 1) << b->bit);
        if (--b->bit < 0) {
            b->bit = 7;
            b->byte++;
        }
    }
    return 0;
}

// --- decoding ----------------------------------------------------------------------------

// A bit codec's value less its offset, both as the file gives them: any
// offset a damaged header holds wraps the 32 bits instead of overflowing.
static inline int32_t lessOffset(uint32_t v, int32_t offset) { return int32_t(v - uint32_t(offset)); }

// Reads one value. An external codec uses the cursor of its own block, while the bit codecs share
// io.core, so the order of calls between series decides what each of them gets. Returns -1 on
// exhausted data, a missing external block or a codec that yields no integers.
int cram_codec::decode_int(cram_io_ctx& io, int32_t* out) {
    switch (codec) {
    case E_EXTERNAL: {
        cram_block* b = io.external(ext_id);
        if (!b) return -1;
        // A byte series stores plain bytes: 0x81 is the value 129 here, whereas ITF8 would take it
        // as the start of a two-byte number.
        if (type == T_BYTE) {
            if (b->byte >= size_t(b->uncomp_size)) return -1;
            *out = b->data[b->byte++];
            return 0;
        }
        int n = itf8_get(b->data + b->byte, b->data + b->uncomp_size, out);
        if (!n) return -1;
        b->byte += size_t(n);
        return 0;
    }
    case E_HUFFMAN: {
        // decodeCodec accepts a table without symbols, so the error shows up here, when a value is
        // asked of it.
        if (symbols.empty()) return -1;
        // A lone symbol with a code of length 0 is a constant and takes no bits from the core
        // block.
        if (maxLength == 0) {
            *out = symbols[0];
            return 0;
        }
        uint32_t val = 0;
        for (int len = 1; len <= maxLength; ++len) {
            int bit = getBit(io.core);
            if (bit < 0) return -1;
            val = (val << 1) | uint32_t(bit);
            // Codes of one length are consecutive numbers, so a range check replaces a tree. With
            // the codes 0, 10 and 11, the bits 1, 1 miss at length 1, then give val 3 at length 2,
            // where firstCode is 2 and countOf 2: offset 1 past firstIndex, the third symbol.
            if (countOf[size_t(len)] && val >= firstCode[size_t(len)] &&
                val - firstCode[size_t(len)] < uint32_t(countOf[size_t(len)])) {
                *out = symbols[size_t(firstIndex[size_t(len)]) + (val - firstCode[size_t(len)])];
                return 0;
            }
        }
        return -1;
    }
    case E_BETA: {
        uint32_t v;
        if (param < 0 || param > 32 || getBits(io.core, param, &v) < 0) return -1;
        *out = lessOffset(v, offset);
        return 0;
    }
    case E_SUBEXP: {
        int u = 0, bit;
        // The leading ones pick the range. With param = 2, a 0 is followed by 2 bits for the
        // values 0 to 3, while 10 is followed by 2 bits added to 4, so 10 01 gives 5. The offset
        // is taken off afterwards.
        while ((bit = getBit(io.core)) == 1)
            if (++u > 32) return -1;
        if (bit < 0) return -1;
        uint32_t n, x;
        if (u == 0) {
            if (getBits(io.core, param, &n) < 0) return -1;
        } else {
            int b = u + param - 1;
            if (b > 31 || getBits(io.core, b, &x) < 0) return -1;
            n = (1u << b) + x;
        }
        *out = lessOffset(n, offset);
        return 0;
    }
    case E_GAMMA: {
        int nz = 0, bit;
        // Counts the zeros before the first one bit and then reads as many bits after it: 00101
        // has two zeros, so the value is 4 | 1 = 5. The smallest code is 1, and an offset of 1 is
        // what makes 0 expressible.
        while ((bit = getBit(io.core)) == 0)
            if (++nz > 31) return -1;
        if (bit < 0) return -1;
        uint32_t rest;
        if (getBits(io.core, nz, &rest) < 0) return -1;
        *out = lessOffset((1u << nz) | rest, offset);
        return 0;
    }
    case E_GOLOMB: {
        if (param <= 0) return -1;
        uint32_t q = 0;
        int bit;
        while ((bit = getBit(io.core)) == 1) ++q;
        if (bit < 0) return -1;
        int b = 0;
        while ((1 << b) < param) ++b;
        uint32_t r = 0;
        if (b > 0 && getBits(io.core, b - 1, &r) < 0) return -1;
        uint32_t threshold = (1u << b) - uint32_t(param);
        if (b > 0 && r >= threshold) {
            int x = getBit(io.core);
            if (x < 0) return -1;
            r = r * 2 + uint32_t(x) - threshold;
        }
        *out = lessOffset(q * uint32_t(param) + r, offset);
        return 0;
    }
    case E_GOLOMB_RICE: {
        uint32_t q = 0;
        int bit;
        while ((bit = getBit(io.core)) == 1) ++q;
        if (bit < 0) return -1;
        uint32_t r;
        // The remainder is a fixed param bits, as the divisor is a power of two: with param = 2,
        // the bits 110 01 give q = 2 and r = 1, so 2 * 4 + 1 = 9.
        if (getBits(io.core, param, &r) < 0) return -1;
        // A divisor of 2^32 leaves only the remainder's 32 bits.
        *out = lessOffset((param < 32 ? q << param : 0u) + r, offset);
        return 0;
    }
    default:
        return -1;
    }
}

// An external codec gives one raw byte whatever its type; the other codecs go through decode_int,
// and the low 8 bits of the result are kept.
int cram_codec::decode_byte(cram_io_ctx& io, uint8_t* out) {
    if (codec == E_EXTERNAL) {
        cram_block* b = io.external(ext_id);
        if (!b || b->byte >= size_t(b->uncomp_size)) return -1;
        *out = b->data[b->byte++];
        return 0;
    }
    int32_t v;
    if (decode_int(io, &v) < 0) return -1;
    *out = uint8_t(v);
    return 0;
}

// Reads n values in a row and looks the external block up once instead of for each value. On
// failure the values already read remain in `out` and the cursor has moved past them.
int cram_codec::decode_ints(cram_io_ctx& io, int32_t* out, int n) {
    if (codec != E_EXTERNAL) {
        for (int i = 0; i < n; ++i)
            if (decode_int(io, out + i) < 0) return -1;
        return 0;
    }
    cram_block* b = io.external(ext_id);
    if (!b) return -1;
    const uint8_t* end = b->data + b->uncomp_size;
    for (int i = 0; i < n; ++i) {
        int k = itf8_get(b->data + b->byte, end, out + i);
        if (!k) return -1;
        b->byte += size_t(k);
    }
    return 0;
}

// Appends to `out` without clearing it. A non-negative n is the length the caller demands; a
// negative one means the data says how long the array is, which only the LEN and STOP codecs can
// answer, so the others refuse it.
int cram_codec::decode_bytes(cram_io_ctx& io, std::vector<uint8_t>& out, int n) {
    switch (codec) {
    case E_EXTERNAL: {
        cram_block* b = io.external(ext_id);
        // The sign has to be tested before the cast, which would turn a negative n into a huge
        // size.
        if (!b || n < 0 || b->byte + size_t(n) > size_t(b->uncomp_size)) return -1;
        out.insert(out.end(), b->data + b->byte, b->data + b->byte + n);
        b->byte += size_t(n);
        return 0;
    }
    case E_BYTE_ARRAY_LEN: {
        int32_t len;
        if (!len_codec || !val_codec || len_codec->decode_int(io, &len) < 0 || len < 0) return -1;
        if (n >= 0 && len != n) return -1;  // the caller holds room for n bytes
        // The length has been checked by now, so the value codec gets a definite count and can be
        // one that needs it, such as an external codec.
        return val_codec->decode_bytes(io, out, len);
    }
    case E_BYTE_ARRAY_STOP: {
        cram_block* b = io.external(ext_id);
        if (!b) return -1;
        const uint8_t* start = b->data + b->byte;
        const uint8_t* end = b->data + b->uncomp_size;
        const uint8_t* hit = static_cast<const uint8_t*>(std::memchr(start, stop, size_t(end - start)));
        if (!hit || (n >= 0 && hit - start != n)) return -1;
        out.insert(out.end(), start, hit);
        // Steps over the stop byte too, which is not part of the value: two bytes and a stop
        // starting at 10 leave the cursor at 13.
        b->byte += size_t(hit - start) + 1;
        return 0;
    }
    default: {
        if (n < 0) return -1;
        for (int i = 0; i < n; ++i) {
            uint8_t c;
            if (decode_byte(io, &c) < 0) return -1;
            out.push_back(c);
        }
        return 0;
    }
    }
}

// --- encoding ---------------------------------------------------------------------------

int cram_codec::encode_int(cram_io_ctx& io, int32_t v) {
    switch (codec) {
    case E_EXTERNAL: {
        cram_block* b = io.external(ext_id);
        if (!b) return -1;
        return type == T_BYTE ? cram_block_append_char(b, uint8_t(v)) : cram_block_append_itf8(b, v);
    }
    case E_HUFFMAN: {
        auto it = symbolIndex.find(v);
        // The table has no escape code, so a value that was absent when it was built cannot be
        // written.
        if (it == symbolIndex.end()) return -1;
        int len = lengths[size_t(it->second)];
        return len ? putBits(io.core, codes[size_t(it->second)], len) : 0;
    }
    case E_BETA:
        // Beta adds the offset that decode_int takes off: with offset 1 and param 3, the value 4
        // is written as 101 and read back as 5 - 1. The sum has to fit in param bits, since
        // putBits keeps no more than that.
        return putBits(io.core, uint32_t(v + offset), param);
    default:
        return -1;
    }
}

int cram_codec::encode_byte(cram_io_ctx& io, uint8_t v) {
    if (codec == E_EXTERNAL) {
        cram_block* b = io.external(ext_id);
        return b ? cram_block_append_char(b, v) : -1;
    }
    return encode_int(io, v);
}

int cram_codec::encode_bytes(cram_io_ctx& io, const uint8_t* data, int n) {
    switch (codec) {
    case E_EXTERNAL: {
        cram_block* b = io.external(ext_id);
        return b ? cram_block_append(b, data, size_t(n)) : -1;
    }
    case E_BYTE_ARRAY_LEN:
        // Length first, then the bytes, because decode_bytes needs the count before it can read
        // the values.
        if (len_codec->encode_int(io, n) < 0) return -1;
        return val_codec->encode_bytes(io, data, n);
    case E_BYTE_ARRAY_STOP: {
        cram_block* b = io.external(ext_id);
        // The data must not contain the stop byte: decode_bytes ends at the first one it meets,
        // and the following value would start in the wrong place.
        if (!b || cram_block_append(b, data, size_t(n)) < 0) return -1;
        return cram_block_append_char(b, stop);
    }
    default:
        for (int i = 0; i < n; ++i)
            if (encode_byte(io, data[i]) < 0) return -1;
        return 0;
    }
}

int cram_codec::store(cram_block* b) const {
    // decodeCodec reads a byte count before the parameters, so they are gathered in a scratch
    // block to learn their length. For an external codec with id 300 they are the two bytes 81 2c.
    ScratchBlock params;
    switch (codec) {
    case E_EXTERNAL:
        cram_block_append_itf8(&params, ext_id);
        break;
    case E_HUFFMAN: {
        // Stored in the order the canonical table was built from.
        cram_block_append_itf8(&params, int32_t(symbols.size()));
        for (int32_t s : symbols) cram_block_append_itf8(&params, s);
        cram_block_append_itf8(&params, int32_t(lengths.size()));
        for (int32_t l : lengths) cram_block_append_itf8(&params, l);
        break;
    }
    case E_BYTE_ARRAY_LEN:
        // A BYTE_ARRAY_LEN codec has two complete encodings as its parameters, each with its own
        // id and size, and decodeCodec finds the second by the length of the first.
        if (len_codec->store(&params) < 0 || val_codec->store(&params) < 0) return -1;
        break;
    case E_BYTE_ARRAY_STOP:
        cram_block_append_char(&params, stop);
        cram_block_append_itf8(&params, ext_id);
        break;
    case E_BETA:
        cram_block_append_itf8(&params, offset);
        cram_block_append_itf8(&params, param);
        break;
    default:
        return -1;
    }
    int r = cram_block_append_itf8(b, codec) | cram_block_append_itf8(b, int32_t(params.byte)) |
            cram_block_append(b, params.data, params.byte);
    return r < 0 ? -1 : 0;
}

// --- building codecs ---------------------------------------------------------------------

static int buildHuffman(cram_codec* c) {
    size_t n = c->symbols.size();
    if (n == 0 || c->lengths.size() != n) return -1;
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return c->lengths[a] != c->lengths[b] ? c->lengths[a] < c->lengths[b] : c->symbols[a] < c->symbols[b];
    });
    std::vector<int32_t> syms(n), lens(n);
    for (size_t i = 0; i < n; ++i) {
        syms[i] = c->symbols[order[i]];
        lens[i] = c->lengths[order[i]];
        // Lengths up to 31 keep the shift between codes within 32 bits, and a negative one would
        // break the tables indexed by length below.
        if (lens[i] < 0 || lens[i] > 31) return -1;
    }
    // The sorted lists replace the original ones, since decode_int, encode_int and store() all
    // work with positions in this order.
    c->symbols = syms;
    c->lengths = lens;
    c->maxLength = lens[n - 1];
    if (n == 1 && c->maxLength != 0 && c->maxLength > 31) return -1;
    c->codes.assign(n, 0);
    // Indexed by code length, hence one more entry than the maximum; -1 marks a length that has no
    // codes so far.
    c->firstIndex.assign(size_t(c->maxLength) + 1, -1);
    c->firstCode.assign(size_t(c->maxLength) + 1, 0);
    c->countOf.assign(size_t(c->maxLength) + 1, 0);
    uint32_t code = 0;
    for (size_t i = 0; i < n; ++i) {
        // Next code is the previous plus one, with zeros added when the length grows: after 0 at
        // length 1 comes (0 + 1) << 1 = 2, which is 10, and then 3, which is 11.
        if (i > 0) code = (c->codes[i - 1] + 1) << (lens[i] - lens[i - 1]);
        c->codes[i] = code;
        size_t L = size_t(lens[i]);
        if (c->firstIndex[L] < 0) {
            c->firstIndex[L] = int32_t(i);
            c->firstCode[L] = code;
        }
        c->countOf[L]++;
        // Used for encoding, to get from a value to its code. If a symbol occurs twice, its later
        // position is the one kept.
        c->symbolIndex[syms[i]] = int(i);
    }
    return 0;
}

// The caller owns the codec returned here and by the builders below.
cram_codec* cram_codec_external(int type, int32_t id) {
    cram_codec* c = new cram_codec;
    c->codec = E_EXTERNAL;
    c->type = type;
    c->ext_id = id;
    return c;
}

cram_codec* cram_codec_huffman(int type, const std::vector<int32_t>& symbols, const std::vector<int32_t>& lengths) {
    cram_codec* c = new cram_codec;
    c->codec = E_HUFFMAN;
    c->type = type;
    c->symbols = symbols;
    c->lengths = lengths;
    // A table that cannot be built gives null instead of a codec that would fail later.
    if (buildHuffman(c) < 0) {
        delete c;
        return nullptr;
    }
    return c;
}

// For a series with the same value throughout: the code has length 0, so the value lives in the
// header and costs no bits per record.
cram_codec* cram_codec_huffman_single(int type, int32_t symbol) {
    return cram_codec_huffman(type, {symbol}, {0});
}

// Takes ownership of both codecs, which are deleted with the new one; the caller must not free
// them or share them with another codec.
cram_codec* cram_codec_byte_array_len(cram_codec* len, cram_codec* val) {
    cram_codec* c = new cram_codec;
    c->codec = E_BYTE_ARRAY_LEN;
    c->type = T_BYTE_ARRAY;
    c->len_codec.reset(len);
    c->val_codec.reset(val);
    return c;
}

cram_codec* cram_codec_byte_array_stop(uint8_t stop, int32_t id) {
    cram_codec* c = new cram_codec;
    c->codec = E_BYTE_ARRAY_STOP;
    c->type = T_BYTE_ARRAY;
    c->stop = stop;
    c->ext_id = id;
    return c;
}

// Encodings nest only through BYTE_ARRAY_LEN, one level in any file we know
// of; a deeper chain is a damaged header (and would recurse without bound).
static constexpr int kMaxCodecDepth = 8;

// Parses an id, a parameter size and the parameters. *used covers the declared size even when the
// parameters end sooner, so the caller lands on the next entry: a one-byte id, a one-byte size and
// 3 parameter bytes give 5. It is not usable when null comes back.
static cram_codec* decodeCodec(const uint8_t* p, const uint8_t* end, int type, int* used, int depth) {
    if (depth > kMaxCodecDepth) return nullptr;
    int32_t id, size;
    int n = itf8_get(p, end, &id);
    if (!n) return nullptr;
    int m = itf8_get(p + n, end, &size);
    // Compares the size with the bytes that remain, so q + size is computed only once it is known
    // to stay inside the input.
    if (!m || size < 0 || size > end - (p + n + m)) return nullptr;
    const uint8_t* q = p + n + m;
    const uint8_t* qend = q + size;
    *used = n + m + size;
    std::unique_ptr<cram_codec> c(new cram_codec);
    c->codec = id;
    c->type = type;
    // Reads the next parameter and never goes past the declared size; on failure q stays where it
    // was.
    auto next = [&](int32_t* v) {
        int k = itf8_get(q, qend, v);
        q += k;
        return k > 0;
    };
    switch (id) {
    // A placeholder for a series without data: it parses, but reading an integer or a byte with it
    // returns -1.
    case E_NULL:
        return c.release();
    case E_EXTERNAL:
        if (!next(&c->ext_id)) return nullptr;
        return c.release();
    case E_HUFFMAN: {
        int32_t ns, nl;
        // The limit is applied before the resize, so a damaged count cannot ask for an enormous
        // table.
        if (!next(&ns) || ns < 0 || ns > 100000) return nullptr;
        c->symbols.resize(size_t(ns));
        for (auto& s : c->symbols)
            if (!next(&s)) return nullptr;
        if (!next(&nl) || nl != ns) return nullptr;
        c->lengths.resize(size_t(nl));
        for (auto& l : c->lengths)
            if (!next(&l)) return nullptr;
        if (ns == 0) return c.release();  // no symbols: any use fails
        if (buildHuffman(c.get()) < 0) return nullptr;
        return c.release();
    }
    case E_BYTE_ARRAY_LEN: {
        int u1, u2;
        cram_codec* len = decodeCodec(q, qend, T_INT, &u1, depth + 1);
        if (!len) return nullptr;
        c->len_codec.reset(len);
        // The value codec starts where the length codec ended. It gets type T_BYTE, so an external
        // block under it is read as plain bytes.
        cram_codec* val = decodeCodec(q + u1, qend, T_BYTE, &u2, depth + 1);
        if (!val) return nullptr;
        c->val_codec.reset(val);
        return c.release();
    }
    case E_BYTE_ARRAY_STOP:
        if (q >= qend) return nullptr;
        c->stop = *q++;
        if (!next(&c->ext_id)) return nullptr;
        return c.release();
    case E_BETA:
    case E_SUBEXP:
    case E_GOLOMB:
    case E_GOLOMB_RICE:
        // Offset first, then the parameter, the order in which store() writes beta. Limiting param
        // to 0..32 keeps it within what getBits can return in 32 bits.
        if (!next(&c->offset) || !next(&c->param)) return nullptr;
        if (c->param < 0 || c->param > 32) return nullptr;
        return c.release();
    case E_GAMMA:
        if (!next(&c->offset)) return nullptr;
        return c.release();
    default:
        return nullptr;
    }
}

cram_codec* cram_decode_codec(const uint8_t* p, const uint8_t* end, int type, int* used) {
    return decodeCodec(p, end, type, used, 0);
}

// --- compression header ------------------------------------------------------------------

void cram_build_substitution_tables(cram_comp_hdr* h) {
    static const char bases[5] = {'A', 'C', 'G', 'T', 'N'};
    for (int r = 0; r < 5; ++r) {
        int j = 0;
        for (int b = 0; b < 5; ++b) {
            if (b == r) continue;
            // Each row byte holds four 2-bit codes, highest bits first, for the other bases in the
            // order A, C, G, T, N. For the row of A, 0x1b (00 01 10 11) gives C, G, T, N the codes
            // 0, 1, 2, 3. The two tables undo each other as long as the four codes in a row
            // differ.
            int code = (h->substitution_matrix[r] >> (6 - 2 * j)) & 3;
            h->su_decode[r][code] = bases[b];
            h->su_encode[r][b] = uint8_t(code);
            ++j;
        }
        h->su_encode[r][r] = 0;
    }
}

// Packs three bytes into one number with the first highest, so "NMC" becomes 0x4e4d43.
// cram_encode_compression_header takes it apart again with the same shifts.
static int32_t tagKey(const uint8_t* t) { return int32_t(t[0]) << 16 | int32_t(t[1]) << 8 | t[2]; }

// Reads three maps in a row: preservation settings, series encodings and tag encodings. Each
// starts with its size in bytes and a count of entries, and the parser jumps to the end by size,
// so surplus bytes in a map do no harm. Settings that do not occur keep the value h came with, and
// after -1 it may be partly filled.
int cram_decode_compression_header(cram_fd*, cram_block* b, cram_comp_hdr* h) {
    const uint8_t* p = b->data;
    const uint8_t* end = b->data + b->uncomp_size;
    int32_t size, count;
    int n;
    // Preservation map.
    if (!(n = itf8_get(p, end, &size)) || size < 0 || size > end - p - n) return -1;
    p += n;
    const uint8_t* mapEnd = p + size;
    if (!(n = itf8_get(p, mapEnd, &count))) return -1;
    p += n;
    bool haveSM = false;
    for (int i = 0; i < count; ++i) {
        if (mapEnd - p < 2) return -1;
        char k0 = char(p[0]), k1 = char(p[1]);
        p += 2;
        if ((k0 == 'R' && k1 == 'N') || (k0 == 'A' && k1 == 'P') || (k0 == 'R' && k1 == 'R')) {
            if (p >= mapEnd) return -1;
            bool v = *p++ != 0;
            if (k0 == 'R' && k1 == 'N') h->read_names_included = v;
            else if (k0 == 'A') h->AP_delta = v;
            else h->reference_required = v;
        } else if (k0 == 'S' && k1 == 'M') {
            if (mapEnd - p < 5) return -1;
            std::memcpy(h->substitution_matrix, p, 5);
            p += 5;
            haveSM = true;
        } else if (k0 == 'T' && k1 == 'D') {
            int32_t len;
            if (!(n = itf8_get(p, mapEnd, &len)) || len < 0 || len > mapEnd - p - n) return -1;
            p += n;
            const uint8_t* t = p;
            const uint8_t* tend = p + len;
            while (t < tend) {
                std::vector<int32_t> list;
                // Each list is a run of 3-byte entries closed by a NUL. An immediate NUL is a list
                // without tags and must be kept, because later lists would otherwise change their
                // index: "NMC", NUL, NUL gives one list of one tag and then an empty list.
                while (t < tend && *t) {
                    if (tend - t < 3) return -1;
                    list.push_back(tagKey(t));
                    t += 3;
                }
                h->TD.push_back(std::move(list));
                ++t;  // the NUL
            }
            p = tend;
        } else {
            break;  // unknown key: its value's size is unknown; the map ends here
        }
    }
    (void)haveSM;
    p = mapEnd;
    // Runs whether or not the map had an SM entry, using the matrix that h holds at this point.
    cram_build_substitution_tables(h);
    // Data series encodings.
    if (!(n = itf8_get(p, end, &size)) || size < 0 || size > end - p - n) return -1;
    p += n;
    mapEnd = p + size;
    if (!(n = itf8_get(p, mapEnd, &count))) return -1;
    p += n;
    for (int i = 0; i < count; ++i) {
        if (mapEnd - p < 2) return -1;
        int ds = -1;
        for (int k = 0; k < DS_END; ++k)
            if (p[0] == kDataSeriesNames[k][0] && p[1] == kDataSeriesNames[k][1]) ds = k;
        p += 2;
        int used;
        cram_codec* c = cram_decode_codec(p, mapEnd, ds >= 0 ? kSeriesType[ds] : T_INT, &used);
        if (!c) return -1;
        p += used;
        // Unknown series, and TC and TN, are parsed only because that is how their length is
        // found; the codec is then dropped.
        if (ds < 0 || ds == DS_TC || ds == DS_TN) {
            delete c;
            continue;
        }
        // If a series is listed twice, the later encoding replaces the earlier.
        h->codecs[ds].reset(c);
    }
    p = mapEnd;
    // Tag encodings.
    if (!(n = itf8_get(p, end, &size)) || size < 0 || size > end - p - n) return -1;
    p += n;
    mapEnd = p + size;
    if (!(n = itf8_get(p, mapEnd, &count))) return -1;
    p += n;
    for (int i = 0; i < count; ++i) {
        int32_t key;
        if (!(n = itf8_get(p, mapEnd, &key))) return -1;
        p += n;
        int used;
        cram_codec* c = cram_decode_codec(p, mapEnd, T_BYTE_ARRAY, &used);
        if (!c) return -1;
        p += used;
        h->tag_codecs[key].reset(c);
    }
    // Series that have an external block of their own can be read ahead.
    std::map<int32_t, int> users;
    // Counts how many codecs draw on each external block, including those nested in a
    // BYTE_ARRAY_LEN. The lambda receives itself as an argument because a lambda cannot otherwise
    // name itself to recurse.
    auto note = [&](const cram_codec* c, auto&& self) -> void {
        if (!c) return;
        if (c->codec == E_EXTERNAL || c->codec == E_BYTE_ARRAY_STOP) users[c->ext_id]++;
        self(c->len_codec.get(), self);
        self(c->val_codec.get(), self);
    };
    for (int k = 0; k < DS_END; ++k) note(h->codecs[k].get(), note);
    for (auto& kv : h->tag_codecs) note(kv.second.get(), note);
    for (int k = 0; k < DS_END; ++k) {
        const cram_codec* c = h->codecs[k].get();
        // Reading ahead moves the cursor of the block, so it works only if no other codec takes
        // bytes from it in between. If a series and a tag both use id 12, the count is 2 and the
        // series is not marked.
        h->ds_alone[k] = c && c->codec == E_EXTERNAL && users[c->ext_id] == 1;
    }
    return 0;
}

// The size written first includes the bytes of the count, so the count is encoded separately to
// learn its length: a 200-byte body with 5 entries is announced as 201.
static void appendMap(cram_block* out, cram_block* body, int32_t count) {
    ScratchBlock tmp;
    cram_block_append_itf8(&tmp, count);
    cram_block_append_itf8(out, int32_t(body->byte + tmp.byte));
    cram_block_append(out, tmp.data, tmp.byte);
    cram_block_append(out, body->data, body->byte);
}

// Writes the three maps in the order cram_decode_compression_header expects, reusing one body
// buffer by setting its position back to 0. Series without a codec are left out. Returns a RAW
// block that the caller frees, or null if a codec has no stored form.
cram_block* cram_encode_compression_header(cram_fd*, cram_comp_hdr* h) {
    // Freed on a codec that does not store.
    std::unique_ptr<cram_block, void (*)(cram_block*)> out(cram_new_block(COMPRESSION_HEADER, 0), cram_free_block);
    ScratchBlock body;
    // Preservation map.
    cram_block_append(&body, "RN", 2);
    cram_block_append_char(&body, h->read_names_included);
    cram_block_append(&body, "AP", 2);
    cram_block_append_char(&body, h->AP_delta);
    cram_block_append(&body, "RR", 2);
    cram_block_append_char(&body, h->reference_required);
    cram_block_append(&body, "SM", 2);
    cram_block_append(&body, h->substitution_matrix, 5);
    ScratchBlock td;
    for (const auto& list : h->TD) {
        for (int32_t t : list) {
            uint8_t k[3] = {uint8_t(t >> 16), uint8_t(t >> 8), uint8_t(t)};
            cram_block_append(&td, k, 3);
        }
        // Closes each list, an empty one included, so that the reader counts the same number of
        // lists.
        cram_block_append_char(&td, 0);
    }
    cram_block_append(&body, "TD", 2);
    cram_block_append_itf8(&body, int32_t(td.byte));
    cram_block_append(&body, td.data, td.byte);
    // The 5 is the number of entries appended above (RN, AP, RR, SM, TD) and has to change along
    // with them.
    appendMap(out.get(), &body, 5);
    // Data series.
    body.byte = 0;
    int32_t count = 0;
    for (int k = 0; k < DS_END; ++k) {
        if (!h->codecs[k]) continue;
        cram_block_append(&body, kDataSeriesNames[k], 2);
        if (h->codecs[k]->store(&body) < 0) return nullptr;
        ++count;
    }
    appendMap(out.get(), &body, count);
    // Tags.
    body.byte = 0;
    count = 0;
    for (auto& kv : h->tag_codecs) {
        cram_block_append_itf8(&body, kv.first);
        if (kv.second->store(&body) < 0) return nullptr;
        ++count;
    }
    appendMap(out.get(), &body, count);
    cram_block_finish_raw(out.get());
    return out.release();
}

// --- slice header ---------------------------------------------------------------------------

int cram_decode_slice_header(cram_fd* fd, cram_block* b, cram_slice_hdr* h) {
    const int major = major_version(fd->version);
    const uint8_t* p = b->data;
    const uint8_t* end = b->data + b->uncomp_size;
    int n;
    h->content_type = b->content_type;
#define GET(v)                                      \
    do {                                            \
        if (!(n = itf8_get(p, end, &(v)))) return -1; \
        p += n;                                     \
    } while (0)
    GET(h->ref_seq_id);
    GET(h->ref_seq_start);
    GET(h->ref_seq_span);
    GET(h->num_records);
    if (major >= 3) {
        if (!(n = ltf8_get(p, end, &h->record_counter))) return -1;
        p += n;
    } else if (major == 2) {
        int32_t rc;
        GET(rc);
        h->record_counter = rc;
    }
    GET(h->num_blocks);
    int32_t nids;
    GET(nids);
    // Each id takes at least one byte, so a count above the bytes left cannot be right; checking
    // it here also bounds the resize that follows.
    if (nids < 0 || nids > end - p) return -1;
    h->block_content_ids.resize(size_t(nids));
    for (auto& id : h->block_content_ids) GET(id);
    if (major >= 2) {
        GET(h->ref_base_id);
        if (end - p < 16) return -1;
        std::memcpy(h->md5, p, 16);
        p += 16;
    }
    if (major >= 3) h->tags.assign(p, end);
#undef GET
    if (h->num_records < 0) return -1;
    return 0;
}

// Must write the same fields in the same order and under the same version tests as
// cram_decode_slice_header, since nothing in the bytes marks which field is which. The caller owns
// the block.
cram_block* cram_encode_slice_header(cram_fd* fd, const cram_slice_hdr* h) {
    const int major = major_version(fd->version);
    cram_block* b = cram_new_block(h->content_type, 0);
    cram_block_append_itf8(b, h->ref_seq_id);
    cram_block_append_itf8(b, h->ref_seq_start);
    cram_block_append_itf8(b, h->ref_seq_span);
    cram_block_append_itf8(b, h->num_records);
    if (major >= 3)
        cram_block_append_ltf8(b, h->record_counter);
    else if (major == 2)
        cram_block_append_itf8(b, int32_t(h->record_counter));
    cram_block_append_itf8(b, h->num_blocks);
    cram_block_append_itf8(b, int32_t(h->block_content_ids.size()));
    for (int32_t id : h->block_content_ids) cram_block_append_itf8(b, id);
    if (major >= 2) {
        cram_block_append_itf8(b, h->ref_base_id);
        cram_block_append(b, h->md5, 16);
    }
    // The tags go last because they have no length of their own: the reader takes everything up to
    // the end of the block.
    if (major >= 3 && !h->tags.empty()) cram_block_append(b, h->tags.data(), h->tags.size());
    cram_block_finish_raw(b);
    return b;
}

}  // namespace cramfmt
