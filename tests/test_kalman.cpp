// Kalman filter and smoother against the dense covariance-form reference.
#include <gtest/gtest.h>

#include <cmath>

#include "dense_reference.h"
#include "kalman.h"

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
