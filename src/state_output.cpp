// state_output: the state-variable files of one model and data set. Per
// replicate the filter and smoother run, and the predicted, filtered and
// smoothed means (Xp, Xf, Xs), their projections H x (Yp, Yf, Ys) and the
// observed values (Y) are written for the time points 1..n_time: by default
// into one K file with a part per replicate, with --each into one file per
// quantity and replicate.
#include "state_output.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include "data_scale.h"
#include "kalman.h"
#include "math/Matrix.h"
#include "output_file.h"
#include "util.h"

static const int NAME_SIZE = OUTPUT_NAME_SIZE;

// Tags of the three mean sequences, then of their projections H x.
const char* const STATE_FILE_TAGS[6] = {"Xp", "Xf", "Xs", "Yp", "Yf", "Ys"};
static const char* const* const MEAN_TAGS = STATE_FILE_TAGS;
static const char* const* const PROJ_TAGS = STATE_FILE_TAGS + 3;

void SSMState_file_name(char* name, const char* prefix, int k, int set_label, const char* tag,
                        int rep, const char* suffix) {
    snprintf(name, NAME_SIZE, "%s.D%03d.S%03d.%s.%d.%s", prefix, k, set_label, tag, rep, suffix);
}

void SSMData_file_name(char* name, const char* prefix, int rep, const char* suffix) {
    snprintf(name, NAME_SIZE, "%s.%s.%d.%s", prefix, "Y", rep, suffix);
}

// The K file's name into name (NAME_SIZE bytes); ends the program when it
// does not fit.
static void state_file_name(char* name, const char* prefix, int k, int set_label,
                            const char* suffix) {
    int n = snprintf(name, NAME_SIZE, "%s.D%03d.S%03d.K.%s", prefix, k, set_label, suffix);
    if (n < 0 || n >= NAME_SIZE) fatal("ERROR: Output prefix and/or postfix too long.\n");
}

void SSMState_check_file_names(const char* prefix, const char* suffix, int k, int set_label,
                               int n_rep, int each) {
    char name[NAME_SIZE];
    if (!each) {
        state_file_name(name, prefix, k, set_label, suffix);
        OutputFile_refuse_special(name);
        return;
    }
    for (int rep = 1; rep <= n_rep; rep++) {
        for (const char* tag : STATE_FILE_TAGS) {
            SSMState_file_name(name, prefix, k, set_label, tag, rep, suffix);
            OutputFile_refuse_special(name);
        }
    }
}

void SSMData_check_file_names(const char* prefix, const char* suffix, int n_rep) {
    char name[NAME_SIZE];
    for (int rep = 1; rep <= n_rep; rep++) {
        SSMData_file_name(name, prefix, rep, suffix);
        OutputFile_refuse_special(name);
    }
}

// The k values of x, tab-separated, ended by a line break.
static void write_state_row(FILE* fp, const double* x, int k) {
    for (int j = 0; j < k; j++) fprintf(fp, j ? "\t%.17f" : "%.17f", x[j]);
    fputc('\n', fp);
}

// The p values of H x (H p x k), computed in tmp_p.
static void write_Hx_row(FILE* fp, const double* H, const double* x, int p, int k, double* tmp_p) {
    // tmp_p = H x
    dgemv_("N", &p, &k, &Matrix_DOUBLE_ONE, H, &p, x, &Matrix_INT_ONE, &Matrix_DOUBLE_ZERO, tmp_p,
           &Matrix_INT_ONE);
    write_state_row(fp, tmp_p, p);
}

// The observed values of time point t (1..n_time) of replicate rep, in the
// data's units; "NAN" for a missing value and for every object when the time
// point has no data.
static void write_observation_row(FILE* fp, const SSMData* data, int rep, int t) {
    int p = data->p;
    int c = data->colidx[rep][t - 1];
    if (c < 0) {
        for (int i = 0; i < p; i++) fputs(i ? "\tNAN" : "NAN", fp);
    } else {
        const double* y = data->values + static_cast<size_t>(c) * p;
        const int* miss = data->missing[c];
        for (int i = 0; i < p; i++) {
            if (i) fputc('\t', fp);
            if (*miss == i) {
                fputs("NAN", fp);
                miss++;
            } else {
                fprintf(fp, "%.15f", SSMData_shown_value(data, y[i]));
            }
        }
    }
    fputc('\n', fp);
}

int Kalman_apply_output(const SSM* ssm, const double* H_shown, int k, const SSMData* data,
                        SSMState* state, SSMWork* work, const char* prefix, const char* suffix,
                        int set_label, int required, OutputSet* set) {
    char name[NAME_SIZE];
    state_file_name(name, prefix, k, set_label, suffix);
    fprintf(KIVO_ERR, "Outputting the calculated state variables: %s\n", name);
    fflush(KIVO_ERR);

    OutputFile out;
    if (!OutputFile_open(&out, name, set)) {
        if (required) fatal("ERROR: Cannot open file: %s\n     : %s\n", name, strerror(errno));
        fprintf(KIVO_ERR, "WARNING: Cannot open file: %s\n       : %s\n", name, strerror(errno));
        return 1;
    }
    FILE* fp = out.fp;
    int p = data->p;
    int n_time = data->n_time;
    for (int r = 0; r < data->n_rep; r++) {
        fprintf(fp, "# REPLICATE %d\n", r + 1);
        Kalman_filter_smoother(ssm, state, k, data, r, work);
        double** means[3] = {state->Xp, state->Xf + 1, state->Xs + 1};
        for (int q = 0; q < 3; q++) {
            fprintf(fp, "# %s\n", MEAN_TAGS[q]);
            for (int t = 1; t <= n_time; t++) {
                fprintf(fp, "%d\t", t);
                write_state_row(fp, means[q][t - 1], k);
            }
            fputs("\n\n", fp);
        }
        for (int q = 0; q < 3; q++) {
            fprintf(fp, "# %s\n", PROJ_TAGS[q]);
            for (int t = 1; t <= n_time; t++) {
                fprintf(fp, "%d\t", t);
                write_Hx_row(fp, H_shown, means[q][t - 1], p, k, work->Hx);
            }
            fputs("\n\n", fp);
        }
        fputs("# Y\n", fp);
        for (int t = 1; t <= n_time; t++) {
            fprintf(fp, "%d\t", t);
            write_observation_row(fp, data, r, t);
        }
        fputs("\n\n", fp);
    }
    OutputFile_close(&out);
    return 0;
}

void Kalman_apply_output_each(const SSM* ssm, const double* H_shown, int k, const SSMData* data,
                              SSMState* state, SSMWork* work, const char* prefix,
                              const char* suffix, int set_label, OutputSet* set) {
    char name[NAME_SIZE];
    int p = data->p;
    int n_time = data->n_time;
    for (int r = 0; r < data->n_rep; r++) {
        Kalman_filter_smoother(ssm, state, k, data, r, work);
        double** means[3] = {state->Xp, state->Xf + 1, state->Xs + 1};
        for (int q = 0; q < 3; q++) {
            SSMState_file_name(name, prefix, k, set_label, MEAN_TAGS[q], r + 1, suffix);
            fprintf(KIVO_ERR, "%s ...\n", name);
            fflush(KIVO_ERR);
            SSMState_output(name, means[q], k, n_time, set);
        }
        for (int q = 0; q < 3; q++) {
            SSMState_file_name(name, prefix, k, set_label, PROJ_TAGS[q], r + 1, suffix);
            fprintf(KIVO_ERR, "%s ...\n", name);
            fflush(KIVO_ERR);
            SSM_output_Hx(name, H_shown, means[q], p, k, n_time, work->Hx, set);
        }
        SSMData_file_name(name, prefix, r + 1, suffix);
        fprintf(KIVO_ERR, "%s ...\n", name);
        fflush(KIVO_ERR);
        SSMData_output(data, name, r, set);
    }
}

// One row per vector X[0..rows-1] of k values.
void SSMState_output(const char* name, double* const* X, int k, int rows, OutputSet* set) {
    OutputFile out;
    if (!OutputFile_open(&out, name, set))
        fatal("ERROR: Cannot open file: %s\n     : %s\n", name, strerror(errno));
    FILE* fp = out.fp;
    for (int t = 0; t < rows; t++) write_state_row(fp, X[t], k);
    OutputFile_close(&out);
}

// One row of H x (H p x k) per vector X[0..rows-1]; tmp_p holds p values.
void SSM_output_Hx(const char* name, const double* H, double* const* X, int p, int k, int rows,
                   double* tmp_p, OutputSet* set) {
    OutputFile out;
    if (!OutputFile_open(&out, name, set))
        fatal("ERROR: Cannot open file: %s\n     : %s\n", name, strerror(errno));
    FILE* fp = out.fp;
    for (int t = 0; t < rows; t++) write_Hx_row(fp, H, X[t], p, k, tmp_p);
    OutputFile_close(&out);
}

// The observed values of replicate rep (from 0), one row per time point.
void SSMData_output(const SSMData* data, const char* name, int rep, OutputSet* set) {
    OutputFile out;
    if (!OutputFile_open(&out, name, set))
        fatal("Cannot open file: %s\n     : %s\n", name, strerror(errno));
    FILE* fp = out.fp;
    for (int t = 1; t <= data->n_time; t++) write_observation_row(fp, data, rep, t);
    OutputFile_close(&out);
}
