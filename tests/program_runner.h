// Helpers for end-to-end tests: run the built program in a fresh temporary
// folder and read the files it wrote.
#ifndef KIVO_TEST_PROGRAM_RUNNER_H
#define KIVO_TEST_PROGRAM_RUNNER_H

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "util.h"

namespace kivo_test {

// Lowers the limit of open descriptors to those open now, so that the next
// open() fails with EMFILE ("Too many open files"). For a death test's
// child: the program's exit then skips the destructors, where a sanitizer's
// checks would need descriptors of their own.
inline void use_up_descriptors() {
    kivo_exit_hook = [](int status) { _exit(status); };
    int lowest_free = dup(0);
    close(lowest_free);
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(lowest_free);
    setrlimit(RLIMIT_NOFILE, &limit);
}

struct RunResult {
    int status;
    std::string err;  // what the program wrote to standard error
};

inline std::string read_text(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool file_exists(const std::string& name) { return std::filesystem::exists(name); }

// Runs the program with the given arguments (a shell word list) in dir.
inline RunResult run_program(const TempDir& dir, const std::string& args) {
    std::string err_file = dir / "stderr.txt";
    std::string cmd = "cd '" + dir.path.string() + "' && '" KIVOSSM_EXE "' " + args + " 2> '" +
                      err_file + "' > /dev/null < /dev/null";
    int raw = std::system(cmd.c_str());
    RunResult result;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.err = read_text(err_file);
    return result;
}

// Runs the program in dir as run_program does, under a time limit (a hang
// ends as status 124) and, when memory_kb is not 0, a limit of its address
// space (ulimit -v); redirect may replace its standard input.
inline RunResult run_bounded(const TempDir& dir, const std::string& args, long memory_kb = 0,
                             const std::string& redirect = "") {
    std::string err_file = dir / "stderr.txt";
    std::string limit = memory_kb ? "ulimit -v " + std::to_string(memory_kb) + " && " : "";
    std::string cmd = "cd '" + dir.path.string() + "' && " + limit +
                      "timeout 30 '" KIVOSSM_EXE "' " + args + " 2> '" + err_file +
                      "' > /dev/null < /dev/null " + redirect;
    int raw = std::system(cmd.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_text(err_file)};
}

// The files a run left in dir, its captured standard error aside.
inline std::vector<std::string> files_left(const TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& f : std::filesystem::directory_iterator(dir.path))
        if (f.path().filename() != "stderr.txt") names.push_back(f.path().filename());
    return names;
}

inline void write_file(const std::string& name, const std::string& text) {
    FILE* fp = fopen(name.c_str(), "wb");
    if (!fp) abort();
    fwrite(text.data(), 1, text.size(), fp);
    fclose(fp);
}

inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

inline size_t count_occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) n++;
    return n;
}

// Copies the data file source to name with the values of data row i (from
// 0) multiplied by row_scale(i) (exactly, for a power of two: the products
// are printed with 17 digits).
template <typename Fn>
void write_rows_scaled(const std::string& source, const std::string& name, Fn row_scale) {
    std::istringstream in(read_text(source));
    FILE* fp = fopen(name.c_str(), "w");
    std::string line;
    for (int row = 0; std::getline(in, line);) {
        if (line.empty() || line[0] == '#' || line[0] == '@') {
            fprintf(fp, "%s\n", line.c_str());
            continue;
        }
        const double scale = row_scale(row++);
        std::istringstream fields(line);
        std::string field;
        std::getline(fields, field, '\t');
        fputs(field.c_str(), fp);
        while (std::getline(fields, field, '\t')) {
            double v = strtod(field.c_str(), nullptr);
            if (std::isnan(v))
                fputs("\tnan", fp);
            else
                fprintf(fp, "\t%.17g", v * scale);
        }
        fputc('\n', fp);
    }
    fclose(fp);
}

// The same with every value multiplied by scale.
inline void write_scaled(const std::string& source, const std::string& name, double scale) {
    write_rows_scaled(source, name, [scale](int) { return scale; });
}

}  // namespace kivo_test

#endif
