// Small system helpers shared by the whole program: the system description
// of the run log, file size, clock and memory figures, positioned-read
// streams over a shared descriptor, and string splitters.
#pragma once
#include <sys/types.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

// Operating system and processor description, built on the first call and
// kept in a process-wide buffer. Never null.
const char* systemReport();

// One processor identification query: leaf and sub-leaf in, EAX..EDX out.
typedef void (*CpuidQuery)(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]);
// The report written into buf (size bytes) from the given system name,
// release (both may be null when uname failed) and processor query.
void formatSystemReport(char* buf, size_t size, const char* sysname, const char* release,
                        CpuidQuery cpuid);

// Size of the file behind path (links followed), -1 when it cannot be read.
int64_t fileSize(const char* path);
// Seconds since the epoch, with microseconds; 0 when the clock fails.
double wallClockSeconds();
// Peak resident set size of the process in bytes; 0 when unknown.
uint64_t peakMemoryBytes();
// Resident set size now, from /proc/self/statm; 0 when unknown.
uint64_t currentMemoryBytes();

// An upper bound of the threads this process could have at once, from the
// system's limits (threads-max, pid_max, the per-user process limit, the
// memory maps a thread stack takes, the control group's pids.max); INT64_MAX
// when none is known. Memory may still run out below it.
int64_t systemThreadLimit();

// The state behind a stream made by fopenPread. The stream's owner may read
// through it instead of the stream (never both): bytes are looked at in
// place in the state's buffer, not copied through a stdio buffer as well,
// and moving the position reads nothing.
struct PreadState {
    int fd;
    int bufferSize;
    char* buffer;
    int64_t offset;
    int64_t size;
    int64_t bufferStart;  // file offset of buffer[0]
    int64_t bufferLength;

    // The bytes at offset, in place, offset unmoved: length of them (at most
    // bufferSize), fewer in *got only at the end of the file. Null with errno
    // set when a read fails. Valid until the next peek.
    const uint8_t* peek(size_t length, size_t* got);
    // Sets offset; false (errno EINVAL) outside [0, size], as the stream's seek.
    bool moveTo(int64_t target);
};

// A read-only stream over the descriptor of file with its own position
// (starting at 0) that reads with pread, so several threads can read one
// open file at their own offsets. bufferSize 0 means 65536. Null when the
// descriptor is not a regular file (errno ESPIPE) or cannot be queried.
// Closing the stream leaves the descriptor open. When state is given, it
// receives the stream's state (owned by the stream).
FILE* fopenPread(FILE* file, int bufferSize, PreadState** state = nullptr);

// Lines of any length from a stream, as POSIX getline grows its buffer:
// read() leaves the next line, newline included, NUL-terminated in data and
// its byte count in length; false at the end of the stream or on a read
// error (ferror tells them apart).
struct WholeLine {
    char* data = nullptr;
    size_t room = 0;
    ssize_t length = 0;
    WholeLine() = default;
    WholeLine(const WholeLine&) = delete;
    WholeLine& operator=(const WholeLine&) = delete;
    ~WholeLine() { free(data); }
    bool read(FILE* f) { return (length = getline(&data, &room, f)) >= 0; }
};

// text cut at the first separator; without one, before = text, after = "".
void splitFirst(const char* text, const char* separator, std::string& before, std::string& after);
// *first = text; at the first separator writes a NUL, sets *rest to the text
// after it and returns the separator length; without one *rest = null, 0.
size_t splitFirstInPlace(char* text, const char* separator, char** first, char** rest);
// Cuts text at every separator and appends the pieces (pieces is not
// cleared); an empty last piece is dropped, empty inner pieces are kept.
void splitInPlace(char* text, const char* separator, std::vector<char*>& pieces);
// The same split on a copy, appending strings.
void splitString(const char* text, const char* separator, std::vector<std::string>& pieces);
// Every piece between separators, empty ones included: "" is one empty
// piece, "a," is "a" and "".
std::vector<std::string> splitAll(const std::string& text, char separator);
// key=value pieces between separators into map (later keys win); a piece
// without equals is a key with an empty value.
void parseKeyValueList(const char* text, const char* separator, const char* equals,
                       std::map<std::string, std::string>& map);

// printf-style text of any length.
std::string vformatString(const char* format, va_list args);
// The same, formatted into a std::string or appended to one.
__attribute__((format(printf, 1, 2))) std::string stringPrintf(const char* format, ...);
__attribute__((format(printf, 2, 3))) void appendPrintf(std::string& out, const char* format, ...);
