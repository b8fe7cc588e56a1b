// Kalman filter and smoother against the dense covariance-form reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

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
        Kalman_smoother(ssm, state, c.k, c.n_time, work);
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
// starts from (H drawn with deviation k, R the data's variances, F from
// [-1.5, 1.5]). On small scales h' Vp h exceeds R by up to 25 orders of
// magnitude, where forms such as I - gain H lose every digit; on large scales
// the state is barely observed and Vp grows to condition numbers near 1/eps,
// where an inverse of Vp loses every digit. The reference runs the dense
// filter in quadruple precision.
namespace {

struct ScaleCase {
    const char* name;
    int p, k, n_time;
    double scale;          // every value is multiplied by it
    double object0_scale;  // object 0 further multiplied by it
    double R_over_hh;      // > 0: R_i = this times h_i' h_i instead of the data's variance
    FixtureShape shape;
    // The smoothed moments are compared too, except on the long series,
    // where the smoother's gain comes from a Vp of condition number up to
    // 1e20 and neither of its forms keeps its digits.
    bool smoother = true;
};

// Adds to *n_rooted the replicates whose smoother ran with square roots
// (after a filter that took a QR route).
void check_scale_case(const ScaleCase& sc, int* n_rooted) {
    const int p = sc.p, k = sc.k, n_time = sc.n_time, n_rep = 2, n_models = 4;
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
    SSMSuffStat* rep = SSMSuffStat_new(p, k, nullptr);
    SSMSuffStat* sum = SSMSuffStat_new(p, k, &f.data);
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
            SCOPED_TRACE(testing::Message() << sc.name << " scale " << sc.scale << " p " << p
                                            << " k " << k << " model " << model << " replicate "
                                            << r);
            double llh = Kalman_filter(ssm, state, p, k, n_time, f.values.data(),
                                       f.colidx[r].data(), f.missing_ptr.data(), work);
            RefRunT<__float128> ref = ref_filter_smoother<__float128>(m, f, r);
            EXPECT_NEAR(llh, ref.llh, 1e-9 * std::fabs(ref.llh));
            for (int t = 1; t <= n_time; t++) {
                EXPECT_LT(rel_diff(state->Xf[t], ref.xf[t], 0.0), 1e-9) << "Xf t=" << t;
                EXPECT_LT(rel_diff(state->Vf[t], ref.Vf[t], 0.0), 1e-9) << "Vf t=" << t;
            }
            if (!sc.smoother) continue;
            Kalman_smoother(ssm, state, k, n_time, work);
            *n_rooted += state->rooted;
            for (int t = 0; t <= n_time; t++) {
                EXPECT_LT(rel_diff(state->Xs[t], ref.xs[t], 0.0), 1e-9) << "Xs t=" << t;
                EXPECT_LT(rel_diff(state->Vs[t], ref.Vs[t], 0.0), 1e-9) << "Vs t=" << t;
            }
        }
        // EM from this model: every step's log-likelihood is a normal number,
        // so the run is accepted without a retry.
        SSMResult res = SSM_EM_algo(&em, ssm, state, rep, sum, &f.data, k, work);
        EXPECT_TRUE(std::isnormal(res.llh)) << sc.name << " scale " << sc.scale << " k " << k
                                            << " model " << model << ": " << res.llh;
    }
}

}  // namespace

TEST(Kalman, DataOfAnyScaleMatchQuadruplePrecisionReference) {
    // a small set with missing values and time points without a column, at
    // k = 1, a middle k and k = p, on every scale users bring
    const FixtureShape gaps{0.15, 0.15, false, false};
    int n_rooted = 0;
    for (double scale : {1e-12, 1e-8, 1.0, 1e6, 1e10, 1e12})
        for (int k : {1, 3, 6})
            check_scale_case({"scaled", 6, k, 12, scale, 1.0, 0.0, gaps}, &n_rooted);
    const ScaleCase cases[] = {
        {"scaled by 1e-10", 10, 3, 12, 1e-10, 1.0, 0.0, {0.1, 0.1, false, false}},
        {"one object of spread 1e-12", 10, 3, 12, 1.0, 1e-12, 0.0, {0.1, 0.0, false, false}},
        {"all-missing column, R near 1e-12 h'h", 10, 3, 12, 1.0, 1.0, 1e-12, {0.0, 0.2, true, false}},
        // a long series: Vp of the barely observed state grows over the
        // steps to condition numbers near 1/eps
        {"long series", 6, 3, 30, 1e10, 1.0, 0.0, gaps, false},
        {"long series", 6, 6, 30, 1e10, 1.0, 0.0, gaps, false},
    };
    for (const ScaleCase& sc : cases) check_scale_case(sc, &n_rooted);
    EXPECT_GT(n_rooted, 0) << "no case ran the smoother with square roots";
}

// A model that EM reached after 11 M-steps on the long series (x1e10, k 3):
// H and R on the data's scale, F growing a state direction that H barely
// sees, so that over the steps Vp outgrows the data by ten orders of
// magnitude. There L'WL stays small while |L|^2 |W| is huge, and an M formed
// from W has lost what the data say about the growing direction: the
// log-likelihood was up to 1.3e-4 off and the filtered moments 0.4. They are
// held to 1e-8 of their norm, which reaches 4e15 over the steps.
TEST(Kalman, StateGrowingOutOfSightOfTheDataMatchesReference) {
    const int p = 6, k = 3, n_time = 30;
    std::mt19937 rng(7);
    Fixture f = simulate(random_model(p, k, rng), n_time, 2, {0.15, 0.15, false, false}, rng);
    for (double& v : f.values) v *= 1e10;
    f.finish();
    const double mean[] = {
        1.5327861216358292, -1.2348998488545317, -0.40388007281950439};
    const double H[] = {
        4647118797.6999941, -5832276591.5013485, 8764640688.9678078, 7028257977.0044975,
        -8136473587.4407578, 326618690.81949878, -686994705.15630329, 1846606558.0134077,
        -2188158889.753212, -4377450229.7804928, 6319612396.2956028, -1644808744.311718,
        7989722399.9134836, -10563613766.753643, 15555095037.631668, 13902236914.517275,
        -16776342886.990232, 1431275477.7153518};
    const double R[] = {
        2.2718052620570912e+20, 1.0017190782932355e+20, 7.7321039548917318e+19,
        1.6330877341011339e+20, 4.7030805830918039e+20, 8.1341947815200768e+19};
    const double F[] = {
        1.6456791912732918, -0.45703908566288998, -0.57241318150703835, -1.2747633950454356,
        -0.20806153614117118, 0.22714075638173514, 0.41536895290524489, 0.35364428188982316,
        0.75419478903510428};
    SSM* ssm = SSM_new(p, k);
    std::copy(mean, mean + k, ssm->exp);
    std::copy(H, H + p * k, ssm->H);
    std::copy(R, R + p, ssm->R);
    std::copy(F, F + k * k, ssm->F);
    for (int j = 0; j < k; j++) {
        ssm->Q[j] = 1.0;
        for (int i = 0; i < k; i++) ssm->var[i + j * k] = i == j ? 1.0 : 0.0;
    }
    RefModel m = RefModel::from_ssm(ssm, p, k);
    SSMState* state = SSMState_new(k, n_time);
    SSMWork* work = SSMWork_new(p, k, 0);
    for (int r = 0; r < 2; r++) {
        SCOPED_TRACE(testing::Message() << "replicate " << r);
        double llh = Kalman_filter(ssm, state, p, k, n_time, f.values.data(), f.colidx[r].data(),
                                   f.missing_ptr.data(), work);
        RefRunT<__float128> ref = ref_filter_smoother<__float128>(m, f, r);
        EXPECT_NEAR(llh, ref.llh, 1e-9 * std::fabs(ref.llh));
        for (int t = 1; t <= n_time; t++) {
            EXPECT_LT(rel_diff(state->Xf[t], ref.xf[t], 0.0), 1e-8) << "Xf t=" << t;
            EXPECT_LT(rel_diff(state->Vf[t], ref.Vf[t], 0.0), 1e-8) << "Vf t=" << t;
        }
    }
}

// Every way the filter can fail leaves NaN, never a stale or unwritten value,
// in what it writes from the failing step on, and a NaN log-likelihood, so
// that the EM loop's NaN rules see the failure.
TEST(Kalman, FailureWritesNaNFromTheFailingStepOn) {
    const int p = 4, k = 2, n_time = 8;
    struct Case {
        const char* name;
        int first_nan_step;  // first step t whose prediction Xp[t] is NaN; n_time + 1: none
        std::function<void(RefModel&, Fixture&)> spoil;
    } cases[] = {
        {"NaN in F", 0, [](RefModel& m, Fixture&) { m.F(1, 0) = NAN; }},
        {"infinite H", 0, [](RefModel& m, Fixture&) { m.H(2, 1) = INFINITY; }},
        {"initial Vp overflows", 0,
         [](RefModel& m, Fixture&) {
             m.var = diag({1e308, 1e308});
             m.F = diag({1.5, 1.5});
         }},
        {"R_0 = 0", 1, [](RefModel& m, Fixture&) { m.R(0, 0) = 0.0; }},
        {"a NaN observed at time point 5", 5,
         [](RefModel&, Fixture& f) { f.values[static_cast<size_t>(f.colidx[0][4]) * 4 + 1] = NAN; }},
        // log R_0 is NaN, but the update itself is sound: the states stay
        // finite for the M-step to mend R
        {"R_0 < 0", n_time + 1, [](RefModel& m, Fixture&) { m.R(0, 0) = -0.5; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(11);
        RefModel m = random_model(p, k, rng);
        Fixture f = simulate(m, n_time, 1, {}, rng);
        c.spoil(m, f);
        SSM* ssm = SSM_new(p, k);
        m.to_ssm(ssm);
        SSMState* state = SSMState_new(k, n_time);
        SSMWork* work = SSMWork_new(p, k, 0);
        double** matrices[] = {state->Vp, state->Vp_chol, state->FVf};
        const double sentinel = 12345.0;
        for (int t = 0; t < n_time; t++) {
            for (double** seq : matrices) std::fill(seq[t], seq[t] + k * k, sentinel);
            std::fill(state->Xp[t], state->Xp[t] + k, sentinel);
            std::fill(state->Xf[t + 1], state->Xf[t + 1] + k, sentinel);
            std::fill(state->Vf[t + 1], state->Vf[t + 1] + k * k, sentinel);
        }
        double llh = Kalman_filter(ssm, state, p, k, n_time, f.values.data(), f.colidx[0].data(),
                                   f.missing_ptr.data(), work);
        EXPECT_TRUE(std::isnan(llh)) << llh;
        auto expect_entry = [&](const double* a, int n, bool nan, const char* what, int t) {
            for (int i = 0; i < n; i++) {
                if (nan)
                    EXPECT_TRUE(std::isnan(a[i])) << what << " t=" << t << ": " << a[i];
                else
                    EXPECT_TRUE(std::isfinite(a[i]) && a[i] != sentinel)
                        << what << " t=" << t << ": " << a[i];
            }
        };
        for (int t = 0; t < n_time; t++) {
            bool nan = t >= c.first_nan_step;
            expect_entry(state->Xp[t], k, nan, "Xp", t);
            expect_entry(state->Vp[t], k * k, nan, "Vp", t);
            expect_entry(state->Vp_chol[t], k * k, nan, "Vp_chol", t);
            expect_entry(state->FVf[t], k * k, nan, "FVf", t);
            // time point t+1 fails with the update of step t, or with the
            // prediction of a step before it
            bool nan_f = t + 1 >= c.first_nan_step;
            expect_entry(state->Xf[t + 1], k, nan_f, "Xf", t + 1);
            expect_entry(state->Vf[t + 1], k * k, nan_f, "Vf", t + 1);
        }
    }
}
