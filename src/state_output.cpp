// state_output: placeholder until the state-variable files land.
#include "state_output.h"

#include "util.h"

void Kalman_apply_output(const SSM*, int, const SSMData*, SSMState*, SSMWork*, const char*,
                         const char*, int) {
    fatal("ERROR: not built yet\n");
}
void Kalman_apply_output_each(const SSM*, int, const SSMData*, SSMState*, SSMWork*, const char*,
                              const char*, int) {
    fatal("ERROR: not built yet\n");
}
void SSMState_output(const char*, double* const*, int, int) { fatal("ERROR: not built yet\n"); }
void SSM_output_Hx(const char*, const double*, double* const*, int, int, int, double*) {
    fatal("ERROR: not built yet\n");
}
void SSMData_output(const SSMData*, const char*, int) { fatal("ERROR: not built yet\n"); }
