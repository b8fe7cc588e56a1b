// bench_em: time of one EM iteration (E-step + M-step) over p, k and T, with
// 3 replicates, and the achieved floating-point rate; also with missing
// values. The cost should grow linearly in p and T. Run: build/bench_em
//
// Each row is timed in SAMPLES samples of at least MIN_ITERATIONS iterations
// and about SAMPLE_SECONDS each, and reports the fastest sample. Times are
// the process's processor time (the core runs on one thread), so that time
// spent waiting for a core of a busy machine does not count; other work
// still slows a sample through shared caches and memory, and only ever adds
// time, so the minimum is the figure that repeats.
#include <omp.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "em.h"
#include "ssm.h"
#include "ssm_data.h"

namespace {

const int N_REP = 3;
const int SAMPLES = 5;
const int MIN_ITERATIONS = 10;
const double SAMPLE_SECONDS = 0.2;

struct Problem {
    int p, k, n_time;
    double missing_fraction;
    std::vector<double> values;
    std::vector<std::vector<int>> colidx;
    std::vector<std::vector<int>> missing;
    std::vector<int*> colidx_ptr, missing_ptr;
    SSMData data{};
};

// Random data with every time point observed and each value missing with
// probability missing_fraction.
void make_problem(Problem& pr, std::mt19937& rng) {
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> unif(0.0, 1.0);
    int n_samples = N_REP * pr.n_time;
    pr.values.resize(static_cast<size_t>(pr.p) * n_samples);
    for (double& v : pr.values) v = normal(rng);
    pr.missing.assign(n_samples, {});
    for (int c = 0; c < n_samples; c++) {
        for (int i = 0; i < pr.p; i++)
            if (unif(rng) < pr.missing_fraction) {
                pr.missing[c].push_back(i);
                pr.values[i + static_cast<size_t>(c) * pr.p] = 0.0;
            }
        pr.missing[c].push_back(-1);
    }
    for (int r = 0; r < N_REP; r++) {
        std::vector<int> row(pr.n_time);
        for (int t = 0; t < pr.n_time; t++) row[t] = r * pr.n_time + t;
        pr.colidx.push_back(row);
    }
    for (auto& row : pr.colidx) pr.colidx_ptr.push_back(row.data());
    for (auto& list : pr.missing) pr.missing_ptr.push_back(list.data());
    pr.data.values = pr.values.data();
    pr.data.n_samples = n_samples;
    pr.data.p = pr.p;
    pr.data.n_time = pr.n_time;
    pr.data.n_rep = N_REP;
    pr.data.colidx = pr.colidx_ptr.data();
    pr.data.missing = pr.missing_ptr.data();
}

void init_model(SSM* ssm, int p, int k, std::mt19937& rng) {
    std::normal_distribution<double> normal(0.0, 1.0);
    for (int i = 0; i < p * k; i++) ssm->H[i] = normal(rng);
    for (int i = 0; i < p; i++) ssm->R[i] = 1.0;
    for (int i = 0; i < k * k; i++) {
        ssm->F[i] = (i % (k + 1) == 0) ? 0.5 : 0.0;
        ssm->var[i] = (i % (k + 1) == 0) ? 1.0 : 0.0;
    }
    for (int i = 0; i < k; i++) {
        ssm->Q[i] = 1.0;
        ssm->exp[i] = 0.0;
    }
}

// Floating-point operations of one iteration (all time points observed, F
// constrained), leading terms of the products and factorisations. Missing
// values change the filter's and the statistics' work per time point, so rows
// with them print no rate.
double iteration_flops(double p, double k, double T) {
    double k3 = k * k * k, k2 = k * k;
    // F Vf, Vp = F Vf F' + Q and its Cholesky factor Up (the benchmark's Vp
    // is well-conditioned), Up W Up', Cholesky of M, U'^-1 Up, Sf'Sf; two
    // products with H
    double filter_step = 8.67 * k3 + 4 * p * k + 3 * p + 10 * k2;
    double smoother_step = 6 * k3 + 2 * k2;
    double lag_step = 2 * k3;
    double stat_step = 4 * p * k + 3 * p + 10 * k2;  // outer products and sums
    double per_replicate = T * (filter_step + smoother_step + lag_step + stat_step) +
                           3 * p * k * k /* R^-1 H, H'R^-1 H */ + 2 * p * k;
    double m_step = 2 * p * k * k + 0.67 * k3 /* H */ + 6 * k3 /* F */ + p * (2 * k2 + 4 * k + 4);
    return N_REP * per_replicate + m_step;
}

double processor_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

double seconds_of_run(const SSMEMParam& em, SSM* ssm, const SSM* start, SSMState* state,
                      SSMSuffStat* rep, SSMSuffStat* sum, const Problem& pr, SSMWork* work) {
    SSM_copy(ssm, start, pr.p, pr.k);
    double t0 = processor_seconds();
    SSMResult res = SSM_EM_algo(&em, ssm, state, rep, sum, &pr.data, pr.k, work);
    double t1 = processor_seconds();
    if (res.loops != em.em_loop) fprintf(stderr, "bench_em: run ended early\n");
    return t1 - t0;
}

// Times one iteration for one problem and prints its row.
void bench_case(int p, int k, int n_time, double missing_fraction, std::mt19937& rng) {
    Problem pr;
    pr.p = p;
    pr.k = k;
    pr.n_time = n_time;
    pr.missing_fraction = missing_fraction;
    make_problem(pr, rng);
    SSM* start = SSM_new(p, k);
    SSM* ssm = SSM_new(p, k);
    init_model(start, p, k, rng);
    SSMState* state = SSMState_new(k, n_time);
    SSMSuffStat* rep = SSMSuffStat_new(p, k, nullptr);
    SSMSuffStat* sum = SSMSuffStat_new(p, k, &pr.data);
    SSMWork* work = SSMWork_new(p, k, 1);
    SSMWork_set_constraint_F(work, k);

    SSMEMParam em{};
    em.converge = -1.0;  // never converged: the loop runs to its limit
    em.update_mu = 1;
    em.abs_converge = 1;
    em.constrain_Fg = 0.8;

    // a first guess of an iteration's time (a run of two E-steps and one
    // M-step) sets the sample length
    em.em_loop = 2;
    double guess = seconds_of_run(em, ssm, start, state, rep, sum, pr, work) / 2;
    int iterations = std::max(MIN_ITERATIONS, static_cast<int>(SAMPLE_SECONDS / guess));
    double best = HUGE_VAL;
    for (int sample = 0; sample < SAMPLES; sample++) {
        // n iterations are a run of n + 1 E-steps less a run of one
        em.em_loop = 1;
        double e_step = seconds_of_run(em, ssm, start, state, rep, sum, pr, work);
        em.em_loop = iterations + 1;
        double total = seconds_of_run(em, ssm, start, state, rep, sum, pr, work);
        best = std::min(best, (total - e_step) / iterations);
    }
    char rate[32] = "-";
    if (missing_fraction == 0.0)
        snprintf(rate, sizeof rate, "%.2f", iteration_flops(p, k, n_time) / best * 1e-9);
    printf("%6d %4d %4d %5d %8.2f %11d %14.1f %10s %14.2f\n", p, k, n_time, N_REP,
           missing_fraction, iterations, best * 1e6, rate,
           best * 1e9 / (static_cast<double>(p) * n_time * N_REP));
    fflush(stdout);
}

}  // namespace

int main() {
    omp_set_num_threads(1);  // as the program runs the core outside the thread mode
    std::mt19937 rng(1);
    printf("%6s %4s %4s %5s %8s %11s %14s %10s %14s\n", "p", "k", "T", "reps", "missing",
           "loops/sample", "us/iteration", "GFLOP/s", "ns/(p T reps)");
    for (int p : {100, 1000, 5000})
        for (int k : {4, 10})
            for (int n_time : {20, 50}) bench_case(p, k, n_time, 0.0, rng);
    // missing values: a few per time point (rank-one downdates), and most of
    // them (the observed rows summed afresh)
    for (double missing_fraction : {0.1, 0.6})
        for (int k : {4, 10}) bench_case(1000, k, 50, missing_fraction, rng);
    return 0;
}
