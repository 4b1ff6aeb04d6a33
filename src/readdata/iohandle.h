// Byte streams under every text file of the variant layer: the IOHandle
// interface, its buffered implementation over a plain descriptor
// (POSIXIOHandle), the factory that picks a kind from the file name, and the
// stdio range copy used to join plain-text shard parts.
#pragma once
#include <sys/types.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>

// Where copied bytes landed: source virtual offset -> destination virtual
// offset. A source position v translates through the entry with the greatest
// key not above v, to value + (v - key).
typedef std::map<uint64_t, uint64_t> BlockMap;

class IOHandle {
public:
    // Bits of mode.
    static constexpr uint8_t kWriteMode = 1;
    static constexpr uint8_t kShared = 2;  // shares another handle's file, never closes it

    virtual ~IOHandle() {}

    // A new read handle on the same file with its own position; null when
    // this handle cannot be cloned.
    virtual IOHandle* clone() = 0;
    // Opens path as a new handle of this kind; this handle is only a prototype.
    virtual IOHandle* open(const char* path, const char* mode) = 0;
    // Count read, 0 at end of file, -1 on error.
    virtual ssize_t read(void* buffer, size_t length) = 0;
    // length, or -1 on error.
    virtual ssize_t write(const void* buffer, size_t length) = 0;
    // seek(0, SEEK_CUR) is the tell; other seeks reposition a read handle.
    virtual off_t seek(off_t offset, int whence) = 0;
    // Reads through the first delimiter, or length bytes, or to the end.
    virtual ssize_t read_until(void* buffer, size_t length, char delimiter) = 0;
    // As read and read_until, but a short count (without the delimiter) comes
    // only at the end of the file: a BGZF read ends early at an empty block
    // inside the file (concatenated files), these read on past it.
    virtual ssize_t read_across(void* buffer, size_t length) { return read(buffer, length); }
    virtual ssize_t read_until_across(void* buffer, size_t length, char delimiter) {
        return read_until(buffer, length, delimiter);
    }
    virtual int flush() = 0;
    // Appends the bytes of source in [begin, end). 0; -1 when source is not of
    // this kind; -2 when reading source fails; -3 when writing fails.
    virtual int copy_range(IOHandle* source, off_t begin, off_t end, BlockMap* map) = 0;
    virtual int error_code() { return error; }
    virtual const char* error_text();
    // Writes out what is buffered and releases the file, reporting what the
    // destructor cannot: 0, or -1 with the cause kept in the handle. Writers
    // call it so that a full disk fails the run instead of leaving a
    // truncated file behind. Closing twice is harmless.
    virtual int close() = 0;

    bool writeMode() const { return mode & kWriteMode; }

    // Formatted text through the handle's write; returns write's result.
    static ssize_t printf(IOHandle* handle, const char* format, ...)
        __attribute__((format(printf, 2, 3)));
    static ssize_t vprintf(IOHandle* handle, const char* format, va_list args);

protected:
    uint8_t mode = 0;
    int error = 0;
};

// A stream over a plain file descriptor with a 16 KiB buffer. Clones read
// the same file with positioned reads at their own offsets.
class POSIXIOHandle : public IOHandle {
public:
    static constexpr int64_t kBufferSize = 16384;

    // Takes ownership of descriptor; a negative descriptor makes a prototype.
    POSIXIOHandle(int descriptor = -1, bool write = false);
    ~POSIXIOHandle() override;
    POSIXIOHandle(const POSIXIOHandle&) = delete;
    POSIXIOHandle& operator=(const POSIXIOHandle&) = delete;

    IOHandle* clone() override;
    IOHandle* open(const char* path, const char* mode) override;
    ssize_t read(void* buffer, size_t length) override;
    ssize_t write(const void* buffer, size_t length) override;
    off_t seek(off_t offset, int whence) override;
    ssize_t read_until(void* buffer, size_t length, char delimiter) override;
    int flush() override;
    int copy_range(IOHandle* source, off_t begin, off_t end, BlockMap* map) override;
    int close() override;

    // Refills the empty read buffer; 0 or -1.
    int fill();

private:
    int64_t logicalPosition() const;
    template <class Find>
    ssize_t readWith(void* buffer, size_t length, Find find);

    int descriptor;
    int64_t offset = 0;  // file position the buffer is measured from
    int64_t size = -1;   // file size when the handle was made; -1 for a pipe
    uint8_t* buffer = nullptr;
    uint8_t* cursor = nullptr;
    int64_t capacity = kBufferSize;
    int64_t count = 0;  // read: bytes not yet handed out; write: free space
};

// Opens path as a BGZFHandle when its extension is exactly "gz", else as a
// POSIXIOHandle. On failure prints "Failed to open %s: %s\n" and returns null
// (errno kept).
IOHandle* openIOHandle(const char* path, const char* mode);

// The length of the first n bytes at p up to and including delimiter (all n
// when it is not there; found tells). Shared by the handles' read_until.
inline size_t throughDelimiter(const uint8_t* p, size_t n, char delimiter, bool* found) {
    const void* hit = memchr(p, delimiter, n);
    if (!hit) return n;
    *found = true;
    return size_t(static_cast<const uint8_t*>(hit) - p) + 1;
}

// Copies the bytes [from, to) of in to out in pieces of at most 1024 bytes,
// stopping early at the end of in. Returns 0; -2 when positioning or reading
// in fails; -3 when writing out (flushed at the end) fails. errno tells why.
int copyFileRange(FILE* out, FILE* in, off_t from, off_t to);
