// Process-wide settings made once at start: the allocator setting for a job that allocates and frees many
// image-sized buffers per frame, and the instruction set the kernel tables are chosen for.
#pragma once

#include <cstddef>

namespace tv {

// Keeps freed image buffers in the process for reuse instead of handing them back to the kernel after
// every frame, which would make each new buffer pay its page faults and page clearing again. Call once at
// start, before any image is allocated. Does nothing where the C library offers no such setting.
void keepFreedImageMemory();

// Asks the system to back the untouched buffer [data, data + bytes) with huge pages where it can, so that
// touching it the first time costs one page fault per 2 MiB instead of per 4 KiB. Does nothing elsewhere.
void adviseHugePages(void* data, size_t bytes);

// Gives an empty or too small vector room for count elements without touching it; from 8 MB on, that room is
// advised for huge pages. Resizing to count afterwards reuses the room.
template <typename Vector>
void reserveLarge(Vector& v, size_t count) {
    constexpr size_t kLargeBuffer = size_t(8) << 20;
    if (count * sizeof(typename Vector::value_type) < kLargeBuffer || v.capacity() >= count) return;
    Vector().swap(v);
    v.reserve(count);
    adviseHugePages(v.data(), count * sizeof(typename Vector::value_type));
}

// Instruction sets that kernel tables are built for, narrowest first. Every table gives the same bits.
enum class SimdLevel : int { Scalar = 0, Sse2 = 1, Avx2 = 2, Avx512 = 3 };

// The widest level this processor runs (detected once), unless a test lowered it.
SimdLevel simdLevel();
SimdLevel detectedSimdLevel();

// Tests only: run kernels at no more than level (Scalar selects the scalar twins); levels above the detected
// one are lowered to it.
void setSimdLevelForTesting(SimdLevel level);

}  // namespace tv
