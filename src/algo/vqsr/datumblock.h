// Storage for the many data of a recalibration: vectors whose large
// buffers are 2 MiB-aligned with transparent huge pages asked for, so that
// filling them takes one page fault per 2 MiB instead of one per 4 KiB
// (first touches of fresh memory are most of the cost of collecting).
#pragma once
#include <cstddef>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include <sys/mman.h>

#include "algo/vqsr/datum.h"

namespace vqsr {

template <class T>
struct HugePageAllocator {
    using value_type = T;
    static constexpr size_t kHuge = size_t(1) << 21;

    HugePageAllocator() = default;
    template <class U>
    HugePageAllocator(const HugePageAllocator<U>&) {}

    T* allocate(size_t n) {
        size_t bytes = n * sizeof(T);
        if (bytes < kHuge) return static_cast<T*>(::operator new(bytes));
        size_t rounded = (bytes + kHuge - 1) & ~(kHuge - 1);
        void* p = std::aligned_alloc(kHuge, rounded);
        if (!p) throw std::bad_alloc();
        // Only advice: where huge pages are off, the pages are ordinary.
        madvise(p, rounded, MADV_HUGEPAGE);
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) {
        if (n * sizeof(T) < kHuge) ::operator delete(p);
        else std::free(p);
    }
    template <class U>
    bool operator==(const HugePageAllocator<U>&) const {
        return true;
    }
};

typedef std::vector<VariantDatum, HugePageAllocator<VariantDatum>> DatumBlock;

// The same, but resize() leaves new numbers unset: for arrays that a
// parallel step writes whole before anything reads them, whose pages are
// then first touched by the threads that fill them instead of being zeroed
// by one thread beforehand.
template <class T>
struct FreshHugePageAllocator : HugePageAllocator<T> {
    FreshHugePageAllocator() = default;
    template <class U>
    FreshHugePageAllocator(const FreshHugePageAllocator<U>&) {}
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

typedef std::vector<double, FreshHugePageAllocator<double>> NumberArray;

}  // namespace vqsr
