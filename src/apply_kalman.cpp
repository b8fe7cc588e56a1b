// apply_kalman: placeholder until the model-file mode lands.
#include "apply_kalman.h"

#include "util.h"

void apply_Kalman(const char*, const SSMData*, int, const char*, const char*, int, int) {
    fatal("ERROR: not built yet\n");
}
