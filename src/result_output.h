// result_output: the A, B and per-array result files of one estimated set.
#ifndef KIVO_RESULT_OUTPUT_H
#define KIVO_RESULT_OUTPUT_H

#include "ssm.h"

void SSMResult_output(const SSMResult* result, const char* prefix, const char* suffix,
                      int set_label);
void SSMResult_output_each(const SSMResult* result, const char* prefix, const char* suffix,
                           int set_label);
void SSMResult_output_matrix(const char* name, const double* A, int rows, int cols);
// Removes the set's B file, if any, before the set's files are written: the B
// file is written last, so one that stands marks the other files of the set
// as complete and of the same run.
void SSMResult_remove_summary(const char* prefix, const char* suffix, int k, int set_label);

#endif
