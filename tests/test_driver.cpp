// End-to-end tests of the start-up of the built program: help and
// command-line errors (status, no banner), the banner and where the log
// stream sends it, and the floating-point mode of later threads.
#include <gtest/gtest.h>
#include <omp.h>
#include <sys/wait.h>
#include <xmmintrin.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "args.h"
#include "program_runner.h"

namespace {

const char* const kBanner =
    "Kivo-SSM  version 1.0.0 (2026-12-14)\n"
    "Copyright (C) 2026 The Kivo-SSM developers.\n"
    "\n"
    "This program comes with ABSOLUTELY NO WARRANTY.\n"
    "\n"
    "Single process mode.\n";

std::string read_text(const std::string& name) {
    FILE* fp = fopen(name.c_str(), "r");
    if (!fp) return "<missing>";
    std::string s;
    int c;
    while ((c = getc(fp)) != EOF) s.push_back(static_cast<char>(c));
    fclose(fp);
    return s;
}

std::string help_text() {
    FILE* fp = tmpfile();
    help_write(fp);
    rewind(fp);
    std::string s;
    int c;
    while ((c = getc(fp)) != EOF) s.push_back(static_cast<char>(c));
    fclose(fp);
    return s;
}

bool starts_with(const std::string& s, const std::string& head) {
    return s.compare(0, head.size(), head) == 0;
}

class DriverTest : public ::testing::Test {
protected:
    std::string dir, out, err;
    void SetUp() override {
        char tmpl[] = "/tmp/kivo_driver_XXXXXX";
        dir = mkdtemp(tmpl);
    }
    void TearDown() override {
        std::string cmd = "rm -rf " + dir;
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    // Runs the program in the test's directory (standard input from the
    // file input); returns its exit status and keeps its standard output and error.
    int run(const std::string& args, const std::string& input = "/dev/null") {
        std::string cmd = "cd " + dir + " && " + KIVOSSM_EXE + " " + args + " <" + input +
                          " >stdout.txt 2>stderr.txt";
        int status = system(cmd.c_str());
        out = read_text(dir + "/stdout.txt");
        err = read_text(dir + "/stderr.txt");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(DriverTest, HelpEndsBeforeTheBannerWithStatusZero) {
    EXPECT_EQ(run("-r 5 -h -i 3"), 0);
    EXPECT_EQ(err, help_text());
    EXPECT_EQ(out, "");
}

TEST_F(DriverTest, CommandLineErrorEndsWithStatusOne) {
    EXPECT_EQ(run("-d 3 --foo"), 1);
    EXPECT_EQ(err, "ERROR: Unknown argument specified: --foo\n" + help_text());
    EXPECT_EQ(out, "");
    // the log stream is chosen after the checks: errors always reach stderr
    EXPECT_EQ(run("-L 1 -o run --state maybe"), 1);
    EXPECT_TRUE(starts_with(err, "ERROR: Arugment parsing failed.\n"));
    EXPECT_EQ(read_text(dir + "/run.log.000000"), "<missing>");
}

// Every message goes to the chosen stream; the fatal error that ends these
// runs (no data) also reaches standard error when the stream is not it.
TEST_F(DriverTest, BannerGoesToTheChosenLogStream) {
    const std::string no_data = "ERROR: The input data hold no object (no data row).\n";
    auto ends_with = [](const std::string& s, const std::string& tail) {
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    };
    EXPECT_EQ(run("-L 2"), 1);
    EXPECT_TRUE(starts_with(err, kBanner)) << err;
    EXPECT_EQ(kivo_test::count_occurrences(err, no_data), 1u);

    EXPECT_EQ(run("-L 1 -o run"), 1);
    std::string log = read_text(dir + "/run.log.000000");
    EXPECT_TRUE(starts_with(log, kBanner));
    EXPECT_TRUE(ends_with(log, no_data)) << log;
    EXPECT_EQ(err, no_data);

    EXPECT_EQ(run("-L 0 --sge -s 7 -i 7 -o run"), 1);
    log = read_text(dir + "/run.log.000007");
    EXPECT_TRUE(starts_with(log, kBanner));
    EXPECT_TRUE(ends_with(log, no_data)) << log;
    EXPECT_EQ(err, no_data);

    EXPECT_EQ(run("-L 3"), 1);
    EXPECT_EQ(err, no_data);
    EXPECT_EQ(out, "");
}

TEST_F(DriverTest, ReadsTheNamedFileOrStandardInputAndShiftsWhenAsked) {
    FILE* fp = fopen((dir + "/data.txt").c_str(), "w");
    ASSERT_NE(fp, nullptr);
    fputs("@time\t1\t2\ng1\t1\t2\ng2\t3\t5\n", fp);
    fclose(fp);
    const std::string shift = "Applying mean shift for the input data set.\n";
    struct Case {
        std::string args;
        std::string reading;
        bool shifted;
    } cases[] = {
        {"data.txt", "Reading input data file: data.txt\n", true},
        {"--shift 0 data.txt", "Reading input data file: data.txt\n", false},
        {"--shift -1 data.txt", "Reading input data file: data.txt\n", false},
        {"--shift 2 data.txt", "Reading input data file: data.txt\n", true},
        {"--shift 7", "Reading input data from the standard input.\n", true},
        {"--shift 0", "Reading input data from the standard input.\n", false},
    };
    for (const Case& c : cases) {
        run("-L 2 " + c.args, "data.txt");
        size_t read_at = err.find(c.reading);
        size_t shift_at = err.find(shift);
        EXPECT_TRUE(starts_with(err, kBanner)) << c.args;
        EXPECT_NE(read_at, std::string::npos) << c.args;
        if (c.shifted)
            EXPECT_TRUE(shift_at != std::string::npos && shift_at > read_at) << c.args;
        else
            EXPECT_EQ(shift_at, std::string::npos) << c.args;
    }
}

// Closed standard streams are opened on /dev/null at start-up: no result
// file takes descriptor 2, so the messages that threads write while another
// writes a set's files stay out of them. The thread mode with a team of one
// thread draws in a fixed order: its files equal those of a run with open
// streams byte for byte; four threads leave well-formed files.
TEST_F(DriverTest, ClosedStandardStreamsKeepMessagesOutOfTheFiles) {
    const std::string data = KIVO_TEST_DATA "/modes_small.txt";
    const std::string options = " -d 2 -s 4 -n 4 -l 100 -v 2 ";
    const std::string closed = " <&- >&- 2>&-";
    auto run_in = [&](const std::string& sub, const std::string& args,
                      const std::string& streams) {
        std::string cmd = "cd " + dir + " && mkdir " + sub + " && cd " + sub + " && " +
                          KIVOSSM_EXE + args + options + "-o r " + data + streams;
        int status = system(cmd.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    ASSERT_EQ(run_in("open", " --threads 0", " </dev/null >/dev/null 2>/dev/null"), 0);
    ASSERT_EQ(run_in("closed", " --threads 0", closed), 0);
    ASSERT_EQ(run_in("four", " --threads 4", closed), 0);
    for (int s = 1; s <= 4; s++)
        for (const char* tag : {"A", "B", "K"}) {
            char name[32];
            snprintf(name, sizeof name, "r.D002.S%03d.%s.dat", s, tag);
            std::string open_text = read_text(dir + "/open/" + name);
            ASSERT_NE(open_text, "<missing>") << name;
            EXPECT_EQ(read_text(dir + "/closed/" + name), open_text) << name;
            std::string four = read_text(dir + "/four/" + name);
            EXPECT_EQ(four.find_first_of("{(="), std::string::npos) << name;
            EXPECT_EQ(four.find("ikelihood"), std::string::npos) << name;
        }
}

// The start-up sets flush-to-zero and denormals-are-zero on the first thread
// only; the threads of a later parallel region must inherit them.
TEST(FloatingPointMode, ThreadsStartedLaterInheritFlushToZero) {
    const unsigned ftz_daz = 0x8040;
    unsigned saved = _mm_getcsr();
    _mm_setcsr(saved | ftz_daz);
    std::vector<unsigned> csr(4, ftz_daz);
    omp_set_num_threads(4);
#pragma omp parallel
    csr[omp_get_thread_num()] = _mm_getcsr();
    _mm_setcsr(saved);
    for (size_t i = 0; i < csr.size(); i++) EXPECT_EQ(csr[i] & ftz_daz, ftz_daz) << "thread " << i;
}

}  // namespace
