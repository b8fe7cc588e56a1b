// ssm_data: the input data set, its reader and the mean shift.
#ifndef KIVO_SSM_DATA_H
#define KIVO_SSM_DATA_H

struct SSMData {
    double* values;  // p x n_samples, column-major; a missing value holds 0.0
    int n_samples;   // number of data columns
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

#endif
