// util: the error/log stream, fatal errors, checked allocation, output-file
// closing, the floating-point mode, the wall-clock/processor Timer, the line
// reader and growable arrays.
#ifndef KIVO_UTIL_H
#define KIVO_UTIL_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>

// The one process-wide stream for progress, warnings and errors.
extern FILE* KIVO_ERR;

// Writes the formatted message to KIVO_ERR in one write, flushes it and ends
// the process with status 1. When KIVO_ERR is a log file (or the null
// device), the message goes to standard error as well.
[[noreturn]] void fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Ends the process with the status. When kivo_exit_hook is set it is called
// first: a fuzzing harness points it at a function that throws, so that it
// can go on with its next input. The program never sets it.
[[noreturn]] void kivo_exit(int status);
extern void (*kivo_exit_hook)(int status);

// malloc that never returns null: an allocation failure is a fatal error.
// A request for zero elements still returns a valid (unusable) pointer.
void* kivo_malloc(size_t n_bytes);

template <typename T>
T* kivo_alloc(size_t n) {
    if (n != 0 && n > SIZE_MAX / sizeof(T)) fatal("ERROR: Cannot allocate memory.\n");
    return static_cast<T*>(kivo_malloc(n * sizeof(T)));
}

// Opens each of the descriptors 0, 1 and 2 that is closed on /dev/null. A
// closed one would be taken by the next file the program opens, and every
// message written to standard error (or read from standard input) would go
// into that file, a result file among them. Ends the process with status 1
// when /dev/null cannot be opened.
void open_standard_descriptors();

// Closes an output file and ends the program with
// "ERROR: Failed to write file: %s\n" when any write to it or the close
// itself failed, so a full disk is never reported as success.
void close_output(FILE* fp, const char* name);

// Switches the calling thread to flush-to-zero and denormals-are-zero (MXCSR).
// main calls it first, before any other thread exists: threads started later
// (the OpenMP team of the thread mode) inherit the mode of the thread that
// starts them.
void set_flush_to_zero();

// Elapsed-time measurement. timer_type 0: wall clock, 1: processor time.
struct Timer {
    struct {
        int64_t seconds;
        int64_t microseconds;
    } start;
    int64_t start_clock;
    double accumulated;
    int running;
    int timer_type;
};

Timer* Timer_new(int timer_type);
void Timer_start(Timer* timer);
void Timer_stop(Timer* timer);
double Timer_get(Timer* timer);

// "%d day %02d hour %02d min %02d sec" of t seconds rounded to the nearest
// whole second, written to fp.
void write_duration(FILE* fp, double t);

// Reads one line (ended by LF, CR or CR LF; the end is not stored) into the
// caller's growable buffer. Returns 0 when a line was read, 1 at the end of
// the input, and -1 on a read error of the stream, with errno telling why
// (a folder read as a file gives EISDIR). When length is given it
// receives the number of bytes read: more than strlen when the line holds
// NUL bytes.
int Str_readline(FILE* fp, char** buff, int64_t* buff_size, int64_t* length = nullptr);

struct IntArray {
    int* data;
    int64_t size;
    int64_t capacity;
};

struct DoubleArray {
    double* data;
    int64_t size;
    int64_t capacity;
};

// Appends one value; returns the array, or null (array unchanged) when its
// storage cannot be enlarged.
IntArray* IntArray_add(IntArray* array, int value);
DoubleArray* DoubleArray_add(DoubleArray* array, double value);
int IntArray_cmp(const void* a, const void* b);

#endif
