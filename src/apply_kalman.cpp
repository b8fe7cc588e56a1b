// apply_kalman: the model-file mode. Applies a stored model to the input data
// instead of estimating one: optionally re-estimates the initial state mean as
// the mean of the replicates' smoothed initial states, then writes the state
// variables of every replicate.
#include "apply_kalman.h"

#include <cmath>

#include "execute.h"
#include "kalman.h"
#include "math/Matrix.h"
#include "ssm.h"
#include "ssm_io.h"
#include "state_output.h"
#include "util.h"

void apply_Kalman(const char* ssm_file, const SSMData* data, int update_mu, const char* prefix,
                  const char* suffix, int id, int each) {
    check_data_usable(data);
    check_output_folder(prefix);
    fprintf(KIVO_ERR, "Reading the SSM model parameters from the file: %s\n", ssm_file);
    fflush(KIVO_ERR);
    FILE* fp = fopen(ssm_file, "r");
    if (!fp) fatal("ERROR: Cannot open file: %s\n", ssm_file);
    int p = 0, k = 0;
    SSM* ssm = SSM_read_fp(fp, &p, &k);
    fclose(fp);
    SSM_check_finite(ssm, p, k);
    // The filter divides by every R_i: a zero, negative or subnormal noise
    // variance leaves no state variable a number.
    for (int i = 0; i < p; i++)
        if (!(std::isnormal(ssm->R[i]) && ssm->R[i] > 0.0))
            fatal("ERROR: The SSM parameters hold an observation noise variance that is not a "
                  "positive normal number: SSM::R row %d (R = %g): the model cannot be applied.\n",
                  i + 1, ssm->R[i]);
    fprintf(KIVO_ERR, "  Done. p = %d, dim = %d.\n", p, k);
    fflush(KIVO_ERR);
    if (p != data->p)
        fatal("ERROR: Number of objects inconsistent.\n     :  input data: %d  vs  input SSM: %d\n",
              data->p, p);
    SSMData_print_summary(data);

    SSMState* state = SSMState_new(k, data->n_time);
    SSMWork* work = SSMWork_new(data->p, k, 0);

    if (update_mu) {
        fprintf(KIVO_ERR,
                "Applying Kalman filter and smoother for estimating the initial state variable.\n");
        fflush(KIVO_ERR);
        double* mean = kivo_alloc<double>(k);
        Matrix_set_zero(mean, k, 1);
        double w = 1.0 / data->n_rep;
        for (int r = 0; r < data->n_rep; r++) {
            Kalman_filter(ssm, state, data->p, k, data->n_time, data->values, data->colidx[r],
                          data->missing, work);
            Kalman_smoother(state, k, data->n_time, work->tmp_k, work->tmp_kk1, work->tmp_kk2);
            // mean += w Xs[0]
            daxpy_(&k, &w, state->Xs[0], &Matrix_INT_ONE, mean, &Matrix_INT_ONE);
        }
        Matrix_copy(ssm->exp, mean, k, 1);
    }

    fprintf(KIVO_ERR, "Calculating state variables and outputting files...\n");
    fflush(KIVO_ERR);
    if (each)
        Kalman_apply_output_each(ssm, k, data, state, work, prefix, suffix, id);
    else
        Kalman_apply_output(ssm, k, data, state, work, prefix, suffix, id);
}
