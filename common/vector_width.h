// The vector paths of the kernels, narrowest first, and the cap that our own
// programs (the benchmarks, the engine) may put on them, so that a result
// can be checked on a narrower path or the plain one. tamsellConn, brevane5
// and brevane read no environment: they take the widest path the processor
// has, and as these functions are inline, none of them is compiled into
// those modules.
#ifndef MEXDIST_COMMON_VECTOR_WIDTH_H
#define MEXDIST_COMMON_VECTOR_WIDTH_H

#include <cstdlib>
#include <cstring>
#include <optional>

// Sse2 is the level of the 128-bit lanes: SSE2 on x86-64, NEON on arm64.
enum class VectorWidth { Plain, Sse2, Avx, Avx512 };

// The variable's value that names width.
inline const char* vectorWidthName(VectorWidth width) {
    switch (width) {
    case VectorWidth::Plain:
        return "plain";
    case VectorWidth::Sse2:
        return "sse2";
    case VectorWidth::Avx:
        return "avx";
    case VectorWidth::Avx512:
        break;
    }
    return "avx512";
}

// The widest path that the environment variable MEXDIST_VECTOR_WIDTH allows,
// read at each call: "plain", "sse2" (or "neon"), "avx" or "avx512"; Avx512, which caps
// nothing, where it is unset or empty; nothing for any other value.
inline std::optional<VectorWidth> allowedVectorWidth() {
    const char* value = std::getenv("MEXDIST_VECTOR_WIDTH");
    if (value == nullptr || *value == '\0')
        return VectorWidth::Avx512;
    for (VectorWidth width :
         {VectorWidth::Plain, VectorWidth::Sse2, VectorWidth::Avx, VectorWidth::Avx512}) {
        if (std::strcmp(value, vectorWidthName(width)) == 0)
            return width;
    }
    if (std::strcmp(value, "neon") == 0)
        return VectorWidth::Sse2;
    return std::nullopt;
}

#endif
