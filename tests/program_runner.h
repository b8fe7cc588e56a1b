// Helpers for end-to-end tests: run the built program in a fresh temporary
// folder and read the files it wrote.
#ifndef KIVO_TEST_PROGRAM_RUNNER_H
#define KIVO_TEST_PROGRAM_RUNNER_H

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kivo_test {

// A temporary folder removed at the end of the test.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        char templ[] = "/tmp/kivo_test_XXXXXX";
        path = mkdtemp(templ);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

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

}  // namespace kivo_test

#endif
