// apply_kalman: the model-file mode. Applies a stored model to the input data
// instead of estimating one: optionally re-estimates the initial state mean as
// the mean of the replicates' smoothed initial states, then writes the state
// variables of every replicate.
#include "apply_kalman.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "execute.h"
#include "kalman.h"
#include "math/Matrix.h"
#include "output_file.h"
#include "ssm.h"
#include "ssm_io.h"
#include "state_output.h"
#include "util.h"

// Ends the program unless the model can be applied: every R and Q a positive
// normal number and var symmetric positive definite. The filter divides by
// every R_i, so a zero, negative or subnormal one leaves no state variable a
// number; a Q or var that is no variance gives finite states that mean nothing.
static void check_model_usable(const SSM* ssm, int p, int k) {
    for (int i = 0; i < p; i++)
        if (!(std::isnormal(ssm->R[i]) && ssm->R[i] > 0.0))
            fatal("ERROR: The SSM parameters hold an observation noise variance that is not a "
                  "positive normal number: SSM::R row %d (R = %g): the model cannot be applied.\n",
                  i + 1, ssm->R[i]);
    for (int j = 0; j < k; j++)
        if (!(std::isnormal(ssm->Q[j]) && ssm->Q[j] > 0.0))
            fatal("ERROR: The SSM parameters hold a system noise variance that is not a positive "
                  "normal number: SSM::Q row %d (Q = %g): the model cannot be applied.\n",
                  j + 1, ssm->Q[j]);
    // symmetric to the rounding of its own elements: a file written by this
    // program holds both halves with the same digits
    const double* var = ssm->var;
    for (int j = 0; j < k; j++)
        for (int i = j + 1; i < k; i++)
            if (std::fabs(var[i + j * k] - var[j + i * k]) >
                1e-12 * std::max(std::fabs(var[i + j * k]), std::fabs(var[j + i * k])))
                fatal("ERROR: The SSM parameters hold an initial state covariance that is not "
                      "symmetric: SSM::var row %d column %d (%g) against row %d column %d (%g): "
                      "the model cannot be applied.\n",
                      i + 1, j + 1, var[i + j * k], j + 1, i + 1, var[j + i * k]);
    double* chol = kivo_alloc<double>(static_cast<size_t>(k) * k);
    Matrix_copy(chol, var, k, k);
    int info = 0;
    // chol = U with U' U = var; fails unless var is positive definite
    dpotrf_("U", &k, chol, &k, &info);
    free(chol);
    if (info != 0)
        fatal("ERROR: The SSM parameters hold an initial state covariance that is not positive "
              "definite: SSM::var: the model cannot be applied.\n");
}

// Runs the filter and the smoother over every replicate, as the state file
// writers will, and ends the program unless the log-likelihood, every state
// mean and every projection H x of one is a finite number: a model far from
// the data's scale (an H of 1e300, an F of 1e154) overflows, and a K file
// full of NaN must not stand as a result.
static void check_states_finite(const SSM* ssm, int k, const SSMData* data, SSMState* state,
                                SSMWork* work, const char* ssm_file) {
    int p = data->p;
    for (int r = 0; r < data->n_rep; r++) {
        double llh = Kalman_filter_smoother(ssm, state, k, data, r, work);
        bool finite = std::isfinite(llh);
        for (int t = 0; t < data->n_time && finite; t++) {
            const double* means[3] = {state->Xp[t], state->Xf[t + 1], state->Xs[t + 1]};
            for (const double* x : means) {
                // Hx = H x
                dgemv_("N", &p, &k, &Matrix_DOUBLE_ONE, ssm->H, &p, x, &Matrix_INT_ONE,
                       &Matrix_DOUBLE_ZERO, work->Hx, &Matrix_INT_ONE);
                for (int j = 0; j < k; j++) finite = finite && std::isfinite(x[j]);
                for (int i = 0; i < p; i++) finite = finite && std::isfinite(work->Hx[i]);
            }
        }
        if (!finite)
            fatal("ERROR: The model of %s gives state variables or a log-likelihood that are not "
                  "finite numbers for these data (replicate %d): no state file is written.\n",
                  ssm_file, r + 1);
    }
}

void apply_Kalman(const char* ssm_file, const SSMData* data, int update_mu, const char* prefix,
                  const char* suffix, int id, int each) {
    check_data_usable(data);
    check_output_folder(prefix);
    fprintf(KIVO_ERR, "Reading the SSM model parameters from the file: %s\n", ssm_file);
    fflush(KIVO_ERR);
    FILE* fp = fopen(ssm_file, "r");
    if (!fp) fatal("ERROR: Cannot open file: %s\n     : %s\n", ssm_file, strerror(errno));
    int p = 0, k = 0;
    SSM* ssm = SSM_read_fp(fp, &p, &k);
    fclose(fp);
    SSM_check_finite(ssm, p, k);
    check_model_usable(ssm, p, k);
    fprintf(KIVO_ERR, "  Done. p = %d, dim = %d.\n", p, k);
    fflush(KIVO_ERR);
    if (p != data->p)
        fatal("ERROR: Number of objects inconsistent.\n     :  input data: %d  vs  input SSM: %d\n",
              data->p, p);
    SSMData_print_summary(data);
    SSMState_check_file_names(prefix, suffix, k, id, data->n_rep, each);
    if (each) SSMData_check_file_names(prefix, suffix, data->n_rep);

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
            Kalman_filter_smoother(ssm, state, k, data, r, work);
            // mean += w Xs[0]
            daxpy_(&k, &w, state->Xs[0], &Matrix_INT_ONE, mean, &Matrix_INT_ONE);
        }
        Matrix_copy(ssm->exp, mean, k, 1);
    }

    check_states_finite(ssm, k, data, state, work, ssm_file);
    fprintf(KIVO_ERR, "Calculating state variables and outputting files...\n");
    fflush(KIVO_ERR);
    // the state files are this mode's one product: one that cannot be
    // written is an error, and they replace the earlier ones together
    OutputSet set = OutputSet_new();
    if (each)
        Kalman_apply_output_each(ssm, ssm->H, k, data, state, work, prefix, suffix, id, &set);
    else
        Kalman_apply_output(ssm, ssm->H, k, data, state, work, prefix, suffix, id, 1, &set);
    OutputSet_publish(&set);
}
