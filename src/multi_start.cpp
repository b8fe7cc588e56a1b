// multi_start: the multi-start driver and the retry rule that every mode
// uses. SSM_EM_retry runs EM from new initial models until a run is accepted
// under the retry rule; SSM_EM_iterate takes n accepted runs of one (state
// dimension, set) pair and returns the first with the largest log-likelihood.
// The best model is kept by exchanging the roles of two preallocated records,
// never by copying.
#include "multi_start.h"

#include <cfloat>
#include <cmath>
#include <utility>

#include "data_scale.h"
#include "em.h"
#include "ssm_init.h"
#include "util.h"

void SSM_EM_retry_give_up() {
    fatal("ERROR: No initial model gave a finite log-likelihood (with --abs-converge off: a "
          "finite one that never decreased) in %d attempts in a row. Check the data and the "
          "initial-model settings (--SD, --mu, --H-mean, --F-min, --F-max, --ridge).\n",
          SSM_RETRY_GUARD);
}

bool SSM_EM_retry(const SSMEMParam* em, SSMDraw draw, void* draw_ctx, const SSMData* data, int k,
                  SSM* ssm, SSMState* state, SSMSuffStat* stat_rep, SSMSuffStat* stat_sum,
                  SSMWork* work, SSMResult* run) {
    for (int failures = 0;;) {
        draw(ssm, k, draw_ctx);
        *run = SSM_EM_algo(em, ssm, state, stat_rep, stat_sum, data, k, work);
        if (em->retry >= 0 && failures >= em->retry) {
            fprintf(KIVO_ERR, "WARNING: Retry count exceeded the limitation.\n");
            fflush(KIVO_ERR);
            return true;
        }
        if (std::isnormal(run->llh) && run->monotone) return true;
        failures++;
        if (em->retry < 0 && failures == SSM_RETRY_GUARD) return false;
        fprintf(KIVO_ERR, "Estimation failed.  Retrying (%d)...\n", failures);
        fflush(KIVO_ERR);
    }
}

// The single and grid-engine modes' draw: the model, and with -v its dump
// in the data's units, as every model shown.
struct SingleDraw {
    const SSMEMParam* em;
    const SSMInit* init;
    const SSMData* data;
};

static void single_draw(SSM* ssm, int k, void* ctx) {
    const SingleDraw* d = static_cast<const SingleDraw*>(ctx);
    SSM_init(ssm, d->init, d->data->p, k, d->data->values, d->data->n_samples);
    if (d->em->verbose > 0) SSM_write_in_data_units(ssm, d->data->p, k, d->data, KIVO_ERR);
}

SSMResult SSM_EM_iterate(const SSMEMParam* em, const SSMInit* init, int n, const SSMData* data,
                         int k, SSM* ssm1, SSM* ssm2, SSMState* state, SSMSuffStat* stat_rep,
                         SSMSuffStat* stat_sum, SSMWork* work) {
    SSMResult best;
    best.p = -1;
    best.k = -1;
    best.llh = -DBL_MAX;
    best.bic = -DBL_MAX;
    best.monotone = 0;
    best.converged = 0;
    best.loops = -1;
    best.ssm = ssm2;
    best.D = nullptr;
    best.L = nullptr;

    SingleDraw draw = {em, init, data};
    SSM* working = ssm1;
    SSM* kept = ssm2;
    for (int r = 1; r <= n; r++) {
        SSMResult run;
        if (!SSM_EM_retry(em, single_draw, &draw, data, k, working, state, stat_rep, stat_sum,
                          work, &run))
            SSM_EM_retry_give_up();
        fprintf(KIVO_ERR, "%d: Loops=%d, Likelihood=%f\n", r, run.loops,
                SSMData_shown_llh(data, run.llh));
        fflush(KIVO_ERR);
        // Strictly greater: of equal log-likelihoods the earliest run stays.
        if (run.llh > best.llh) {
            best = run;
            std::swap(working, kept);
        }
    }
    best.ssm = kept;
    return best;
}
