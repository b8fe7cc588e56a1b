// result_output: the A, B and per-array result files of one estimated set.
#ifndef KIVO_RESULT_OUTPUT_H
#define KIVO_RESULT_OUTPUT_H

#include "ssm.h"

void SSMResult_output(const SSMResult* result, const char* prefix, const char* suffix,
                      int set_label);
void SSMResult_output_each(const SSMResult* result, const char* prefix, const char* suffix,
                           int set_label);
void SSMResult_output_matrix(const char* name, const double* A, int rows, int cols);
// Gives the set's held files (OutputFile_hold) their final names in place of
// the earlier result of the set: first the earlier B file is removed, then
// every earlier file of the set that this run does not write (the K file
// with --state off, the A file with --each on, the separate files without
// it; the observations files, which all sets share, are no set's), then the
// held files take their names, the B file last. A B file that stands thus
// marks the other files of its set as complete and of the same run. Ends the
// program, with nothing of the earlier result touched, when one of its files
// is write-protected.
void SSMResult_publish_set(const char* prefix, const char* suffix, int k, int set_label);

#endif
