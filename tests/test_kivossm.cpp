// End-to-end tests of the start-up of the built program: help and
// command-line errors (status, no banner), the banner and where the log
// stream sends it, reading and mean-shifting the data, the reader's messages
// ending a run, output names that cannot be written, and the floating-point
// mode of later threads.
#include <gtest/gtest.h>
#include <omp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "args.h"
#include "program_runner.h"
#include "temp_dir.h"
#include "util.h"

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
    kivo_test::TempDir temp;
    std::string dir = temp.path.string(), out, err;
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

// The "# Y" blocks of a K file: the observations as the program used them.
std::string observed_blocks(const std::string& k_file) {
    std::string blocks;
    bool in_block = false;
    for (size_t at = 0, next; at < k_file.size(); at = next) {
        next = k_file.find('\n', at);
        next = next == std::string::npos ? k_file.size() : next + 1;
        std::string line = k_file.substr(at, next - at);
        if (line == "# Y\n") in_block = true;
        if (line == "\n") in_block = false;
        if (in_block) blocks += line;
    }
    return blocks;
}

// The model-file mode writes the data it was given as the "# Y" blocks of
// its K file, so each case's centring is compared with one computed here.
TEST_F(DriverTest, ReadsTheNamedFileOrStandardInputAndShiftsWhenAsked) {
    // objects by data columns (replicate 1: times 1, 2; replicate 2: times 1, 2);
    // the replicates' means differ, so the two centrings differ
    const std::vector<std::vector<double>> raw = {{1, 3, 6, 10}, {2, 4, 0, 2}};
    auto centred = [&](const std::vector<std::vector<int>>& groups) {
        std::vector<std::vector<double>> out = raw;
        for (auto& row : out)
            for (const auto& group : groups) {
                double mean = 0;
                for (int c : group) mean += row[c] / group.size();
                for (int c : group) row[c] -= mean;
            }
        return out;
    };
    const auto per_replicate = centred({{0, 1}, {2, 3}});
    const auto over_all = centred({{0, 1, 2, 3}});
    auto y_blocks = [](const std::vector<std::vector<double>>& values) {
        std::string text;
        char line[128];
        for (int r = 0; r < 2; r++) {
            text += "# Y\n";
            for (int t = 0; t < 2; t++) {
                snprintf(line, sizeof line, "%d\t%.15f\t%.15f\n", t + 1, values[0][2 * r + t],
                         values[1][2 * r + t]);
                text += line;
            }
        }
        return text;
    };
    FILE* fp = fopen((dir + "/data.txt").c_str(), "w");
    ASSERT_NE(fp, nullptr);
    fputs("@time\t1\t2\t1\t2\n@replicate\t1\t1\t2\t2\n", fp);
    for (int i = 0; i < 2; i++)
        fprintf(fp, "g%d\t%g\t%g\t%g\t%g\n", i + 1, raw[i][0], raw[i][1], raw[i][2], raw[i][3]);
    fclose(fp);
    fp = fopen((dir + "/model.txt").c_str(), "w");
    ASSERT_NE(fp, nullptr);
    fputs("SSM_p_k\t1\t2\n2\t1\n\nSSM::exp\t1\t1\n0\n\nSSM::var\t1\t1\n1\n\nSSM::H\t2\t1\n1\n"
          "0.5\n\nSSM::R\t2\t1\n1\n1\n\nSSM::F\t1\t1\n0.5\n\nSSM::Q\t1\t1\n1\n\n",
          fp);
    fclose(fp);
    const std::string shift = "Applying mean shift for the input data set.\n";
    struct Case {
        std::string args;
        std::string reading;
        const std::vector<std::vector<double>>* values;
    } cases[] = {
        {"data.txt", "Reading input data file: data.txt\n", &per_replicate},
        {"--shift 0 data.txt", "Reading input data file: data.txt\n", &raw},
        {"--shift -1 data.txt", "Reading input data file: data.txt\n", &raw},
        {"--shift 2 data.txt", "Reading input data file: data.txt\n", &over_all},
        {"--shift 7", "Reading input data from the standard input.\n", &over_all},
        {"--shift 0", "Reading input data from the standard input.\n", &raw},
    };
    const std::string k_file = dir + "/result.D001.S001.K.dat";
    for (const Case& c : cases) {
        std::remove(k_file.c_str());
        EXPECT_EQ(run("-L 2 --ssm model.txt " + c.args, "data.txt"), 0) << c.args << "\n" << err;
        size_t read_at = err.find(c.reading);
        size_t shift_at = err.find(shift);
        EXPECT_TRUE(starts_with(err, kBanner)) << c.args;
        EXPECT_NE(read_at, std::string::npos) << c.args;
        if (c.values != &raw)
            EXPECT_TRUE(shift_at != std::string::npos && shift_at > read_at) << c.args;
        else
            EXPECT_EQ(shift_at, std::string::npos) << c.args;
        EXPECT_EQ(observed_blocks(read_text(k_file)), y_blocks(*c.values)) << c.args;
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

// The data file is read before the mode is chosen: one case of each of the
// reader's messages, end to end in the single mode, shows that it ends the
// run with its status (every form of each is in the reader's own tests).
TEST(DataFile, EachReaderMessageEndsTheRunWithItsStatus) {
    using kivo_test::write_file;
    kivo_test::TempDir dir;
    const std::string table = "@time\t1\t2\t3\ng1\t1\t2\t4\ng2\t3\t1\t2\n";
    std::string utf16;  // little-endian, as spreadsheets save "Unicode Text"
    for (char c : table) utf16 += std::string(1, c) + '\0';
    const std::string six = kivo_test::read_text(KIVO_TEST_DATA "/modes_small.txt");
    std::string mistyped = six;
    mistyped.replace(mistyped.find("@replicate"), 10, "@rep");
    write_file(dir / "truncated.txt", "@time\t1\t2\t3\n@replicate\t1\t1\t1\ng1\t0.5\t1");
    write_file(dir / "binary.bin", std::string("\x7f" "ELF\x02\x01\x01\0\0\t\xff\xfe\t\x80\n", 16) +
                                       std::string("\0\0\t\x01\x02\n", 6));
    write_file(dir / "huge_time.txt", "@time\t1\t2147483647\ng1\t1\t2\ng2\t3\t4\n");
    write_file(dir / "inf_value.txt", "@time\t1\t2\t3\ng1\t1\t2\t4\ng2\t1\tinf\t2\ng3\t0\t1\t3\n");
    write_file(dir / "utf16_bom.txt", "\xFF\xFE" + utf16);
    write_file(dir / "time_1_5.txt", "@time\t1\t1.5\ng1\t1\t2\n");
    write_file(dir / "times_key.txt", "@times\t1\t2\t3\ng1\t1\t2\t4\ng2\t3\t1\t2\n");
    write_file(dir / "decimal_comma.txt", "@time\t1\t2\t3\ng1\t1\t10,57\t2\ng2\t3\t1\t2\n");
    write_file(dir / "mistyped_replicate_key.txt", mistyped);
    write_file(dir / "stray_time.txt", "@time\t1\t2\t1000\ng1\t1\t2\t4\ng2\t3\t1\t2\n");
    write_file(dir / "bom.txt", "\xEF\xBB\xBF" + six);
    write_file(dir / "empty.txt", "");
    // gzip -n of "@time\t1\t2\ng\t1\t2\n"
    write_file(dir / "table.txt.gz",
               std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x73\x28\xc9\xcc\x4d\xe5\x34"
                           "\xe4\x34\xe2\x4a\x07\x93\x00\x10\xfd\x05\xf4\x10\x00\x00\x00",
                           32));
    mkdir((dir / "folder").c_str(), 0755);
    const std::string fast = "-n 1 -l 20 -d 1 ";
    struct Case {
        const char* name;
        std::string args;
        int status;
        std::string message;  // must appear in what the program wrote to standard error
    } cases[] = {
        {"missing input file", "no_such.txt", 1, "ERROR: Cannot open file: no_such.txt\n"},
        {"directory as input", "folder", 1,
         "ERROR: Read error in input data at line 1\n     : Is a directory\n"},
        {"empty input", "< empty.txt", 1, " time points = 0\n replicates = 0\n"},
        {"gzip-compressed input", "table.txt.gz", 1,
         "ERROR: The input is a compressed file (gzip), not text\n     : decompress it first, "
         "or save the table as tab-separated text\n"},
        {"truncated input", "truncated.txt", 1,
         "ERROR: Inconsistent number of columns: line 3\n     :   3 (previous) vs 2 (now).\n"},
        {"binary input", "binary.bin", 1,
         "ERROR: The input is a compressed or binary file, not text: NUL byte found at line 1\n"
         "     : the input must be a plain text file (UTF-8 or ASCII); decompress a compressed "
         "one first\n"},
        {"huge time value", "huge_time.txt", 1,
         "ERROR: Too many time points: 1 replicates x 2147483647 time points (at most 16777216 "
         "in all)\n"},
        {"infinity in the data", fast + "inf_value.txt", 1,
         "ERROR: Value that is not a finite number found at line 3\n     : data column 2: "
         "\"inf\"\n     : values must be finite numbers, or nan for a missing value\n"},
        {"UTF-16 with byte-order mark", fast + "utf16_bom.txt", 1,
         "ERROR: The input is UTF-16 text (a spreadsheet's \"Unicode Text\")\n     : it must be "
         "saved as UTF-8 or plain text (tab-separated)\n"},
        {"time point 1.5", "time_1_5.txt", 1,
         "ERROR: Header field is not an integer at line 1\n     : row \"@time\", column 2: "
         "\"1.5\"\n"},
        {"time row key mistyped", fast + "times_key.txt", 1,
         "WARNING: Header row with an unknown key skipped at line 1: \"@times\"\n       : the "
         "keys read are \"@time\" and \"@replicate\" (in any case)\nERROR: No \"@time\" row "
         "found before the first data row at line 2\n     : the input must be a tab-separated "
         "table with a \"@time\" row above the data rows\n"},
        {"decimal comma", "decimal_comma.txt", 1,
         "ERROR: Unrecognizable character found at line 2\n     : data column 2: \"10,57\"\n"},
        {"mistyped replicate row key: columns replaced", fast + "mistyped_replicate_key.txt", 0,
         "WARNING: 8 data column(s) replaced by a later column of the same replicate and time "
         "point.\n       : First: column 1 by column 9 (replicate 1, time point 1).\n"
         "       : No \"@replicate\" row was read, so all columns are replicate 1.\n"},
        {"stray time value", fast + "--state off stray_time.txt", 0,
         "------------------------\nWARNING: Only 3 of the 1000 time points have a data "
         "column\n       : time values are step numbers 1, 2, ..., T; renumber years or other "
         "calendar values\n"},
        {"byte-order mark", fast + "bom.txt", 0, " observed samples = 16\n objects = 6\n"},
        {"byte-order mark on the standard input", fast + "< bom.txt", 0,
         " observed samples = 16\n objects = 6\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // a redirection in the arguments replaces the standard input
        size_t at = c.args.find("< ");
        kivo_test::RunResult r =
            at == std::string::npos
                ? kivo_test::run_bounded(dir, c.args)
                : kivo_test::run_bounded(dir, c.args.substr(0, at), 0, c.args.substr(at));
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// A space in place of a comma in -d makes its second number a file name
// beside the data file: refused before anything is read or written.
TEST(DataFile, SecondFileNameIsRefusedBeforeAnythingIsWritten) {
    kivo_test::TempDir dir;
    kivo_test::write_file(dir / "data.txt", "@time\t1\t2\t3\ng1\t1\t2\t4\ng2\t3\t1\t2\n");
    kivo_test::RunResult r = kivo_test::run_program(dir, "-d 1 3 data.txt");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "ERROR: More than one input file given: \"3\" and \"data.txt\"\n     : one input "
              "file is read; an argument that is neither an option nor its value is taken as a "
              "file name\n     : (join a list of dimensions with commas, as in -d 1,3)\n");
    EXPECT_EQ(kivo_test::files_left(dir), std::vector<std::string>{"data.txt"});
}

// Replicate 1 of the example, every value plus 10 (so that the mean shift
// matters), with a copy of time point 1's column placed first when
// with_copy: the copy is replaced by the later column of its time point.
std::string example_replicate_one(bool with_copy) {
    std::istringstream in(kivo_test::read_text(KIVO_EXAMPLES "/example.txt"));
    std::string line, text;
    while (std::getline(in, line)) {
        if (line[0] == '#') continue;
        std::istringstream fields(line);
        std::string key, field;
        std::getline(fields, key, '\t');
        std::vector<std::string> row;
        for (int c = 0; c < 15 && std::getline(fields, field, '\t'); c++) {
            char value[64];
            snprintf(value, sizeof value, "%.6f", strtod(field.c_str(), nullptr) + 10);
            row.push_back(key[0] == '@' ? field : value);
        }
        if (with_copy) row.insert(row.begin(), row[0]);
        text += key;
        for (const std::string& f : row) text += "\t" + f;
        text += "\n";
    }
    return text;
}

// A replaced column leaves no trace: the run's files are those of the same
// data without the column, in the single and the thread mode.
TEST(DataFile, ReplacedColumnLeavesNoTraceInTheResults) {
    kivo_test::TempDir dir;
    kivo_test::write_file(dir / "with_copy.txt", example_replicate_one(true));
    kivo_test::write_file(dir / "without.txt", example_replicate_one(false));
    const std::string warning =
        "WARNING: 1 data column(s) replaced by a later column of the same replicate and time "
        "point.\n       : First: column 1 by column 2 (replicate 1, time point 1).\n";
    for (const std::string mode : {"", "--threads 2 "}) {
        SCOPED_TRACE(mode);
        const std::string args = "-d 2 -n 2 -l 50 " + mode;
        kivo_test::RunResult with = kivo_test::run_program(dir, args + "-o w with_copy.txt");
        ASSERT_EQ(with.status, 0) << with.err;
        EXPECT_NE(with.err.find(warning + "Applying mean shift"), std::string::npos) << with.err;
        EXPECT_NE(with.err.find(" observed samples = 15\n"), std::string::npos) << with.err;
        ASSERT_EQ(kivo_test::run_program(dir, args + "-o n without.txt").status, 0);
        for (const char* tag : {"A", "B", "K"}) {
            std::string name = std::string(".D002.S001.") + tag + ".dat";
            std::string expected = kivo_test::read_text(dir / ("n" + name));
            ASSERT_FALSE(expected.empty()) << name;
            EXPECT_EQ(kivo_test::read_text(dir / ("w" + name)), expected) << name;
        }
    }
}

// The start-up sets flush-to-zero and denormals-are-zero on the first thread
// only; the threads of a later parallel region must inherit them. Like the
// program before its start-up, the test process has started no OpenMP thread
// before this test.
TEST(FloatingPointMode, ThreadsStartedLaterInheritFlushToZero) {
    const unsigned ftz_daz = 0x8040;
    const int team = 4;
    if (omp_get_thread_limit() < team)
        GTEST_SKIP() << "the OpenMP thread limit (OMP_THREAD_LIMIT) allows "
                     << omp_get_thread_limit() << " thread(s), and this test needs " << team;
    _mm_setcsr(_mm_getcsr() & ~ftz_daz);  // both off, as when a process starts
    set_flush_to_zero();
    std::vector<unsigned> csr(team, 0);
    int started = 0;
    omp_set_dynamic(0);
#pragma omp parallel num_threads(team)
    {
        csr[omp_get_thread_num()] = _mm_getcsr();
#pragma omp single
        started = omp_get_num_threads();
    }
    ASSERT_EQ(started, team);
    for (int i = 0; i < team; i++) EXPECT_EQ(csr[i] & ftz_daz, ftz_daz) << "thread " << i;
}

// A named pipe, or a link to one, at a name that the run will write is
// refused at once, before any estimation, naming it, in every mode: writing
// it would wait for a reader that never comes. A character device stays
// allowed, and a pipe at a name that the run does not write is left alone.
TEST(OutputNames, NamedPipeIsRefusedBeforeAnyEstimation) {
    const std::string data = KIVO_TEST_DATA "/modes_small.txt";
    const std::string model = std::string(" --ssm " KIVO_EXAMPLES "/example_model.txt ");
    struct Case {
        const char* what;
        std::string options;
        std::string pipe;  // made a named pipe
        std::string link;  // made a link to the pipe, or to /dev/null without a pipe
        int status;
        std::string message;  // the last line of the log
    } cases[] = {
        {"the K file, single mode", "", "run.D001.S001.K.dat", "", 1,
         "ERROR: Cannot write the output file run.D001.S001.K.dat: it is a named pipe, not a "
         "plain file.\n"},
        {"the B file of the second set, thread mode", "--threads 2 -s 2", "run.D001.S002.B.dat",
         "", 1,
         "ERROR: Cannot write the output file run.D001.S002.B.dat: it is a named pipe, not a "
         "plain file.\n"},
        {"a set labelled from -i, single mode", "-i 5", "run.D001.S005.A.dat", "", 1,
         "ERROR: Cannot write the output file run.D001.S005.A.dat: it is a named pipe, not a "
         "plain file.\n"},
        {"the A file, grid-engine mode", "--sge -L 2 -s 2 -i 2", "run.D001.S001.A.dat", "", 1,
         "ERROR: Cannot write the output file run.D001.S001.A.dat: it is a named pipe, not a "
         "plain file.\n"},
        {"a separate state file through a link", "--each on", "fifo", "run.D001.S001.Xs.2.dat",
         1,
         "ERROR: Cannot write the output file run.D001.S001.Xs.2.dat: it is a link to a named "
         "pipe, not a plain file.\n"},
        {"an observations file", "--each on", "run.Y.1.dat", "", 1,
         "ERROR: Cannot write the output file run.Y.1.dat: it is a named pipe, not a plain "
         "file.\n"},
        {"the K file of the model-file mode", model, "run.D003.S001.K.dat", "", 1,
         "ERROR: Cannot write the output file run.D003.S001.K.dat: it is a named pipe, not a "
         "plain file.\n"},
        {"the K file with --state off", "--state off", "run.D001.S001.K.dat", "", 0, ""},
        {"a link to /dev/null", "", "", "run.D001.S001.K.dat", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kivo_test::TempDir dir;
        if (!c.pipe.empty()) {
            ASSERT_EQ(mkfifo((dir / c.pipe).c_str(), 0644), 0);
        }
        if (!c.link.empty()) {
            const char* target = c.pipe.empty() ? "/dev/null" : c.pipe.c_str();
            ASSERT_EQ(symlink(target, (dir / c.link).c_str()), 0);
        }
        std::string input = c.options == model ? KIVO_EXAMPLES "/example.txt" : data;
        kivo_test::RunResult r =
            kivo_test::run_bounded(dir, "-n 1 -l 20 -d 1 -o run " + c.options + " " + input);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) continue;
        ASSERT_GE(r.err.size(), c.message.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - c.message.size()), c.message);
        EXPECT_EQ(r.err.find("likelihood"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Calculating state variables"), std::string::npos) << r.err;
        EXPECT_EQ(kivo_test::files_left(dir).size(), 1u + !c.link.empty());
    }
}

// A link to /dev/stdout at the K name writes the K file into standard output
// when that is a pipe (which only the system can follow, through
// /proc/self/fd/1): the same bytes as a K file of its own, status 0.
TEST(OutputNames, LinkToStandardOutputThatIsAPipeIsWrittenThrough) {
    const std::string data = KIVO_TEST_DATA "/modes_small.txt";
    kivo_test::TempDir dir;
    ASSERT_EQ(symlink("/dev/stdout", (dir / "run.D001.S001.K.dat").c_str()), 0);
    std::string cmd = "cd '" + dir.path.string() + "' && ( timeout 30 '" KIVOSSM_EXE
                      "' -n 1 -l 20 -d 1 -o run " + data +
                      " 2> stderr.txt < /dev/null; echo $? > status.txt ) | cat > piped.txt";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(kivo_test::read_text(dir / "status.txt"), "0\n")
        << kivo_test::read_text(dir / "stderr.txt");
    kivo_test::RunResult plain = kivo_test::run_program(dir, "-n 1 -l 20 -d 1 -o own " + data);
    ASSERT_EQ(plain.status, 0) << plain.err;
    std::string own = kivo_test::read_text(dir / "own.D001.S001.K.dat");
    EXPECT_FALSE(own.empty());
    EXPECT_EQ(kivo_test::read_text(dir / "piped.txt"), own);
}

}  // namespace
