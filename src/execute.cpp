// execute: placeholder until the single and grid-engine modes land.
#include "execute.h"

#include "util.h"

void single_one(const Args*, const SSMData*) { fatal("ERROR: not built yet\n"); }
void single_set(const Args*, const SSMData*) { fatal("ERROR: not built yet\n"); }
void ssm_output(SSMResult*, SSMWork*, SSMState*, const SSMData*, const char*, const char*, int,
                int, int) {
    fatal("ERROR: not built yet\n");
}
