// execute: the single mode (every dimension and set in one thread), the
// grid-engine mode (the one (dimension, set) pair that -i selects, as one task
// of an array job) and the per-set output step that all modes share.
#include "execute.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cfloat>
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

// The folder part of the prefix into folder (OUTPUT_NAME_SIZE bytes): "."
// when it has none, "/" for "/name". Returns the name part that follows it.
// parse_args keeps the prefix shorter than the buffer.
static const char* prefix_folder(const char* prefix, char* folder) {
    const char* slash = strrchr(prefix, '/');
    int length = slash && slash > prefix ? static_cast<int>(slash - prefix) : 1;
    snprintf(folder, OUTPUT_NAME_SIZE, "%.*s", length, slash ? prefix : ".");
    return slash ? slash + 1 : prefix;
}

void check_output_folder(const char* prefix) {
    char folder[OUTPUT_NAME_SIZE];
    prefix_folder(prefix, folder);
    struct stat st;
    if (stat(folder, &st) == 0 && !S_ISDIR(st.st_mode))
        errno = ENOTDIR;  // access() alone passes an executable plain file
    else if (access(folder, W_OK | X_OK) == 0)
        return;
    fatal("ERROR: Cannot write output files into the folder %s: %s\n", folder, strerror(errno));
}

// Ends the program when a file name of one set is a named pipe or another
// special file.
static void check_set_file_names(const Args* args, const SSMData* data, int d, int set_label) {
    SSMResult_check_file_names(args->prefix, args->suffix, d, set_label, args->each);
    if (args->state)
        SSMState_check_file_names(args->prefix, args->suffix, d, set_label, data->n_rep,
                                  args->each);
}

// Reads the number after tag at *s (".D" in ".D002"), moving *s past it;
// returns 0 when there is none that fits in an int.
static int read_name_number(const char** s, const char* tag, long* value) {
    size_t n = strlen(tag);
    if (strncmp(*s, tag, n) != 0 || !isdigit(static_cast<unsigned char>((*s)[n]))) return 0;
    char* end;
    errno = 0;
    *value = strtol(*s + n, &end, 10);
    *s = end;
    return errno == 0 && *value <= INT_MAX;
}

// True when the folder entry is named as a set's file, "<base>.D<d>.S<label>.",
// with d one of the run's dimensions and label one of its set labels, which
// run from first_label.
static bool names_a_set(const Args* args, const char* entry, const char* base, int first_label,
                        int* d, int* set_label) {
    size_t n = strlen(base);
    if (strncmp(entry, base, n) != 0) return false;
    const char* s = entry + n;
    long dim, label;
    if (!read_name_number(&s, ".D", &dim) || !read_name_number(&s, ".S", &label) || *s != '.')
        return false;
    if (label < first_label || label - first_label >= args->sets) return false;
    *d = static_cast<int>(dim);
    *set_label = static_cast<int>(label);
    for (int i = 0; i < args->n_dims; i++)
        if (args->dims[i] == dim) return true;
    return false;
}

// Every set the mode will write, with its set label: the one pair of -i in
// the grid-engine mode; the labels -i, -i + 1, ... in the single mode and
// 1 .. -s in the thread mode, for every dimension. These may be billions,
// where a folder holds few special files: the folder's entries that are not
// plain files or folders are read, and the sets they would belong to checked.
static void check_output_file_names(const Args* args, const SSMData* data) {
    if (args->state && args->each)
        SSMData_check_file_names(args->prefix, args->suffix, data->n_rep);
    if (args->sge) {
        int d = args->dims[(args->id - 1) / args->sets];
        check_set_file_names(args, data, d, (args->id % args->sets) + 1);
        return;
    }
    char folder[OUTPUT_NAME_SIZE];
    const char* base = prefix_folder(args->prefix, folder);
    int first_label = args->threads == 1 ? args->id : 1;
    DIR* dir = opendir(folder);
    if (!dir) return;  // opening the files reports why
    while (const dirent* entry = readdir(dir)) {
        int d, set_label;
        if (entry->d_type != DT_REG && entry->d_type != DT_DIR &&
            names_a_set(args, entry->d_name, base, first_label, &d, &set_label))
            check_set_file_names(args, data, d, set_label);
    }
    closedir(dir);
}

// Ends the program, naming the object's data row (from 1) and what to do,
// when object i leaves nothing to estimate: values that are not finite, a
// constant row, or a variance (r in the twin's units, as estimated) that is
// not a normal double in the data's units or in the twin's. The rescaling
// keeps every variance that is normal in the data's units normal in the
// twin's, so a refusal names the object that causes it.
static void refuse_object(const SSMData* data, int i, double r) {
    double r_data = SSMData_shown_variance(data, r);
    const double* y = data->values + i;
    const size_t p = static_cast<size_t>(data->p);
    bool finite = true, constant = true;
    for (int c = 0; c < data->n_samples; c++) {
        finite = finite && std::isfinite(y[c * p]);
        constant = constant && y[c * p] == y[0];
    }
    if (!finite || (!constant && !(std::isfinite(r) && std::isfinite(r_data))))
        fatal("ERROR: The values of data row %d are too large for double precision (their "
              "variance overflows): divide the data by a common factor.\n",
              i + 1);
    if (constant)
        fatal("ERROR: The object of data row %d has no variance over the data columns "
              "(initial R = %g): it cannot be estimated.\n",
              i + 1, r_data);
    fatal("ERROR: The values of data row %d spread too little for double precision (their "
          "variance is below %g): multiply the data by a common factor.\n",
          i + 1, DBL_MIN);
}

void check_object_variances(const SSMData* data) {
    for (int i = 0; i < data->p; i++) {
        double r = SSMData_object_variance(data->values, data->p, data->n_samples, i);
        if (!(std::isnormal(r) && r > 0.0 && std::isnormal(SSMData_shown_variance(data, r))))
            refuse_object(data, i, r);
    }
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
    check_output_file_names(args, data);
    check_object_variances(data);
}

int ssm_output(SSMResult* result, EstimationContext* ctx, SSM* spare, const SSMData* data,
               const char* prefix, const char* suffix, int set_label, int each, int state_on) {
    SSMResult_calc_D_L(result, ctx->work, ctx->D, ctx->L);
    // Written in the data's units from a copy; the filter of the state
    // files runs on the result as estimated, over the data as estimated.
    SSMResult shown = SSMResult_in_data_units(result, data, spare);
    // The new files wait complete under their temporary names and replace
    // the earlier result of the set together: a run that fails or is killed
    // before leaves the earlier one whole, B file included.
    OutputSet set = OutputSet_new();
    int state_skipped = 0;
    if (state_on) {
        if (each)
            Kalman_apply_output_each(result->ssm, shown.ssm->H, result->k, data, ctx->state,
                                     ctx->work, prefix, suffix, set_label, &set);
        else
            state_skipped = Kalman_apply_output(result->ssm, shown.ssm->H, result->k, data,
                                                ctx->state, ctx->work, prefix, suffix, set_label,
                                                0, &set);
    }
    if (each)
        SSMResult_output_each(&shown, prefix, suffix, set_label, &set);
    else
        SSMResult_output(&shown, prefix, suffix, set_label, &set);
    SSMResult_publish_set(&set, prefix, suffix, result->k, set_label);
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
    ctx.D = kivo_alloc<double>(static_cast<size_t>(capacity) * data->p);
    ctx.L = kivo_alloc<double>(capacity);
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
// written, 0 for a set written in full. Of the two model records of the
// multi-start, the one that does not hold the result takes its copy in the
// data's units.
static int finish_set(const Args* args, const SSMData* data, SSMResult* result,
                      EstimationContext* ctx, SSM* kept, int set_label) {
    if (!set_succeeded(result)) {
        fprintf(KIVO_ERR, "Estimation failed for this set.\n");
        fflush(KIVO_ERR);
        return 1;
    }
    SSM* spare = result->ssm == ctx->ssm ? kept : ctx->ssm;
    return ssm_output(result, ctx, spare, data, args->prefix, args->suffix, set_label, args->each,
                      args->state);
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
            failed_sets += finish_set(args, data, &result, &ctx, kept, args->id + s - 1);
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
    int failed_sets = finish_set(args, data, &result, &ctx, kept, (args->id % args->sets) + 1);
    fprintf(KIVO_ERR, "\n");
    fflush(KIVO_ERR);
    return failed_sets;
}
