/*
 * Asks the kernel and the processor for facts, turns positioned reads into a stdio stream, and
 * cuts or formats text. System queries that fail yield a plain value such as -1 or 0 instead of
 * throwing. The stream part shares one PreadState: fopenPread allocates it, preadRead and
 * preadSeek move its offset and buffered window on behalf of stdio, peek and moveTo do the same
 * for a caller that goes around stdio, and preadClose frees it. The printf-style helpers end in
 * vformatString, and parseKeyValueList is built from splitString and splitFirst.
 */
#include "driver/sysutil.h"

#include <cpuid.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstdarg>
#include <cstring>

namespace {
// Zero-filled at program start, so a first byte of 0 tells systemReport that the text is not built
// yet.
char g_systemReport[1024];

// Fills regs in the order EAX, EBX, ECX, EDX, by which formatSystemReport picks its registers.
void hardwareCpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) {
    __cpuid_count(leaf, subleaf, regs[0], regs[1], regs[2], regs[3]);
}

// Appends to a fixed buffer, never past its end.
struct ReportWriter {
    char* buf;
    size_t size;
    // Measured anew at each call, so text copied straight into buf, as the brand string is, counts
    // too. buf must hold a NUL before the first add.
    size_t len() const { return strnlen(buf, size); }
    size_t room() const { return size - len(); }
    __attribute__((format(printf, 2, 3))) void add(const char* fmt, ...) {
        size_t n = len();
        // With no room for even one character besides the NUL, the text stays as it is; a longer
        // piece is cut by vsnprintf, which still terminates it.
        if (n + 1 >= size) return;
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf + n, size - n, fmt, ap);
        va_end(ap);
    }
};
}  // namespace

void formatSystemReport(char* buf, size_t size, const char* sysname, const char* release,
                        CpuidQuery cpuid) {
    if (size == 0) return;
    buf[0] = 0;
    ReportWriter w{buf, size};
    if (sysname && release) w.add("os version: %s %s\n", sysname, release);

    uint32_t r[4];
    cpuid(0, 0, r);
    // Leaf 0 gives the highest basic leaf; each later query is made only after a check that the
    // processor has that leaf.
    uint32_t maxLeaf = r[0];
    char vendor[13];
    // The twelve vendor letters come in the order EBX, EDX, ECX, hence r[1], r[3], r[2].
    memcpy(vendor, &r[1], 4);
    memcpy(vendor + 4, &r[3], 4);
    memcpy(vendor + 8, &r[2], 4);
    vendor[12] = 0;
    w.add("cpu vendor: %s\n", vendor);
    if (maxLeaf == 0) return;

    cpuid(1, 0, r);
    w.add(" signature: %08x\n", r[0]);
    w.add("  features: %08x %08x\n", r[3], r[2]);
    if (maxLeaf <= 6) return;

    cpuid(7, 0, r);
    w.add("  extended: %08x %08x\n", r[1], r[2]);

    cpuid(0x80000000u, 0, r);
    uint32_t maxExt = r[0];
    // Extended leaves count up from 0x80000000, so a maximum no greater than that means there are
    // none.
    if (maxExt <= 0x80000000u) return;
    cpuid(0x80000001u, 0, r);
    w.add("  amd bits: %08x %08x\n", r[3], r[2]);
    // The brand string takes leaves 0x80000002 to 0x80000004, so a maximum of 0x80000003 would
    // leave it incomplete.
    if (maxExt <= 0x80000003u) return;

    size_t labelAt = w.len();
    w.add("     brand: ");
    // The brand needs 48 bytes, a newline and a NUL, 50 in all. With less room the label just
    // written is taken back, so the report ends at a whole line.
    if (w.room() <= 49) {
        buf[labelAt] = 0;
        return;
    }
    char* brand = buf + w.len();
    for (uint32_t i = 0; i < 3; ++i) {
        cpuid(0x80000002u + i, 0, r);
        memcpy(brand + 16 * i, r, 16);
    }
    // A shorter brand is padded with NULs inside its 48 bytes; the newline then goes right after
    // its last letter, since add looks for the first NUL.
    brand[48] = 0;
    w.add("\n");
}

const char* systemReport() {
    if (g_systemReport[0]) return g_systemReport;
    utsname u;
    bool haveUname = uname(&u) == 0;
    formatSystemReport(g_systemReport, sizeof g_systemReport, haveUname ? u.sysname : nullptr,
                       haveUname ? u.release : nullptr, hardwareCpuid);
    return g_systemReport;
}

int64_t fileSize(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    return st.st_size;
}

double wallClockSeconds() {
    timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) return 0;
    return tv.tv_sec + tv.tv_usec * 0.000001;
}

uint64_t peakMemoryBytes() {
    rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
    // Linux gives ru_maxrss in KiB, so the shift by 10 makes bytes: 2048 becomes 2097152.
    return uint64_t(ru.ru_maxrss) << 10;
}

uint64_t currentMemoryBytes() {
    FILE* f = fopen("/proc/self/statm", "r");
    if (!f) return 0;
    long pages = 0;
    // The first field, the total program size, is skipped and not counted by fscanf, so n is 1
    // when the second, the resident pages, was read.
    int n = fscanf(f, "%*s%ld", &pages);
    fclose(f);
    if (n != 1 || pages < 0) return 0;
    long pageSize = sysconf(_SC_PAGESIZE);
    return pageSize > 0 ? uint64_t(pages) * uint64_t(pageSize) : 0;
}

namespace {
// The first number in a /proc or /sys file; -1 when there is none ("max").
int64_t numberInFile(const char* path) {
    FILE* f = fopen(path, "r");
    if (!f) return -1;
    long long v = -1;
    if (fscanf(f, "%lld", &v) != 1) v = -1;
    fclose(f);
    return v;
}
}  // namespace

int64_t systemThreadLimit() {
    int64_t limit = INT64_MAX;
    // Keeps the smallest positive value; the -1 of a file that is absent or says "max" leaves the
    // limit alone.
    auto lower = [&](int64_t v) {
        if (v > 0 && v < limit) limit = v;
    };
    lower(numberInFile("/proc/sys/kernel/threads-max"));
    lower(numberInFile("/proc/sys/kernel/pid_max"));
    // Every thread stack is a mapping and its guard page another.
    int64_t maps = numberInFile("/proc/sys/vm/max_map_count");
    // Two maps per thread: 65530 maps allow 32765 threads.
    if (maps > 0) lower(maps / 2);
    lower(numberInFile("/sys/fs/cgroup/pids.max"));
    rlimit nproc;
    if (getrlimit(RLIMIT_NPROC, &nproc) == 0 && nproc.rlim_cur != RLIM_INFINITY) lower(int64_t(nproc.rlim_cur));
    return limit;
}

const uint8_t* PreadState::peek(size_t length, size_t* got) {
    assert(length <= size_t(bufferSize));
    *got = 0;
    // The buffer stands for the file range [bufferStart, bufferEnd); a view that lies wholly
    // inside it needs no read.
    const int64_t bufferEnd = bufferStart + bufferLength;
    if (offset < bufferStart || offset + int64_t(length) > bufferEnd) {
        // The bytes already here that the view needs move to the front (a
        // block that straddles the end of the last read), the rest is read.
        int64_t kept = 0;
        // Example: the buffer holds [1000, 5096) and 200 bytes are wanted at 5000. The 96 bytes
        // from 5000 on move to the front, and reading goes on at 5096. The ranges may overlap,
        // hence memmove.
        if (offset >= bufferStart && offset < bufferEnd) {
            kept = bufferEnd - offset;
            memmove(buffer, buffer + (offset - bufferStart), size_t(kept));
        }
        bufferStart = offset;
        bufferLength = kept;
        // Each pread asks for all the room left, not just the missing bytes, so later peeks may
        // find theirs here. A short read goes round again; only 0, the end of the file, stops
        // early.
        while (bufferLength < int64_t(length)) {
            const ssize_t n = pread(fd, buffer + bufferLength, size_t(bufferSize - bufferLength),
                                    bufferStart + bufferLength);
            if (n < 0) {
                if (errno == EINTR) continue;
                // bufferLength counts just the bytes that did arrive, so the window still matches
                // the buffer after a failure.
                return nullptr;
            }
            if (n == 0) break;
            bufferLength += n;
        }
    }
    *got = size_t(std::min<int64_t>(int64_t(length), bufferStart + bufferLength - offset));
    return reinterpret_cast<const uint8_t*>(buffer) + (offset - bufferStart);
}

bool PreadState::moveTo(int64_t target) {
    if (target < 0 || target > size) {
        errno = EINVAL;
        return false;
    }
    // The buffer is left alone; the next read or peek decides whether the new offset still falls
    // inside it.
    offset = target;
    return true;
}

namespace {
// The C library drops a stream's buffer at every seek, so the stream gets a
// small one and the state keeps the bytes of its last read: a seek back or
// forward inside them (a reader that alternates between blocks it has and
// blocks it must read) costs no new read.
ssize_t preadRead(void* cookie, char* buf, size_t count) {
    PreadState* s = static_cast<PreadState*>(cookie);
    size_t done = 0;
    while (done < count) {
        // Refill only when offset has left the buffered window, on either side.
        if (s->offset < s->bufferStart || s->offset >= s->bufferStart + s->bufferLength) {
            if (count - done >= size_t(s->bufferSize)) {
                // A large read goes straight to the caller.
                ssize_t n = pread(s->fd, buf + done, count - done, s->offset);
                // Bytes already copied are reported first. offset stands just behind them, so the
                // next call meets the failing position again.
                if (n < 0) return done > 0 ? ssize_t(done) : n;
                s->offset += n;
                // May be fewer than asked; the window is not touched, as these bytes never went
                // through the buffer.
                return ssize_t(done + size_t(n));
            }
            ssize_t n = pread(s->fd, s->buffer, size_t(s->bufferSize), s->offset);
            if (n < 0) return done > 0 ? ssize_t(done) : n;
            s->bufferStart = s->offset;
            s->bufferLength = n;
            if (n == 0) break;
        }
        size_t piece = std::min<size_t>(count - done, size_t(s->bufferStart + s->bufferLength - s->offset));
        memcpy(buf + done, s->buffer + (s->offset - s->bufferStart), piece);
        s->offset += int64_t(piece);
        done += piece;
    }
    return ssize_t(done);
}

int preadSeek(void* cookie, off64_t* position, int whence) {
    PreadState* s = static_cast<PreadState*>(cookie);
    int64_t target;
    switch (whence) {
    case SEEK_SET: target = *position; break;
    case SEEK_CUR: target = s->offset + *position; break;
    case SEEK_END: target = s->size + *position; break;
    // An unknown whence moves nothing and reports the current position as a success.
    default: *position = s->offset; return 0;
    }
    // position is written only after the move was accepted, so a refused seek changes neither it
    // nor offset.
    if (!s->moveTo(target)) return -1;
    *position = target;
    return 0;
}

// Frees the state and its buffer but leaves fd open, since it belongs to the FILE given to
// fopenPread. A PreadState pointer handed out there is dead from here on.
int preadClose(void* cookie) {
    PreadState* s = static_cast<PreadState*>(cookie);
    delete[] s->buffer;
    delete s;
    return 0;
}
}  // namespace

FILE* fopenPread(FILE* file, int bufferSize, PreadState** state) {
    int fd = fileno(file);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return nullptr;
    if (!S_ISREG(st.st_mode)) {
        errno = ESPIPE;
        return nullptr;
    }
    PreadState* s = new PreadState;
    s->fd = fd;
    s->offset = 0;
    // Taken once: SEEK_END and the bounds of moveTo go by the size at opening, even if the file
    // grows later.
    s->size = st.st_size;
    s->bufferSize = bufferSize > 0 ? bufferSize : 65536;
    s->buffer = new char[s->bufferSize];
    s->bufferStart = 0;
    s->bufferLength = 0;
    cookie_io_functions_t io = {preadRead, nullptr, preadSeek, preadClose};
    FILE* f = fopencookie(s, "r", io);
    if (!f) {
        // Without a stream nobody else would call the close function, so the state is freed here.
        preadClose(s);
        return nullptr;
    }
    if (state) *state = s;
    // Not unbuffered: the C library would then lock standard output at
    // every refill, and the reading threads would queue on that lock.
    setvbuf(f, nullptr, _IOFBF, 4096);
    return f;
}

void splitFirst(const char* text, const char* separator, std::string& before, std::string& after) {
    // strstr finds an empty separator at once, at the start of text; the test makes it count as
    // not found instead.
    const char* at = *separator ? strstr(text, separator) : nullptr;
    if (!at) {
        before = text;
        after.clear();
        return;
    }
    before.assign(text, at - text);
    after = at + strlen(separator);
}

size_t splitFirstInPlace(char* text, const char* separator, char** first, char** rest) {
    *first = text;
    char* at = *separator ? strstr(text, separator) : nullptr;
    if (!at) {
        *rest = nullptr;
        return 0;
    }
    size_t n = strlen(separator);
    *at = 0;
    *rest = at + n;
    return n;
}

// The pieces point into text, so they last only as long as it does. "a,,b," gives "a", "" and "b".
void splitInPlace(char* text, const char* separator, std::vector<char*>& pieces) {
    size_t n = strlen(separator);
    char* p = text;
    // An empty separator would match at p forever without advancing; it leaves text as one piece.
    if (n > 0) {
        while (char* at = strstr(p, separator)) {
            *at = 0;
            pieces.push_back(p);
            p = at + n;
        }
    }
    if (*p) pieces.push_back(p);
}

void splitString(const char* text, const char* separator, std::vector<std::string>& pieces) {
    size_t n = strlen(separator);
    const char* p = text;
    if (n > 0) {
        while (const char* at = strstr(p, separator)) {
            pieces.emplace_back(p, at - p);
            p = at + n;
        }
    }
    if (*p) pieces.emplace_back(p);
}

std::vector<std::string> splitAll(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        // After a trailing separator start equals the text's size, for which substr is still valid
        // and gives the empty last piece.
        pieces.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return pieces;
        start = at + 1;
    }
}

void parseKeyValueList(const char* text, const char* separator, const char* equals,
                       std::map<std::string, std::string>& map) {
    std::vector<std::string> pieces;
    splitString(text, separator, pieces);
    std::string key, value;
    for (const std::string& piece : pieces) {
        // Only the first equals cuts: "a=b=c" maps "a" to "b=c". Both strings are overwritten for
        // each piece, so no value carries over.
        splitFirst(piece.c_str(), equals, key, value);
        map[key] = value;
    }
}

std::string vformatString(const char* format, va_list args) {
    char small[512];
    va_list again;
    // The first vsnprintf uses up args, so the second pass needs a copy of its own.
    va_copy(again, args);
    int n = vsnprintf(small, sizeof small, format, args);
    std::string text;
    // n excludes the NUL: 511 characters still fit in small, 512 take the second pass. A negative
    // n, a format error, leaves text empty.
    if (n >= 0 && size_t(n) < sizeof small) {
        text.assign(small, size_t(n));
    } else if (n >= 0) {
        text.resize(size_t(n));
        // The extra byte is the NUL, written over the string's own terminator.
        vsnprintf(text.data(), size_t(n) + 1, format, again);
    }
    va_end(again);
    return text;
}

std::string stringPrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformatString(format, args);
    va_end(args);
    return text;
}

void appendPrintf(std::string& out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The new text is complete before out changes, so an argument may point into out itself.
    out += vformatString(format, args);
    va_end(args);
}
