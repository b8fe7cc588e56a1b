// Tests of the utilities: the line reader, the growable arrays, the Timer and
// the duration format of the elapsed-time lines.
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "util.h"

namespace {

// Every line Str_readline returns for the bytes, until it returns 1.
std::vector<std::string> read_lines(const std::string& bytes) {
    // fmemopen takes a non-const buffer but only reads it in mode r; an empty string is read from
    // /dev/null instead, so that case still gets a stream that is at its end at once.
    FILE* fp = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "r");
    if (bytes.empty()) fp = fopen("/dev/null", "r");
    EXPECT_NE(fp, nullptr);
    std::vector<std::string> lines;
    char* buff = nullptr;
    int64_t size = 0;
    int status;
    // Each 0 delivers one line in the shared buffer, which buff and size carry from call to call;
    // the cap of 100 lines ends a reader that never reports the end, and the check after the loop
    // then fails.
    while ((status = Str_readline(fp, &buff, &size)) == 0) {
        // The line is copied at once, since the next call reuses the same buffer and may grow and
        // move it.
        lines.emplace_back(buff);
        if (lines.size() > 100) break;
    }
    EXPECT_EQ(status, 1);
    free(buff);
    fclose(fp);
    return lines;
}

}  // namespace

TEST(StrReadline, LineEnds) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> lines;
    } cases[] = {
        {"mixed CR LF, CR and LF", "a\r\nb\rc\n", {"a", "b", "c"}},
        {"final LF gives no extra line", "x\ny\n", {"x", "y"}},
        {"last line without end", "x\ny", {"x", "y"}},
        {"one LF", "\n", {""}},
        {"empty input", "", {}},
        {"lone CR at the very end is not a line", "a\n\r", {"a"}},
        {"only a CR", "\r", {}},
        {"trailing CR ends the last line", "a\r", {"a"}},
        {"CR CR gives one empty line", "a\r\rb", {"a", "", "b"}},
        {"LF CR is two line ends", "a\n\rb", {"a", "", "b"}},
        {"blank lines kept", "\n\n  \t\nz", {"", "", "  \t", "z"}},
    };
    // CR LF, a lone CR and LF each end a line; an end at the very last byte adds no empty line
    // after it, so "a\r" and "a\n\r" give only "a".
    for (const Case& c : cases) EXPECT_EQ(read_lines(c.bytes), c.lines) << c.name;
}

TEST(StrReadline, LinesOfAnyLengthAcrossTheChunk) {
    // Lengths just below, at and above 1024 and 2048, and one far past them, put the CR LF on
    // either side of those sizes, where a line read in pieces must be joined and the pair kept as
    // one end.
    for (size_t len : {1022u, 1023u, 1024u, 1025u, 2046u, 2047u, 2048u, 5000u}) {
        std::string a(len, 'a'), b(len / 3, 'b');
        // Cycling letters make a dropped, doubled or reordered piece change the string, which a
        // run of one letter would hide.
        for (size_t i = 0; i < len; i++) a[i] = static_cast<char>('a' + i % 26);
        EXPECT_EQ(read_lines(a + "\r\n" + b + "\n" + a), (std::vector<std::string>{a, b, a}))
            << "length " << len;
    }
}

TEST(StrReadline, BufferGrowsToTheLineAndNeverShrinks) {
    std::string bytes = std::string(3000, 'x') + "\nab\n";
    FILE* fp = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "r");
    char* buff = nullptr;
    int64_t size = 0;
    ASSERT_EQ(Str_readline(fp, &buff, &size), 0);
    // 3000 characters plus the terminating null; the next line needs only 3 bytes, so the size
    // stays at 3001.
    EXPECT_EQ(size, 3001);
    ASSERT_EQ(Str_readline(fp, &buff, &size), 0);
    EXPECT_STREQ(buff, "ab");
    EXPECT_EQ(size, 3001);
    // at the end the previous line stays in the buffer
    ASSERT_EQ(Str_readline(fp, &buff, &size), 1);
    EXPECT_STREQ(buff, "ab");
    // Calls after the end keep returning 1.
    EXPECT_EQ(Str_readline(fp, &buff, &size), 1);
    free(buff);
    fclose(fp);
}

TEST(StrReadline, ReadErrorOfADirectoryEnds) {
    FILE* fp = fopen(".", "r");
    ASSERT_NE(fp, nullptr);
    char* buff = nullptr;
    int64_t size = 0;
    // Opening a directory for reading succeeds, but reading it fails, and that error must come
    // back as -1, apart from the end of input (1).
    EXPECT_EQ(Str_readline(fp, &buff, &size), -1);
    free(buff);
    fclose(fp);
}

TEST(Arrays, CapacityDoubles) {
    IntArray ints = {};
    DoubleArray doubles = {};
    EXPECT_EQ(ints.capacity, 0);
    // Each append that finds size equal to capacity doubles it, starting from 1: the 5th append
    // finds 4 of 4 and grows to 8, which holds through the 8th, and the 9th grows to 16.
    const int64_t capacity_after[] = {1, 2, 4, 4, 8, 8, 8, 8, 16};
    for (int n = 1; n <= 9; n++) {
        // Each add returns the array it was given.
        ASSERT_EQ(IntArray_add(&ints, n * 10), &ints);
        ASSERT_EQ(DoubleArray_add(&doubles, n * 0.5), &doubles);
        EXPECT_EQ(ints.size, n);
        EXPECT_EQ(ints.capacity, capacity_after[n - 1]) << n << " appends";
        EXPECT_EQ(doubles.capacity, capacity_after[n - 1]) << n << " appends";
    }
    for (int n = 1; n <= 9; n++) {
        EXPECT_EQ(ints.data[n - 1], n * 10);
        EXPECT_EQ(doubles.data[n - 1], n * 0.5);
    }
    free(ints.data);
    free(doubles.data);
}

TEST(Arrays, CompareSortsAscendingWithoutOverflow) {
    // A comparator that subtracted would overflow on INT_MIN against INT_MAX and sort them
    // wrongly; the two 3s check equal values.
    int v[] = {3, INT_MIN, 0, INT_MAX, -1, 3};
    qsort(v, 6, sizeof(int), IntArray_cmp);
    EXPECT_EQ(std::vector<int>(v, v + 6), (std::vector<int>{INT_MIN, -1, 0, 3, 3, INT_MAX}));
    int a = INT_MIN, b = INT_MAX;
    EXPECT_LT(IntArray_cmp(&a, &b), 0);
    EXPECT_GT(IntArray_cmp(&b, &a), 0);
    EXPECT_EQ(IntArray_cmp(&a, &a), 0);
}

namespace {

std::string duration_text(double t) {
    // The text is written to a temporary file and read back, up to 127 bytes.
    FILE* fp = tmpfile();
    write_duration(fp, t);
    rewind(fp);
    char buf[128] = {0};
    size_t n = fread(buf, 1, sizeof(buf) - 1, fp);
    fclose(fp);
    return std::string(buf, n);
}

// The wall clock that the Timer reads, in seconds.
double wall_seconds() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + tv.tv_usec * 1e-6;
}

TEST(Duration, RoundsToTheNearestSecondAndSplitsIntoDaysHoursMinutes) {
    struct Case {
        double t;
        const char* text;
    } cases[] = {
        {0.0, "0 day 00 hour 00 min 00 sec"},
        {0.49, "0 day 00 hour 00 min 00 sec"},
        {0.5, "0 day 00 hour 00 min 01 sec"},
        {59.5, "0 day 00 hour 01 min 00 sec"},
        {3599.5, "0 day 01 hour 00 min 00 sec"},
        {86399.4, "0 day 23 hour 59 min 59 sec"},
        {86400.0 + 3600.0 + 60.0 + 1.4, "1 day 01 hour 01 min 01 sec"},
        {12 * 86400.0 + 10 * 3600.0 + 11 * 60.0 + 12.0, "12 day 10 hour 11 min 12 sec"},
    };
    // Seconds round half up before the split, and a rounded 60 carries over: 0.5 gives 01 sec,
    // 59.5 gives 01 min 00 sec, while 86399.4 stays 23:59:59.
    for (const Case& c : cases) EXPECT_EQ(duration_text(c.t), c.text) << c.t;
}

TEST(Timer, StartsStoppedAndCountsOnlyWhileRunning) {
    // Type 0 is the wall clock that wall_seconds reads; a new timer is stopped and reads 0.
    Timer* t = Timer_new(0);
    EXPECT_EQ(t->running, 0);
    EXPECT_EQ(Timer_get(t), 0.0);
    Timer_stop(t);  // stopping a stopped timer changes nothing
    EXPECT_EQ(Timer_get(t), 0.0);

    Timer_start(t);
    EXPECT_EQ(t->running, 1);
    usleep(30000);
    double running = Timer_get(t);
    // After a 30 ms sleep at least 29 ms must have passed, allowing for the clock's granularity.
    EXPECT_GE(running, 0.029);
    EXPECT_EQ(t->running, 1);  // reading leaves it running

    Timer_stop(t);
    double stopped = Timer_get(t);
    EXPECT_GE(stopped, running);
    usleep(20000);
    Timer_stop(t);  // a second stop keeps the first stop's value
    // A stopped timer reads the same value each time.
    EXPECT_EQ(Timer_get(t), stopped);
    EXPECT_EQ(Timer_get(t), stopped);

    // A restart counts from zero again: what it reads lies within the wall
    // time around it, however long a loaded machine stalls there, while a
    // count that went on would hold the 0.05 s above as well.
    double before = wall_seconds();
    Timer_start(t);
    double restarted = Timer_get(t);
    // The 1e-5 s margin allows for rounding between the two clock readings.
    EXPECT_LE(restarted, wall_seconds() - before + 1e-5);
}

TEST(Timer, ProcessorTimeCountsClockTicksInMicroseconds) {
    // Type 1 counts processor time, so the loop must spin rather than sleep.
    Timer* t = Timer_new(1);
    Timer_start(t);
    // POSIX fixes CLOCKS_PER_SEC at 1000000, so 20000 ticks of clock() is 0.02 s of processor
    // time.
    clock_t start = clock();
    // volatile keeps the loop body, so the loop really spends the time.
    volatile double sink = 0.0;
    while (clock() - start < 20000) sink = sink + 1.0;
    Timer_stop(t);
    EXPECT_GE(Timer_get(t), 0.02);
    // The upper bound catches a wrong unit: the 20000 ticks read as milliseconds would give 20 s.
    EXPECT_LT(Timer_get(t), 5.0);
}

TEST(Timer, IllegalTypeIsFatal) {
    Timer* t = Timer_new(2);
    // The error is written to KIVO_ERR, and EXPECT_EXIT matches the child's standard error, so it
    // must point there.
    KIVO_ERR = stderr;
    // Any type other than 0 or 1 ends the process with status 1 and this single line, whether the
    // timer is read or stopped.
    EXPECT_EXIT(Timer_get(t), ::testing::ExitedWithCode(1),
                "^ERROR: Timer: illegal timer type\\.\n$");
    EXPECT_EXIT(Timer_stop(t), ::testing::ExitedWithCode(1),
                "^ERROR: Timer: illegal timer type\\.\n$");
}

}  // namespace
