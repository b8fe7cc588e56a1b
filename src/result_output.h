// result_output: the A, B and per-array result files of one estimated set.
#ifndef KIVO_RESULT_OUTPUT_H
#define KIVO_RESULT_OUTPUT_H

#include "output_file.h"
#include "ssm.h"

// With a set, the files are held in it (the B file last) until
// SSMResult_publish_set; without one, each takes its name when complete.
void SSMResult_output(const SSMResult* result, const char* prefix, const char* suffix,
                      int set_label, OutputSet* set = nullptr);
void SSMResult_output_each(const SSMResult* result, const char* prefix, const char* suffix,
                           int set_label, OutputSet* set = nullptr);
void SSMResult_output_matrix(const char* name, const double* A, int rows, int cols,
                             OutputSet* set = nullptr);
// Gives the set's held files their final names in place of the earlier
// result of the set: every earlier file of the set that this run does not
// write (the K file with --state off, the A file with --each on, the
// separate files without it; the observations files, which all sets share,
// are no set's) goes, and the earlier files that the new ones replace, all
// only once every move has been made (OutputSet_publish): the earlier B file
// is moved aside first and the new B file takes its name last. A B file that
// stands thus marks the other files of its set as complete and of the same
// run. Ends the program, with the earlier result whole, when one of its files
// is write-protected or may not be moved.
void SSMResult_publish_set(OutputSet* set, const char* prefix, const char* suffix, int k,
                           int set_label);
// Ends the program when a result file name of the set (A and B, or the
// separate files and B) is a named pipe or another special file.
void SSMResult_check_file_names(const char* prefix, const char* suffix, int k, int set_label,
                                int each);

#endif
