// Process-wide settings made once at start: the allocator setting for a job that allocates and frees many
// buffers per frame, and the instruction set the kernel tables are chosen for.
#pragma once

#include <array>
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

inline constexpr int kSimdLevels = 4;

// A family of kernels (the filters, the warp, the median...) is a struct of named entries, with one table per
// instruction set it is built for, narrowest first; a set that has no table of its own (null) runs the next
// narrower one, and the scalar table is always there. Every table gives the scalar table's bits.
template <typename Table>
using KernelTables = std::array<const Table*, kSimdLevels>;

// The table for level: its own, else the next narrower one.
template <typename Table>
const Table& tableAt(const KernelTables<Table>& tables, SimdLevel level) {
    for (int i = static_cast<int>(level); i > 0; --i)
        if (tables[i]) return *tables[i];
    return *tables[0];
}

// Tests only: run kernels at no more than level (Scalar selects the scalar twins); levels above the detected
// one are lowered to it.
void setSimdLevelForTesting(SimdLevel level);

}  // namespace tv
