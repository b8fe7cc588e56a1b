// Tests of the random-number layer: the generator's integer stream, the
// uniform and normal requests, and the inverse normal distribution function
// against a long-double reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "rng.h"

static const uint64_t M = 2147483647u;  // 2^31 - 1

// The next n integers of the stream, recovered from its uniforms on [0, 1).
static std::vector<uint64_t> next_integers(RngStream* s, int n) {
    std::vector<double> u(n);
    Rng_uniform(s, n, u.data(), 0.0, 1.0);
    std::vector<uint64_t> x(n);
    for (int i = 0; i < n; i++) x[i] = static_cast<uint64_t>(std::llround(u[i] * M));
    return x;
}

static RngStream* new_stream(uint32_t seed) {
    RngStream* s = nullptr;
    EXPECT_EQ(Rng_new_stream(&s, RNG_MCG31M1, seed), 0);
    return s;
}

TEST(Rng, StreamOfSeed39MatchesTheRecurrence) {
    RngStream* s = new_stream(39);
    std::vector<uint64_t> got = next_integers(s, 1000);
    uint64_t x = 39;  // x_0 is never output
    for (int i = 0; i < 1000; i++) {
        x = x * 1132489760u % M;
        ASSERT_EQ(got[i], x) << "n=" << i + 1;
    }
    EXPECT_EQ(got[0], 1217427700u);
    EXPECT_EQ(got[1], 22707093u);
    EXPECT_EQ(got[999], 886517702u);
}

TEST(Rng, SeedIsReducedModuloTheModulusAndZeroBecomesOne) {
    struct Case {
        uint32_t seed;
        uint32_t same_as;
    } cases[] = {{0, 1}, {2147483647u, 1}, {2147483648u, 1}, {4294967295u, 1}, {2147483689u, 42}};
    for (const Case& c : cases) {
        std::vector<uint64_t> a = next_integers(new_stream(c.seed), 20);
        std::vector<uint64_t> b = next_integers(new_stream(c.same_as), 20);
        EXPECT_EQ(a, b) << "seed " << c.seed;
    }
    // seed 1: the first output is the multiplier itself
    EXPECT_EQ(next_integers(new_stream(0), 1)[0], 1132489760u);
}

TEST(Rng, UnknownGeneratorIsRefused) {
    RngStream* s = nullptr;
    EXPECT_NE(Rng_new_stream(&s, 1, 39), 0);
}

TEST(Rng, UniformsScaleToTheBoundsAndStayInside) {
    RngStream* ref = new_stream(7);
    RngStream* s = new_stream(7);
    const int n = 200000;
    std::vector<uint64_t> x = next_integers(ref, n);
    std::vector<double> r(n);
    Rng_uniform(s, n, r.data(), -1.5, 1.5);
    for (int i = 0; i < n; i++) {
        double u = static_cast<double>(x[i]) / static_cast<double>(M);
        ASSERT_EQ(r[i], -1.5 + 3.0 * u);
        ASSERT_GE(r[i], -1.5);
        ASSERT_LT(r[i], 1.5);
    }
    // the largest state, 2^31 - 2, still gives a value below b: start from
    // the state whose successor it is, (M - 1) / multiplier mod M
    uint64_t inv = 1;
    for (uint64_t e = M - 2, b = 1132489760u; e; e >>= 1, b = b * b % M)
        if (e & 1) inv = inv * b % M;
    RngStream last{static_cast<uint32_t>((M - 1) * inv % M)};
    double v;
    Rng_uniform(&last, 1, &v, -1.5, 1.5);
    EXPECT_EQ(last.x, M - 1);
    EXPECT_LT(v, 1.5);
}

TEST(Rng, GaussianUsesOneUniformPerNumberAndRequestsFollowOneAnother) {
    // the draws of one initial model: 6 normals for H, then 4 uniforms for F
    RngStream* ref = new_stream(39);
    RngStream* s = new_stream(39);
    std::vector<uint64_t> x = next_integers(ref, 10);
    double h[6], f[4];
    Rng_gaussian(s, 6, h, 0.5, 2.0);
    Rng_uniform(s, 4, f, -1.5, 1.5);
    for (int i = 0; i < 6; i++) {
        double u = static_cast<double>(x[i]) / static_cast<double>(M);
        EXPECT_EQ(h[i], 0.5 + 2.0 * Rng_inverse_normal(u)) << i;
    }
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(f[i], -1.5 + 3.0 * (static_cast<double>(x[6 + i]) / static_cast<double>(M)));
}

TEST(Rng, InverseNormalAtKnownQuantiles) {
    struct Case {
        double p, x;
    } cases[] = {
        {0.975, 1.959963984540054},
        {0.025, -1.959963984540054},
        {1e-10, -6.361340902404056},
        {0.84134474606854293, 1.0},
        {0.5, 0.0},
    };
    for (const Case& c : cases) {
        double x = Rng_inverse_normal(c.p);
        if (c.x == 0.0)
            EXPECT_EQ(x, 0.0);
        else
            EXPECT_NEAR(x, c.x, 1e-14 * std::fabs(c.x)) << "p=" << c.p;
    }
    // symmetry where 1 - p is exact
    for (double p : {0.375, 0.0625, 0x1p-20, 0x1p-52, 0.4375})
        EXPECT_EQ(Rng_inverse_normal(1.0 - p), -Rng_inverse_normal(p)) << p;
}

// Reference: two Newton steps in long double on Phi(x) = p, with erf near the
// centre and erfc in the tails so that the residual keeps its relative accuracy.
static long double reference_quantile(double p) {
    const long double s2 = sqrtl(2.0L);
    const long double pi = 3.141592653589793238462643383279502884L;
    long double x = Rng_inverse_normal(p);
    for (int it = 0; it < 2; it++) {
        long double res;
        if (std::fabs(p - 0.5) < 0.4)
            res = 0.5L * erfl(x / s2) - (static_cast<long double>(p) - 0.5L);
        else if (p < 0.5)
            res = 0.5L * erfcl(-x / s2) - p;
        else
            res = (1.0L - static_cast<long double>(p)) - 0.5L * erfcl(x / s2);
        x -= res / (expl(-x * x / 2.0L) / sqrtl(2.0L * pi));
    }
    return x;
}

static double ulps_off(double p) {
    double x = Rng_inverse_normal(p);
    long double ref = reference_quantile(p);
    long double ulp = std::nextafter(std::fabs(static_cast<double>(ref)), INFINITY) -
                      std::fabs(static_cast<double>(ref));
    return static_cast<double>(fabsl(x - ref) / ulp);
}

TEST(Rng, InverseNormalIsAccurateToAFewUlpsOverTheOpenInterval) {
    double worst = 0.0, worst_p = 0.0;
    auto check = [&](double p) {
        double e = ulps_off(p);
        if (e > worst) worst = e, worst_p = p;
    };
    for (int i = 1; i < 200000; i++) check(i / 200000.0);                      // body
    for (double e = -307.0; e < -0.31; e += 0.0013) check(std::pow(10.0, e));  // lower tail
    for (int k = 2; k <= 53; k++) check(1.0 - std::ldexp(1.0, -k));            // upper tail
    for (int i = 1; i < 1000; i++) check(1.0 - i * 1e-9);
    for (int i = 1; i < 1000; i++) check(static_cast<double>(i) / static_cast<double>(M));
    RecordProperty("max_ulps", std::to_string(worst));
    printf("inverse normal: max error %.2f ulp at p=%.17g\n", worst, worst_p);
    EXPECT_LE(worst, 3.0) << "at p=" << worst_p;
}
