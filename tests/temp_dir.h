// The tests' one temporary folder: a fresh folder under /tmp, removed with
// everything in it when the object goes.
#ifndef KIVO_TESTS_TEMP_DIR_H
#define KIVO_TESTS_TEMP_DIR_H

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kivo_test {

// Also as a static object of a test file, or a member of a test fixture:
// the children of death tests, which end through exit(), leave the folder
// to the process that made it.
struct TempDir {
    std::filesystem::path path;
    pid_t owner;
    TempDir() : owner(getpid()) {
        char templ[] = "/tmp/kivo_test_XXXXXX";
        if (!mkdtemp(templ)) abort();
        path = templ;
    }
    ~TempDir() {
        std::error_code ignored;
        if (getpid() == owner) std::filesystem::remove_all(path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

}  // namespace kivo_test

#endif
