// Linked into the Linux module files. The statically linked C++ runtime asks
// glibc 2.32 and later through this flag whether the process runs one thread
// only, to skip atomic reference counts. Our own copy, always 0, keeps the
// atomic operations, which are right in every process, and spares the
// import that older glibc versions lack.
extern "C" {
__attribute__((visibility("hidden"))) char __libc_single_threaded = 0;
}
