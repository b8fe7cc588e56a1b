// em: the EM loop of one estimation, between the E-step (suff_stat) and the
// M-step (m_step).
#ifndef KIVO_EM_H
#define KIVO_EM_H

#include "args.h"
#include "m_step.h"
#include "ssm.h"
#include "ssm_data.h"
#include "suff_stat.h"

SSMResult SSM_EM_algo(const SSMEMParam* em, SSM* ssm, SSMState* state, SSMSuffStat* stat_rep,
                      SSMSuffStat* stat_sum, const SSMData* data, int k, SSMWork* work);

#endif
