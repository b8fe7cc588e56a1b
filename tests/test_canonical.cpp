// Tests of the canonical form: the rotated model against an independent dense
// computation of H' R^-1 H, D, the log-likelihood and the projections H x.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "canonical.h"
#include "dense_reference.h"
#include "hand_fixture.h"

namespace {

// A model as the estimation leaves it: var = sd^2 I and Q = 1.
SSM* make_model(int p, int k, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> unif(0.0, 1.0);
    SSM* ssm = SSM_new(p, k);
    for (int i = 0; i < p * k; i++) ssm->H[i] = normal(gen);
    for (int i = 0; i < p; i++) ssm->R[i] = 0.5 + 1.5 * unif(gen);
    for (int i = 0; i < k * k; i++) ssm->F[i] = unif(gen) - 0.5;
    for (int j = 0; j < k; j++) ssm->exp[j] = normal(gen);
    for (int i = 0; i < k * k; i++) ssm->var[i] = (i % (k + 1) == 0) ? 2.25 : 0.0;
    for (int j = 0; j < k; j++) ssm->Q[j] = 1.0;
    return ssm;
}

// Five time points of one replicate: time point 3 has no data and object 0
// is missing at time point 4.
Fixture observations(int p) {
    std::mt19937 gen(7);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<std::vector<double>> cols(4, std::vector<double>(p));
    for (auto& col : cols)
        for (double& v : col) v = normal(gen);
    cols[2][0] = NAN;
    return fixture_from_columns(p, 5, cols, {{0, 1, -1, 2, 3}});
}

DMat identity(int n) {
    DMat I(n, n);
    for (int i = 0; i < n; i++) I(i, i) = 1.0;
    return I;
}

DMat projection(const SSM* ssm, int p, int k, const DMat& x) { return DMat(p, k, ssm->H) * x; }

void expect_mat_near(const DMat& a, const DMat& b, double tol, const char* what) {
    ASSERT_EQ(a.a.size(), b.a.size());
    for (size_t i = 0; i < a.a.size(); i++)
        EXPECT_NEAR(a.a[i], b.a[i], tol) << what << " [" << i << "]";
}

}  // namespace

TEST(Canonical, RotatedModelIsCanonicalAndDescribesTheSameObservations) {
    struct Case {
        int p, k;
    } cases[] = {{1, 1}, {4, 1}, {3, 3}, {6, 3}, {5, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "p=" << c.p << " k=" << c.k);
        const int p = c.p, k = c.k;
        SSM* ssm = make_model(p, k, 11 + p * 10 + k);
        SSM* before = SSM_new(p, k);
        SSM_copy(before, ssm, p, k);
        // capacity p: the work record serves a larger dimension than k
        SSMWork* work = SSMWork_new(p, p, 0);
        SSMResult result{};
        result.p = p;
        result.k = k;
        result.ssm = ssm;
        std::vector<double> D_store(static_cast<size_t>(k) * p), L_store(k);
        SSMResult_calc_D_L(&result, work, D_store.data(), L_store.data());

        ASSERT_EQ(result.D, D_store.data());
        ASSERT_EQ(result.L, L_store.data());
        const double* L = result.L;
        for (int j = 0; j + 1 < k; j++) EXPECT_GE(L[j], L[j + 1]);
        EXPECT_GE(L[k - 1], 0.0);

        // H' R^-1 H = diag(L)
        DMat H(p, k, ssm->H), Rinv(p, p);
        for (int i = 0; i < p; i++) Rinv(i, i) = 1.0 / ssm->R[i];
        DMat M = tr(H) * Rinv * H;
        for (int a = 0; a < k; a++)
            for (int b = 0; b < k; b++)
                EXPECT_NEAR(M(a, b), a == b ? L[a] : 0.0, 1e-12 * L[0]) << a << "," << b;

        // D(j, i) = H(i, j) / (L_j sqrt R_i) = U(i, j) / S_j with R^-1/2 H = U diag(S):
        // D R^-1/2 H = I, and with p = k (U square) also R^-1/2 H D = I
        DMat D(k, p, result.D), Rinv_half(p, p);
        for (int i = 0; i < p; i++) Rinv_half(i, i) = 1.0 / std::sqrt(ssm->R[i]);
        for (int j = 0; j < k; j++)
            for (int i = 0; i < p; i++)
                EXPECT_NEAR(D(j, i), H(i, j) / (L[j] * std::sqrt(ssm->R[i])),
                            1e-13 * std::fabs(D(j, i)) + 1e-15);
        expect_mat_near(D * Rinv_half * H, identity(k), 1e-12, "D R^-1/2 H");
        if (p == k) expect_mat_near(Rinv_half * H * D, identity(p), 1e-12, "R^-1/2 H D");

        // var, Q and R are left as they were
        for (int i = 0; i < k * k; i++) EXPECT_EQ(ssm->var[i], before->var[i]);
        for (int j = 0; j < k; j++) EXPECT_EQ(ssm->Q[j], before->Q[j]);
        for (int i = 0; i < p; i++) EXPECT_EQ(ssm->R[i], before->R[i]);

        // the same log-likelihood and projections H x as before the rotation
        Fixture obs = observations(p);
        RefRun run0 = ref_filter_smoother(RefModel::from_ssm(before, p, k), obs, 0);
        RefRun run1 = ref_filter_smoother(RefModel::from_ssm(ssm, p, k), obs, 0);
        EXPECT_NEAR(run1.llh, run0.llh, 1e-10 * std::fabs(run0.llh));
        for (int t = 0; t < 5; t++) {
            expect_mat_near(projection(ssm, p, k, run1.xp[t]), projection(before, p, k, run0.xp[t]),
                            1e-10, "Yp");
            expect_mat_near(projection(ssm, p, k, run1.xf[t + 1]),
                            projection(before, p, k, run0.xf[t + 1]), 1e-10, "Yf");
            expect_mat_near(projection(ssm, p, k, run1.xs[t + 1]),
                            projection(before, p, k, run0.xs[t + 1]), 1e-10, "Ys");
        }

        if (k == 1) {
            // V' = +-1: F unchanged, H and exp unchanged or both negated
            EXPECT_EQ(ssm->F[0], before->F[0]);
            double sign = ssm->H[0] * before->H[0] > 0 ? 1.0 : -1.0;
            double L0 = 0.0;
            for (int i = 0; i < p; i++) {
                EXPECT_NEAR(ssm->H[i], sign * before->H[i], 1e-14);
                L0 += before->H[i] * before->H[i] / before->R[i];
            }
            EXPECT_NEAR(ssm->exp[0], sign * before->exp[0], 1e-14);
            EXPECT_NEAR(L[0], L0, 1e-13 * L0);
        }
    }
}

TEST(Canonical, CanonicalModelComesBackUpToSignsOfStateCoordinates) {
    const int p = 6, k = 3;
    SSM* ssm = make_model(p, k, 5);
    SSMWork* work = SSMWork_new(p, k, 0);
    SSMResult result{};
    result.p = p;
    result.k = k;
    result.ssm = ssm;
    std::vector<double> D_store(static_cast<size_t>(k) * p), L_store(k);
    SSMResult_calc_D_L(&result, work, D_store.data(), L_store.data());
    SSM* once = SSM_new(p, k);
    SSM_copy(once, ssm, p, k);
    std::vector<double> L1(result.L, result.L + k);
    SSMResult_calc_D_L(&result, work, D_store.data(), L_store.data());

    std::vector<double> sign(k);
    for (int j = 0; j < k; j++) {
        EXPECT_NEAR(result.L[j], L1[j], 1e-12 * L1[0]);
        sign[j] = ssm->H[j * p] * once->H[j * p] > 0 ? 1.0 : -1.0;
        for (int i = 0; i < p; i++)
            EXPECT_NEAR(ssm->H[i + j * p], sign[j] * once->H[i + j * p], 1e-12);
        EXPECT_NEAR(ssm->exp[j], sign[j] * once->exp[j], 1e-12);
    }
    for (int a = 0; a < k; a++)
        for (int b = 0; b < k; b++)
            EXPECT_NEAR(ssm->F[a + b * k], sign[a] * sign[b] * once->F[a + b * k], 1e-12);
}
