// Tests of the Timer and the duration format of the elapsed-time lines.
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "util.h"

namespace {

std::string duration_text(double t) {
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
    for (const Case& c : cases) EXPECT_EQ(duration_text(c.t), c.text) << c.t;
}

TEST(Timer, StartsStoppedAndCountsOnlyWhileRunning) {
    Timer* t = Timer_new(0);
    EXPECT_EQ(t->running, 0);
    EXPECT_EQ(Timer_get(t), 0.0);
    Timer_stop(t);  // stopping a stopped timer changes nothing
    EXPECT_EQ(Timer_get(t), 0.0);

    Timer_start(t);
    EXPECT_EQ(t->running, 1);
    usleep(30000);
    double running = Timer_get(t);
    EXPECT_GE(running, 0.029);
    EXPECT_EQ(t->running, 1);  // reading leaves it running

    Timer_stop(t);
    double stopped = Timer_get(t);
    EXPECT_GE(stopped, running);
    usleep(20000);
    Timer_stop(t);  // a second stop keeps the first stop's value
    EXPECT_EQ(Timer_get(t), stopped);
    EXPECT_EQ(Timer_get(t), stopped);

    // A restart counts from zero again: what it reads lies within the wall
    // time around it, however long a loaded machine stalls there, while a
    // count that went on would hold the 0.05 s above as well.
    double before = wall_seconds();
    Timer_start(t);
    double restarted = Timer_get(t);
    EXPECT_LE(restarted, wall_seconds() - before + 1e-5);
}

TEST(Timer, ProcessorTimeCountsClockTicksInMicroseconds) {
    Timer* t = Timer_new(1);
    Timer_start(t);
    clock_t start = clock();
    volatile double sink = 0.0;
    while (clock() - start < 20000) sink = sink + 1.0;
    Timer_stop(t);
    EXPECT_GE(Timer_get(t), 0.02);
    EXPECT_LT(Timer_get(t), 5.0);
}

TEST(Timer, IllegalTypeIsFatal) {
    Timer* t = Timer_new(2);
    KIVO_ERR = stderr;
    EXPECT_EXIT(Timer_get(t), ::testing::ExitedWithCode(1),
                "^ERROR: Timer: illegal timer type\\.\n$");
    EXPECT_EXIT(Timer_stop(t), ::testing::ExitedWithCode(1),
                "^ERROR: Timer: illegal timer type\\.\n$");
}

}  // namespace
