// Fuzz target: the input data reader, fed through standard input.
#include <cmath>

#include "fuzz_harness.h"
#include "ssm_data.h"

// Frees a record that read_file returned; the program itself keeps it for
// good. Also checks the record's promises: every colidx entry names a data
// column or is -1, and every missing list is ascending, in range and ended.
static void check_and_free(SSMData* d) {
    for (int r = 0; r < d->n_rep; r++)
        for (int t = 0; t < d->n_time; t++)
            if (d->colidx[r][t] < -1 || d->colidx[r][t] >= d->n_samples) abort();
    for (int c = 0; c < d->n_samples; c++) {
        int last = -1;
        const int* m = d->missing[c];
        for (; *m != -1; m++) {
            if (*m <= last || *m >= d->p) abort();
            last = *m;
        }
        for (int i = 0; i < d->p; i++)
            if (std::isnan(d->values[static_cast<size_t>(c) * d->p + i])) abort();
    }
    if (d->n_rep > 0) free(d->colidx[0]);
    if (d->n_samples > 0) free(d->missing[0]);
    free(d->colidx);
    free(d->missing);
    free(d->values);
    free(d);
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* bytes, size_t size) {
    fuzz_setup();
    FILE* in = fuzz_stream(bytes, size);
    FILE* saved = stdin;
    stdin = in;
    try {
        check_and_free(read_file(nullptr));
    } catch (const ProgramExit& e) {
        if (e.status != 1) abort();
    }
    stdin = saved;
    fclose(in);
    return 0;
}
