// Tests of the table-driven option parser on a small table of its own: the
// key rule, pending keys, flags followed by values, switches, range lists,
// the reported argument and the messages on standard error.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "parse_args.h"

namespace {

// Reset to zero in SetUp and raised once per call of the "-h" entry's handler, so a test can count
// how often the parser invoked it.
int g_handler_calls = 0;
void count_handler() { g_handler_calls++; }

// The variables a test table fills.
struct Targets {
    // Each field starts at a value the tests never parse into it, such as -99, so a check can tell
    // a stored value from an untouched one.
    int i = -99;
    double c = -99.0;
    char* file = nullptr;
    char* out = nullptr;
    // names and n_names are the pointer and count given to the "--name" entry in its last two
    // fields; dims and n_dims play the same part for "-d".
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
    // "prog" is inserted before any pointer is taken, because inserting into text could move the
    // strings' buffers; argv then ends with a null pointer as main's does. The pointers stay valid
    // only while text is not changed or moved, so an ArgList is used where it was built.
    explicit ArgList(std::vector<std::string> args) : text(std::move(args)) {
        text.insert(text.begin(), "prog");
        for (std::string& s : text) argv.push_back(&s[0]);
        argv.push_back(nullptr);
    }
    // Counts the program name but not the closing null pointer, so {"-i", "3"} gives 3.
    int argc() const { return static_cast<int>(text.size()); }
};

// result is ParseArgs_set's return, 0 on success or else the argv index of the reported argument;
// err is everything written to standard error during that call.
struct Parsed {
    int result;
    std::string err;
};

// SetUp gives each test a fresh Targets and table, so nothing stored in one test reaches another;
// repeated runs within a test share t.
class ParseArgsTest : public ::testing::Test {
protected:
    Targets t;
    std::vector<ArgEntry> table;
    void SetUp() override {
        g_handler_calls = 0;
        // The key-less entry must stay first, since ArgumentWithoutKeyNeedsTheKeylessEntry removes
        // it through table.begin(); the row with a null key ends the table.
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
        // argv is handed over as it is, so the parser stores pointers into the ArgList's own text,
        // as TextsAreTheArgumentsOwn checks.
        int r = ParseArgs_set(table.data(), a.argc(), a.argv.data());
        // Capturing around this one call limits err to this scan's messages; an empty string means
        // the parser wrote nothing.
        return {r, ::testing::internal::GetCapturedStderr()};
    }
    // Copies n_dims values from the parser's list; with dims null and n_dims 0 it yields an empty
    // vector.
    std::vector<int> dims() const { return std::vector<int>(t.dims, t.dims + t.n_dims); }
};

// "-5" and "-0.25" begin with a hyphen yet are read as the values of -i and -c, whereas "-.5" is
// taken as a key, leaving "-c" without its argument.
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
    // Index 1 is the "-c" that lacked its value, not the "-.5" after it.
    EXPECT_EQ(p.err, "ERROR: \"-c\" takes its argument.\n");
    // The failed scan stored nothing, so t.c still holds -0.25 from the first run.
    EXPECT_EQ(t.c, -0.25);
}

const char* const kIntMessage =
    "ERROR: \"-i\" takes an integer (an optional sign and digits, from -2147483648 to "
    "2147483647).\n";
const char* const kRealMessage =
    "ERROR: \"-c\" takes a number, such as 0.5 or 1e-5 (\".\" is the decimal point).\n";
const char* const kRangeMessage =
    "ERROR: \"-d\" takes a list of X, X-Y or X-Y:Z joined by commas (integers, Y >= X, Z >= "
    "1).\n";

// Failing command lines: which argument is reported and what is written.
TEST_F(ParseArgsTest, FailuresReportTheRightArgumentAndMessage) {
    // Indexes count argv from the program name at 0. An unknown key, including "--SGE" (keys are
    // case-sensitive) and "--", is reported silently; a missing value reports its key; a refused
    // value reports itself, e.g. "2.5" at 3, and the scan stops there, so "-i 3" after "1,5" is
    // never reached.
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
        {{"x", "-i", "2.5"}, 3, kIntMessage},
        {{"-c", "1,5", "-i", "3"}, 2, kRealMessage},
        {{"-d", "2-4:0"}, 2, kRangeMessage},
    };
    // Targets are not reset between cases; only the result and message are checked, and neither
    // depends on earlier stores.
    for (Case& c : cases) {
        ArgList a(c.args);
        Parsed p = run(a);
        EXPECT_EQ(p.result, c.reported) << c.args[0];
        EXPECT_EQ(p.err, c.err) << c.args[0];
    }
}

// With the key-less row gone, "stray" is reported like an unknown key, at index 3 and silently;
// "-i 3" before it was already stored when the scan stopped.
TEST_F(ParseArgsTest, ArgumentWithoutKeyNeedsTheKeylessEntry) {
    table.erase(table.begin());
    ArgList a({"-i", "3", "stray", "-c", "1"});
    Parsed p = run(a);
    EXPECT_EQ(p.result, 3);
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(t.i, 3);
}

// A flag takes no value, so "second.txt" after "--sge" goes to the key-less entry and replaces
// "first.txt".
TEST_F(ParseArgsTest, FlagFollowedByValueHandsTheValueToTheKeylessEntry) {
    ArgList a({"first.txt", "--sge", "second.txt", "-i", "4"});
    Parsed p = run(a);
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(t.sge, 1);
    EXPECT_STREQ(t.file, "second.txt");  // the last key-less argument wins
    EXPECT_EQ(t.i, 4);
}

// The first "-h" is followed by a key and runs without a value; the second takes "ignored" as its
// value, so the key-less entry never sees it; "--sge" as the final argument needs nothing after
// it.
TEST_F(ParseArgsTest, FlagAndHandlerAsLastArgumentsAreAccepted) {
    ArgList a({"-h", "-i", "1", "-h", "ignored", "--sge"});
    Parsed p = run(a);
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(t.sge, 1);
    EXPECT_EQ(g_handler_calls, 2);
    EXPECT_EQ(t.file, nullptr);  // a handler's value is used up
    // Called directly, ParseArgs_parse returns 0 for a flag without a value and -3 when any value,
    // here "-h"'s text, is given.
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
    // state is set to 7 before each word so a refused word shows as 7 left unchanged; matching
    // ignores case but not extra characters, so "on " and "yes1" give -4.
    for (const Case& c : cases) {
        t.state = 7;
        std::string w = c.word;
        EXPECT_EQ(ParseArgs_parse(table.data(), "--state", &w[0]), c.result) << c.word;
        EXPECT_EQ(t.state, c.state) << c.word;
    }
    // -2 for a switch with no value; -1 for "--State", which matches no key because keys compare
    // case-sensitively.
    EXPECT_EQ(ParseArgs_parse(table.data(), "--state", nullptr), -2);
    EXPECT_EQ(ParseArgs_parse(table.data(), "--State", nullptr), -1);
}

// A number is the whole value: an integer is an optional sign and digits
// within int range, a real number what strtod reads, to the value's end.
TEST_F(ParseArgsTest, NumbersMustBeTheWholeValue) {
    // stored is a double so one column holds results for both -i and -c; every int converts to
    // double exactly, and -99 matches the reset below when nothing may be stored.
    struct Case {
        const char* key;
        const char* value;
        int result;
        double stored;  // -99: nothing stored
    } cases[] = {
        {"-i", "-5", 0, -5},
        {"-i", "+7", 0, 7},
        {"-i", "007", 0, 7},
        {"-i", "2147483647", 0, 2147483647.0},
        {"-i", "-2147483648", 0, -2147483648.0},
        {"-i", "2.5", -5, -99},
        {"-i", "two", -5, -99},
        {"-i", "12abc", -5, -99},
        {"-i", "1e3", -5, -99},
        {"-i", "0x10", -5, -99},
        {"-i", "", -5, -99},
        {"-i", "+", -5, -99},
        {"-i", " 5", -5, -99},
        {"-i", "5 ", -5, -99},
        {"-i", "2147483648", -5, -99},
        {"-i", "99999999999", -5, -99},
        {"-i", "-99999999999999999999", -5, -99},
        {"-c", "1.0E-5", 0, 1.0E-5},
        {"-c", "-0.25", 0, -0.25},
        {"-c", ".5", 0, 0.5},
        {"-c", "3", 0, 3.0},
        {"-c", "1e999", 0, HUGE_VAL},
        {"-c", "-inf", 0, -HUGE_VAL},
        {"-c", "1,5", -6, -99},
        {"-c", "0.822x", -6, -99},
        {"-c", "x", -6, -99},
        {"-c", "", -6, -99},
        {"-c", "1e", -6, -99},
        {"-c", " 0.5", -6, -99},
        {"-c", "0.5 ", -6, -99},
    };
    for (const Case& c : cases) {
        t.i = -99;
        t.c = -99.0;
        // The parser takes a writable char*, so the literal is copied into a string first.
        std::string v = c.value;
        EXPECT_EQ(ParseArgs_parse(table.data(), c.key, &v[0]), c.result) << c.key << " " << c.value;
        // The key's second letter picks the target: 'i' for -i, otherwise -c.
        double stored = c.key[1] == 'i' ? t.i : t.c;
        EXPECT_EQ(stored, c.stored) << c.key << " " << c.value;
    }
    // NaN is checked apart from the table because NaN never compares equal, even to itself.
    std::string nan_text = "nan";
    EXPECT_EQ(ParseArgs_parse(table.data(), "-c", &nan_text[0]), 0);
    EXPECT_TRUE(std::isnan(t.c));
}

// Repeated "-o" keeps the last value; "--name" appends each value in order and raises n_names.
TEST_F(ParseArgsTest, TextsAreTheArgumentsOwn) {
    ArgList a({"-o", "a", "-o", "b", "--name", "n1", "--name", "n2"});
    EXPECT_EQ(run(a).result, 0);
    EXPECT_STREQ(t.out, "b");
    ASSERT_EQ(t.n_names, 2);
    EXPECT_STREQ(t.names[0], "n1");
    EXPECT_STREQ(t.names[1], "n2");
    // argv[8] is "n2" (prog, -o, a, -o, b, --name, n1, --name, n2), so the stored pointer aliases
    // the ArgList, which must stay alive while names is read.
    EXPECT_EQ(t.names[1], a.argv[8]);  // the argument's own text, not a copy
}

TEST_F(ParseArgsTest, LoneHyphenPassesTheNextArgumentToTheKeylessEntry) {
    {
        // The lone hyphen makes "-file.txt" a key-less value although it begins with a hyphen.
        ArgList a({"-", "-file.txt", "-i", "3"});
        EXPECT_EQ(run(a).result, 0);
        EXPECT_STREQ(t.file, "-file.txt");
        EXPECT_EQ(t.i, 3);
    }
    {
        // a pending flag is handed over first; a trailing lone hyphen is skipped
        ArgList a({"--sge", "-", "-5", "-i", "2", "-"});
        // "--sge" is set before the "-" hands "-5" on; the final "-" has nothing after it and
        // still leaves result 0.
        EXPECT_EQ(run(a).result, 0);
        EXPECT_EQ(t.sge, 1);
        EXPECT_STREQ(t.file, "-5");
        EXPECT_EQ(t.i, 2);
    }
    {
        // After a key that takes a value, "-" is not that value: "-i" is reported at index 1 as
        // lacking its argument.
        ArgList a({"-i", "-"});
        Parsed p = run(a);
        EXPECT_EQ(p.result, 1);
        EXPECT_EQ(p.err, "ERROR: \"-i\" takes its argument.\n");
    }
}

// Traced: "2-6:2" steps 2, 4, 6; "2-3:5" gives only 2 since 7 passes 3; "2147483640-2147483647:5"
// stops after 2147483645, as the next step would pass 2147483647. Repeated keys and duplicates
// append in order.
TEST_F(ParseArgsTest, RangeLists) {
    std::vector<int> to256(256);
    // to256 is 1..256: "1-1000" yields no more than 256 values, and the cap ends only that item,
    // so in "1-1000:1,7" the 7 still follows.
    for (int i = 0; i < 256; i++) to256[i] = i + 1;
    struct Case {
        std::vector<std::string> args;
        std::vector<int> dims;
    } cases[] = {
        {{"-d", "2-6:2,9"}, {2, 4, 6, 9}},
        {{"-d", "1-9:2,12"}, {1, 3, 5, 7, 9, 12}},
        {{"-d", "5"}, {5}},
        {{"-d", "4-4"}, {4}},
        {{"-d", "2-3:5"}, {2}},
        {{"-d", "-2-+1"}, {-2, -1, 0, 1}},
        {{"-d", "1-1000"}, to256},
        {{"-d", "1-1000:1,7"}, to256},  // filled below: the capped item, then 7
        {{"-d", "3", "-d", "1"}, {3, 1}},
        {{"-d", "5,5,1-3"}, {5, 5, 1, 2, 3}},
        {{"-d", "2147483640-2147483647:5"}, {2147483640, 2147483645}},
    };
    // The initializer reuses to256 for case 7, so its trailing 7 is added here.
    cases[7].dims.push_back(7);
    for (Case& c : cases) {
        // The list is released with free and the pair reset between cases, so each case's result
        // stands alone.
        free(t.dims);
        t.dims = nullptr;
        t.n_dims = 0;
        ArgList a(c.args);
        EXPECT_EQ(run(a).result, 0);
        EXPECT_EQ(dims(), c.dims) << c.args[1];
    }
}

// A bad item refuses the whole list: nothing of it is appended.
TEST_F(ParseArgsTest, BadRangeListsAppendNothing) {
    // Each bad value follows a good "3", so a refused list must leave exactly {3}; "1-3,4-2" shows
    // a bad later item also discards the good "1-3" before it.
    for (const char* bad : {"2,3x", "2:4", "2-", "4-2", "2-4:0", "2-4:-1", "2-4:", "", "1,",
                            ",1", "1,,2", "1-3:1:2", "1-2-3", "a", "99999999999", "1-3,4-2"}) {
        free(t.dims);
        t.dims = nullptr;
        t.n_dims = 0;
        std::string first = "3";
        // ASSERT, because the checks below rely on the list holding the 3.
        ASSERT_EQ(ParseArgs_parse(table.data(), "-d", &first[0]), 0);
        std::string v = bad;
        EXPECT_EQ(ParseArgs_parse(table.data(), "-d", &v[0]), -7) << bad;
        EXPECT_EQ(dims(), std::vector<int>{3}) << bad;
        // The parser is given a writable buffer, yet a refused value's characters stay as they
        // were.
        EXPECT_EQ(v, bad);  // the value's text is left as it was
    }
}

}  // namespace
