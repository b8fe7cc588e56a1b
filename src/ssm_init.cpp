// ssm_init: placeholder until the multi-start driver lands.
#include "ssm_init.h"

#include "util.h"

void SSM_init(SSM*, const SSMInit*, int, int, const double*, int) {
    fatal("ERROR: not built yet\n");
}
SSMResult SSM_EM_iterate(const SSMEMParam*, const SSMInit*, int, const SSMData*, int, SSM*, SSM*,
                         SSMState*, SSMSuffStat*, SSMSuffStat*, SSMWork*) {
    fatal("ERROR: not built yet\n");
}
