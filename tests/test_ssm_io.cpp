// Tests of the model file: the block byte for byte, round trip, the reader's
// tolerance of label lines, extra fields and line ends, and its failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "ssm_io.h"
#include "util.h"

namespace {

// A temporary stream holding text, positioned at its start.
FILE* text_file(const std::string& text) {
    // The stream is left open at its first byte; whoever reads it closes it, as read_text does,
    // while a death-test child simply exits with it open.
    FILE* fp = tmpfile();
    fwrite(text.data(), 1, text.size(), fp);
    rewind(fp);
    return fp;
}

std::string read_all(FILE* fp) {
    std::string text;
    // Rewinding first lets a stream that was just written be read back from its first byte without
    // the caller seeking.
    rewind(fp);
    int c;
    while ((c = getc(fp)) != EOF) text.push_back(static_cast<char>(c));
    return text;
}

std::string write_block(const SSM* ssm, int p, int k) {
    // The block goes through a real FILE, so the tests compare exactly the bytes SSM_write_fp
    // produces, line ends included.
    FILE* fp = tmpfile();
    SSM_write_fp(ssm, p, k, fp);
    std::string text = read_all(fp);
    fclose(fp);
    return text;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    // Moving pos past the inserted text keeps a replacement that contains the searched text from
    // being matched again: "\n" to "\r\n" changes each line end once and the loop ends.
    for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
        s.replace(pos, from.size(), to);
    return s;
}

// A 3 x 2 model with values whose fixed-point text is known exactly.
SSM* small_model() {
    SSM* m = SSM_new(3, 2);
    const double exp[] = {0.5, -2.0};
    // Matrices are stored column by column: var(0, 1) is index 2, so 0.125 ends the first written
    // row of SSM::var, and H(0, 1) = 0.75 is index 3.
    const double var[] = {1.0, 0.25, 0.125, 4.0};
    const double H[] = {1.5, -2.5, 3.0, 0.75, 5.0, -6.0};
    // 0.1 has no exact binary form, so its 18 decimals show 0.100000000000000006; -1e-20 lies
    // below 1e-6 in magnitude and is written in exponent form.
    const double R[] = {0.1, 2.0, -1e-20};
    const double F[] = {0.5, 0.0, -0.25, 1.0};
    const double Q[] = {1.0, 1e6};
    std::copy(exp, exp + 2, m->exp);
    std::copy(var, var + 4, m->var);
    std::copy(H, H + 6, m->H);
    std::copy(R, R + 3, m->R);
    std::copy(F, F + 4, m->F);
    std::copy(Q, Q + 2, m->Q);
    return m;
}

// A header line and a "p\tk" line, an empty line, then six sections in the order exp, var, H, R,
// F, Q, each a label with its row and column counts, its rows with tab-separated values, and an
// empty line.
const char* const SMALL_BLOCK =
    "SSM_p_k\t1\t2\n"
    "3\t2\n"
    "\n"
    "SSM::exp\t2\t1\n"
    "0.500000000000000000\n"
    "-2.000000000000000000\n"
    "\n"
    "SSM::var\t2\t2\n"
    "1.000000000000000000\t0.125000000000000000\n"
    "0.250000000000000000\t4.000000000000000000\n"
    "\n"
    "SSM::H\t3\t2\n"
    "1.500000000000000000\t0.750000000000000000\n"
    "-2.500000000000000000\t5.000000000000000000\n"
    "3.000000000000000000\t-6.000000000000000000\n"
    "\n"
    "SSM::R\t3\t1\n"
    "0.100000000000000006\n"
    "2.000000000000000000\n"
    "-9.99999999999999945e-21\n"
    "\n"
    "SSM::F\t2\t2\n"
    "0.500000000000000000\t-0.250000000000000000\n"
    "0.000000000000000000\t1.000000000000000000\n"
    "\n"
    "SSM::Q\t2\t1\n"
    "1.000000000000000000\n"
    "1000000.000000000000000000\n"
    "\n";

// EXPECT_EQ compares doubles exactly, so a round trip passes only if every value reads back to the
// same bits; -0.0 and 0.0 still compare equal, which is why the sign of a zero is checked on its
// own.
void expect_same_model(const SSM* a, const SSM* b, int p, int k) {
    for (int i = 0; i < k; i++) EXPECT_EQ(a->exp[i], b->exp[i]) << "exp " << i;
    for (int i = 0; i < k * k; i++) EXPECT_EQ(a->var[i], b->var[i]) << "var " << i;
    for (int i = 0; i < p * k; i++) EXPECT_EQ(a->H[i], b->H[i]) << "H " << i;
    for (int i = 0; i < p; i++) EXPECT_EQ(a->R[i], b->R[i]) << "R " << i;
    for (int i = 0; i < k * k; i++) EXPECT_EQ(a->F[i], b->F[i]) << "F " << i;
    for (int i = 0; i < k; i++) EXPECT_EQ(a->Q[i], b->Q[i]) << "Q " << i;
}

SSM* read_text(const std::string& text, int* p, int* k) {
    FILE* fp = text_file(text);
    SSM* ssm = SSM_read_fp(fp, p, k);
    fclose(fp);
    return ssm;
}

// Death-test body: reads one block with errors on stderr; status 0 if it returns.
void read_and_exit(FILE* fp) {
    // Death tests match their pattern against stderr, so the child sends its error output there.
    KIVO_ERR = stderr;
    int p = 0, k = 0;
    SSM_read_fp(fp, &p, &k);
    // A read that returns ends the child with status 0, which fails the ExitedWithCode(1) check
    // instead of passing silently.
    exit(0);
}

}  // namespace

TEST(ModelFile, WritesBlockByteForByte) {
    std::string text = write_block(small_model(), 3, 2);
    EXPECT_EQ(text, SMALL_BLOCK);
    // Three header lines plus six sections of a label, their rows and an empty line: exp, var, F
    // and Q have k rows each, H and R have p rows each, so 15 + 4k + 2p, 29 lines for 3 x 2.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 15 + 4 * 2 + 2 * 3);
}

TEST(ModelFile, LineCountIs15Plus4kPlus2p) {
    // Each array holds its own index as values, so every position writes a different number; 1 x 1
    // is the smallest model.
    for (auto [p, k] : {std::pair{1, 1}, std::pair{5, 3}}) {
        SSM* m = SSM_new(p, k);
        for (int i = 0; i < p * k; i++) m->H[i] = i;
        for (int i = 0; i < k * k; i++) m->var[i] = m->F[i] = i;
        for (int i = 0; i < p; i++) m->R[i] = i;
        for (int i = 0; i < k; i++) m->exp[i] = m->Q[i] = i;
        std::string text = write_block(m, p, k);
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 15 + 4 * k + 2 * p) << p << "x" << k;
        // The block ends with Q's last row and then the empty line.
        EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
    }
}

TEST(ModelFile, RoundTripKeepsValuesAndStopsAfterBlock) {
    const int p = 4, k = 3;
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> mag(-2.0, 6.0);
    // Magnitudes from 1e-2 to 1e6 with random sign all stay in the fixed form, so exact equality
    // checks that 18 decimals carry each of these values back unchanged.
    auto draw = [&]() { return (gen() & 1 ? -1.0 : 1.0) * std::pow(10.0, mag(gen)); };
    SSM* m = SSM_new(p, k);
    for (int i = 0; i < k; i++) m->exp[i] = draw(), m->Q[i] = draw();
    for (int i = 0; i < k * k; i++) m->var[i] = draw(), m->F[i] = draw();
    for (int i = 0; i < p * k; i++) m->H[i] = draw();
    for (int i = 0; i < p; i++) m->R[i] = draw();

    // An A result file goes on after the block; the reader must leave it unread.
    FILE* fp = tmpfile();
    SSM_write_fp(m, p, k, fp);
    // The appended label stands for whatever follows the block in a larger file.
    fputs("SSMResult::D\t3\t4\n", fp);
    rewind(fp);
    int rp = 0, rk = 0;
    SSM* r = SSM_read_fp(fp, &rp, &rk);
    char next[64] = "";
    // The next line read must be the appended label, so the reader consumed the block up to and
    // including its final empty line and no further.
    ASSERT_NE(fgets(next, sizeof(next), fp), nullptr);
    fclose(fp);
    EXPECT_STREQ(next, "SSMResult::D\t3\t4\n");
    ASSERT_EQ(rp, p);
    ASSERT_EQ(rk, k);
    expect_same_model(r, m, p, k);
}

// Below 1e-6 in magnitude (zero aside) a value's 18 decimals would lose
// digits, so it is written in exponent form; from 1e-6 on, and for zero of
// either sign, the fixed form stays.
TEST(ModelFile, TinyValuesTakeExponentFormAndReadBackExactly) {
    // The largest double below 1e-6, which takes the exponent form, while 1e-6 itself stays in the
    // fixed form, as R[1] shows.
    const double below = std::nextafter(1e-6, 0.0);
    SSM* m = SSM_new(2, 1);
    m->exp[0] = 0.0, m->var[0] = 1.5, m->H[0] = 1e-7, m->H[1] = -3e-300;
    m->R[0] = 5e-7, m->R[1] = 1e-6, m->F[0] = -0.0, m->Q[0] = below;
    const std::string block =
        "SSM_p_k\t1\t2\n2\t1\n\n"
        "SSM::exp\t1\t1\n0.000000000000000000\n\n"
        "SSM::var\t1\t1\n1.500000000000000000\n\n"
        "SSM::H\t2\t1\n9.99999999999999955e-08\n-3.00000000000000024e-300\n\n"
        "SSM::R\t2\t1\n4.99999999999999977e-07\n0.000001000000000000\n\n"
        "SSM::F\t1\t1\n-0.000000000000000000\n\n"
        "SSM::Q\t1\t1\n9.99999999999999743e-07\n\n";
    EXPECT_EQ(write_block(m, 2, 1), block);
    int p = 0, k = 0;
    SSM* back = read_text(block, &p, &k);
    expect_same_model(back, m, 2, 1);
    // Needed because EXPECT_EQ treats -0.0 as equal to 0.0.
    EXPECT_TRUE(std::signbit(back->F[0]));

    // every magnitude from the smallest normal numbers up to the boundary
    const int n = 200;
    SSM* tiny = SSM_new(n, 1);
    std::mt19937_64 gen(11);
    // 1e-307 is still above the smallest normal double, so every drawn value is normal and at most
    // 1e-6.
    std::uniform_real_distribution<double> mag(-307.0, -6.0);
    for (int i = 0; i < n; i++) tiny->H[i] = (i % 2 ? -1.0 : 1.0) * std::pow(10.0, mag(gen));
    for (int i = 0; i < n; i++) tiny->R[i] = std::pow(10.0, mag(gen));
    // The one-value matrices get the boundary value as well, so every section holds a value of
    // exponent form.
    tiny->exp[0] = tiny->var[0] = tiny->F[0] = tiny->Q[0] = below;
    back = read_text(write_block(tiny, n, 1), &p, &k);
    expect_same_model(back, tiny, n, 1);
}

// Variants of the written block that must read as the same model: the
// reader looks only at line 2 and the value positions.
TEST(ModelFile, ReaderIgnoresEverythingButPositions) {
    const std::string block = SMALL_BLOCK;
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"as written", block},
        {"CR LF line ends", replace_all(block, "\n", "\r\n")},
        {"CR line ends", replace_all(block, "\n", "\r")},
        {"other label names and counts",
         replace_all(replace_all(block, "SSM::var\t2\t2", "SSM::var\t9\t9"), "SSM::H", "xyz")},
        {"other header line", replace_all(block, "SSM_p_k\t1\t2", "anything")},
        {"extra fields on line 2", replace_all(block, "3\t2\n\n", "3\t2\t7\n\n")},
        {"extra fields and text after numbers",
         replace_all(replace_all(block, "0.750000000000000000\n", "0.75\t99\tx\n"),
                     "2.000000000000000000\n", "2.0 trailing\n")},
        {"no empty line after Q", block.substr(0, block.size() - 1)},
        {"no line end after the last value", block.substr(0, block.size() - 2)},
    };
    int ep = 0, ek = 0;
    // The unchanged block, read once, is the model every variant must equal.
    SSM* expected = read_text(block, &ep, &ek);
    // The tiny R value is written in exponent form and reads back exactly.
    EXPECT_EQ(expected->R[2], -1e-20);
    // H[3] is row 0, column 1, the value the extra-fields case rewrites as 0.75 followed by 99 and
    // x.
    EXPECT_EQ(expected->H[3], 0.75);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int p = 0, k = 0;
        SSM* m = read_text(c.text, &p, &k);
        EXPECT_EQ(p, 3);
        EXPECT_EQ(k, 2);
        expect_same_model(m, expected, 3, 2);
    }
}

TEST(ModelFile, SpacesInsteadOfTabsWithOneStateTakeFirstNumber) {
    SSM* m = SSM_new(1, 1);
    m->exp[0] = 0.5, m->var[0] = 1.0, m->H[0] = 2.0, m->R[0] = 3.0, m->F[0] = 0.25, m->Q[0] = 1.0;
    // With k = 1 each H row holds one value, so "-1.5 7 8" reads as -1.5; with k = 2 a
    // space-separated row is a read failure.
    std::string text = replace_all(write_block(m, 1, 1), "SSM::H\t1\t1\n2.000000000000000000",
                                   "SSM::H\t1\t1\n-1.5 7 8");
    int p = 0, k = 0;
    SSM* r = read_text(text, &p, &k);
    EXPECT_EQ(r->H[0], -1.5);
    EXPECT_EQ(r->F[0], 0.25);
}

TEST(ModelFile, ReadFailuresEndWithStatusOne) {
    const std::string block = SMALL_BLOCK;
    const std::string fail = "^ERROR: Failed to read the SSM parameters\\.\n$";
    // The line is pasted into a regular expression unchanged, so a caller whose line holds a dot
    // escapes it, as the decimal case does.
    auto sizes = [](const std::string& line) {
        return "^ERROR: Invalid sizes in the SSM parameters: \"" + line +
               "\"\n     : p and k must be whole numbers from 1 to 2147483647\n$";
    };
    // Start of Q's last value; cutting there leaves every line but that value.
    size_t last_q = block.rfind("1000000.");
    struct Case {
        const char* what;
        std::string text;
        std::string message;
    } cases[] = {
        {"empty file", "", fail},
        {"one line", "SSM_p_k\t1\t2\n", fail},
        {"empty line 2", replace_all(block, "3\t2\n\n", "\n\n"), fail},
        {"line 2 without tab", replace_all(block, "3\t2\n\n", "3\n\n"), fail},
        {"ends after a label line", block.substr(0, block.find("SSM::H\t3\t2\n") + 11), fail},
        {"ends one line before the last value", block.substr(0, last_q), fail},
        {"matrix row with spaces", replace_all(block, "1.500000000000000000\t0.75", "1.5 0.75"),
         fail},
        {"matrix row with too few fields", replace_all(block, "0.250000000000000000\t4.0", "0.25"),
         fail},
        {"p of 0", replace_all(block, "3\t2\n\n", "0\t2\n\n"), sizes("0\t2")},
        {"k of -1", replace_all(block, "3\t2\n\n", "3\t-1\n\n"), sizes("3\t-1")},
        // atoi would wrap it to 2
        {"p beyond int", replace_all(block, "3\t2\n\n", "4294967298\t3\n\n"),
         sizes("4294967298\t3")},
        {"p just beyond int", replace_all(block, "3\t2\n\n", "2147483648\t2\n\n"),
         sizes("2147483648\t2")},
        // 20 digits: a 64-bit sum of them wraps to 6 before any later test
        {"p beyond 64 bits", replace_all(block, "3\t2\n\n", "18446744073709551622\t2\n\n"),
         sizes("18446744073709551622\t2")},
        {"p with a letter", replace_all(block, "3\t2\n\n", "3x\t2\n\n"), sizes("3x\t2")},
        {"k as a decimal", replace_all(block, "3\t2\n\n", "3\t2.0\n\n"), sizes("3\t2\\.0")},
        {"k empty", replace_all(block, "3\t2\n\n", "3\t\n\n"), sizes("3\t")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case runs in its own child process, so the exit of one failed read does not end the
        // test.
        EXPECT_EXIT(read_and_exit(text_file(c.text)), testing::ExitedWithCode(1), c.message);
    }
}

// The stream error gives the same message as the truncated files above.
TEST(ModelFile, ReadErrorOfTheStreamIsAReadFailure) {
    // reading a write-only stream fails
    EXPECT_EXIT(read_and_exit(fopen("/dev/null", "w")), testing::ExitedWithCode(1),
                "^ERROR: Failed to read the SSM parameters\\.\n$");
}
