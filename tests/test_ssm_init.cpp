// Tests of the random initial models: the draws for H and F follow the
// generator's own definition, attempts continue one stream, and exp, var, R
// and Q come from the settings and the data.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ssm_init.h"

namespace {

// The generator written out: x_n = 1132489760 x_{n-1} mod (2^31 - 1).
struct ReferenceStream {
    uint64_t x;
    double next_uniform() {
        x = (1132489760ull * x) % 2147483647ull;
        return static_cast<double>(x) / 2147483647.0;
    }
};

SSMInit settings(RngStream** stream) {
    SSMInit init;
    init.H_mean = 0.5;
    init.H_SD = 99.0;  // stored but not used: the draws take k as their deviation
    init.F_min = -0.3;
    init.F_max = 0.9;
    init.mu = 0.25;
    init.SD = 3.0;
    init.stream = stream;
    return init;
}

}  // namespace

TEST(InitialModel, DrawsFollowTheStreamAcrossAttempts) {
    const int p = 3, k = 2, N = 1;
    RngStream* stream = nullptr;
    ASSERT_EQ(Rng_new_stream(&stream, RNG_MCG31M1, 39), 0);
    SSMInit init = settings(&stream);
    const double values[p] = {1.0, 2.0, 3.0};
    ReferenceStream ref{39};
    SSM* ssm = SSM_new(p, k);
    for (int attempt = 0; attempt < 2; attempt++) {
        SCOPED_TRACE(attempt);
        SSM_init(ssm, &init, p, k, values, N);
        // H(i, j) is draw i + j p of the attempt, then F(i, j) draw i + j k.
        for (int idx = 0; idx < p * k; idx++)
            EXPECT_DOUBLE_EQ(ssm->H[idx], 0.5 + 2.0 * Rng_inverse_normal(ref.next_uniform()))
                << "H " << idx;
        for (int idx = 0; idx < k * k; idx++)
            EXPECT_DOUBLE_EQ(ssm->F[idx], -0.3 + 1.2 * ref.next_uniform()) << "F " << idx;
    }
    EXPECT_EQ(stream->x, ref.x);
}

TEST(InitialModel, SettingsAndDataFixExpVarRQ) {
    const int p = 3, k = 3, N = 4;
    RngStream* stream = nullptr;
    Rng_new_stream(&stream, RNG_MCG31M1, 7);
    SSMInit init = settings(&stream);
    // Object 1 is missing in every column (held as 0.0).
    const double values[p * N] = {1.0, 0.0, 0.1,  //
                                  2.0, 0.0, 0.2,  //
                                  3.0, 0.0, 0.3,  //
                                  6.0, 0.0, 0.4};
    SSM* ssm = SSM_new(p, k);
    SSM_init(ssm, &init, p, k, values, N);
    for (int i = 0; i < k; i++) {
        EXPECT_EQ(ssm->exp[i], 0.25);
        EXPECT_EQ(ssm->Q[i], 1.0);
        for (int j = 0; j < k; j++) EXPECT_EQ(ssm->var[i + j * k], i == j ? 9.0 : 0.0);
    }
    EXPECT_EQ(ssm->R[0], 3.5);  // mean 3, squared deviations 4 1 0 9
    EXPECT_EQ(ssm->R[1], 0.0);
    EXPECT_NEAR(ssm->R[2], 0.0125, 1e-15);  // mean 0.25, deviations 0.15 0.05 0.05 0.15
}
