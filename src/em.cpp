// em: the EM loop of one estimation. It alternates the E-step
// (suff_stat.cpp) with the loop's stopping rules and the M-step
// (m_step.cpp), and returns the result with the information criterion.
#include "em.h"

#include <cfloat>
#include <cmath>

#include "data_scale.h"
#include "util.h"

// The result of a run of `loops` E-steps that ended with the total llh, with
// the information criterion: llh x (-2) + log(N) npar, N the number of data
// columns and npar the model's free values.
static SSMResult EM_result(const SSMEMParam* em, SSM* ssm, const SSMData* data, int k,
                           double llh, int monotone, int converged, int loops) {
    int p = data->p;
    double npar = (k + 1) * p + (k * k + k) * 0.5;
    if (em->update_mu) npar += k;

    SSMResult result;
    result.p = p;
    result.k = k;
    result.llh = llh;
    result.bic = llh * (-2.0) + log(static_cast<double>(data->n_samples)) * npar;
    result.monotone = monotone;
    result.converged = converged;
    result.loops = loops;
    result.ssm = ssm;
    result.D = nullptr;
    result.L = nullptr;
    return result;
}

SSMResult SSM_EM_algo(const SSMEMParam* em, SSM* ssm, SSMState* state, SSMSuffStat* stat_rep,
                      SSMSuffStat* stat_sum, const SSMData* data, int k, SSMWork* work) {
    double previous = -DBL_MAX;
    int monotone = 1;
    int iteration = 0;
    int converged;
    double total;

    for (;;) {
        total = SSM_EM_estimate(ssm, state, stat_rep, stat_sum, data, k, work, em->ridge);

        // A model holding an infinite or NaN value never gives a finite total
        // again (var and Q are not estimated, and the M-step of non-finite
        // statistics is not finite): end the run now rather than after a
        // tenth of the loop limit.
        if (!std::isfinite(total) && !SSM_is_finite(ssm, data->p, k)) {
            converged = 0;
            break;
        }

        if (std::isnan(total) && iteration > em->em_loop / 10) {
            converged = 0;
            break;
        }
        double change = total - previous;
        if (em->abs_converge) change = fabs(change);
        if (change < 0) monotone = 0;
        if (!std::isnan(total) && em->converge > change) {
            converged = 1;
            break;
        }
        if (iteration == em->em_loop - 1) {
            converged = 0;
            break;
        }

        SSM_EM_maximize(em, ssm, stat_sum, data, k, work);

        previous = total;
        iteration++;
        if (em->verbose >= 2) {
            fprintf(KIVO_ERR, "(%d) llh = %f\n", iteration, SSMData_shown_llh(data, total));
            fflush(KIVO_ERR);
        }
    }

    if (em->verbose >= 1) {
        fprintf(KIVO_ERR, "SSM_EM_algo(): Estimation finished. llh=%f\n",
                SSMData_shown_llh(data, total));
        fflush(KIVO_ERR);
    }

    return EM_result(em, ssm, data, k, total, monotone, converged, iteration + 1);
}
