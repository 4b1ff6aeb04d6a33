/*
 * Holds what the BAM and CRAM writers have in common and picks the concrete writer from a format
 * word. Both base constructors turn the options into a compression level, so a bad level fails
 * while the writer is being built. The two factories test the word in the same way, so one word
 * gives shard writers and a parallel writer of the same format.
 */
#include "readdata/readwriterbase.h"

#include <cstdlib>
#include <stdexcept>

#include "driver/optiontable.h"
#include "readdata/bamwriter.h"
#include "readdata/cramwriter.h"

namespace {

// "bam_compression" as a decimal level from 0 to 9; -1 (the library
// default) without it. Anything else is refused rather than read as 0.
int levelOf(const WriterOptions& options) {
    auto it = options.find("bam_compression");
    if (it == options.end()) return -1;
    int level = -1;
    // "10" and "-1" are both refused, so a result of -1 means that the option is absent.
    if (!parseNumber(it->second.c_str(), level) || level < 0 || level > 9)
        throw std::invalid_argument("Invalid bam_compression " + it->second + ", 0-9 expected");
    return level;
}

}  // namespace

// The level is read from the argument, not from the member options, which is declared after level
// and is not yet constructed here.
ReadWriterBase::ReadWriterBase(const std::string& path, const WriterOptions& opts)
    : outputPath(path), level(levelOf(opts)), options(opts) {}

// Frees part data that nobody took; takeWriterData clears the pointer, so data handed over is not
// freed here.
ReadWriterBase::~ReadWriterBase() { delete writerData; }

void ReadWriterBase::open(int, const BamHeader*, int, int withIndex) { indexing = withIndex; }

ParallelReadWriterBase::ParallelReadWriterBase(const std::string& path, const WriterOptions& opts)
    : outputPath(path), level(levelOf(opts)), options(opts) {}

ReadWriterBase* createReadWriter(const std::string& path, FastaReader* reference,
                                 const WriterOptions& options, const std::string& format) {
    if (format != "bam") return new cramfmt::CramWriter(path, reference, options);
    return new BamWriter(path, options);
}

ParallelReadWriterBase* createParallelReadWriter(const std::string& path, FastaReader* reference,
                                                 const WriterOptions& options,
                                                 const std::string& format) {
    if (format != "bam") return new cramfmt::ParallelCramWriter(path, reference, options);
    return new ParallelBamWriter(path, options);
}
