// Mappings between reference positions and read offsets over a CIGAR, the
// shared building blocks of every windowed view of a read.
#pragma once
#include <cstdint>

#include "driver/types.h"

class Read;

// One walker per CIGAR. Each walk starts from the first operation with the
// reference cursor at the frame start and the read cursor at 0; a walk of the
// same kind to a target at or past the previous one continues from where the
// previous one stopped, with the same result as a fresh walk.
class CigarWalk {
public:
    CigarWalk(const uint32_t* cigar, int nCigar, Locus frameStart);
    explicit CigarWalk(const Read& read);

    // Q: read offset of reference position x; insertions and soft clips
    // directly before x lie before it.
    int readOffset(Locus x) { return walkQ(x, false); }
    // Q': as Q, but an insertion directly before x counts as part of x.
    int readOffsetWithInsertion(Locus x) { return walkQ(x, true); }
    // P: reference position of read offset k; an inserted or clipped base
    // maps to the position it sits at.
    Locus refPosition(int k) { return walkP(k, false); }
    // P': as P, but a deletion directly before base k is left out.
    Locus refPositionBeforeDeletion(int k) { return walkP(k, true); }

    // Operation at which the last walk stopped (the operation count when it
    // ran past the end).
    int stopOp() const { return op_; }
    // Whether the last position walk stopped inside a deletion (a D starting
    // below the target).
    bool inDeletion() const { return inDeletion_; }
    // Reference cursor where the last walk stopped: the start of the
    // operation it stopped at (the alignment end when it ran past the last).
    Locus stopRef() const { return Locus(r_); }

private:
    enum Kind { kNone, kQ, kQPrime, kP, kPPrime };
    void restartIfBehind(Kind kind, int64_t target);
    int walkQ(Locus x, bool prime);
    Locus walkP(int k, bool prime);

    const uint32_t* cigar_;
    int n_;
    Locus frame_;
    int op_ = 0;
    int64_t r_;
    int64_t q_ = 0;
    Kind lastKind_ = kNone;
    int64_t lastTarget_ = 0;
    bool inDeletion_ = false;
};
