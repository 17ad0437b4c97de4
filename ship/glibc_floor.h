// Included first in every Linux translation unit of the shipped files, so
// that they load with glibc 2.28 and later. glibc 2.29 gave exp and log new
// symbol versions that only drop the old error-handling wrapper; the old
// versions run the same code for every argument the modules pass (exp:
// zero and above, log: one and above, NaN and infinities), as the libm
// versions test checks bit for bit. glibc 2.34 moved the thread functions
// from libpthread into libc under new versions; the old versions are the
// same functions, found in libpthread.so.0 before 2.34.
#if defined(__linux__) && defined(__x86_64__)
__asm__(".symver exp,exp@GLIBC_2.2.5");
__asm__(".symver log,log@GLIBC_2.2.5");
__asm__(".symver pthread_create,pthread_create@GLIBC_2.2.5");
__asm__(".symver pthread_join,pthread_join@GLIBC_2.2.5");
#endif
