// A Windows DLL with what the shipped files must not hold: aligned and
// non-temporal 256- and 512-bit moves.
extern "C" __declspec(dllexport) void fixtureCopy(double* out, const double* in) {
    __asm__ volatile("vmovapd (%1), %%ymm0\n\t"
                     "vmovntpd %%ymm0, (%0)\n\t"
                     "vmovdqa64 (%1), %%zmm1\n\t"
                     "vzeroupper"
                     :
                     : "r"(out), "r"(in)
                     : "xmm0", "xmm1", "memory");
}
