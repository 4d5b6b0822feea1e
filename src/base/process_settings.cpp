#include "base/process_settings.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>  // defines __GLIBC__ where the C library is glibc
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tv {
namespace {

SimdLevel detect() {
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) return SimdLevel::Avx512;
    if (__builtin_cpu_supports("avx2")) return SimdLevel::Avx2;
    if (__builtin_cpu_supports("sse2")) return SimdLevel::Sse2;
#endif
    return SimdLevel::Scalar;
}

// The level named by TAMRIVOLEN_KERNELS (scalar, sse2, avx2 or avx512), or -1.
int levelFromEnvironment() {
    const char* value = std::getenv("TAMRIVOLEN_KERNELS");
    if (!value) return -1;
    const char* names[] = {"scalar", "sse2", "avx2", "avx512"};
    for (int level = 0; level < 4; ++level)
        if (std::strcmp(value, names[level]) == 0) return level;
    return -1;
}

std::atomic<int> gForcedLevel{levelFromEnvironment()};

}  // namespace

void keepFreedImageMemory() {
#if defined(__GLIBC__)
    // Blocks below the large-buffer size come from the heap rather than from separate mappings, and the heap
    // is never trimmed.
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, -1);
#endif
}

SimdLevel detectedSimdLevel() {
    static const SimdLevel level = detect();
    return level;
}

SimdLevel simdLevel() {
    const int forced = gForcedLevel.load(std::memory_order_relaxed);
    const SimdLevel detected = detectedSimdLevel();
    if (forced < 0 || forced > static_cast<int>(detected)) return detected;
    return static_cast<SimdLevel>(forced);
}

void setSimdLevelForTesting(SimdLevel level) { gForcedLevel.store(static_cast<int>(level), std::memory_order_relaxed); }

}  // namespace tv
