// Tests of the initial models and the multi-start driver: the draws for H
// and F follow the generator's own definition, attempts continue one stream,
// exp, var, R and Q come from the settings and the data; against a scripted
// EM outcome, the retry rule, its messages, the progress lines, the best test
// and the exchange of the two model records; and the retry rule end to end.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "em.h"
#include "multi_start.h"
#include "program_runner.h"
#include "ssm_init.h"
#include "ssm_io.h"
#include "util.h"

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


namespace {

struct Outcome {
    double llh;
    int monotone;
    int loops;
};

// What the stand-in EM returns, call after call, and what it saw.
std::vector<Outcome> script;
std::vector<SSM*> records_used;
std::vector<std::string> initial_blocks;

std::string block_of(const SSM* ssm, int p, int k) {
    FILE* fp = tmpfile();
    SSM_write_fp(ssm, p, k, fp);
    std::string text;
    rewind(fp);
    for (int c; (c = getc(fp)) != EOF;) text.push_back(static_cast<char>(c));
    fclose(fp);
    return text;
}

}  // namespace

// Stand-in for the EM loop: this test never needs the real one, so the
// library's EM object is not linked in. Marks the model with its call number.
SSMResult SSM_EM_algo(const SSMEMParam*, SSM* ssm, SSMState*, SSMSuffStat*, SSMSuffStat*,
                      const SSMData* data, int k, SSMWork*) {
    size_t call = records_used.size();
    EXPECT_LT(call, script.size()) << "more attempts than scripted";
    Outcome o = call < script.size() ? script[call] : Outcome{NAN, 0, 0};
    initial_blocks.push_back(block_of(ssm, data->p, k));
    records_used.push_back(ssm);
    ssm->exp[0] = static_cast<double>(call + 1);
    SSMResult r;
    r.p = data->p;
    r.k = k;
    r.llh = o.llh;
    r.bic = 100.0 + static_cast<double>(call);
    r.monotone = o.monotone;
    r.converged = static_cast<int>(call % 2);
    r.loops = o.loops;
    r.ssm = ssm;
    r.D = nullptr;
    r.L = nullptr;
    return r;
}

namespace {

const char* const WARN = "WARNING: Retry count exceeded the limitation.\n";

std::string retrying(int f) {
    return "Estimation failed.  Retrying (" + std::to_string(f) + ")...\n";
}

std::string progress(int r, int loops, const char* llh) {
    return std::to_string(r) + ": Loops=" + std::to_string(loops) + ", Likelihood=" + llh + "\n";
}

struct IterateRun {
    SSMResult result;
    std::string log;
    SSM* ssm1;
    SSM* ssm2;
    uint32_t stream_x;
};

const int P = 3, K = 2;

IterateRun run_iterate(int n, int retry, int verbose, const std::vector<Outcome>& outcomes) {
    script = outcomes;
    records_used.clear();
    initial_blocks.clear();
    static double values[P * 2] = {1.0, -2.0, 0.5, 3.0, 0.0, 1.5};
    SSMData data{};
    data.values = values;
    data.n_samples = 2;
    data.p = P;
    SSMEMParam em{};
    em.retry = retry;
    em.verbose = verbose;
    RngStream* stream = nullptr;
    Rng_new_stream(&stream, RNG_MCG31M1, 39);
    SSMInit init{0.0, 1.0, -0.5, 0.5, 0.0, 1.0, &stream};
    IterateRun run;
    run.ssm1 = SSM_new(P, K);
    run.ssm2 = SSM_new(P, K);
    KIVO_ERR = tmpfile();
    run.result = SSM_EM_iterate(&em, &init, n, &data, K, run.ssm1, run.ssm2, nullptr, nullptr,
                                nullptr, nullptr);
    rewind(KIVO_ERR);
    for (int c; (c = getc(KIVO_ERR)) != EOF;) run.log.push_back(static_cast<char>(c));
    fclose(KIVO_ERR);
    KIVO_ERR = stderr;
    run.stream_x = stream->x;
    return run;
}

// The stream position after a number of attempts of P x K + K x K draws each.
uint32_t stream_after(size_t attempts) {
    uint64_t x = 39;
    for (size_t i = 0; i < attempts * (P * K + K * K); i++) x = (1132489760ull * x) % 2147483647ull;
    return static_cast<uint32_t>(x);
}

}  // namespace

TEST(MultiStart, RetryRuleMessagesAndBestRun) {
    const double inf = INFINITY;
    struct Case {
        const char* what;
        int n;
        int retry;
        std::vector<Outcome> script;
        std::string log;
        int winner;  // call number (1-based) of the kept run; 0 for the starting value
    } cases[] = {
        {"n 0: nothing drawn or written", 0, -1, {}, "", 0},
        {"negative n like 0", -3, -1, {}, "", 0},
        {"retry 0: every run warns, non-monotone accepted and kept",
         2,
         0,
         {{3.0, 0, 7}, {2.0, 1, 8}},
         WARN + progress(1, 7, "3.000000") + WARN + progress(2, 8, "2.000000"),
         1},
        {"retry 2: two failures, then accepted at the limit; -inf never kept",
         1,
         2,
         {{0.0, 1, 4}, {4.0, 0, 5}, {-inf, 1, 6}},
         retrying(1) + retrying(2) + WARN + progress(1, 6, "-inf"),
         0},
        {"retry 2: the failure count starts again for every run",
         2,
         2,
         {{NAN, 1, 2}, {-5.5, 1, 9}, {inf, 1, 3}, {1e-310, 1, 3}, {-1.25, 0, 4}},
         retrying(1) + progress(1, 9, "-5.500000") + retrying(1) + retrying(2) + WARN +
             progress(2, 4, "-1.250000"),
         5},
        {"retry -5 like -1: no limit and no warning",
         1,
         -5,
         {{NAN, 1, 1}, {1.0, 0, 1}, {-inf, 1, 1}, {inf, 1, 1}, {-0.5, 1, 11}},
         retrying(1) + retrying(2) + retrying(3) + retrying(4) + progress(1, 11, "-0.500000"),
         5},
        {"equal likelihoods: the earliest stays; lines 1..n without gaps",
         3,
         -1,
         {{-8.0, 1, 1}, {-2.0, 1, 2}, {NAN, 0, 3}, {-2.0, 1, 4}},
         progress(1, 1, "-8.000000") + progress(2, 2, "-2.000000") + retrying(1) +
             progress(3, 4, "-2.000000"),
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IterateRun run = run_iterate(c.n, c.retry, 0, c.script);
        EXPECT_EQ(run.log, c.log);
        EXPECT_EQ(records_used.size(), c.script.size());
        EXPECT_EQ(run.stream_x, stream_after(c.script.size()));
        const SSMResult& r = run.result;
        if (c.winner == 0) {
            EXPECT_EQ(r.p, -1);
            EXPECT_EQ(r.k, -1);
            EXPECT_EQ(r.llh, -DBL_MAX);
            EXPECT_EQ(r.bic, -DBL_MAX);
            EXPECT_EQ(r.monotone, 0);
            EXPECT_EQ(r.converged, 0);
            EXPECT_EQ(r.loops, -1);
            EXPECT_EQ(r.ssm, run.ssm2);
        } else {
            const Outcome& o = c.script[c.winner - 1];
            EXPECT_EQ(r.p, P);
            EXPECT_EQ(r.k, K);
            EXPECT_EQ(r.llh, o.llh);
            EXPECT_EQ(r.bic, 100.0 + (c.winner - 1));
            EXPECT_EQ(r.monotone, o.monotone);
            EXPECT_EQ(r.converged, (c.winner - 1) % 2);
            EXPECT_EQ(r.loops, o.loops);
            // The kept record is the one the winning run was estimated in,
            // still holding that run's model.
            EXPECT_EQ(r.ssm, records_used[c.winner - 1]);
            EXPECT_EQ(r.ssm->exp[0], c.winner);
        }
    }
}

// A record becomes the working record again only by losing its place as the
// best; a retried attempt redraws into the same working record.
TEST(MultiStart, RecordsExchangeRolesOnlyOnANewBest) {
    IterateRun run =
        run_iterate(4, -1, 0, {{1.0, 1, 1}, {NAN, 1, 1}, {0.5, 1, 1}, {2.0, 1, 1}, {3.0, 1, 1}});
    std::vector<SSM*> expected = {run.ssm1, run.ssm2, run.ssm2, run.ssm2, run.ssm1};
    EXPECT_EQ(records_used, expected);
    EXPECT_EQ(run.result.ssm, run.ssm1);
    EXPECT_EQ(run.result.llh, 3.0);
    EXPECT_EQ(run.ssm1->exp[0], 5.0);
    EXPECT_EQ(run.ssm2->exp[0], 4.0);
}

TEST(MultiStart, VerboseWritesEveryInitialModelBeforeItsRun) {
    IterateRun run = run_iterate(1, -1, 1, {{NAN, 1, 1}, {-1.0, 1, 2}});
    ASSERT_EQ(initial_blocks.size(), 2u);
    EXPECT_NE(initial_blocks[0], initial_blocks[1]);
    EXPECT_EQ(initial_blocks[0].rfind("SSM_p_k\t1\t2\n3\t2\n\nSSM::exp\t2\t1\n", 0), 0u);
    EXPECT_EQ(run.log, initial_blocks[0] + retrying(1) + initial_blocks[1] +
                           progress(1, 2, "-1.000000"));
}

namespace {

const std::string MODES_DATA = KIVO_TEST_DATA "/modes_small.txt";  // 6 objects

// A setting that passes every up-front check but leaves no initial model a
// finite log-likelihood: the unlimited retry gives up after 1000 failed
// attempts in a row, in every mode, under the one message.
TEST(RetryRule, UnlimitedRetryGivesUpAfterThousandFailuresInARow) {
    const std::string give_up =
        "ERROR: No initial model gave a finite log-likelihood (with --abs-converge off: a finite "
        "one that never decreased) in 1000 attempts in a row. Check the data and the "
        "initial-model settings (--SD, --mu, --H-mean, --F-min, --F-max, --ridge).\n";
    const std::string hopeless[] = {"--SD 1e200", "--F-min 1e300 --F-max 1e301"};
    const char* modes[] = {"", "--threads 2", "--sge -L 2 -i 1"};
    for (const std::string& setting : hopeless) {
        for (const char* mode : modes) {
            kivo_test::TempDir dir;
            kivo_test::RunResult r =
                kivo_test::run_bounded(dir, setting + " -n 2 -l 3 -d 2 " + mode + " " + MODES_DATA);
            SCOPED_TRACE(setting + " " + mode);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(kivo_test::count_occurrences(r.err, give_up), 1u);
            EXPECT_NE(r.err.find("Estimation failed.  Retrying (999)...\n"), std::string::npos);
            EXPECT_EQ(r.err.find("Retrying (1000)"), std::string::npos);
            EXPECT_EQ(r.err.find("Retry count exceeded"), std::string::npos);
        }
    }
}

// A finite --retry keeps its own rule: it goes past 1000 failures and
// accepts the attempt after its limit, whose NaN fails the set: status 1.
TEST(RetryRule, FiniteRetryIsNotCutByTheGuard) {
    for (const char* mode : {"", "--threads 2"}) {
        kivo_test::TempDir dir;
        kivo_test::RunResult r = kivo_test::run_bounded(
            dir, std::string("--SD 1e200 --retry 1200 -n 1 -l 2 -d 2 ") + mode + " " + MODES_DATA);
        SCOPED_TRACE(mode);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err.find("ERROR: "), std::string::npos);
        EXPECT_NE(r.err.find("Estimation failed.  Retrying (1200)...\nWARNING: Retry count "
                             "exceeded the limitation.\n"),
                  std::string::npos);
        EXPECT_NE(r.err.find("Estimation failed for this set.\n"), std::string::npos);
    }
}

}  // namespace
