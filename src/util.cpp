// util: error stream, fatal errors, allocation, floating-point mode, Timer,
// line reader, arrays.
#include "util.h"

#include <fcntl.h>
#include <pmmintrin.h>
#include <sys/time.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>

// Stays null until the program points it at a stream; fatal then falls back to standard error.
FILE* KIVO_ERR = nullptr;

void (*kivo_exit_hook)(int status) = nullptr;

// If the hook returns instead of leaving, exit still ends the process with the same status.
void kivo_exit(int status) {
    if (kivo_exit_hook) kivo_exit_hook(status);
    exit(status);
}

// When the log stream is a file, the message is also written to standard
// error: a grid-engine task's log file is not the batch system's output, and
// a failed task must not leave that output empty.
void fatal(const char* fmt, ...) {
    FILE* fp = KIVO_ERR ? KIVO_ERR : stderr;
    va_list ap;
    va_start(ap, fmt);
    // A va_list consumed by vfprintf cannot be read again, so the copy is spent on standard error
    // and the original on the log stream.
    if (fp != stderr) {
        va_list copy;
        va_copy(copy, ap);
        vfprintf(stderr, fmt, copy);
        va_end(copy);
        fflush(stderr);
    }
    vfprintf(fp, fmt, ap);
    va_end(ap);
    fflush(fp);
    kivo_exit(1);
}

void* kivo_malloc(size_t n_bytes) {
    // malloc(0) may return null, so zero is raised to one byte and a null result can only mean an
    // allocation failure.
    void* p = malloc(n_bytes ? n_bytes : 1);
    if (!p) fatal("ERROR: Cannot allocate memory.\n");
    return p;
}

void open_standard_descriptors() {
    for (int fd = 0; fd <= 2; fd++) {
        // Only a failure with EBADF marks the descriptor as closed; an open descriptor, or any
        // other error, is left alone. The ascending order 0, 1, 2 makes fd the lowest free number.
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // the lower descriptors are open by now, so open() returns fd itself
        int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        // _exit leaves at once, without flushing stdio buffers or running exit handlers.
        if (null_fd != fd) _exit(1);
    }
}

void close_output(FILE* fp, const char* name) {
    // The error flag must be read before fclose, which frees the stream; fclose's own failure
    // covers buffered data it could not flush.
    bool failed = ferror(fp) != 0;
    if (fclose(fp) != 0) failed = true;
    if (failed) fatal("ERROR: Failed to write file: %s\n", name);
}

// ---------------------------------------------------------------- floating point

void set_flush_to_zero() {
    // Both bits of MXCSR change for the calling thread only.
    _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
    _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
}

// ---------------------------------------------------------------- Timer

Timer* Timer_new(int timer_type) {
    Timer* timer = kivo_alloc<Timer>(1);
    memset(timer, 0, sizeof(Timer));
    timer->accumulated = 0.0;
    timer->running = 0;
    timer->timer_type = timer_type;
    return timer;
}

static void Timer_read(Timer* timer, int64_t* sec, int64_t* usec, int64_t* ticks) {
    // Type 0 fills sec and usec, type 1 only ticks; the outputs not written keep the caller's
    // zeros.
    if (timer->timer_type == 0) {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        *sec = tv.tv_sec;
        *usec = tv.tv_usec;
    } else if (timer->timer_type == 1) {
        *ticks = static_cast<int64_t>(clock());
    } else {
        fatal("ERROR: Timer: illegal timer type.\n");
    }
}

// The open interval, summed as the wall clock's
// ((now.s - start.s) + accumulated) + (now.us - start.us) * 1e-6.
static double Timer_open_total(Timer* timer, int64_t sec, int64_t usec, int64_t ticks) {
    if (timer->timer_type == 0)
        return (static_cast<double>(sec - timer->start.seconds) + timer->accumulated) +
               static_cast<double>(usec - timer->start.microseconds) * 1e-6;
    return timer->accumulated + static_cast<double>(ticks - timer->start_clock) * 1e-6;
}

void Timer_start(Timer* timer) {
    // Starting again discards any earlier total, so a stop after a restart measures only the
    // newest interval.
    timer->accumulated = 0.0;
    int64_t sec = 0, usec = 0, ticks = 0;
    Timer_read(timer, &sec, &usec, &ticks);
    timer->start.seconds = sec;
    timer->start.microseconds = usec;
    timer->start_clock = ticks;
    timer->running = 1;
}

void Timer_stop(Timer* timer) {
    int64_t sec = 0, usec = 0, ticks = 0;
    Timer_read(timer, &sec, &usec, &ticks);
    // On a stopped timer the clock is still read, but the stored total is kept.
    if (timer->running == 1) {
        timer->accumulated = Timer_open_total(timer, sec, usec, ticks);
        timer->running = 0;
    }
}

double Timer_get(Timer* timer) {
    int64_t sec = 0, usec = 0, ticks = 0;
    Timer_read(timer, &sec, &usec, &ticks);
    // Example: started at 10 s 900000 us and read at 12 s 100000 us gives (12 - 10 + 0) + (100000
    // - 900000) * 1e-6 = 1.2 seconds.
    if (timer->running == 1) return Timer_open_total(timer, sec, usec, ticks);
    return timer->accumulated;
}

void write_duration(FILE* fp, double t) {
    // Example: 89.6 rounds to 90, written as "0 day 00 hour 01 min 30 sec"; days are not wrapped.
    int s = static_cast<int>(t + 0.5);
    fprintf(fp, "%d day %02d hour %02d min %02d sec", s / 86400, (s / 3600) % 24, (s / 60) % 60,
            s % 60);
}

// ---------------------------------------------------------------- lines

// Appends n characters of chunk to the buffer at offset len, growing the
// buffer to exactly len + n + extra bytes when it is smaller.
static void append_chunk(char** buff, int64_t* buff_size, int64_t len, const char* chunk,
                         int64_t n, int64_t extra) {
    int64_t need = len + n + extra;
    if (*buff_size < need) {
        char* grown = static_cast<char*>(realloc(*buff, static_cast<size_t>(need)));
        if (!grown) fatal("ERROR: Cannot allocate memory.\n");
        *buff = grown;
        *buff_size = need;
    }
    memcpy(*buff + len, chunk, static_cast<size_t>(n));
}

int Str_readline(FILE* fp, char** buff, int64_t* buff_size, int64_t* length) {
    char chunk[1024];
    int64_t n = 0;
    int64_t len = 0;
    int c;
    // One lock per line instead of one per character.
    flockfile(fp);
    for (;;) {
        c = getc_unlocked(fp);
        if (c == EOF || c == '\n') break;
        // A CR followed by LF ends one line; any other following character is pushed back to start
        // the next line.
        if (c == '\r') {
            int next = getc_unlocked(fp);
            if (next != '\n' && next != EOF) ungetc(next, fp);
            break;
        }
        // Full chunks of 1023 bytes go to the buffer; the last, partial chunk is appended after
        // the loop.
        if (n == 1023) {
            append_chunk(buff, buff_size, len, chunk, n, 0);
            len += n;
            n = 0;
        }
        chunk[n++] = static_cast<char>(c);
    }
    funlockfile(fp);
    // On a read error any partial line is dropped and the buffer is left unterminated.
    if (ferror(fp)) return -1;
    // A last line without a newline still returns 0; only an end with nothing read returns 1.
    if (feof(fp) && n == 0 && len == 0) return 1;
    // The one extra byte holds the terminating NUL written next.
    append_chunk(buff, buff_size, len, chunk, n, 1);
    (*buff)[len + n] = '\0';
    if (length) *length = len + n;
    return 0;
}

// ---------------------------------------------------------------- arrays

template <typename A, typename V>
static A* array_add(A* array, V value) {
    if (array->size == array->capacity) {
        // With size equal to capacity, capacity + size doubles it: 1, 2, 4, 8.
        int64_t capacity = array->capacity ? array->capacity + array->size : 1;
        // The byte count is checked before the multiplication so it cannot wrap around.
        if (static_cast<uint64_t>(capacity) > SIZE_MAX / sizeof(V)) return nullptr;
        V* grown = static_cast<V*>(realloc(array->data, static_cast<size_t>(capacity) * sizeof(V)));
        if (!grown) return nullptr;
        array->data = grown;
        array->capacity = capacity;
    }
    array->data[array->size++] = value;
    return array;
}

IntArray* IntArray_add(IntArray* array, int value) { return array_add(array, value); }

DoubleArray* DoubleArray_add(DoubleArray* array, double value) { return array_add(array, value); }

int IntArray_cmp(const void* a, const void* b) {
    int x = *static_cast<const int*>(a);
    int y = *static_cast<const int*>(b);
    // Yields -1, 0 or 1 without computing x - y, which overflows for INT_MIN and 1.
    return (x > y) - (x < y);
}
