// E-step statistics, M-step and EM loop against independent computations.
#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "dense_reference.h"
#include "em.h"
#include "hand_fixture.h"
#include "rng.h"
#include "ssm_data.h"
#include "ssm_init.h"
#include "util.h"

// Counts heap allocations while `alloc_counting` is set, by interposing the
// allocator entry points over glibc's. AddressSanitizer brings its own.
#if !defined(__SANITIZE_ADDRESS__)
#define KIVO_COUNT_ALLOCS 1
static volatile bool alloc_counting = false;
static volatile long alloc_count = 0;
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void* malloc(size_t n) {
    if (alloc_counting) alloc_count = alloc_count + 1;
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
    if (alloc_counting) alloc_count = alloc_count + 1;
    return __libc_calloc(n, size);
}
void* realloc(void* ptr, size_t n) {
    if (alloc_counting) alloc_count = alloc_count + 1;
    return __libc_realloc(ptr, n);
}
void* aligned_alloc(size_t alignment, size_t n) {
    if (alloc_counting) alloc_count = alloc_count + 1;
    return __libc_memalign(alignment, n);
}
int posix_memalign(void** ptr, size_t alignment, size_t n) {
    if (alloc_counting) alloc_count = alloc_count + 1;
    *ptr = __libc_memalign(alignment, n);
    return *ptr ? 0 : ENOMEM;
}
}
#endif

namespace {

// The records of one estimation context, made for capacity dimension K.
struct Records {
    SSM* ssm;
    SSMState* state;
    SSMSuffStat* rep;
    SSMSuffStat* sum;
    SSMWork* work;
};

Records make_records(const SSMData& data, int K, int constrain_F) {
    const int p = data.p;
    Records r{SSM_new(p, K), SSMState_new(K, data.n_time), SSMSuffStat_new(p, K, nullptr),
              SSMSuffStat_new(p, K, &data), SSMWork_new(p, K, constrain_F)};
    // fill the model's capacity with NaN so that any use beyond the compact
    // layout of the current k shows
    SSM* s = r.ssm;
    for (double* a : {s->exp, s->Q}) std::fill(a, a + K, NAN);
    for (double* a : {s->var, s->F}) std::fill(a, a + K * K, NAN);
    std::fill(s->H, s->H + p * K, NAN);
    std::fill(s->R, s->R + p, NAN);
    return r;
}

SSMEMParam make_param() {
    SSMEMParam em{};
    em.converge = 0.0;
    em.em_loop = 2;
    em.RrI = 0;
    em.update_mu = 1;
    em.abs_converge = 1;
    em.ridge = 0.0;
    em.constrain_F = 0;
    em.constrain_Fg = 0.8;
    em.retry = -1;
    em.verbose = 0;
    return em;
}

// Sufficient statistics from their definitions, with the smoothed moments of
// the dense reference and the batch lag-one covariances.
struct RefStats {
    DMat x0, Syy, Syx, Sxx, S10, S00;
    double llh = 0.0;
};

RefStats ref_stats_replicate(const RefModel& m, const Fixture& f, int r) {
    const int p = m.p, k = m.k, T = f.n_time;
    RefRun run = ref_filter_smoother(m, f, r);
    std::vector<DMat> lag = ref_lag_covariances(m, f, r);
    RefStats s;
    s.llh = run.llh;
    s.x0 = run.xs[0];
    s.Syy = DMat(p, 1);
    s.Syx = DMat(p, k);
    s.Sxx = DMat(k, k);
    s.S10 = DMat(k, k);
    s.S00 = DMat(k, k);
    for (int t = 0; t < T; t++) {
        s.S00 = s.S00 + run.xs[t] * tr(run.xs[t]) + run.Vs[t];
        s.S10 = s.S10 + run.xs[t + 1] * tr(run.xs[t]) + lag[t];
        int c = f.colidx[r][t];
        if (c == -1) continue;
        DMat M = run.Vs[t + 1] + run.xs[t + 1] * tr(run.xs[t + 1]);
        s.Sxx = s.Sxx + M;
        for (int i = 0; i < p; i++) {
            DMat h(k, 1);
            for (int j = 0; j < k; j++) h(j, 0) = m.H(i, j);
            if (f.is_missing(c, i)) {
                DMat Mh = M * h;
                s.Syy(i, 0) += m.R(i, 0) + (tr(h) * Mh)(0, 0);
                for (int j = 0; j < k; j++) s.Syx(i, j) += Mh(j, 0);
            } else {
                double y = f.values[static_cast<size_t>(c) * p + i];
                s.Syy(i, 0) += y * y;
                for (int j = 0; j < k; j++) s.Syx(i, j) += y * run.xs[t + 1](j, 0);
            }
        }
    }
    return s;
}

RefStats ref_stats(const RefModel& m, const Fixture& f, double ridge) {
    RefStats sum;
    for (int r = 0; r < f.n_rep; r++) {
        RefStats s = ref_stats_replicate(m, f, r);
        if (r == 0) {
            sum = s;
            continue;
        }
        sum.llh += s.llh;
        sum.x0 = sum.x0 + s.x0;
        sum.Syy = sum.Syy + s.Syy;
        sum.Syx = sum.Syx + s.Syx;
        sum.Sxx = sum.Sxx + s.Sxx;
        sum.S10 = sum.S10 + s.S10;
        sum.S00 = sum.S00 + s.S00;
    }
    if (ridge > 0)
        for (int i = 0; i < m.k; i++) {
            sum.Sxx(i, i) += ridge;
            sum.S00(i, i) += ridge;
        }
    return sum;
}

void expect_stats(const SSMSuffStat* stat, const RefStats& ref, double tol) {
    EXPECT_LT(rel_diff(stat->x0, ref.x0), tol) << "x0";
    EXPECT_LT(rel_diff(stat->Syx, ref.Syx), tol) << "Syx";
    EXPECT_LT(rel_diff(stat->Sxx, ref.Sxx), tol) << "Sxx";
    EXPECT_LT(rel_diff(stat->S10, ref.S10), tol) << "S10";
    EXPECT_LT(rel_diff(stat->S00, ref.S00), tol) << "S00";
}

const FixtureShape irregular{0.2, 0.25, true, true};

// Marks y_i of data column c missing: held as 0.0, the list kept ascending.
void set_missing(Fixture& f, int c, int i) {
    if (f.is_missing(c, i)) return;
    std::vector<int>& list = f.missing[c];
    list.insert(std::lower_bound(list.begin(), list.end() - 1, i), i);
    f.values[static_cast<size_t>(c) * f.p + i] = 0.0;
}

// A small seeded simulation from a random model of p objects and dimension
// k, each value missing with probability missing_prob, then multiplied by
// scale. Objects 0 .. strong-1 are nearly noise-free (R_i strong_R, 1e-10
// unless given, against a signal of order 1) and missing at every other time
// point.
Fixture em_fixture(int p, int k, int n_time, int n_rep, int strong, double missing_prob,
                   double scale, unsigned seed, double strong_R = 1e-10) {
    std::mt19937 rng(seed);
    RefModel m = random_model(p, k, rng);
    for (int i = 0; i < strong; i++) m.R(i, 0) = strong_R;
    Fixture f = simulate(m, n_time, n_rep, {0.0, missing_prob, false, false}, rng);
    for (int r = 0; r < n_rep; r++)
        for (int t = 0; t < n_time; t += 2)
            for (int i = 0; i < strong; i++) set_missing(f, f.colidx[r][t], i);
    for (double& v : f.values) v *= scale;
    f.finish();
    return f;
}

}  // namespace

TEST(EStep, StatisticsLagCovarianceAndTotalMatchDefinitions) {
    struct Case {
        int p, k, n_time, n_rep;
        FixtureShape shape;
        double ridge;
        unsigned seed;
    } cases[] = {
        {1, 1, 7, 2, {}, 0.0, 11},
        {5, 2, 8, 3, irregular, 0.0, 12},
        {6, 3, 9, 3, irregular, 0.5, 13},  // ridge once, not once per replicate
        {4, 4, 6, 2, {0.0, 0.3, false, false}, 0.0, 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "p=" << c.p << " k=" << c.k << " ridge=" << c.ridge);
        std::mt19937 rng(c.seed);
        RefModel m = random_model(c.p, c.k, rng);
        Fixture f = simulate(m, c.n_time, c.n_rep, c.shape, rng);
        Records rec = make_records(f.data, c.k, 0);
        m.to_ssm(rec.ssm);
        double total =
            SSM_EM_estimate(rec.ssm, rec.state, rec.rep, rec.sum, &f.data, c.k, rec.work, c.ridge);
        RefStats ref = ref_stats(m, f, c.ridge);
        EXPECT_NEAR(total, ref.llh, 1e-10 * std::fabs(ref.llh));
        expect_stats(rec.sum, ref, 1e-9);
        // the replicate record and V_lag hold the last replicate's values
        int last = c.n_rep - 1;
        expect_stats(rec.rep, ref_stats_replicate(m, f, last), 1e-9);
        std::vector<DMat> lag = ref_lag_covariances(m, f, last);
        for (int t = 0; t < c.n_time; t++)
            EXPECT_LT(rel_diff(rec.state->V_lag[t], lag[t]), 1e-9) << "V_lag t=" << t;
    }
}

// One EM iteration (em_loop 2: E-step, M-step, E-step) leaves the M-step's
// model in the record; compare it with the closed forms on the reference
// statistics of the starting model.
TEST(MStep, MatchesClosedForms) {
    struct Case {
        const char* name;
        int k, constrain_F, RrI, update_mu;
        double ridge;
    } cases[] = {
        {"unconstrained", 3, 0, 0, 1, 0.0},
        {"F diagonal fixed", 3, 1, 0, 1, 0.0},
        {"F of k 1 is g", 1, 1, 0, 1, 0.0},
        {"R = rI, exp kept, ridge", 2, 0, 1, 0, 0.3},
    };
    const int p = 6, n_time = 10, n_rep = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(21);
        RefModel m = random_model(p, c.k, rng);
        Fixture f = simulate(m, n_time, n_rep, irregular, rng);
        // a data column that a later one replaced: no time point uses it, but
        // N counts it
        f.values.insert(f.values.end(), p, 1e3);
        f.missing.push_back({1, -1});
        f.finish();
        Records rec = make_records(f.data, c.k, c.constrain_F);
        if (c.constrain_F) SSMWork_set_constraint_F(rec.work, c.k);
        m.to_ssm(rec.ssm);
        SSMEMParam em = make_param();
        em.RrI = c.RrI;
        em.update_mu = c.update_mu;
        em.ridge = c.ridge;
        SSMResult res =
            SSM_EM_algo(&em, rec.ssm, rec.state, rec.rep, rec.sum, &f.data, c.k, rec.work);

        RefStats s = ref_stats(m, f, c.ridge);
        DMat exp = m.exp;
        if (c.update_mu)
            for (double& v : (exp = s.x0).a) v /= n_rep;
        DMat H = s.Syx * inverse(s.Sxx);
        DMat F = s.S10 * inverse(s.S00);
        if (c.constrain_F)
            for (int i = 0; i < c.k; i++) F(i, i) = em.constrain_Fg;
        DMat R(p, 1);
        for (int i = 0; i < p; i++) {
            DMat h(c.k, 1), syx(c.k, 1);
            for (int j = 0; j < c.k; j++) {
                h(j, 0) = H(i, j);
                syx(j, 0) = s.Syx(i, j);
            }
            R(i, 0) = (s.Syy(i, 0) - 2.0 * (tr(h) * syx)(0, 0) + (tr(h) * s.Sxx * h)(0, 0)) /
                      f.data.n_samples;
        }
        if (c.RrI) {
            double mean = 0.0;
            for (double v : R.a) mean += v / p;
            for (double& v : R.a) v = mean;
        }
        const double tol = 1e-9;
        EXPECT_LT(rel_diff(rec.ssm->exp, exp), tol) << "exp";
        EXPECT_LT(rel_diff(rec.ssm->H, H), tol) << "H";
        EXPECT_LT(rel_diff(rec.ssm->F, F), tol) << "F";
        EXPECT_LT(rel_diff(rec.ssm->R, R), tol) << "R";
        EXPECT_EQ(rel_diff(rec.ssm->var, m.var), 0.0) << "var is never estimated";
        EXPECT_EQ(rel_diff(rec.ssm->Q, m.Q), 0.0) << "Q is never estimated";

        // the result reports the second E-step, on the updated model
        RefModel updated = RefModel::from_ssm(rec.ssm, p, c.k);
        double llh = ref_stats(updated, f, 0.0).llh;
        EXPECT_NEAR(res.llh, llh, 1e-10 * std::fabs(llh));
        EXPECT_EQ(res.loops, 2);
        EXPECT_EQ(res.converged, 0);
        EXPECT_EQ(res.ssm, rec.ssm);
    }
}

// R of one M-step against a direct per-time-point sum in long double over the
// states of the dense reference (filter and smoother in long double), with
// H = Syx Sxx^-1 of the same reference statistics:
//   R_i N = sum over observed (y_it - h_i' xs_t)^2 + h_i' Vs_t h_i
//         + sum over missing R_i(old) + d_i' M_t d_i,  d_i = h_i(old) - h_i.
// The E-step's model is the one simulated, whose objects 0 and 1 are nearly
// noise-free and missing at every other time point: R_i N is 1e-10 of
// sum y_i^2 there, and the difference sum E[y_i^2] - 2 h_i' Syx_i +
// h_i' Sxx h_i of the same statistics in double keeps only about 5 digits.
// The program's R rests on the states of its double-precision filter, whose
// rounding, magnified by that signal-to-noise ratio, leaves R_i of those
// objects a few 1e-9 off; hence the tolerance of 2e-8.
TEST(MStep, ObservationVarianceMatchesDirectSum) {
    using LD = long double;
    using LMat = Mat<LD>;
    const int p = 6, k = 2, n_time = 12, n_rep = 2;
    Fixture f = em_fixture(p, k, n_time, n_rep, 2, 0.2, 1.0, 91);
    std::mt19937 rng(91);
    RefModel m = random_model(p, k, rng);  // the E-step's model: the one simulated
    for (int i = 0; i < 2; i++) m.R(i, 0) = 1e-10;
    Records rec = make_records(f.data, k, 0);
    m.to_ssm(rec.ssm);
    SSMEMParam em = make_param();
    SSM_EM_algo(&em, rec.ssm, rec.state, rec.rep, rec.sum, &f.data, k, rec.work);

    const LMat H_old = widen<LD>(m.H);
    auto row = [k](const LMat& A, int i) {
        LMat h(k, 1);
        for (int j = 0; j < k; j++) h(j, 0) = A(i, j);
        return h;
    };
    std::vector<RefRunT<LD>> runs;
    LMat Syx(p, k), Sxx(k, k), Syy(p, 1);
    for (int r = 0; r < n_rep; r++) {
        runs.push_back(ref_filter_smoother<LD>(m, f, r));
        for (int t = 0; t < n_time; t++) {
            int c = f.colidx[r][t];
            if (c == -1) continue;
            const LMat& xs = runs[r].xs[t + 1];
            LMat M = runs[r].Vs[t + 1] + xs * tr(xs);
            Sxx = Sxx + M;
            for (int i = 0; i < p; i++) {
                bool missing = f.is_missing(c, i);
                LD y = f.values[static_cast<size_t>(c) * p + i];
                LMat yx = missing ? M * row(H_old, i) : xs;
                for (int j = 0; j < k; j++) Syx(i, j) += missing ? yx(j, 0) : y * yx(j, 0);
                Syy(i, 0) += missing ? m.R(i, 0) + (tr(row(H_old, i)) * yx)(0, 0) : y * y;
            }
        }
    }
    const LMat H = Syx * inverse(Sxx);
    std::vector<LD> R(p, 0.0L);
    for (int r = 0; r < n_rep; r++)
        for (int t = 0; t < n_time; t++) {
            int c = f.colidx[r][t];
            if (c == -1) continue;
            const LMat& xs = runs[r].xs[t + 1];
            const LMat& Vs = runs[r].Vs[t + 1];
            for (int i = 0; i < p; i++) {
                LMat h = row(H, i);
                if (f.is_missing(c, i)) {
                    LMat d = row(H_old, i) - h;
                    R[i] += m.R(i, 0) + (tr(d) * (Vs + xs * tr(xs)) * d)(0, 0);
                } else {
                    LD e = f.values[static_cast<size_t>(c) * p + i] - (tr(h) * xs)(0, 0);
                    R[i] += e * e + (tr(h) * Vs * h)(0, 0);
                }
            }
        }
    const int N = f.data.n_samples;
    for (int i = 0; i < p; i++) {
        SCOPED_TRACE(testing::Message() << "object " << i);
        LD expected = R[i] / N;
        EXPECT_LT(std::fabs(static_cast<double>((rec.ssm->R[i] - expected) / expected)), 2e-8);
        // the difference form, on the reference statistics rounded to double
        double a = 0.0, b = 0.0;
        for (int j = 0; j < k; j++) {
            a += static_cast<double>(H(i, j)) * static_cast<double>(Syx(i, j));
            for (int l = 0; l < k; l++)
                b += static_cast<double>(H(i, j)) * static_cast<double>(Sxx(j, l)) *
                     static_cast<double>(H(i, l));
        }
        double difference = (static_cast<double>(Syy(i, 0)) - 2.0 * a + b) / N;
        if (i < 2) {
            EXPECT_GT(std::fabs(static_cast<double>((difference - expected) / expected)), 1e-6);
        }
    }
}

// R of one M-step against a long-double sum over the E-step's own smoothed
// states (one replicate, whose states the state record keeps), with the
// M-step's own H:
//   R_i N = sum over observed (y_it - h_i' xs_t)^2 + h_i' Vs_t h_i
//         + sum over missing R_i(old) + d_i' (Vs_t + xs_t xs_t') d_i.
// Objects 0 .. 2 are nearly noise-free and missing at every other time
// point: Vs at their missing values exceeds Vs at their observed ones by
// orders of magnitude, and h_i' Vs h_i summed over the observed values keeps
// its digits only through the compensated sums, whose difference gives it
// (the plain sums leave R_i of those objects up to 5e-7 off with R 1e-10).
// With the filter's rounding out of the comparison R agrees to about 1e-12.
// The replicate must keep formed covariances only: where the filter takes
// its orthogonal route, the M-step works from square roots that the formed
// Vs of this reference do not match to that precision.
TEST(MStep, ObservationVarianceKeepsTheDigitsOfTheCompensatedSums) {
    using LD = long double;
    using LMat = Mat<LD>;
    struct Case {
        double strong_R;
        unsigned seed;
    } cases[] = {{1e-10, 7}, {1e-8, 5}};
    const int p = 8, k = 2, strong = 3, n_time = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "R " << c.strong_R);
        Fixture f = em_fixture(p, k, n_time, 1, strong, 0.1, 1.0, c.seed, c.strong_R);
        std::mt19937 rng(c.seed);
        RefModel m = random_model(p, k, rng);  // the model simulated
        for (int i = 0; i < strong; i++) m.R(i, 0) = c.strong_R;
        Records rec = make_records(f.data, k, 0);
        m.to_ssm(rec.ssm);
        SSM_EM_estimate(rec.ssm, rec.state, rec.rep, rec.sum, &f.data, k, rec.work, 0.0);
        ASSERT_EQ(rec.state->rooted, 0);
        std::vector<LMat> xs, Vs;
        for (int t = 0; t <= n_time; t++) {
            LMat x(k, 1), V(k, k);
            for (int a = 0; a < k; a++) {
                x(a, 0) = rec.state->Xs[t][a];
                for (int b = 0; b < k; b++) V(a, b) = rec.state->Vs[t][a + b * k];
            }
            xs.push_back(x);
            Vs.push_back(V);
        }
        // the same E-step again, then the M-step
        SSMEMParam em = make_param();
        SSM_EM_algo(&em, rec.ssm, rec.state, rec.rep, rec.sum, &f.data, k, rec.work);

        const RefModel updated = RefModel::from_ssm(rec.ssm, p, k);
        for (int i = 0; i < p; i++) {
            LMat h(k, 1), d(k, 1);
            for (int j = 0; j < k; j++) {
                h(j, 0) = updated.H(i, j);
                d(j, 0) = static_cast<LD>(m.H(i, j)) - h(j, 0);
            }
            LD sum = 0.0L;
            for (int t = 0; t < n_time; t++) {
                int col = f.colidx[0][t];
                const LMat& x = xs[t + 1];
                if (f.is_missing(col, i)) {
                    sum += m.R(i, 0) + (tr(d) * (Vs[t + 1] + x * tr(x)) * d)(0, 0);
                } else {
                    LD e = f.values[static_cast<size_t>(col) * p + i] - (tr(h) * x)(0, 0);
                    sum += e * e + (tr(h) * Vs[t + 1] * h)(0, 0);
                }
            }
            LD expected = sum / f.data.n_samples;
            EXPECT_LT(std::fabs(static_cast<double>((updated.R(i, 0) - expected) / expected)),
                      1e-11)
                << "object " << i;
        }
    }
}

namespace {

using LD = long double;
using LMat = Mat<LD>;

// The smoothed moments of the replicate that the E-step ran last, as its
// state record holds them: the M-step's own input, without the filter's
// rounding.
struct Smoothed {
    std::vector<LMat> xs, Vs;  // time points 0..T
};

Smoothed smoothed_states(const SSMState* state, int k, int n_time) {
    Smoothed s;
    for (int t = 0; t <= n_time; t++) {
        s.xs.push_back(widen<LD>(DMat(k, 1, state->Xs[t])));
        s.Vs.push_back(widen<LD>(DMat(k, k, state->Vs[t])));
    }
    return s;
}

LMat row_of(const LMat& A, int i) {
    LMat h(A.cols, 1);
    for (int j = 0; j < A.cols; j++) h(j, 0) = A(i, j);
    return h;
}

// Syx and Sxx + lambda I of replicate 0 from its smoothed moments s, a
// missing y_i imputed by the E-step's H (H_old): E[y_i x'] = (P h_i)' with
// P = Vs + xs xs'.
void long_double_sums(const Fixture& f, const LMat& H_old, const Smoothed& s, double ridge,
                      LMat* Syx, LMat* Sxx) {
    const int p = f.p, k = H_old.cols;
    *Syx = LMat(p, k);
    *Sxx = LMat(k, k);
    for (int j = 0; j < k; j++) (*Sxx)(j, j) = ridge > 0 ? ridge : 0.0;
    for (int t = 0; t < f.n_time; t++) {
        int c = f.colidx[0][t];
        if (c == -1) continue;
        const LMat& xs = s.xs[t + 1];
        LMat P = s.Vs[t + 1] + xs * tr(xs);
        *Sxx = *Sxx + P;
        for (int i = 0; i < p; i++) {
            bool missing = f.is_missing(c, i);
            LMat yx = missing ? P * row_of(H_old, i) : xs;
            LD y = f.values[static_cast<size_t>(c) * p + i];
            for (int j = 0; j < k; j++) (*Syx)(i, j) += missing ? yx(j, 0) : y * yx(j, 0);
        }
    }
}

// R_i of the M-step with the new H, summed directly over replicate 0:
//   R_i N = sum over observed (y_it - h_i' xs_t)^2 + h_i' Vs_t h_i
//         + sum over missing R_i(old) + d_i' (Vs_t + xs_t xs_t') d_i,
// d_i = h_i(old) - h_i.
std::vector<LD> long_double_R(const Fixture& f, const RefModel& old, const LMat& H,
                              const Smoothed& s) {
    const int p = f.p;
    const LMat H_old = widen<LD>(old.H);
    std::vector<LD> R(p, 0.0L);
    for (int t = 0; t < f.n_time; t++) {
        int c = f.colidx[0][t];
        if (c == -1) continue;
        const LMat& xs = s.xs[t + 1];
        const LMat& Vs = s.Vs[t + 1];
        for (int i = 0; i < p; i++) {
            LMat h = row_of(H, i);
            if (f.is_missing(c, i)) {
                LMat d = row_of(H_old, i) - h;
                R[i] += old.R(i, 0) + (tr(d) * (Vs + xs * tr(xs)) * d)(0, 0);
            } else {
                LD e = f.values[static_cast<size_t>(c) * p + i] - (tr(h) * xs)(0, 0);
                R[i] += e * e + (tr(h) * Vs * h)(0, 0);
            }
        }
    }
    for (LD& v : R) v /= f.data.n_samples;
    return R;
}

}  // namespace

// One object alone has missing values, and every time update takes the QR
// route (Q far from 1 and unequal), so that the M-step works from the
// smoother's square roots only: that object's h_i' V_obs,i h_i comes from
// the roots summed at its observed values. R of one M-step against the
// direct sum in long double over the E-step's own states, with the M-step's
// own H.
TEST(MStep, ObservationVarianceOfTheOnlyObjectWithMissingValuesOnTheRootedRoute) {
    const int p = 5, k = 2, n_time = 20;
    std::mt19937 rng(17);
    RefModel m = random_model(p, k, rng);
    m.Q(0, 0) = 1e-8;
    m.Q(1, 0) = 0.7;
    Fixture f = simulate(m, n_time, 1, {}, rng);
    for (int t = 1; t < n_time; t += 4) set_missing(f, f.colidx[0][t], 2);
    f.finish();
    Records rec = make_records(f.data, k, 0);
    m.to_ssm(rec.ssm);
    SSM_EM_estimate(rec.ssm, rec.state, rec.rep, rec.sum, &f.data, k, rec.work, 0.0);
    ASSERT_EQ(rec.state->rooted, 1) << "the fixture must take the QR route";
    const Smoothed s = smoothed_states(rec.state, k, n_time);
    SSMEMParam em = make_param();
    SSM_EM_algo(&em, rec.ssm, rec.state, rec.rep, rec.sum, &f.data, k, rec.work);
    ASSERT_EQ(rec.sum->n_miss_objects, 1);
    ASSERT_EQ(rec.sum->n_rooted, rec.sum->n_columns);

    const LMat H = widen<LD>(RefModel::from_ssm(rec.ssm, p, k).H);
    std::vector<LD> R = long_double_R(f, m, H, s);
    for (int i = 0; i < p; i++)
        EXPECT_LT(std::fabs(static_cast<double>((rec.ssm->R[i] - R[i]) / R[i])), 1e-11)
            << "object " << i;
}

namespace {

// Data whose states lie on the line x_1 = x_2 (k = 2), of amplitude a, over
// one replicate of n_time time points: objects 0 and 1 see x_1 - x_2 alone,
// with R strong_R, and pin it near 0; objects 2 .. 5 see mostly x_1 + x_2,
// with R 1. Object 0 is missing at every other time point, object 3 at every
// fifth. Sxx is then nearly singular (its small direction x_1 - x_2, where
// the smoothed states carry only the noise that objects 0 and 1 leave), and
// H takes the step form. The E-step's model, in *m, has that H and R.
Fixture collinear_fixture(int n_time, double strong_R, double a, RefModel* m) {
    const int p = 6, k = 2;
    std::mt19937 rng(5);
    *m = random_model(p, k, rng);
    for (int i = 0; i < p; i++) {
        bool strong = i < 2;
        m->H(i, 0) = (strong ? 1.0 : 0.7) + 0.1 * i;
        m->H(i, 1) = strong ? -m->H(i, 0) : m->H(i, 0) + 0.05 * i;
        m->R(i, 0) = strong ? strong_R : 1.0;
    }
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<std::vector<double>> columns;
    std::vector<int> row;
    for (int t = 0; t < n_time; t++) {
        DMat x(k, 1);
        x(0, 0) = x(1, 0) = a * (std::sin(0.1 * t) + 0.3 * normal(rng));
        DMat y = m->H * x;
        std::vector<double> column;
        for (int i = 0; i < p; i++) column.push_back(y(i, 0) + std::sqrt(m->R(i, 0)) * normal(rng));
        if (t % 2 == 0) column[0] = NAN;
        if (t % 5 == 1) column[3] = NAN;
        columns.push_back(column);
        row.push_back(t);
    }
    return fixture_from_columns(p, n_time, columns, {row});
}

// The largest eigenvalue over the smallest of a symmetric 2 x 2 matrix.
LD condition_2x2(const LMat& S) {
    LD mean = (S(0, 0) + S(1, 1)) / 2, det = S(0, 0) * S(1, 1) - S(0, 1) * S(1, 0);
    LD root = std::sqrt(mean * mean - det);
    return (mean + root) / (mean - root);
}

}  // namespace

// H of one M-step in the step form, with a ridge and with missing values,
// against Syx (Sxx + lambda I)^-1 in long double over the E-step's own
// states: on formed covariances and on the smoother's square roots. The rows
// of the objects with missing values build their own Vs sums, and the ridge
// must enter them too; it moves H here by about 1e-4.
TEST(MStep, StepFormWithRidgeAndMissingValuesMatchesALongDoubleSolve) {
    struct Case {
        const char* name;
        double strong_R;
        int rooted;
    } cases[] = {{"formed covariances", 1e-5, 0}, {"square roots", 1e-6, 1}};
    const int k = 2, n_time = 100;
    const double ridge = 1e-4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RefModel m;
        Fixture f = collinear_fixture(n_time, c.strong_R, 100.0, &m);
        Records rec = make_records(f.data, k, 0);
        m.to_ssm(rec.ssm);
        SSM_EM_estimate(rec.ssm, rec.state, rec.rep, rec.sum, &f.data, k, rec.work, ridge);
        ASSERT_EQ(rec.state->rooted, c.rooted);
        const Smoothed s = smoothed_states(rec.state, k, n_time);
        LMat Syx, Sxx;
        long_double_sums(f, widen<LD>(m.H), s, ridge, &Syx, &Sxx);
        // the direct form serves up to a condition number of about 1e8
        ASSERT_GT(condition_2x2(Sxx), 5e8) << "the fixture must take the step form";
        SSMEMParam em = make_param();
        em.ridge = ridge;
        SSM_EM_algo(&em, rec.ssm, rec.state, rec.rep, rec.sum, &f.data, k, rec.work);
        EXPECT_LT(rel_diff(rec.ssm->H, Syx * inverse(Sxx)), 1e-8);
    }
}

// Exact EM (F unconstrained) on data simulated from a known model, from a
// different starting model: the log-likelihood never falls.
TEST(EM, LikelihoodNeverDecreasesWithoutFConstraint) {
    const int p = 7, k = 3, n_time = 25, n_rep = 2;
    std::mt19937 rng(31);
    RefModel truth = random_model(p, k, rng);
    Fixture f = simulate(truth, n_time, n_rep, {0.1, 0.1, false, false}, rng);
    RefModel start = random_model(p, k, rng);
    Records rec = make_records(f.data, k, 0);
    start.to_ssm(rec.ssm);
    SSMEMParam em = make_param();
    double previous = -INFINITY;
    for (int step = 0; step < 300; step++) {
        SSMResult res =
            SSM_EM_algo(&em, rec.ssm, rec.state, rec.rep, rec.sum, &f.data, k, rec.work);
        ASSERT_TRUE(std::isfinite(res.llh));
        ASSERT_GE(res.llh, previous - 1e-9 * std::fabs(previous)) << "step " << step;
        previous = res.llh;
    }
}

// Exact EM (F unconstrained, abs-converge off) from the program's random
// initial models, on data where R is far below the data's variance for some
// objects: every E-step's log-likelihood is finite and none falls below the
// one before it by more than rounding, and the run the program makes from the
// same model (threshold 1e-5) is accepted at once, monotone with a normal
// log-likelihood. The log-likelihood sums about n_obs terms of order 1 to
// |log R|, each to about 1e-16 relative, so its rounding stays far below
// 1e-9 of |llh| on these data; a faulty M-step drops it by orders of
// magnitude more.
TEST(EM, LikelihoodNeverFallsFromRandomInitialModels) {
    struct Case {
        const char* name;
        int k, strong;
        double missing_prob, scale;
        unsigned seed;
    } cases[] = {
        // initial model 2 leads to states that the noise-free objects pin
        // down nearly collinear (Sxx's condition number near 1e16) and to
        // smoothed covariances whose eigenvalues span 17 orders of magnitude
        {"5 nearly noise-free objects missing half the time, x1e-8", 2, 5, 0.0, 1e-8, 101},
        // initial model 1: the smoothed covariances summed over the observed
        // values of the noise-free objects, whose h_i' V h_i is 1e-18 of V
        {"the same, another simulation", 2, 5, 0.0, 1e-8, 202},
        {"5 nearly noise-free objects missing half the time, x1", 2, 5, 0.0, 1.0, 101},
        {"60 % missing values, x1e-8", 1, 0, 0.6, 1e-8, 101},
        {"60 % missing values, x1e6", 1, 0, 0.6, 1e6, 101},
    };
    const int p = 20, n_time = 15, n_rep = 2, n_models = 3, n_steps = 2000;
    for (const Case& c : cases) {
        Fixture f = em_fixture(p, c.k, n_time, n_rep, c.strong, c.missing_prob, c.scale, c.seed);
        RngStream* stream = nullptr;
        ASSERT_EQ(Rng_new_stream(&stream, RNG_MCG31M1, 103), 0);
        SSMInit init{0.0, 1.0, -1.5, 1.5, 0.0, 1.0, &stream};
        Records rec = make_records(f.data, c.k, 0);
        SSM* start = SSM_new(p, c.k);
        for (int model = 0; model < n_models; model++) {
            SCOPED_TRACE(testing::Message() << c.name << ", initial model " << model);
            SSM_init(start, &init, p, c.k, f.data.values, f.data.n_samples);
            SSM_copy(rec.ssm, start, p, c.k);
            SSMEMParam em = make_param();  // each call: E-step, M-step, E-step
            em.abs_converge = 0;
            double previous = -INFINITY;
            for (int step = 1; step <= n_steps; step++) {
                SSMResult res =
                    SSM_EM_algo(&em, rec.ssm, rec.state, rec.rep, rec.sum, &f.data, c.k, rec.work);
                ASSERT_TRUE(std::isfinite(res.llh)) << "M-step " << step;
                ASSERT_GE(res.llh, previous - 1e-9 * std::fabs(previous)) << "M-step " << step;
                previous = res.llh;
            }
            SSM_copy(rec.ssm, start, p, c.k);
            em.em_loop = n_steps;
            em.converge = 1e-5;
            SSMResult run =
                SSM_EM_algo(&em, rec.ssm, rec.state, rec.rep, rec.sum, &f.data, c.k, rec.work);
            EXPECT_TRUE(std::isnormal(run.llh));
            EXPECT_EQ(run.monotone, 1);
        }
    }
}

TEST(EM, LoopRules) {
    struct Case {
        const char* name;
        int em_loop;
        double converge;
        int abs_converge;
        int constrain_F;
        double g;
        int spoil;  // 1: F holds a NaN, 2: R(0) is negative (a NaN total from a finite model)
        int loops, converged, monotone;
    } cases[] = {
        {"one E-step, no M-step", 1, 0.0, 1, 0, 0.8, 0, 1, 0, 1},
        // a model with a NaN never recovers: the run ends at once
        {"NaN model, default limit", 40000, 1e-5, 1, 0, 0.8, 1, 1, 0, 1},
        {"NaN model, limit 100", 100, 1e-5, 1, 0, 0.8, 1, 1, 0, 1},
        // a NaN total from a finite model (log R(0)) with finite states: the
        // M-step mends R and the run goes on to converge (loops not fixed)
        {"NaN total, finite model", 40000, 1e-5, 1, 0, 0.8, 2, -1, 1, 1},
        {"convergence at the limit", 2, 1e300, 1, 0, 0.8, 0, 2, 1, 1},
        // F's diagonal forced to 0 from the true model lowers the likelihood
        {"decrease, abs-converge off", 5, 0.0, 0, 1, 0.0, 0, 2, 1, 0},
        {"decrease, abs-converge on", 5, 0.0, 1, 1, 0.0, 0, 5, 0, 1},
    };
    const int p = 5, k = 2, n_time = 12, n_rep = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(41);
        RefModel m = random_model(p, k, rng);
        for (int i = 0; i < k; i++) m.F(i, i) = 0.95;
        Fixture f = simulate(m, n_time, n_rep, {}, rng);
        if (c.spoil == 1) m.F(1, 0) = NAN;
        if (c.spoil == 2) m.R(0, 0) = -1.0;
        Records rec = make_records(f.data, k, c.constrain_F);
        if (c.constrain_F) SSMWork_set_constraint_F(rec.work, k);
        m.to_ssm(rec.ssm);
        SSMEMParam em = make_param();
        em.em_loop = c.em_loop;
        em.converge = c.converge;
        em.abs_converge = c.abs_converge;
        em.constrain_Fg = c.g;
        SSMResult res =
            SSM_EM_algo(&em, rec.ssm, rec.state, rec.rep, rec.sum, &f.data, k, rec.work);
        if (c.loops > 0) {
            EXPECT_EQ(res.loops, c.loops);
        }
        EXPECT_EQ(res.converged, c.converged);
        EXPECT_EQ(res.monotone, c.monotone);
        if (c.spoil == 2) {
            EXPECT_TRUE(std::isnormal(res.llh));
            EXPECT_GT(rec.ssm->R[0], 0.0);
            continue;
        }
        if (c.spoil) {
            EXPECT_TRUE(std::isnan(res.llh));
            continue;
        }
        double start_llh = ref_stats(m, f, 0.0).llh;
        if (c.loops == 1) {
            EXPECT_NEAR(res.llh, start_llh, 1e-10 * std::fabs(start_llh));
            RefModel after = RefModel::from_ssm(rec.ssm, p, k);
            EXPECT_EQ(after.H.a, m.H.a);
            EXPECT_EQ(after.R.a, m.R.a);
            EXPECT_EQ(after.F.a, m.F.a);
            EXPECT_EQ(after.exp.a, m.exp.a);
        } else if (!c.monotone) {
            EXPECT_LT(res.llh, start_llh);
        }
    }
}

TEST(EM, InformationCriterionCountsParameters) {
    const int p = 5, k = 2, n_time = 10, n_rep = 2;  // N = 20 data columns
    for (int update_mu : {0, 1}) {
        std::mt19937 rng(51);
        RefModel m = random_model(p, k, rng);
        Fixture f = simulate(m, n_time, n_rep, {}, rng);
        ASSERT_EQ(f.data.n_samples, 20);
        Records rec = make_records(f.data, k, 0);
        m.to_ssm(rec.ssm);
        SSMEMParam em = make_param();
        em.update_mu = update_mu;
        SSMResult res =
            SSM_EM_algo(&em, rec.ssm, rec.state, rec.rep, rec.sum, &f.data, k, rec.work);
        double npar = update_mu ? 20.0 : 18.0;
        EXPECT_NEAR(res.bic, -2.0 * res.llh + npar * std::log(20.0), 1e-9 * std::fabs(res.bic));
        EXPECT_EQ(res.p, p);
        EXPECT_EQ(res.k, k);
    }
}

// The verbose lines, byte for byte, with the totals of runs of 1 and 2 E-steps
// from the same model as the expected first two values.
TEST(EM, VerboseLines) {
    const int p = 4, k = 2, n_time = 6, n_rep = 1;
    std::mt19937 rng(61);
    RefModel m = random_model(p, k, rng);
    Fixture f = simulate(m, n_time, n_rep, {}, rng);
    auto run = [&](int em_loop, int verbose) {
        Records rec = make_records(f.data, k, 0);
        m.to_ssm(rec.ssm);
        SSMEMParam em = make_param();
        em.em_loop = em_loop;
        em.verbose = verbose;
        return SSM_EM_algo(&em, rec.ssm, rec.state, rec.rep, rec.sum, &f.data, k, rec.work).llh;
    };
    double llh1 = run(1, 0), llh2 = run(2, 0);
    for (int verbose : {0, 1, 2}) {
        FILE* saved = KIVO_ERR;
        KIVO_ERR = tmpfile();
        double llh3 = run(3, verbose);
        char expected[512] = "";
        int n = 0;
        if (verbose >= 2)
            n += snprintf(expected + n, sizeof expected - n, "(1) llh = %f\n(2) llh = %f\n", llh1,
                          llh2);
        if (verbose >= 1)
            snprintf(expected + n, sizeof expected - n,
                     "SSM_EM_algo(): Estimation finished. llh=%f\n", llh3);
        char got[512] = "";
        rewind(KIVO_ERR);
        size_t len = fread(got, 1, sizeof got - 1, KIVO_ERR);
        got[len] = '\0';
        fclose(KIVO_ERR);
        KIVO_ERR = saved;
        EXPECT_EQ(std::string(got), std::string(expected)) << "verbose " << verbose;
    }
}

// Records made for capacity 4 and used with k = 2 give bit for bit the
// results of records made for 2.
TEST(EM, CapacityRecordsGiveTheSameResults) {
    const int p = 6, k = 2, n_time = 9, n_rep = 2;
    std::mt19937 rng(71);
    RefModel m = random_model(p, k, rng);
    Fixture f = simulate(m, n_time, n_rep, irregular, rng);
    for (int constrain_F : {0, 1}) {
        SSMResult res[2];
        RefModel out[2];
        int capacity[2] = {k, 4};
        for (int i = 0; i < 2; i++) {
            Records rec = make_records(f.data, capacity[i], constrain_F);
            if (constrain_F) SSMWork_set_constraint_F(rec.work, k);
            m.to_ssm(rec.ssm);
            SSMEMParam em = make_param();
            em.em_loop = 20;
            res[i] = SSM_EM_algo(&em, rec.ssm, rec.state, rec.rep, rec.sum, &f.data, k, rec.work);
            out[i] = RefModel::from_ssm(rec.ssm, p, k);
        }
        EXPECT_EQ(res[0].llh, res[1].llh);
        EXPECT_EQ(res[0].loops, res[1].loops);
        EXPECT_EQ(out[0].H.a, out[1].H.a);
        EXPECT_EQ(out[0].F.a, out[1].F.a);
        EXPECT_EQ(out[0].R.a, out[1].R.a);
        EXPECT_EQ(out[0].exp.a, out[1].exp.a);
    }
}

TEST(EM, AllocatesNothingAfterRecordsAreMade) {
#ifdef KIVO_COUNT_ALLOCS
    // the counter sees an allocation made through a pointer the compiler
    // cannot elide
    void* (*volatile allocate)(size_t) = malloc;
    alloc_counting = true;
    void* probe = allocate(16);
    alloc_counting = false;
    free(probe);
    ASSERT_EQ(alloc_count, 1);

    const int p = 6, k = 3, n_time = 10, n_rep = 3;
    std::mt19937 rng(81);
    RefModel m = random_model(p, k, rng);
    Fixture f = simulate(m, n_time, n_rep, irregular, rng);
    for (int constrain_F : {0, 1}) {
        Records rec = make_records(f.data, 4, constrain_F);
        if (constrain_F) SSMWork_set_constraint_F(rec.work, k);
        m.to_ssm(rec.ssm);
        // with F constrained, object 0 outweighs the rest by 24 orders of
        // magnitude, which takes the filter's orthogonal route
        if (constrain_F) rec.ssm->R[0] = 1e-24;
        SSMEMParam em = make_param();
        em.em_loop = 50;
        em.RrI = 1;
        alloc_count = 0;
        alloc_counting = true;
        SSMResult res =
            SSM_EM_algo(&em, rec.ssm, rec.state, rec.rep, rec.sum, &f.data, k, rec.work);
        alloc_counting = false;
        EXPECT_EQ(alloc_count, 0) << "constrain_F " << constrain_F;
        EXPECT_EQ(res.loops, 50);
    }
#else
    GTEST_SKIP() << "allocation counting is not available with AddressSanitizer";
#endif
}

// EM is equivariant under a scaling of the data: from the model with H
// scaled by c and R by c^2, every step on data scaled by c gives the same
// F, exp and states, and the log-likelihood minus N_obs log c, where N_obs is
// the number of observed values. With c = 1e-8 each random initial model has
// R tiny against h' Vp h, which the filter must take without losing digits.
TEST(EM, DataScaledBy1e8GiveTheScaledLikelihood) {
    KIVO_ERR = stderr;
    SSMData* data = read_file(KIVO_EXAMPLES "/example.txt");
    SSMData_node_mean_shift(data, 1);
    const int p = data->p, k = 3;
    const double c = 1e-8;
    std::vector<double> scaled_values(data->values, data->values + static_cast<size_t>(p) *
                                                                       data->n_samples);
    for (double& v : scaled_values) v *= c;
    SSMData scaled = *data;
    scaled.values = scaled_values.data();
    long n_obs = static_cast<long>(p) * data->n_samples;
    for (int col = 0; col < data->n_samples; col++)
        for (const int* m = data->missing[col]; *m != -1; m++) n_obs--;

    RngStream* stream = nullptr;
    ASSERT_EQ(Rng_new_stream(&stream, RNG_MCG31M1, 39), 0);
    SSMInit init{0.0, 1.0, -1.5, 1.5, 0.0, 1.0, &stream};
    SSMEMParam em = make_param();
    em.converge = 1e-5;
    em.em_loop = 2000;
    em.constrain_F = 1;
    Records u = make_records(*data, k, 1), s = make_records(*data, k, 1);
    SSMWork_set_constraint_F(u.work, k);
    SSMWork_set_constraint_F(s.work, k);
    for (int model = 0; model < 3; model++) {
        SCOPED_TRACE(model);
        SSM_init(u.ssm, &init, p, k, data->values, data->n_samples);
        SSM_copy(s.ssm, u.ssm, p, k);
        for (int i = 0; i < p * k; i++) s.ssm->H[i] *= c;
        for (int i = 0; i < p; i++) s.ssm->R[i] *= c * c;
        SSMResult ru = SSM_EM_algo(&em, u.ssm, u.state, u.rep, u.sum, data, k, u.work);
        SSMResult rs = SSM_EM_algo(&em, s.ssm, s.state, s.rep, s.sum, &scaled, k, s.work);
        ASSERT_TRUE(std::isnormal(ru.llh));
        ASSERT_TRUE(std::isnormal(rs.llh));
        double expected = ru.llh - n_obs * std::log(c);
        EXPECT_NEAR(rs.llh, expected, 1e-6 * std::fabs(expected));
        EXPECT_LT(rel_diff(s.ssm->F, RefModel::from_ssm(u.ssm, p, k).F), 1e-6);
    }
}
