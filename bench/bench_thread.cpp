// Benchmark of the thread mode: the same estimation (8 sets of the example
// data, 8 EM runs each) with 1, 2, 4 and 8 threads; prints the wall time and
// the speedup over one thread. The result files go to a folder of its own in
// /tmp, removed at the end.
//
//   bench_thread [data file]
#include <sys/time.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "args.h"
#include "ssm_data.h"
#include "thread.h"
#include "util.h"

static double now() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec * 1e-6;
}

// The result files of a run go to prefix, in a folder that main removes.
static double run_threads(int threads, const char* data_file, const std::string& prefix) {
    std::vector<std::string> words = {"kivossm", "--threads", std::to_string(threads), "-d", "2,3",
                                      "-s", "4", "-n", "8", "-l", "3000", "-L", "3", "-o",
                                      prefix, data_file};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    KIVO_ERR = stderr;
    Args* args = Args_new();
    parse_args(static_cast<int>(argv.size()), argv.data(), args);
    Rng_new_stream(args->init->stream, RNG_MCG31M1,
                   static_cast<uint32_t>(args->seed + args->id + args->rank));
    SSMData* data = read_file(args->input_file);
    SSMData_node_mean_shift(data, 1);
    double start = now();
    thread(args, data);
    return now() - start;
}

int main(int argc, char** argv) {
    const char* data_file = argc > 1 ? argv[1] : KIVO_EXAMPLES "/example.txt";
    printf("thread mode, %s: -d 2,3 -s 4 -n 8 -l 3000 (64 EM runs in 8 sets)\n", data_file);
    printf("%8s %12s %10s\n", "threads", "seconds", "speedup");
    char folder[] = "/tmp/kivo_bench_thread_XXXXXX";
    if (!mkdtemp(folder)) {
        perror("bench_thread: cannot make a folder for the result files");
        return 1;
    }
    double one = 0.0;
    for (int threads : {1, 2, 4, 8}) {
        double t = run_threads(threads, data_file, std::string(folder) + "/run");
        if (threads == 1) one = t;
        printf("%8d %12.3f %10.2f\n", threads, t, one / t);
        fflush(stdout);
    }
    std::filesystem::remove_all(folder);
    return 0;
}
