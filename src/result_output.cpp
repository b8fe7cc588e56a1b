// result_output: placeholder until the result files land.
#include "result_output.h"

#include "util.h"

void SSMResult_output(const SSMResult*, const char*, const char*, int) {
    fatal("ERROR: not built yet\n");
}
void SSMResult_output_each(const SSMResult*, const char*, const char*, int) {
    fatal("ERROR: not built yet\n");
}
void SSMResult_output_matrix(const char*, const double*, int, int) {
    fatal("ERROR: not built yet\n");
}
