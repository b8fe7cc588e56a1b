// End-to-end tests of the model-file mode: an A file reproduces the states of
// its set, the initial mean it updates, the example model, and the models,
// files and data it refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "apply_kalman.h"
#include "hand_fixture.h"
#include "program_runner.h"
#include "ssm_data.h"
#include "util.h"

using namespace kivo_test;

static const std::string kData = KIVO_TEST_DATA "/modes_small.txt";
// Small, quick estimations: 3 runs per set, at most 200 EM loops.
static const std::string kQuick = "-n 3 -l 200 ";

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

// A model file that cannot be read, or whose values no filter can use, ends
// the mode with its message and status 1; the mode prints the summary of the
// data, warning included, before it applies a model that fits.
TEST(ModelFileMode, ModelFilesThatCannotBeReadOrAppliedEndWithTheirMessage) {
    TempDir dir;
    const std::string model =
        "SSM_p_k\t1\t2\n2\t1\n\nSSM::exp\t1\t1\n0\n\nSSM::var\t1\t1\n1\n\nSSM::H\t2\t1\n0.5\n"
        "@H@\n\nSSM::R\t2\t1\n@R@\n\nSSM::F\t1\t1\n0.8\n\nSSM::Q\t1\t1\n1\n\n";
    auto with = [&](const std::string& h, const std::string& r) {
        std::string text = model;
        text.replace(text.find("@H@"), 3, h);
        return text.replace(text.find("@R@"), 3, r);
    };
    write_file(dir / "model.txt", with("1.5", "1\n1"));
    write_file(dir / "model_nan.txt", with("nan", "1\n1"));
    write_file(dir / "model_inf.txt", with("-inf", "1\n1"));
    write_file(dir / "model_r0.txt", with("1.5", "1\n0"));
    write_file(dir / "model_r_subnormal.txt", with("1.5", "1e-310\n1"));
    write_file(dir / "model_truncated.txt", model.substr(0, model.find("SSM::R")));
    write_file(dir / "model_huge.txt",
               "SSM_p_k\t1\t2\n2000000000\t2000000000\n\nSSM::exp\t1\t1\n");
    write_file(dir / "data.txt", "@time\t1\t2\t3\ng1\t1\t2\t4\ng2\t3\t1\t2\n");
    write_file(dir / "stray_time.txt", "@time\t1\t2\t1000\ng1\t1\t2\t4\ng2\t3\t1\t2\n");
    mkdir((dir / "folder").c_str(), 0755);
    const std::string failed_read = "ERROR: Failed to read the SSM parameters.\n";
    const std::string not_finite =
        "ERROR: The SSM parameters hold a value that is not a finite number: SSM::H row 2 "
        "column 1\n";
    struct Case {
        const char* name;
        std::string args;
        int status;
        std::string message;
    } cases[] = {
        {"directory as model file", "--ssm folder data.txt", 1, failed_read},
        {"unreadable model file", "--ssm /proc/self/mem data.txt", 1, failed_read},
        {"truncated model file", "--ssm model_truncated.txt data.txt", 1, failed_read},
        {"model declaring huge sizes", "--ssm model_huge.txt data.txt", 1, failed_read},
        {"NaN in the model", "--ssm model_nan.txt data.txt", 1, not_finite},
        {"infinity in the model", "--ssm model_inf.txt data.txt", 1, not_finite},
        {"zero noise variance", "--ssm model_r0.txt data.txt", 1,
         "ERROR: The SSM parameters hold an observation noise variance that is not a positive "
         "normal number: SSM::R row 2 (R = 0): the model cannot be applied.\n"},
        {"subnormal noise variance", "--ssm model_r_subnormal.txt data.txt", 1,
         "ERROR: The SSM parameters hold an observation noise variance that is not a positive "
         "normal number: SSM::R row 1 (R = 1e-310): the model cannot be applied.\n"},
        {"stray time value", "--ssm model.txt stray_time.txt", 0,
         " observed samples = 3\n objects = 2\n time points = 1000\n replicates = 1\n"
         "------------------------\nWARNING: Only 3 of the 1000 time points have a data "
         "column\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = run_bounded(dir, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}
