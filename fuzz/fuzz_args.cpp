// Fuzz target: the command line, parsed by parse_args into fresh settings as
// main does. The input is split into arguments at its NUL bytes.
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "args.h"
#include "fuzz_harness.h"

// Frees the settings that Args_new made and parse_args filled; the program
// itself keeps them for good. The prefix is the program's own copy only when
// it points into neither the arguments nor the default.
static void free_args(Args* args, const char* default_prefix, const std::string& buffer) {
    const char* prefix = args->prefix;
    bool in_buffer = prefix >= buffer.data() && prefix < buffer.data() + buffer.size() + 1;
    if (prefix != default_prefix && !in_buffer) free(const_cast<char*>(prefix));
    free(args->dims);
    free(args->em);
    free(args->init->stream);
    free(args->init);
    free(const_cast<char*>(args->log_file));
    free(args);
}

static char work_dir[] = "/tmp/kivo_fuzz_args_XXXXXX";

static void remove_work_dir() { rmdir(work_dir); }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Log files are named from the prefix: write them in a private folder,
    // and see below that no argument names another folder. Corpus folders
    // must therefore be given as absolute paths.
    if (!mkdtemp(work_dir) || chdir(work_dir) != 0) abort();
    atexit(remove_work_dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* bytes, size_t size) {
    fuzz_setup();
    std::string buffer(reinterpret_cast<const char*>(bytes), size);
    if (buffer.find('/') != std::string::npos) return 0;
    std::vector<char*> argv{const_cast<char*>("kivossm")};
    for (size_t start = 0; start < buffer.size();) {
        argv.push_back(&buffer[start]);
        start += strlen(&buffer[start]) + 1;
    }
    argv.push_back(nullptr);

    FILE* log = KIVO_ERR;
    Args* args = Args_new();
    const char* default_prefix = args->prefix;
    try {
        parse_args(static_cast<int>(argv.size()) - 1, argv.data(), args);
    } catch (const ProgramExit& e) {
        if (e.status != 0 && e.status != 1) abort();
    }
    if (args->n_dims < 0) abort();
    if (KIVO_ERR != log && KIVO_ERR != stderr) fclose(KIVO_ERR);
    if (args->log_file && strcmp(args->log_file, "/dev/null") != 0) unlink(args->log_file);
    free_args(args, default_prefix, buffer);
    return 0;
}
