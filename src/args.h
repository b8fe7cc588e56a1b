// args: all settings of a run, the option table and the command line.
#ifndef KIVO_ARGS_H
#define KIVO_ARGS_H

#include <cstdio>

#include "parse_args.h"
#include "rng.h"

// Release number and build date of the banner and the help text.
#define KIVO_RELEASE "1.0.0"
#define KIVO_BUILD_DATE "2026-12-14"

struct SSMEMParam {
    double converge;
    int em_loop;
    int RrI;
    int update_mu;
    int abs_converge;
    double ridge;
    int constrain_F;
    double constrain_Fg;
    int retry;
    int verbose;
};

struct SSMInit {
    double H_mean;
    double H_SD;
    double F_min;
    double F_max;
    double mu;
    double SD;
    RngStream** stream;  // heap cell that holds the handle of the one random stream
};

struct Args {
    int id;
    int seed;
    int* dims;
    int n_dims;
    int sets;
    int em_iterations;
    const char* prefix;
    const char* suffix;
    int each;
    const char* input_file;
    int log_mode;
    int sge;
    SSMEMParam* em;
    SSMInit* init;
    int gsl;
    int debug;
    int rank;
    int nprocs;
    const char* ssm_file;
    int state;
    int shift;
    int proc_file;
    int threads;
};

Args* Args_new();
SSMInit* SSMInit_new();

// The option table: 43 option keys, the key-less entry and the end entry.
// Targets are empty except the handler of -h; parse_args fills a copy.
const int ARG_SET_SIZE = 45;
extern const ArgEntry arg_set[ARG_SET_SIZE];

// Fills args from the command line, checks it and sets KIVO_ERR; ends the
// process after the help text (status 0) or an error (status 1).
void parse_args(int argc, char** argv, Args* args);
// Writes the help text to KIVO_ERR and ends the process with status 0.
[[noreturn]] void show_help();
// Writes the help text, with the default loop limit, seed and run count.
void help_write(FILE* fp);

#endif
