// The estimation core called from several threads at once, as the thread
// mode does: every thread must get exactly the result of a run on its own.
// This holds only with a BLAS/LAPACK build that is safe for concurrent calls.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "args.h"
#include "em.h"
#include "rng.h"
#include "ssm_data.h"
#include "ssm_init.h"
#include "util.h"

struct Context {
    SSM* ssm;
    SSMState* state;
    SSMSuffStat* rep;
    SSMSuffStat* sum;
    SSMWork* work;
};

static Context context_new(const SSMData* data, int k) {
    Context c{SSM_new(data->p, k), SSMState_new(k, data->n_time), SSMSuffStat_new(data->p, k, nullptr),
              SSMSuffStat_new(data->p, k, data), SSMWork_new(data->p, k, 1)};
    SSMWork_set_constraint_F(c.work, k);
    return c;
}

TEST(Concurrency, EMRunsInParallelThreadsEqualTheSerialRun) {
    omp_set_num_threads(1);  // as the program does outside the thread mode
    KIVO_ERR = fopen("/dev/null", "w");
    SSMData* data = read_file(KIVO_EXAMPLES "/example.txt");
    SSMData_node_mean_shift(data, 1);
    const int k = 3, n_threads = 8;
    SSMInit* init = SSMInit_new();
    Rng_new_stream(init->stream, RNG_MCG31M1, 39);
    SSMEMParam em{1e-5, 300, 0, 1, 1, 0.0, 1, 0.8, -1, 0};

    SSM* start = SSM_new(data->p, k);
    SSM_init(start, init, data->p, k, data->values, data->n_samples);
    Context serial = context_new(data, k);
    SSM_copy(serial.ssm, start, data->p, k);
    SSMResult want =
        SSM_EM_algo(&em, serial.ssm, serial.state, serial.rep, serial.sum, data, k, serial.work);
    ASSERT_TRUE(std::isnormal(want.llh));

    std::vector<double> llh(n_threads);
    std::vector<int> same_H(n_threads, 0);
#pragma omp parallel num_threads(n_threads)
    {
        int t = omp_get_thread_num();
        Context c;
#pragma omp critical
        c = context_new(data, k);
        SSM_copy(c.ssm, start, data->p, k);
        SSMResult got = SSM_EM_algo(&em, c.ssm, c.state, c.rep, c.sum, data, k, c.work);
        llh[t] = got.llh;
        same_H[t] = memcmp(c.ssm->H, serial.ssm->H, sizeof(double) * data->p * k) == 0;
    }
    for (int t = 0; t < n_threads; t++) {
        EXPECT_EQ(llh[t], want.llh) << "thread " << t;
        EXPECT_TRUE(same_H[t]) << "thread " << t;
    }
}
