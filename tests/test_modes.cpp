// End-to-end tests of the estimation modes: the files of a run, their names
// and labels, the grid-engine job mapping, the thread mode against the single
// mode, the model-file mode, and the checks made before any estimation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <regex>
#include <set>

#include "apply_kalman.h"
#include "hand_fixture.h"
#include "kalman.h"
#include "program_runner.h"
#include "ssm.h"
#include "ssm_data.h"
#include "ssm_io.h"
#include "util.h"

using namespace kivo_test;

static const std::string kData = KIVO_TEST_DATA "/modes_small.txt";
// Small, quick estimations: 3 runs per set, at most 200 EM loops.
static const std::string kQuick = "-n 3 -l 200 ";

TEST(SingleMode, WritesTheFilesOfEveryDimensionAndSet) {
    TempDir dir;
    RunResult r = run_program(dir, kQuick + "-d 1,2 -s 2 " + kData);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* d : {"D001", "D002"})
        for (const char* s : {"S001", "S002"})
            for (const char* tag : {"A", "B", "K"}) {
                std::string name = dir / (std::string("result.") + d + "." + s + "." + tag + ".dat");
                EXPECT_TRUE(file_exists(name)) << name;
            }
    std::regex summary(
        "002\t002\t-?[0-9]+\\.[0-9]{6}\t-?[0-9]+\\.[0-9]{6}\t[0-9]+\t(Not )?Monotone\t(Not )?"
        "Converged\n");
    EXPECT_TRUE(std::regex_match(read_text(dir / "result.D002.S002.B.dat"), summary));
    // the A file: the model block (15 + 4k + 2p lines), D (k + 2 lines), L (k + 2 lines)
    std::vector<std::string> a = split_lines(read_text(dir / "result.D002.S001.A.dat"));
    const int p = 6, k = 2;
    ASSERT_EQ(a.size(), static_cast<size_t>(15 + 4 * k + 2 * p + (k + 2) + (k + 2)));
    EXPECT_EQ(a[15 + 4 * k + 2 * p], "SSMResult::D\t2\t6");
    EXPECT_EQ(a[15 + 4 * k + 2 * p + k + 2], "SSMResult::L\t2\t1");
    EXPECT_NE(r.err.find("**   Single Execution Mode   **\n"), std::string::npos);
    EXPECT_NE(r.err.find("Max dimemsion = 2\n"), std::string::npos);
    EXPECT_EQ(count_occurrences(r.err, "X-SINGLE-TIME:\t"), 4u);
    EXPECT_NE(r.err.find("Going to exit.\n"), std::string::npos);
}

TEST(SingleMode, LabelsEachStateAndPrefix) {
    struct Case {
        std::string args;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } cases[] = {
        {"-d 1 -s 2 -i 5", {"result.D001.S005.A.dat", "result.D001.S006.B.dat"},
         {"result.D001.S001.A.dat"}},
        {"-d 1 -o run -e txt --state off", {"run.D001.S001.A.txt", "run.D001.S001.B.txt"},
         {"run.D001.S001.K.txt"}},
        {"-d 2 --each on",
         {"result.D002.S001.H.dat", "result.D002.S001.R.dat", "result.D002.S001.F.dat",
          "result.D002.S001.D.dat", "result.D002.S001.L.dat", "result.D002.S001.x.dat",
          "result.D002.S001.B.dat", "result.D002.S001.Xp.1.dat", "result.D002.S001.Ys.2.dat",
          "result.Y.1.dat", "result.Y.2.dat"},
         {"result.D002.S001.A.dat", "result.D002.S001.K.dat"}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        RunResult r = run_program(dir, kQuick + c.args + " " + kData);
        ASSERT_EQ(r.status, 0) << c.args << "\n" << r.err;
        for (const std::string& f : c.present) EXPECT_TRUE(file_exists(dir / f)) << c.args << f;
        for (const std::string& f : c.absent) EXPECT_FALSE(file_exists(dir / f)) << c.args << f;
    }
}

TEST(GridEngineMode, MapsJobIdsToDimensionsAndSetLabels) {
    struct Case {
        int id;
        const char* file;  // null: the warning and no file
    } cases[] = {{1, "result.D003.S002.B.dat"},
                 {2, "result.D003.S001.B.dat"},
                 {3, "result.D005.S002.B.dat"},
                 {4, "result.D005.S001.B.dat"},
                 {5, nullptr}};
    for (const Case& c : cases) {
        TempDir dir;
        RunResult r = run_program(dir, kQuick + "--sge -L 2 -d 3,5 -s 2 -i " +
                                           std::to_string(c.id) + " " + kData);
        ASSERT_EQ(r.status, 0) << c.id << r.err;
        EXPECT_NE(r.err.find("  Total Sets = 4\n\n  ID = " + std::to_string(c.id) + "\n"),
                  std::string::npos);
        int n_files = 0;
        for (auto& e : std::filesystem::directory_iterator(dir.path))
            n_files += e.path().string().find(".B.dat") != std::string::npos;
        if (c.file) {
            EXPECT_TRUE(file_exists(dir / c.file)) << c.id;
            EXPECT_EQ(n_files, 1);
        } else {
            EXPECT_NE(r.err.find("WARNING: ID exceeded the total sets.\n       : Going to quit.\n"),
                      std::string::npos);
            EXPECT_EQ(n_files, 0);
        }
    }
}

TEST(GridEngineMode, ArrayTasksRunAtOnceWriteEveryPairOnce) {
    TempDir dir;
    // four tasks started together, as a batch system would, each with its log file
    std::string cmd = "cd '" + dir.path.string() + "' && for i in 1 2 3 4; do '" KIVOSSM_EXE
                      "' " + kQuick + "--sge -d 1,2 -s 2 -o job -i $i " + kData +
                      " & done; wait";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::set<std::string> written;
    for (auto& e : std::filesystem::directory_iterator(dir.path)) {
        std::string name = e.path().filename().string();
        if (name.size() > 6 && name.compare(name.size() - 6, 6, ".B.dat") == 0)
            written.insert(name);
    }
    std::set<std::string> expected = {"job.D001.S001.B.dat", "job.D001.S002.B.dat",
                                      "job.D002.S001.B.dat", "job.D002.S002.B.dat"};
    EXPECT_EQ(written, expected);
    for (int i = 1; i <= 4; i++) {
        char log[64];
        snprintf(log, sizeof log, "job.log.%06d", i);
        std::string text = read_text(dir / log);
        EXPECT_NE(text.find("  ID = " + std::to_string(i) + "\n"), std::string::npos) << log;
        EXPECT_NE(text.find("X-ALL-TIME:\t"), std::string::npos) << log;
    }
}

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

// Reads the numbers of the K file's sections into one list per section line.
static std::vector<std::vector<double>> k_file_numbers(const std::string& text) {
    std::vector<std::vector<double>> rows;
    for (const std::string& line : split_lines(text)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<double> row;
        std::istringstream in(line);
        std::string field;
        while (std::getline(in, field, '\t')) row.push_back(field == "NAN" ? NAN : std::stod(field));
        rows.push_back(row);
    }
    return rows;
}

// The A file holds the model to the last digit, also when the data are of a
// small scale (R near 1e-20, H near 1e-10, written in exponent form): the
// model-file mode then reproduces the estimation's own state variables.
TEST(ModelFileMode, AnAFileReproducesTheStateVariablesOfItsSet) {
    for (double scale : {1.0, 1e-10}) {
        SCOPED_TRACE(scale);
        TempDir est, app;
        write_scaled(kData, est / "data.txt", scale);
        ASSERT_EQ(run_program(est, kQuick + "-d 2 data.txt").status, 0);
        RunResult r = run_program(app, "--update-mu off --state off --ssm '" +
                                            (est / "result.D002.S001.A.dat") + "' '" +
                                            (est / "data.txt") + "'");
        ASSERT_EQ(r.status, 0) << r.err;
        auto want = k_file_numbers(read_text(est / "result.D002.S001.K.dat"));
        auto got = k_file_numbers(read_text(app / "result.D002.S001.K.dat"));
        ASSERT_EQ(want.size(), got.size());
        for (size_t i = 0; i < want.size(); i++) {
            ASSERT_EQ(want[i].size(), got[i].size());
            for (size_t j = 0; j < want[i].size(); j++) {
                if (std::isnan(want[i][j])) {
                    EXPECT_TRUE(std::isnan(got[i][j]));
                    continue;
                }
                EXPECT_NEAR(got[i][j], want[i][j],
                            1e-12 * std::max(scale, std::fabs(want[i][j])))
                    << "row " << i << " col " << j;
            }
        }
    }
}

// The state means of the K file against the dense reference filter and
// smoother, with exp as read or, with --update-mu on, the mean over the
// replicates of their smoothed initial states under the model as read.
TEST(ModelFileMode, InitialMeanIsTheMeanOfTheSmoothedInitialStates) {
    const int p = 3, k = 2, T = 4;
    // replicate 2 has no column at time point 3; object 2 is missing at (1, 2)
    const std::vector<std::vector<double>> columns = {
        {0.8, -0.3, 1.1}, {0.2, NAN, 0.5}, {-0.6, 0.4, -0.2}, {-1.0, 0.9, -0.7},
        {1.5, -0.8, 0.3}, {0.7, 0.1, 0.9}, {-0.4, 0.6, 0.0}};
    Fixture f = fixture_from_columns(p, T, columns, {{0, 1, 2, 3}, {4, 5, -1, 6}});
    RefModel m;
    m.p = p;
    m.k = k;
    m.exp = DMat(k, 1);
    m.exp.a = {0.5, -0.5};
    m.var = DMat(k, k);
    m.var.a = {1.0, 0.3, 0.3, 0.8};
    m.H = DMat(p, k);
    m.H.a = {1.0, 0.5, -0.3, 0.2, -0.7, 0.9};
    m.R = DMat(p, 1);
    m.R.a = {0.4, 0.6, 0.5};
    m.F = DMat(k, k);
    m.F.a = {0.8, -0.2, 0.1, 0.7};
    m.Q = DMat(k, 1);
    m.Q.a = {0.3, 0.5};

    TempDir dir;
    FILE* fp = fopen((dir / "data.txt").c_str(), "w");
    fputs("@time\t1\t2\t3\t4\t1\t2\t4\n@replicate\t1\t1\t1\t1\t2\t2\t2\n", fp);
    for (int i = 0; i < p; i++) {
        fprintf(fp, "g%d", i + 1);
        for (const auto& column : columns) fprintf(fp, "\t%g", column[i]);
        fputc('\n', fp);
    }
    fclose(fp);
    fp = fopen((dir / "model.txt").c_str(), "w");
    fputs("SSM_p_k\t1\t2\n3\t2\n\nSSM::exp\t2\t1\n0.5\n-0.5\n\nSSM::var\t2\t2\n1\t0.3\n0.3\t0.8\n\n"
          "SSM::H\t3\t2\n1\t0.2\n0.5\t-0.7\n-0.3\t0.9\n\nSSM::R\t3\t1\n0.4\n0.6\n0.5\n\n"
          "SSM::F\t2\t2\n0.8\t0.1\n-0.2\t0.7\n\nSSM::Q\t2\t1\n0.3\n0.5\n\n",
          fp);
    fclose(fp);

    RefModel updated = m;
    updated.exp = DMat(k, 1);
    for (int r = 0; r < f.n_rep; r++) {
        RefRun run = ref_filter_smoother(m, f, r);
        for (int j = 0; j < k; j++) updated.exp(j, 0) += run.xs[0](j, 0) / f.n_rep;
    }
    for (const char* update : {"on", "off"}) {
        SCOPED_TRACE(update);
        const RefModel& used = update[1] == 'n' ? updated : m;
        RunResult r = run_program(dir, std::string("--shift 0 -i 7 --update-mu ") + update +
                                           " --ssm model.txt data.txt");
        ASSERT_EQ(r.status, 0) << r.err;
        // per replicate T rows each of Xp, Xf, Xs, Yp, Yf, Ys and Y
        auto rows = k_file_numbers(read_text(dir / "result.D002.S007.K.dat"));
        ASSERT_EQ(rows.size(), static_cast<size_t>(f.n_rep * 7 * T));
        for (int rep = 0; rep < f.n_rep; rep++) {
            RefRun run = ref_filter_smoother(used, f, rep);
            for (int t = 1; t <= T; t++) {
                const DMat* want[] = {&run.xp[t - 1], &run.xf[t], &run.xs[t]};
                for (int q = 0; q < 3; q++) {
                    const std::vector<double>& row = rows[(rep * 7 + q) * T + t - 1];
                    ASSERT_EQ(row.size(), static_cast<size_t>(1 + k));
                    for (int j = 0; j < k; j++)
                        EXPECT_NEAR(row[1 + j], (*want[q])(j, 0), 1e-12)
                            << "replicate " << rep + 1 << " quantity " << q << " t " << t;
                }
            }
        }
    }
}

// examples/example_model.txt is the true model of examples/example.txt, as a
// model file: applied to the data it gives finite states at every time point
// of the three replicates, whose projections H Xs explain the observations
// up to about the observation noise.
TEST(ModelFileMode, TheExampleModelAppliesToTheExampleData) {
    TempDir dir;
    RunResult r = run_program(dir, "--ssm " KIVO_EXAMPLES "/example_model.txt " KIVO_EXAMPLES
                                   "/example.txt");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("  Done. p = 40, dim = 3.\n"), std::string::npos) << r.err;
    std::map<std::string, std::vector<std::vector<double>>> part;  // by "# Xs" etc.
    std::string name;
    for (const std::string& line : split_lines(read_text(dir / "result.D003.S001.K.dat"))) {
        if (line.rfind("# ", 0) == 0) {
            name = line.substr(2);
            continue;
        }
        auto rows = k_file_numbers(line);
        part[name].insert(part[name].end(), rows.begin(), rows.end());
    }
    for (const char* x : {"Xp", "Xf", "Xs"}) {
        ASSERT_EQ(part[x].size(), 45u) << x;  // 3 replicates x 15 time points
        for (const auto& row : part[x]) {
            ASSERT_EQ(row.size(), 4u) << x;
            for (double v : row) EXPECT_TRUE(std::isfinite(v)) << x;
        }
    }
    double residual = 0.0, total = 0.0;
    ASSERT_EQ(part["Y"].size(), part["Ys"].size());
    for (size_t t = 0; t < part["Y"].size(); t++)
        for (size_t i = 1; i < part["Y"][t].size(); i++) {
            double y = part["Y"][t][i];
            if (std::isnan(y)) continue;
            residual += (y - part["Ys"][t][i]) * (y - part["Ys"][t][i]);
            total += y * y;
        }
    EXPECT_LT(residual, 0.1 * total);
}

TEST(ModelFileMode, RejectsAModelWithAnotherObjectCount) {
    TempDir dir;
    std::string model = dir / "model.txt";
    FILE* fp = fopen(model.c_str(), "w");
    fputs("SSM_p_k\t1\t2\n3\t1\n\nSSM::exp\t1\t1\n0\n\nSSM::var\t1\t1\n1\n\nSSM::H\t3\t1\n1\n1\n1\n\n"
          "SSM::R\t3\t1\n1\n1\n1\n\nSSM::F\t1\t1\n0.5\n\nSSM::Q\t1\t1\n1\n\n",
          fp);
    fclose(fp);
    RunResult r = run_program(dir, "--ssm model.txt " + kData);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("  Done. p = 3, dim = 1.\nERROR: Number of objects inconsistent.\n     :  "
                         "input data: 6  vs  input SSM: 3\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("--- INPUT DATA"), std::string::npos);
    EXPECT_FALSE(file_exists(dir / "result.D001.S001.K.dat"));
}

// A model that cannot be applied to the data, and a K file that cannot be
// written, end the model-file mode with an error and status 1, leaving no K
// file: the state files are the mode's one product.
TEST(ModelFileMode, RefusesWhatCannotGiveStateVariablesAndLeavesNoKFile) {
    const std::string model =
        "SSM_p_k\t1\t2\n2\t2\n\nSSM::exp\t2\t1\n0\n0\n\nSSM::var\t2\t2\n@VAR@\n\n"
        "SSM::H\t2\t2\n0.5\t0.1\n@H21@\t-0.2\n\nSSM::R\t2\t1\n1\n1\n\n"
        "SSM::F\t2\t2\n@F11@\t0\n0\t0.5\n\nSSM::Q\t2\t1\n@Q@\n\n";
    auto with = [&](std::vector<std::pair<std::string, std::string>> values) {
        values.insert(values.end(), {{"@VAR@", "1\t0\n0\t1"}, {"@H21@", "1.5"}, {"@F11@", "0.8"},
                                     {"@Q@", "1\n1"}});
        std::string text = model;
        for (const auto& v : values) {
            size_t at = text.find(v.first);
            if (at != std::string::npos) text.replace(at, v.first.size(), v.second);
        }
        return text;
    };
    const std::string no_q =
        "ERROR: The SSM parameters hold a system noise variance that is not a positive normal "
        "number: ";
    const std::string not_finite =
        " gives state variables or a log-likelihood that are not finite numbers for these data "
        "(replicate 1): no state file is written.\n";
    // Only the first state component is observed, and F swaps the two:
    // the second, left at its initial mean 1e9, is the first at time point
    // 2, which has no data, so H x overflows there and nowhere else.
    const std::string hx_overflow =
        "SSM_p_k\t1\t2\n2\t2\n\nSSM::exp\t2\t1\n1e9\n0\n\nSSM::var\t2\t2\n1\t0\n0\t1\n\n"
        "SSM::H\t2\t2\n1e300\t0\n5e299\t0\n\nSSM::R\t2\t1\n1\n1\n\n"
        "SSM::F\t2\t2\n0\t1\n1\t0\n\nSSM::Q\t2\t1\n1\n1\n\n";
    struct Case {
        const char* name;
        std::string text;
        std::string message;
        std::string data = "@time\t1\t2\t3\ng1\t1\t2\t4\ng2\t3\t1\t2\n";
    } cases[] = {
        {"Q of -1", with({{"@Q@", "1\n-1"}}),
         no_q + "SSM::Q row 2 (Q = -1): the model cannot be applied.\n"},
        {"Q of 0", with({{"@Q@", "0\n1"}}),
         no_q + "SSM::Q row 1 (Q = 0): the model cannot be applied.\n"},
        {"var of -5", with({{"@VAR@", "-5\t0\n0\t1"}}),
         "ERROR: The SSM parameters hold an initial state covariance that is not positive "
         "definite: SSM::var: the model cannot be applied.\n"},
        {"singular var", with({{"@VAR@", "1\t1\n1\t1"}}),
         "ERROR: The SSM parameters hold an initial state covariance that is not positive "
         "definite: SSM::var: the model cannot be applied.\n"},
        {"var not symmetric", with({{"@VAR@", "1\t0.5\n0\t1"}}),
         "ERROR: The SSM parameters hold an initial state covariance that is not symmetric: "
         "SSM::var row 2 column 1 (0) against row 1 column 2 (0.5): the model cannot be "
         "applied.\n"},
        // an H of 1e300 still gives finite states, as the filter never
        // squares it; at 1e308 they overflow
        {"H of 1e308", with({{"@H21@", "1e308"}}), "ERROR: The model of model.txt" + not_finite},
        {"F of 1e154", with({{"@F11@", "1e154"}}), "ERROR: The model of model.txt" + not_finite},
        {"H x beyond the double range where no data are", hx_overflow,
         "ERROR: The model of model.txt" + not_finite, "@time\t1\t3\ng1\t1\t4\ng2\t3\t2\n"},
        {"K file name taken by a folder", with({}),
         "Outputting the calculated state variables: result.D002.S001.K.dat\n"
         "ERROR: Cannot open file: result.D002.S001.K.dat\n     : Is a directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        FILE* fp = fopen((dir / "model.txt").c_str(), "w");
        fputs(c.text.c_str(), fp);
        fclose(fp);
        fp = fopen((dir / "data.txt").c_str(), "w");
        fputs(c.data.c_str(), fp);
        fclose(fp);
        bool folder = c.message.find("Is a directory") != std::string::npos;
        if (folder) std::filesystem::create_directory(dir / "result.D002.S001.K.dat");
        RunResult r = run_program(dir, "--ssm model.txt data.txt");
        EXPECT_EQ(r.status, 1) << r.err;
        ASSERT_GE(r.err.size(), c.message.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - c.message.size()), c.message);
        std::vector<std::string> left;
        for (const auto& e : std::filesystem::directory_iterator(dir.path))
            left.push_back(e.path().filename().string());
        std::sort(left.begin(), left.end());
        std::vector<std::string> expected = {"data.txt", "model.txt", "stderr.txt"};
        if (folder) expected.insert(expected.begin() + 2, "result.D002.S001.K.dat");
        EXPECT_EQ(left, expected);
    }
}

// The reason a model file cannot be opened is the system's, on a line of its
// own: here every descriptor the process may have is in use.
TEST(ModelFileMode, ModelFileThatCannotBeOpenedGivesTheSystemsReason) {
    TempDir dir;
    std::string model = dir / "model.txt";
    FILE* fp = fopen(model.c_str(), "w");
    fclose(fp);
    EXPECT_EXIT(
        {
            KIVO_ERR = fopen("/dev/null", "w");
            SSMData* data = read_file(kData.c_str());
            KIVO_ERR = stderr;
            use_up_descriptors();
            apply_Kalman(model.c_str(), data, 1, (dir / "run").c_str(), "dat", 1, 0);
            exit(0);
        },
        testing::ExitedWithCode(1),
        testing::Eq("Reading the SSM model parameters from the file: " + model +
                    "\nERROR: Cannot open file: " + model + "\n     : Too many open files\n"));
}

// A set that fails makes the exit status 1 once the run is over; the other
// sets are estimated and written all the same. With --retry 0 every run is
// accepted as it ends.
TEST(Modes, AFailedSetMakesTheExitStatusOne) {
    // var = 1e308 I and F >= 1: every initial Vp of dimension 2 sums at least
    // two such terms and overflows, so each of its runs ends with a NaN
    // log-likelihood and is accepted at the retry limit of 0; dimension 1
    // overflows only when F > 1.34, and some of its runs succeed.
    const std::string failing =
        "--retry 0 --SD 1e154 --F-min 1 --F-max 1.5 -n 3 -l 20 --state off ";
    struct Case {
        std::string args;
        int status;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } cases[] = {
        {"-d 2,1", 1, {"result.D001.S001.A.dat"}, {"result.D002.S001.A.dat"}},
        {"-d 1,2 --threads 2", 1, {"result.D001.S001.A.dat"}, {"result.D002.S001.A.dat"}},
        {"-d 2,1 --sge -L 2 -i 1", 1, {}, {"result.D002.S001.A.dat"}},
        {"-d 2,1 --sge -L 2 -i 2", 0, {"result.D001.S001.A.dat"}, {}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        RunResult r = run_program(dir, failing + c.args + " " + kData);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        EXPECT_EQ(count_occurrences(r.err, "Estimation failed for this set.\n"),
                  static_cast<size_t>(c.status))
            << c.args;
        EXPECT_NE(r.err.find("X-ALL-TIME:"), std::string::npos) << c.args;
        for (const std::string& f : c.present) EXPECT_TRUE(file_exists(dir / f)) << c.args << f;
        for (const std::string& f : c.absent) EXPECT_FALSE(file_exists(dir / f)) << c.args << f;
    }
}

TEST(Modes, RejectWhatNoEstimationCanUseBeforeAnyWork) {
    TempDir dir;
    auto write = [&](const char* name, const char* text) {
        FILE* fp = fopen((dir / name).c_str(), "w");
        fputs(text, fp);
        fclose(fp);
    };
    write("no_rows.txt", "@time\t1\t2\n");
    write("no_time.txt", "g1\ng2\n");
    write("constant.txt", "@time\t1\t2\t3\ng1\t1\t2\t4\ng2\t5\t5\t5\ng3\t1\t0\t2\n");
    write("afile", "#!/bin/sh\n");
    chmod((dir / "afile").c_str(), 0755);
    const std::string not_a_folder =
        "ERROR: Cannot write output files into the folder afile: Not a directory\n";
    struct Case {
        std::string args;
        std::string message;
    } cases[] = {
        {"-d 0 " + kData, "ERROR: State dimension 0 is out of range"},
        {"-d 1 no_rows.txt", "ERROR: The input data hold no object"},
        {"-d 1 no_time.txt", "ERROR: No \"@time\" row found before the first data row"},
        {"--ssm x.txt no_time.txt", "ERROR: No \"@time\" row found before the first data row"},
        {"-d 1 constant.txt", "ERROR: The object of data row 2 has no variance"},
        {"-d 1 --sge constant.txt", "ERROR: The object of data row 2 has no variance"},
        {"--ssm missing_model.txt " + kData,
         "ERROR: Cannot open file: missing_model.txt\n     : No such file or directory\n"},
        {"-d 1 -o afile/r " + kData, not_a_folder},
        {"-d 1 --threads 2 -o afile/r " + kData, not_a_folder},
        {"-d 1 --sge -o afile/r " + kData, not_a_folder},
        {"--ssm x.txt -o afile/r " + kData, not_a_folder},
    };
    for (const Case& c : cases) {
        RunResult r = run_program(dir, "-L 2 " + c.args);
        EXPECT_EQ(r.status, 1) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_EQ(r.err.find("Outputting"), std::string::npos) << c.args;
    }
}


// Values near 1e-8 are valid data: every random initial model then has R
// tiny against h' Vp h, and each must still give a finite log-likelihood.
TEST(SingleMode, DataOfSmallScaleAreEstimatedWithoutRetries) {
    TempDir dir;
    write_scaled(KIVO_EXAMPLES "/example.txt", dir / "small.txt", 1e-8);
    RunResult r = run_program(dir, "-d 2,3 -n 3 -l 300 -L 2 small.txt");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Retrying"), std::string::npos) << r.err;
    for (const char* d : {"D002", "D003"}) {
        std::string b = read_text(dir / (std::string("result.") + d + ".S001.B.dat"));
        std::vector<std::string> fields;
        std::istringstream in(b);
        for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
        ASSERT_EQ(fields.size(), 7u) << b;
        EXPECT_TRUE(std::isfinite(strtod(fields[2].c_str(), nullptr))) << b;
        EXPECT_TRUE(std::isfinite(strtod(fields[3].c_str(), nullptr))) << b;
    }
}
