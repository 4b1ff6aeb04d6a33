/*
 * Reads and writes plain files through one buffer per handle, and sends formatted text to any
 * handle by way of its write. The file offset and the count left in the buffer together give the
 * position, so fill, flush and seek change them as a pair. Reads refill the buffer once it is
 * empty; writes gather there until more room is needed, or until a flush or close. A clone reads
 * through the original's descriptor at its own offset, so neither moves the other.
 */
#include "readdata/iohandle.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "readdata/bgzfhandle.h"

const char* IOHandle::error_text() { return strerror(error); }

ssize_t IOHandle::printf(IOHandle* handle, const char* format, ...) {
    va_list args;
    va_start(args, format);
    ssize_t result = vprintf(handle, format, args);
    va_end(args);
    return result;
}

ssize_t IOHandle::vprintf(IOHandle* handle, const char* format, va_list args) {
    char text[1024];
    // The first vsnprintf uses up args, so the second pass for a long text needs its own copy.
    va_list again;
    va_copy(again, args);
    int length = vsnprintf(text, sizeof(text), format, args);
    if (length < 0) {
        va_end(again);
        return -1;
    }
    if (size_t(length) < sizeof(text)) {
        va_end(again);
        return handle->write(text, size_t(length));
    }
    std::unique_ptr<char[]> longText(new char[size_t(length) + 1]);
    vsnprintf(longText.get(), size_t(length) + 1, format, again);
    va_end(again);
    return handle->write(longText.get(), size_t(length));
}

POSIXIOHandle::POSIXIOHandle(int fd, bool write) : descriptor(fd) {
    mode = write ? kWriteMode : 0;
    if (descriptor < 0) return;
    // Seeking to the end measures the file; on a pipe it fails, size is negative and every later
    // seek is refused.
    size = lseek(descriptor, 0, SEEK_END);
    if (size >= 0) lseek(descriptor, 0, SEEK_SET);
    buffer = new uint8_t[kBufferSize];
    cursor = buffer;
    // A writer starts with the whole buffer free, a reader with nothing to hand out, which makes
    // its first read call fill.
    count = write ? capacity : 0;
}

POSIXIOHandle::~POSIXIOHandle() {
    close();
    delete[] buffer;
}

// The descriptor is closed even when the flush fails, and the first error is the one kept. It is
// then set to -1, so a second call, such as the destructor's, returns 0.
int POSIXIOHandle::close() {
    if (descriptor < 0) return 0;
    int result = 0;
    if ((mode & kWriteMode) && flush() < 0) result = -1;
    if (!(mode & kShared) && ::close(descriptor) < 0 && result == 0) {
        error = errno;
        result = -1;
    }
    descriptor = -1;
    return result;
}

// A reader that filled 16384 bytes and handed out 100 has offset 16384 and count 16284, so it
// stands at 100. A writer adds the bytes waiting in the buffer to those already written.
int64_t POSIXIOHandle::logicalPosition() const {
    return (mode & kWriteMode) ? offset + (capacity - count) : offset - count;
}

// Only the first letter of openMode counts: 'r' reads, any other creates the file or empties an
// existing one.
IOHandle* POSIXIOHandle::open(const char* path, const char* openMode) {
    bool reading = openMode[0] == 'r';
    int fd = ::open(path, reading ? O_RDONLY : (O_WRONLY | O_CREAT | O_TRUNC), 0666);
    if (fd < 0) return nullptr;
    return new POSIXIOHandle(fd, !reading);
}

// The copy borrows the descriptor, so the handle that owns it must stay open for as long as the
// copy reads. It starts at this handle's logical position, since the descriptor itself may be
// ahead by the bytes still buffered.
IOHandle* POSIXIOHandle::clone() {
    if (descriptor < 0 || (mode & kWriteMode)) {
        error = EBADF;
        return nullptr;
    }
    POSIXIOHandle* copy = new POSIXIOHandle();
    copy->descriptor = descriptor;
    copy->mode = kShared;
    copy->offset = logicalPosition();
    copy->size = size;
    copy->buffer = new uint8_t[kBufferSize];
    copy->cursor = copy->buffer;
    copy->count = 0;
    return copy;
}

// Overwrites the buffer, so it is for when count is 0. End of file is a success that leaves count
// at 0.
int POSIXIOHandle::fill() {
    assert(!(mode & kWriteMode) && "!rw_mode");
    ssize_t got = (mode & kShared) ? pread(descriptor, buffer, size_t(capacity), offset)
                                   : ::read(descriptor, buffer, size_t(capacity));
    if (got < 0) {
        error = errno;
        return -1;
    }
    offset += got;
    count = got;
    cursor = buffer;
    return 0;
}

// Hands out buffered bytes, refilling the buffer while the caller wants
// more; find may cut a piece short (through a delimiter) and end the call.
template <class Find>
ssize_t POSIXIOHandle::readWith(void* out, size_t length, Find find) {
    if (descriptor < 0 || (mode & kWriteMode)) {
        error = EBADF;
        return -1;
    }
    uint8_t* dest = static_cast<uint8_t*>(out);
    size_t done = 0;
    bool found = false;
    while (done < length && !found) {
        if (count == 0) {
            if (fill() < 0) return -1;
            if (count == 0) break;
        }
        size_t piece = find(cursor, std::min(size_t(count), length - done), &found);
        memcpy(dest + done, cursor, piece);
        cursor += piece;
        count -= int64_t(piece);
        done += piece;
    }
    return ssize_t(done);
}

ssize_t POSIXIOHandle::read(void* out, size_t length) {
    return readWith(out, length, [](const uint8_t*, size_t n, bool*) { return n; });
}

ssize_t POSIXIOHandle::read_until(void* out, size_t length, char delimiter) {
    return readWith(out, length, [delimiter](const uint8_t* p, size_t n, bool* found) {
        return throughDelimiter(p, n, delimiter, found);
    });
}

ssize_t POSIXIOHandle::write(const void* data, size_t length) {
    if (descriptor < 0 || !(mode & kWriteMode)) {
        error = EBADF;
        return -1;
    }
    const uint8_t* src = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < length) {
        // Flushes only when more bytes need room: a write that exactly fills the buffer stays in
        // memory until the next write, flush or close.
        if (count == 0 && flush() < 0) return -1;
        size_t piece = std::min(size_t(count), length - done);
        memcpy(cursor, src + done, piece);
        cursor += piece;
        count -= int64_t(piece);
        done += piece;
    }
    return ssize_t(length);
}

int POSIXIOHandle::flush() {
    if (descriptor < 0 || !(mode & kWriteMode)) {
        error = EBADF;
        return -1;
    }
    const uint8_t* next = buffer;
    int64_t left = capacity - count;
    while (left > 0) {
        ssize_t put = (mode & kShared) ? pwrite(descriptor, next, size_t(left), offset)
                                       : ::write(descriptor, next, size_t(left));
        if (put < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return -1;
        }
        offset += put;
        next += put;
        left -= put;
    }
    cursor = buffer;
    count = capacity;
    return 0;
}

off_t POSIXIOHandle::seek(off_t where, int whence) {
    if (descriptor < 0 || size < 0) {
        error = EBADF;
        return -1;
    }
    int64_t position = logicalPosition();
    if (where == 0 && whence == SEEK_CUR) return position;
    if (mode & kWriteMode) {
        error = EBADF;
        return -1;
    }
    int64_t target;
    switch (whence) {
    case SEEK_SET: target = where; break;
    case SEEK_CUR: target = position + where; break;
    case SEEK_END: target = size + where; break;
    default: error = EINVAL; return -1;
    }
    if (target < 0 || target > size) {
        error = EINVAL;
        return -1;
    }
    // The buffer holds the file bytes [offset - filled, offset).
    int64_t filled = (cursor - buffer) + count;
    // Bytes already handed out are still in the buffer, so a short step back needs no system call.
    // With offset and filled both 16384, target 100 puts cursor at byte 100 and count at 16284.
    if (target >= offset - filled && target < offset) {
        cursor = buffer + (target - (offset - filled));
        count = offset - target;
        return target;
    }
    cursor = buffer;
    count = 0;
    // A clone reads at offset and has no descriptor position to move; for an owner, target ==
    // offset means the descriptor already stands there.
    if ((mode & kShared) || target == offset) {
        offset = target;
    } else {
        off_t moved = lseek(descriptor, target, SEEK_SET);
        if (moved < 0) {
            error = errno;
            return -1;
        }
        offset = moved;
    }
    return target;
}

int POSIXIOHandle::copy_range(IOHandle* source, off_t begin, off_t end, BlockMap*) {
    POSIXIOHandle* from = dynamic_cast<POSIXIOHandle*>(source);
    if (!from) {
        error = EINVAL;
        return -1;
    }
    if (from->seek(begin, SEEK_SET) < 0) return -2;
    char piece[1024];
    while (begin < end) {
        ssize_t got = from->read(piece, size_t(std::min<off_t>(end - begin, sizeof(piece))));
        if (got < 0) return -2;
        // A source that ends before end still counts as success, with fewer bytes copied.
        if (got == 0) break;
        if (write(piece, size_t(got)) < 0) return -3;
        begin += got;
    }
    return 0;
}

namespace {

// Cuts off the directories first, so "run.gz/calls" has no extension, while "calls.vcf.gz" has
// "gz".
bool hasGzExtension(const char* path) {
    const char* name = strrchr(path, '/');
    name = name ? name + 1 : path;
    const char* dot = strrchr(name, '.');
    return dot && strcmp(dot + 1, "gz") == 0;
}

}  // namespace

IOHandle* openIOHandle(const char* path, const char* mode) {
    IOHandle* handle;
    if (hasGzExtension(path)) {
        BGZFHandle prototype;
        handle = prototype.open(path, mode);
    } else {
        POSIXIOHandle prototype;
        handle = prototype.open(path, mode);
    }
    if (!handle) {
        // Printing may change errno, so it is saved first and put back for the caller.
        int cause = errno;
        fprintf(stderr, "Failed to open %s: %s\n", path, strerror(cause));
        errno = cause;
    }
    return handle;
}

int copyFileRange(FILE* out, FILE* in, off_t from, off_t to) {
    if (fseeko(in, from, SEEK_SET) < 0) return -2;
    char piece[1024];
    while (from < to) {
        size_t want = size_t(std::min<off_t>(to - from, sizeof(piece)));
        size_t got = fread(piece, 1, want, in);
        if (got == 0) {
            if (ferror(in)) return -2;
            break;
        }
        if (fwrite(piece, 1, got, out) != got) return -3;
        from += off_t(got);
    }
    // Buffered bytes that cannot be written only show up at a flush.
    if (fflush(out) != 0) return -3;
    return 0;
}
