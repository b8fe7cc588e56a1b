// Tests of the state-variable files: row formats byte for byte, the K file's
// layout and its numbers against an independent dense filter and smoother,
// the per-quantity files and the failures.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "apply_kalman.h"
#include "dense_reference.h"
#include "hand_fixture.h"
#include "kalman.h"
#include "output_test_util.h"
#include "ssm_io.h"
#include "state_output.h"
#include "temp_dir.h"

using kivo_test::TempDir;

namespace {

// Dimensions shared by the fixture, the expected rows and the reference runs.
const int P = 3, K = 2, T = 4;

// Replicate 1 has data at every time point (object 0 missing at t = 2,
// object 2 at t = 4); replicate 2 has no data at t = 2 and t = 4.
struct StateFixture {
    // Each inner list is one column of P values; each replicate lists, for t = 1..T, the column it
    // observes, -1 for none, so replicate 2 reuses column 2 at t = 3.
    Fixture obs = fixture_from_columns(P, T,
                                       {{0.5, -1.25, 2.0},
                                        {NAN, 0.25, 1.0},
                                        {1.5, 0.0, -0.75},
                                        {-2.0, 0.125, NAN},
                                        {0.375, 1.0, 3.0}},
                                       {{0, 1, 2, 3}, {4, -1, 2, -1}});
    double exp[K] = {0.5, -0.25};
    double var[K * K] = {2.0, 0.0, 0.0, 2.0};
    double H[P * K] = {1.0, -0.5, 0.75, 0.25, 1.5, -1.0};
    double R[P] = {0.5, 1.0, 0.25};
    double F[K * K] = {0.9, 0.1, -0.2, 0.7};
    double Q[K] = {1.0, 1.0};
    // The model's members point into the arrays above, so a test that changes f.Q or f.H changes
    // the model the filter sees; a copy of the fixture would still point into the original's
    // arrays.
    SSM ssm{exp, var, H, R, F, Q};
};

// The observation rows of the two replicates, as written.
const char* const Y_ROWS[2][T] = {
    {"0.500000000000000\t-1.250000000000000\t2.000000000000000",
     "NAN\t0.250000000000000\t1.000000000000000",
     "1.500000000000000\t0.000000000000000\t-0.750000000000000",
     "-2.000000000000000\t0.125000000000000\tNAN"},
    {"0.375000000000000\t1.000000000000000\t3.000000000000000", "NAN\tNAN\tNAN",
     "1.500000000000000\t0.000000000000000\t-0.750000000000000", "NAN\tNAN\tNAN"}};

// One expected line: literal text, or numbers printed with 17 decimals
// (after "t\t" when t > 0).
struct Line {
    std::string text;
    std::vector<double> nums;
    int t = 0;
    // Selects between comparing text and comparing numbers; t stays 0 for rows with no time
    // column.
    bool numeric = false;
};

Line text_line(const std::string& s) { return Line{s, {}, 0, false}; }
// Takes the matrix's values in their stored order, one field each.
Line num_line(const DMat& x, int t) { return Line{"", x.a, t, true}; }

std::vector<std::string> split_lines(const std::string& s) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); i++)
        if (s[i] == '\n') {
            lines.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    EXPECT_EQ(start, s.size()) << "file does not end with a line break";
    return lines;
}

void expect_lines(const std::string& content, const std::vector<Line>& expected) {
    // Exactly 17 decimals and no exponent, so a row in another format or holding NAN fails even if
    // its value is close.
    static const std::regex number("-?[0-9]+\\.[0-9]{17}");
    std::vector<std::string> lines = split_lines(content);
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t n = 0; n < lines.size(); n++) {
        const Line& e = expected[n];
        if (!e.numeric) {
            EXPECT_EQ(lines[n], e.text) << "line " << n + 1;
            continue;
        }
        std::string row = lines[n];
        // Rows of the K file begin with their time point and a tab; the head is checked and
        // removed before the numbers are split.
        if (e.t > 0) {
            std::string head = std::to_string(e.t) + "\t";
            ASSERT_EQ(row.compare(0, head.size(), head), 0) << "line " << n + 1 << ": " << row;
            row = row.substr(head.size());
        }
        std::vector<std::string> fields;
        size_t start = 0, tab;
        while ((tab = row.find('\t', start)) != std::string::npos) {
            fields.push_back(row.substr(start, tab - start));
            start = tab + 1;
        }
        fields.push_back(row.substr(start));
        ASSERT_EQ(fields.size(), e.nums.size()) << "line " << n + 1 << ": " << row;
        for (size_t j = 0; j < fields.size(); j++) {
            EXPECT_TRUE(std::regex_match(fields[j], number)) << "line " << n + 1 << ": " << row;
            // The format is checked by the pattern; the value only needs to agree with the
            // independent reference to 1e-9.
            EXPECT_NEAR(std::stod(fields[j]), e.nums[j], 1e-9) << "line " << n + 1;
        }
    }
}

// H read as a P x K matrix times a state mean gives the projected observation.
DMat project(const SSM& ssm, const DMat& x) { return DMat(P, K, ssm.H) * x; }

// The means of one quantity (0 Xp, 1 Xf, 2 Xs) for time points 1..T.
std::vector<DMat> means(const RefRun& run, int q) {
    std::vector<DMat> out;
    // The reference holds the prediction for time point t at index t - 1, but filtered and
    // smoothed means at index t, index 0 being the start.
    for (int t = 1; t <= T; t++)
        out.push_back(q == 0 ? run.xp[t - 1] : q == 1 ? run.xf[t] : run.xs[t]);
    return out;
}

const char* const MEAN_TAGS[3] = {"Xp", "Xf", "Xs"};
const char* const PROJ_TAGS[3] = {"Yp", "Yf", "Ys"};

// The K file of the fixture's model and data, its numbers from the dense
// covariance-form filter and smoother.
std::vector<Line> k_file_lines(const StateFixture& f) {
    std::vector<Line> expected;
    for (int r = 0; r < 2; r++) {
        RefRun run = ref_filter_smoother(RefModel::from_ssm(&f.ssm, P, K), f.obs, r);
        expected.push_back(text_line("# REPLICATE " + std::to_string(r + 1)));
        // Means come first as Xp, Xf, Xs, then their projections through H in the same order; each
        // section is a tag line, T numbered rows and two empty lines, and with the Y section a
        // replicate takes 1 + 7 x 7 = 50 lines for T = 4.
        for (int proj = 0; proj < 2; proj++)
            for (int q = 0; q < 3; q++) {
                expected.push_back(
                    text_line(std::string("# ") + (proj ? PROJ_TAGS : MEAN_TAGS)[q]));
                std::vector<DMat> xs = means(run, q);
                for (int t = 1; t <= T; t++)
                    expected.push_back(num_line(proj ? project(f.ssm, xs[t - 1]) : xs[t - 1], t));
                expected.push_back(text_line(""));
                expected.push_back(text_line(""));
            }
        expected.push_back(text_line("# Y"));
        for (int t = 1; t <= T; t++)
            expected.push_back(text_line(std::to_string(t) + "\t" + Y_ROWS[r][t - 1]));
        expected.push_back(text_line(""));
        expected.push_back(text_line(""));
    }
    return expected;
}

}  // namespace

TEST(StateOutput, RowsOfStatesProjectionsAndObservations) {
    TempDir dir;
    // 17 decimals in fixed form: 0.1 shows its binary error, and 1e-18 prints as zero.
    double x0[2] = {0.1, -2.0}, x1[2] = {1e-18, 3.0};
    double* X[2] = {x0, x1};
    SSMState_output((dir / "x").c_str(), X, 2, 2);
    EXPECT_EQ(
        slurp(dir / "x"),
        "0.10000000000000001\t-2.00000000000000000\n0.00000000000000000\t3.00000000000000000\n");

    // Column by column, H has rows (1, 0), (0, 1), (2, -1), so x = (0.5, 0.25) projects to 0.5,
    // 0.25 and 2 x 0.5 - 0.25 = 0.75.
    double H[6] = {1.0, 0.0, 2.0, 0.0, 1.0, -1.0};
    double x[2] = {0.5, 0.25};
    double* Xh[1] = {x};
    // Scratch space of length P.
    double tmp[3];
    SSM_output_Hx((dir / "y").c_str(), H, Xh, 3, 2, 1, tmp);
    EXPECT_EQ(slurp(dir / "y"), "0.50000000000000000\t0.25000000000000000\t0.75000000000000000\n");

    StateFixture f;
    for (int r = 0; r < 2; r++) {
        std::string name = dir / ("obs" + std::to_string(r));
        // Writes one replicate's T rows with no time column; replicate 2 gives a row of NAN at the
        // time points it has no data.
        SSMData_output(&f.obs.data, name.c_str(), r);
        std::string expected;
        for (int t = 0; t < T; t++) expected += std::string(Y_ROWS[r][t]) + "\n";
        EXPECT_EQ(slurp(name), expected) << "replicate " << r;
    }
}

TEST(StateOutput, RowWritersEndTheProgramWhenAFileFails) {
    StateFixture f;
    TempDir dir;
    std::string bad = dir / "no/such/file";
    double x[2] = {1.0, 2.0};
    double* X[1] = {x};
    double tmp[3];
    const std::string reason = "     : No such file or directory\n";
    struct Case {
        const char* what;
        std::string name;
        int writer;
        std::string message;
    } cases[] = {
        {"state", bad, 0, "ERROR: Cannot open file: " + bad + "\n" + reason},
        {"projection", bad, 1, "ERROR: Cannot open file: " + bad + "\n" + reason},
        {"observations", bad, 2, "Cannot open file: " + bad + "\n" + reason},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each writer runs in a child with errors on stderr, and the whole of that output must
        // equal the message.
        EXPECT_EXIT(
            {
                KIVO_ERR = stderr;
                if (c.writer == 0) SSMState_output(c.name.c_str(), X, 2, 1);
                if (c.writer == 1) SSM_output_Hx(c.name.c_str(), f.H, X, P, K, 1, tmp);
                if (c.writer == 2) SSMData_output(&f.obs.data, c.name.c_str(), 0);
            },
            testing::ExitedWithCode(1), testing::Eq(c.message));
    }
}

TEST(StateOutput, KFileHoldsSevenSectionsPerReplicateMatchingADenseSmoother) {
    StateFixture f;
    SSMState* state = SSMState_new(3, T);
    SSMWork* work = SSMWork_new(P, 3, 0);
    TempDir dir;
    std::string prefix = dir / "st";
    CapturedLog log;
    Kalman_apply_output(&f.ssm, f.ssm.H, K, &f.obs.data, state, work, prefix.c_str(), "dat", 5);

    // The last argument to the writer appears as S005, in three digits, before the K tag and the
    // postfix.
    std::string name = prefix + ".D002.S005.K.dat";
    EXPECT_EQ(log.text(), "Outputting the calculated state variables: " + name + "\n");
    expect_lines(slurp(name), k_file_lines(f));
}

// Estimation always has Q = 1; a model file may hold any Q. Here Q is far
// from 1 and unequal, so that Vp is ill-conditioned from the first step and
// every time update takes the QR of [Sf F'; diag(sqrt Q)]; the model-file
// mode's K file must still match the dense filter and smoother. The K file
// holds means only, which the smoother's gain gives without its covariances;
// those of the model as read back from the file are compared directly, with
// a long-double reference, since Vp^-1 of this Q costs a double reference
// about 8 digits.
TEST(StateOutput, ModelFileWithUnequalQOnTheQRRouteMatchesADenseSmoother) {
    StateFixture f;
    f.Q[0] = 1e-8;
    f.Q[1] = 0.5;
    SSMState* state = SSMState_new(K, T);
    SSMWork* work = SSMWork_new(P, K, 0);
    // Run here only to confirm that this Q takes the QR time update before the file mode is
    // checked.
    Kalman_filter(&f.ssm, state, P, K, T, f.obs.data.values, f.obs.data.colidx[0],
                  f.obs.data.missing, work);
    ASSERT_EQ(state->rooted, 1) << "the fixture must take the QR time update";

    TempDir dir;
    std::string model = dir / "model.txt";
    FILE* fp = fopen(model.c_str(), "w");
    SSM_write_fp(&f.ssm, P, K, fp);
    fclose(fp);
    CapturedLog log;
    // Reads the model back from the file written above and writes the K file with S003.
    apply_Kalman(model.c_str(), &f.obs.data, 0, (dir / "st").c_str(), "dat", 3, 0);
    expect_lines(slurp(dir / "st.D002.S003.K.dat"), k_file_lines(f));

    // The covariances are compared for the model as it comes back from the file, not for the one
    // held in memory.
    fp = fopen(model.c_str(), "r");
    int p = 0, k = 0;
    SSM* read = SSM_read_fp(fp, &p, &k);
    fclose(fp);
    for (int r = 0; r < 2; r++) {
        SCOPED_TRACE(testing::Message() << "replicate " << r + 1);
        Kalman_filter(read, state, P, K, T, f.obs.data.values, f.obs.data.colidx[r],
                      f.obs.data.missing, work);
        ASSERT_EQ(state->rooted, 1);
        Kalman_smoother(read, state, K, T, work);
        // The reference is built from the in-memory model, so the comparison also depends on the
        // file carrying every value back exactly.
        RefRunT<long double> run =
            ref_filter_smoother<long double>(RefModel::from_ssm(&f.ssm, P, K), f.obs, r);
        for (int t = 0; t <= T; t++) {
            EXPECT_LT(rel_diff(state->Vf[t], run.Vf[t], 0.0), 1e-12) << "Vf t=" << t;
            EXPECT_LT(rel_diff(state->Vs[t], run.Vs[t], 0.0), 1e-12) << "Vs t=" << t;
        }
    }
}

TEST(StateOutput, EachWritesSevenFilesPerReplicateAndKeepsLongObservationNames) {
    StateFixture f;
    SSMState* state = SSMState_new(K, T);
    SSMWork* work = SSMWork_new(P, K, 0);
    // long enough that a 256-byte name buffer would cut off the replicate number
    TempDir dir;
    std::string prefix = long_prefix(dir.path, 300);
    CapturedLog log;
    Kalman_apply_output_each(&f.ssm, f.ssm.H, K, &f.obs.data, state, work, prefix.c_str(), "dat", 5);

    std::string expected_log;
    for (int r = 0; r < 2; r++) {
        SCOPED_TRACE(r);
        RefRun run = ref_filter_smoother(RefModel::from_ssm(&f.ssm, P, K), f.obs, r);
        std::string rep = std::to_string(r + 1);
        for (int proj = 0; proj < 2; proj++)
            for (int q = 0; q < 3; q++) {
                // Per-quantity names add the quantity tag and the 1-based replicate number to the
                // prefix, D and S parts before the postfix.
                std::string name =
                    prefix + ".D002.S005." + (proj ? PROJ_TAGS : MEAN_TAGS)[q] + "." + rep + ".dat";
                expected_log += name + " ...\n";
                std::vector<Line> lines;
                for (const DMat& x : means(run, q))
                    lines.push_back(num_line(proj ? project(f.ssm, x) : x, 0));
                expect_lines(slurp(name), lines);
            }
        // The observation file has no D and S parts in its name.
        std::string y = prefix + ".Y." + rep + ".dat";
        expected_log += y + " ...\n";
        std::string rows;
        for (int t = 0; t < T; t++) rows += std::string(Y_ROWS[r][t]) + "\n";
        EXPECT_EQ(slurp(y), rows);
    }
    EXPECT_EQ(log.text(), expected_log);
    // Two replicates of seven files each and nothing else in the directory.
    EXPECT_EQ(list_dir(prefix.substr(0, prefix.rfind('/'))).size(), 14u);
}

TEST(StateOutput, NoReplicateGivesAnEmptyKFileAndNoPerQuantityFiles) {
    // No columns and no replicates.
    Fixture empty = fixture_from_columns(P, T, {}, {});
    StateFixture f;
    SSMState* state = SSMState_new(K, T);
    SSMWork* work = SSMWork_new(P, K, 0);
    TempDir dir;
    std::string prefix = dir / "st";
    CapturedLog log;
    Kalman_apply_output_each(&f.ssm, f.ssm.H, K, &empty.data, state, work, prefix.c_str(), "dat", 1);
    // With no replicate, the per-file mode writes no log line and creates no file.
    EXPECT_EQ(log.text(), "");
    EXPECT_TRUE(list_dir(dir.path).empty());
    Kalman_apply_output(&f.ssm, f.ssm.H, K, &empty.data, state, work, prefix.c_str(), "dat", 1);
    // The K-file mode still creates its file, with nothing in it.
    EXPECT_EQ(slurp(prefix + ".D002.S001.K.dat"), "");
}

TEST(StateOutput, KFileThatCannotBeOpenedIsSkippedAndTooLongNameIsFatal) {
    StateFixture f;
    SSMState* state = SSMState_new(K, T);
    SSMWork* work = SSMWork_new(P, K, 0);
    TempDir dir;
    std::string prefix = dir / "no/such";
    std::string name = prefix + ".D002.S001.K.dat";
    {
        CapturedLog log;
        // A K file that cannot be opened gives a warning after the announcement, and the call
        // returns instead of ending the program.
        Kalman_apply_output(&f.ssm, f.ssm.H, K, &f.obs.data, state, work, prefix.c_str(), "dat", 1);
        EXPECT_EQ(log.text(), "Outputting the calculated state variables: " + name +
                                  "\nWARNING: Cannot open file: " + name +
                                  "\n       : No such file or directory\n");
    }

    const size_t fixed = std::string(".D002.S001.K.dat").size();
    TempDir long_dir;
    // The prefix is sized against 1024 less the fixed suffix, so the full name sits at that bound;
    // the writer must refuse it with status 1 instead of cutting it short.
    std::string too_long = long_prefix(long_dir.path, 1024 - fixed);
    EXPECT_EXIT(
        {
            KIVO_ERR = stderr;
            Kalman_apply_output(&f.ssm, f.ssm.H, K, &f.obs.data, state, work, too_long.c_str(), "dat", 1);
        },
        testing::ExitedWithCode(1),
        testing::Eq(std::string("ERROR: Output prefix and/or postfix too long.\n")));
}
