// The thread mode: end to end against the single mode, its records of every
// run, the team size and the counts and tables it cannot hold; and the
// estimation core called from several threads at once, as the mode does.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <regex>
#include <set>
#include <vector>

#include "args.h"
#include "em.h"
#include "program_runner.h"
#include "rng.h"
#include "ssm_data.h"
#include "ssm_init.h"
#include "util.h"

using namespace kivo_test;

static const std::string kData = KIVO_TEST_DATA "/modes_small.txt";
// Small, quick estimations: 3 runs per set, at most 200 EM loops.
static const std::string kQuick = "-n 3 -l 200 ";

// The files of every set of the single mode, by name, with the set labels of
// the thread mode substituted.
static void expect_same_files(const TempDir& single, const TempDir& threaded, int sets,
                              const std::vector<int>& dims) {
    for (int d : dims)
        for (int s = 1; s <= sets; s++) {
            char a[64], b[64];
            for (const char* tag : {"A", "B", "K"}) {
                snprintf(a, sizeof a, "result.D%03d.S%03d.%s.dat", d, s, tag);
                snprintf(b, sizeof b, "result.D%03d.S%03d.%s.dat", d, (s % sets) + 1, tag);
                ASSERT_TRUE(file_exists(single / a)) << a;
                std::string want = read_text(single / a);
                if (tag[0] == 'B') {  // the summary line carries the set label
                    char label[16];
                    snprintf(label, sizeof label, "\t%03d\t", (s % sets) + 1);
                    want.replace(3, 5, label);
                }
                EXPECT_EQ(want, read_text(threaded / b)) << a << " vs " << b;
            }
        }
}

// One thread draws the initial models in the single mode's order, so both
// modes keep the same runs, retried runs included: with --abs-converge off a
// run whose log-likelihood falls ends there, not monotone, and is run again.
TEST(ThreadMode, OneThreadReproducesTheSingleMode) {
    struct Case {
        std::string args;
        int sets;
        std::vector<int> dims;
        bool retries;
    } cases[] = {
        {"-d 1,2 -s 1", 1, {1, 2}, false},
        {"-d 1,2 -s 3", 3, {1, 2}, false},
        {"--abs-converge off -d 3,4 -s 1", 1, {3, 4}, true},
    };
    for (const Case& c : cases) {
        TempDir single, threaded;
        std::string args = kQuick + c.args + " ";
        RunResult s = run_program(single, args + kData);
        ASSERT_EQ(s.status, 0) << c.args << "\n" << s.err;
        RunResult r = run_program(threaded, args + "--threads 0 " + kData);
        ASSERT_EQ(r.status, 0) << c.args << "\n" << r.err;
        expect_same_files(single, threaded, c.sets, c.dims);
        int tasks = 3 * c.sets * static_cast<int>(c.dims.size());
        EXPECT_NE(r.err.find("Total single tasks = " + std::to_string(tasks) + "\n"),
                  std::string::npos);
        const std::string retry = "Estimation failed.  Retrying (1)...\n";
        EXPECT_EQ(count_occurrences(r.err, retry), count_occurrences(s.err, retry)) << c.args;
        EXPECT_EQ(count_occurrences(r.err, retry) > 0, c.retries) << c.args;
    }
}

TEST(ThreadMode, ManyThreadsWriteEverySetOnceAndRecordEveryRun) {
    for (int threads : {4, 8}) {
        TempDir dir;
        RunResult r = run_program(dir, "-n 5 -l 200 -d 2,4 -s 3 --threads " +
                                           std::to_string(threads) + " " + kData);
        ASSERT_EQ(r.status, 0) << r.err;
        for (int set_id = 1; set_id <= 6; set_id++) {
            std::regex run_line("\\{[0-9]+\\} set=" + std::to_string(set_id) +
                                ", dim=[24], likelihood=(-?[0-9.]+), loops=[0-9]+, "
                                "finished=([0-9]+)\n");
            std::set<int> finished;
            double best = -INFINITY;
            for (std::sregex_iterator it(r.err.begin(), r.err.end(), run_line), end; it != end;
                 ++it) {
                finished.insert(std::stoi((*it)[2]));
                best = std::max(best, std::stod((*it)[1]));
            }
            EXPECT_EQ(finished, (std::set<int>{1, 2, 3, 4, 5})) << "set id " << set_id;
            char name[64];
            snprintf(name, sizeof name, "result.D%03d.S%03d.B.dat", set_id <= 3 ? 2 : 4,
                     (set_id % 3) + 1);
            std::vector<std::string> fields;
            std::string b = read_text(dir / name), field;
            std::istringstream in(b);
            while (std::getline(in, field, '\t')) fields.push_back(field);
            ASSERT_GE(fields.size(), 3u) << name;
            EXPECT_NEAR(std::stod(fields[2]), best, 1e-6) << name;
        }
        EXPECT_EQ(count_occurrences(r.err, "Outputting the summary file:"), 6u);
    }
}

// The team is cut to the number of EM runs the command asks for, and a count
// that the system cannot start ends with an error before any estimation,
// never with a signal: beyond what an 8 MB stack lets the OpenMP runtime
// start (its start records of a team lie on the stack), or beyond the
// threads whose stacks the address space holds.
TEST(ThreadMode, CountIsCutToTheRunsAndOneTheSystemCannotStartIsAnError) {
    struct Case {
        std::string args;
        long memory_kb;
        int status;
        std::string message;  // the end of standard error, or a line in it with status 0
    } cases[] = {
        {"--threads 100000 -n 2 -l 20", 0, 0,
         "Number of threads = 100000\nNumber of threads cut to 2, the number of EM runs.\n"},
        {"--threads 8 -n 4 -s 2 -l 20", 0, 0, "Number of threads = 8\n--- INPUT DATA"},
        {"--threads 100000 -n 100000 -l 1", 0, 1,
         "ERROR: Cannot start 100000 threads: the stack size limit (8192 KB) lets the OpenMP "
         "runtime start at most 16384.\n"},
        {"--threads 4000 -n 4000 -l 1", 4000000, 1,
         "ERROR: Cannot start 4000 threads: the system started only "},
    };
    for (const Case& c : cases) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        // the last row
        if (c.memory_kb) GTEST_SKIP() << "the address-space limit: a sanitizer needs far more";
#endif
        SCOPED_TRACE(c.args);
        TempDir dir;
        std::string limits = "ulimit -s 8192";
        if (c.memory_kb) limits += " && ulimit -v " + std::to_string(c.memory_kb);
        std::string cmd = "cd '" + dir.path.string() + "' && " + limits + " && exec '" +
                          KIVOSSM_EXE "' -d 1 " + c.args + " " + kData +
                          " 2>stderr.txt >/dev/null </dev/null";
        int raw = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(raw)) << "ended by a signal";
        EXPECT_EQ(WEXITSTATUS(raw), c.status);
        std::string err = read_text(dir / "stderr.txt");
        if (c.status == 0) {
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
            EXPECT_TRUE(file_exists(dir / "result.D001.S001.B.dat"));
            continue;
        }
        size_t at = err.find(c.message);
        ASSERT_NE(at, std::string::npos) << err;
        EXPECT_EQ(err.find('\n', at), err.size() - 1) << err;  // the last line
        EXPECT_EQ(err.find("Loops="), std::string::npos);
        EXPECT_EQ(err.find("likelihood="), std::string::npos);
        if (c.memory_kb) {
            EXPECT_NE(err.find(" (Resource temporarily unavailable).\n", at), std::string::npos);
        }
    }
}


// Counts of sets and tasks beyond an int, and per-set tables beyond the
// memory, end with a message and status 1 before the estimation, never with
// an abort.
struct LimitCase {
    std::string args;
    long memory_kb;
    std::string message;
};

static void expect_thread_mode_refuses(const LimitCase& c) {
    TempDir dir;
    RunResult r = run_bounded(dir, "--threads 2 -l 3 " + c.args + " " + kData, c.memory_kb);
    EXPECT_EQ(r.status, 1) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
}

TEST(ThreadMode, RefusesCountsItCannotHold) {
    for (const LimitCase& c : {
             LimitCase{"-n 1 -s 2147483647", 0,
                       "ERROR: Too many tasks: 1 runs x 2147483647 sets x 1 dimensions.\n"},
             LimitCase{"-s 2147483647", 0,
                       "ERROR: Too many tasks: 100 runs x 2147483647 sets x 1 dimensions.\n"},
         })
        expect_thread_mode_refuses(c);
}

TEST(ThreadMode, RefusesTablesBeyondTheMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves far more address space than the limit (ulimit -v) "
                    "these cases set, and ends a failed allocation itself";
#endif
    for (const LimitCase& c : {
             // 2147483646 sets: the largest count, whose tables take about 160 GB
             LimitCase{"-n 1 -s 1073741823 -d 1,2", 1000000, "ERROR: Cannot allocate memory.\n"},
             LimitCase{"-n 1 -s 50000000", 1000000, "ERROR: Cannot allocate memory.\n"},
         })
        expect_thread_mode_refuses(c);
}

struct Context {
    SSM* ssm;
    SSMState* state;
    SSMSuffStat* rep;
    SSMSuffStat* sum;
    SSMWork* work;
};

static Context context_new(const SSMData* data, int k) {
    Context c{SSM_new(data->p, k), SSMState_new(k, data->n_time), SSMSuffStat_new(data->p, k, nullptr),
              SSMSuffStat_new(data->p, k, data), SSMWork_new(data->p, k, 1)};
    SSMWork_set_constraint_F(c.work, k);
    return c;
}

TEST(Concurrency, EMRunsInParallelThreadsEqualTheSerialRun) {
    omp_set_num_threads(1);  // as the program does outside the thread mode
    KIVO_ERR = fopen("/dev/null", "w");
    SSMData* data = read_file(KIVO_EXAMPLES "/example.txt");
    SSMData_node_mean_shift(data, 1);
    const int k = 3, n_threads = 8;
    SSMInit* init = SSMInit_new();
    Rng_new_stream(init->stream, RNG_MCG31M1, 39);
    SSMEMParam em{1e-5, 300, 0, 1, 1, 0.0, 1, 0.8, -1, 0};

    SSM* start = SSM_new(data->p, k);
    SSM_init(start, init, data->p, k, data->values, data->n_samples);
    Context serial = context_new(data, k);
    SSM_copy(serial.ssm, start, data->p, k);
    SSMResult want =
        SSM_EM_algo(&em, serial.ssm, serial.state, serial.rep, serial.sum, data, k, serial.work);
    ASSERT_TRUE(std::isnormal(want.llh));

    std::vector<double> llh(n_threads);
    std::vector<int> same_H(n_threads, 0);
#pragma omp parallel num_threads(n_threads)
    {
        int t = omp_get_thread_num();
        Context c;
#pragma omp critical
        c = context_new(data, k);
        SSM_copy(c.ssm, start, data->p, k);
        SSMResult got = SSM_EM_algo(&em, c.ssm, c.state, c.rep, c.sum, data, k, c.work);
        llh[t] = got.llh;
        same_H[t] = memcmp(c.ssm->H, serial.ssm->H, sizeof(double) * data->p * k) == 0;
    }
    for (int t = 0; t < n_threads; t++) {
        EXPECT_EQ(llh[t], want.llh) << "thread " << t;
        EXPECT_TRUE(same_H[t]) << "thread " << t;
    }
}
