// execute: the single and grid-engine modes, the per-set output step and the
// checks that every estimation mode makes before any work.
#ifndef KIVO_EXECUTE_H
#define KIVO_EXECUTE_H

#include "args.h"
#include "ssm.h"
#include "ssm_data.h"

// Both return the number of sets that ended with "Estimation failed for this
// set." and wrote no file, or whose state file could not be written.
int single_one(const Args* args, const SSMData* data);
int single_set(const Args* args, const SSMData* data);
// The records of one estimation context, made once for the capacity
// dimension: the model EM runs on, the records the E- and M-step write, and
// the result's D (k x p) and L (k).
struct EstimationContext {
    SSM* ssm;
    SSMState* state;
    SSMSuffStat* stat_rep;
    SSMSuffStat* stat_sum;
    SSMWork* work;
    double* D;
    double* L;
};
EstimationContext EstimationContext_new(const SSMData* data, int capacity, int constrain_F);

// Writes one set: canonical form (into result and ctx's D and L), state
// files, result files, its B file last; everything written is in the data's
// units, from a copy of the result's model made in spare, a model record of
// the context's capacity whose content is no longer needed (the record the
// last EM run worked in). Returns 1 when the K file could not be opened (its
// warning written), else 0.
int ssm_output(SSMResult* result, EstimationContext* ctx, SSM* spare, const SSMData* data,
               const char* prefix, const char* suffix, int set_label, int each, int state_on);

// The largest dimension of -d, the capacity of the single and thread modes'
// records, also written to the log.
int max_dimension(const Args* args);

// Ends the program with an error when the data hold no object or no time point.
void check_data_usable(const SSMData* data);
// Ends the program with an error when the folder of the output prefix does
// not exist or takes no files, before any work whose results would be lost.
void check_output_folder(const char* prefix);
// Ends the program with an error naming the object's data row unless every
// object has a positive initial observation variance (otherwise every
// attempt fails and the retries would never end) that is a normal double in
// the data's units and in the twin's.
void check_object_variances(const SSMData* data);
// Ends the program with an error unless the estimation can run: usable data,
// a writable output folder, a loop limit of at least 1, every dimension of -d
// from 1 to the number of objects, and every object's variance (above).
void check_estimation_input(const Args* args, const SSMData* data);

#endif
