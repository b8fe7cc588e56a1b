// Fuzz target: the model-file reader SSM_read_fp on a memory stream.
#include "fuzz_harness.h"
#include "ssm.h"
#include "ssm_io.h"

// Frees a model that the reader returned; the program itself keeps it.
static void free_model(SSM* ssm) {
    free(ssm->exp);
    free(ssm->var);
    free(ssm->H);
    free(ssm->R);
    free(ssm->F);
    free(ssm->Q);
    free(ssm);
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* bytes, size_t size) {
    fuzz_setup();
    FILE* in = fuzz_stream(bytes, size);
    try {
        int p = 0, k = 0;
        SSM* ssm = SSM_read_fp(in, &p, &k);
        if (p < 1 || k < 1) abort();
        free_model(ssm);
    } catch (const ProgramExit& e) {
        if (e.status != 1) abort();
    }
    fclose(in);
    return 0;
}
