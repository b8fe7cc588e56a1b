// Tests of the result files: names, announcements and byte-exact contents of
// the A, B and per-array files, and their failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "output_test_util.h"
#include "result_output.h"
#include "ssm_io.h"
#include "temp_dir.h"

using kivo_test::TempDir;

namespace {

// p = 3, k = 2 with values whose decimal forms are known exactly. The tiny
// values of exp, D and L take the exponent form in the A file and keep the
// fixed form of 15 decimals in the per-array files.
struct ResultFixture {
    // exp and Q have k entries, var and F are k by k, H is p by k, R has p, D is k by p and L has
    // k; matrices are laid out column by column, so H's 3-by-2 rows read 0.5 0.25, -1.25 0, 2
    // -3.5.
    double exp[2] = {0.375, -1e-20};
    double var[4] = {2.25, 0.0, 0.0, 2.25};
    double H[6] = {0.5, -1.25, 2.0, 0.25, 0.0, -3.5};
    double R[3] = {1.0, 0.5, 2.75};
    double F[4] = {0.75, -0.125, 0.0625, 1.0};
    double Q[2] = {1.0, 1.0};
    double D[6] = {1.5, -0.5, 0.1, 2.0, -0.25, -2.5e-8};
    double L[2] = {4.5, 1e-7};
    SSM ssm{exp, var, H, R, F, Q};
    // 3 and 2 are p and k; file names carry k, so k = 2 gives D002. -123.4567891 and 250.5 appear
    // with six decimals in the summary, and 1, 1 and 42 give "Monotone", "Converged" and the
    // count.
    SSMResult result{3, 2, -123.4567891, 250.5, 1, 1, 42, &ssm, D, L};
};

// Each section is a header of name, rows and columns, then tab-separated rows at 18 decimals and a
// blank line; -1e-20 shows its nearest double in exponent form.
const char* const MODEL_BLOCK =
    "SSM_p_k\t1\t2\n3\t2\n\n"
    "SSM::exp\t2\t1\n0.375000000000000000\n-9.99999999999999945e-21\n\n"
    "SSM::var\t2\t2\n2.250000000000000000\t0.000000000000000000\n"
    "0.000000000000000000\t2.250000000000000000\n\n"
    "SSM::H\t3\t2\n0.500000000000000000\t0.250000000000000000\n"
    "-1.250000000000000000\t0.000000000000000000\n"
    "2.000000000000000000\t-3.500000000000000000\n\n"
    "SSM::R\t3\t1\n1.000000000000000000\n0.500000000000000000\n2.750000000000000000\n\n"
    "SSM::F\t2\t2\n0.750000000000000000\t0.062500000000000000\n"
    "-0.125000000000000000\t1.000000000000000000\n\n"
    "SSM::Q\t2\t1\n1.000000000000000000\n1.000000000000000000\n\n";

// D is 2 by 3, also column-major; 0.1 prints as 0.100000000000000006, its nearest double to 18
// places.
const char* const D_L_SECTIONS =
    "SSMResult::D\t2\t3\n"
    "1.500000000000000000\t0.100000000000000006\t-0.250000000000000000\n"
    "-0.500000000000000000\t2.000000000000000000\t-2.49999999999999989e-08\n\n"
    "SSMResult::L\t2\t1\n4.500000000000000000\n9.99999999999999955e-08\n\n";

// Tab-separated: k and the set label padded to three digits, the two values at six decimals, the
// count, then one word per flag.
const char* const SUMMARY = "002\t007\t-123.456789\t250.500000\t42\tMonotone\tConverged\n";

}  // namespace

// The A file ends with D and L after the model block, and the directory holds only the A and B
// files.
TEST(ResultOutput, SingleFileHoldsModelBlockThenDAndL) {
    ResultFixture f;
    TempDir dir;
    std::string prefix = dir / "res";
    // Announcements go to the log here instead of standard error; log.text() returns them.
    CapturedLog log;
    SSMResult_output(&f.result, prefix.c_str(), "txt", 7);

    std::string a = prefix + ".D002.S007.A.txt", b = prefix + ".D002.S007.B.txt";
    EXPECT_EQ(slurp(a), std::string(MODEL_BLOCK) + D_L_SECTIONS);
    EXPECT_EQ(slurp(b), SUMMARY);
    EXPECT_EQ(log.text(), "Outputting the result into a single file: " + a +
                              "\nOutputting the summary file: " + b + "\n");
    EXPECT_EQ(list_dir(dir.path).size(), 2u);

    // the A file serves as a model file
    FILE* fp = fopen(a.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    int p = 0, k = 0;
    // The D and L sections after the model block don't stop the read, and the exponent form keeps
    // enough digits that -1e-20 comes back equal.
    SSM* back = SSM_read_fp(fp, &p, &k);
    fclose(fp);
    ASSERT_EQ(p, 3);
    ASSERT_EQ(k, 2);
    for (int i = 0; i < 6; i++) EXPECT_EQ(back->H[i], f.H[i]);
    for (int i = 0; i < 4; i++) EXPECT_EQ(back->F[i], f.F[i]);
    for (int i = 0; i < 3; i++) EXPECT_EQ(back->R[i], f.R[i]);
    EXPECT_EQ(back->exp[0], 0.375);
    EXPECT_EQ(back->exp[1], -1e-20);
}

// Per-array files have no headers, 15 decimals and two spaces between columns, so tiny values lose
// their digits and -1e-20 becomes "-0.000000000000000", keeping its sign; var and Q get no file,
// giving seven.
TEST(ResultOutput, EachWritesOneFilePerArrayWithTwoSpaceRows) {
    ResultFixture f;
    TempDir dir;
    std::string prefix = dir / "res";
    CapturedLog log;
    SSMResult_output_each(&f.result, prefix.c_str(), "txt", 7);

    // expected_log is built by walking this table, so its order must be the order of the
    // announcements; x holds exp.
    struct File {
        const char* tag;
        const char* content;
    } files[] = {
        {"H",
         "0.500000000000000  0.250000000000000\n-1.250000000000000  0.000000000000000\n"
         "2.000000000000000  -3.500000000000000\n"},
        {"R", "1.000000000000000\n0.500000000000000\n2.750000000000000\n"},
        {"F", "0.750000000000000  0.062500000000000\n-0.125000000000000  1.000000000000000\n"},
        {"D",
         "1.500000000000000  0.100000000000000  -0.250000000000000\n"
         "-0.500000000000000  2.000000000000000  -0.000000025000000\n"},
        {"L", "4.500000000000000\n0.000000100000000\n"},
        {"x", "0.375000000000000\n-0.000000000000000\n"},
        {"B", SUMMARY},
    };
    // The first line names all files at once, with "*" where the tag goes.
    std::string expected_log = "Outputting files: " + prefix + ".D002.S007.*.txt\n";
    for (const File& file : files) {
        std::string name = prefix + ".D002.S007." + file.tag + ".txt";
        EXPECT_EQ(slurp(name), file.content) << file.tag;
        expected_log += name + " ...\n";
    }
    EXPECT_EQ(log.text(), expected_log);
    EXPECT_EQ(list_dir(dir.path).size(), 7u);
}

// The set label is padded to at least three digits but never cut, so 1000 gives S1000 and 0 gives
// S000; a flag of 0 puts "Not" before its word.
TEST(ResultOutput, NamesAndSummaryWordsForSetNumbersAndFlags) {
    double exp = 0.5, var = 1.0, H[2] = {2.0, -1.0}, R[2] = {1.0, 4.0}, F = -0.5, Q = 1.0;
    double D[2] = {0.25, -0.5}, L = 0.75;
    SSM ssm{&exp, &var, H, R, &F, &Q};
    struct Case {
        int set_label, monotone, converged;
        const char* tag;
        const char* summary;
    } cases[] = {
        {1000, 1, 0, "D001.S1000", "001\t1000\t-1.500000\t0.000000\t3\tMonotone\tNot Converged\n"},
        {0, 0, 1, "D001.S000", "001\t000\t-1.500000\t0.000000\t3\tNot Monotone\tConverged\n"},
        {12, 0, 0, "D001.S012", "001\t012\t-1.500000\t0.000000\t3\tNot Monotone\tNot Converged\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        // p = 2 and k = 1, so names carry D001, F is one value and D one row of two.
        SSMResult result{2, 1, -1.5, 0.0, c.monotone, c.converged, 3, &ssm, D, &L};
        TempDir dir;
        std::string single = dir / "one", each = dir / "each";
        CapturedLog log;
        SSMResult_output(&result, single.c_str(), "dat", c.set_label);
        SSMResult_output_each(&result, each.c_str(), "dat", c.set_label);

        // Only the tail is compared; the model block is covered by the first test.
        std::string a = slurp(single + "." + c.tag + ".A.dat");
        std::string tail =
            "SSMResult::D\t1\t2\n0.250000000000000000\t-0.500000000000000000\n\n"
            "SSMResult::L\t1\t1\n0.750000000000000000\n\n";
        ASSERT_GE(a.size(), tail.size());
        EXPECT_EQ(a.substr(a.size() - tail.size()), tail);
        EXPECT_EQ(slurp(single + "." + c.tag + ".B.dat"), c.summary);
        EXPECT_EQ(slurp(each + "." + c.tag + ".B.dat"), c.summary);
        EXPECT_EQ(slurp(each + "." + c.tag + ".F.dat"), "-0.500000000000000\n");
        EXPECT_EQ(slurp(each + "." + c.tag + ".D.dat"), "0.250000000000000  -0.500000000000000\n");
    }
}

using Writer = void (*)(const SSMResult*, const char*, const char*, int, OutputSet*);

// fixed is the length of ".D002.S007.A." plus the suffix, 16, so a 1007-character prefix makes the
// first name exactly 1023 long; the per-array writer's H name has the same length.
TEST(ResultOutput, NameOf1023CharactersIsWrittenAnd1024EndsBeforeAnyAnnouncement) {
    struct Case {
        const char* what;
        Writer writer;
        const char* first_file;
    } cases[] = {{"single", SSMResult_output, "A"}, {"each", SSMResult_output_each, "H"}};
    const std::string suffix = "sfx";
    const size_t fixed = std::string(".D002.S007.A.").size() + suffix.size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResultFixture f;
        TempDir ok_dir;
        std::string ok = long_prefix(ok_dir.path, 1023 - fixed);
        {
            CapturedLog log;
            // The writer's log is captured in this block and dropped; only the files are checked.
            c.writer(&f.result, ok.c_str(), suffix.c_str(), 7, nullptr);
        }
        EXPECT_EQ(slurp(ok + ".D002.S007.B." + suffix), SUMMARY);
        std::string first = ok + ".D002.S007." + c.first_file + "." + suffix;
        EXPECT_EQ(first.size(), 1023u);
        EXPECT_TRUE(file_exists(first));

        TempDir long_dir;
        std::string too_long = long_prefix(long_dir.path, 1024 - fixed);
        // In the death-test child KIVO_ERR points at stderr so the messages can be matched; the
        // exact match shows no announcement comes before the error.
        EXPECT_EXIT(
            {
                KIVO_ERR = stderr;
                c.writer(&f.result, too_long.c_str(), suffix.c_str(), 7, nullptr);
            },
            testing::ExitedWithCode(1),
            testing::Eq(std::string("ERROR: Output prefix and/or postfix too long.\n")));
        std::string last_dir = too_long.substr(0, too_long.rfind('/'));
        // No file was created in the prefix's directory before the program ended.
        EXPECT_TRUE(list_dir(last_dir).empty());
    }
}

// Each failure ends the program with code 1 after printing the file's name and, on an indented
// line, the system's reason; files finished before the failing one are kept.
TEST(ResultOutput, FileThatCannotBeOpenedEndsTheProgramNamingIt) {
    ResultFixture f;
    const std::string single_log = "Outputting the result into a single file: ";

    // the A file in a directory that does not exist
    TempDir dir;
    // "no" is never created, so opening the A file fails right after its announcement.
    std::string missing = dir / "no/such";
    std::string a = missing + ".D002.S007.A.dat";
    EXPECT_EXIT(
        {
            KIVO_ERR = stderr;
            SSMResult_output(&f.result, missing.c_str(), "dat", 7);
        },
        testing::ExitedWithCode(1),
        testing::Eq(single_log + a + "\nERROR: Failed to open file: " + a +
                    "\n     : No such file or directory\n"));

    // the B file's name taken by a directory: the A file stays written
    TempDir b_dir;
    std::string prefix = b_dir / "res";
    a = prefix + ".D002.S007.A.dat";
    std::string b = prefix + ".D002.S007.B.dat";
    // A directory under the B file's name makes opening it fail with "Is a directory" once the A
    // file has been written.
    mkdir(b.c_str(), 0700);
    EXPECT_EXIT(
        {
            KIVO_ERR = stderr;
            SSMResult_output(&f.result, prefix.c_str(), "dat", 7);
        },
        testing::ExitedWithCode(1),
        testing::Eq(single_log + a + "\nOutputting the summary file: " + b +
                    "\nERROR: Failed to open file: " + b + "\n     : Is a directory\n"));
    // The A file is complete: it was finished before the B file was tried.
    EXPECT_EQ(slurp(a), std::string(MODEL_BLOCK) + D_L_SECTIONS);

    // a per-array file's name taken by a directory: the files before it stay
    TempDir h_dir;
    prefix = h_dir / "res";
    std::string h = prefix + ".D002.S007.H.dat", r = prefix + ".D002.S007.R.dat";
    // R comes right after H, so blocking R leaves only H written, with both announced.
    mkdir(r.c_str(), 0700);
    EXPECT_EXIT(
        {
            KIVO_ERR = stderr;
            SSMResult_output_each(&f.result, prefix.c_str(), "dat", 7);
        },
        testing::ExitedWithCode(1),
        testing::Eq("Outputting files: " + prefix + ".D002.S007.*.dat\n" + h + " ...\n" + r +
                    " ...\nERROR: Failed to open file: " + r + "\n     : Is a directory\n"));
    // H keeps its full content despite the later failure.
    EXPECT_EQ(slurp(h),
              "0.500000000000000  0.250000000000000\n-1.250000000000000  0.000000000000000\n"
              "2.000000000000000  -3.500000000000000\n");
}
