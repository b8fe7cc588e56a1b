// ssm_data: placeholder until the input reader lands.
#include "ssm_data.h"

#include "util.h"

SSMData* read_file(const char*) { fatal("ERROR: not built yet\n"); }
void SSMData_print_summary(const SSMData*) { fatal("ERROR: not built yet\n"); }
void SSMData_node_mean_shift(SSMData*, int) { fatal("ERROR: not built yet\n"); }
