// Test helpers: a hand-built SSMData fixture and a plain dense
// covariance-form Kalman filter and RTS smoother, written independently of
// the program's information-form filter, to check numbers against.
#ifndef KIVO_TESTS_DENSE_REFERENCE_H
#define KIVO_TESTS_DENSE_REFERENCE_H

#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include "ssm.h"
#include "ssm_data.h"

// Owns the arrays behind an SSMData. columns[c] holds the p values of data
// column c (NAN marks a missing value, stored as 0.0 like the reader does);
// reps[r][t - 1] is the data column of time point t of replicate r, or -1.
struct DataFixture {
    std::vector<double> values;
    std::vector<std::vector<int>> colidx_rows;
    std::vector<std::vector<int>> missing_rows;
    std::vector<int*> colidx_ptrs;
    std::vector<int*> missing_ptrs;
    SSMData data;

    DataFixture(int p, int n_time, const std::vector<std::vector<double>>& columns,
                const std::vector<std::vector<int>>& reps)
        : colidx_rows(reps) {
        for (const auto& col : columns) {
            std::vector<int> miss;
            for (int i = 0; i < p; i++) {
                bool missing = std::isnan(col[i]);
                values.push_back(missing ? 0.0 : col[i]);
                if (missing) miss.push_back(i);
            }
            miss.push_back(-1);
            missing_rows.push_back(miss);
        }
        for (auto& row : colidx_rows) colidx_ptrs.push_back(row.data());
        for (auto& row : missing_rows) missing_ptrs.push_back(row.data());
        data.values = values.data();
        data.n_samples = static_cast<int>(columns.size());
        data.p = p;
        data.n_time = n_time;
        data.n_rep = static_cast<int>(reps.size());
        data.colidx = colidx_ptrs.data();
        data.missing = missing_ptrs.data();
    }
    DataFixture(const DataFixture&) = delete;
    DataFixture& operator=(const DataFixture&) = delete;
};

// Column-major dense matrix.
struct Mat {
    int r = 0, c = 0;
    std::vector<double> a;
    Mat() = default;
    Mat(int rows, int cols) : r(rows), c(cols), a(static_cast<size_t>(rows) * cols, 0.0) {}
    Mat(int rows, int cols, const double* src) : Mat(rows, cols) {
        for (size_t i = 0; i < a.size(); i++) a[i] = src[i];
    }
    double& operator()(int i, int j) { return a[i + static_cast<size_t>(j) * r]; }
    double operator()(int i, int j) const { return a[i + static_cast<size_t>(j) * r]; }
};

inline Mat operator*(const Mat& A, const Mat& B) {
    Mat C(A.r, B.c);
    for (int i = 0; i < A.r; i++)
        for (int j = 0; j < B.c; j++) {
            double s = 0.0;
            for (int l = 0; l < A.c; l++) s += A(i, l) * B(l, j);
            C(i, j) = s;
        }
    return C;
}

inline Mat operator+(const Mat& A, const Mat& B) {
    Mat C = A;
    for (size_t i = 0; i < C.a.size(); i++) C.a[i] += B.a[i];
    return C;
}

inline Mat operator-(const Mat& A, const Mat& B) {
    Mat C = A;
    for (size_t i = 0; i < C.a.size(); i++) C.a[i] -= B.a[i];
    return C;
}

inline Mat transpose(const Mat& A) {
    Mat T(A.c, A.r);
    for (int i = 0; i < A.r; i++)
        for (int j = 0; j < A.c; j++) T(j, i) = A(i, j);
    return T;
}

inline Mat identity(int n) {
    Mat I(n, n);
    for (int i = 0; i < n; i++) I(i, i) = 1.0;
    return I;
}

// Gauss-Jordan inverse with partial pivoting; *logdet receives log |det A|.
inline Mat inverse(Mat A, double* logdet = nullptr) {
    int n = A.r;
    Mat B = identity(n);
    double ld = 0.0;
    for (int col = 0; col < n; col++) {
        int piv = col;
        for (int i = col + 1; i < n; i++)
            if (std::fabs(A(i, col)) > std::fabs(A(piv, col))) piv = i;
        for (int j = 0; j < n; j++) {
            std::swap(A(col, j), A(piv, j));
            std::swap(B(col, j), B(piv, j));
        }
        double d = A(col, col);
        ld += std::log(std::fabs(d));
        for (int j = 0; j < n; j++) {
            A(col, j) /= d;
            B(col, j) /= d;
        }
        for (int i = 0; i < n; i++) {
            if (i == col) continue;
            double f = A(i, col);
            for (int j = 0; j < n; j++) {
                A(i, j) -= f * A(col, j);
                B(i, j) -= f * B(col, j);
            }
        }
    }
    if (logdet) *logdet = ld;
    return B;
}

struct DenseRun {
    double llh = 0.0;
    std::vector<Mat> xp;  // n_time entries: prediction of time point t + 1
    std::vector<Mat> xf;  // n_time + 1 entries
    std::vector<Mat> xs;  // n_time + 1 entries
};

// Covariance-form filter and RTS smoother over replicate rep, with the
// innovation covariance H_o Vp H_o' + R_o of the observed objects formed
// explicitly.
inline DenseRun dense_kalman(const SSM* ssm, int p, int k, const SSMData* data, int rep) {
    const int T = data->n_time;
    Mat H(p, k, ssm->H), F(k, k, ssm->F), Q(k, k);
    for (int j = 0; j < k; j++) Q(j, j) = ssm->Q[j];
    DenseRun run;
    std::vector<Mat> Vp, Vf;
    run.xf.push_back(Mat(k, 1, ssm->exp));
    Vf.push_back(Mat(k, k, ssm->var));
    for (int t = 0; t < T; t++) {
        run.xp.push_back(F * run.xf[t]);
        Vp.push_back(F * Vf[t] * transpose(F) + Q);
        int c = data->colidx[rep][t];
        if (c < 0) {
            run.xf.push_back(run.xp[t]);
            Vf.push_back(Vp[t]);
            continue;
        }
        std::vector<int> obs;
        const int* miss = data->missing[c];
        for (int i = 0; i < p; i++) {
            if (*miss == i) {
                miss++;
                continue;
            }
            obs.push_back(i);
        }
        int n = static_cast<int>(obs.size());
        Mat Ho(n, k), Ro(n, n), e(n, 1);
        for (int a = 0; a < n; a++) {
            for (int j = 0; j < k; j++) Ho(a, j) = H(obs[a], j);
            Ro(a, a) = ssm->R[obs[a]];
        }
        Mat Hx = Ho * run.xp[t];
        for (int a = 0; a < n; a++)
            e(a, 0) = data->values[static_cast<size_t>(c) * p + obs[a]] - Hx(a, 0);
        Mat S = Ho * Vp[t] * transpose(Ho) + Ro;
        double logdet = 0.0;
        Mat Sinv = inverse(S, &logdet);
        Mat K = Vp[t] * transpose(Ho) * Sinv;
        run.xf.push_back(run.xp[t] + K * e);
        Vf.push_back((identity(k) - K * Ho) * Vp[t]);
        double q = (transpose(e) * Sinv * e)(0, 0);
        run.llh += -0.5 * (q + logdet + n * std::log(2.0 * M_PI));
    }
    run.xs.assign(T + 1, Mat());
    std::vector<Mat> Vs(T + 1);
    run.xs[T] = run.xf[T];
    Vs[T] = Vf[T];
    for (int t = T - 1; t >= 0; t--) {
        Mat J = Vf[t] * transpose(F) * inverse(Vp[t]);
        run.xs[t] = run.xf[t] + J * (run.xs[t + 1] - run.xp[t]);
        Vs[t] = Vf[t] + J * (Vs[t + 1] - Vp[t]) * transpose(J);
    }
    return run;
}

#endif
