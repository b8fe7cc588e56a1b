// End-to-end tests of the single and grid-engine modes: the files of a run,
// their names and labels, the grid-engine job mapping, the exit status of a
// failed set, and the checks made before any estimation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <regex>
#include <set>

#include "program_runner.h"

using namespace kivo_test;

// Runs the built program as a child process through run_program, each time in a fresh TempDir, and
// checks its exit status, its standard error text and the files it leaves there. Each argument
// string is built from kQuick, the case's options and the shared modes_small data file, whose six
// objects bound the state dimension. Result files are named prefix.Dddd.Sddd.tag.ext, with the
// prefix result and the extension dat unless -o or -e give others. Grid-engine cases add --sge and
// pick one dimension-set pair with -i, and one test starts four such tasks at once from a shell.
static const std::string kData = KIVO_TEST_DATA "/modes_small.txt";
// Small, quick estimations: 3 runs per set, at most 200 EM loops.
static const std::string kQuick = "-n 3 -l 200 ";

// Two dimensions times two sets gives four estimations, each expected to leave an A, a B and a K
// file, so twelve files in all.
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
    // The B file must be exactly one line ending in a newline: the dimension and set label as
    // three digits, two numbers with six decimals, an integer and the two flags.
    std::regex summary(
        "002\t002\t-?[0-9]+\\.[0-9]{6}\t-?[0-9]+\\.[0-9]{6}\t[0-9]+\t(Not )?Monotone\t(Not )?"
        "Converged\n");
    EXPECT_TRUE(std::regex_match(read_text(dir / "result.D002.S002.B.dat"), summary));
    // the A file: the model block (15 + 4k + 2p lines), D (k + 2 lines), L (k + 2 lines)
    std::vector<std::string> a = split_lines(read_text(dir / "result.D002.S001.A.dat"));
    // With p = 6 and k = 2 the A file holds 15 + 8 + 12 + 4 + 4 = 43 lines, with the D header at
    // index 35 and the L header at index 39.
    const int p = 6, k = 2;
    ASSERT_EQ(a.size(), static_cast<size_t>(15 + 4 * k + 2 * p + (k + 2) + (k + 2)));
    EXPECT_EQ(a[15 + 4 * k + 2 * p], "SSMResult::D\t2\t6");
    EXPECT_EQ(a[15 + 4 * k + 2 * p + k + 2], "SSMResult::L\t2\t1");
    EXPECT_NE(r.err.find("**   Single Execution Mode   **\n"), std::string::npos);
    EXPECT_NE(r.err.find("Max dimemsion = 2\n"), std::string::npos);
    // One timing line per dimension-set pair: 2 dimensions x 2 sets = 4.
    EXPECT_EQ(count_occurrences(r.err, "X-SINGLE-TIME:\t"), 4u);
    EXPECT_NE(r.err.find("Going to exit.\n"), std::string::npos);
}

TEST(SingleMode, LabelsEachStateAndPrefix) {
    // -i 5 with -s 2 labels the sets S005 and S006, so no S001 appears; -o and -e replace the
    // prefix and extension, and --state off drops the K file; --each on splits the output into
    // per-part files and per-step Xp, Ys and Y files, with no A or K file.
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
        // A fresh directory per case, so a file left by one case cannot satisfy another case's
        // check.
        TempDir dir;
        RunResult r = run_program(dir, kQuick + c.args + " " + kData);
        ASSERT_EQ(r.status, 0) << c.args << "\n" << r.err;
        for (const std::string& f : c.present) EXPECT_TRUE(file_exists(dir / f)) << c.args << f;
        for (const std::string& f : c.absent) EXPECT_FALSE(file_exists(dir / f)) << c.args << f;
    }
}

// -d 3,5 -s 2 gives four jobs. Ids follow the order of the listed dimensions, and within a
// dimension the higher set label comes first: id 1 is D003.S002 and id 4 is D005.S001. Id 5
// exceeds the total, yet the status is still 0.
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
        // Each task estimates only its own pair, so exactly one B file is expected, or none after
        // the warning.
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

// The four tasks run concurrently in one directory, each with its own -i, and must together write
// each of the four pairs under their own names and nothing else.
TEST(GridEngineMode, ArrayTasksRunAtOnceWriteEveryPairOnce) {
    TempDir dir;
    // four tasks started together, as a batch system would, each with its log file
    std::string cmd = "cd '" + dir.path.string() + "' && for i in 1 2 3 4; do '" KIVOSSM_EXE
                      "' " + kQuick + "--sge -d 1,2 -s 2 -o job -i $i " + kData +
                      " & done; wait";
    // A shell wait with no operands exits with 0, so this checks only that the command ran; the
    // tasks are judged by their files and logs below.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::set<std::string> written;
    for (auto& e : std::filesystem::directory_iterator(dir.path)) {
        std::string name = e.path().filename().string();
        // The length guard keeps compare inside the name before matching the .B.dat suffix.
        if (name.size() > 6 && name.compare(name.size() - 6, 6, ".B.dat") == 0)
            written.insert(name);
    }
    std::set<std::string> expected = {"job.D001.S001.B.dat", "job.D001.S002.B.dat",
                                      "job.D002.S001.B.dat", "job.D002.S002.B.dat"};
    EXPECT_EQ(written, expected);
    for (int i = 1; i <= 4; i++) {
        char log[64];
        // Each task's log is the prefix, ".log." and its id padded to six digits, e.g.
        // job.log.000003.
        snprintf(log, sizeof log, "job.log.%06d", i);
        std::string text = read_text(dir / log);
        EXPECT_NE(text.find("  ID = " + std::to_string(i) + "\n"), std::string::npos) << log;
        EXPECT_NE(text.find("X-ALL-TIME:\t"), std::string::npos) << log;
    }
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
    // With -d 2,1 only dimension 2 fails, so D001 is still written and exactly one failure message
    // appears. The threaded case lists the dimensions in the other order and must give the same
    // result. Under --sge, id 1 maps to dimension 2 and fails with status 1, while id 2 maps to
    // dimension 1 and ends with 0.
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
        // At most one set fails per case, so the number of failure messages equals the expected
        // status, 1 or 0.
        EXPECT_EQ(count_occurrences(r.err, "Estimation failed for this set.\n"),
                  static_cast<size_t>(c.status))
            << c.args;
        // The total timing line shows the run went on to its end despite the failed set.
        EXPECT_NE(r.err.find("X-ALL-TIME:"), std::string::npos) << c.args;
        for (const std::string& f : c.present) EXPECT_TRUE(file_exists(dir / f)) << c.args << f;
        for (const std::string& f : c.absent) EXPECT_FALSE(file_exists(dir / f)) << c.args << f;
    }
}

TEST(Modes, RejectWhatNoEstimationCanUseBeforeAnyWork) {
    TempDir dir;
    // Writes a small input into dir, where run_program runs, so that bare names in the arguments
    // resolve there.
    auto write = [&](const char* name, const char* text) {
        FILE* fp = fopen((dir / name).c_str(), "w");
        fputs(text, fp);
        fclose(fp);
    };
    write("no_rows.txt", "@time\t1\t2\n");
    write("no_time.txt", "g1\ng2\n");
    // Row 2 (g2) is constant at 5, so it has no variance; nan_object's row 2 is all NaN and is
    // expected to give the same message.
    write("constant.txt", "@time\t1\t2\t3\ng1\t1\t2\t4\ng2\t5\t5\t5\ng3\t1\t0\t2\n");
    write("empty.txt", "");
    write("nan_object.txt", "@time\t1\t2\t3\ng1\t1\t2\t4\ng2\tnan\tnan\tnan\ng3\t0\t1\t3\n");
    // afile is a regular file, so "-o afile/r" asks for a folder under a non-directory and fails
    // with "Not a directory".
    write("afile", "#!/bin/sh\n");
    chmod((dir / "afile").c_str(), 0755);
    const std::string not_a_folder =
        "ERROR: Cannot write output files into the folder afile: Not a directory\n";
    const std::string no_folder =
        "ERROR: Cannot write output files into the folder no_dir: No such file or directory\n";
    struct Case {
        std::string args;
        std::string message;
    } cases[] = {
        {"-d 0 " + kData, "ERROR: State dimension 0 is out of range"},
        {"-d 1-100000000 " + kData,
         "ERROR: State dimension 7 is out of range: it must be from 1 to the number of objects "
         "(6).\n"},
        {"-l 0 " + kData, "ERROR: Loop limit of the EM algorithm must be 1 or more: -l 0\n"},
        {"-d 1 empty.txt", "ERROR: The input data hold no object (no data row).\n"},
        {"-d 1 nan_object.txt", "ERROR: The object of data row 2 has no variance"},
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
        {"-d 1 -o no_dir/r " + kData, no_folder},
        {"--ssm x.txt -o no_dir/r " + kData, no_folder},
    };
    for (const Case& c : cases) {
        RunResult r = run_program(dir, "-L 2 " + c.args);
        EXPECT_EQ(r.status, 1) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
        // No case may reach output: every check fails before any estimation is written.
        EXPECT_EQ(r.err.find("Outputting"), std::string::npos) << c.args;
    }
    // a grid-engine task writes to its log file, and its fatal error to
    // standard error as well
    RunResult r = run_program(dir, "--sge -d 7 " + kData);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("ERROR: State dimension 7 is out of range"), std::string::npos) << r.err;
    EXPECT_NE(read_text(dir / "result.log.000001").find("ERROR: State dimension 7 is out of range"),
              std::string::npos);
}


// Values near 1e-8 are valid data: every random initial model then has R
// tiny against h' Vp h, and each must still give a finite log-likelihood.
TEST(SingleMode, DataOfSmallScaleAreEstimatedWithoutRetries) {
    TempDir dir;
    // Every value of the example data is multiplied by 1e-8 into small.txt inside dir.
    write_scaled(KIVO_EXAMPLES "/example.txt", dir / "small.txt", 1e-8);
    RunResult r = run_program(dir, "-d 2,3 -n 3 -l 300 -L 2 small.txt");
    ASSERT_EQ(r.status, 0) << r.err;
    // No "Retrying" text means every run was accepted on its first attempt.
    EXPECT_EQ(r.err.find("Retrying"), std::string::npos) << r.err;
    for (const char* d : {"D002", "D003"}) {
        std::string b = read_text(dir / (std::string("result.") + d + ".S001.B.dat"));
        std::vector<std::string> fields;
        std::istringstream in(b);
        // The B line splits on tabs into seven fields; fields 2 and 3 are the two decimal numbers,
        // which must be finite.
        for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
        ASSERT_EQ(fields.size(), 7u) << b;
        EXPECT_TRUE(std::isfinite(strtod(fields[2].c_str(), nullptr))) << b;
        EXPECT_TRUE(std::isfinite(strtod(fields[3].c_str(), nullptr))) << b;
    }
}
