/*
 * Puts mate fields right after realignment and writes the records in sorted order. Incoming
 * records wait in a sorted buffer while a table keyed by read name holds those whose mate has not
 * yet come; when the mate arrives, positions, insert sizes and MC fields are updated on both.
 * Records leave the buffer when it grows too large, on a periodic check, or at the shard's end.
 * Each shard starts with beginShard and must end with flush, because the next beginShard frees
 * whatever is still held without writing it.
 */
#include "algo/readproc/realignermatefixer.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "algo/readproc/realigner.h"
#include "driver/algo.h"
#include "readdata/bamrecord.h"
#include "readdata/read.h"
#include "readdata/readwriterbase.h"

namespace {

// The view points into the record's own bytes, so it must not be used after the record is freed or
// recycled.
std::string_view nameOf(const BamRecord* record) {
    return std::string_view(bamrec_qname(record));
}

std::string cigarText(const BamRecord& record) {
    std::string text;
    const uint32_t* cigar = bamrec_cigar(&record);
    for (int k = 0; k < record.n_cigar; ++k) {
        uint32_t c = bamrec_cigar_at(cigar, k);
        text += std::to_string(bamrec_oplen(c));
        text += kCigarOpLetters[bamrec_op(c) < 10 ? bamrec_op(c) : 9];
    }
    return text.empty() ? "*" : text;
}

// Replaces an existing "MC" field by the mate's CIGAR text.
void setMateCigar(BamRecord* record, const BamRecord& mate) {
    // A record without an MC text field is left alone; none is added. The length passed below is
    // size + 1 so that the terminating zero is stored too.
    uint8_t* field = bam_aux_find(record, "MC");
    if (!field || *field != 'Z') return;
    std::string text = cigarText(mate);
    if (text == reinterpret_cast<const char*>(field + 1)) return;
    bam_aux_remove(record, field);
    bam_aux_add(record, "MC", 'Z', int(text.size() + 1), reinterpret_cast<const uint8_t*>(text.c_str()));
}

char tf(bool b) { return b ? 't' : 'f'; }

}  // namespace

bool RealignMateFixer::Order::operator()(const BamRecord* a, const BamRecord* b) const {
    return bam_full_cmp(a, b, 1, nullptr, nullptr, false, 0) < 0;
}

// A reverse read's 5' end is its last aligned base. With position 100 and CIGAR 50M the exclusive
// end is 150, so the result is 149.
int32_t fivePrimeEnd(const BamRecord& record) {
    if (!(record.flag & 0x10) || record.n_cigar == 0) return record.pos;
    return bam_ref_end(&record, bamrec_cigar(&record)) - 1;
}

RealignMateFixer::RealignMateFixer(DriverContext* ctx, ReadWriterBase* out, int insertSize, int posMove,
                                   int recordsInMemory)
    : context(ctx), maxInsertSize(insertSize), maxPosMove(posMove), maxRecordsInMemory(recordsInMemory),
      writer(out) {}

RealignMateFixer::~RealignMateFixer() {
    // Must run before the stock is emptied, since freeAll may put records back into it.
    freeAll();
    for (BamRecord* r : spare_) bam_record_free(r);
}

// A recycled record still has its old contents, so the caller has to fill it completely.
BamRecord* RealignMateFixer::newRecord() {
    if (spare_.empty()) {
        BamRecord* r = bam_record_alloc();
        if (!r) throw std::bad_alloc();
        return r;
    }
    BamRecord* r = spare_.back();
    spare_.pop_back();
    return r;
}

void RealignMateFixer::freeRecord(BamRecord* record) {
    // Keep a bounded stock; blocks larger than a typical read go back.
    if (spare_.size() < 4096 && record->m_data <= 4096)
        spare_.push_back(record);
    else
        bam_record_free(record);
}

// A record is in ownedRecords or in keptRecords, not in both, so each is freed once. The buffer
// and the name table only refer to these records and are emptied first.
void RealignMateFixer::freeAll() {
    bamOutputBuff.clear();
    forMateMatching.clear();
    for (BamRecord* r : ownedRecords) freeRecord(r);
    ownedRecords.clear();
    for (BamRecord* r : keptRecords) freeRecord(r);
    keptRecords.clear();
}

void RealignMateFixer::beginShard(uint32_t position) {
    freeAll();
    emittedUpTo = position;
    addCount = 0;
    lastLocFlushed = -1;
}

// Decides whether a record waits for its mate: it must be paired, not have both ends unmapped,
// have a mapped mate on the same contig, and an insert size within the limit in either direction.
bool RealignMateFixer::isMovable(const BamRecord& r) const {
    if (!(r.flag & 0x1)) return false;
    if ((r.flag & 0xC) == 0xC) return false;
    if (!(r.flag & 0x8) && r.mtid != r.tid) return false;
    const int64_t size = movingInsertSize(r.flag, r.tid, r.pos, r.mtid, r.mpos, r.isize);
    return size >= -maxInsertSize && size <= maxInsertSize;
}

void RealignMateFixer::trace(const char* label, const BamRecord* record) {
    if (!debug) return;
    fputs(label, debug);
    if (record) {
        // The short form: contig index, position + 1, name, flag.
        fprintf(debug, "%d:%d %s %d", record->tid, record->pos + 1, bamrec_qname(record), record->flag);
    }
}

void RealignMateFixer::writeOut(BamRecord* record) {
    if (debug) {
        trace("writeOut read:", record);
        fputc('\n', debug);
    }
    const uint32_t pos = uint32_t(record->pos);
    // Records outside the half-open shard range are dropped only here, so they have still served
    // to fix their mates.
    if (pos < context->shard.begin || pos >= context->shard.end) return;
    bam_aux_drop_PG(record);
    writer->write(record);
}

// Several records may compare equal, so the pointer decides. The search uses the record's current
// fields, so it must run before any of them change.
RealignMateFixer::Buffer::iterator RealignMateFixer::findHeld(BamRecord* record) {
    auto range = bamOutputBuff.equal_range(record);
    for (auto it = range.first; it != range.second; ++it)
        if (*it == record) return it;
    return bamOutputBuff.end();
}

void RealignMateFixer::setMateInfo(BamRecord* mate, BamRecord* rec, bool modified) {
    const bool mateUnmapped = mate->flag & 0x4, recUnmapped = rec->flag & 0x4;
    // An unmapped read takes the position of its mapped mate, which makes the two sort together; a
    // pair with one end unmapped has insert size 0.
    if (mateUnmapped && !recUnmapped) {
        mate->pos = mate->mpos = rec->mpos = rec->pos;
        mate->isize = rec->isize = 0;
    } else if (recUnmapped && !mateUnmapped) {
        rec->pos = rec->mpos = mate->mpos = mate->pos;
        mate->isize = rec->isize = 0;
    } else if (!recUnmapped && !mateUnmapped) {
        mate->mpos = rec->pos;
        rec->mpos = mate->pos;
        if (mate->tid == rec->tid) {
            int64_t d = int64_t(fivePrimeEnd(*rec)) - fivePrimeEnd(*mate);
            // The size counts both end bases and is never 0. With the mate's 5' end at 100 and
            // rec's at 299, d is 199, so the mate gets 200 and rec gets -200.
            int64_t size = d >= 0 ? d + 1 : d - 1;
            mate->isize = int32_t(size);
            rec->isize = int32_t(-size);
        } else {
            mate->isize = rec->isize = 0;
        }
    }
    // A realigned read has a new CIGAR: its mate's MC field must follow.
    if (modified) {
        setMateCigar(rec, *mate);
        setMateCigar(mate, *rec);
    }
}

void RealignMateFixer::addRead(const Read& read, bool canFlush) {
    // Output has already passed this position, so writing the read now would break the order.
    if (uint32_t(read.pos) < emittedUpTo) return;
    BamRecord* copy = newRecord();
    read.toBam(*copy);
    insertRecord(copy, canFlush, false);
}

// A modified record passes into this object's ownership, even when it is dropped; an unmodified
// one is copied and stays the caller's.
void RealignMateFixer::addRead(BamRecord* record, bool isModified, bool canFlush) {
    if (uint32_t(record->pos) < emittedUpTo) {
        if (isModified) bam_record_free(record);
        return;
    }
    if (!isModified) {
        BamRecord* copy = newRecord();
        bam_record_copy(copy, record);
        record = copy;
    }
    insertRecord(record, canFlush, isModified);
}

void RealignMateFixer::insertRecord(BamRecord* rec, bool canFlush, bool isModified) {
    if (debug) {
        trace("addRead for read:", rec);
        fprintf(debug, "\n isModified:%c canFlush:%c\n", tf(isModified), tf(canFlush));
    }
    ownedRecords.push_back(rec);

    if (canFlush && bamOutputBuff.size() >= size_t(maxRecordsInMemory)) {
        // Size-triggered flush. Only the records that cannot sort after a
        // later read are written: a read arriving later starts at or after
        // this one, so writing everything up to its position keeps the
        // output sorted, and realigned reads that moved further right wait.
        int32_t last = -1;
        auto it = bamOutputBuff.begin();
        for (; it != bamOutputBuff.end() && (*it)->pos <= rec->pos; ++it) {
            if (debug) {
                trace("flush read:", *it);
                fputc('\n', debug);
            }
            writeOut(*it);
            last = (*it)->pos;
        }
        bamOutputBuff.erase(bamOutputBuff.begin(), it);
        // emittedUpTo does not move here, so the flushed records stay allocated until periodic
        // emission passes them or the shard's records are freed.
        if (last != -1) lastLocFlushed = last;
        purgeUnmodifiedMates();
    }

    // Paired, and neither secondary (0x100) nor supplementary (0x800): only primary records are
    // matched by name.
    if ((rec->flag & 0x901) == 0x1) {
        auto found = forMateMatching.find(nameOf(rec));
        if (found != forMateMatching.end()) {
            BamRecord* mate = found->second.first;
            const bool mateModified = found->second.second;
            if (debug) {
                trace("mate read:", mate);
                fprintf(debug, "\n isModified:%c\n", tf(mateModified));
            }
            auto held = findHeld(mate);
            const bool mateHeld = held != bamOutputBuff.end();
            const bool recUnmapped = rec->flag & 0x4, mateUnmapped = mate->flag & 0x4;
            const bool modified = isModified || mateModified;
            if (recUnmapped && mateUnmapped) {
                if (debug) fprintf(debug, "doNotFixMates:%c\n", tf(true));
            } else if (recUnmapped && !mateHeld) {
                if (debug) fprintf(debug, "doNotFixMates:%c\n", tf(true));
            } else if (mateHeld) {
                // The mate's fields take part in the buffer's order: take it
                // out while they change (an unmapped mate also moves).
                if (debug) fprintf(debug, "reQueueMate:%c\n", tf(mateUnmapped));
                bamOutputBuff.erase(held);
                setMateInfo(mate, rec, modified);
                if (debug) {
                    trace("insert mate to bamOutputBuff:", mate);
                    fputc('\n', debug);
                }
                bamOutputBuff.insert(mate);
            } else {
                // The mate has already left the buffer, so this call matters for rec's own mate
                // fields.
                setMateInfo(mate, rec, modified);
            }
            forMateMatching.erase(found);
            if (debug) fprintf(debug, "forMateMatching.erase (C): %s\n", bamrec_qname(rec));
            // A kept record was alive only for this match. Its table entry goes first because the
            // name lies in the record.
            auto kept = keptRecords.find(mate);
            if (kept != keptRecords.end()) {
                keptRecords.erase(kept);
                freeRecord(mate);
            }
        } else if (isMovable(*rec)) {
            forMateMatching.emplace(nameOf(rec), std::make_pair(rec, isModified));
            if (debug) fprintf(debug, "forMateMatching add (D): %s\n", bamrec_qname(rec));
        }
    }

    if (debug) {
        trace("insert read to bamOutputBuff:", rec);
        fputc('\n', debug);
    }
    bamOutputBuff.insert(rec);
    // Emission comes first because releaseWritten frees by the emittedUpTo it sets.
    if (++addCount % 1000 == 0) {
        emitPeriodically(*rec);
        releaseWritten();
    }
    if (debug) fputs("Done add Read\n", debug);
}

// Stops at the first record that must wait, even if later ones could go, to keep the order. With
// maxPosMove 200 and the newest read at 1000, a record at 599 may leave and one at 600 waits; a
// movable record also waits while its mate's position is 600 or more.
void RealignMateFixer::emitPeriodically(const BamRecord& newest) {
    const int64_t margin = 2 * int64_t(maxPosMove);
    while (!bamOutputBuff.empty()) {
        BamRecord* p = *bamOutputBuff.begin();
        if ((isMovable(*p) && p->mpos + margin >= newest.pos) || p->pos + margin >= newest.pos) {
            if (debug) {
                trace("stop emit read:", p);
                fputc('\n', debug);
            }
            break;
        }
        if (debug) {
            trace("emit read:", p);
            fputc('\n', debug);
        }
        writeOut(p);
        emittedUpTo = uint32_t(p->pos);
        bamOutputBuff.erase(bamOutputBuff.begin());
    }
}

// Records are freed in arrival order, up to the first one not yet passed. The comparison is strict
// because records at emittedUpTo itself may still be in the buffer. One that still awaits its mate
// moves to keptRecords.
void RealignMateFixer::releaseWritten() {
    while (!ownedRecords.empty() && uint32_t(ownedRecords.front()->pos) < emittedUpTo) {
        BamRecord* r = ownedRecords.front();
        ownedRecords.pop_front();
        if (!(r->flag & 0x100)) {
            auto found = forMateMatching.find(nameOf(r));
            // The entry under this name may belong to another record, so the pointer is compared
            // too.
            if (found != forMateMatching.end() && found->second.first == r) {
                keptRecords.insert(r);
                continue;
            }
        }
        freeRecord(r);
    }
}

// Modified records stay in the table so that a mate arriving later still receives their new
// position and CIGAR. A purged record is freed here only if it was kept; otherwise ownedRecords
// still holds it.
void RealignMateFixer::purgeUnmodifiedMates() {
    for (auto it = forMateMatching.begin(); it != forMateMatching.end();) {
        if (it->second.second) {
            ++it;
            continue;
        }
        BamRecord* r = it->second.first;
        if (debug) fprintf(debug, "forMateMatching.erase (B): %s\n", bamrec_qname(r));
        it = forMateMatching.erase(it);
        auto kept = keptRecords.find(r);
        if (kept != keptRecords.end()) {
            keptRecords.erase(kept);
            freeRecord(r);
        }
    }
}

// Only empties the buffer; the records themselves stay allocated until the next beginShard or the
// destructor.
void RealignMateFixer::flush() {
    if (debug) fputs("flush at shard end\n", debug);
    for (BamRecord* r : bamOutputBuff) {
        if (debug) {
            trace("flush read:", r);
            fputc('\n', debug);
        }
        writeOut(r);
    }
    bamOutputBuff.clear();
}
