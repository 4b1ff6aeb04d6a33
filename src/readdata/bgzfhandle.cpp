#include "readdata/bgzfhandle.h"

#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "driver/sysutil.h"
#include "driver/thread_coop.h"
#include "readdata/deflate.h"

namespace {

uint32_t getLE16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t getLE32(const uint8_t* p) { return getLE16(p) | getLE16(p + 2) << 16; }

// The reader's checks: gzip magic, DEFLATE, FEXTRA, one 6-byte "BC" field.
bool blockHeaderValid(const uint8_t* h) {
    return h[0] == 31 && h[1] == 139 && h[2] == 8 && (h[3] & 4) && getLE16(h + 10) == 6 &&
           h[12] == 'B' && h[13] == 'C' && getLE16(h + 14) == 2;
}

// Header and trailer of a block hold 26 bytes; a smaller BSIZE cannot be a block.
constexpr uint32_t kMinBsize = kBgzfHeaderSize + kBgzfTrailerSize - 1;

// Reads the block at the file's position into `into`: its size; 0 at the
// end of the file; kBadHeader for a short or invalid header; kReadFailed
// when reading fails or the file ends inside the block (*cause: errno, or 0
// for a file cut short).
constexpr int kBadHeader = -1, kReadFailed = -2;
int readRawBlock(FILE* file, uint8_t* into, int* cause) {
    const size_t got = fread(into, 1, kBgzfHeaderSize, file);
    *cause = 0;
    if (got == 0) {
        if (!ferror(file)) return 0;
        *cause = errno;
        return kReadFailed;
    }
    const uint32_t bsize = got == size_t(kBgzfHeaderSize) ? getLE16(into + 16) : 0;
    if (got < size_t(kBgzfHeaderSize) || !blockHeaderValid(into) || bsize < kMinBsize) return kBadHeader;
    const size_t rest = bsize + 1 - kBgzfHeaderSize;
    if (fread(into + kBgzfHeaderSize, 1, rest, file) != rest) {
        *cause = ferror(file) ? errno : 0;
        return kReadFailed;
    }
    return int(bsize + 1);
}

// The same from a positioned-read state, the block left in place in the
// state's buffer (*raw). The position moves on as far as the stream's would.
int peekRawBlock(PreadState* source, const uint8_t** raw, int* cause) {
    size_t got = 0;
    *cause = 0;
    const uint8_t* header = source->peek(kBgzfHeaderSize, &got);
    if (!header) {
        *cause = errno;
        return kReadFailed;
    }
    if (got == 0) return 0;
    const uint32_t bsize = got == size_t(kBgzfHeaderSize) ? getLE16(header + 16) : 0;
    if (got < size_t(kBgzfHeaderSize) || !blockHeaderValid(header) || bsize < kMinBsize) {
        source->offset += int64_t(got);
        return kBadHeader;
    }
    *raw = source->peek(bsize + 1, &got);
    if (!*raw) {
        *cause = errno;
        return kReadFailed;
    }
    source->offset += int64_t(got);
    return got == bsize + 1 ? int(got) : kReadFailed;
}

// Inflates the raw block of blockSize bytes into `out` (kBgzfBlockSize
// bytes): its length, or -1. Asking for exactly ISIZE bytes makes libdeflate
// refuse data that inflates to any other length.
int64_t inflateRawBlock(libdeflate_decompressor* inflater, const uint8_t* raw, int blockSize, uint8_t* out) {
    const uint32_t isize = getLE32(raw + blockSize - 4);
    if (isize > uint32_t(kBgzfBlockSize) ||
        libdeflate_deflate_decompress(inflater, raw + kBgzfHeaderSize,
                                      size_t(blockSize - kBgzfHeaderSize - kBgzfTrailerSize), out, isize,
                                      nullptr) != LIBDEFLATE_SUCCESS)
        return -1;
    return isize;
}

// Compression slots per pooled writer. The pool does not tell its thread
// count; a run's pool has about one thread per processor. Several blocks per
// thread keep the pool busy when one thread is slow to finish the oldest
// block (the writer can queue no further than the slots go), which on a
// loaded machine costs a third of the throughput with one slot per thread.
// Asked once: the processor count is read from /sys on every call, and every
// writer of a shard part asks for each of its block buffers.
size_t poolSlotCount() {
    static const size_t count = std::clamp(4u * std::thread::hardware_concurrency(), 4u, 128u);
    return count;
}

// Block buffers of closed writers' pools, lent to the next pool: a writer
// per output part would otherwise take (and fault in) fresh pages for all
// its slots, on the worker that opens the part. A slot's buffers are always
// written before they are read, so they are not cleared.
struct SpareBlocks {
    std::mutex mutex;
    std::vector<uint8_t*> buffers;
    ~SpareBlocks() {
        for (uint8_t* buffer : buffers) delete[] buffer;
    }
};

SpareBlocks& spareBlocks() {
    static SpareBlocks spare;
    return spare;
}

uint8_t* takeBlockBuffer() {
    SpareBlocks& spare = spareBlocks();
    {
        std::lock_guard<std::mutex> lock(spare.mutex);
        if (!spare.buffers.empty()) {
            uint8_t* buffer = spare.buffers.back();
            spare.buffers.pop_back();
            return buffer;
        }
    }
    return new uint8_t[kBgzfBlockSize];
}

// Keeps at most four pools' worth; the rest is freed.
void giveBlockBuffer(uint8_t* buffer) {
    if (!buffer) return;
    SpareBlocks& spare = spareBlocks();
    {
        std::lock_guard<std::mutex> lock(spare.mutex);
        if (spare.buffers.size() < 8 * poolSlotCount()) {
            spare.buffers.push_back(buffer);
            return;
        }
    }
    delete[] buffer;
}

void compressBlock(BGZFHandle::Block* slot) {
    slot->outputLength = BgzfBlockCompressor::forThread(slot->level)
                             ->compress(slot->input, size_t(slot->inputLength), slot->output, slot->fast);
}

}  // namespace

// The last blocks inflated by any of the handles reading one file, by file
// offset (one slot per offset hash): threads working through neighbouring
// short regions need the same blocks, and copying one costs far less than
// inflating it again. Each slot owns one block-sized buffer, refilled in
// place under the slot's own lock, so keeping a block allocates nothing and
// threads on different blocks never wait for each other. A slot also names
// the block a thread is inflating into it, so that a thread needing that
// very block at the same moment (threads reading on over the same stretch
// arrive together) inflates the block after it instead of the same one
// again (the block after is the one the other thread needs next), then
// copies the first once it is kept, waiting a little for it when the other
// thread is not quite done: inflating it too would take longer.
// A block buffer held by reference: by the cache slot that keeps its block
// and by the handles reading it, so that keeping a block and taking a kept
// one copy nothing. Whoever holds the only reference may refill it.
struct BGZFHandle::SharedBuffer {
    std::atomic<int> refs{1};
    alignas(64) uint8_t data[kBgzfBlockSize];
};

struct BGZFHandle::SharedBlocks {
    static constexpr size_t kSlots = 128;
    // Slots holding a block, over the caches of all files. A run over many
    // inputs (a joint call over hundreds of files) would otherwise hold a
    // full cache for every one of them; past this many, a cache only refills
    // the slots it already holds.
    static constexpr int64_t kMaxHeldSlots = 1024;
    static std::atomic<int64_t> heldSlots;
    // Clones reading through the cache. With one (a single worker) nobody
    // else could ever take a kept block, so blocks are neither kept nor
    // looked up.
    std::atomic<int> readers{0};
    bool inUse() const { return readers.load(std::memory_order_relaxed) > 1; }
    struct Slot {
        std::atomic<int64_t> inflating{-1};  // address of the block being inflated for the slot
        std::mutex mutex;
        int64_t address = -1;
        int32_t size = 0;  // of the compressed block
        uint32_t length = 0;
        SharedBuffer* buffer = nullptr;  // a reference, once used
    };
    Slot slots[kSlots];
    // Buffers nobody holds, for the next one needed (fresh ones would be
    // faulted in page by page).
    std::mutex spareMutex;
    std::vector<SharedBuffer*> spare;

    ~SharedBlocks() {
        for (Slot& e : slots) {
            if (e.buffer) heldSlots.fetch_sub(1, std::memory_order_relaxed);
            release(e.buffer);
        }
        for (SharedBuffer* b : spare) delete b;
    }
    // A buffer only the caller holds.
    SharedBuffer* acquire() {
        {
            std::lock_guard<std::mutex> lock(spareMutex);
            if (!spare.empty()) {
                SharedBuffer* b = spare.back();
                spare.pop_back();
                b->refs.store(1, std::memory_order_relaxed);
                return b;
            }
        }
        return new SharedBuffer;
    }
    void release(SharedBuffer* b) {
        if (!b || b->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        std::lock_guard<std::mutex> lock(spareMutex);
        spare.push_back(b);
    }

    static size_t slotOf(int64_t address) { return size_t(uint64_t(address) * 0x9E3779B97F4A7C15ull >> 57); }
    // Marks the block at address as being inflated by the caller: false when
    // another thread is inflating a block for its slot (`other` says which).
    bool claim(int64_t address, int64_t& other) {
        other = -1;
        return slots[slotOf(address)].inflating.compare_exchange_strong(other, address);
    }
    void release(int64_t address) { slots[slotOf(address)].inflating.store(-1, std::memory_order_release); }
    // Waits, a short while at most, until no thread inflates the block at
    // address any more: true when none does.
    bool awaitInflated(int64_t address) {
        const std::atomic<int64_t>& inflating = slots[slotOf(address)].inflating;
        const auto start = std::chrono::steady_clock::now();
        while (inflating.load(std::memory_order_acquire) == address) {
            const auto waited = std::chrono::steady_clock::now() - start;
            if (waited > std::chrono::microseconds(kAwaitMicros)) return false;
            // The other thread is usually about done: a system call per
            // look would cost more than the wait.
            if (waited < std::chrono::microseconds(kSpinMicros))
                for (int i = 0; i < 32; ++i) __builtin_ia32_pause();
            else
                std::this_thread::yield();
        }
        return true;
    }
    // Longer than an inflation takes: a thread that is switched out while
    // it inflates is not waited for.
    static constexpr int kAwaitMicros = 500;
    static constexpr int kSpinMicros = 50;
    bool holds(int64_t address) {
        Slot& e = slots[slotOf(address)];
        std::lock_guard<std::mutex> lock(e.mutex);
        return e.address == address;
    }
    // A reference to the buffer of the block at address when a slot holds it.
    SharedBuffer* find(int64_t address, int32_t& size, uint32_t& length) {
        Slot& e = slots[slotOf(address)];
        std::lock_guard<std::mutex> lock(e.mutex);
        if (e.address != address) return nullptr;
        e.buffer->refs.fetch_add(1, std::memory_order_relaxed);
        size = e.size;
        length = e.length;
        return e.buffer;
    }
    // The slot takes a reference to the block's buffer (the caller keeps its own).
    // An empty slot stays empty when all files' caches hold their share.
    void keep(int64_t address, int32_t size, SharedBuffer* block, uint32_t length) {
        Slot& e = slots[slotOf(address)];
        SharedBuffer* old;
        {
            std::lock_guard<std::mutex> lock(e.mutex);
            if (!e.buffer && heldSlots.fetch_add(1, std::memory_order_relaxed) >= kMaxHeldSlots) {
                heldSlots.fetch_sub(1, std::memory_order_relaxed);
                return;
            }
            block->refs.fetch_add(1, std::memory_order_relaxed);
            old = e.buffer;
            e.buffer = block;
            e.address = address;
            e.size = size;
            e.length = length;
        }
        release(old);
    }
};

std::atomic<int64_t> BGZFHandle::SharedBlocks::heldSlots{0};

BGZFHandle::BGZFHandle() {
    assert(compressBound(0xff00) < 0x10000 && "compressBound(0xff00) < 0x10000");
    // Left as they come: a reader writes every byte it reads back, and
    // zeroing would fault in every page of them (64 KB a buffer) in each
    // worker's clones and the run's own handles, while a reader often
    // touches a few. A writer zeroes them as it opens.
    block = new uint8_t[kBgzfBlockSize];
    compressed = new uint8_t[kBgzfBlockSize];
    previous = new uint8_t[kBgzfBlockSize];
}

// Zeroed, as compressors may look a few bytes past a block's data.
void BGZFHandle::zeroBuffers() {
    std::memset(block, 0, kBgzfBlockSize);
    std::memset(compressed, 0, kBgzfBlockSize);
    std::memset(previous, 0, kBgzfBlockSize);
}

BGZFHandle::~BGZFHandle() {
    try {
        close();
    } catch (...) {
        // A destructor cannot report; close() is the checked way out.
    }
    releaseCodec();
    ownBuffers(false);  // shared buffers back to their cache, none taken
    delete[] block;
    delete[] compressed;
    delete[] previous;
}

// In a handle whose clones share a cache, block and previous become
// referenced buffers (their bytes kept), so that blocks pass to and from the
// cache without copies.
void BGZFHandle::shareBuffers() {
    auto share = [this](uint8_t*& buffer, SharedBuffer*& ref, uint32_t length) {
        if (ref) return;
        ref = shared->acquire();
        std::memcpy(ref->data, buffer, length);
        delete[] buffer;
        buffer = ref->data;
    };
    share(block, blockRef, blockLength);
    share(previous, previousRef, previousLength);
}

// Back to buffers of the handle's own (their bytes are not kept), or to
// none when replace is false (the handle goes). Called by close(), which
// never fails for want of memory: a buffer that cannot be had stays shared,
// to go back to the cache with the handle.
void BGZFHandle::ownBuffers(bool replace) {
    auto own = [this, replace](uint8_t*& buffer, SharedBuffer*& ref) {
        if (!ref) return;
        uint8_t* mine = nullptr;
        if (replace && !(mine = new (std::nothrow) uint8_t[kBgzfBlockSize])) return;
        shared->release(ref);
        ref = nullptr;
        buffer = mine;
    };
    own(block, blockRef);
    own(previous, previousRef);
    if (shared) shared->release(aheadRef);
    aheadRef = nullptr;
}

int BGZFHandle::setIOError(int cause) {
    errorFlags |= kIOError;
    error = cause;
    return -1;
}

void BGZFHandle::resetPositions() {
    blockLength = blockOffset = 0;
    blockAddress = nextAddress = 0;
    fileBehind = false;
    previousLength = 0;
    previousAddress = previousNext = 0;
    blockSerial = firstKnownSerial = 0;
    blockStarts.clear();
}

void BGZFHandle::forgetBlocksBefore(int64_t serial) {
    while (!blockStarts.empty() && firstKnownSerial < serial) {
        blockStarts.pop_front();
        ++firstKnownSerial;
    }
}

int BGZFHandle::initCodec() {
    if (mode & kWriteMode) {
        if (!BgzfBlockCompressor::forThread(level)->ok()) return -1;
    } else if (!inflater) {
        inflater = libdeflate_alloc_decompressor();
        if (!inflater) return -1;
    }
    return 0;
}

void BGZFHandle::releaseCodec() {
    libdeflate_free_decompressor(inflater);
    inflater = nullptr;
}

int BGZFHandle::openFile(const char* path, const char* openMode) {
    if (file) close();
    errorFlags = 0;
    error = 0;
    bool stdStream = strcmp(path, "-") == 0;
    if (strpbrk(openMode, "rR")) {
        mode = 0;
        file = stdStream ? stdin : fopen(path, "r");
    } else if (strpbrk(openMode, "wW")) {
        mode = kWriteMode;
        file = stdStream ? stdout : fopen(path, "w");
        const char* digit = openMode;
        while (*digit && !isdigit(uint8_t(*digit))) ++digit;
        level = *digit ? int(strtol(digit, nullptr, 10)) : -1;
        if (strchr(openMode, 'u')) level = 0;
    } else {
        errorFlags |= kUsageError;
        return -1;
    }
    if (!file) return setIOError(errno);
    if (mode & kWriteMode) {
        zeroBuffers();
        // Blocks are written whole, so a block-sized stdio buffer turns each
        // into one system call.
        setvbuf(file, reinterpret_cast<char*>(previous), _IOFBF, kBgzfBlockSize);
        fastCompress = level == 1;
        if (level < 0 || level > 9) level = -1;
    }
    if (initCodec() < 0) {
        errorFlags |= kZlibError;
        return -1;
    }
    resetPositions();
    return 0;
}

IOHandle* BGZFHandle::open(const char* path, const char* openMode) {
    FILE* opened = fopen(path, openMode);
    if (!opened) return nullptr;
    BGZFHandle* handle = new BGZFHandle();
    handle->file = opened;
    handle->level = level;
    if (openMode[0] != 'r') {
        handle->mode = kWriteMode;
        handle->zeroBuffers();
        setvbuf(opened, reinterpret_cast<char*>(handle->previous), _IOFBF, kBgzfBlockSize);
        handle->fastCompress = level == 1;
    }
    if (handle->initCodec() < 0) handle->errorFlags |= kZlibError;
    return handle;
}

IOHandle* BGZFHandle::clone() {
    if ((mode & kWriteMode) || !file) {
        errorFlags |= kUsageError;
        return nullptr;
    }
    PreadState* direct = nullptr;
    FILE* shared = fopenPread(file, kBgzfBlockSize, &direct);
    if (!shared) {
        setIOError(errno);
        return nullptr;
    }
    BGZFHandle* copy = new BGZFHandle();
    copy->file = shared;
    copy->direct = direct;
    copy->mode = kShared;
    {
        // Every worker clones the run's inputs as it starts, all at once: the
        // first clone's cache must be the one every later clone copies (a
        // pointer copied while another thread sets it is torn).
        static std::mutex cloning;
        std::lock_guard<std::mutex> lock(cloning);
        if (!this->shared) this->shared = std::make_shared<SharedBlocks>();
        copy->shared = this->shared;
        copy->shared->readers.fetch_add(1, std::memory_order_relaxed);
    }
    copy->level = level;
    if (copy->initCodec() < 0) copy->errorFlags |= kZlibError;
    return copy;
}

const char* BGZFHandle::error_text() {
    if (errorFlags & kIOError) return error ? strerror(error) : "truncated file";
    if (errorFlags & kHeaderError) return "corrupted or invalid header";
    if (errorFlags & kZlibError) return "zlib error";
    if (errorFlags & kUsageError) return "usage error";
    return strerror(0);
}

// ---- reading ----

// Moves the file to offset: 0, or -1 with the input/output bit.
int BGZFHandle::moveFile(int64_t offset) {
    if (direct) return direct->moveTo(offset) ? 0 : setIOError(errno);
    return fseeko(file, offset, SEEK_SET) < 0 ? setIOError(errno) : 0;
}

// The raw block at the file's position: its size, 0 at the end of the file,
// or kBadHeader / kReadFailed (*cause as in readRawBlock). A clone looks at
// it in place (valid until its next raw read); else it is read into `into`.
int BGZFHandle::rawBlockAt(uint8_t* into, const uint8_t** raw, int* cause) {
    if (direct) return peekRawBlock(direct, raw, cause);
    *raw = into;
    return readRawBlock(file, into, cause);
}

// Reads the block at the file's position (into `into`, or in place on a
// clone). 0 with *raw and *blockSize set; 1 at the end of the file; -1 on
// error.
int BGZFHandle::readBlockRaw(uint8_t* into, const uint8_t** raw, int* blockSize) {
    if (fileBehind) {
        fileBehind = false;
        if (moveFile(nextAddress) < 0) return -1;
    }
    int cause = 0;
    const int got = rawBlockAt(into, raw, &cause);
    if (got == 0) return 1;
    if (got == kBadHeader) {
        errorFlags |= kHeaderError;
        return -1;
    }
    if (got == kReadFailed) return setIOError(cause);
    *blockSize = got;
    return 0;
}

int BGZFHandle::inflateBlock(const uint8_t* raw, int blockSize) {
    if (blockRef && blockRef->refs.load(std::memory_order_acquire) > 1) {
        // The cache or another handle still reads this buffer.
        shared->release(blockRef);
        blockRef = shared->acquire();
        block = blockRef->data;
    }
    const int64_t length = inflateRawBlock(inflater, raw, blockSize, block);
    if (length < 0) {
        errorFlags |= kZlibError;
        return -1;
    }
    ++inflateCount;
    blockLength = uint32_t(length);
    return 0;
}

// The current block becomes the kept one (buffers exchanged).
void BGZFHandle::keepCurrentBlock() {
    std::swap(block, previous);
    std::swap(blockRef, previousRef);
    previousLength = blockLength;
    previousAddress = blockAddress;
    previousNext = nextAddress;
    blockLength = 0;
}

// The kept block becomes the current one and the block being left is kept;
// the file moves to the end of the block swapped in.
void BGZFHandle::swapInKept() {
    std::swap(block, previous);
    std::swap(blockRef, previousRef);
    std::swap(blockLength, previousLength);
    std::swap(blockAddress, previousAddress);
    std::swap(nextAddress, previousNext);
}

// A used-up block is left behind so that tell names the next block.
void BGZFHandle::moveOn() {
    if (blockLength > 0 && previousAddress < blockAddress) keepCurrentBlock();
    blockLength = 0;
    blockOffset = 0;
    blockAddress = nextAddress;
}

int BGZFHandle::loadNextBlock() {
    if (blockLength > 0) blockOffset = 0;
    if (previousLength > 0 && previousAddress == nextAddress) {
        swapInKept();
        fileBehind = true;
        return 0;
    }
    if (blockLength > 0 && previousAddress < blockAddress) keepCurrentBlock();
    blockLength = 0;
    blockAddress = nextAddress;
    SharedBlocks* cache = shared && shared->inUse() ? shared.get() : nullptr;
    if (cache) shareBuffers();
    // Takes the block from the cache when a slot holds it; its size when so.
    auto takeCached = [&]() -> int32_t {
        int32_t keptSize = 0;
        uint32_t keptLength = 0;
        SharedBuffer* found = cache->find(blockAddress, keptSize, keptLength);
        if (!found) return 0;
        cache->release(blockRef);
        blockRef = found;
        block = found->data;
        blockLength = keptLength;
        return keptSize;
    };
    if (cache) {
        if (const int32_t keptSize = takeCached()) {
            nextAddress += keptSize;
            fileBehind = true;
            return 0;
        }
    }
    int size = 0;
    const uint8_t* raw = nullptr;
    int got = readBlockRaw(compressed, &raw, &size);
    if (got != 0) return got < 0 ? -1 : 0;
    nextAddress += size;
    bool claimed = false;
    if (cache) {
        int64_t other;
        claimed = cache->claim(blockAddress, other);
        // Another thread may have kept the block while this one read it.
        if (claimed && takeCached()) {
            cache->release(blockAddress);
            return 0;
        }
        if (!claimed && other == blockAddress) {
            // Another thread is inflating this very block: this one inflates
            // the next meanwhile, then takes the block once it is kept. The
            // next raw read may overwrite a block looked at in place.
            if (raw != compressed) {
                memcpy(compressed, raw, size_t(size));
                raw = compressed;
            }
            inflateAhead(cache);
            if (takeCached() || (cache->awaitInflated(blockAddress) && takeCached())) return 0;
        }
    }
    int result = inflateBlock(raw, size);
    if (result == 0 && cache && blockLength > 0) cache->keep(blockAddress, size, blockRef, blockLength);
    if (claimed) cache->release(blockAddress);
    return result;
}

// Inflates the block after the current one into the cache (unless it is
// there or being inflated), leaving the file where it was. Whatever goes
// wrong is left for the reader that gets there to meet and report.
void BGZFHandle::inflateAhead(SharedBlocks* cache) {
    const int64_t address = nextAddress;
    int64_t other;
    if (!cache->claim(address, other)) return;
    if (!cache->holds(address)) {
        if (!ahead && !direct) ahead.reset(new uint8_t[kBgzfBlockSize]);
        if (!aheadRef) aheadRef = cache->acquire();
        const uint8_t* raw = nullptr;
        int cause;
        const int blockSize = rawBlockAt(ahead.get(), &raw, &cause);
        // As loadNextBlock inflates and keeps it; an empty block is never
        // kept. The slot takes the buffer over.
        const int64_t length = blockSize > 0 ? inflateRawBlock(inflater, raw, blockSize, aheadRef->data) : -1;
        if (length > 0) {
            cache->keep(address, blockSize, aheadRef, uint32_t(length));
            cache->release(aheadRef);
            aheadRef = nullptr;
        }
        if (!direct) clearerr(file);
        fileBehind = true;
    }
    cache->release(address);
}

// Loads the block at blockAddress when none is loaded (after a seek).
int BGZFHandle::ensureLoaded() {
    if (blockLength > 0) return 0;
    uint32_t offset = blockOffset;
    if (loadNextBlock() < 0) return -1;
    blockOffset = offset;
    return 0;
}

template <class Find>
ssize_t BGZFHandle::readWith(void* out, size_t length, Find find) {
    if (mode & kWriteMode) {
        errorFlags |= kUsageError;
        return -1;
    }
    if (length == 0) return 0;
    uint8_t* dest = static_cast<uint8_t*>(out);
    size_t done = 0;
    bool found = false;
    while (done < length && !found) {
        if (blockOffset >= blockLength) {
            if (loadNextBlock() < 0) return -1;
            if (blockLength == 0) {  // end of file, or an empty block
                moveOn();
                return ssize_t(done);
            }
            if (blockOffset > blockLength) {  // a virtual offset past the block's data
                errorFlags |= kUsageError;
                return -1;
            }
        }
        size_t piece = std::min(size_t(blockLength - blockOffset), length - done);
        piece = find(block + blockOffset, piece, &found);
        memcpy(dest + done, block + blockOffset, piece);
        blockOffset += uint32_t(piece);
        done += piece;
    }
    if (blockOffset == blockLength) moveOn();
    return ssize_t(done);
}

ssize_t BGZFHandle::read(void* out, size_t length) {
    return readWith(out, length, [](const uint8_t*, size_t n, bool*) { return n; });
}

ssize_t BGZFHandle::read_until(void* out, size_t length, char delimiter) {
    return readWith(out, length, [delimiter](const uint8_t* p, size_t n, bool* found) {
        return throughDelimiter(p, n, delimiter, found);
    });
}

// Calls read (read or read_until) until length bytes, the delimiter (when
// non-negative) or the end of the file: a call that gives nothing and leaves
// the position where it was has met the end; one that gives nothing but moves
// on has passed an empty block.
template <class Read>
ssize_t BGZFHandle::readAcross(uint8_t* out, size_t length, int delimiter, Read read) {
    size_t done = 0;
    while (done < length) {
        const off_t at = seek(0, SEEK_CUR);
        const ssize_t n = read(out + done, length - done);
        if (n < 0) return -1;
        done += size_t(n);
        if (n > 0 && delimiter >= 0 && out[done - 1] == uint8_t(delimiter)) break;
        if (n == 0 && seek(0, SEEK_CUR) == at) break;
    }
    return ssize_t(done);
}

ssize_t BGZFHandle::read_across(void* out, size_t length) {
    return readAcross(static_cast<uint8_t*>(out), length, -1,
                      [this](uint8_t* p, size_t n) { return read(p, n); });
}

ssize_t BGZFHandle::read_until_across(void* out, size_t length, char delimiter) {
    return readAcross(static_cast<uint8_t*>(out), length, uint8_t(delimiter),
                      [this, delimiter](uint8_t* p, size_t n) { return read_until(p, n, delimiter); });
}

const uint8_t* BGZFHandle::peek(size_t length) {
    if (mode & kWriteMode) {
        errorFlags |= kUsageError;
        return nullptr;
    }
    if (blockLength == 0) {
        if (ensureLoaded() < 0) return nullptr;
        if (blockLength == 0) {  // end of file, or an empty block: left to read
            if (blockOffset == 0) moveOn();
            return nullptr;
        }
    }
    if (blockOffset > blockLength || blockLength - blockOffset < length) return nullptr;
    return block + blockOffset;
}

void BGZFHandle::skip(size_t length) {
    blockOffset += uint32_t(length);
    if (blockOffset == blockLength) moveOn();
}

off_t BGZFHandle::seek(off_t where, int whence) {
    if (where == 0 && whence == SEEK_CUR) return off_t(uint64_t(blockAddress) << 16 | blockOffset);
    if ((mode & kWriteMode) || whence != SEEK_SET || !file) {
        errorFlags |= kUsageError;
        return -1;
    }
    int64_t target = int64_t(uint64_t(where) >> 16);
    uint32_t offset = uint32_t(where & 0xffff);
    if (target == blockAddress) {
        blockOffset = offset;
        return 0;
    }
    if (previousLength > 0 && target == previousAddress) {
        swapInKept();
        blockOffset = offset;
        fileBehind = true;
        return 0;
    }
    if (blockLength > 0 && previousAddress < blockAddress) keepCurrentBlock();
    blockLength = 0;
    blockOffset = offset;
    blockAddress = target;
    // The file stands at nextAddress (unless a read failed); moving it there
    // again would only throw away stdio's buffer.
    if (target != nextAddress || errorFlags != 0) {
        nextAddress = target;
        fileBehind = false;
        if (moveFile(target) < 0) return -1;
    }
    return 0;
}

int BGZFHandle::eofPresent() {
    if (!file) return 0;
    uint8_t tail[sizeof(kBgzfEofBlock)];
    if (direct)  // read aside: the position and the bytes at hand stay
        return direct->size >= off_t(sizeof(tail)) &&
               pread(direct->fd, tail, sizeof(tail), direct->size - off_t(sizeof(tail))) == ssize_t(sizeof(tail)) &&
               memcmp(tail, kBgzfEofBlock, sizeof(tail)) == 0;
    off_t here = ftello(file);
    int present = fseeko(file, -off_t(sizeof(tail)), SEEK_END) == 0 &&
                  fread(tail, 1, sizeof(tail), file) == sizeof(tail) &&
                  memcmp(tail, kBgzfEofBlock, sizeof(tail)) == 0;
    clearerr(file);
    if (here >= 0) fseeko(file, here, SEEK_SET);
    return present;
}

int64_t BGZFHandle::completeSize() {
    if (!file || !eofPresent()) return -1;
    if (direct) return direct->size;
    struct stat st;
    return fstat(fileno(file), &st) == 0 ? int64_t(st.st_size) : -1;
}

bool BGZFHandle::chunkEndsWithFile(uint64_t begin, uint64_t end) {
    const int64_t size = completeSize();
    return size >= 0 && (begin >> 16) <= uint64_t(size) && (end >> 16) <= uint64_t(size);
}

// ---- writing ----

ssize_t BGZFHandle::write(const void* data, size_t length) {
    if (!(mode & kWriteMode) || !file) {
        errorFlags |= kUsageError;
        return -1;
    }
    const uint8_t* src = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < length) {
        size_t piece = std::min(size_t(kBgzfMaxBlockData - blockOffset), length - done);
        memcpy(block + blockOffset, src + done, piece);
        blockOffset += uint32_t(piece);
        done += piece;
        if (blockOffset == uint32_t(kBgzfMaxBlockData) && flush() < 0) return -1;
    }
    return ssize_t(length);
}

int BGZFHandle::ensureRoom(size_t length) {
    if (blockOffset + length > size_t(kBgzfMaxBlockData)) return flush();
    return 0;
}

int BGZFHandle::writeRaw(const uint8_t* data, size_t length) {
    if (fwrite(data, 1, length, file) != length) return setIOError(errno);
    blockAddress += int64_t(length);
    return 0;
}

int BGZFHandle::compressAndWrite() {
    int size = BgzfBlockCompressor::forThread(level)->compress(block, blockOffset, compressed,
                                                                fastCompress);
    if (size < 0) {
        errorFlags |= kZlibError;
        return -1;
    }
    blockStarts.push_back(blockAddress);
    ++blockSerial;
    if (writeRaw(compressed, size_t(size)) < 0) return -1;
    blockOffset = 0;
    return 0;
}

int BGZFHandle::flush() {
    if (!(mode & kWriteMode) || !file) {
        errorFlags |= kUsageError;
        return -1;
    }
    if (blockOffset == 0) return 0;
    return pool ? queueBlock() : compressAndWrite();
}

int BGZFHandle::close() {
    if (!file) return 0;
    int result = 0;
    std::exception_ptr failure;
    if (mode & kWriteMode) {
        // Every step runs even after a failure, so the pool's tasks are all
        // waited for and the file is closed; the first failure is reported.
        try {
            if (flush() < 0) result = -1;
        } catch (...) {
            failure = std::current_exception();
            result = -1;
        }
        try {
            if (setThreadPool(nullptr) < 0) result = -1;
        } catch (...) {
            if (!failure) failure = std::current_exception();
            result = -1;
        }
        if (result == 0 && fwrite(kBgzfEofBlock, 1, sizeof(kBgzfEofBlock), file) != sizeof(kBgzfEofBlock))
            result = setIOError(errno);
        if (fflush(file) != 0 && result == 0) result = setIOError(errno);
    }
    resetPositions();
    ownBuffers();
    FILE* closing = file;
    file = nullptr;
    direct = nullptr;
    if (fclose(closing) != 0 && result == 0) result = setIOError(errno);
    releaseCodec();
    if (failure) std::rethrow_exception(failure);
    return result;
}

// ---- pooled compression ----

namespace {

bool claim(BGZFHandle::Block* slot) { return !slot->claimed->exchange(true); }

}  // namespace

struct BGZFHandle::Pool {
    explicit Pool(size_t count) : slots(count) {}
    thread_coop* pool = nullptr;
    bool background = false;  // tasks for threads with nothing else to do
    std::vector<Block> slots;
    std::deque<Block*> pending;
    std::deque<Block*> free;
};

int64_t BGZFHandle::blockAddressOf(int64_t serial) const {
    if (serial < firstKnownSerial) return -1;
    const uint64_t i = uint64_t(serial - firstKnownSerial);
    if (i < blockStarts.size()) return blockStarts[i];
    if (serial == blockSerial && (!pool || pool->pending.empty())) return blockAddress;
    return -1;
}

int BGZFHandle::setThreadPool(thread_coop* threads, bool background) {
    if (!(mode & kWriteMode)) return 0;
    int result = 0;
    if (pool) {
        std::exception_ptr failure;
        try {
            result = drainPending();
        } catch (...) {
            failure = std::current_exception();
        }
        // After a failure blocks may still be pending: take back those no
        // task has started and wait for those a task is compressing before
        // the buffers go. A block the writer compressed has no task on it.
        for (Block* slot : pool->pending)
            if (!slot->compressedHere && !claim(slot)) slot->result.wait();
        for (Block& slot : pool->slots) {
            giveBlockBuffer(slot.input);
            giveBlockBuffer(slot.output);
        }
        delete pool;
        pool = nullptr;
        if (failure) std::rethrow_exception(failure);
    }
    if (threads) {
        pool = new Pool(poolSlotCount());
        pool->pool = threads;
        pool->background = background;
        for (Block& slot : pool->slots) {
            slot.input = takeBlockBuffer();
            slot.output = takeBlockBuffer();
            slot.level = level;
            slot.fast = fastCompress;
            pool->free.push_back(&slot);
        }
    }
    return result;
}

// Until slot's block is compressed, the writer compresses pending blocks that
// no pool thread has started, oldest first, itself: a busy or sleeping pool
// never stalls the writer, and an idle one keeps its blocks. A task's
// exception is rethrown here.
void BGZFHandle::waitOrHelp(Block* slot) {
    if (slot->compressedHere) return;
    if (claim(slot)) {
        compressBlock(slot);
        slot->compressedHere = true;
        return;
    }
    for (Block* later : pool->pending) {
        if (slot->result.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
        if (!later->compressedHere && claim(later)) {
            compressBlock(later);
            later->compressedHere = true;
        }
    }
    slot->result.get();
}

// Removes the oldest pending slot once its block is compressed.
BGZFHandle::Block* BGZFHandle::waitOldest() {
    Block* slot = pool->pending.front();
    pool->pending.pop_front();
    waitOrHelp(slot);
    return slot;
}

int BGZFHandle::writeSlot(Block* slot) {
    if (slot->outputLength < 0) {
        errorFlags |= kZlibError;
        return -1;
    }
    blockStarts.push_back(blockAddress);
    if (writeRaw(slot->output, size_t(slot->outputLength)) < 0) return -1;
    slot->outputLength = 0;
    return 0;
}

// True when the slot's block is compressed (its result may be taken at once).
bool BGZFHandle::slotDone(Block* slot) {
    return slot->compressedHere || slot->result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

int BGZFHandle::queueBlock() {
    Block* slot;
    // The oldest block, once compressed, is written and its slot taken again
    // before a free one, and the free slot last used before one used longer
    // ago: a writer that the pool keeps up with cycles through a few slots
    // whose buffers are in memory and in cache, instead of touching (and
    // faulting in) the buffers of every slot. With no free slot, the writer
    // waits for the oldest block.
    if (!pool->pending.empty() && (pool->free.empty() || slotDone(pool->pending.front()))) {
        slot = waitOldest();
        if (writeSlot(slot) < 0) {
            pool->free.push_back(slot);
            return -1;
        }
    } else if (!pool->free.empty()) {
        slot = pool->free.back();
        pool->free.pop_back();
    } else {
        errorFlags |= kUsageError;  // every slot lost to earlier failures
        return -1;
    }
    std::swap(slot->input, block);
    slot->inputLength = int32_t(blockOffset);
    slot->compressedHere = false;
    // A task that loses the claim to the writer touches only its own flag,
    // so it may run after the slot is reused or freed.
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
    slot->claimed = flag;
    std::packaged_task<void()> task([slot, flag] {
        if (!flag->exchange(true)) compressBlock(slot);
    });
    slot->result = task.get_future();
    if (pool->background)
        pool->pool->enqueueBackground(std::move(task), flag);
    else
        pool->pool->enqueue(std::move(task));
    pool->pending.push_back(slot);
    ++blockSerial;
    blockOffset = 0;
    return 0;
}

// Writes every pending block, oldest first; the pool stays attached.
int BGZFHandle::drainPending() {
    if (!pool) return 0;
    while (!pool->pending.empty()) {
        Block* slot = waitOldest();
        int written = writeSlot(slot);
        pool->free.push_back(slot);
        if (written < 0) return -1;
    }
    return 0;
}

// ---- copying blocks ----

int BGZFHandle::copy_range(IOHandle* other, off_t begin, off_t end, BlockMap* map) {
    BGZFHandle* source = dynamic_cast<BGZFHandle*>(other);
    if (!source) {
        error = EINVAL;
        return -1;
    }
    if (!(mode & kWriteMode) || !file) {
        errorFlags |= kUsageError;
        return -3;
    }
    if ((source->mode & kWriteMode) || !source->file) {
        source->errorFlags |= kUsageError;
        return -2;
    }
    // Raw blocks go straight to the file, so blocks still being compressed
    // must land first.
    if (drainPending() < 0) return -3;
    uint64_t from = uint64_t(begin), to = uint64_t(end);
    uint32_t headOffset = uint32_t(from & 0xffff), tailOffset = uint32_t(to & 0xffff);
    int64_t tailAddress = int64_t(to >> 16);
    if (source->seek(begin, SEEK_SET) < 0) return -2;

    if (headOffset > 0) {
        if (source->ensureLoaded() < 0) return -2;
        bool endsHere = source->blockAddress == tailAddress;
        uint32_t stop = endsHere ? tailOffset : source->blockLength;
        if (headOffset > stop || stop > source->blockLength) {
            source->errorFlags |= kUsageError;
            return -2;
        }
        uint32_t n = stop - headOffset;
        // The piece must not straddle two destination blocks, or the map's
        // single entry for it would not hold for its tail.
        if (blockOffset + n > uint32_t(kBgzfMaxBlockData) && flush() < 0) return -3;
        if (pool && drainPending() < 0) return -3;
        if (map) (*map)[from] = uint64_t(seek(0, SEEK_CUR));
        if (write(source->block + headOffset, n) < 0) return -3;
        source->blockOffset = stop;
        if (endsHere) return 0;
        source->moveOn();
    }

    if (flush() < 0 || drainPending() < 0) return -3;
    if (recompressPool) {
        int rc = copyBlocksAgain(source, tailAddress, map);
        if (rc < 0) return rc;
        return copyTail(source, tailOffset);
    }
    if (map) (*map)[uint64_t(source->blockAddress) << 16] = uint64_t(blockAddress) << 16;

    // Whole blocks, byte for byte. The source's current block (if loaded)
    // stays valid: raw blocks pass through its compressed buffer only.
    int64_t address = source->blockAddress;
    if (source->blockLength > 0 && source->previousAddress < source->blockAddress) source->keepCurrentBlock();
    source->fileBehind = false;
    if (source->moveFile(address) < 0) return -1;
    while (address < tailAddress) {
        int size = 0;
        const uint8_t* raw = nullptr;
        int got = source->readBlockRaw(source->compressed, &raw, &size);
        if (got > 0) source->setIOError(0);  // the range runs past the end of the file
        if (got != 0) return -2;
        if (writeRaw(raw, size_t(size)) < 0) return -3;
        address += size;
    }
    source->blockLength = 0;
    source->blockOffset = 0;
    source->blockAddress = source->nextAddress = address;
    if (address != tailAddress) {  // end does not name a block start
        source->errorFlags |= kUsageError;
        return -2;
    }
    return copyTail(source, tailOffset);
}

// The range's last piece, the head of the source's block at its position.
int BGZFHandle::copyTail(BGZFHandle* source, uint32_t tailOffset) {
    if (tailOffset == 0) return 0;
    if (source->ensureLoaded() < 0) return -2;
    if (tailOffset > source->blockLength) {
        source->errorFlags |= kUsageError;
        return -2;
    }
    if (write(source->block, tailOffset) < 0) return -3;
    source->blockOffset = tailOffset;
    return 0;
}

// The whole blocks from the source's position to tailAddress, each inflated
// and compressed again as one block of this stream on the pool. Sizes
// change, so the map gets one entry per block, and one for the tail, which
// lands at the position reached.
int BGZFHandle::copyBlocksAgain(BGZFHandle* source, int64_t tailAddress, BlockMap* map) {
    std::vector<std::pair<int64_t, int64_t>> placed;  // source address, block number here
    int rc = setThreadPool(recompressPool) < 0 ? -3 : 0;
    // Threads running shards keep to them: the blocks go to threads that
    // have none, and the writer compresses what is left itself.
    if (pool) pool->background = true;
    while (rc == 0 && source->blockAddress < tailAddress) {
        if (source->ensureLoaded() < 0) {
            rc = -2;
        } else if (source->blockLength == 0 || source->blockLength > uint32_t(kBgzfMaxBlockData)) {
            // The file ends first, or a block would not fit one of ours.
            source->errorFlags |= kUsageError;
            rc = -2;
        } else {
            placed.emplace_back(source->blockAddress, blockSerial);
            if (write(source->block, source->blockLength) < 0 || flush() < 0) rc = -3;
            source->moveOn();
        }
    }
    if (setThreadPool(nullptr) < 0 && rc == 0) rc = -3;
    if (rc < 0) return rc;
    if (source->blockAddress != tailAddress) {  // end does not name a block start
        source->errorFlags |= kUsageError;
        return -2;
    }
    if (map) {
        for (const auto& [from, serial] : placed)
            (*map)[uint64_t(from) << 16] = uint64_t(blockAddressOf(serial)) << 16;
        (*map)[uint64_t(tailAddress) << 16] = uint64_t(blockAddress) << 16;
    }
    forgetBlocksBefore(blockSerial);
    return 0;
}

int BGZFHandle::setLevel(int newLevel) {
    if (!(mode & kWriteMode) || !file || pool) {
        errorFlags |= kUsageError;
        return -1;
    }
    if (flush() < 0) return -1;
    level = newLevel < 0 || newLevel > 9 ? -1 : newLevel;
    fastCompress = level == 1;
    if (initCodec() < 0) {
        errorFlags |= kZlibError;
        return -1;
    }
    return 0;
}

int BGZFHandle::copyRest(BGZFHandle* destination) {
    if ((mode & kWriteMode) || !file) {
        errorFlags |= kUsageError;
        return -1;
    }
    if (!(destination->mode & kWriteMode) || !destination->file) {
        destination->errorFlags |= kUsageError;
        return -1;
    }
    if (ensureLoaded() < 0) return -1;
    if (blockOffset > blockLength) {
        errorFlags |= kUsageError;
        return -1;
    }
    if (destination->write(block + blockOffset, blockLength - blockOffset) < 0) return -1;
    if (destination->flush() < 0 || destination->drainPending() < 0) return -1;
    moveOn();
    for (;;) {
        int size = 0;
        const uint8_t* raw = nullptr;
        int got = readBlockRaw(compressed, &raw, &size);
        if (got < 0) return -1;
        if (got > 0) break;
        nextAddress += size;
        // An end-of-file marker copied into the middle of the destination
        // would end its readers early there.
        if (size == int(sizeof(kBgzfEofBlock)) && memcmp(raw, kBgzfEofBlock, size) == 0) continue;
        if (destination->writeRaw(raw, size_t(size)) < 0) return -1;
    }
    blockAddress = nextAddress;
    return 0;
}

int isBgzfFile(const char* path) {
    FILE* in = fopen(path, "r");
    if (!in) return 0;
    uint8_t header[kBgzfHeaderSize];
    bool valid = fread(header, 1, sizeof(header), in) == sizeof(header) &&
                 memcmp(header, kBgzfHeader, sizeof(kBgzfHeader)) == 0;
    fclose(in);
    return valid;
}
