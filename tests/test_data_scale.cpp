// Estimation on data rescaled by a power of two, and the range of data that
// double precision can estimate: data times 2^m against their order-one
// twin, file for file; data near order one as the build before wrote them;
// the initial observation variance against a long-double reference; what is
// refused, and with which message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "data_scale.h"
#include "hand_fixture.h"
#include "dense_reference.h"
#include "program_runner.h"

using namespace kivo_test;

namespace {

// The twin: 5 objects; replicate 1 with time points 1..8, preceded by an
// earlier column of time point 3 that the later one replaces; replicate 2
// with time points 1..7; object 3 missing at time point 5 of replicate 1.
// Its root mean square after the mean shift lies in [4, 8), where data far
// from order one are rescaled to, and it is estimated as it is.
const int kTwinObservedInLikelihood = 5 * (8 + 7) - 1;

void write_twin(const std::string& name, bool with_missing = true) {
    std::vector<int> times = {3, 1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7};
    std::vector<int> reps = {1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2};
    FILE* fp = fopen(name.c_str(), "w");
    fputs("@time", fp);
    for (int t : times) fprintf(fp, "\t%d", t);
    fputs("\n@replicate", fp);
    for (int r : reps) fprintf(fp, "\t%d", r);
    fputc('\n', fp);
    for (int i = 0; i < 5; i++) {
        fprintf(fp, "g%d", i + 1);
        for (size_t c = 0; c < times.size(); c++) {
            int t = times[c], r = reps[c];
            if (with_missing && i == 2 && r == 1 && t == 5) {
                fputs("\tnan", fp);
                continue;
            }
            double v = std::ldexp(0.9 * (std::sin(0.9 * t + 1.3 * i + 2.1 * r) +
                                         0.5 * std::sin(5.3 * t * (i + 1) + 0.7 * r + 0.4)),
                                  3);
            fprintf(fp, "\t%.17g", v);
        }
        fputc('\n', fp);
    }
    fclose(fp);
}

// Values are separated by a tab, or by two spaces in the per-array files.
std::vector<std::string> split_values(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string f; in >> f;) fields.push_back(f);
    return fields;
}

std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
    return fields;
}

// The unit of the last decimal of a value written with "%.Nf".
double last_decimal(const std::string& value) {
    size_t point = value.find('.');
    return std::pow(10.0, -static_cast<double>(value.size() - point - 1));
}

// A written value that should be 2^e times the twin's: equal up to the
// rounding of the two printed values.
void expect_scaled(const std::string& twin, const std::string& scaled, int e,
                   const std::string& where) {
    if (twin == "NAN" || scaled == "NAN") {
        EXPECT_EQ(twin, scaled) << where;
        return;
    }
    double tol = std::ldexp(last_decimal(twin), e) + last_decimal(scaled);
    double want = std::ldexp(strtod(twin.c_str(), nullptr), e);
    EXPECT_NEAR(strtod(scaled.c_str(), nullptr), want, tol)
        << where << ": " << twin << " x 2^" << e << " vs " << scaled;
}

// The B line: llh less n m log 2, bic plus 2 n m log 2, the rest unchanged.
void expect_summary(const std::string& twin, const std::string& scaled, int m,
                    const std::string& where) {
    std::vector<std::string> a = split_tabs(twin), b = split_tabs(scaled);
    ASSERT_EQ(a.size(), 7u) << where << twin;
    ASSERT_EQ(b.size(), 7u) << where << scaled;
    double shift = -kTwinObservedInLikelihood * m * std::log(2.0);
    double tol = 1.5e-6 + 1e-14 * std::fabs(shift);
    EXPECT_NEAR(strtod(b[2].c_str(), nullptr), strtod(a[2].c_str(), nullptr) + shift, tol) << where;
    EXPECT_NEAR(strtod(b[3].c_str(), nullptr), strtod(a[3].c_str(), nullptr) - 2 * shift, tol)
        << where;
    for (int j : {0, 1, 4, 5, 6}) EXPECT_EQ(a[j], b[j]) << where;
}

// The power of two by which a file, or a section of the A and K files, is
// in data units: H, the projections and the observations 2^m, R 2^2m,
// everything else (states, F, Q, exp, var, D, L) identical.
int section_exponent(const std::string& header, int m) {
    if (header == "SSM::H" || header == "# Yp" || header == "# Yf" || header == "# Ys" ||
        header == "# Y")
        return m;
    if (header == "SSM::R") return 2 * m;
    return 0;
}

int each_file_exponent(const std::string& name, int m) {
    for (const char* tag : {".H.", ".Yp.", ".Yf.", ".Ys.", ".Y."})
        if (name.find(tag) != std::string::npos) return m;
    return name.find(".R.") != std::string::npos ? 2 * m : 0;
}

void compare_file(const std::string& name, const std::string& twin_text,
                  const std::string& scaled_text, int m) {
    std::vector<std::string> a = split_lines(twin_text), b = split_lines(scaled_text);
    ASSERT_EQ(a.size(), b.size()) << name;
    if (name.find(".B.") != std::string::npos) {
        expect_summary(a[0], b[0], m, name);
        return;
    }
    bool sections = name.find(".A.") != std::string::npos || name.find(".K.") != std::string::npos;
    bool time_column = name.find(".K.") != std::string::npos;
    int e = sections ? 0 : each_file_exponent(name, m);
    for (size_t l = 0; l < a.size(); l++) {
        std::string where = name + " line " + std::to_string(l + 1);
        std::vector<std::string> ta = split_values(a[l]), tb = split_values(b[l]);
        bool header = !a[l].empty() && (a[l][0] == '#' || a[l][0] == 'S');
        if (sections && header) e = section_exponent(split_tabs(a[l])[0], m);
        if (header || e == 0) {
            EXPECT_EQ(a[l], b[l]) << where;
            continue;
        }
        ASSERT_EQ(ta.size(), tb.size()) << where;
        for (size_t j = 0; j < ta.size(); j++) {
            if (time_column && j == 0)
                EXPECT_EQ(ta[j], tb[j]) << where;
            else
                expect_scaled(ta[j], tb[j], e, where);
        }
    }
}

// Every file of the twin's run against the file of the same name of the
// run on the twin times 2^m.
void compare_runs(const TempDir& twin, const TempDir& scaled, int m, const std::string& label) {
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(twin.path)) {
        std::string name = entry.path().filename().string();
        if (name.rfind("result.", 0) != 0) continue;
        files++;
        SCOPED_TRACE(label + " m=" + std::to_string(m) + " " + name);
        ASSERT_TRUE(file_exists(scaled / name));
        compare_file(name, read_text(twin / name), read_text(scaled / name), m);
    }
    EXPECT_GE(files, 3) << label;
}

}  // namespace

// The run on data times 2^m is the run on its twin: the random initial
// models, every loop decision and the kept run are the same, and only the
// written values carry the power of two. -5 and 4 put the data just outside
// the band of scales that are estimated as they are.
TEST(DataScale, DataTimesAPowerOfTwoGiveTheTwinsFilesInTheirOwnUnits) {
    TempDir data;
    write_twin(data / "twin.txt");
    const char* modes[][2] = {{"single", "-n 2"},
                              {"thread", "-n 1 --threads 0"},
                              {"each", "-n 2 --each on"}};
    for (const auto& mode : modes) {
        std::string args = std::string("-d 2 -l 300 -L 2 ") + mode[1] + " ";
        TempDir twin;
        RunResult t = run_program(twin, args + data / "twin.txt");
        ASSERT_EQ(t.status, 0) << t.err;
        for (int m : {-100, -27, -5, 4, 20, 100}) {
            std::string name = data / ("twin" + std::to_string(m) + ".txt");
            write_scaled(data / "twin.txt", name, std::ldexp(1.0, m));
            TempDir scaled;
            RunResult s = run_program(scaled, args + name);
            ASSERT_EQ(s.status, 0) << s.err;
            compare_runs(twin, scaled, m, mode[0]);
        }
    }
}

// Recorded from the build before the rescaling, on the twin without its
// replaced column (which the reader leaves out): data at both edges of the
// band (root mean square in [0.25, 0.5) and [32, 64): the twin times 2^-4
// and 2^3) are estimated as they were; without missing values byte for byte,
// with them to 1e-12 (the sums at missing values may round otherwise).
TEST(DataScale, DataNearOrderOneGiveTheFilesOfTheBuildBefore) {
    struct Case {
        bool with_missing;
        int m;
        const char* summary;
        const char* H_row1;
        const char* R;
    } cases[] = {
        {false, -4, "002\t001\t18.452007\t17.256990\t685\tMonotone\tConverged\n",
         "0.128524099680486004\t0.073573178531785077",
         "0.016233186811160052 0.016125229881724205 0.027703288776449824 0.022479469156085504 "
         "0.015388971678187015"},
        {false, 3, "002\t001\t-345.445653\t745.052311\t927\tMonotone\tConverged\n",
         "-15.909202914020413644\t-9.783357048253131794",
         "264.551491182693496285 265.197408041453343230 454.103535619132799184 "
         "369.474998421492273337 253.299272928948397521"},
        {true, -4, "002\t001\t17.883643\t18.393718\t596\tMonotone\tConverged\n",
         "0.127746239213631485\t0.070923673715585667",
         "0.016369268579848825 0.016320005999599221 0.028808293517490754 0.022469332631704215 "
         "0.016328145069416839"},
        {true, 3, "002\t001\t-341.161767\t736.484538\t927\tMonotone\tConverged\n",
         "-15.838496868957951946\t-9.445014034866371588",
         "266.842424294831573661 268.553787413082034163 472.471987858005718408 "
         "369.357503981757929523 268.381947205741710150"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        write_twin(dir / "twin.txt", c.with_missing);
        write_scaled(dir / "twin.txt", dir / "data.txt", std::ldexp(1.0, c.m));
        RunResult r = run_program(dir, "-d 2 -n 2 -l 5000 -L 2 data.txt");
        ASSERT_EQ(r.status, 0) << r.err;
        std::string label = "m=" + std::to_string(c.m) + (c.with_missing ? " missing" : "");
        std::string summary = read_text(dir / "result.D002.S001.B.dat");
        std::vector<std::string> a = split_lines(read_text(dir / "result.D002.S001.A.dat"));
        auto R_at = std::find(a.begin(), a.end(), "SSM::R\t5\t1");
        auto H_at = std::find(a.begin(), a.end(), "SSM::H\t5\t2");
        ASSERT_TRUE(R_at != a.end() && a.end() - R_at > 5 && H_at != a.end()) << label;
        std::string R;
        for (int i = 1; i <= 5; i++) R += (i > 1 ? " " : "") + R_at[i];
        std::string H_row1 = H_at[1];
        if (!c.with_missing) {
            EXPECT_EQ(summary, c.summary) << label;
            EXPECT_EQ(H_row1, c.H_row1) << label;
            EXPECT_EQ(R, c.R) << label;
            continue;
        }
        auto expect_close = [&](const std::string& got, const std::string& want) {
            std::vector<std::string> g = split_values(got), w = split_values(want);
            ASSERT_EQ(g.size(), w.size()) << label << ": " << got;
            for (size_t j = 0; j < g.size(); j++) {
                char* end;
                double x = strtod(w[j].c_str(), &end);
                if (*end) {
                    EXPECT_EQ(g[j], w[j]) << label;
                    continue;
                }
                EXPECT_NEAR(strtod(g[j].c_str(), nullptr), x, 1e-12 * std::fabs(x)) << label;
            }
        };
        expect_close(summary, c.summary);
        expect_close(H_row1, c.H_row1);
        expect_close(R, c.R);
    }
}

// The mean shift decides the scale: data far from 0 but of order one about
// their means are estimated as they are. The data, 5 objects in 2 replicates
// of 8 time points, hold multiples of 2^-6 below 4 in magnitude, and the
// offset 2^20 keeps every sum and mean of 8 or 16 of them exact, so that
// both data sets shift to the same values bit for bit and every file of the
// two runs must be the same byte for byte.
TEST(DataScale, DataFarFromZeroAreScaledAfterTheMeanShift) {
    TempDir dir;
    for (double offset : {0.0, 1048576.0}) {
        FILE* fp = fopen((dir / (offset ? "offset.txt" : "data.txt")).c_str(), "w");
        fputs("@time\t1\t2\t3\t4\t5\t6\t7\t8\t1\t2\t3\t4\t5\t6\t7\t8\n"
              "@replicate\t1\t1\t1\t1\t1\t1\t1\t1\t2\t2\t2\t2\t2\t2\t2\t2\n",
              fp);
        for (int i = 0; i < 5; i++) {
            fprintf(fp, "g%d", i + 1);
            for (int c = 0; c < 16; c++) {
                double v = std::sin(0.7 * (c % 8) + 1.3 * i + 2.1 * (c / 8)) +
                           0.5 * std::sin(5.3 * c * (i + 1) + 0.4);
                fprintf(fp, "\t%.17g", offset + std::ldexp(std::round(std::ldexp(v, 7)), -6));
            }
            fputc('\n', fp);
        }
        fclose(fp);
    }
    for (const char* shift : {"1", "2"}) {
        SCOPED_TRACE(std::string("--shift ") + shift);
        const std::string args = std::string("-d 2 -n 2 -l 300 -L 2 --shift ") + shift + " ";
        TempDir data, offset;
        RunResult a = run_program(data, args + (dir / "data.txt"));
        RunResult b = run_program(offset, args + (dir / "offset.txt"));
        ASSERT_EQ(a.status, 0) << a.err;
        ASSERT_EQ(b.status, 0) << b.err;
        EXPECT_EQ(read_text(offset / "result.D002.S001.B.dat"),
                  read_text(data / "result.D002.S001.B.dat"));
        for (const char* name : {"result.D002.S001.A.dat", "result.D002.S001.K.dat"}) {
            ASSERT_TRUE(file_exists(data / name)) << name;
            EXPECT_TRUE(read_text(offset / name) == read_text(data / name)) << name;
        }
    }
}

// The band's edges, where one value more or less in the mean moves the root
// mean square across a power of two: values of magnitude exactly 2^-2 or 2^6
// with one missing value, which is no value and enters neither the sum of
// squares nor the count. A root mean square of exactly 0.25 is estimated as
// it is; one of exactly 64 is rescaled to the twin's [4, 8).
TEST(DataScale, BandEdgesCountOnlyTheObservedValues) {
    struct Case {
        double magnitude;
        int e, scale_exp;
    } cases[] = {{0.25, -1, 0}, {64.0, 7, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "root mean square " << c.magnitude);
        const double a = c.magnitude;
        Fixture f = fixture_from_columns(2, 4, {{a, -a}, {-a, NAN}, {a, a}, {-a, -a}},
                                         {{0, 1, 2, 3}});
        EXPECT_EQ(SSMData_scale_exp(&f.data), c.e);
        SSMData_rescale(&f.data);
        EXPECT_EQ(f.data.scale_exp, c.scale_exp);
        EXPECT_EQ(f.values[0], std::ldexp(a, -c.scale_exp));
    }
}

// Rows whose one-pass variance cancels, overflows or underflows, against
// two passes in long double.
TEST(DataScale, InitialVarianceAgreesWithALongDoubleTwoPassSum) {
    const int N = 40;
    std::vector<std::vector<double>> rows;
    auto row = [&](double offset, double spread, double scale) {
        std::vector<double> y(N);
        for (int c = 0; c < N; c++) y[c] = (offset + spread * std::sin(1.7 * c + 0.3)) * scale;
        rows.push_back(y);
    };
    row(1e8, 1.0, 1.0);        // 1e8 + O(1): the one-pass value cancels to nothing
    row(1e4, 1.0, 1.0);        // mean^2 / var about 2e8: beyond the one-pass bound
    row(1e10, 1.0, 1e150);     // squares overflow, the variance does not
    row(0.0, 1.0, 1e-150);     // squares near the bottom of the range
    row(3.0, 1.0, 1e150);      // offset and overflow together
    row(0.0, 1.0, 1.0);        // centred: the one-pass value
    rows.push_back(rows.back());
    rows.back()[5] = 0.0;      // a missing value enters as 0.0
    for (size_t r = 0; r < rows.size(); r++) {
        const std::vector<double>& y = rows[r];
        long double mean = 0, ss = 0;
        for (double v : y) mean += v;
        mean /= N;
        for (double v : y) ss += (v - mean) * (v - mean);
        double want = static_cast<double>(ss / N);
        EXPECT_NEAR(SSMData_object_variance(y.data(), 1, N, 0) / want, 1.0, 1e-12) << "row " << r;
    }
    std::vector<double> constant(N, 0.1);
    EXPECT_EQ(SSMData_object_variance(constant.data(), 1, N, 0), 0.0);
}

namespace {

// The R of an A file whose data rows are alternately times f and 1 / f (the
// example's, of order one): in the data's units, each of the order of its
// row's f^2.
void expect_R_of_alternate_rows(const std::string& model, double f, const std::string& label) {
    std::vector<std::string> lines = split_lines(model);
    auto at = std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.rfind("SSM::R\t", 0) == 0; });
    ASSERT_TRUE(at != lines.end()) << label;
    int p = atoi(at->c_str() + 7);
    ASSERT_GT(lines.end() - at, p) << label;
    for (int i = 0; i < p; i++) {
        double scale = i % 2 ? 1 / f : f;
        double r = strtod(at[i + 1].c_str(), nullptr) / (scale * scale);
        EXPECT_TRUE(r > 1e-3 && r < 10) << label << " row " << i + 1 << ": " << at[i + 1];
    }
}

}  // namespace

// Data far from order one are estimated as far as their variance is a
// normal double; beyond, and for values that read below it, the messages say
// what to do.
TEST(DataScale, DataAsFarAsDoublePrecisionHoldsAreEstimatedAndBeyondRefused) {
    TempDir dir;
    const std::string example = KIVO_EXAMPLES "/example.txt";
    write_scaled(example, dir / "x1e150.txt", 1e150);
    write_scaled(example, dir / "x1e-150.txt", 1e-150);
    write_scaled(example, dir / "x1e200.txt", 1e200);
    write_scaled(example, dir / "x1e-200.txt", 1e-200);
    auto write = [&](const char* name, const std::string& text) {
        FILE* fp = fopen((dir / name).c_str(), "w");
        fputs(text.c_str(), fp);
        fclose(fp);
    };
    std::string offset = "@time";
    for (int t = 1; t <= 20; t++) offset += "\t" + std::to_string(t);
    offset += "\n";
    for (int i = 0; i < 4; i++) {
        offset += "g" + std::to_string(i);
        for (int t = 1; t <= 20; t++) {
            char v[32];
            snprintf(v, sizeof v, "\t%.17g", 1e8 + std::sin(3.1 * t * (i + 1) + i));
            offset += v;
        }
        offset += "\n";
    }
    write("offset.txt", offset);
    write("huge.txt", "@time\t1\t2\t3\t4\ng1\t1\t2\t1e308\t3\ng2\t1\t3\t2\t5\n");
    write("tiny.txt", "# tiny\n@time\t1\t2\t3\ng1\t1\t2\t3\ng2\t1\t1e-400\t2\n");
    write("subnormal.txt", "@time\t1\t2\t3\ng1\t1\t2\t3\ng2\t1\t-3e-310\t2\n");
    write("constant.txt", "@time\t1\t2\t3\ng1\t1\t2\t4\ng2\t0.1\t0.1\t0.1\n");
    // objects whose scales differ more than one factor can bring into the
    // doubles together with the twin's root mean square
    auto alternate = [](double f) { return [f](int row) { return row % 2 ? 1 / f : f; }; };
    write_rows_scaled(example, dir / "alt1e100.txt", alternate(1e100));
    write_rows_scaled(example, dir / "alt1e150.txt", alternate(1e150));
    write_rows_scaled(example, dir / "row7x1e160.txt",
                      [](int row) { return row == 6 ? 1e160 : 1.0; });
    write("max.txt",
          "@time\t1\t2\t3\t4\t5\ng1\t1\t2\t1\t3\t2\ng2\t1\t3\t2\t5\t4\n"
          "g3\t1.7e308\t-1.7e308\t1.7e308\t-1.7e308\t1.7e308\ng4\t2\t1\t4\t3\t5\n");

    const std::string large = "are too large for double precision (their variance overflows): "
                              "divide the data by a common factor.\n";
    struct Case {
        std::string args;
        std::string message;  // empty: estimated
        double alternate = 0;  // rows alternately times this and its inverse
    } cases[] = {
        {"-d 2 x1e150.txt", ""},
        {"-d 2 x1e-150.txt", ""},
        {"-d 2 --shift 0 offset.txt", ""},
        {"-d 2 alt1e100.txt", "", 1e100},
        {"-d 2 alt1e150.txt", "", 1e150},
        {"-d 2 --threads 2 alt1e150.txt", "", 1e150},
        {"-d 2 row7x1e160.txt", "ERROR: The values of data row 7 " + large},
        {"-d 1 --shift 0 max.txt", "ERROR: The values of data row 3 " + large},
        {"-d 2 x1e200.txt", "ERROR: The values of data row 1 " + large},
        {"-d 2 --threads 2 x1e200.txt", "ERROR: The values of data row 1 " + large},
        {"-d 2 x1e-200.txt",
         "ERROR: The values of data row 1 spread too little for double precision (their variance "
         "is below 2.22507e-308): multiply the data by a common factor.\n"},
        {"-d 1 huge.txt", "ERROR: The values of data row 1 " + large},
        {"-d 1 --shift 0 huge.txt", "ERROR: The values of data row 1 " + large},
        {"-d 1 tiny.txt",
         "ERROR: Value too small for double precision found at line 4\n     : data column 2: "
         "\"1e-400\"\n     : non-zero values must be at least 2.22507e-308 in magnitude; "
         "multiply the data by a common factor\n"},
        {"-d 1 subnormal.txt", "ERROR: Value too small for double precision found at line 3\n"},
        {"-d 1 constant.txt",
         "ERROR: The object of data row 2 has no variance over the data columns (initial R = "
         "0): it cannot be estimated.\n"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(dir / "result.D002.S001.A.dat");
        RunResult r = run_program(dir, "-n 2 -l 100 -L 2 --state off " + c.args);
        if (c.message.empty()) {
            EXPECT_EQ(r.status, 0) << c.args << "\n" << r.err;
            EXPECT_EQ(r.err.find("Retry"), std::string::npos) << c.args << "\n" << r.err;
            std::string model = read_text(dir / "result.D002.S001.A.dat");
            EXPECT_FALSE(model.empty()) << c.args;
            EXPECT_EQ(model.find("nan"), std::string::npos) << c.args;
            EXPECT_EQ(model.find("inf"), std::string::npos) << c.args;
            if (c.alternate) expect_R_of_alternate_rows(model, c.alternate, c.args);
        } else {
            EXPECT_EQ(r.status, 1) << c.args;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
            EXPECT_EQ(r.err.find("Loops="), std::string::npos) << c.args;
        }
    }
}

// The twin's shift against a long-double computation of the rule: the
// exponent of the root mean square less 3 outside the band, 0 inside, moved
// to the middle of the range in which every object's variance is a normal
// double in the twin's units when it lies outside that range. Every object's
// variance is then normal in the twin's units, and the twin is exact.
TEST(DataScale, ShiftMovesToTheMiddleOfTheRangeThatEveryObjectsVarianceTakes) {
    const int N = 30;
    const std::vector<std::vector<double>> cases = {
        {1, 1, 1},                       // inside the band
        {0x1p40, 0x1p40, 0x1p41},        // far from it, one factor for all
        {0x1p-300, 0x1p-300, 0x1p200},   // a shift that every object takes
        {1e100, 1e-100, 1e100, 1e-100},  // objects far apart
        {1e150, 1e-150},                 // as far as double precision holds
        {0x1p500, 0x1p500, 0x1p-300},
    };
    for (const std::vector<double>& factors : cases) {
        Fixture f;
        f.p = static_cast<int>(factors.size());
        f.n_time = N;
        f.n_rep = 1;
        f.colidx = {std::vector<int>(N)};
        for (int c = 0; c < N; c++) {
            f.colidx[0][c] = c;
            for (int i = 0; i < f.p; i++)
                f.values.push_back(factors[i] * std::sin(0.7 * c + 1.1 * i + 0.2));
            f.missing.push_back({-1});
        }
        f.finish();
        const std::vector<double> original = f.values;

        long double sum_squares = 0;
        int lo = -100000, hi = 100000;
        for (int i = 0; i < f.p; i++) {
            long double mean = 0, var = 0;
            for (int c = 0; c < N; c++) mean += original[c * f.p + i];
            mean /= N;
            for (int c = 0; c < N; c++) {
                long double y = original[c * f.p + i], d = y - mean;
                var += d * d;
                sum_squares += y * y;
            }
            int x;
            std::frexp(var / N, &x);
            // var 2^-2s in [2^-1022, 2^1024)
            lo = std::max(lo, static_cast<int>(std::ceil((x - 1024) / 2.0)));
            hi = std::min(hi, static_cast<int>(std::floor((x + 1021) / 2.0)));
        }
        int e;
        std::frexp(std::sqrt(sum_squares / (f.p * N)), &e);
        int s = e >= -1 && e <= 6 ? 0 : e - 3;
        if (s < lo || s > hi) s = lo + (hi - lo) / 2;

        SSMData_rescale(&f.data);
        std::string label = "first factor " + std::to_string(factors[0]);
        EXPECT_EQ(f.data.scale_exp, s) << label << " range [" << lo << ", " << hi << "]";
        for (size_t j = 0; j < original.size(); j++)
            ASSERT_EQ(f.values[j], std::ldexp(original[j], -f.data.scale_exp)) << label;
        for (int i = 0; i < f.p; i++) {
            double r = SSMData_object_variance(f.values.data(), f.p, N, i);
            EXPECT_TRUE(std::isnormal(r)) << label << " object " << i << ": " << r;
        }
    }
}

namespace {

// A data file of "@time" and "@replicate" rows and data rows ("nan" for a
// missing value) as a fixture for the dense reference, each replicate's time
// points 1..T.
Fixture read_fixture(const std::string& name) {
    Fixture f;
    std::vector<int> times, reps;
    for (const std::string& line : split_lines(read_text(name))) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields = split_tabs(line);
        std::vector<int>* header = fields[0] == "@time"        ? &times
                                   : fields[0] == "@replicate" ? &reps
                                                               : nullptr;
        if (header) {
            for (size_t j = 1; j < fields.size(); j++) header->push_back(atoi(fields[j].c_str()));
            continue;
        }
        f.p++;
        for (size_t j = 1; j < fields.size(); j++)
            f.values.push_back(strtod(fields[j].c_str(), nullptr));
    }
    const int n = static_cast<int>(times.size());
    std::vector<double> rows = f.values;  // row after row
    for (int c = 0; c < n; c++)
        for (int i = 0; i < f.p; i++)
            f.values[static_cast<size_t>(c) * f.p + i] = rows[static_cast<size_t>(i) * n + c];
    f.n_time = *std::max_element(times.begin(), times.end());
    f.n_rep = *std::max_element(reps.begin(), reps.end());
    f.colidx.assign(f.n_rep, std::vector<int>(f.n_time, -1));
    for (int c = 0; c < n; c++) {
        f.colidx[reps[c] - 1][times[c] - 1] = c;
        std::vector<int> miss;
        for (int i = 0; i < f.p; i++) {
            double& v = f.values[static_cast<size_t>(c) * f.p + i];
            if (std::isnan(v)) {
                v = 0.0;
                miss.push_back(i);
            }
        }
        miss.push_back(-1);
        f.missing.push_back(miss);
    }
    f.finish();
    return f;
}

// The model blocks that -v writes, each as a model, and the log-likelihood of
// every progress line.
void read_dumps(const std::string& log, std::vector<RefModel>* models, std::vector<double>* llh) {
    std::vector<std::string> lines = split_lines(log);
    for (size_t l = 0; l < lines.size(); l++) {
        size_t at = lines[l].find(": Loops=");
        if (at != std::string::npos) {
            llh->push_back(strtod(lines[l].c_str() + lines[l].find("Likelihood=") + 11, nullptr));
            continue;
        }
        if (lines[l] != "SSM_p_k\t1\t2") continue;
        RefModel m;
        sscanf(lines[l + 1].c_str(), "%d %d", &m.p, &m.k);
        l += 3;
        DMat* sections[] = {&m.exp, &m.var, &m.H, &m.R, &m.F, &m.Q};
        for (DMat* a : sections) {
            int rows = 0, cols = 0;
            sscanf(split_tabs(lines[l])[1].c_str(), "%d", &rows);
            sscanf(split_tabs(lines[l])[2].c_str(), "%d", &cols);
            *a = DMat(rows, cols);
            for (int i = 0; i < rows; i++) {
                std::vector<std::string> v = split_tabs(lines[l + 1 + i]);
                for (int j = 0; j < cols; j++) (*a)(i, j) = strtod(v[j].c_str(), nullptr);
            }
            l += rows + 2;
        }
        l--;
        models->push_back(m);
    }
}

}  // namespace

// -v dumps each initial model in the data's units: the data times 2^40 and
// 2^-40 have one twin, so with one seed their dumps differ by exactly 2^80
// in H and 2^160 in R, and each dumped model's log-likelihood on its own
// data, computed here by a dense filter, is the one its progress line shows.
TEST(DataScale, VerboseDumpsTheInitialModelsInTheDataUnits) {
    TempDir dir;
    const std::string example = KIVO_EXAMPLES "/example.txt";
    std::vector<RefModel> models[2];
    std::vector<double> llh[2];
    const int m[2] = {40, -40};
    for (int d = 0; d < 2; d++) {
        std::string name = dir / ("x" + std::to_string(m[d]) + ".txt");
        write_scaled(example, name, std::ldexp(1.0, m[d]));
        RunResult r = run_program(dir, "-d 2 -n 2 -l 1 -v 1 -L 2 --shift 0 --state off " + name);
        ASSERT_EQ(r.status, 0) << r.err;
        read_dumps(r.err, &models[d], &llh[d]);
        ASSERT_EQ(models[d].size(), 2u) << r.err;
        ASSERT_EQ(llh[d].size(), 2u) << r.err;
        Fixture f = read_fixture(name);
        for (size_t run = 0; run < 2; run++) {
            long double sum = 0;
            for (int rep = 0; rep < f.n_rep; rep++)
                sum += ref_filter_smoother<long double>(models[d][run], f, rep).llh;
            double want = static_cast<double>(sum);
            EXPECT_NEAR(llh[d][run], want, 1e-6 + 1e-10 * std::fabs(want))
                << "x2^" << m[d] << " run " << run + 1;
        }
    }
    for (size_t run = 0; run < 2; run++) {
        const RefModel &a = models[0][run], &b = models[1][run];
        ASSERT_EQ(a.H.a.size(), b.H.a.size());
        for (size_t j = 0; j < a.H.a.size(); j++)
            EXPECT_EQ(a.H.a[j], std::ldexp(b.H.a[j], 80)) << j;
        for (size_t i = 0; i < a.R.a.size(); i++)
            EXPECT_EQ(a.R.a[i], std::ldexp(b.R.a[i], 160)) << i;
        for (const auto& pair : {std::make_pair(&a.F, &b.F), std::make_pair(&a.exp, &b.exp)})
            EXPECT_EQ(pair.first->a, pair.second->a);
    }
}
