// multi_start: the multi-start driver and the retry rule of every mode.
#ifndef KIVO_MULTI_START_H
#define KIVO_MULTI_START_H

#include "args.h"
#include "ssm.h"
#include "ssm_data.h"

// Failed attempts of one run in a row after which an unlimited retry (a
// negative --retry) gives up: by then the data or the initial-model settings
// leave no initial model a usable run, and retrying would never end.
const int SSM_RETRY_GUARD = 1000;
// Ends the program with the error that says so and what to check.
[[noreturn]] void SSM_EM_retry_give_up();

// Draws an initial model of dimension k into ssm; ctx is the mode's own.
typedef void (*SSMDraw)(SSM* ssm, int k, void* ctx);

// One accepted EM run under the retry rule, in *run (its model in ssm). A
// run whose log-likelihood is not a normal number, or that is not monotone,
// fails and is repeated from a new draw; once --retry (not negative) attempts
// have failed, the next is accepted whatever its outcome. Returns false when
// an unlimited retry reaches SSM_RETRY_GUARD failures: the caller then ends
// the program with SSM_EM_retry_give_up. The modes differ only in how they
// draw, and the thread mode also ends the program inside its lock.
bool SSM_EM_retry(const SSMEMParam* em, SSMDraw draw, void* draw_ctx, const SSMData* data, int k,
                  SSM* ssm, SSMState* state, SSMSuffStat* stat_rep, SSMSuffStat* stat_sum,
                  SSMWork* work, SSMResult* run);

SSMResult SSM_EM_iterate(const SSMEMParam* em, const SSMInit* init, int n, const SSMData* data,
                         int k, SSM* ssm1, SSM* ssm2, SSMState* state, SSMSuffStat* stat_rep,
                         SSMSuffStat* stat_sum, SSMWork* work);

#endif
