// Test helpers for the output writers: whole-file reads, a captured
// KIVO_ERR and long path prefixes.
#ifndef KIVO_TESTS_OUTPUT_TEST_UTIL_H
#define KIVO_TESTS_OUTPUT_TEST_UTIL_H

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "util.h"

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Names in dir, sorted.
inline std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Points KIVO_ERR at a temporary file for the object's lifetime; text()
// returns what was written so far.
struct CapturedLog {
    FILE* saved;
    FILE* fp;
    CapturedLog() : saved(KIVO_ERR), fp(tmpfile()) { KIVO_ERR = fp; }
    ~CapturedLog() {
        KIVO_ERR = saved;
        fclose(fp);
    }
    std::string text() {
        fflush(fp);
        long n = ftell(fp);
        std::string s(static_cast<size_t>(n), '\0');
        rewind(fp);
        size_t got = fread(&s[0], 1, s.size(), fp);
        s.resize(got);
        fseek(fp, 0, SEEK_END);
        return s;
    }
};

// A prefix of exactly `length` characters below dir whose directories exist,
// each path component short enough for the file system.
inline std::string long_prefix(const std::string& dir, size_t length) {
    std::string s = dir;
    while (length - s.size() > 150) {
        s += "/" + std::string(std::min<size_t>(200, length - s.size() - 100), 'd');
        mkdir(s.c_str(), 0700);
    }
    s += "/" + std::string(length - s.size() - 1, 'f');
    return s;
}

#endif
