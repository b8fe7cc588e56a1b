// state_output: the state-variable files (combined K file or per quantity).
#ifndef KIVO_STATE_OUTPUT_H
#define KIVO_STATE_OUTPUT_H

#include "output_file.h"
#include "ssm.h"
#include "ssm_data.h"

// Both run the filter and the smoother with ssm on the data as estimated
// (the twin, data_scale.h) and write the projections with H_shown, the
// model's H in the data's units (p x k), and the observations in the data's
// units.
//
// Writes the K file. Returns 0 when it was written; 1 when it could not be
// opened, after "WARNING: Cannot open file: %s\n" (its set's other files are
// still written), or, when the file is the run's one product (required), ends
// the program with an error naming it and the system's reason. With a set,
// the files are held in it until it is published; without one, each takes
// its name when complete.
int Kalman_apply_output(const SSM* ssm, const double* H_shown, int k, const SSMData* data,
                        SSMState* state, SSMWork* work, const char* prefix, const char* suffix,
                        int set_label, int required = 0, OutputSet* set = nullptr);
void Kalman_apply_output_each(const SSM* ssm, const double* H_shown, int k, const SSMData* data,
                              SSMState* state, SSMWork* work, const char* prefix,
                              const char* suffix, int set_label, OutputSet* set = nullptr);
// Ends the program when a state file name of the set (the K file, or the
// separate files of every replicate) is a named pipe or another special file.
void SSMState_check_file_names(const char* prefix, const char* suffix, int k, int set_label,
                               int n_rep, int each);
// The same for the observations files of --each, which every set shares.
void SSMData_check_file_names(const char* prefix, const char* suffix, int n_rep);
// Tags of the separate state files: Xp, Xf, Xs, then their projections Yp, Yf, Ys.
extern const char* const STATE_FILE_TAGS[6];
// Builds "%s.D%03d.S%03d.<tag>.<rep>.%s" into name (OUTPUT_NAME_SIZE bytes).
void SSMState_file_name(char* name, const char* prefix, int k, int set_label, const char* tag,
                        int rep, const char* suffix);
// Builds "%s.Y.<rep>.%s", the observations file of a replicate, into name
// (OUTPUT_NAME_SIZE bytes).
void SSMData_file_name(char* name, const char* prefix, int rep, const char* suffix);
void SSMState_output(const char* name, double* const* X, int k, int rows,
                     OutputSet* set = nullptr);
void SSM_output_Hx(const char* name, const double* H, double* const* X, int p, int k, int rows,
                   double* tmp_p, OutputSet* set = nullptr);
void SSMData_output(const SSMData* data, const char* name, int rep, OutputSet* set = nullptr);

#endif
