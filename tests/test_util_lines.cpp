// Tests of the line reader and the growable arrays.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util.h"

namespace {

// Every line Str_readline returns for the bytes, until it returns 1.
std::vector<std::string> read_lines(const std::string& bytes) {
    FILE* fp = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "r");
    // A zero-length buffer is replaced by /dev/null, which gives a stream already at its end.
    if (bytes.empty()) fp = fopen("/dev/null", "r");
    EXPECT_NE(fp, nullptr);
    std::vector<std::string> lines;
    char* buff = nullptr;
    int64_t size = 0;
    int status;
    // The loop stops at the first status other than 0; only 1, the end, is accepted, and more than
    // 100 lines counts as a reader that never stops.
    while ((status = Str_readline(fp, &buff, &size)) == 0) {
        // Copy before the next call can overwrite or reallocate buff.
        lines.emplace_back(buff);
        if (lines.size() > 100) break;
    }
    EXPECT_EQ(status, 1);
    free(buff);
    fclose(fp);
    return lines;
}

}  // namespace

TEST(StrReadline, LineEnds) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> lines;
    } cases[] = {
        {"mixed CR LF, CR and LF", "a\r\nb\rc\n", {"a", "b", "c"}},
        {"final LF gives no extra line", "x\ny\n", {"x", "y"}},
        {"last line without end", "x\ny", {"x", "y"}},
        {"one LF", "\n", {""}},
        {"empty input", "", {}},
        {"lone CR at the very end is not a line", "a\n\r", {"a"}},
        {"only a CR", "\r", {}},
        {"trailing CR ends the last line", "a\r", {"a"}},
        {"CR CR gives one empty line", "a\r\rb", {"a", "", "b"}},
        {"LF CR is two line ends", "a\n\rb", {"a", "", "b"}},
        {"blank lines kept", "\n\n  \t\nz", {"", "", "  \t", "z"}},
    };
    // Case names state the rule each checks, e.g. CR followed by CR is two ends with an empty line
    // between.
    for (const Case& c : cases) EXPECT_EQ(read_lines(c.bytes), c.lines) << c.name;
}

TEST(StrReadline, LinesOfAnyLengthAcrossTheChunk) {
    for (size_t len : {1022u, 1023u, 1024u, 1025u, 2046u, 2047u, 2048u, 5000u}) {
        std::string a(len, 'a'), b(len / 3, 'b');
        // Distinct repeating letters expose any piece lost or doubled where a line is read in
        // parts.
        for (size_t i = 0; i < len; i++) a[i] = static_cast<char>('a' + i % 26);
        EXPECT_EQ(read_lines(a + "\r\n" + b + "\n" + a), (std::vector<std::string>{a, b, a}))
            << "length " << len;
    }
}

TEST(StrReadline, BufferGrowsToTheLineAndNeverShrinks) {
    std::string bytes = std::string(3000, 'x') + "\nab\n";
    FILE* fp = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "r");
    char* buff = nullptr;
    int64_t size = 0;
    ASSERT_EQ(Str_readline(fp, &buff, &size), 0);
    // 3001 bytes hold the 3000 characters and the null.
    EXPECT_EQ(size, 3001);
    ASSERT_EQ(Str_readline(fp, &buff, &size), 0);
    EXPECT_STREQ(buff, "ab");
    // A shorter line leaves the buffer at its largest size.
    EXPECT_EQ(size, 3001);
    // at the end the previous line stays in the buffer
    ASSERT_EQ(Str_readline(fp, &buff, &size), 1);
    EXPECT_STREQ(buff, "ab");
    EXPECT_EQ(Str_readline(fp, &buff, &size), 1);
    free(buff);
    fclose(fp);
}

TEST(StrReadline, ReadErrorOfADirectoryEnds) {
    FILE* fp = fopen(".", "r");
    ASSERT_NE(fp, nullptr);
    char* buff = nullptr;
    int64_t size = 0;
    // A failed read is reported as -1, not as the end.
    EXPECT_EQ(Str_readline(fp, &buff, &size), -1);
    free(buff);
    fclose(fp);
}

TEST(Arrays, CapacityDoubles) {
    IntArray ints = {};
    DoubleArray doubles = {};
    EXPECT_EQ(ints.capacity, 0);
    // Capacity goes 0, 1, 2, 4, 8, 16 and grows only when an append finds the array full.
    const int64_t capacity_after[] = {1, 2, 4, 4, 8, 8, 8, 8, 16};
    for (int n = 1; n <= 9; n++) {
        ASSERT_EQ(IntArray_add(&ints, n * 10), &ints);
        ASSERT_EQ(DoubleArray_add(&doubles, n * 0.5), &doubles);
        EXPECT_EQ(ints.size, n);
        EXPECT_EQ(ints.capacity, capacity_after[n - 1]) << n << " appends";
        EXPECT_EQ(doubles.capacity, capacity_after[n - 1]) << n << " appends";
    }
    for (int n = 1; n <= 9; n++) {
        EXPECT_EQ(ints.data[n - 1], n * 10);
        EXPECT_EQ(doubles.data[n - 1], n * 0.5);
    }
    free(ints.data);
    free(doubles.data);
}

TEST(Arrays, CompareSortsAscendingWithoutOverflow) {
    // INT_MIN and INT_MAX would overflow a subtracting comparator; the repeated 3 must compare
    // equal.
    int v[] = {3, INT_MIN, 0, INT_MAX, -1, 3};
    qsort(v, 6, sizeof(int), IntArray_cmp);
    EXPECT_EQ(std::vector<int>(v, v + 6), (std::vector<int>{INT_MIN, -1, 0, 3, 3, INT_MAX}));
    int a = INT_MIN, b = INT_MAX;
    EXPECT_LT(IntArray_cmp(&a, &b), 0);
    EXPECT_GT(IntArray_cmp(&b, &a), 0);
    EXPECT_EQ(IntArray_cmp(&a, &a), 0);
}
