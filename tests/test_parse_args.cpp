// Tests of the table-driven option parser on a small table of its own: the
// key rule, pending keys, flags followed by values, switches, range lists,
// the reported argument and the messages on standard error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "parse_args.h"

namespace {

int g_handler_calls = 0;
void count_handler() { g_handler_calls++; }

// The variables a test table fills.
struct Targets {
    int i = -99;
    double c = -99.0;
    char* file = nullptr;
    char* out = nullptr;
    char** names = nullptr;
    int n_names = 0;
    int sge = 0;
    int state = -1;
    int* dims = nullptr;
    int n_dims = 0;
};

// A mutable argument list; argv[0] is the program name.
struct ArgList {
    std::vector<std::string> text;
    std::vector<char*> argv;
    explicit ArgList(std::vector<std::string> args) : text(std::move(args)) {
        text.insert(text.begin(), "prog");
        for (std::string& s : text) argv.push_back(&s[0]);
        argv.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(text.size()); }
};

struct Parsed {
    int result;
    std::string err;
};

class ParseArgsTest : public ::testing::Test {
protected:
    Targets t;
    std::vector<ArgEntry> table;
    void SetUp() override {
        g_handler_calls = 0;
        table = {
            {ARGS_WITHOUT_KEY, ARG_STRING, &t.file, nullptr},
            {"-i", ARG_INT, &t.i, nullptr},
            {"-c", ARG_DOUBLE, &t.c, nullptr},
            {"-o", ARG_STRING, &t.out, nullptr},
            {"--name", ARG_STRINGS, &t.names, &t.n_names},
            {"--sge", ARG_FLAG, &t.sge, nullptr},
            {"--state", ARG_SWITCH, &t.state, nullptr},
            {"-d", ARG_RANGE, &t.dims, &t.n_dims},
            {"-h", ARG_FUNC, reinterpret_cast<void*>(&count_handler), nullptr},
            {nullptr, 0, nullptr, nullptr},
        };
    }
    // Runs the scan; the ArgList must outlive the targets' use of its text.
    Parsed run(ArgList& a) {
        ::testing::internal::CaptureStderr();
        int r = ParseArgs_set(table.data(), a.argc(), a.argv.data());
        return {r, ::testing::internal::GetCapturedStderr()};
    }
    std::vector<int> dims() const { return std::vector<int>(t.dims, t.dims + t.n_dims); }
};

TEST_F(ParseArgsTest, NegativeNumbersAreValuesButHyphenDotIsAKey) {
    ArgList a({"-i", "-5", "-c", "-0.25", "data.txt"});
    Parsed p = run(a);
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(t.i, -5);
    EXPECT_EQ(t.c, -0.25);
    EXPECT_STREQ(t.file, "data.txt");

    ArgList b({"-c", "-.5"});
    p = run(b);
    EXPECT_EQ(p.result, 1);
    EXPECT_EQ(p.err, "ERROR: \"-c\" takes its argument.\n");
    EXPECT_EQ(t.c, -0.25);
}

// Failing command lines: which argument is reported and what is written.
TEST_F(ParseArgsTest, FailuresReportTheRightArgumentAndMessage) {
    const std::string takes_o = "ERROR: \"-o\" takes its argument.\n";
    struct Case {
        std::vector<std::string> args;
        int reported;
        std::string err;
    } cases[] = {
        {{"--foo", "3"}, 1, ""},
        {{"--foo", "-i", "3"}, 1, ""},
        {{"-i", "2", "--foo"}, 3, ""},
        {{"--SGE"}, 1, ""},
        {{"--"}, 1, ""},
        {{"-o"}, 1, takes_o},
        {{"-o", "-i", "3"}, 1, takes_o},
        {{"x", "-o", "-", "y"}, 2, takes_o},
        {{"--state", "maybe"}, 2, "ERROR: Arugment parsing failed.\n"},
        {{"--state", "onn", "x"}, 2, "ERROR: Arugment parsing failed.\n"},
    };
    for (Case& c : cases) {
        ArgList a(c.args);
        Parsed p = run(a);
        EXPECT_EQ(p.result, c.reported) << c.args[0];
        EXPECT_EQ(p.err, c.err) << c.args[0];
    }
}

TEST_F(ParseArgsTest, ArgumentWithoutKeyNeedsTheKeylessEntry) {
    table.erase(table.begin());
    ArgList a({"-i", "3", "stray", "-c", "1"});
    Parsed p = run(a);
    EXPECT_EQ(p.result, 3);
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(t.i, 3);
}

TEST_F(ParseArgsTest, FlagFollowedByValueHandsTheValueToTheKeylessEntry) {
    ArgList a({"first.txt", "--sge", "second.txt", "-i", "4"});
    Parsed p = run(a);
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(t.sge, 1);
    EXPECT_STREQ(t.file, "second.txt");  // the last key-less argument wins
    EXPECT_EQ(t.i, 4);
}

TEST_F(ParseArgsTest, FlagAndHandlerAsLastArgumentsAreAccepted) {
    ArgList a({"-h", "-i", "1", "-h", "ignored", "--sge"});
    Parsed p = run(a);
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(t.sge, 1);
    EXPECT_EQ(g_handler_calls, 2);
    EXPECT_EQ(t.file, nullptr);  // a handler's value is used up
    EXPECT_EQ(ParseArgs_parse(table.data(), "--sge", nullptr), 0);
    EXPECT_EQ(ParseArgs_parse(table.data(), "--sge", a.argv[1]), -3);
}

TEST_F(ParseArgsTest, SwitchWordsIgnoreCase) {
    struct Case {
        const char* word;
        int result;
        int state;
    } cases[] = {{"ON", 0, 1},     {"Yes", 0, 1}, {"t", 0, 1},    {"1", 0, 1},    {"TRUE", 0, 1},
                 {"off", 0, 0},    {"No", 0, 0},  {"F", 0, 0},    {"0", 0, 0},    {"False", 0, 0},
                 {"maybe", -4, 7}, {"", -4, 7},   {"on ", -4, 7}, {"yes1", -4, 7}};
    for (const Case& c : cases) {
        t.state = 7;
        std::string w = c.word;
        EXPECT_EQ(ParseArgs_parse(table.data(), "--state", &w[0]), c.result) << c.word;
        EXPECT_EQ(t.state, c.state) << c.word;
    }
    EXPECT_EQ(ParseArgs_parse(table.data(), "--state", nullptr), -2);
    EXPECT_EQ(ParseArgs_parse(table.data(), "--State", nullptr), -1);
}

TEST_F(ParseArgsTest, NumbersAreReadWithoutChecks) {
    ArgList a({"-i", "12abc", "-c", "x", "-o", "a", "-o", "b", "--name", "n1", "--name", "n2"});
    EXPECT_EQ(run(a).result, 0);
    EXPECT_EQ(t.i, 12);
    EXPECT_EQ(t.c, 0.0);
    EXPECT_STREQ(t.out, "b");
    ASSERT_EQ(t.n_names, 2);
    EXPECT_STREQ(t.names[0], "n1");
    EXPECT_STREQ(t.names[1], "n2");
    EXPECT_EQ(t.names[1], a.argv[12]);  // the argument's own text, not a copy
}

TEST_F(ParseArgsTest, LoneHyphenPassesTheNextArgumentToTheKeylessEntry) {
    {
        ArgList a({"-", "-file.txt", "-i", "3"});
        EXPECT_EQ(run(a).result, 0);
        EXPECT_STREQ(t.file, "-file.txt");
        EXPECT_EQ(t.i, 3);
    }
    {
        // a pending flag is handed over first; a trailing lone hyphen is skipped
        ArgList a({"--sge", "-", "-5", "-i", "2", "-"});
        EXPECT_EQ(run(a).result, 0);
        EXPECT_EQ(t.sge, 1);
        EXPECT_STREQ(t.file, "-5");
        EXPECT_EQ(t.i, 2);
    }
    {
        ArgList a({"-i", "-"});
        Parsed p = run(a);
        EXPECT_EQ(p.result, 1);
        EXPECT_EQ(p.err, "ERROR: \"-i\" takes its argument.\n");
    }
}

TEST_F(ParseArgsTest, RangeLists) {
    std::vector<int> to256(256), twos(256, 2);
    for (int i = 0; i < 256; i++) to256[i] = i + 1;
    struct Case {
        std::vector<std::string> args;
        std::vector<int> dims;
    } cases[] = {
        {{"-d", "2-6:2,9"}, {2, 4, 6, 9}},
        {{"-d", "6-2"}, {6}},
        {{"-d", "4:2"}, {4}},
        {{"-d", "1-1000"}, to256},
        {{"-d", "2-6:0"}, twos},
        {{"-d", ""}, {0}},
        {{"-d", "3", "-d", "1"}, {3, 1}},
        {{"-d", "5,5,1-3"}, {5, 5, 1, 2, 3}},
        {{"-d", "1-3:-1"}, {}},  // filled below: 256 numbers counting down from 1
    };
    for (int k = 1; k >= -254; k--) cases[8].dims.push_back(k);
    for (Case& c : cases) {
        free(t.dims);
        t.dims = nullptr;
        t.n_dims = 0;
        ArgList a(c.args);
        EXPECT_EQ(run(a).result, 0);
        EXPECT_EQ(dims(), c.dims) << c.args[1];
    }
}

}  // namespace
