#include "readdata/readwriterbase.h"

#include <cstdlib>
#include <stdexcept>

#include "readdata/bamwriter.h"

namespace {

// "bam_compression" as a decimal level; -1 (the library default) without it.
int levelOf(const WriterOptions& options) {
    auto it = options.find("bam_compression");
    return it == options.end() ? -1 : int(strtol(it->second.c_str(), nullptr, 10));
}

[[noreturn]] void noCram(const std::string& path) {
    throw std::invalid_argument("Cannot write " + path +
                                ": CRAM output is not supported yet, write BAM instead");
}

}  // namespace

ReadWriterBase::ReadWriterBase(const std::string& path, const WriterOptions& opts)
    : outputPath(path), level(levelOf(opts)), options(opts) {}

ReadWriterBase::~ReadWriterBase() { delete writerData; }

void ReadWriterBase::open(int, const BamHeader*, int, int withIndex) { indexing = withIndex; }

ParallelReadWriterBase::ParallelReadWriterBase(const std::string& path, const WriterOptions& opts)
    : outputPath(path), level(levelOf(opts)), options(opts) {}

ReadWriterBase* createReadWriter(const std::string& path, FastaReader*,
                                 const WriterOptions& options, const std::string& format) {
    if (format != "bam") noCram(path);
    return new BamWriter(path, options);
}

ParallelReadWriterBase* createParallelReadWriter(const std::string& path, FastaReader*,
                                                 const WriterOptions& options,
                                                 const std::string& format) {
    if (format != "bam") noCram(path);
    return new ParallelBamWriter(path, options);
}
