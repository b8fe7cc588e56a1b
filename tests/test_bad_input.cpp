// Bad inputs, bad command lines and failing writes, run against the built
// program: each ends within seconds with its message and exit status, and a
// write that fails is never reported as success.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "program_runner.h"

using kivo_test::read_text;
using kivo_test::TempDir;

namespace {

const std::string DATA = KIVO_TEST_DATA "/modes_small.txt";  // 6 objects, 8 time points
// short, deterministic estimation settings
const std::string FAST = "-n 1 -l 20 -d 1 ";

struct Outcome {
    int status;
    std::string err;
};

// Runs the program in dir under a time limit (a hang ends as status 124) and,
// when memory_kb is not 0, a limit of its address space (ulimit -v); redirect
// may replace its standard input.
Outcome run(const TempDir& dir, const std::string& args, long memory_kb = 0,
            const std::string& redirect = "") {
    std::string err = dir / "stderr.txt";
    std::string limit = memory_kb ? "ulimit -v " + std::to_string(memory_kb) + " && " : "";
    std::string cmd = "cd '" + dir.path.string() + "' && " + limit +
                      "timeout 30 '" KIVOSSM_EXE "' " + args + " 2> '" + err +
                      "' > /dev/null < /dev/null " + redirect;
    int raw = std::system(cmd.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_text(err)};
}

// The files a run left in dir, its captured standard error aside.
std::vector<std::string> files_left(const TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& f : std::filesystem::directory_iterator(dir.path))
        if (f.path().filename() != "stderr.txt") names.push_back(f.path().filename());
    return names;
}

void write_file(const std::string& name, const std::string& text) {
    FILE* fp = fopen(name.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    fwrite(text.data(), 1, text.size(), fp);
    fclose(fp);
}

// Fixture files that the cases name by their file names.
void write_fixtures(const TempDir& dir) {
    write_file(dir / "truncated.txt", "@time\t1\t2\t3\n@replicate\t1\t1\t1\ng1\t0.5\t1");
    write_file(dir / "binary.bin", std::string("\x7f" "ELF\x02\x01\x01\0\0\t\xff\xfe\t\x80\n", 16) +
                                       std::string("\0\0\t\x01\x02\n", 6));
    write_file(dir / "empty.txt", "");
    write_file(dir / "huge_time.txt", "@time\t1\t2147483647\ng1\t1\t2\ng2\t3\t4\n");
    write_file(dir / "nan_object.txt",
               "@time\t1\t2\t3\ng1\t1\t2\t4\ng2\tnan\tnan\tnan\ng3\t0\t1\t3\n");
    write_file(dir / "inf_value.txt", "@time\t1\t2\t3\ng1\t1\t2\t4\ng2\t1\tinf\t2\ng3\t0\t1\t3\n");
    std::string model =
        "SSM_p_k\t1\t2\n2\t1\n\nSSM::exp\t1\t1\n0\n\nSSM::var\t1\t1\n1\n\nSSM::H\t2\t1\n0.5\n"
        "HVALUE\n\nSSM::R\t2\t1\n1\n1\n\nSSM::F\t1\t1\n0.8\n\nSSM::Q\t1\t1\n1\n\n";
    auto with_h = [&](const std::string& h) {
        return model.replace(model.find("HVALUE"), 6, h);
    };
    std::string base = model;
    write_file(dir / "model_p2.txt", with_h("1.5"));
    // a model that fits DATA
    write_file(dir / "model_p6.txt",
               "SSM_p_k\t1\t2\n6\t1\n\nSSM::exp\t1\t1\n0\n\nSSM::var\t1\t1\n1\n\nSSM::H\t6\t1\n"
               "1\n0.5\n-0.5\n1\n0.2\n-1\n\nSSM::R\t6\t1\n1\n1\n1\n1\n1\n1\n\nSSM::F\t1\t1\n0.8\n\n"
               "SSM::Q\t1\t1\n1\n\n");
    model = base;
    write_file(dir / "model_nan.txt", with_h("nan"));
    model = base;
    write_file(dir / "model_inf.txt", with_h("-inf"));
    write_file(dir / "model_truncated.txt", base.substr(0, base.find("SSM::R")));
    // the model of model_p2.txt with other R values
    auto with_r = [&](const std::string& r) {
        std::string text = base;
        text.replace(text.find("HVALUE"), 6, "1.5");
        return text.replace(text.find("1\n1\n\nSSM::F"), 4, r);
    };
    write_file(dir / "model_r0.txt", with_r("1\n0\n"));
    write_file(dir / "model_r_subnormal.txt", with_r("1e-310\n1\n"));
    write_file(dir / "model_huge.txt", "SSM_p_k\t1\t2\n2000000000\t2000000000\n\nSSM::exp\t1\t1\n");
    write_file(dir / "data_p2.txt", "@time\t1\t2\t3\ng1\t1\t2\t4\ng2\t3\t1\t2\n");
    // what spreadsheets and typing write in place of the tab-separated table
    write_file(dir / "decimal_comma.txt", "@time\t1\t2\t3\ng1\t1\t10,57\t2\ng2\t3\t1\t2\n");
    write_file(dir / "thousands.txt", "@time\t1\t2\n#\ng1\t1,234.5\t2\ng2\t3\t1\n");
    write_file(dir / "trailing_x.txt", "@time\t1\t2\t3\ng1\t1\t2\t0.822x\ng2\t3\t1\t2\n");
    write_file(dir / "time_1h.txt", "@time\t1h\t2h\ng1\t1\t2\n");
    write_file(dir / "replicate_names.txt", "@time\t1\t2\n@replicate\trep1\trep1\ng1\t1\t2\n");
    write_file(dir / "comma_separated.txt", "@time,1,2,3\ng1,1,2,4\ng2,3,1,2\n");
    const std::string six = read_text(DATA);
    std::string mistyped = six;
    mistyped.replace(mistyped.find("@replicate"), 10, "@rep");
    write_file(dir / "mistyped_replicate_key.txt", mistyped);
    write_file(dir / "bom.txt", "\xEF\xBB\xBF" + six);
    // values that cannot be estimated, and what is not a text table
    write_file(dir / "log_of_zero.txt", "@time\t1\t2\t3\ng1\t1\t2\t4\ng2\t1\t2\t-Inf\n");
    write_file(dir / "beyond_double.txt", "@time\t1\t2\t3\ng1\t1e400\t2\t4\ng2\t1\t2\t3\n");
    write_file(dir / "nul_value.txt",
               std::string("@time\t1\t2\t3\ng1\t1\t-0.") + '\0' + "655\t2\ng2\t3\t1\t2\n");
    const std::string table = "@time\t1\t2\t3\ng1\t1\t2\t4\ng2\t3\t1\t2\n";
    std::string utf16;  // little-endian, as spreadsheets save "Unicode Text"
    for (char c : table) utf16 += std::string(1, c) + '\0';
    write_file(dir / "utf16_bom.txt", "\xFF\xFE" + utf16);
    write_file(dir / "utf16.txt", utf16);
    // header forms and time rows that are not there
    write_file(dir / "whole_numbers.txt", "@time\t1.0\t2.\t1e0\t2.0\n@replicate\t1\t1\t2.\t2e0\n"
                                          "g1\t1\t2\t4\t3\ng2\t3\t1\t2\t2\n");
    write_file(dir / "time_1_5.txt", "@time\t1\t1.5\ng1\t1\t2\n");
    write_file(dir / "times_key.txt", "@times\t1\t2\t3\ng1\t1\t2\t4\ng2\t3\t1\t2\n");
    write_file(dir / "time_without_at.txt", "time\t1\t2\t3\ng1\t1\t2\t4\ng2\t3\t1\t2\n");
    write_file(dir / "blank_before_header.txt", "\n" + table);
    write_file(dir / "renamed_time_key.txt", "$primarykeygroupid\tday\n" + table);
    // empty last fields and blank lines
    write_file(dir / "empty_last_field.txt", "@time\t1\t2\t3\ng1\t1\t2\t\ng2\t3\t1\t2\n");
    write_file(dir / "tab_ended.txt", "@time\t1\t2\t3\t\ng1\t1\t2\t4\t\ng2\t3\t1\t2\t\n");
    write_file(dir / "blank_after_data.txt", table + "\n");
    // a stray time value: a thousand time points, three with data
    write_file(dir / "stray_time.txt", "@time\t1\t2\t1000\ng1\t1\t2\t4\ng2\t3\t1\t2\n");
    mkdir((dir / "folder").c_str(), 0755);
}

struct Case {
    const char* name;
    std::string args;
    int status;
    std::string message;  // must appear in what the program wrote to standard error
};

// The parser's two lines for an option value of the wrong form.
std::string not_an_integer(const std::string& key, const std::string& value) {
    return "ERROR: \"" + key +
           "\" takes an integer (an optional sign and digits, from -2147483648 to 2147483647).\n"
           "ERROR: Unknown argument specified: " +
           value + "\n";
}
std::string not_a_number(const std::string& key, const std::string& value) {
    return "ERROR: \"" + key +
           "\" takes a number, such as 0.5 or 1e-5 (\".\" is the decimal point).\n"
           "ERROR: Unknown argument specified: " +
           value + "\n";
}
std::string not_a_range_list(const std::string& value) {
    return "ERROR: \"-d\" takes a list of X, X-Y or X-Y:Z joined by commas (integers, Y >= X, "
           "Z >= 1).\nERROR: Unknown argument specified: " +
           value + "\n";
}

// The reader's messages for a data value that is not a finite number, for a
// header row with an unknown key and for input without its time row.
std::string not_finite(int line, int column, const std::string& field) {
    return "ERROR: Value that is not a finite number found at line " + std::to_string(line) +
           "\n     : data column " + std::to_string(column) + ": \"" + field +
           "\"\n     : values must be finite numbers, or nan for a missing value\n";
}
std::string unknown_key(int line, const std::string& key, const std::string& time_key = "time") {
    return "WARNING: Header row with an unknown key skipped at line " + std::to_string(line) +
           ": \"" + key + "\"\n       : the keys read are \"@" + time_key +
           "\" and \"@replicate\" (in any case)\n";
}
std::string no_time_row(const std::string& key, int line) {
    return "ERROR: No \"@" + key + "\" row found before the first data row at line " +
           std::to_string(line) + "\n     : the input must be a tab-separated table with a \"@" +
           key + "\" row above the data rows\n";
}

TEST(BadInput, EveryCaseEndsWithItsMessageAndStatus) {
    TempDir dir;
    write_fixtures(dir);
    const std::string nul_byte =
        "ERROR: NUL byte found at line 2\n     : the input must be a plain text file (UTF-8 or "
        "ASCII)\n";
    const std::string utf16 =
        "ERROR: The input is UTF-16 text (a spreadsheet's \"Unicode Text\")\n     : it must be "
        "saved as UTF-8 or plain text (tab-separated)\n";
    const std::string blank_after =
        "ERROR: Inconsistent number of columns: line 4\n     :   3 (previous) vs 0 (now).\n     : "
        "the line is empty; remove blank lines after the data rows\n";
    const std::string sparse_time =
        "WARNING: Only 3 of the 1000 time points have a data column\n       : time values are "
        "step numbers 1, 2, ..., T; renumber years or other calendar values\n";
    const std::string dim7 =
        "ERROR: State dimension 7 is out of range: it must be from 1 to the number of objects "
        "(6).\n";
    const Case cases[] = {
        // input data files
        {"missing input file", "no_such.txt", 1, "ERROR: Cannot open file: no_such.txt\n"},
        {"truncated input", "truncated.txt", 1,
         "ERROR: Inconsistent number of columns: line 3\n     :   3 (previous) vs 2 (now).\n"},
        {"binary input", "binary.bin", 1,
         "ERROR: NUL byte found at line 1\n     : the input must be a plain text file (UTF-8 or "
         "ASCII)\n"},
        {"empty input: no object", "empty.txt", 1,
         "ERROR: The input data hold no object (no data row).\n"},
        {"directory as input", "folder", 1, "ERROR: Read error in input data at line 1\n"},
        // root reads any file whatever its mode bits, so a file that cannot
        // be read is one whose reads fail: offset 0 of a process' memory
        {"unreadable input", "/proc/self/mem", 1, "ERROR: Read error in input data at line 1\n"},
        {"huge time value", "huge_time.txt", 1,
         "ERROR: Too many time points: 1 replicates x 2147483647 time points (at most 16777216 "
         "in all)\n"},
        {"object missing everywhere", FAST + "nan_object.txt", 1,
         "ERROR: The object of data row 2 has no variance over the data columns"},
        {"infinity in the data", FAST + "inf_value.txt", 1, not_finite(3, 2, "inf")},
        {"infinity in the data, thread mode", FAST + "--threads 2 inf_value.txt", 1,
         not_finite(3, 2, "inf")},
        {"infinity in the data, grid-engine mode", FAST + "--sge -L 2 inf_value.txt", 1,
         not_finite(3, 2, "inf")},
        {"infinity in the data, model-file mode", "--ssm model_p2.txt inf_value.txt", 1,
         not_finite(3, 2, "inf")},
        {"log of zero, model-file mode", "--ssm model_p2.txt log_of_zero.txt", 1,
         not_finite(3, 3, "-Inf")},
        {"number beyond the double range", FAST + "--threads 2 beyond_double.txt", 1,
         not_finite(2, 1, "1e400")},
        {"NUL byte in a value", FAST + "nul_value.txt", 1, nul_byte},
        {"NUL byte in a value, model-file mode", "--ssm model_p2.txt nul_value.txt", 1,
         nul_byte},
        {"UTF-16 with byte-order mark", FAST + "utf16_bom.txt", 1, utf16},
        {"UTF-16 without byte-order mark, model-file mode", "--ssm model_p2.txt utf16.txt", 1,
         utf16},
        {"header fields 1.0, 2., 1e0", FAST + "whole_numbers.txt", 0,
         " observed samples = 4\n objects = 2\n time points = 2\n replicates = 2\n"},
        {"time point 1.5", "time_1_5.txt", 1,
         "ERROR: Header field is not an integer at line 1\n     : row \"@time\", column 2: "
         "\"1.5\"\n"},
        {"time row key mistyped", FAST + "times_key.txt", 1,
         unknown_key(1, "@times") + no_time_row("time", 2)},
        {"time row key mistyped, model-file mode", "--ssm model_p2.txt times_key.txt", 1,
         no_time_row("time", 2)},
        {"time row without its @", FAST + "--threads 2 time_without_at.txt", 1,
         no_time_row("time", 1)},
        {"time row under a renamed key", "--ssm model_p2.txt renamed_time_key.txt", 1,
         unknown_key(2, "@time", "day") + no_time_row("day", 3)},
        {"blank line before the header", FAST + "--sge -L 2 blank_before_header.txt", 1,
         "ERROR: No \"@time\" row found before the first data row at line 1\n     : the line is "
         "empty; remove blank lines before the header rows\n"},
        {"empty last field", FAST + "empty_last_field.txt", 0,
         " observed samples = 3\n objects = 2\n"},
        {"empty last field, model-file mode", "--ssm model_p2.txt empty_last_field.txt", 0,
         " observed samples = 3\n objects = 2\n"},
        {"every line ending in a tab", FAST + "tab_ended.txt", 0,
         " observed samples = 3\n objects = 2\n"},
        {"blank line after the data rows", FAST + "blank_after_data.txt", 1, blank_after},
        {"blank line after the data rows, model-file mode",
         "--ssm model_p2.txt blank_after_data.txt", 1, blank_after},
        {"stray time value", FAST + "--state off stray_time.txt", 0,
         "------------------------\n" + sparse_time},
        {"stray time value, model-file mode", "--ssm model_p2.txt stray_time.txt", 0,
         "------------------------\n" + sparse_time},
        {"decimal comma", "decimal_comma.txt", 1,
         "ERROR: Unrecognizable character found at line 2\n     : data column 2: \"10,57\"\n"},
        {"thousands separator", "thousands.txt", 1,
         "ERROR: Unrecognizable character found at line 3\n     : data column 1: \"1,234.5\"\n"},
        {"letter after a value", "trailing_x.txt", 1,
         "ERROR: Unrecognizable character found at line 2\n     : data column 3: \"0.822x\"\n"},
        {"time point with a unit", "time_1h.txt", 1,
         "ERROR: Header field is not an integer at line 1\n     : row \"@time\", column 1: "
         "\"1h\"\n"},
        {"replicate names", "replicate_names.txt", 1,
         "ERROR: Header field is not an integer at line 2\n     : row \"@replicate\", column 1: "
         "\"rep1\"\n"},
        {"comma-separated file", "comma_separated.txt", 1,
         unknown_key(1, "@time,1,2,3") + no_time_row("time", 2)},
        {"mistyped replicate row key: warned", FAST + "--threads 2 mistyped_replicate_key.txt", 0,
         unknown_key(3, "@rep")},
        {"mistyped replicate row key: columns replaced", FAST + "mistyped_replicate_key.txt", 0,
         "WARNING: 8 data column(s) replaced by a later column of the same replicate and time "
         "point.\n       : First: column 1 by column 9 (replicate 1, time point 1).\n"
         "       : No \"@replicate\" row was read, so all columns are replicate 1.\n"},
        {"byte-order mark", FAST + "bom.txt", 0, " observed samples = 16\n objects = 6\n"},
        // model files
        {"missing model file", "--ssm no_model.txt " + DATA, 1,
         "ERROR: Cannot open file: no_model.txt\n"},
        {"directory as model file", "--ssm folder data_p2.txt", 1,
         "ERROR: Failed to read the SSM parameters.\n"},
        {"unreadable model file", "--ssm /proc/self/mem data_p2.txt", 1,
         "ERROR: Failed to read the SSM parameters.\n"},
        {"truncated model file", "--ssm model_truncated.txt data_p2.txt", 1,
         "ERROR: Failed to read the SSM parameters.\n"},
        {"model declaring huge sizes", "--ssm model_huge.txt data_p2.txt", 1,
         "ERROR: Failed to read the SSM parameters.\n"},
        {"NaN in the model", "--ssm model_nan.txt data_p2.txt", 1,
         "ERROR: The SSM parameters hold a value that is not a finite number: SSM::H row 2 "
         "column 1\n"},
        {"infinity in the model", "--ssm model_inf.txt data_p2.txt", 1,
         "ERROR: The SSM parameters hold a value that is not a finite number: SSM::H row 2 "
         "column 1\n"},
        {"zero noise variance in the model", "--ssm model_r0.txt data_p2.txt", 1,
         "ERROR: The SSM parameters hold an observation noise variance that is not a positive "
         "normal number: SSM::R row 2 (R = 0): the model cannot be applied.\n"},
        {"subnormal noise variance in the model", "--ssm model_r_subnormal.txt data_p2.txt", 1,
         "ERROR: The SSM parameters hold an observation noise variance that is not a positive "
         "normal number: SSM::R row 1 (R = 1e-310): the model cannot be applied.\n"},
        {"model with the wrong object count", "--ssm model_p2.txt " + DATA, 1,
         "ERROR: Number of objects inconsistent.\n     :  input data: 6  vs  input SSM: 2\n"},
        // output places
        {"prefix in a missing folder", FAST + "--state off -o no_dir/run " + DATA, 1,
         "ERROR: Cannot write output files into the folder no_dir: No such file or directory\n"},
        {"model-file mode, prefix in a missing folder",
         "--ssm model_p6.txt -o no_dir/run " + DATA, 1,
         "ERROR: Cannot write output files into the folder no_dir: No such file or directory\n"},
        {"prefix in a folder that takes no files", FAST + "--state off -o /proc/run " + DATA, 1,
         "ERROR: Failed to open file: /proc/run.D001.S001.A.dat\n"},
        {"log file in a missing folder", "-L 1 -o no_dir/run " + DATA, 1,
         "ERROR: Cannot open log file: no_dir/run.log.000000\n"},
        // options out of range
        {"huge dimension list", "-d 1-100000000 " + DATA, 1, dim7},
        {"loop limit 0", "-l 0 " + DATA, 1,
         "ERROR: Loop limit of the EM algorithm must be 1 or more: -l 0\n"},
        {"-g above 1", "-g 2 " + DATA, 1, "ERROR: Value for -g option neends to be from 0 to 1.\n"},
        {"-g not a number", "-g nan " + DATA, 1,
         "ERROR: Value for -g option neends to be from 0 to 1.\n"},
        // written to the task's log file and, being fatal, to standard error
        {"grid-engine task with its log file", "--sge -d 7 " + DATA, 1, dim7},
        {"grid-engine id above the total", "--sge -L 2 -i 3 -d 1,2 " + DATA, 0,
         "WARNING: ID exceeded the total sets.\n       : Going to quit.\n"},
        {"unknown option", "--no-such-option 3 " + DATA, 1,
         "ERROR: Unknown argument specified: --no-such-option\n"},
        {"bad on/off word", "--state maybe " + DATA, 1,
         "ERROR: Arugment parsing failed.\nERROR: Unknown argument specified: maybe\n"},
        {"option without its value", DATA + " -o", 1,
         "ERROR: \"-o\" takes its argument.\nERROR: Unknown argument specified: -o\n"},
        // option values that are not numbers of their option's kind: one of
        // each message here, every form in the parser's own tests
        {"-n 2.5", "-n 2.5 " + DATA, 1, not_an_integer("-n", "2.5")},
        {"-c 1,5", "-c 1,5 " + DATA, 1, not_a_number("-c", "1,5")},
        {"-d 4-2", "-d 4-2 " + DATA, 1, not_a_range_list("4-2")},
        {"help", "-h", 0, "  -h            Show this help.\n"},
    };
    for (const Case& c : cases) {
        Outcome r = run(dir, c.args);
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << "\n" << r.err;
    }
    Outcome bom_stdin = run(dir, FAST, 0, "< bom.txt");
    EXPECT_EQ(bom_stdin.status, 0) << bom_stdin.err;
    EXPECT_NE(bom_stdin.err.find(" observed samples = 16\n objects = 6\n"), std::string::npos)
        << bom_stdin.err;
}

// Run and set counts below 1, a grid-engine job ID below 1 and set labels of
// the single mode beyond an int are refused before the data are read or a log
// file is opened (one case of each message here; every mode and value in the
// option checks' own tests).
TEST(BadInput, CountsOutOfRangeAreRefusedBeforeAnyWork) {
    const struct {
        std::string args;
        std::string message;
    } counts[] = {
        {"-n 0", "ERROR: Number of EM runs per set (-n) must be 1 or more: 0\n"},
        {"--threads 2 -s 0", "ERROR: Number of sets (-s) must be 1 or more: 0\n"},
        {"--sge -i 0", "ERROR: The job ID (-i) must be 1 or more in the grid-engine mode: 0\n"},
        {"-i 2147483647 -s 2",
         "ERROR: Set labels from -i to -i + -s - 1 must not exceed 2147483647: -i 2147483647 "
         "-s 2\n"},
    };
    for (const auto& c : counts) {
        TempDir dir;
        Outcome r = run(dir, c.args + " " + DATA);
        EXPECT_EQ(r.status, 1) << c.args << "\n" << r.err;
        EXPECT_EQ(r.err, c.message) << c.args;
        EXPECT_EQ(files_left(dir), std::vector<std::string>{}) << c.args;  // no log file
    }

    TempDir dir;
    // the model-file mode uses neither count
    ASSERT_EQ(run(dir, FAST + "--state off -o run " + DATA).status, 0);
    Outcome r = run(dir, "--ssm run.D001.S001.A.dat -n 0 -s 0 " + DATA);
    EXPECT_EQ(r.status, 0) << r.err;
}

// Counts of sets and tasks beyond an int, and per-set tables beyond the
// memory, end with a message and status 1 before the estimation, never with
// an abort.
struct LimitCase {
    std::string args;
    long memory_kb;
    std::string message;
};

void expect_thread_mode_refuses(const LimitCase& c) {
    TempDir dir;
    Outcome r = run(dir, "--threads 2 -l 3 " + c.args + " " + DATA, c.memory_kb);
    EXPECT_EQ(r.status, 1) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
}

TEST(BadInput, ThreadModeRefusesCountsItCannotHold) {
    for (const LimitCase& c : {
             LimitCase{"-n 1 -s 2147483647", 0,
                       "ERROR: Too many tasks: 1 runs x 2147483647 sets x 1 dimensions.\n"},
             LimitCase{"-s 2147483647", 0,
                       "ERROR: Too many tasks: 100 runs x 2147483647 sets x 1 dimensions.\n"},
         })
        expect_thread_mode_refuses(c);
}

TEST(BadInput, ThreadModeRefusesTablesBeyondTheMemory) {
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

// A setting that passes every up-front check but leaves no initial model a
// finite log-likelihood: the unlimited retry gives up after 1000 failed
// attempts in a row, in every mode, under the one message.
TEST(BadInput, UnlimitedRetryGivesUpAfterThousandFailuresInARow) {
    const std::string give_up =
        "ERROR: No initial model gave a finite log-likelihood (with --abs-converge off: a finite "
        "one that never decreased) in 1000 attempts in a row. Check the data and the "
        "initial-model settings (--SD, --mu, --H-mean, --F-min, --F-max, --ridge).\n";
    const std::string hopeless[] = {"--SD 1e200", "--F-min 1e300 --F-max 1e301"};
    const char* modes[] = {"", "--threads 2", "--sge -L 2 -i 1"};
    for (const std::string& setting : hopeless) {
        for (const char* mode : modes) {
            TempDir dir;
            Outcome r = run(dir, setting + " -n 2 -l 3 -d 2 " + mode + " " + DATA);
            SCOPED_TRACE(setting + " " + mode);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(kivo_test::count_occurrences(r.err, give_up), 1u);
            EXPECT_NE(r.err.find("Estimation failed.  Retrying (999)...\n"), std::string::npos);
            EXPECT_EQ(r.err.find("Retrying (1000)"), std::string::npos);
            EXPECT_EQ(r.err.find("Retry count exceeded"), std::string::npos);
        }
    }
}

// A finite --retry keeps its own rule: it goes past 1000 failures and
// accepts the attempt after its limit, whose NaN fails the set: status 1.
TEST(BadInput, FiniteRetryIsNotCutByTheGuard) {
    for (const char* mode : {"", "--threads 2"}) {
        TempDir dir;
        Outcome r =
            run(dir, std::string("--SD 1e200 --retry 1200 -n 1 -l 2 -d 2 ") + mode + " " + DATA);
        SCOPED_TRACE(mode);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err.find("ERROR: "), std::string::npos);
        EXPECT_NE(r.err.find("Estimation failed.  Retrying (1200)...\nWARNING: Retry count "
                             "exceeded the limitation.\n"),
                  std::string::npos);
        EXPECT_NE(r.err.find("Estimation failed for this set.\n"), std::string::npos);
    }
}

// Each output file of a run, made a link to /dev/full in turn: the full disk
// is reported naming that file, with status 1. (A set's B file replaces a
// link under its name instead of writing through it; test_output_file makes
// its writes fail.)
TEST(WriteFailure, FullDiskOnAnyOutputFileIsAnError) {
    struct Case {
        const char* name;
        std::string args;
        std::string file;
    } cases[] = {
        {"combined state file", "", "run.D001.S001.K.dat"},
        {"result file A", "", "run.D001.S001.A.dat"},
        {"per-array file", "--each on", "run.D001.S001.H.dat"},
        {"per-quantity state file", "--each on", "run.D001.S001.Xs.1.dat"},
        {"per-quantity projection Yp", "--each on", "run.D001.S001.Yp.1.dat"},
        {"per-quantity projection Yf", "--each on", "run.D001.S001.Yf.2.dat"},
        {"per-quantity projection Ys", "--each on", "run.D001.S001.Ys.1.dat"},
        {"observations file", "--each on", "run.Y.1.dat"},
        {"grid-engine log file", "--sge -i 1", "run.log.000001"},
        {"log file per rank", "-L 1", "run.log.000000"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        ASSERT_EQ(symlink("/dev/full", (dir / c.file).c_str()), 0) << c.name;
        Outcome r = run(dir, FAST + "-o run " + c.args + " " + DATA);
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
        EXPECT_NE(r.err.find("ERROR: Failed to write file: " + c.file + "\n"), std::string::npos)
            << c.name << "\n" << r.err;
    }
}

// A run, and the help text, that could not be written to standard error.
TEST(WriteFailure, FullStandardErrorEndsWithStatusOne) {
    for (const std::string& args : {FAST + DATA, std::string("-h")}) {
        TempDir dir;
        Outcome ok = run(dir, args);
        ASSERT_EQ(ok.status, 0) << ok.err;
        std::string cmd = "cd '" + dir.path.string() + "' && '" KIVOSSM_EXE "' " + args +
                          " 2> /dev/full > /dev/null < /dev/null";
        int raw = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(raw));
        EXPECT_EQ(WEXITSTATUS(raw), 1) << args;
    }
}

}  // namespace
