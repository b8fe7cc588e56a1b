// Tests of the input data reader, its summary block and the mean shift.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "program_runner.h"
#include "ssm_data.h"
#include "util.h"

namespace {

const double NaN = std::nan("");
using Rows = std::vector<std::vector<double>>;  // values object by object; NaN = missing
using Table = std::vector<std::vector<int>>;    // colidx rows

// A fresh name in a folder of this test process, removed when it ends.
std::string temp_path(const std::string& tag) {
    // Static, so every name in the process lies in one folder, created on the first call, and the
    // counter below runs across all tests.
    static kivo_test::TempDir dir;
    // The counter makes each name unique, so one read never overwrites the input or log of
    // another; the tag only tells the files apart by kind.
    static int counter = 0;
    // On the third call with tag "log.txt", counter is 2 and the name is "2_log.txt" inside the
    // folder.
    return dir / (std::to_string(counter++) + "_" + tag);
}

std::string write_temp(const std::string& text) {
    std::string path = temp_path("input.txt");
    // Binary mode writes "\r", "\r\n" and NUL bytes exactly as given. The temporary stream is
    // destroyed at the end of the statement, which flushes and closes the file before the path is
    // returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

std::string slurp(const std::string& path) {
    // Binary mode keeps CR and NUL bytes, so the log is compared byte for byte with the expected
    // text.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Reads the text as an input file; what read_file wrote to KIVO_ERR goes to *log.
SSMData* read_text(const std::string& text, std::string* log = nullptr) {
    std::string path = write_temp(text);
    std::string log_path = temp_path("log.txt");
    // KIVO_ERR is a global, so it is pointed at a file only for this read and set back to stderr
    // afterwards; later tests and helpers rely on finding it restored.
    KIVO_ERR = fopen(log_path.c_str(), "w");
    // read_file runs in this process, so only texts the reader accepts may come here; refused
    // texts go through read_text_fails, which reads in a child process.
    SSMData* data = read_file(path.c_str());
    // Closing flushes everything the reader wrote, so slurp sees the whole log.
    fclose(KIVO_ERR);
    KIVO_ERR = stderr;
    // The reader's first line names the input path, which differs on every call; cutting its
    // length off leaves only the later messages, so cases can give fixed expected logs.
    if (log) *log = slurp(log_path).substr(("Reading input data file: " + path + "\n").size());
    return data;
}

// Runs read_file on the path in a child process and returns everything the
// child wrote to KIVO_ERR; the child must end with status 1.
std::string read_path_fails(const std::string& path) {
    std::string log_path = temp_path("log.txt");
    // The block runs in a child process. Its exit(0) after read_file turns a reader that returns
    // instead of refusing into a wrong exit status, so the test fails. The empty pattern accepts
    // any standard error output, since the messages go to the log file instead.
    EXPECT_EXIT(
        {
            KIVO_ERR = fopen(log_path.c_str(), "w");
            read_file(path.c_str());
            exit(0);
        },
        ::testing::ExitedWithCode(1), "");
    // The log is read only after the child has ended, so it holds what the child wrote before
    // exiting.
    return slurp(log_path);
}

// The log of a failing read of the text, after the opening line.
std::string read_text_fails(const std::string& text) {
    std::string path = write_temp(text);
    std::string log = read_path_fails(path);
    std::string opening = "Reading input data file: " + path + "\n";
    // The opening line is checked here once, so the returned part can be compared with expected
    // text that does not depend on the path.
    EXPECT_EQ(log.substr(0, opening.size()), opening);
    // min keeps substr from throwing when the child wrote less than the opening line; the mismatch
    // is then already reported above and an empty string comes back.
    return log.substr(std::min(opening.size(), log.size()));
}

std::string summary_of(const SSMData* data) {
    std::string path = temp_path("summary.txt");
    // SSMData_print_summary writes to KIVO_ERR, so the same redirect-and-restore pattern as
    // read_text captures its block.
    KIVO_ERR = fopen(path.c_str(), "w");
    SSMData_print_summary(data);
    fclose(KIVO_ERR);
    KIVO_ERR = stderr;
    return slurp(path);
}

Table colidx_of(const SSMData* d) {
    // One row per replicate, each with n_time entries. With n_rep 0, as for empty input, the table
    // stays empty and the negative n_time is never used as a bound.
    Table t(d->n_rep);
    // Entries are column indices, or -1 where a replicate has no column at that time point. For
    // time points 2 and 4 in one replicate: point 1 gives -1, 2 gives 0, 3 gives -1 and 4 gives 1.
    for (int r = 0; r < d->n_rep; r++)
        for (int j = 0; j < d->n_time; j++) t[r].push_back(d->colidx[r][j]);
    return t;
}

// Checks values (column-major, missing as 0.0) and the missing lists against
// the expected values object by object.
void expect_values(const SSMData* d, const Rows& rows, const std::string& what) {
    // ASSERT returns from this helper when the object count differs, since indexing rows would
    // then run past their end.
    ASSERT_EQ(d->p, static_cast<int>(rows.size())) << what;
    // values is column-major. The value of object i in column c is at i + c * p; with p = 2,
    // object 1 of column 2 is at index 5.
    for (int c = 0; c < d->n_samples; c++) {
        std::vector<int> expected_missing, missing;
        for (int i = 0; i < d->p; i++) {
            // Every expected row must have one entry per kept column; a short row would be read
            // past its end below.
            ASSERT_EQ(static_cast<int>(rows[i].size()), d->n_samples) << what;
            double want = rows[i][c];
            if (std::isnan(want)) {
                expected_missing.push_back(i);
                // A missing value must be held as exactly 0.0, so that sums over a column can
                // include it without effect.
                EXPECT_EQ(d->values[i + c * d->p], 0.0) << what << " object " << i << " column " << c;
            } else {
                // DOUBLE_EQ allows a few units in the last place, so parsed decimals and computed
                // means such as -4/3 compare as equal.
                EXPECT_DOUBLE_EQ(d->values[i + c * d->p], want)
                    << what << " object " << i << " column " << c;
            }
        }
        // missing[c] lists the missing objects of column c in order and ends with -1; the expected
        // list gets the same end mark.
        expected_missing.push_back(-1);
        // Reads up to the -1 mark, but stops one entry past the expected length. A list without
        // its mark is then never read further than the comparison needs, and the extra entry makes
        // the two vectors differ.
        for (const int* m = d->missing[c];; m++) {
            missing.push_back(*m);
            if (*m == -1 || missing.size() > expected_missing.size()) break;
        }
        EXPECT_EQ(missing, expected_missing) << what << " column " << c;
    }
}

// One read case: the input text with the sizes, colidx table and values the reader must give for
// it.
struct Layout {
    const char* name;
    std::string text;
    // From the cases: n_samples counts the kept data columns, p the data rows, n_time the largest
    // time point and n_rep the replicates.
    int n_samples, p, n_time, n_rep;
    Table colidx;
    Rows values;
};

// Each mismatch is reported with the case name, and colidx is compared as a whole table so a
// failure prints both tables.
void expect_layout(const SSMData* d, const Layout& c) {
    EXPECT_EQ(d->n_samples, c.n_samples) << c.name;
    EXPECT_EQ(d->p, c.p) << c.name;
    EXPECT_EQ(d->n_time, c.n_time) << c.name;
    EXPECT_EQ(d->n_rep, c.n_rep) << c.name;
    EXPECT_EQ(colidx_of(d), c.colidx) << c.name;
    expect_values(d, c.values, c.name);
}

// The n_time the cases expect when no time row was read. The summary block shows 0 time points for
// such a record.
const int NO_TIME = -2147483647;

}  // namespace

TEST(ReadFile, Layouts) {
    // Every text is read in this process, so each case must be accepted. For example, replicate
    // ids 7 and 3 become replicates 0 and 1 in order of first appearance, and two columns at time
    // point 1 keep only the later one, so n_samples is 1 with value 6.
    const Layout cases[] = {
        {"three columns", "@time\t1\t2\t3\ng1\t0.5\tnan\t1.5\ng2\t1\t2\t3\n", 3, 2, 3, 1,
         {{0, 1, 2}}, {{0.5, NaN, 1.5}, {1, 2, 3}}},
        {"replicate ids 7 and 3 numbered by first appearance",
         "@time\t1\t2\t1\t2\n@replicate\t7\t7\t3\t3\ng\t1\t2\t3\t4\n", 4, 1, 2, 2,
         {{0, 1}, {2, 3}}, {{1, 2, 3, 4}}},
        {"time points 2 and 4", "@time\t2\t4\ng\t1\t2\n", 2, 1, 4, 1, {{-1, 0, -1, 1}}, {{1, 2}}},
        {"duplicate time point: only the later column is kept", "@time\t1\t1\ng\t5\t6\n", 1, 1,
         1, 1, {{0}}, {{6}}},
        {"row keys without regard to case", "@TIME\t1\t2\n@Replicate\t4\t5\ng\t1\t2\n", 2, 1, 2,
         2, {{0, -1}, {-1, 1}}, {{1, 2}}},
        {"time row continued before the replicate row",
         "@time\t1\t2\n@time\t3\n@replicate\t1\t1\t2\ng\t1\t2\t3\n", 3, 1, 3, 2,
         {{0, 1, -1}, {-1, -1, 2}}, {{1, 2, 3}}},
        {"ignored header rows: no tab, unknown key, $ line",
         "@time\n@foo\t9\t9\n@time\t1\n$x\t7\t7\ng\t4\n", 1, 1, 1, 1, {{0}}, {{4}}},
        {"@ line in the data section is a data row", "@time\t1\t2\ng\t1\t2\n@time\t3\t4\n", 2,
         2, 2, 1, {{0, 1}}, {{1, 2}, {3, 4}}},
        {"comments anywhere, trimmed blanks",
         "# head\n@time\t1\t2\t\n#\tmid\n  g  \t1 \t 2\t \n# tail\n", 2, 1, 2, 1, {{0, 1}},
         {{1, 2}}},
        {"NaN in any case and blank fields are missing, blanks around a value",
         "@time\t1\t2\t3\t4\t5\t6\t7\ng\tNaN\tNAN\t 1.5  \t1e3\t\t  \t9\n", 7, 1, 7, 1,
         {{0, 1, 2, 3, 4, 5, 6}}, {{NaN, NaN, 1.5, 1000, NaN, NaN, 9}}},
        {"empty last fields, which the trimming removed, are missing",
         "@time\t1\t2\t3\ng\t1\t2\t\nh\t\t\t\ni\t1\t \t\n", 3, 3, 3, 1, {{0, 1, 2}},
         {{1, 2, NaN}, {NaN, NaN, NaN}, {1, NaN, NaN}}},
        {"every line ending in a tab", "@time\t1\t2\t\n@replicate\t1\t1\t\ng\t1\t2\t\n", 2, 1,
         2, 1, {{0, 1}}, {{1, 2}}},
        // strtod reads this spelling of DBL_MIN with ERANGE: the 0 after it is
        // still a 0, not a value that underflowed
        {"DBL_MIN read with ERANGE, then 0", "@time\t1\t2\ng\t2.2250738585072012e-308\t0\n", 2,
         1, 2, 1, {{0, 1}}, {{DBL_MIN, 0}}},
        {"byte-order mark before the first line", "\xEF\xBB\xBF@time\t1\t2\ng\t1\t2\n", 2, 1, 2,
         1, {{0, 1}}, {{1, 2}}},
        {"byte-order mark before a comment", "\xEF\xBB\xBF# c\n@time\t1\ng\t3\n", 1, 1, 1, 1,
         {{0}}, {{3}}},
        {"time row without replicate row and without data", "@time\t1\t3\n", 2, 0, 3, 1,
         {{0, -1, 1}}, {}},
        {"empty input", "", 0, 0, NO_TIME, 0, {}, {}},
        {"comments only", "# a\n#b", 0, 0, NO_TIME, 0, {}, {}},
    };
    // The records are not freed; each case only checks what the reader returned.
    for (const Layout& c : cases) expect_layout(read_text(c.text), c);
}

TEST(ReadFile, LineEndsGiveTheSameData) {
    const std::string lf = "# c\n$other\tx\n@time\t1\t2\n@replicate\t2\t2\ng1\t1\tnan\ng2\t3\t4\n";
    // Replaces each LF by the given line end, so every variant holds the same rows.
    auto with_end = [&](const std::string& end) {
        std::string s;
        for (char ch : lf) s += ch == '\n' ? end : std::string(1, ch);
        return s;
    };
    const Layout want = {"", "", 2, 2, 2, 1, {{0, 1}}, {{1, NaN}, {3, 4}}};
    // Five variants: LF, CR and CRLF ends, and LF and CR input without the last line end. A CR is
    // one byte like an LF, so cutting the CR text to the LF length drops just its final CR.
    for (const std::string& text : {lf, with_end("\r"), with_end("\r\n"), lf.substr(0, lf.size() - 1),
                                    with_end("\r").substr(0, lf.size() - 1)}) {
        // Prints the text with its control bytes escaped, so a failure shows which line end broke
        // the read.
        SCOPED_TRACE(::testing::PrintToString(text));
        expect_layout(read_text(text), want);
    }
}

TEST(ReadFile, LongRowsAreReadWhole) {
    std::string header = "@time", row = "g";
    // 3000 columns make each data row 22894 bytes long, so the whole line must be taken before its
    // fields are split.
    for (int t = 1; t <= 3000; t++) {
        header += "\t" + std::to_string(t);
        row += "\t" + std::to_string(t) + ".25";
    }
    // The last row has no line end, so the final row is read up to the end of the input.
    SSMData* d = read_text(header + "\n" + row + "\n" + row);
    ASSERT_EQ(d->n_samples, 3000);
    ASSERT_EQ(d->p, 2);
    EXPECT_EQ(d->n_time, 3000);
    // values[0] is object 0 of column 0. Index 2 * 2999 + 1 = 5999 is object 1 of the last column,
    // since p is 2.
    EXPECT_EQ(d->values[0], 1.25);
    EXPECT_EQ(d->values[2 * 2999 + 1], 3000.25);
    // Time point 3000 in replicate 0 maps to column 2999, the last one.
    EXPECT_EQ(d->colidx[0][2999], 2999);
}

TEST(ReadFile, MetaKeysRenameTheRowKeys) {
    std::string log;
    // Meta keys match in any case and with blanks around the value, and a later one replaces an
    // earlier one. "day" wins over "first", so "@DAY" is the time row and "@rep" the replicate
    // row, while "@time" and "@replicate" become unknown keys.
    SSMData* d = read_text(
        "$primaryKEYgroupid\tfirst\n$PrimaryKeyGroupID \t day \n$secondarykeygroupid\trep\n"
        "$other\tv\n$broken\n@DAY\t1\t2\n@rep\t5\t6\n@time\t3\n@replicate\t9\ng\t1\t2\n",
        &log);
    // The echo lines give each meta key in one fixed spelling with its value trimmed. A "$" line
    // without a tab is reported as broken, and the unknown-key warnings name the renamed keys.
    EXPECT_EQ(log,
              "  $PrimaryKeyGroupID: \"first\"\n"
              "  $PrimaryKeyGroupID: \"day\"\n"
              "  $SecondaryPrimaryKeyGroupID: \"rep\"\n"
              "WARNING: Unsupported meta data key: $other\n"
              "WARNING: Broken meta data line found. Skip...\n"
              "WARNING: Header row with an unknown key skipped at line 8: \"@time\"\n"
              "       : the keys read are \"@day\" and \"@rep\" (in any case)\n"
              "WARNING: Header row with an unknown key skipped at line 9: \"@replicate\"\n"
              "       : the keys read are \"@day\" and \"@rep\" (in any case)\n");
    // @DAY 1 2 with @rep 5 6 gives two replicates with one column each, at time points 1 and 2.
    expect_layout(d, {"renamed keys", "", 2, 1, 2, 2, {{0, -1}, {-1, 1}}, {{1, 2}}});
}

TEST(ReadFile, FailuresNameTheLine) {
    // 100 columns all at time point 2147483647, each in its own replicate, so the time point table
    // would have 100 x 2147483647 entries.
    const std::string huge_time = [] {
        std::string time = "@time", rep = "@replicate";
        for (int r = 1; r <= 100; r++) {
            time += "\t2147483647";
            rep += "\t" + std::to_string(r);
        }
        return time + "\n" + rep + "\n";
    }();
    // Builds the out-of-range message, which names the line, the row key and the column with its
    // field.
    auto range = [](int line, const std::string& where) {
        return "ERROR: Time point out of range (1 to 2147483647) at line " + std::to_string(line) +
               "\n     : row \"@time\", " + where + "\n";
    };
    // Shared prefix and hint of the message for a data row whose first field is empty or blank.
    const std::string no_name = "ERROR: Data row has no object name at line ";
    const std::string no_name_hint = "\n     : the first field of a data row is the name of its "
                                     "object\n";
    struct Case {
        const char* name;
        std::string text, log;
    } cases[] = {
        {"blank line after the data rows", "@time\t1\t2\ng\t1\t2\n\n",
         "ERROR: Inconsistent number of columns: line 3\n     :   2 (previous) vs 0 (now).\n"
         "     : the line is empty; remove blank lines after the data rows\n"},
        {"line of blanks after the data rows", "@time\t1\t2\ng\t1\t2\n \t \t\n",
         "ERROR: Inconsistent number of columns: line 3\n     :   2 (previous) vs 0 (now).\n"
         "     : the line is empty; remove blank lines after the data rows\n"},
        {"blank line before the header makes it a data row", "\n@time\t1\t2\ng\t1\t2\n",
         "ERROR: No \"@time\" row found before the first data row at line 1\n"
         "     : the line is empty; remove blank lines before the header rows\n"},
        {"blank line in the header section", "@time\t1\n \n@replicate\t1\ng\t1\n",
         "ERROR: Inconsistent number of columns: line 2\n     :   1 (previous) vs 0 (now).\n"
         "     : the line is empty; remove blank lines before the data rows\n"},
        {"row short by fewer fields than its trailing tabs", "@time\t1\t2\t\ng\t1\t\t\n",
         "ERROR: Inconsistent number of columns: line 2\n     :   2 (previous) vs 1 (now).\n"},
        {"row short by more fields than its trailing tabs", "@time\t1\t2\t3\ng\t1\t\n",
         "ERROR: Inconsistent number of columns: line 2\n     :   3 (previous) vs 1 (now).\n"},
        // an empty or blank name: the first value must not become the name
        {"row beginning with a tab", "@time\t1\t2\n\t1\t2\n", no_name + "2" + no_name_hint},
        {"empty name in a table whose lines end in a tab",
         "@time\t1\t2\t3\t4\t5\t\n\t0.5\t1.5\t2.5\t0.7\t2.0\t\ng2\t1\t2\t3\t2\t4\t\n",
         no_name + "2" + no_name_hint},
        {"name of spaces", "@time\t1\t2\ng\t1\t2\n   \t1\t2\n", no_name + "3" + no_name_hint},
        {"empty name after the first row", "#\n@time\t1\ng\t1\n\t\t1\n", no_name + "4" + no_name_hint},
        {"blanks then # is no comment", "@time\t1\n  # note\ng\t1\n",
         "ERROR: Inconsistent number of columns: line 2\n     :   1 (previous) vs 0 (now).\n"},
        {"CR line ends, comments counted", "# c\r#d\r\n@time\t1\r\ng\t1\t2\r",
         "ERROR: Inconsistent number of columns: line 4\n     :   1 (previous) vs 2 (now).\n"},
        {"unconvertible value before the count check", "@time\t1\t2\t3\ng\t1\tx\n",
         "ERROR: Unrecognizable character found at line 2\n     : data column 2: \"x\"\n"},
        {"byte-order mark after the first line", "#\n\xEF\xBB\xBF@time\t1\ng\t1\n",
         "ERROR: No \"@time\" row found before the first data row at line 2\n"
         "     : the input must be a tab-separated table with a \"@time\" row above the data "
         "rows\n"},
        {"time row after the replicate row", "@time\t1\t2\t3\n@replicate\t1\t1\t1\n@time\t4\n",
         "ERROR: Inconsistent number of columns: line 3\n"},
        {"replicate row shorter than the time row", "#\n@time\t1\t2\n@replicate\t1\n",
         "ERROR: Inconsistent number of columns: line 3\n"},
        {"time row shorter than the replicate row", "@replicate\t1\t2\n@time\t1\n",
         "ERROR: Inconsistent number of columns: line 2\n"},
        {"last row cut short, without its line end", "@time\t1\t2\t3\n@replicate\t1\t1\t1\ng\t0.5\t1",
         "ERROR: Inconsistent number of columns: line 3\n     :   3 (previous) vs 2 (now).\n"},
        {"time point 0", "@time\t1\t0\n", range(1, "column 2: \"0\"")},
        {"negative time point", "#\n@time\t-3\n", range(2, "column 1: \"-3\"")},
        {"time point above int", "@time\t2147483648\n", range(1, "column 1: \"2147483648\"")},
        {"empty time field", "@time\t1\t\t2\n", "ERROR: Empty field in header row at line 1\n"},
        {"blank time field", "@time\t1\t \t2\n", "ERROR: Empty field in header row at line 1\n"},
        {"empty replicate field", "@time\t1\t2\t3\n@replicate\t1\t\t1\n",
         "ERROR: Empty field in header row at line 2\n"},
        {"replicate id above int", "@time\t1\n@replicate\t99999999999\n",
         "ERROR: Replicate id out of range at line 2\n"},
        {"time point table too large", huge_time,
         "ERROR: Too many time points: 100 replicates x 2147483647 time points (at most "
         "16777216 in all)\n"},
        {"one replicate of the largest time point", "@time\t1\t2147483647\ng\t1\t2\n",
         "ERROR: Too many time points: 1 replicates x 2147483647 time points (at most 16777216 "
         "in all)\n"},
        {"time point table just too large", "@time\t8388609\t1\n@replicate\t1\t2\n",
         "ERROR: Too many time points: 2 replicates x 8388609 time points (at most 16777216 in "
         "all)\n"},
    };
    // Each text is refused in a child process. The limit is 16777216 entries in all: 2 replicates
    // x 8388609 is 16777218, just over it, while 8388608 would fit exactly.
    for (const Case& c : cases) EXPECT_EQ(read_text_fails(c.text), c.log) << c.name;
}

// A value is a number with blanks at most around it: what a spreadsheet of
// another locale writes is refused, naming the data column and the field.
TEST(ReadFile, ValueFollowedByOtherThanBlanksIsRefused) {
    // 39 bytes. Adding "x" gives 40 bytes, shown whole. Adding "xy" gives 41, cut after 40 and
    // shown with "...". With the two-byte "µ" the 40-byte cut would split the character, so the
    // field is shown only up to 39 bytes.
    const std::string long_number = "1" + std::string(38, '0');  // 39 bytes
    struct Case {
        std::string field, shown;
    } cases[] = {
        {"10,57", "10,57"},
        {"1,234.5", "1,234.5"},
        {"0.822x", "0.822x"},
        {" 1.5 x", " 1.5 x"},
        {"1e", "1e"},
        {"nanx", "nanx"},
        {"--1", "--1"},
        {long_number + "x", long_number + "x"},                      // 40 bytes: shown whole
        {long_number + "xy", long_number + "x..."},                  // 41 bytes: cut after 40
        {long_number + "\xC2\xB5g", long_number + "..."},            // no half of a UTF-8 "µ"
    };
    for (const Case& c : cases)
        EXPECT_EQ(read_text_fails("# c\n@time\t1\t2\t3\ng\t1\t" + c.field + "\t3\n"),
                  "ERROR: Unrecognizable character found at line 3\n     : data column 2: \"" +
                      c.shown + "\"\n")
            << c.field;
}

// Values that no estimation can use are refused where they are read,
// naming the line and the data column.
TEST(ReadFile, ValueThatIsNotFiniteIsRefused) {
    // Infinity spellings in any case, and numbers beyond the double range (1e400, -1e309), are all
    // refused. The field is echoed with its surrounding blanks kept.
    for (const std::string field : {"inf", "-inf", "Infinity", "-INF", "1e400", " -1e309 "})
        EXPECT_EQ(read_text_fails("@time\t1\t2\t3\ng\t1\t2\t3\nh\t1\t" + field + "\t3\n"),
                  "ERROR: Value that is not a finite number found at line 3\n     : data column "
                  "2: \"" + field + "\"\n     : values must be finite numbers, or nan for a "
                  "missing value\n")
            << field;
}

// What is not the tab-separated table with its time row: binary or UTF-16
// text, and tables whose time row is missing or misnamed.
TEST(ReadFile, InputThatIsNotTheTableIsRefused) {
    const std::string nul =
        "ERROR: The input is a compressed or binary file, not text: NUL byte found at line ";
    const std::string nul_hint = "\n     : the input must be a plain text file (UTF-8 or ASCII); "
                                 "decompress a compressed one first\n";
    const std::string utf16 =
        "ERROR: The input is UTF-16 text (a spreadsheet's \"Unicode Text\")\n     : it must be "
        "saved as UTF-8 or plain text (tab-separated)\n";
    // The message for a table whose first data row comes before any row with the time key. The key
    // appears without "@" so renamed keys can be checked.
    auto no_time_row = [](const std::string& key, int line) {
        return "ERROR: No \"@" + key + "\" row found before the first data row at line " +
               std::to_string(line) +
               "\n     : the input must be a tab-separated table with a \"@" + key +
               "\" row above the data rows\n";
    };
    // The warning for a header row whose key is neither the time key nor the replicate key.
    auto unknown_key = [](int line, const std::string& key) {
        return "WARNING: Header row with an unknown key skipped at line " + std::to_string(line) +
               ": \"" + key + "\"\n       : the keys read are \"@time\" and \"@replicate\" (in any "
               "case)\n";
    };
    // Puts a zero byte after each byte, which is UTF-16 little-endian for ASCII text. Dropping the
    // first byte of the result puts each zero before its character, which gives the big-endian
    // order.
    auto utf16le = [](const std::string& text) {
        std::string out;
        for (char c : text) out += std::string(1, c) + '\0';
        return out;
    };
    const std::string table = "@time\t1\t2\ng\t1\t2\n";
    struct Case {
        const char* name;
        std::string text, log;
    } cases[] = {
        {"NUL byte inside a value", std::string("@time\t1\t2\ng\t-0.") + '\0' + "655\t1\n",
         nul + "2" + nul_hint},
        {"NUL byte in a comment", std::string("@time\t1\n#") + '\0' + "\ng\t1\n",
         nul + "2" + nul_hint},
        {"binary file", std::string("\x7f" "ELF\x02\x01\x01\0\0\t\xff\xfe\t\x80\n", 15),
         nul + "1" + nul_hint},
        {"UTF-16 with its byte-order mark (little-endian)", "\xFF\xFE" + utf16le(table), utf16},
        {"UTF-16 with its byte-order mark (big-endian)", "\xFE\xFF" + utf16le(table).substr(1),
         utf16},
        {"UTF-16 without byte-order mark", utf16le(table), utf16},
        {"UTF-16 big-endian without byte-order mark", '\0' + utf16le(table), utf16},
        {"UTF-16 with a comment first", utf16le("# data\n" + table), utf16},
        {"time row key mistyped", "@times\t1\t2\ng\t1\t2\n",
         unknown_key(1, "@times") + no_time_row("time", 2)},
        {"time row without its @", "# c\ntime\t1\t2\ng\t1\t2\n", no_time_row("time", 2)},
        {"spreadsheet header", "gene\t1\t2\ng\t1\t2\n", no_time_row("time", 1)},
        {"comma-separated", "@time,1,2\ng,1,2\n",
         unknown_key(1, "@time,1,2") + no_time_row("time", 2)},
        {"replicate row only", "@replicate\t1\t1\ng\t1\t2\n", no_time_row("time", 2)},
        {"renamed time key", "$primarykeygroupid\tday\n@time\t1\ng\t1\n",
         "  $PrimaryKeyGroupID: \"day\"\nWARNING: Header row with an unknown key skipped at line "
         "2: \"@time\"\n       : the keys read are \"@day\" and \"@replicate\" (in any case)\n" +
             no_time_row("day", 3)},
        {"data rows without header", "g1\ng2\n", no_time_row("time", 1)},
        {"a data row in the meta section", "g1\n$x\n@time\t1\n", no_time_row("time", 1)},
    };
    // A mistyped key or a comma-separated header line is skipped with a warning. The next line
    // then becomes the first data row and is refused as coming before any time row.
    for (const Case& c : cases) EXPECT_EQ(read_text_fails(c.text), c.log) << c.name;
}

// Each refusal says what the input is or what to write instead: compressed
// files by their kind (gzip's bytes once read as UTF-16 text), binary data,
// and the marks other programs write for a missing value.
TEST(ReadFile, RefusalsSayWhatTheInputIsOrWhatToWrite) {
    // Common ending of each compressed-file message, with the hint on how to get a table the
    // reader takes.
    const std::string decompress =
        ", not text\n     : decompress it first, or save the table as tab-separated text\n";
    const std::string binary =
        "ERROR: The input is a compressed or binary file, not text: NUL byte found at line 1\n"
        "     : the input must be a plain text file (UTF-8 or ASCII); decompress a compressed "
        "one first\n";
    // The missing-value hint is added only for the common marks of other programs. "NAs" and "--"
    // get the plain message.
    auto value = [](const std::string& field, bool missing_mark) {
        return "ERROR: Unrecognizable character found at line 3\n     : data column 2: \"" +
               field + "\"\n" +
               (missing_mark ? "     : a missing value is written nan, or its field is left empty\n"
                             : "");
    };
    // gzip -n of "@time\t1\t2\ng\t1\t2\n"; the first bytes of xz, bzip2 and zstd
    // output and of a zip archive (an .xlsx file)
    const std::string gzip(
        "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x73\x28\xc9\xcc\x4d\xe5\x34\xe4\x34\xe2\x4a"
        "\x07\x93\x00\x10\xfd\x05\xf4\x10\x00\x00\x00",
        32);
    const std::string xz("\xfd\x37\x7a\x58\x5a\x00\x00\x04\xe6\xd6\xb4\x46\x02\x00\x21\x01", 16);
    const std::string bzip2("\x42\x5a\x68\x39\x31\x41\x59\x26\x53\x59\x90\xb1\xf7\xb2\x00\x00", 16);
    const std::string zstd("\x28\xb5\x2f\xfd\x04\x58\x79\x00\x00", 9);
    const std::string zip("PK\x03\x04\x14\x00\x06\x00\x08\x00\x00\x00!\x00", 14);
    std::string two_nuls = "@time\t1\t2\t3\t4\t5\t6\t7\t8\n";
    two_nuls[1] = two_nuls[3] = '\0';
    const std::string data = "#\n@time\t1\t2\t3\ng\t1\t";
    struct Case {
        const char* name;
        std::string text, log;
    } cases[] = {
        {"gzip", gzip, "ERROR: The input is a compressed file (gzip)" + decompress},
        {"xz", xz, "ERROR: The input is a compressed file (xz)" + decompress},
        {"bzip2", bzip2, "ERROR: The input is a compressed file (bzip2)" + decompress},
        {"zstd", zstd, "ERROR: The input is a compressed file (zstd)" + decompress},
        {"zip archive", zip,
         "ERROR: The input is a compressed file (zip; a spreadsheet's .xlsx file is one)" +
             decompress},
        {"NUL bytes at even and odd positions", std::string("\x01\x02\0\x05\0\x07\0\0\x03\n", 10),
         binary},
        {"NUL bytes at one parity, too few for UTF-16", two_nuls, binary},
        {"NA", data + "NA\t3\n", value("NA", true)},
        {"n/a with blanks", data + " n/a \t3\n", value(" n/a ", true)},
        {"NULL", data + "Null\t3\n", value("Null", true)},
        {"hyphen", data + "-\t3\n", value("-", true)},
        {"question mark", data + "?\t3\n", value("?", true)},
        {"spreadsheet's #N/A", data + "#N/A\t3\n", value("#N/A", true)},
        {"NAs is no missing mark", data + "NAs\t3\n", value("NAs", false)},
        {"-- is no missing mark", data + "--\t3\n", value("--", false)},
    };
    // Each case runs in a child process and must end with status 1.
    for (const Case& c : cases) EXPECT_EQ(read_text_fails(c.text), c.log) << c.name;
}

TEST(ReadFile, HeaderFieldThatIsNotAnIntegerIsRefused) {
    struct Case {
        std::string text, log;
    } cases[] = {
        {"@time\t1\t1h\n",
         "ERROR: Header field is not an integer at line 1\n     : row \"@time\", column 2: "
         "\"1h\"\n"},
        {"#\n@time\tday1\n",
         "ERROR: Header field is not an integer at line 2\n     : row \"@time\", column 1: "
         "\"day1\"\n"},
        {"@Time\t0.5\n",
         "ERROR: Header field is not an integer at line 1\n     : row \"@Time\", column 1: "
         "\"0.5\"\n"},
        {"@time\t1.5\n",
         "ERROR: Header field is not an integer at line 1\n     : row \"@time\", column 1: "
         "\"1.5\"\n"},
        {"@time\t1\t0x2\n",
         "ERROR: Header field is not an integer at line 1\n     : row \"@time\", column 2: "
         "\"0x2\"\n"},
        {"@time\t1\t2\n@replicate\t1\tinf\n",
         "ERROR: Header field is not an integer at line 2\n     : row \"@replicate\", column 2: "
         "\"inf\"\n"},
        {"@time\t1e400\n",
         "ERROR: Header field is not an integer at line 1\n     : row \"@time\", column 1: "
         "\"1e400\"\n"},
        {"@time\t2.5e0\n",
         "ERROR: Header field is not an integer at line 1\n     : row \"@time\", column 1: "
         "\"2.5e0\"\n"},
        {"@time\t1\t2\n@REPLICATE \trep1\trep2\n",
         "ERROR: Header field is not an integer at line 2\n     : row \"@REPLICATE\", column 1: "
         "\"rep1\"\n"},
        {"$primarykeygroupid\tday\n@day\t1\t2\t3 x\n",
         "  $PrimaryKeyGroupID: \"day\"\nERROR: Header field is not an integer at line 2\n"
         "     : row \"@day\", column 3: \"3 x\"\n"},
    };
    // Every refusal names the row key as written, in its case, and the column of the field.
    for (const Case& c : cases) EXPECT_EQ(read_text_fails(c.text), c.log) << c.text;
    // Blanks and a leading plus sign around header integers are accepted.
    expect_layout(read_text("@time\t 1 \t+2 \n@replicate\t 3\t3  \ng\t1\t2\n"),
                  {"blanks and sign around header integers", "", 2, 1, 2, 1, {{0, 1}}, {{1, 2}}});
    // whole numbers as tables of floats write them
    expect_layout(read_text("@time\t1.0\t2.\t1e0\t 2.0E0 \t3e0\n@replicate\t1.0\t1.\t7e0\t7\t7.00\n"
                            "g\t1\t2\t3\t4\t5\n"),
                  {"1.0, 2., 1e0 as integers", "", 5, 1, 3, 2, {{0, 1, -1}, {2, 3, 4}},
                   {{1, 2, 3, 4, 5}}});
    // -2.0 is a whole number, so the refusal is the range error rather than "not an integer".
    EXPECT_EQ(read_text_fails("@time\t1\t-2.0\n"),
              "ERROR: Time point out of range (1 to 2147483647) at line 1\n     : row \"@time\", "
              "column 2: \"-2.0\"\n");
    // 1e12 is whole but beyond int, so it is a range error, and this message names no field.
    EXPECT_EQ(read_text_fails("@time\t1\n@replicate\t1e12\n"),
              "ERROR: Replicate id out of range at line 2\n");
}

TEST(ReadFile, ReplacedColumnsAreCountedInOneWarning) {
    struct Case {
        const char* name;
        std::string text, log;
    } cases[] = {
        {"mistyped replicate row key", "@time\t1\t2\t1\t2\n@rep\t1\t1\t2\t2\ng\t1\t2\t3\t4\n",
         "WARNING: Header row with an unknown key skipped at line 2: \"@rep\"\n"
         "       : the keys read are \"@time\" and \"@replicate\" (in any case)\n"
         "WARNING: 2 data column(s) replaced by a later column of the same replicate and time "
         "point.\n       : First: column 1 by column 3 (replicate 1, time point 1).\n"
         "       : No \"@replicate\" row was read, so all columns are replicate 1.\n"},
        {"replicate row with a repeated time point",
         "@time\t3\t1\t3\t3\n@replicate\t7\t7\t7\t8\ng\t1\t2\t3\t4\n",
         "WARNING: 1 data column(s) replaced by a later column of the same replicate and time "
         "point.\n       : First: column 1 by column 3 (replicate 7, time point 3).\n"},
        {"renamed replicate key, no data rows", "$secondarykeygroupid\tbatch\n@time\t2\t2\t2\n",
         "  $SecondaryPrimaryKeyGroupID: \"batch\"\n"
         "WARNING: 2 data column(s) replaced by a later column of the same replicate and time "
         "point.\n       : First: column 1 by column 2 (replicate 1, time point 2).\n"
         "       : No \"@batch\" row was read, so all columns are replicate 1.\n"},
        {"no collision, no warning", "@time\t1\t2\t1\t2\n@replicate\t1\t1\t2\t2\ng\t1\t2\t3\t4\n",
         ""},
    };
    for (const Case& c : cases) {
        std::string log;
        // Replacement is only a warning, so the read runs in this process and just its log is
        // compared.
        read_text(c.text, &log);
        EXPECT_EQ(log, c.log) << c.name;
    }
}

// Checks that two records hold the same data set: sizes, colidx, every value
// bit for bit and every missing list.
void expect_same_data(const SSMData* a, const SSMData* b, const std::string& what) {
    ASSERT_EQ(a->n_samples, b->n_samples) << what;
    ASSERT_EQ(a->p, b->p) << what;
    EXPECT_EQ(a->n_time, b->n_time) << what;
    EXPECT_EQ(a->n_rep, b->n_rep) << what;
    EXPECT_EQ(colidx_of(a), colidx_of(b)) << what;
    // The product is formed in size_t so a large table cannot overflow int.
    const size_t n = static_cast<size_t>(a->p) * a->n_samples;
    // memcmp compares the bits, so a -0.0 against 0.0 or a last-digit rounding difference is
    // caught, which EXPECT_DOUBLE_EQ would let pass.
    EXPECT_EQ(memcmp(a->values, b->values, n * sizeof(double)), 0) << what;
    for (int c = 0; c < a->n_samples; c++) {
        int j = 0;
        while (a->missing[c][j] == b->missing[c][j] && a->missing[c][j] != -1) j++;
        EXPECT_EQ(a->missing[c][j], b->missing[c][j]) << what << " column " << c;
    }
}

// A column replaced by a later one of the same replicate and time point is
// left out of the data set: the record, and after it each mean shift, are
// those of the input without the column (its values far off, so that any
// use of them would show).
TEST(ReadFile, ReplacedColumnLeavesNoTrace) {
    struct Case {
        const char* name;
        std::string with, without;
    } cases[] = {
        {"copy of time point 1 placed first",
         "@time\t1\t1\t2\t3\na\t100\t1\t2\t4\nb\tnan\tnan\t5\t1\n",
         "@time\t1\t2\t3\na\t1\t2\t4\nb\tnan\t5\t1\n"},
        {"two replaced in two replicates, missing values after them",
         "@time\t3\t1\t3\t1\t2\t2\n@replicate\t1\t1\t1\t2\t2\t2\n"
         "a\t100\t1\t3\t2\t-50\t4\nb\tnan\tnan\t3\tnan\t70\tnan\nc\t90\t2\tnan\t6\tnan\t10\n",
         "@time\t1\t3\t1\t2\n@replicate\t1\t1\t2\t2\n"
         "a\t1\t3\t2\t4\nb\tnan\t3\tnan\tnan\nc\t2\tnan\t6\t10\n"},
    };
    // Mode -1 stands for no shift, so the records are also compared as read. The replaced columns
    // hold values far from the rest, so a mean that counted them would differ.
    for (const Case& c : cases)
        for (int mode : {-1, 0, 1}) {
            SSMData* with = read_text(c.with);
            SSMData* without = read_text(c.without);
            if (mode >= 0) {
                SSMData_node_mean_shift(with, mode);
                SSMData_node_mean_shift(without, mode);
            }
            expect_same_data(with, without, std::string(c.name) + ", shift mode " +
                                                std::to_string(mode));
        }
    std::string log;
    // The summary counts 3 observed samples, not the 4 columns in the text.
    EXPECT_EQ(summary_of(read_text(cases[0].with, &log)),
              "--- INPUT DATA ---------\n observed samples = 3\n objects = 2\n time points = "
              "3\n replicates = 1\n------------------------\n");
    EXPECT_EQ(log,
              "WARNING: 1 data column(s) replaced by a later column of the same replicate and "
              "time point.\n       : First: column 1 by column 2 (replicate 1, time point 1).\n"
              "       : No \"@replicate\" row was read, so all columns are replicate 1.\n");
}

TEST(ReadFile, UnopenableAndUnreadableInputs) {
    // A name in the test folder that was never created.
    std::string missing = temp_path("no_such_file");
    EXPECT_EQ(read_path_fails(missing), "Reading input data file: " + missing +
                                            "\nERROR: Cannot open file: " + missing +
                                            "\n     : No such file or directory\n");
    // a file that exists, with every descriptor the process may have in use
    std::string existing = write_temp("@time\t1\ng\t1\n");
    std::string log_path = temp_path("log.txt");
    // The descriptors are used up only in the child, after its log file is open, so the log can
    // still be written and the parent keeps its own descriptors.
    EXPECT_EXIT(
        {
            KIVO_ERR = fopen(log_path.c_str(), "w");
            kivo_test::use_up_descriptors();
            read_file(existing.c_str());
            exit(0);
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(slurp(log_path), "Reading input data file: " + existing +
                                   "\nERROR: Cannot open file: " + existing +
                                   "\n     : Too many open files\n");
    // a folder, and a file whose reads fail (root reads any file whatever its
    // mode bits): offset 0 of a process' memory; the system says why
    const std::pair<std::string, std::string> unreadable[] = {
        {::testing::TempDir(), "Is a directory"}, {"/proc/self/mem", "Input/output error"}};
    for (const auto& u : unreadable)
        EXPECT_EQ(read_path_fails(u.first), "Reading input data file: " + u.first +
                                                "\nERROR: Read error in input data at line 1\n"
                                                "     : " + u.second + "\n");
}

TEST(ReadFile, StandardInputAndSummary) {
    std::string path = write_temp("@time\t1\t3\n@replicate\t1\t2\ng\t1\t2\nh\t3\t4\n");
    std::string log_path = temp_path("log.txt");
    // freopen runs only in the child, so the test process's standard input is left alone. Exit
    // code 2 tells a failed redirect apart from a refused read.
    EXPECT_EXIT(
        {
            KIVO_ERR = fopen(log_path.c_str(), "w");
            if (!freopen(path.c_str(), "r", stdin)) exit(2);
            SSMData_print_summary(read_file(nullptr));
            fclose(KIVO_ERR);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // With a null path the reader names the standard input in its opening line instead of a path.
    EXPECT_EQ(slurp(log_path),
              "Reading input data from the standard input.\n"
              "--- INPUT DATA ---------\n"
              " observed samples = 2\n"
              " objects = 2\n"
              " time points = 3\n"
              " replicates = 2\n"
              "------------------------\n");
    // Empty input gives a block of zeros; its time points read 0 although the record's n_time is
    // negative.
    EXPECT_EQ(summary_of(read_text("")),
              "--- INPUT DATA ---------\n"
              " observed samples = 0\n"
              " objects = 0\n"
              " time points = 0\n"
              " replicates = 0\n"
              "------------------------\n");
}

// More than half of the time points 1..T without a data column in any
// replicate is what calendar years as time values give.
TEST(ReadFile, SummaryWarnsWhenMostTimePointsHaveNoColumn) {
    const std::string block =
        "--- INPUT DATA ---------\n observed samples = 3\n objects = 1\n time points = 7\n"
        " replicates = 2\n------------------------\n";
    // Time points 1, 3 and 7 give n_time 7, and only 3 of the 7 have a column in any replicate,
    // fewer than half, so the warning follows the block.
    EXPECT_EQ(summary_of(read_text("@time\t1\t3\t7\n@replicate\t1\t2\t1\ng\t1\t2\t3\n")),
              block + "WARNING: Only 3 of the 7 time points have a data column\n       : time "
                      "values are step numbers 1, 2, ..., T; renumber years or other calendar "
                      "values\n");
    // half of them, counted over the replicates together: no warning
    EXPECT_EQ(summary_of(read_text("@time\t1\t6\t2\n@replicate\t1\t1\t2\ng\t1\t2\t3\n"))
                  .find("WARNING"),
              std::string::npos);
    EXPECT_EQ(summary_of(read_text("@time\t2\t4\ng\t1\t2\n")).find("WARNING"), std::string::npos);
}

// Columns: c0 (t1, r1), c1 (t3, r1), c2 (t1, r2), c3 (t2, r2); replicate 1
// has no column at t2.
const char* const SHIFT_INPUT =
    "@time\t1\t3\t1\t2\n"
    "@replicate\t1\t1\t2\t2\n"
    "a\t1\tnan\t2\t4\n"
    "b\tnan\t3\tnan\tnan\n"
    "c\t2\t4\t6\t10\n";

TEST(MeanShift, PerReplicate) {
    SSMData* d = read_text(SHIFT_INPUT);
    // Mode 1 subtracts each object's mean over its values in the same replicate. For c in
    // replicate 2, the mean of 6 and 10 is 8, which leaves -2 and 2.
    SSMData_node_mean_shift(d, 1);
    // a: r1 mean 1 (c1 missing), r2 mean 3; b: r1 mean 3, r2 all missing; c: r1 mean 3, r2 mean 8.
    expect_values(d, {{0, NaN, -1, 1}, {NaN, 0, NaN, NaN}, {-1, 1, -2, 2}}, "mode 1");
    // Column indices of each replicate in SHIFT_INPUT. After the shift each object sums to zero
    // within each replicate, and missing entries hold 0.0, so they add nothing.
    const std::vector<std::vector<int>> replicate_columns = {{0, 1}, {2, 3}};
    for (int i = 0; i < d->p; i++)
        for (const auto& columns : replicate_columns) {
            double sum = 0;
            for (int c : columns) sum += d->values[i + c * d->p];
            EXPECT_NEAR(sum, 0.0, 1e-12) << "object " << i;
        }
}

TEST(MeanShift, OverAllColumnsInEveryOtherMode) {
    for (int mode : {0, 2}) {
        SSMData* d = read_text(SHIFT_INPUT);
        // Modes 0 and 2 both subtract one mean per object over all its non-missing values. For a,
        // the mean of 1, 2 and 4 is 7/3, so 1 becomes -4/3.
        SSMData_node_mean_shift(d, mode);
        // a: mean 7/3 of 1, 2, 4; b: mean 3; c: mean 5.5 of 2, 4, 6, 10.
        expect_values(d, {{-4.0 / 3, NaN, -1.0 / 3, 5.0 / 3}, {NaN, 0, NaN, NaN},
                          {-3.5, -1.5, 0.5, 4.5}},
                      "mode " + std::to_string(mode));
        for (int i = 0; i < d->p; i++) {
            double sum = 0;
            // The sum runs over every column, including missing entries, which must still hold
            // 0.0.
            for (int c = 0; c < d->n_samples; c++) sum += d->values[i + c * d->p];
            EXPECT_NEAR(sum, 0.0, 1e-12) << "object " << i;
        }
    }
}

// Nothing to average: the records keep their shape, and an object without
// any value stays missing (0.0 held, no NaN from its empty mean).
TEST(MeanShift, DataWithoutObjectsOrReplicates) {
    struct Case {
        const char* text;
        Rows values;
    } cases[] = {
        {"", {}},
        {"@time\t1\t2\n", {}},
        {"@time\t1\t2\n@replicate\t1\t2\ng\tnan\tnan\nh\t1\tnan\n", {{NaN, NaN}, {0, NaN}}},
    };
    for (int mode : {0, 1})
        for (const Case& c : cases) {
            SSMData* d = read_text(c.text);
            // A copy of the record's fields taken before the shift, so its sizes can be compared
            // after it.
            const SSMData before = *d;
            SSMData_node_mean_shift(d, mode);
            const std::string what = "mode " + std::to_string(mode) + ": " + c.text;
            EXPECT_EQ(d->n_samples, before.n_samples) << what;
            EXPECT_EQ(d->n_time, before.n_time) << what;
            EXPECT_EQ(d->n_rep, before.n_rep) << what;
            // g has no value, so it keeps 0.0 and its missing marks. h has one value, 1, which is
            // its own mean in both modes and becomes 0.
            expect_values(d, c.values, what);
        }
}
