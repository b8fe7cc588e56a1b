// execute: the single mode (every dimension and set in one thread), the
// grid-engine mode (the one (dimension, set) pair that -i selects, as one task
// of an array job) and the per-set output step that all modes share.
#include "execute.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

#include "canonical.h"
#include "data_scale.h"
#include "multi_start.h"
#include "output_file.h"
#include "result_output.h"
#include "ssm_init.h"
#include "state_output.h"
#include "suff_stat.h"
#include "util.h"

void check_data_usable(const SSMData* data) {
    if (data->p < 1) fatal("ERROR: The input data hold no object (no data row).\n");
    if (data->n_time < 1 || data->n_rep < 1)
        fatal("ERROR: The input data hold no time point (no time column).\n     : The input "
              "must be a tab-separated table with a \"@time\" row.\n");
}

void check_output_folder(const char* prefix) {
    // The folder part of the prefix: "." when it has none, "/" for "/name".
    // parse_args keeps the prefix shorter than the buffer.
    const char* slash = strrchr(prefix, '/');
    int length = slash && slash > prefix ? static_cast<int>(slash - prefix) : 1;
    char folder[1024];
    snprintf(folder, sizeof(folder), "%.*s", length, slash ? prefix : ".");
    struct stat st;
    if (stat(folder, &st) == 0 && !S_ISDIR(st.st_mode))
        errno = ENOTDIR;  // access() alone passes an executable plain file
    else if (access(folder, W_OK | X_OK) == 0)
        return;
    fatal("ERROR: Cannot write output files into the folder %s: %s\n", folder, strerror(errno));
}

void check_estimation_input(const Args* args, const SSMData* data) {
    check_data_usable(data);
    check_output_folder(args->prefix);
    if (args->em->em_loop < 1)
        fatal("ERROR: Loop limit of the EM algorithm must be 1 or more: -l %d\n", args->em->em_loop);
    for (int i = 0; i < args->n_dims; i++) {
        int d = args->dims[i];
        if (d < 1 || d > data->p)
            fatal("ERROR: State dimension %d is out of range: it must be from 1 to the number of "
                  "objects (%d).\n",
                  d, data->p);
    }
    for (int i = 0; i < data->p; i++) {
        double r = SSM_init_variance(data->values, data->p, data->n_samples, i);
        SSMData_check_row_range(data, i, r);
    }
}

int ssm_output(SSMResult* result, SSMWork* work, SSMState* state, const SSMData* data,
               const char* prefix, const char* suffix, int set_label, int each, int state_on) {
    SSMResult_calc_D_L(result, work);
    // The new files wait complete under their temporary names and replace
    // the earlier result of the set together: a run that fails or is killed
    // before leaves the earlier one whole, B file included.
    OutputFile_hold();
    int state_skipped = 0;
    if (state_on) {
        if (each)
            Kalman_apply_output_each(result->ssm, result->k, data, state, work, prefix, suffix,
                                     set_label);
        else
            state_skipped = Kalman_apply_output(result->ssm, result->k, data, state, work, prefix,
                                                suffix, set_label);
    }
    SSMResult_to_data_units(result, data);
    if (each)
        SSMResult_output_each(result, prefix, suffix, set_label);
    else
        SSMResult_output(result, prefix, suffix, set_label);
    SSMResult_publish_set(prefix, suffix, result->k, set_label);
    return state_skipped;
}

int max_dimension(const Args* args) {
    int max_dim = args->dims[0];
    for (int i = 1; i < args->n_dims; i++)
        if (args->dims[i] > max_dim) max_dim = args->dims[i];
    fprintf(KIVO_ERR, "Max dimemsion = %d\n", max_dim);
    return max_dim;
}

EstimationContext EstimationContext_new(const SSMData* data, int capacity, int constrain_F) {
    EstimationContext ctx;
    ctx.ssm = SSM_new(data->p, capacity);
    ctx.state = SSMState_new(capacity, data->n_time);
    ctx.stat_rep = SSMSuffStat_new(data->p, capacity, 0);
    ctx.stat_sum = SSMSuffStat_new(data->p, capacity, data);
    ctx.work = SSMWork_new(data->p, capacity, constrain_F);
    return ctx;
}

// The set's multi-start; kept (made for the context's capacity) holds the
// best model while ctx->ssm runs the next.
static SSMResult estimate_set(const Args* args, const SSMData* data, int d,
                              EstimationContext* ctx, SSM* kept) {
    return SSM_EM_iterate(args->em, args->init, args->em_iterations, data, d, ctx->ssm, kept,
                          ctx->state, ctx->stat_rep, ctx->stat_sum, ctx->work);
}

static bool set_succeeded(const SSMResult* result) {
    return std::isnormal(result->llh) && result->monotone != 0;
}

// Writes a set that passed the success test, or reports the failure.
// Returns 1 for a failed set and for a set whose state file could not be
// written, 0 for a set written in full.
static int finish_set(const Args* args, const SSMData* data, SSMResult* result,
                      EstimationContext* ctx, int set_label) {
    if (!set_succeeded(result)) {
        fprintf(KIVO_ERR, "Estimation failed for this set.\n");
        fflush(KIVO_ERR);
        return 1;
    }
    return ssm_output(result, ctx->work, ctx->state, data, args->prefix, args->suffix, set_label,
                      args->each, args->state);
}

int single_one(const Args* args, const SSMData* data) {
    fprintf(KIVO_ERR,
            "*******************************\n"
            "**   Single Execution Mode   **\n"
            "*******************************\n");
    SSMData_print_summary(data);
    check_estimation_input(args, data);

    int max_dim = max_dimension(args);
    EstimationContext ctx = EstimationContext_new(data, max_dim, args->em->constrain_F);
    SSM* kept = SSM_new(data->p, max_dim);
    Timer* timer = Timer_new(0);
    int failed_sets = 0;

    for (int i = 0; i < args->n_dims; i++) {
        int d = args->dims[i];
        fprintf(KIVO_ERR, "========================================\n= Start the loop for dim=%d\n",
                d);
        fflush(KIVO_ERR);
        if (args->em->constrain_F) SSMWork_set_constraint_F(ctx.work, d);
        for (int s = 1; s <= args->sets; s++) {
            fprintf(KIVO_ERR, "Set %d...\n", s);
            fflush(KIVO_ERR);
            Timer_start(timer);
            SSMResult result = estimate_set(args, data, d, &ctx, kept);
            Timer_stop(timer);
            fprintf(KIVO_ERR, "Finished: dim=%d, likelihood=%f\n", d,
                    SSMData_shown_llh(data, result.llh));
            double t = Timer_get(timer);
            write_duration(KIVO_ERR, t);
            fprintf(KIVO_ERR, "\nX-SINGLE-TIME:\t%f\n", t);
            fflush(KIVO_ERR);
            failed_sets += finish_set(args, data, &result, &ctx, args->id + s - 1);
        }
    }
    fprintf(KIVO_ERR, "Going to exit.\n");
    return failed_sets;
}

int single_set(const Args* args, const SSMData* data) {
    if (static_cast<long long>(args->n_dims) * args->sets > INT_MAX)
        fatal("ERROR: Too many sets: %d dimensions x %d sets.\n", args->n_dims, args->sets);
    int total = args->n_dims * args->sets;
    fprintf(KIVO_ERR,
            "***********************************\n"
            "**   Single SGE Execution Mode   **\n"
            "***********************************\n"
            "  Total Sets = %d\n\n"
            "  ID = %d\n",
            total, args->id);
    fflush(KIVO_ERR);
    if (args->id > total) {
        fprintf(KIVO_ERR, "WARNING: ID exceeded the total sets.\n       : Going to quit.\n");
        return 0;
    }
    SSMData_print_summary(data);
    check_estimation_input(args, data);

    int q = (args->id - 1) / args->sets;
    int d = args->dims[q];
    fprintf(KIVO_ERR, "[JobID:%d] SGE Job dispatched. dim=%d, set ID=%d\n", args->id, d, args->id);
    fflush(KIVO_ERR);

    EstimationContext ctx = EstimationContext_new(data, d, args->em->constrain_F);
    SSM* kept = SSM_new(data->p, d);
    if (args->em->constrain_F) SSMWork_set_constraint_F(ctx.work, d);
    fprintf(KIVO_ERR, "Starting the SSM estimation.\n");
    fflush(KIVO_ERR);

    SSMResult result = estimate_set(args, data, d, &ctx, kept);
    fprintf(KIVO_ERR, "Finished: dim=%d, likelihood=%f\n", d,
            SSMData_shown_llh(data, result.llh));
    fflush(KIVO_ERR);
    int failed_sets = finish_set(args, data, &result, &ctx, (args->id % args->sets) + 1);
    fprintf(KIVO_ERR, "\n");
    fflush(KIVO_ERR);
    return failed_sets;
}
