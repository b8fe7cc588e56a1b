// Kalman filter and smoother against the dense covariance-form reference.
#include <gtest/gtest.h>

#include <cmath>

#include "dense_reference.h"
#include "em.h"
#include "kalman.h"
#include "ssm_init.h"

namespace {

struct Case {
    const char* name;
    int p, k, n_time, n_rep;
    FixtureShape shape;
    unsigned seed;
};

// Runs the filter and smoother on every replicate and compares every
// sequence the two write with the reference.
void check_against_reference(const Case& c, int capacity) {
    std::mt19937 rng(c.seed);
    RefModel m = random_model(c.p, c.k, rng);
    Fixture f = simulate(m, c.n_time, c.n_rep, c.shape, rng);
    SSM* ssm = SSM_new(c.p, capacity);
    m.to_ssm(ssm);
    SSMState* state = SSMState_new(capacity, c.n_time);
    SSMWork* work = SSMWork_new(c.p, capacity, 0);
    const double tol = 1e-9;
    for (int r = 0; r < c.n_rep; r++) {
        SCOPED_TRACE(testing::Message()
                     << c.name << " capacity " << capacity << " replicate " << r);
        double llh = Kalman_filter(ssm, state, c.p, c.k, c.n_time, f.values.data(),
                                   f.colidx[r].data(), f.missing_ptr.data(), work);
        Kalman_smoother(state, c.k, c.n_time, work->tmp_k, work->tmp_kk1, work->tmp_kk2);
        RefRun ref = ref_filter_smoother(m, f, r);
        EXPECT_NEAR(llh, ref.llh, 1e-10 * std::max(1.0, std::fabs(ref.llh)));
        for (int t = 0; t <= c.n_time; t++) {
            EXPECT_LT(rel_diff(state->Xf[t], ref.xf[t]), tol) << "Xf t=" << t;
            EXPECT_LT(rel_diff(state->Vf[t], ref.Vf[t]), tol) << "Vf t=" << t;
            EXPECT_LT(rel_diff(state->Xs[t], ref.xs[t]), tol) << "Xs t=" << t;
            EXPECT_LT(rel_diff(state->Vs[t], ref.Vs[t]), tol) << "Vs t=" << t;
        }
        for (int t = 0; t < c.n_time; t++) {
            EXPECT_LT(rel_diff(state->Xp[t], ref.xp[t]), tol) << "Xp t=" << t;
            EXPECT_LT(rel_diff(state->Vp[t], ref.Vp[t]), tol) << "Vp t=" << t;
            EXPECT_LT(rel_diff(state->J[t], ref.J[t]), tol) << "J t=" << t;
        }
    }
}

const Case cases[] = {
    {"scalar", 1, 1, 6, 1, {}, 1},
    {"gaps, missing rows, all-missing column, empty replicate",
     5,
     2,
     8,
     3,
     {0.2, 0.2, true, true},
     2},
    {"k 4 with gaps and many missing rows", 8, 4, 10, 2, {0.2, 0.3, true, false}, 3},
    {"k equal to p", 3, 3, 5, 2, {0.0, 0.3, false, false}, 4},
    {"no time points", 4, 2, 0, 1, {}, 5},
};

}  // namespace

TEST(Kalman, MatchesDenseReference) {
    for (const Case& c : cases) check_against_reference(c, c.k);
}

TEST(Kalman, RecordsWithLargerCapacityGiveTheSameResults) {
    for (const Case& c : cases) check_against_reference(c, c.k + 2);
}

// Data on scales far from 1, with the random initial models the estimation
// starts from (H drawn with deviation k, R the data's variances): h' Vp h
// then exceeds R by up to 25 orders of magnitude, where forms such as
// I - gain H or log det (I - gain H) lose every digit. The reference runs the
// covariance-form filter in quadruple precision.
namespace {

struct ScaleCase {
    const char* name;
    double scale;          // every value is multiplied by it
    double object0_scale;  // object 0 further multiplied by it
    double R_over_hh;      // > 0: R_i = this times h_i' h_i instead of the data's variance
    FixtureShape shape;
};

void check_scale_case(const ScaleCase& sc) {
    const int p = 10, k = 3, n_time = 12, n_rep = 2, n_models = 4;
    std::mt19937 rng(7);
    Fixture f = simulate(random_model(p, k, rng), n_time, n_rep, sc.shape, rng);
    for (size_t v = 0; v < f.values.size(); v++)
        f.values[v] *= sc.scale * (v % p == 0 ? sc.object0_scale : 1.0);
    f.finish();

    RngStream* stream = nullptr;
    ASSERT_EQ(Rng_new_stream(&stream, RNG_MCG31M1, 39), 0);
    SSMInit init{0.0, 1.0, -1.5, 1.5, 0.0, 1.0, &stream};
    SSMEMParam em{};
    em.converge = 1e-5;
    em.em_loop = 30;
    em.update_mu = 1;
    em.abs_converge = 1;
    SSM* ssm = SSM_new(p, k);
    SSMState* state = SSMState_new(k, n_time);
    SSMWork* work = SSMWork_new(p, k, 0);
    SSMSuffStat* rep = SSMSuffStat_new(p, k, f.data.n_samples);
    SSMSuffStat* sum = SSMSuffStat_new(p, k, f.data.n_samples);
    for (int model = 0; model < n_models; model++) {
        SSM_init(ssm, &init, p, k, f.values.data(), f.data.n_samples);
        if (sc.R_over_hh > 0)
            for (int i = 0; i < p; i++) {
                double hh = 0.0;
                for (int j = 0; j < k; j++) hh += ssm->H[i + j * p] * ssm->H[i + j * p];
                ssm->R[i] = sc.R_over_hh * hh;
            }
        RefModel m = RefModel::from_ssm(ssm, p, k);
        for (int r = 0; r < n_rep; r++) {
            SCOPED_TRACE(testing::Message() << sc.name << " model " << model << " replicate " << r);
            double llh = Kalman_filter(ssm, state, p, k, n_time, f.values.data(),
                                       f.colidx[r].data(), f.missing_ptr.data(), work);
            RefRunT<__float128> ref = ref_filter_smoother<__float128>(m, f, r);
            EXPECT_NEAR(llh, ref.llh, 1e-7 * std::fabs(ref.llh));
            for (int t = 1; t <= n_time; t++) {
                EXPECT_LT(rel_diff(state->Xf[t], ref.xf[t], 0.0), 1e-9) << "Xf t=" << t;
                EXPECT_LT(rel_diff(state->Vf[t], ref.Vf[t], 0.0), 1e-9) << "Vf t=" << t;
            }
        }
        // EM from this model: every step's log-likelihood is a normal number,
        // so the run is accepted without a retry.
        SSMResult res = SSM_EM_algo(&em, ssm, state, rep, sum, &f.data, k, work);
        EXPECT_TRUE(std::isnormal(res.llh)) << sc.name << " model " << model << ": " << res.llh;
    }
}

}  // namespace

TEST(Kalman, DataOfAnyScaleMatchQuadruplePrecisionReference) {
    const ScaleCase cases[] = {
        {"scaled by 1e-8", 1e-8, 1.0, 0.0, {0.1, 0.1, false, false}},
        {"scaled by 1e-10", 1e-10, 1.0, 0.0, {0.1, 0.1, false, false}},
        {"one object of spread 1e-12", 1.0, 1e-12, 0.0, {0.1, 0.0, false, false}},
        {"all-missing column, R near 1e-12 h'h", 1.0, 1.0, 1e-12, {0.0, 0.2, true, false}},
    };
    for (const ScaleCase& sc : cases) check_scale_case(sc);
}
