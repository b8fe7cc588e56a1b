// args: the settings of a run with their defaults, the option table
// arg_set, parse_args (command line, checks, choice of the error/log stream)
// and the help text.
#include "args.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "parse_args.h"
#include "util.h"

// Defaults that the help text names.
static const int DEFAULT_EM_LOOP = 40000;
static const int DEFAULT_SEED = 38;
static const int DEFAULT_EM_ITERATIONS = 100;

// Longest prefix plus suffix that the 1024-byte file name buffers hold.
static const size_t MAX_PREFIX_SUFFIX = 974;

static SSMEMParam* SSMEMParam_new() {
    SSMEMParam* em = kivo_alloc<SSMEMParam>(1);
    em->converge = 1e-5;
    em->em_loop = DEFAULT_EM_LOOP;
    em->RrI = 0;
    em->update_mu = 1;
    em->abs_converge = 1;
    em->ridge = 0.0;
    em->constrain_F = 1;
    em->constrain_Fg = 0.8;
    em->retry = -1;
    em->verbose = 0;
    return em;
}

SSMInit* SSMInit_new() {
    SSMInit* init = kivo_alloc<SSMInit>(1);
    init->H_mean = 0.0;
    init->H_SD = 1.0;
    init->F_min = -1.5;
    init->F_max = 1.5;
    init->mu = 0.0;
    init->SD = 1.0;
    init->stream = kivo_alloc<RngStream*>(1);
    *init->stream = nullptr;
    return init;
}

Args* Args_new() {
    Args* args = kivo_alloc<Args>(1);
    args->id = 1;
    args->seed = DEFAULT_SEED;
    args->dims = kivo_alloc<int>(1);
    args->dims[0] = 4;
    args->n_dims = 1;
    args->sets = 1;
    args->em_iterations = DEFAULT_EM_ITERATIONS;
    args->prefix = "result";
    args->suffix = "dat";
    args->each = 0;
    args->input_file = nullptr;
    args->log_mode = 0;
    args->sge = 0;
    args->em = SSMEMParam_new();
    args->init = SSMInit_new();
    args->gsl = 0;
    args->debug = 0;
    args->rank = 0;
    args->nprocs = 1;
    args->ssm_file = nullptr;
    args->state = 1;
    args->shift = 1;
    args->proc_file = 0;
    args->threads = 1;
    args->log_file = nullptr;
    return args;
}

const ArgEntry arg_set[ARG_SET_SIZE] = {
    {ARGS_WITHOUT_KEY, ARG_STRINGS, nullptr, nullptr},
    {"-i", ARG_INT, nullptr, nullptr},
    {"-d", ARG_RANGE, nullptr, nullptr},
    {"-s", ARG_INT, nullptr, nullptr},
    {"-n", ARG_INT, nullptr, nullptr},
    {"-o", ARG_STRING, nullptr, nullptr},
    {"-e", ARG_STRING, nullptr, nullptr},
    {"--each", ARG_SWITCH, nullptr, nullptr},
    {"-E", ARG_SWITCH, nullptr, nullptr},
    {"-L", ARG_INT, nullptr, nullptr},
    {"-r", ARG_INT, nullptr, nullptr},
    {"--sge", ARG_FLAG, nullptr, nullptr},
    {"--gsl", ARG_FLAG, nullptr, nullptr},
    {"--state", ARG_SWITCH, nullptr, nullptr},
    {"--shift", ARG_INT, nullptr, nullptr},
    {"--threads", ARG_INT, nullptr, nullptr},
    {"--converge", ARG_DOUBLE, nullptr, nullptr},
    {"-c", ARG_DOUBLE, nullptr, nullptr},
    {"--EM-loop", ARG_INT, nullptr, nullptr},
    {"--em-loop", ARG_INT, nullptr, nullptr},
    {"-l", ARG_INT, nullptr, nullptr},
    {"--RrI", ARG_SWITCH, nullptr, nullptr},
    {"-R", ARG_SWITCH, nullptr, nullptr},
    {"--update-mu", ARG_SWITCH, nullptr, nullptr},
    {"--abs-converge", ARG_SWITCH, nullptr, nullptr},
    {"--ridge", ARG_DOUBLE, nullptr, nullptr},
    {"--constrain-F", ARG_SWITCH, nullptr, nullptr},
    {"-F", ARG_SWITCH, nullptr, nullptr},
    {"--constrain-Fg", ARG_DOUBLE, nullptr, nullptr},
    {"-g", ARG_DOUBLE, nullptr, nullptr},
    {"--retry", ARG_INT, nullptr, nullptr},
    {"--verbose", ARG_INT, nullptr, nullptr},
    {"-v", ARG_INT, nullptr, nullptr},
    {"--H-mean", ARG_DOUBLE, nullptr, nullptr},
    {"--H-SD", ARG_DOUBLE, nullptr, nullptr},
    {"--F-max", ARG_DOUBLE, nullptr, nullptr},
    {"--F-min", ARG_DOUBLE, nullptr, nullptr},
    {"--mu", ARG_DOUBLE, nullptr, nullptr},
    {"--SD", ARG_DOUBLE, nullptr, nullptr},
    {"--ssm", ARG_STRING, nullptr, nullptr},
    {"--proc-file", ARG_FLAG, nullptr, nullptr},
    {"-P", ARG_FLAG, nullptr, nullptr},
    {"--debug", ARG_INT, nullptr, nullptr},
    {"-h", ARG_FUNC, reinterpret_cast<void*>(&show_help), nullptr},
    {nullptr, 0, nullptr, nullptr},
};

// Sets the target of the entry with the given key in a copy of arg_set.
static void arg_target(ArgEntry* table, const char* key, void* target, int* count = nullptr) {
    ArgEntry* e = table;
    while (strcmp(e->key, key) != 0) e++;
    e->target = target;
    e->count = count;
}

// Arguments without a key, gathered so that a second one is seen: taking
// the last one would drop the others without a word.
// The names point into argv; the list itself is freed when parse_args
// returns or is left by an error.
struct ArgFiles {
    char** names = nullptr;
    int count = 0;
    ~ArgFiles() { free(names); }
};

// Fills the targets of a copy of arg_set. -d writes into args->dims from its
// start (parse_args empties the list first), so it replaces the default.
static void arg_fill_targets(ArgEntry* table, Args* args, ArgFiles* files) {
    SSMEMParam* em = args->em;
    SSMInit* init = args->init;
    arg_target(table, ARGS_WITHOUT_KEY, &files->names, &files->count);
    arg_target(table, "-i", &args->id);
    arg_target(table, "-d", &args->dims, &args->n_dims);
    arg_target(table, "-s", &args->sets);
    arg_target(table, "-n", &args->em_iterations);
    arg_target(table, "-o", &args->prefix);
    arg_target(table, "-e", &args->suffix);
    arg_target(table, "--each", &args->each);
    arg_target(table, "-E", &args->each);
    arg_target(table, "-L", &args->log_mode);
    arg_target(table, "-r", &args->seed);
    arg_target(table, "--sge", &args->sge);
    arg_target(table, "--gsl", &args->gsl);
    arg_target(table, "--state", &args->state);
    arg_target(table, "--shift", &args->shift);
    arg_target(table, "--threads", &args->threads);
    arg_target(table, "--converge", &em->converge);
    arg_target(table, "-c", &em->converge);
    arg_target(table, "--EM-loop", &em->em_loop);
    arg_target(table, "--em-loop", &em->em_loop);
    arg_target(table, "-l", &em->em_loop);
    arg_target(table, "--RrI", &em->RrI);
    arg_target(table, "-R", &em->RrI);
    arg_target(table, "--update-mu", &em->update_mu);
    arg_target(table, "--abs-converge", &em->abs_converge);
    arg_target(table, "--ridge", &em->ridge);
    arg_target(table, "--constrain-F", &em->constrain_F);
    arg_target(table, "-F", &em->constrain_F);
    arg_target(table, "--constrain-Fg", &em->constrain_Fg);
    arg_target(table, "-g", &em->constrain_Fg);
    arg_target(table, "--retry", &em->retry);
    arg_target(table, "--verbose", &em->verbose);
    arg_target(table, "-v", &em->verbose);
    arg_target(table, "--H-mean", &init->H_mean);
    arg_target(table, "--H-SD", &init->H_SD);
    arg_target(table, "--F-max", &init->F_max);
    arg_target(table, "--F-min", &init->F_min);
    arg_target(table, "--mu", &init->mu);
    arg_target(table, "--SD", &init->SD);
    arg_target(table, "--ssm", &args->ssm_file);
    arg_target(table, "--proc-file", &args->proc_file);
    arg_target(table, "-P", &args->proc_file);
    arg_target(table, "--debug", &args->debug);
}

// Opens the log file name for writing, keeping its name in args, or ends the
// program.
static FILE* arg_open_log(Args* args, const char* name) {
    FILE* fp = fopen(name, "w");
    if (!fp) fatal("ERROR: Cannot open log file: %s\n     : %s\n", name, strerror(errno));
    size_t size = strlen(name) + 1;
    char* copy = kivo_alloc<char>(size);
    memcpy(copy, name, size);
    args->log_file = copy;
    return fp;
}

// The error/log stream chosen by log_mode: 0 auto (a log file per -i in the
// grid-engine mode, else standard error), 1 a log file per rank, 2 standard
// error, anything else the null device.
static FILE* arg_log_stream(Args* args) {
    char name[1024];
    switch (args->log_mode) {
        case 0:
            if (!args->sge) return stderr;
            snprintf(name, sizeof(name), "%s.log.%06d", args->prefix, args->id);
            return arg_open_log(args, name);
        case 1:
            snprintf(name, sizeof(name), "%s.log.%06d", args->prefix, args->rank);
            return arg_open_log(args, name);
        case 2:
            return stderr;
        default:
            return arg_open_log(args, "/dev/null");
    }
}

// -n and -s of the estimation modes and -i of the grid-engine mode, checked
// before the data are read and before the log file is opened: a grid-engine
// task's error then reaches the batch system's output, and no log file is
// named from a bad -i. The model-file mode uses -n and -s not at all and -i
// only as a label.
static void arg_check_counts(const Args* args) {
    if (args->ssm_file) return;
    if (args->em_iterations < 1)
        fatal("ERROR: Number of EM runs per set (-n) must be 1 or more: %d\n", args->em_iterations);
    if (args->sets < 1) fatal("ERROR: Number of sets (-s) must be 1 or more: %d\n", args->sets);
    if (args->sge && args->id < 1)
        fatal("ERROR: The job ID (-i) must be 1 or more in the grid-engine mode: %d\n", args->id);
    // the single mode labels its sets -i, -i + 1, ..., -i + -s - 1
    bool single_mode = !args->sge && args->threads == 1;
    if (single_mode && static_cast<long long>(args->id) + args->sets - 1 > INT_MAX)
        fatal("ERROR: Set labels from -i to -i + -s - 1 must not exceed %d: -i %d -s %d\n",
              INT_MAX, args->id, args->sets);
}

// One input file is read. A second name is mostly a value that went astray,
// as the 3 of "-d 1 3 data.txt": refused, naming both, before anything is
// read or written.
static void arg_take_input_file(Args* args, const ArgFiles* files) {
    if (files->count > 1)
        fatal("ERROR: More than one input file given: \"%s\" and \"%s\"\n     : one input file "
              "is read; an argument that is neither an option nor its value is taken as a "
              "file name\n     : (join a list of dimensions with commas, as in -d 1,3)\n",
              files->names[0], files->names[1]);
    if (files->count == 1) args->input_file = files->names[0];
}

void parse_args(int argc, char** argv, Args* args) {
    ArgEntry table[ARG_SET_SIZE];
    memcpy(table, arg_set, sizeof(table));
    ArgFiles files;
    arg_fill_targets(table, args, &files);

    // -d grows the list from empty; without -d the default entry stays.
    int n_default_dims = args->n_dims;
    args->n_dims = 0;
    int failed = ParseArgs_set(table, argc, argv);
    if (args->n_dims == 0) args->n_dims = n_default_dims;
    if (failed) {
        fprintf(KIVO_ERR, "ERROR: Unknown argument specified: %s\n", argv[failed]);
        help_write(KIVO_ERR);
        fflush(KIVO_ERR);
        kivo_exit(1);
    }
    arg_take_input_file(args, &files);

    if (args->proc_file) {
        size_t size = strlen(args->prefix) + 10;
        char* prefix = kivo_alloc<char>(size);
        snprintf(prefix, size, "%s.P%04d", args->prefix, args->nprocs);
        args->prefix = prefix;
    }

    if (strlen(args->prefix) + strlen(args->suffix) > MAX_PREFIX_SUFFIX)
        fatal("ERROR: Output file name too long.\n");

    double g = args->em->constrain_Fg;
    if (!(g >= 0.0 && g <= 1.0)) fatal("ERROR: Value for -g option neends to be from 0 to 1.\n");
    if (g == 1.0) args->em->constrain_Fg = 1.0 - 0.0001;

    // With any of these not a finite number no initial model has a finite
    // log-likelihood, and an unlimited retry would try for ever.
    const struct {
        const char* key;
        double value;
    } finite_settings[] = {
        {"--SD", args->init->SD},         {"--mu", args->init->mu},
        {"--H-mean", args->init->H_mean}, {"--F-min", args->init->F_min},
        {"--F-max", args->init->F_max},   {"--ridge", args->em->ridge},
    };
    for (const auto& s : finite_settings)
        if (!std::isfinite(s.value))
            fatal("ERROR: Value for %s option needs to be a finite number: %g\n", s.key, s.value);

    arg_check_counts(args);
    KIVO_ERR = arg_log_stream(args);
}

void help_write(FILE* fp) {
    fprintf(fp,
            "Kivo-SSM  version %s (%s)\n"
            "Copyright (C) 2026 The Kivo-SSM developers.\n"
            "\n"
            "Usage:\n"
            "  [mpirun [mpi options]] kivossm [options] file\n"
            "\n"
            "Options: (default values)\n"
            "  -d X[-Y:[Z]]  Region of dimensions. X, Y, and Z are integer values. (4)\n"
            "  -h            Show this help.\n"
            "  -i N          ID to distinguish concurrent executions. (N=1)\n"
            "  -l N          Loop limit in the EM algorithm. (N=%d)\n",
            KIVO_RELEASE, KIVO_BUILD_DATE, DEFAULT_EM_LOOP);
    fprintf(fp,
            "  -L {0|1|2}    Log mode. 0: auto, 1: all, 2: stderr. (0)\n"
            "  -r N          Random seed. (N=%d)\n",
            DEFAULT_SEED);
    fprintf(fp,
            "  --shift {0|1|2}\n"
            "                Mean shift mode. \n"
            "                  0: do nothing, 1: shift for replicates, 2: shift for all. (1)\n"
            "  --sge         SGE mode. (not specified)\n"
            "  --ssm file\n"
            "                Read SSM model file to calculate state variables.\n"
            "  -s N          Number of models (sets) for one size of dimensions. (N=1)\n"
            "  --threads N   Number of threads. (1)\n"
            "  -e STR        Output file name suffix. (STR=\"dat\")\n"
            "  --each {on|off}\n"
            "                Output resultant matrices/vectors in separate files. (off)\n"
            "  -o STR        Output file name prefix. (STR=\"result\")\n"
            "  --proc-file | -P\n"
            "                Insert the number of processes to the output file prefix. (not\n"
            "                 specified)\n"
            "  --state {on|off}\n"
            "                Output the estimated state variables. (on)\n"
            "  -n N          Iterations (num. of inital values) for EM. (N=%d)\n",
            DEFAULT_EM_ITERATIONS);
    fprintf(fp,
            "  -l N | --em-loop N\n"
            "                Maximum limit of EM loops to converge. (N=20000)\n"
            "  --constrain-F {on|off} | -F {on|off}\n"
            "                Constrain F. (on)\n"
            "  --constrain-Fg X | -g X\n"
            "                Strength of contraining F. 0 < X < 1. (X=1.0)\n"
            "  --update-mu {on|off}\n"
            "                Update mu_0 or not. (on)\n"
            "  -c X | --converge X\n"
            "                Condition of convergence. (X=1.0E-5)\n"
            "  -R {on|off} | --RrI {on|off}\n"
            "                Assume R=rI or diagonal. R: system noise. (off)\n"
            "  --retry N     Maximum retry count. -1 for unlimited retry. (-1)\n"
            "  --abs-converge {on|off}\n"
            "                Use absolute convergence condition. (on)\n"
            "  --ridge X     Ridge. (X=0.0)\n"
            "  --H-mean X    Mean of H (elementwise Gaussian) (X=0.0)\n"
            "  --H-SD X      S.D. of H (elementwise Gaussian) (X=1.0)\n"
            "  --F-max X     Upper bound of F (uniform distribution) (X=1.5)\n"
            "  --F-min X     Lower bound of F (uniform distribution) (X=-1.5)\n"
            "  --mu X        Mean mu_0 (diagonal-elementwise Gaussian) (X=0.0)\n"
            "  --SD X        S.D sd_0 (diagonal-elementwise Gaussian) (X=1.0)\n");
}

// A help text that could not be written (a full disk, a closed pipe) is no
// help shown: status 1.
void show_help() {
    help_write(KIVO_ERR);
    bool failed = fflush(KIVO_ERR) != 0 || ferror(KIVO_ERR);
    kivo_exit(failed ? 1 : 0);
}
