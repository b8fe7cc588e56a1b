// Tests of the record constructors: the constraint selector, the work
// record without it, the state sequences and the compact copy.
#include <gtest/gtest.h>

#include <vector>

#include "ssm.h"

TEST(Records, ConstraintSelectorOnesAtDiagonalPositions) {
    SSMWork* work = SSMWork_new(5, 4, 1);
    const int n = 4 * 4 * 4;
    for (int i = 0; i < n; i++) work->constr_C[i] = 7.0;
    struct Case {
        int d;
        std::vector<int> ones;
    } cases[] = {{1, {0}}, {2, {0, 7}}, {3, {0, 13, 26}}};
    for (const Case& c : cases) {
        SSMWork_set_constraint_F(work, c.d);
        int size = c.d * c.d * c.d;
        for (int i = 0; i < size; i++) {
            bool one = false;
            for (int j : c.ones) one = one || (i == j);
            EXPECT_EQ(work->constr_C[i], one ? 1.0 : 0.0) << "d=" << c.d << " i=" << i;
        }
    }
    // values beyond the first 27 are left as they were
    for (int i = 27; i < n; i++) EXPECT_EQ(work->constr_C[i], 7.0);
}

TEST(Records, WorkWithoutConstraintHasNoSelector) {
    SSMWork* work = SSMWork_new(3, 2, 0);
    EXPECT_EQ(work->constr_C, nullptr);
    EXPECT_EQ(work->constr_W2, nullptr);
    EXPECT_GE(work->getri_lwork, 2);
    EXPECT_GE(work->canonical.gesvd_lwork, 1);
}

// A replicate's filter and smoother always keep the initial state (entry 0 of
// Xf, Vf, Xs and Vs), also without time points: four separate entries of k
// and k x k values.
TEST(Records, StateWithoutTimePointsHasOnlyInitialEntries) {
    const int k = 3;
    SSMState* state = SSMState_new(k, 0);
    double* entries[] = {state->Xf[0], state->Xs[0], state->Vf[0], state->Vs[0]};
    const int sizes[] = {k, k, k * k, k * k};
    for (int e = 0; e < 4; e++)
        for (int i = 0; i < sizes[e]; i++) entries[e][i] = 100.0 * e + i;
    for (int e = 0; e < 4; e++)
        for (int i = 0; i < sizes[e]; i++)
            EXPECT_EQ(entries[e][i], 100.0 * e + i) << "entry " << e << " value " << i;
}

TEST(Records, CopyUsesCompactLayoutOfCurrentK) {
    const int p = 3, K = 4, k = 2;
    SSM* src = SSM_new(p, K);
    SSM* dst = SSM_new(p, K);
    for (int i = 0; i < p * K; i++) {
        src->H[i] = i + 1;
        dst->H[i] = -1;
    }
    SSM_copy(dst, src, p, k);
    for (int i = 0; i < p * k; i++) EXPECT_EQ(dst->H[i], i + 1);
    for (int i = p * k; i < p * K; i++) EXPECT_EQ(dst->H[i], -1);
}
