// Shared set-up of the fuzz targets: messages go to the null device, and a
// fatal error (or any other exit of the program) throws ProgramExit instead of
// ending the process, so the target can go on with its next input. Unwinding
// runs the destructors that free the readers' temporaries.
#ifndef KIVO_FUZZ_HARNESS_H
#define KIVO_FUZZ_HARNESS_H

#include <cstdio>
#include <cstdlib>

#include "util.h"

struct ProgramExit {
    int status;
};

[[noreturn]] inline void fuzz_throw_exit(int status) { throw ProgramExit{status}; }

inline void fuzz_setup() {
    static FILE* null_log = fopen("/dev/null", "w");
    if (!null_log) abort();
    KIVO_ERR = null_log;
    kivo_exit_hook = fuzz_throw_exit;
}

// A read stream over the bytes (a copy, so the reader may hold it).
inline FILE* fuzz_stream(const unsigned char* bytes, size_t size) {
    if (size == 0) return fopen("/dev/null", "r");
    return fmemopen(const_cast<unsigned char*>(bytes), size, "r");
}

#endif
