// ssm_data: the input data set, its reader and the mean shift.
#ifndef KIVO_SSM_DATA_H
#define KIVO_SSM_DATA_H

struct SSMData {
    double* values;  // p x n_samples, column-major; a missing value holds 0.0
    int n_samples;   // number of data columns; a column replaced by a later one of the
                     // same replicate and time point is not among them
    int p;           // number of objects
    int n_time;      // largest time value; -2147483647 without a time column
    int n_rep;       // number of distinct replicate ids
    int** colidx;    // n_rep rows of n_time ints: data column of time point t at t-1, or -1
    int** missing;   // per data column: ascending missing objects, ended by -1
    // The estimation modes work on the values times 2^-scale_exp (0: the
    // values as read); llh_shift turns their log-likelihood into the data's
    // units (data_scale.h).
    int scale_exp;
    double llh_shift;
};

// Reads the input file, or standard input when name is null. Ends the
// program with status 1 after an error.
SSMData* read_file(const char* name);
// Writes the input summary block to KIVO_ERR, and after it a warning when
// more than half of the time points 1..T have no data column.
void SSMData_print_summary(const SSMData* data);
// mode 1: one mean per object and replicate; any other mode: over all columns.
void SSMData_node_mean_shift(SSMData* data, int mode);

// Calls fn(c) for the data column c of every time point of every replicate
// that has one, replicate after replicate, each in time order.
template <typename Fn>
void for_each_data_column(const SSMData* data, Fn fn) {
    for (int r = 0; r < data->n_rep; r++)
        for (int t = 0; t < data->n_time; t++)
            if (data->colidx[r][t] != -1) fn(data->colidx[r][t]);
}

// Calls fn(i) for every object i of 0..p-1 that is not in miss (a missing
// list: ascending, ended by -1).
template <typename Fn>
void for_each_observed(int p, const int* miss, Fn fn) {
    for (int i = 0; i < p; i++) {
        if (i == *miss) {
            miss++;
            continue;
        }
        fn(i);
    }
}

#endif
