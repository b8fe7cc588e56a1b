// kivossm: the entry point. Sets the floating-point mode, reads the settings,
// writes the banner, creates the random stream, reads (and mean-shifts) the
// data, runs exactly one mode and writes the elapsed time of the whole run.
#include <omp.h>

#include <csignal>
#include <cstdint>
#include <cstdio>

#include "apply_kalman.h"
#include "args.h"
#include "data_scale.h"
#include "execute.h"
#include "rng.h"
#include "ssm_data.h"
#include "thread.h"
#include "util.h"

// Closes the error/log stream at the end of a run. Its messages are part of
// the run's record (the grid-engine mode's log file above all), so a log that
// could not be written (a full disk) must not end with status 0: a log file
// that failed ends with "ERROR: Failed to write file: %s\n" on standard error,
// and a failed standard error ends with status 1, its message having nowhere
// to go.
static void close_log(const Args* args) {
    if (args->log_file) {
        FILE* log = KIVO_ERR;
        KIVO_ERR = stderr;
        close_output(log, args->log_file);
    }
    if (fflush(stderr) != 0 || ferror(stderr)) kivo_exit(1);
}

// The banner with the release and build date, on the log stream.
static void write_banner() {
    fprintf(KIVO_ERR,
            "Kivo-SSM  version %s (%s)\n"
            "Copyright (C) 2026 The Kivo-SSM developers.\n"
            "\n"
            "This program comes with ABSOLUTELY NO WARRANTY.\n"
            "\n",
            KIVO_RELEASE, KIVO_BUILD_DATE);
    fprintf(KIVO_ERR, "Single process mode.\n");
    fflush(KIVO_ERR);
}

// Runs the one mode that the settings select; returns the number of sets
// that failed or whose state file could not be written, which leave the
// others' files but make the exit status 1.
static int run_mode(const Args* args, const SSMData* data) {
    if (args->ssm_file) {
        apply_Kalman(args->ssm_file, data, args->em->update_mu, args->prefix, args->suffix,
                     args->id, args->each);
        return 0;
    }
    if (args->sge) return single_set(args, data);
    if (args->threads == 1) return single_one(args, data);
    return thread(args, data);
}

int main(int argc, char** argv) {
    open_standard_descriptors();
    // A write beyond the file-size limit (ulimit -f) would otherwise kill the
    // process with SIGXFSZ, leaving its temporary files and no message; ignored,
    // the write fails with EFBIG and ends as every failed write does.
    signal(SIGXFSZ, SIG_IGN);
    set_flush_to_zero();
    // libgomp starts itself on first use and needs no start-up or shut-down
    // call. Outside the thread mode's parallel region every BLAS call runs on
    // one thread (this matters with an OpenMP build of the BLAS): the products
    // are small (k x k, p x k), and spreading them over a thread team costs
    // far more than it saves. The thread mode sets its own team size.
    omp_set_num_threads(1);

    Timer* timer = Timer_new(0);
    KIVO_ERR = stderr;
    Timer_start(timer);

    Args* args = Args_new();
    parse_args(argc, argv, args);

    write_banner();

    // seed + id + rank as 32-bit integers with wrap-around
    uint32_t seed = static_cast<uint32_t>(args->seed) + static_cast<uint32_t>(args->id) +
                    static_cast<uint32_t>(args->rank);
    Rng_new_stream(args->init->stream, RNG_MCG31M1, seed);

    SSMData* data = read_file(args->input_file);
    if (args->shift > 0) {
        fprintf(KIVO_ERR, "Applying mean shift for the input data set.\n");
        SSMData_node_mean_shift(data, args->shift == 1 ? 1 : 0);
    }
    // the model-file mode computes in the data's units, as its model does
    if (!args->ssm_file) SSMData_rescale(data);

    int failed_sets = run_mode(args, data);

    double t = Timer_get(timer);
    fprintf(KIVO_ERR, "All time: ");
    write_duration(KIVO_ERR, t);
    fprintf(KIVO_ERR, "\nX-ALL-TIME:\t%f\n", t);
    close_log(args);
    return failed_sets > 0 ? 1 : 0;
}
