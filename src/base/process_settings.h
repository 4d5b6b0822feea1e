// Process-wide settings made once at start: the allocator setting for a job that allocates and frees many
// buffers per frame, and the instruction set the kernel tables are chosen for.
#pragma once

#include <cstddef>

namespace tv {

// Keeps freed heap memory (buffers below the large-buffer size) in the process for reuse instead of handing
// it back to the kernel after every frame, which would make each new buffer pay its page faults and page
// clearing again. Call once at start, before any image is allocated. Does nothing where the C library offers
// no such setting.
void keepFreedImageMemory();

// Instruction sets that kernel tables are built for, narrowest first. Every table gives the same bits.
enum class SimdLevel : int { Scalar = 0, Sse2 = 1, Avx2 = 2, Avx512 = 3 };

// The widest level this processor runs (detected once), unless the environment variable TAMRIVOLEN_KERNELS
// (scalar, sse2, avx2 or avx512) or a test lowered it; a level above the processor's is lowered to it.
SimdLevel simdLevel();
SimdLevel detectedSimdLevel();

// The entry for level from one entry per instruction set (kernel tables, or kernels), narrowest first.
template <typename T>
T forLevel(SimdLevel level, T scalar, T sse2, T avx2, T avx512) {
    switch (level) {
        case SimdLevel::Avx512:
            return avx512;
        case SimdLevel::Avx2:
            return avx2;
        case SimdLevel::Sse2:
            return sse2;
        case SimdLevel::Scalar:
            break;
    }
    return scalar;
}

// Tests only: run kernels at no more than level (Scalar selects the scalar twins); levels above the detected
// one are lowered to it.
void setSimdLevelForTesting(SimdLevel level);

}  // namespace tv
