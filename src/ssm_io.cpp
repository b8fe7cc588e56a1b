// ssm_io: placeholder until the model file lands.
#include "ssm_io.h"

#include "util.h"

void SSM_write_fp(const SSM*, int, int, FILE*) { fatal("ERROR: not built yet\n"); }
SSM* SSM_read_fp(FILE*, int*, int*) { fatal("ERROR: not built yet\n"); }
