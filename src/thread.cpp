// thread: the OpenMP thread mode. The (dimension, set) pairs of the single
// mode are cut into tasks of one EM run each; the threads of one parallel
// region claim them in order from shared counters, run EM outside any lock,
// and record each run in the update step, which keeps the best model of every
// set and writes a set's files as soon as its last run is recorded.
//
// One lock (the unnamed critical section) guards the claim, every draw from
// the shared random stream and the update step.
#include "thread.h"

#include <omp.h>
#include <pthread.h>
#include <sys/resource.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>

#include "data_scale.h"
#include "em.h"
#include "execute.h"
#include "multi_start.h"
#include "ssm_init.h"
#include "util.h"

// Spare model records for the best results of the sets in progress.
struct SSMPool {
    SSM** items;
    int size;
    int capacity;
};

// Everything the threads share, indexed by set id 1..S.
struct ThreadShared {
    const Args* args;
    const SSMData* data;
    int max_dim;
    int next_set_id;
    int iter_in_set;
    int set_in_dim;
    int dim_index;
    double* best_llh;
    int* finished;
    SSMResult* best_result;
    SSMPool ssm_pool;
    int failed_sets;  // sets that ended without a model to write or without their state file
};

// Hands a model record back to the pool, growing it 1, 2, 4, 8, ...; when
// the pool cannot grow the record is simply not kept.
static void pool_put(SSMPool* pool, SSM* ssm) {
    if (pool->size == pool->capacity) {
        int capacity = pool->capacity ? pool->capacity + pool->size : 1;
        SSM** items = static_cast<SSM**>(realloc(pool->items, sizeof(SSM*) * capacity));
        if (!items) return;
        pool->items = items;
        pool->capacity = capacity;
    }
    pool->items[pool->size++] = ssm;
}

// Records one accepted run of set id i (dimension d); called inside the lock.
static void update(ThreadShared* sh, int i, int d, const SSMResult& run, int thread_num,
                   EstimationContext* ctx) {
    const Args* args = sh->args;
    sh->finished[i]++;
    fprintf(KIVO_ERR, "{%d} set=%d, dim=%d, likelihood=%f, loops=%d, finished=%d\n", thread_num,
            i, d, SSMData_shown_llh(sh->data, run.llh), run.loops, sh->finished[i]);
    if (std::isnormal(run.llh) && run.llh > sh->best_llh[i]) {
        sh->best_llh[i] = run.llh;
        fprintf(KIVO_ERR, "Best likelihood updated for set id = %d.\n", i);
        fflush(KIVO_ERR);
        SSM* keep = sh->best_result[i].ssm;
        if (!keep) {
            if (sh->ssm_pool.size > 0)
                keep = sh->ssm_pool.items[--sh->ssm_pool.size];
            else
                keep = SSM_new(run.p, sh->max_dim);
        }
        SSM_copy(keep, run.ssm, run.p, run.k);
        sh->best_result[i] = run;
        sh->best_result[i].ssm = keep;
    }
    fflush(KIVO_ERR);
    if (sh->finished[i] == args->em_iterations) {
        SSMResult* best = &sh->best_result[i];
        if (!best->ssm) {
            fprintf(KIVO_ERR, "Estimation failed for this set.\n");
            fflush(KIVO_ERR);
            sh->failed_sets++;
        } else {
            // the run just recorded is copied: this thread's model record is spare
            sh->failed_sets += ssm_output(best, ctx, ctx->ssm, sh->data, args->prefix,
                                          args->suffix, (i % args->sets) + 1, args->each,
                                          args->state);
            pool_put(&sh->ssm_pool, best->ssm);
            best->ssm = nullptr;
        }
    }
}

// Claims the next task: its set id (0 when no task is left) and dimension.
static int claim(ThreadShared* sh, int* d) {
    const Args* args = sh->args;
    int set_id = sh->next_set_id;
    if (set_id == 0) return 0;
    *d = args->dims[sh->dim_index];
    if (++sh->iter_in_set == args->em_iterations) {
        sh->iter_in_set = 0;
        sh->set_in_dim++;
        sh->next_set_id++;
        if (sh->set_in_dim == args->sets) {
            sh->set_in_dim = 0;
            if (++sh->dim_index == args->n_dims) sh->next_set_id = 0;
        }
    }
    return set_id;
}

// The thread mode's draw: inside the lock, as the random stream is shared.
static void locked_draw(SSM* ssm, int k, void* ctx) {
    const ThreadShared* sh = static_cast<const ThreadShared*>(ctx);
    const SSMData* data = sh->data;
#pragma omp critical
    SSM_init(ssm, sh->args->init, data->p, k, data->values, data->n_samples);
}

static void thread_worker(ThreadShared* sh) {
    const Args* args = sh->args;
    const SSMData* data = sh->data;
    int thread_num = omp_get_thread_num();
    EstimationContext ctx = EstimationContext_new(data, sh->max_dim, args->em->constrain_F);
    int filled_dim = 0;

    for (;;) {
        int set_id, d = 0;
#pragma omp critical
        {
            set_id = claim(sh, &d);
#pragma omp flush
        }
        if (set_id == 0) break;
        if (args->em->constrain_F && d != filled_dim) {
            SSMWork_set_constraint_F(ctx.work, d);
            filled_dim = d;
        }
        SSMResult run;
        if (!SSM_EM_retry(args->em, locked_draw, sh, data, d, ctx.ssm, ctx.state, ctx.stat_rep,
                          ctx.stat_sum, ctx.work, &run)) {
            // inside the lock that every file write holds: the process must
            // not end in the middle of another thread's file
#pragma omp critical
            SSM_EM_retry_give_up();
        }
#pragma omp critical
        update(sh, set_id, d, run, thread_num, &ctx);
    }
}

// Bytes of the calling thread's stack that the OpenMP runtime takes for each
// thread it starts, with room to spare: libgomp (GCC 12) places the start
// records of a new team on the stack, at about 130 bytes per thread (a team
// of 2000 overflows a 256 KB stack, one of 8000 fits in 1 MB), so
// --threads 100000 overflows an 8 MB stack and ends with a segmentation
// fault. At most half the stack is given to them.
static const rlim_t RUNTIME_STACK_PER_THREAD = 256;

static pthread_mutex_t probe_gate = PTHREAD_MUTEX_INITIALIZER;

static void* probe_wait(void*) {
    pthread_mutex_lock(&probe_gate);
    pthread_mutex_unlock(&probe_gate);
    return nullptr;
}

// Starts up to wanted - 1 threads beside the calling one, with the default
// attributes that the OpenMP runtime gives its threads, all alive at once,
// then lets them end. Returns how many threads (the calling one included)
// could run at once, wanted when all started; *error holds the reason of the
// first that did not. The runtime itself ends the process when it cannot
// start a thread of its team.
static int threads_startable(int wanted, int* error) {
    pthread_t* started = kivo_alloc<pthread_t>(wanted);
    int n = 1;
    *error = 0;
    pthread_mutex_lock(&probe_gate);
    for (; n < wanted; n++) {
        *error = pthread_create(&started[n], nullptr, probe_wait, nullptr);
        if (*error) break;
    }
    pthread_mutex_unlock(&probe_gate);
    for (int i = 1; i < n; i++) pthread_join(started[i], nullptr);
    free(started);
    return n;
}

// The team size: the requested count, cut to the number of tasks (one EM run
// each; more threads would find none), and at least 1. Ends the program
// when the system cannot run that many threads at once.
static int team_size(int requested, int tasks) {
    int threads = requested < 1 ? 1 : requested;
    if (threads > tasks) {
        threads = tasks;
        fprintf(KIVO_ERR, "Number of threads cut to %d, the number of EM runs.\n", threads);
    }
    struct rlimit stack;
    if (getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY) {
        rlim_t most = stack.rlim_cur / 2 / RUNTIME_STACK_PER_THREAD;
        if (static_cast<rlim_t>(threads) > most)
            fatal("ERROR: Cannot start %d threads: the stack size limit (%llu KB) lets the OpenMP "
                  "runtime start at most %llu.\n",
                  threads, static_cast<unsigned long long>(stack.rlim_cur / 1024),
                  static_cast<unsigned long long>(most));
    }
    int error = 0;
    int startable = threads_startable(threads, &error);
    if (startable < threads)
        fatal("ERROR: Cannot start %d threads: the system started only %d (%s).\n", threads,
              startable, strerror(error));
    return threads;
}

int thread(const Args* args, const SSMData* data) {
    fprintf(KIVO_ERR,
            "*******************************\n"
            "**   Thread Execution Mode   **\n"
            "*******************************\n"
            "Number of threads = %d\n",
            args->threads);
    // Set ids run from 1 to S and the claim counter passes S + 1: both, and
    // the task count, must be ints.
    long long n_sets = static_cast<long long>(args->sets) * args->n_dims;
    if (n_sets >= INT_MAX || n_sets * args->em_iterations > INT_MAX)
        fatal("ERROR: Too many tasks: %d runs x %d sets x %d dimensions.\n", args->em_iterations,
              args->sets, args->n_dims);
    omp_set_num_threads(team_size(args->threads, static_cast<int>(n_sets) * args->em_iterations));
    SSMData_print_summary(data);
    check_estimation_input(args, data);

    ThreadShared sh;
    sh.args = args;
    sh.data = data;
    sh.max_dim = max_dimension(args);
    fprintf(KIVO_ERR, "Total single tasks = %d\n", static_cast<int>(n_sets) * args->em_iterations);
    fflush(KIVO_ERR);

    // All three tables are allocated before any is filled, so that sizes
    // beyond the memory end with an error before any of it is touched.
    SSMResult none = {};
    none.ssm = nullptr;
    sh.best_llh = kivo_alloc<double>(n_sets + 1);
    sh.finished = kivo_alloc<int>(n_sets + 1);
    sh.best_result = kivo_alloc<SSMResult>(n_sets + 1);
    for (int i = 0; i <= n_sets; i++) {
        sh.best_llh[i] = -DBL_MAX;
        sh.finished[i] = 0;
        sh.best_result[i] = none;
    }
    sh.ssm_pool = SSMPool{nullptr, 0, 0};
    sh.failed_sets = 0;
    sh.next_set_id = 1;
    sh.iter_in_set = 0;
    sh.set_in_dim = 0;
    sh.dim_index = 0;

#pragma omp parallel
    thread_worker(&sh);

    free(sh.best_llh);
    free(sh.finished);
    free(sh.best_result);
    return sh.failed_sets;
}
