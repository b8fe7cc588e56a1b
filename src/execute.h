// execute: the single and grid-engine modes and the per-set output step.
#ifndef KIVO_EXECUTE_H
#define KIVO_EXECUTE_H

#include "args.h"
#include "ssm.h"
#include "ssm_data.h"

void single_one(const Args* args, const SSMData* data);
void single_set(const Args* args, const SSMData* data);
void ssm_output(SSMResult* result, SSMWork* work, SSMState* state, const SSMData* data,
                const char* prefix, const char* suffix, int set_label, int each, int state_on);

#endif
