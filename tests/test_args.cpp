// Tests of the settings: defaults, every option key reaching its field,
// parse_args' checks and messages, the choice of the error/log stream and
// the help text byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "args.h"
#include "program_runner.h"
#include "temp_dir.h"
#include "util.h"

namespace {

// Owns the strings of one command line and an argv of writable pointers into them, as parse_args
// expects; it is only ever handled through a pointer, so argv keeps pointing at this object's own
// strings.
struct ArgList {
    std::vector<std::string> text;
    std::vector<char*> argv;
    explicit ArgList(std::vector<std::string> args) : text(std::move(args)) {
        // The program name is inserted before any pointer is taken, because inserting can move the
        // strings; each argument therefore starts at argv[1].
        text.insert(text.begin(), "kivossm");
        // &s[0] gives a writable char* that ends in the string's terminator, so even an empty
        // argument becomes a valid empty C string.
        for (std::string& s : text) argv.push_back(&s[0]);
        // A null entry ends argv, as in main's argv; argc does not count it.
        argv.push_back(nullptr);
    }
    // Counts the program name, so parse({}) passes argc 1.
    int argc() const { return static_cast<int>(text.size()); }
};

// Keeps the argument lists alive as long as the Args records that point into them.
std::vector<ArgList*> g_lists;

// Builds a fresh default record with Args_new and fills it from the arguments; the ArgList is kept
// for the rest of the process because fields such as input_file and ssm_file are compared as C
// strings after parsing.
Args* parse(std::vector<std::string> args) {
    ArgList* a = new ArgList(std::move(args));
    g_lists.push_back(a);
    Args* r = Args_new();
    // An earlier parse may have pointed the error stream at a log file or /dev/null, so each parse
    // starts from stderr and only its own options decide the stream.
    KIVO_ERR = stderr;
    // On a refused command line this call ends the process, which is why such cases run inside
    // EXPECT_EXIT.
    parse_args(a->argc(), a->argv.data(), r);
    return r;
}

// Rewinds first, so a stream just written, such as the help written by help_write, is read from
// its start; reads byte by byte to EOF and leaves the stream open.
std::string read_all(FILE* fp) {
    std::string s;
    rewind(fp);
    int c;
    while ((c = getc(fp)) != EOF) s.push_back(static_cast<char>(c));
    return s;
}

// "<missing>" marks a file that cannot be opened; the log tests use it to show that no log file
// was created.
std::string read_file_text(const std::string& name) {
    FILE* fp = fopen(name.c_str(), "r");
    if (!fp) return "<missing>";
    std::string s = read_all(fp);
    fclose(fp);
    return s;
}

// Each test gets its own temporary directory; temp is declared before dir, so it is constructed
// before dir copies its path.
class ArgsTest : public ::testing::Test {
protected:
    kivo_test::TempDir temp;
    std::string dir = temp.path.string();
    // Restores stderr after each test, so a log stream chosen by one test is not used by the next.
    void TearDown() override { KIVO_ERR = stderr; }
};

TEST_F(ArgsTest, DefaultsOfAllThreeRecords) {
    Args* a = parse({});
    EXPECT_EQ(a->id, 1);
    EXPECT_EQ(a->seed, 38);
    // ASSERT rather than EXPECT, because dims[0] is read on the next line.
    ASSERT_EQ(a->n_dims, 1);
    EXPECT_EQ(a->dims[0], 4);
    EXPECT_EQ(a->sets, 1);
    EXPECT_EQ(a->em_iterations, 100);
    EXPECT_STREQ(a->prefix, "result");
    EXPECT_STREQ(a->suffix, "dat");
    EXPECT_EQ(a->each, 0);
    EXPECT_EQ(a->input_file, nullptr);
    EXPECT_EQ(a->log_mode, 0);
    EXPECT_EQ(a->sge, 0);
    EXPECT_EQ(a->gsl, 0);
    EXPECT_EQ(a->debug, 0);
    EXPECT_EQ(a->rank, 0);
    EXPECT_EQ(a->nprocs, 1);
    EXPECT_EQ(a->ssm_file, nullptr);
    EXPECT_EQ(a->state, 1);
    EXPECT_EQ(a->shift, 1);
    EXPECT_EQ(a->proc_file, 0);
    EXPECT_EQ(a->threads, 1);
    const SSMEMParam* em = a->em;
    EXPECT_EQ(em->converge, 1e-5);
    EXPECT_EQ(em->em_loop, 40000);
    EXPECT_EQ(em->RrI, 0);
    EXPECT_EQ(em->update_mu, 1);
    EXPECT_EQ(em->abs_converge, 1);
    EXPECT_EQ(em->ridge, 0.0);
    EXPECT_EQ(em->constrain_F, 1);
    EXPECT_EQ(em->constrain_Fg, 0.8);
    EXPECT_EQ(em->retry, -1);
    EXPECT_EQ(em->verbose, 0);
    const SSMInit* init = a->init;
    EXPECT_EQ(init->H_mean, 0.0);
    EXPECT_EQ(init->H_SD, 1.0);
    EXPECT_EQ(init->F_min, -1.5);
    EXPECT_EQ(init->F_max, 1.5);
    EXPECT_EQ(init->mu, 0.0);
    EXPECT_EQ(init->SD, 1.0);
    // stream is a pointer to a stream pointer: the outer pointer must be set before it is
    // dereferenced, while the stream it points to starts out null.
    ASSERT_NE(init->stream, nullptr);
    EXPECT_EQ(*init->stream, nullptr);
    // With log mode 0 and no grid-engine mode, parsing leaves the error stream at stderr.
    EXPECT_EQ(KIVO_ERR, stderr);
}

// Each option key, with a value unlike its default, lands in its own field.
TEST_F(ArgsTest, EveryKeyFillsItsField) {
    // Each case pairs a command line with a predicate on the parsed record; every value differs
    // from its default, so a key that reached no field fails its check.
    struct Case {
        std::vector<std::string> args;
        std::function<bool(const Args*)> check;
    } cases[] = {
        {{"in.txt"}, [](const Args* a) { return std::string(a->input_file) == "in.txt"; }},
        {{"-i", "7"}, [](const Args* a) { return a->id == 7; }},
        {{"-s", "3"}, [](const Args* a) { return a->sets == 3; }},
        {{"-n", "5"}, [](const Args* a) { return a->em_iterations == 5; }},
        {{"-o", "pre"}, [](const Args* a) { return std::string(a->prefix) == "pre"; }},
        {{"-e", "txt"}, [](const Args* a) { return std::string(a->suffix) == "txt"; }},
        {{"--each", "on"}, [](const Args* a) { return a->each == 1; }},
        {{"-E", "yes"}, [](const Args* a) { return a->each == 1; }},
        {{"-L", "2"}, [](const Args* a) { return a->log_mode == 2; }},
        {{"-r", "-5"}, [](const Args* a) { return a->seed == -5; }},
        {{"--sge", "-L", "2"}, [](const Args* a) { return a->sge == 1; }},
        {{"--gsl"}, [](const Args* a) { return a->gsl == 1; }},
        {{"--state", "off"}, [](const Args* a) { return a->state == 0; }},
        {{"--shift", "2"}, [](const Args* a) { return a->shift == 2; }},
        {{"--threads", "4"}, [](const Args* a) { return a->threads == 4; }},
        {{"--converge", "0.5"}, [](const Args* a) { return a->em->converge == 0.5; }},
        {{"-c", "1e-3"}, [](const Args* a) { return a->em->converge == 1e-3; }},
        {{"-c", "1.0E-5"}, [](const Args* a) { return a->em->converge == 1.0E-5; }},
        {{"--EM-loop", "10"}, [](const Args* a) { return a->em->em_loop == 10; }},
        {{"--em-loop", "11"}, [](const Args* a) { return a->em->em_loop == 11; }},
        {{"-l", "12"}, [](const Args* a) { return a->em->em_loop == 12; }},
        {{"--RrI", "on"}, [](const Args* a) { return a->em->RrI == 1; }},
        {{"-R", "true"}, [](const Args* a) { return a->em->RrI == 1; }},
        {{"--update-mu", "off"}, [](const Args* a) { return a->em->update_mu == 0; }},
        {{"--abs-converge", "no"}, [](const Args* a) { return a->em->abs_converge == 0; }},
        {{"--ridge", "0.25"}, [](const Args* a) { return a->em->ridge == 0.25; }},
        {{"--constrain-F", "off"}, [](const Args* a) { return a->em->constrain_F == 0; }},
        {{"-F", "f"}, [](const Args* a) { return a->em->constrain_F == 0; }},
        {{"--constrain-Fg", "0.25"}, [](const Args* a) { return a->em->constrain_Fg == 0.25; }},
        {{"-g", "0.5"}, [](const Args* a) { return a->em->constrain_Fg == 0.5; }},
        {{"--retry", "3"}, [](const Args* a) { return a->em->retry == 3; }},
        {{"--verbose", "2"}, [](const Args* a) { return a->em->verbose == 2; }},
        {{"-v", "1"}, [](const Args* a) { return a->em->verbose == 1; }},
        {{"--H-mean", "0.5"}, [](const Args* a) { return a->init->H_mean == 0.5; }},
        {{"--H-SD", "2.5"}, [](const Args* a) { return a->init->H_SD == 2.5; }},
        {{"--F-max", "0.75"}, [](const Args* a) { return a->init->F_max == 0.75; }},
        {{"--F-min", "-0.75"}, [](const Args* a) { return a->init->F_min == -0.75; }},
        {{"--mu", "2"}, [](const Args* a) { return a->init->mu == 2.0; }},
        {{"--SD", "3"}, [](const Args* a) { return a->init->SD == 3.0; }},
        {{"--ssm", "m.txt"}, [](const Args* a) { return std::string(a->ssm_file) == "m.txt"; }},
        {{"--proc-file"}, [](const Args* a) { return a->proc_file == 1; }},
        {{"-P"}, [](const Args* a) { return a->proc_file == 1; }},
        {{"--debug", "3"}, [](const Args* a) { return a->debug == 3; }},
    };
    // Each case is parsed on its own and a failure is labelled with its first argument; the --sge
    // case adds -L 2 because the log test shows that --sge with log mode 0 opens a log file
    // instead of keeping stderr.
    for (const Case& c : cases) EXPECT_TRUE(c.check(parse(c.args))) << c.args[0];
}

// The first -d replaces the default list {4} and each later -d appends, e.g. "-d 2,4 ... -d 3"
// gives 2, 4, 3; X-Y:Z steps by Z, so 1-9:2 gives 1, 3, 5, 7, 9.
TEST_F(ArgsTest, DimensionListReplacesTheDefaultAndRepeatsAdd) {
    struct Case {
        std::vector<std::string> args;
        std::vector<int> dims;
    } cases[] = {
        {{"-d", "5"}, {5}},
        {{"-d", "2,4", "-i", "2", "-d", "3"}, {2, 4, 3}},
        {{"-d", "1-3"}, {1, 2, 3}},
        {{"-d", "1-9:2,12"}, {1, 3, 5, 7, 9, 12}},
        {{"-d", "2-6:2,9"}, {2, 4, 6, 9}},
    };
    for (const Case& c : cases) {
        Args* a = parse(c.args);
        // Compares exactly the first n_dims entries of dims against the expected list.
        EXPECT_EQ(std::vector<int>(a->dims, a->dims + a->n_dims), c.dims);
    }
}

TEST_F(ArgsTest, ProcFileAppendsTheProcessCountToThePrefix) {
    // -P appends ".P" and the process count in four digits; the count is 1 here, which gives
    // ".P0001".
    EXPECT_STREQ(parse({"-o", "out", "-P"})->prefix, "out.P0001");
    EXPECT_STREQ(parse({"--proc-file"})->prefix, "result.P0001");
    // a flag followed by a value: the value becomes the input file
    Args* a = parse({"-P", "3"});
    // -P takes no value, so the following "3" is a positional argument and becomes the input file.
    EXPECT_STREQ(a->input_file, "3");
    EXPECT_STREQ(a->prefix, "result.P0001");
}

// One input file is read: a second name, often a value gone astray, is
// refused naming the first two, before the log file is opened.
TEST_F(ArgsTest, SecondInputFileIsRefused) {
    // A death-test regex: ^ and $ require the whole of stderr to be this message, and the
    // parentheses are escaped because they are regex metacharacters.
    auto refusal = [](const std::string& first, const std::string& second) {
        return "^ERROR: More than one input file given: \"" + first + "\" and \"" + second +
               "\"\n     : one input file is read; an argument that is neither an option nor its "
               "value is taken as a file name\n     : \\(join a list of dimensions with "
               "commas, as in -d 1,3\\)\n$";
    };
    // The log prefix lies in the temp directory, so a log file opened before the refusal would
    // show up in the checks after the loop.
    const std::string log = dir + "/run";
    struct Case {
        std::vector<std::string> args;
        std::string first, second;
    } cases[] = {
        {{"-L", "1", "-o", log, "-d", "1", "3", "data.txt"}, "3", "data.txt"},
        {{"a.txt", "-n", "2", "b.txt", "c.txt"}, "a.txt", "b.txt"},
        {{"--sge", "-L", "1", "-o", log, "5", "data.txt"}, "5", "data.txt"},
        {{"-", "-x.txt", "y.txt"}, "-x.txt", "y.txt"},
    };
    // A failing case is labelled by its argument count, since several cases begin with the same
    // option.
    for (const Case& c : cases)
        EXPECT_EXIT(parse(c.args), ::testing::ExitedWithCode(1), refusal(c.first, c.second))
            << c.args.size();
    // The -L 1 case would write log 000000, and the --sge case (job ID 1 by default) would write
    // 000001; neither may exist.
    EXPECT_EQ(read_file_text(log + ".log.000000"), "<missing>");
    EXPECT_EQ(read_file_text(log + ".log.000001"), "<missing>");
    // A lone "-" is not counted as an input file, and an argument after it that begins with '-' is
    // taken as a file name rather than an option.
    EXPECT_STREQ(parse({"-", "-x.txt"})->input_file, "-x.txt");
}

TEST_F(ArgsTest, PrefixAndSuffixMayHoldAtMost974Bytes) {
    const char* too_long = "ERROR: Output file name too long.\n";
    // 970 prefix bytes plus the 4-byte suffix make 974, the most accepted; the next line's 5-byte
    // suffix makes 975 and is refused.
    EXPECT_STREQ(parse({"-o", std::string(970, 'p'), "-e", "abcd"})->suffix, "abcd");
    EXPECT_EXIT(parse({"-o", std::string(970, 'p'), "-e", "abcde"}), ::testing::ExitedWithCode(1),
                too_long);
    // -P adds six characters: 965 + 6 + 3 = 974
    EXPECT_EQ(strlen(parse({"-o", std::string(965, 'p'), "-P"})->prefix), 971u);
    EXPECT_EXIT(parse({"-o", std::string(966, 'p'), "-P"}), ::testing::ExitedWithCode(1), too_long);
}

TEST_F(ArgsTest, ConstraintValueOfFMustLieFromZeroToOne) {
    // A value of exactly 1 is stored as 0.9999, just below 1, whether written as "1" or "1.0".
    EXPECT_EQ(parse({"-g", "1"})->em->constrain_Fg, 0.9999);
    EXPECT_EQ(parse({"--constrain-Fg", "1.0"})->em->constrain_Fg, 1.0 - 0.0001);
    EXPECT_EQ(parse({"-g", "0"})->em->constrain_Fg, 0.0);
    EXPECT_EQ(parse({"-g", "0.5"})->em->constrain_Fg, 0.5);
    // "1.0000001" shows there is no tolerance above 1; nan fails the range test and gets the same
    // message.
    for (const char* bad : {"1.5", "-0.1", "nan", "1.0000001"})
        EXPECT_EXIT(parse({"-g", bad}), ::testing::ExitedWithCode(1),
                    "^ERROR: Value for -g option neends to be from 0 to 1\\.\n$")
            << bad;
}

// shown is how the message prints the value: "1e400" overflows to infinity and is printed as
// "inf", as is "infinity".
TEST_F(ArgsTest, InitialModelSettingsAndRidgeMustBeFinite) {
    struct Case {
        const char* key;
        const char* value;
        const char* shown;
    } cases[] = {
        {"--SD", "nan", "nan"},         {"--SD", "1e400", "inf"},  {"--mu", "inf", "inf"},
        {"--H-mean", "nan", "nan"},     {"--F-min", "nan", "nan"}, {"--F-max", "inf", "inf"},
        {"--ridge", "infinity", "inf"},
    };
    for (const Case& c : cases)
        EXPECT_EXIT(parse({c.key, c.value}), ::testing::ExitedWithCode(1),
                    std::string("^ERROR: Value for ") + c.key +
                        " option needs to be a finite number: " + c.shown + "\n$")
            << c.key << " " << c.value;
    // large but finite values pass here; if no model survives them, the
    // retry guard of the estimation ends the run
    Args* a = parse({"--SD", "1e200", "--mu", "-1e300", "--F-min", "1e300", "--F-max", "1e301",
                     "--ridge", "-2.5", "--H-mean", "1e308"});
    // Values of any size pass as long as they are finite, and a negative ridge is accepted.
    EXPECT_EQ(a->init->SD, 1e200);
    EXPECT_EQ(a->em->ridge, -2.5);
}

// The estimation modes need at least one run per set and one set, and the
// grid-engine mode a job ID of 1 or more; the model-file mode uses none.
TEST_F(ArgsTest, CountsBelowOneAreRefusedBeforeTheLogFileIsOpened) {
    // The counts are printed after the colon, so each expected message is completed by the value
    // itself and "\n$".
    const char* runs = "^ERROR: Number of EM runs per set \\(-n\\) must be 1 or more: ";
    const char* sets = "^ERROR: Number of sets \\(-s\\) must be 1 or more: ";
    const char* job = "^ERROR: The job ID \\(-i\\) must be 1 or more in the grid-engine mode: ";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-n", "0"}, std::string(runs) + "0\n$"},
        {{"-n", "-3", "--threads", "4"}, std::string(runs) + "-3\n$"},
        {{"-s", "0"}, std::string(sets) + "0\n$"},
        {{"-s", "-1", "--sge"}, std::string(sets) + "-1\n$"},
        {{"--sge", "-i", "0"}, std::string(job) + "0\n$"},
        {{"--sge", "-i", "-1"}, std::string(job) + "-1\n$"},
        // the single mode's last set label -i + -s - 1 beyond an int
        {{"-i", "2147483647", "-s", "2"},
         "^ERROR: Set labels from -i to -i \\+ -s - 1 must not exceed 2147483647: -i "
         "2147483647 -s 2\n$"},
        {{"-s", "2147483647", "-i", "2"},
         "^ERROR: Set labels from -i to -i \\+ -s - 1 must not exceed 2147483647: -i 2 "
         "-s 2147483647\n$"},
    };
    // Every case writes to a prefix inside the temp directory, so a log file opened before the
    // refusal would be left there.
    std::string run = dir + "/run";
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", run});
        EXPECT_EXIT(parse(args), ::testing::ExitedWithCode(1), c.message) << c.args[0];
    }
    // The directory must still be empty: any file in it is reported as a failure.
    for (const auto& f : std::filesystem::directory_iterator(dir)) ADD_FAILURE() << f.path();
    // In the model-file mode, run count, set count and ID 0 are all accepted and stored unchanged.
    Args* a = parse({"--ssm", "m.txt", "-n", "0", "-s", "0", "-i", "0"});
    EXPECT_EQ(a->em_iterations, 0);
    EXPECT_EQ(a->sets, 0);
    EXPECT_EQ(parse({"-i", "-1"})->id, -1);  // outside the grid-engine mode -i is a label
    // the last label that fits, and the modes whose labels stay within -s
    EXPECT_EQ(parse({"-i", "2147483646", "-s", "2"})->id, 2147483646);
    for (std::vector<std::string> other : {std::vector<std::string>{"--sge", "-L", "2"},
                                           {"--threads", "2"}, {"--ssm", "m.txt"}}) {
        // The grid-engine, thread and model-file modes skip the label check; the grid-engine case
        // keeps -L 2 so that no log file is opened.
        other.insert(other.end(), {"-i", "2147483647", "-s", "2"});
        EXPECT_EQ(parse(other)->id, 2147483647) << other[0];
    }
}

// The data path is joined at compile time from the KIVO_TEST_DATA string literal.
const std::string DATA = KIVO_TEST_DATA "/modes_small.txt";  // 6 objects

// Run and set counts below 1, a grid-engine job ID below 1 and set labels of
// the single mode beyond an int are refused before the data are read or a log
// file is opened (one case of each message here; every mode and value in the
// in-process table above).
TEST(Args, CountsOutOfRangeAreRefusedBeforeAnyWorkEndToEnd) {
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
    // A fresh directory for each case, so any file found afterwards was left by that run.
    for (const auto& c : counts) {
        kivo_test::TempDir dir;
        kivo_test::RunResult r = kivo_test::run_bounded(dir, c.args + " " + DATA);
        EXPECT_EQ(r.status, 1) << c.args << "\n" << r.err;
        EXPECT_EQ(r.err, c.message) << c.args;
        // An empty list means the refusal came before any log file was created.
        EXPECT_EQ(kivo_test::files_left(dir), std::vector<std::string>{}) << c.args;  // no log file
    }

    kivo_test::TempDir dir;
    // the model-file mode uses neither count
    ASSERT_EQ(kivo_test::run_bounded(dir, "-n 1 -l 20 -d 1 --state off -o run " + DATA).status,
              0);
    kivo_test::RunResult r =
        kivo_test::run_bounded(dir, "--ssm run.D001.S001.A.dat -n 0 -s 0 " + DATA);
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(ArgsTest, LogModeChoosesTheStream) {
    std::string run = dir + "/run";
    // In grid-engine mode, log mode 0 writes to a file whose name ends in the job ID in six
    // digits: 7 gives .log.000007.
    parse({"-L", "0", "--sge", "-i", "7", "-o", run});
    ASSERT_NE(KIVO_ERR, stderr);
    fprintf(KIVO_ERR, "to log 7\n");
    fflush(KIVO_ERR);
    EXPECT_EQ(read_file_text(run + ".log.000007"), "to log 7\n");

    // Log mode 1 without --sge writes to .log.000000 even though -i is 7, so -i does not number
    // this file.
    parse({"-L", "1", "-i", "7", "-o", run});
    fprintf(KIVO_ERR, "to log 0\n");
    fflush(KIVO_ERR);
    EXPECT_EQ(read_file_text(run + ".log.000000"), "to log 0\n");

    // Log mode 0 outside the grid-engine mode, and mode 2 in any mode, keep stderr.
    parse({"-L", "0", "-o", run});
    EXPECT_EQ(KIVO_ERR, stderr);
    parse({"-L", "2", "--sge", "-o", run});
    EXPECT_EQ(KIVO_ERR, stderr);

    // Log modes outside 0 to 2 send messages to /dev/null, which is checked through the stream's
    // descriptor link under /proc/self/fd.
    for (const char* mode : {"3", "-1"}) {
        parse({"-L", mode, "-o", run});
        ASSERT_NE(KIVO_ERR, stderr);
        // readlink does not terminate its result: the buffer starts zero-filled and one byte is
        // held back for the terminator.
        char link[64], target[256] = {0};
        snprintf(link, sizeof(link), "/proc/self/fd/%d", fileno(KIVO_ERR));
        ASSERT_GT(readlink(link, target, sizeof(target) - 1), 0);
        EXPECT_STREQ(target, "/dev/null") << mode;
    }
}

TEST_F(ArgsTest, UnopenableLogFileIsAnError) {
    // The folder does not exist, so opening the log file fails and the message ends with the
    // system's error text.
    std::string run = dir + "/no/such/dir/run";
    EXPECT_EXIT(parse({"-L", "1", "-o", run}), ::testing::ExitedWithCode(1),
                "^ERROR: Cannot open log file: " + run +
                    "\\.log\\.000000\n     : No such file or directory\n$");
}

// The expected help text, byte for byte, including the trailing space after "Mean shift mode.";
// the command-line error cases expect it after their messages too.
const char* const kHelp =
    "Kivo-SSM  version 1.0.0 (2026-12-14)\n"
    "Copyright (C) 2026 The Kivo-SSM developers.\n"
    "\n"
    "Usage:\n"
    "  [mpirun [mpi options]] kivossm [options] file\n"
    "\n"
    "Options: (default values)\n"
    "  -d X[-Y:[Z]]  Region of dimensions. X, Y, and Z are integer values. (4)\n"
    "  -h            Show this help.\n"
    "  -i N          ID to distinguish concurrent executions. (N=1)\n"
    "  -l N          Loop limit in the EM algorithm. (N=40000)\n"
    "  -L {0|1|2}    Log mode. 0: auto, 1: all, 2: stderr. (0)\n"
    "  -r N          Random seed. (N=38)\n"
    "  --shift {0|1|2}\n"
    "                Mean shift mode. \n"
    "                  0: do nothing, 1: shift for replicates, 2: shift for all. (1)\n"
    "  --sge         SGE mode. (not specified)\n"
    "  --ssm file\n"
    "                Read SSM model file to calculate state variables.\n"
    "  -s N          Number of models (sets) for one size of dimensions. (N=1)\n"
    "  --threads N   Number of threads. (1)\n"
    "  -e STR        Output file name suffix. (STR=\"dat\")\n"
    "  --each {on|off}\n"
    "                Output resultant matrices/vectors in separate files. (off)\n"
    "  -o STR        Output file name prefix. (STR=\"result\")\n"
    "  --proc-file | -P\n"
    "                Insert the number of processes to the output file prefix. (not\n"
    "                 specified)\n"
    "  --state {on|off}\n"
    "                Output the estimated state variables. (on)\n"
    "  -n N          Iterations (num. of inital values) for EM. (N=100)\n"
    "  -l N | --em-loop N\n"
    "                Maximum limit of EM loops to converge. (N=20000)\n"
    "  --constrain-F {on|off} | -F {on|off}\n"
    "                Constrain F. (on)\n"
    "  --constrain-Fg X | -g X\n"
    "                Strength of contraining F. 0 < X < 1. (X=1.0)\n"
    "  --update-mu {on|off}\n"
    "                Update mu_0 or not. (on)\n"
    "  -c X | --converge X\n"
    "                Condition of convergence. (X=1.0E-5)\n"
    "  -R {on|off} | --RrI {on|off}\n"
    "                Assume R=rI or diagonal. R: system noise. (off)\n"
    "  --retry N     Maximum retry count. -1 for unlimited retry. (-1)\n"
    "  --abs-converge {on|off}\n"
    "                Use absolute convergence condition. (on)\n"
    "  --ridge X     Ridge. (X=0.0)\n"
    "  --H-mean X    Mean of H (elementwise Gaussian) (X=0.0)\n"
    "  --H-SD X      S.D. of H (elementwise Gaussian) (X=1.0)\n"
    "  --F-max X     Upper bound of F (uniform distribution) (X=1.5)\n"
    "  --F-min X     Lower bound of F (uniform distribution) (X=-1.5)\n"
    "  --mu X        Mean mu_0 (diagonal-elementwise Gaussian) (X=0.0)\n"
    "  --SD X        S.D sd_0 (diagonal-elementwise Gaussian) (X=1.0)\n";

TEST_F(ArgsTest, HelpTextByteForByte) {
    // A temporary stream receives the help; read_all rewinds it before reading it back.
    FILE* fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    help_write(fp);
    EXPECT_EQ(read_all(fp), kHelp);
    fclose(fp);
}

// The messages of a failing command line, written to a file in place of
// standard error, and the exit status (help: 0, errors: 1).
TEST_F(ArgsTest, CommandLineErrorsEndWithTheHelpAndStatusOne) {
    // Each case gives a command line, its exit status and the whole of what it wrote; "--SGE" is
    // refused, so option keys are case-sensitive, and -h still shows the help with status 0 after
    // other valid options.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{"-r", "5", "-h"}, 0, kHelp},
        {{"--foo"}, 1, std::string("ERROR: Unknown argument specified: --foo\n") + kHelp},
        {{"--SGE", "3"}, 1, std::string("ERROR: Unknown argument specified: --SGE\n") + kHelp},
        {{"--state", "maybe"},
         1,
         std::string("ERROR: Arugment parsing failed.\n"
                     "ERROR: Unknown argument specified: maybe\n") +
             kHelp},
        {{"-n", "2.5"},
         1,
         std::string("ERROR: \"-n\" takes an integer (an optional sign and digits, from "
                     "-2147483648 to 2147483647).\n"
                     "ERROR: Unknown argument specified: 2.5\n") +
             kHelp},
        {{"-c", "1,5"},
         1,
         std::string("ERROR: \"-c\" takes a number, such as 0.5 or 1e-5 (\".\" is the decimal "
                     "point).\n"
                     "ERROR: Unknown argument specified: 1,5\n") +
             kHelp},
        {{"-d", "2-"},
         1,
         std::string("ERROR: \"-d\" takes a list of X, X-Y or X-Y:Z joined by commas "
                     "(integers, Y >= X, Z >= 1).\n"
                     "ERROR: Unknown argument specified: 2-\n") +
             kHelp},
        {{"-d", "4-2"},
         1,
         std::string("ERROR: \"-d\" takes a list of X, X-Y or X-Y:Z joined by commas "
                     "(integers, Y >= X, Z >= 1).\n"
                     "ERROR: Unknown argument specified: 4-2\n") +
             kHelp},
        {{"in.txt", "-o"},
         1,
         std::string("ERROR: \"-o\" takes its argument.\n"
                     "ERROR: Unknown argument specified: -o\n") +
             kHelp},
        {{"-i", "2", "--each"},
         1,
         std::string("ERROR: \"--each\" takes its argument.\n"
                     "ERROR: Unknown argument specified: --each\n") +
             kHelp},
    };
    // Each case's messages go to this file in the temp directory, since the parent process cannot
    // see the child's stderr.
    std::string err = dir + "/err";
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                if (!freopen(err.c_str(), "w", stderr)) abort();
                parse(c.args);
                exit(99);
            },
            ::testing::ExitedWithCode(c.status), "")
            << c.args[0];
        // The parent reads the file that the child wrote before it exited.
        EXPECT_EQ(read_file_text(err), c.out) << c.args[0];
    }
}

}  // namespace
