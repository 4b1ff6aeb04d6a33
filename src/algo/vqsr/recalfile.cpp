/*
 * Writes two results of the recalibration: an indexed VCF with one record per datum, and a plot
 * file holding sampled data and model scores over a grid. Both writers take annotation names,
 * paths and open handles from the shared VarCal object and expect the scores to be set already.
 * The plot writer finds its ranges in normalised units, then converts the sample to annotation
 * units in place. Anything that needs normalised values therefore has to run before it.
 */
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "algo/vqsr/gmm.h"
#include "algo/vqsr/recalibrate.h"
#include "driver/fastareader.h"
#include "readdata/iohandle.h"
#include "readdata/vcfheader.h"
#include "readdata/vcfwriter.h"

namespace {
void endContig(VCFWriter& writer) {
    VCFWriter::Result ended;
    writer.endContig(&ended);
    if (ended.ci) {
        writer.genomeIndex()->addContigIndex(ended.ci);
        ended.ci = nullptr;
    }
}

std::string plotName(const VarCal& algo, size_t j) {
    const std::string& n = algo.annotations[j];
    // With a positive max_mq, VarCal::finish has replaced MQ by its logit, and denormalising
    // doesn't undo that, so the plot column is renamed to match its values.
    if (algo.param.max_mq > 0 && strcasecmp(n.c_str(), "MQ") == 0) return "logit_MQ";
    return n;
}
}  // namespace

const char* assemblyName(const char* path) {
    // The first match wins, and directories in the path count too. A file human_g1k_v37.fasta
    // gives b37 through "v37"; a path with none of these marks gives hg19.
    if (strstr(path, "hg18")) return "hg18";
    if (strstr(path, "hg19")) return "hg19";
    if (strstr(path, "b36")) return "b36";
    if (strstr(path, "b37") || strstr(path, "v37")) return "b37";
    if (strstr(path, "hg38")) return "hg38";
    return "hg19";
}

void addRecalInfoHeader(VcfHeader& header) {
    header.addInfo("END", "1", "Integer", "\"Stop position of the interval\"");
    header.addInfo("NEGATIVE_TRAIN_SITE", "0", "Flag",
                   "\"This variant was used to build the negative training set of bad variants\"");
    header.addInfo("POSITIVE_TRAIN_SITE", "0", "Flag",
                   "\"This variant was used to build the positive training set of good variants\"");
    header.addInfo("VQSLOD", "1", "Float",
                   "\"Log odds ratio of being a true variant versus being false under the trained gaussian mixture "
                   "model\"");
    header.addInfo("culprit", "1", "String",
                   "\"The annotation which was the worst performing in the Gaussian mixture model, likely the reason "
                   "why the variant was filtered out\"");
}

std::string recalInfo(const std::vector<std::string>& annotations, const VariantDatum& d) {
    char number[64];
    // pos counts from 0 while END counts from 1 and is inclusive, so no 1 is added: pos 99 with
    // len 3 is written as POS 100 and END=102.
    snprintf(number, sizeof number, "END=%d", int(d.pos) + d.len);
    std::string info = number;
    if (d.bad) info += ";NEGATIVE_TRAIN_SITE";
    if (d.training) info += ";POSITIVE_TRAIN_SITE";
    snprintf(number, sizeof number, ";VQSLOD=%.4f", d.lod);
    info += number;
    info += ";culprit=";
    // A negative culprit names no annotation and gives NULL. Any other indexes the list in the
    // order normalizeData left it.
    info += d.culprit >= 0 ? annotations[size_t(d.culprit)] : "NULL";
    return info;
}

// Nothing is sorted here: the caller passes data grouped by contig, or a contig would be begun
// twice. An empty list still gives a header and a closed file.
void writeRecalFile(VarCal& algo, std::vector<Datum*>& data) {
    VCFWriter& writer = *algo.recalWriter;
    VcfHeader header;
    addRecalInfoHeader(header);
    const std::string& reference = algo.context->reference->path;
    const char* assembly = assemblyName(reference.c_str());
    for (const Contig& c : algo.contigs) {
        std::string length = std::to_string(c.length);
        header.addDefinition("contig", c.name, "length", length.c_str(), "assembly", assembly, nullptr);
    }
    header.addMeta("reference", ("file://" + reference).c_str());
    writer.genomeIndex()->setContigs(algo.contigs);
    writer.writeHeader(header);
    IOHandle* out = writer.output();
    int32_t contig = -1;
    bool begun = false;
    for (Datum* p : data) {
        const VariantDatum& d = *static_cast<const VariantDatum*>(p);
        std::string info = recalInfo(algo.annotations, d);
        const char* contigName = algo.contigs[size_t(d.contig)].name;
        // begun tells whether a contig is open, so neither the first record nor an empty list ends
        // one that was never begun.
        if (!begun || d.contig != contig) {
            if (begun) endContig(writer);
            writer.beginContig(contigName);
            contig = d.contig;
            begun = true;
        }
        VCFWriter::IndexEntry entry(&writer, d.pos, d.pos + uint32_t(d.len));
        IOHandle::printf(out, "%s\t%d\t.\tN\t<VQSR>\t.\t.\t%s\n", contigName, int(d.pos) + 1, info.c_str());
        // Checked before the commit, so a failed write throws without committing its index entry.
        if (out->error_code())
            throw std::runtime_error(algo.name + ": failed to write to file " + algo.outputPath + ", " +
                                     out->error_text());
        entry.commit();
    }
    if (begun) endContig(writer);
    writer.close();
}

// Undoes the scaling of normalizeData in place: with mean 50 and sigma 10, an x of 1.5 becomes 65.
// A second call on the same datum would scale it again.
void denormalizeData(VarCal& algo, std::vector<Datum*>& data) {
    for (Datum* d : data)
        for (size_t j = 0; j < d->x.size(); j++) d->x[j] = d->x[j] * algo.sigmas[j] + algo.means[j];
}

void writePlotData(VarCal& algo, std::vector<Datum*>& sample, GaussianMixtureModel* good,
                   GaussianMixtureModel* bad) {
    size_t n = algo.annotations.size();
    int s = algo.plot_simu_steps;
    std::vector<std::string> names;
    for (size_t j = 0; j < n; j++) names.push_back(plotName(algo, j));
    std::vector<double> lo(n, 0.0), hi(n, 0.0);
    // Taken before denormalising, because the grid built from these ranges is scored by models
    // trained on normalised values.
    for (size_t j = 0; j < n; j++) {
        for (size_t k = 0; k < sample.size(); k++) {
            double v = sample[k]->x[j];
            if (k == 0 || v < lo[j]) lo[j] = v;
            if (k == 0 || v > hi[j]) hi[j] = v;
        }
    }
    denormalizeData(algo, sample);
    // An empty sample has no ranges: each pair gets its header lines only.
    size_t points = s >= 0 && !sample.empty() ? size_t(s + 1) * size_t(s + 1) : 0;
    std::vector<VariantDatum> grid(points);
    std::vector<Datum*> gridList;
    for (VariantDatum& g : grid) {
        g.resize(int(n));
        gridList.push_back(&g);
    }
    FILE* f = algo.plotFile;
    // Clearing the member keeps VarCal::finish from closing the stream again; guard closes it if
    // an exception leaves early.
    algo.plotFile = nullptr;
    std::unique_ptr<FILE, int (*)(FILE*)> guard(f, fclose);
    const char* type = algo.varTypeText.c_str();
    double badLod = algo.param.bad_lod_thresh;
    for (size_t i = 0; i < n; i++) {
        for (size_t j = i + 1; j < n; j++) {
            fprintf(f, "#%s_vqsr_data_%d_%d\n", type, int(i), int(j));
            fprintf(f, "%s,%s,outcome,traning,known\n", names[i].c_str(), names[j].c_str());
            for (const Datum* p : sample) {
                const VariantDatum& d = *static_cast<const VariantDatum*>(p);
                if (!d.training && !d.bad) continue;
                // A NaN lod gives outcome 1. In the column after it bad outranks training, so a
                // variant that is both prints -1.
                int outcome = d.lod >= badLod || std::isnan(d.lod) ? 1 : -1;
                fprintf(f, "%.4f,%.4f,%d,%d,%d\n", d.x[i], d.x[j], outcome, d.bad ? -1 : 1, d.known ? 1 : -1);
            }
            // s steps make s + 1 points per axis: s = 2 on a range from 0 to 4 gives 0, 2 and 4,
            // hence 9 grid points. With s = 0 the only point is the lower end.
            double di = s > 0 ? (hi[i] - lo[i]) / s : 0.0, dj = s > 0 ? (hi[j] - lo[j]) / s : 0.0;
            if (points > 0) {
                for (int a = 0; a <= s; a++)
                    for (int b = 0; b <= s; b++) {
                        VariantDatum& g = grid[size_t(a) * size_t(s + 1) + size_t(b)];
                        // The grid is reused for each pair and was denormalised by the last one,
                        // so each point is reset in full, with the annotations other than i and j
                        // marked missing.
                        g.prior = 0.0;
                        std::fill(g.x.begin(), g.x.end(), 0.0);
                        std::fill(g.missing.begin(), g.missing.end(), true);
                        g.missing[i] = false;
                        g.missing[j] = false;
                        g.x[i] = a * di + lo[i];
                        g.x[j] = b * dj + lo[j];
                    }
                VBEM::evaluateData(*good, gridList, false);
                VBEM::evaluateData(*bad, gridList, true);
                denormalizeData(algo, gridList);
            }
            fprintf(f, "#%s_vqsr_simu_%d_%d\n", type, int(i), int(j));
            fprintf(f, "%s,%s,lod\n", names[i].c_str(), names[j].c_str());
            for (const VariantDatum& g : grid) {
                double lod = std::isnan(g.lod) ? 4.0 : std::clamp(g.lod, -4.0, 4.0);
                fprintf(f, "%.4f,%.4f,%.4f\n", g.x[i], g.x[j], lod);
            }
        }
    }
    // Closed by hand from here so that the result of fclose can be checked; ferror has to be read
    // while the stream is still open.
    guard.release();
    bool failed = ferror(f) != 0;
    if (fclose(f) != 0 || failed)
        throw std::runtime_error(algo.name + ": failed to write plot file " + algo.plotPath + ", " + strerror(errno));
}
