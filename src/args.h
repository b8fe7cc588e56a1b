// args: all settings of a run, the option table and the command line.
#ifndef KIVO_ARGS_H
#define KIVO_ARGS_H

#include "rng.h"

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
// Fills args from the command line, checks it and sets KIVO_ERR; ends the
// process after the help text (status 0) or an error (status 1).
void parse_args(int argc, char** argv, Args* args);
[[noreturn]] void show_help();

#endif
