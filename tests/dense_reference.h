// Test helpers: an independent dense reference for the estimation core and
// small fixtures (random models, simulated data sets built by hand).
//
// The reference is written with plain loops and no BLAS: a covariance-form
// Kalman filter (innovation covariance S = H_o Vp H_o' + R_o over the observed
// rows, its inverse and determinant; the filtered moments from the posterior
// precision when at least k rows are observed) with a Rauch-Tung-Striebel
// smoother, and
// a batch computation that conditions the joint Gaussian of all states and
// observations on the data, which gives the lag-one covariances directly.
#ifndef KIVO_TESTS_DENSE_REFERENCE_H
#define KIVO_TESTS_DENSE_REFERENCE_H

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "ssm.h"
#include "ssm_data.h"

// Dense column-major matrix of double, or of a wider type (long double,
// __float128) for references on data whose scales double cannot hold apart.
template <typename T>
struct Mat {
    int rows = 0, cols = 0;
    std::vector<T> a;
    Mat() = default;
    Mat(int r, int c) : rows(r), cols(c), a(static_cast<size_t>(r) * c, T(0)) {}
    Mat(int r, int c, const double* v) : rows(r), cols(c), a(v, v + static_cast<size_t>(r) * c) {}
    T& operator()(int i, int j) { return a[i + static_cast<size_t>(j) * rows]; }
    T operator()(int i, int j) const { return a[i + static_cast<size_t>(j) * rows]; }
};
using DMat = Mat<double>;

template <typename T>
Mat<T> operator*(const Mat<T>& A, const Mat<T>& B) {
    Mat<T> C(A.rows, B.cols);
    for (int j = 0; j < B.cols; j++)
        for (int l = 0; l < A.cols; l++)
            for (int i = 0; i < A.rows; i++) C(i, j) += A(i, l) * B(l, j);
    return C;
}
template <typename T>
Mat<T> operator+(Mat<T> A, const Mat<T>& B) {
    for (size_t i = 0; i < A.a.size(); i++) A.a[i] += B.a[i];
    return A;
}
template <typename T>
Mat<T> operator-(Mat<T> A, const Mat<T>& B) {
    for (size_t i = 0; i < A.a.size(); i++) A.a[i] -= B.a[i];
    return A;
}
template <typename T>
Mat<T> tr(const Mat<T>& A) {
    Mat<T> R(A.cols, A.rows);
    for (int j = 0; j < A.cols; j++)
        for (int i = 0; i < A.rows; i++) R(j, i) = A(i, j);
    return R;
}
inline DMat diag(const std::vector<double>& d) {
    DMat D(static_cast<int>(d.size()), static_cast<int>(d.size()));
    for (size_t i = 0; i < d.size(); i++) D(static_cast<int>(i), static_cast<int>(i)) = d[i];
    return D;
}
template <typename T>
Mat<T> widen(const DMat& A) {
    Mat<T> W(A.rows, A.cols);
    for (size_t i = 0; i < A.a.size(); i++) W.a[i] = A.a[i];
    return W;
}
template <typename T>
T abs_value(T x) {
    return x < 0 ? -x : x;
}

// Inverse and log |det| by Gauss-Jordan elimination with partial pivoting.
template <typename T>
Mat<T> inverse(Mat<T> A, double* log_abs_det = nullptr) {
    int n = A.rows;
    Mat<T> X(n, n);
    for (int i = 0; i < n; i++) X(i, i) = 1.0;
    long double ld = 0.0;
    for (int c = 0; c < n; c++) {
        int piv = c;
        for (int r = c + 1; r < n; r++)
            if (abs_value(A(r, c)) > abs_value(A(piv, c))) piv = r;
        for (int j = 0; j < n; j++) {
            std::swap(A(c, j), A(piv, j));
            std::swap(X(c, j), X(piv, j));
        }
        T d = A(c, c);
        ld += std::log(static_cast<long double>(abs_value(d)));
        for (int j = 0; j < n; j++) {
            A(c, j) /= d;
            X(c, j) /= d;
        }
        for (int r = 0; r < n; r++) {
            if (r == c) continue;
            T f = A(r, c);
            for (int j = 0; j < n; j++) {
                A(r, j) -= f * A(c, j);
                X(r, j) -= f * X(c, j);
            }
        }
    }
    if (log_abs_det) *log_abs_det = static_cast<double>(ld);
    return X;
}

// Largest |A - B| over max(floor, largest |B|): a relative error for
// matrices, with errors of values below floor measured absolutely (floor 0:
// purely relative, for quantities of any scale).
template <typename T>
double rel_diff(const double* A, const Mat<T>& B, double floor = 1.0) {
    double diff = 0.0, scale = floor;
    for (size_t i = 0; i < B.a.size(); i++) {
        double b = static_cast<double>(B.a[i]);
        diff = std::max(diff, std::fabs(A[i] - b));
        scale = std::max(scale, std::fabs(b));
    }
    return scale > 0 ? diff / scale : diff;
}

// A model with the layout of SSM for dimensions p and k.
struct RefModel {
    int p = 0, k = 0;
    DMat exp, var, H, R, F, Q;  // R and Q as column vectors of their diagonals

    std::vector<double> Rv() const { return R.a; }
    std::vector<double> Qv() const { return Q.a; }

    void to_ssm(SSM* ssm) const {
        std::copy(exp.a.begin(), exp.a.end(), ssm->exp);
        std::copy(var.a.begin(), var.a.end(), ssm->var);
        std::copy(H.a.begin(), H.a.end(), ssm->H);
        std::copy(R.a.begin(), R.a.end(), ssm->R);
        std::copy(F.a.begin(), F.a.end(), ssm->F);
        std::copy(Q.a.begin(), Q.a.end(), ssm->Q);
    }
    static RefModel from_ssm(const SSM* ssm, int p, int k) {
        RefModel m;
        m.p = p;
        m.k = k;
        m.exp = DMat(k, 1, ssm->exp);
        m.var = DMat(k, k, ssm->var);
        m.H = DMat(p, k, ssm->H);
        m.R = DMat(p, 1, ssm->R);
        m.F = DMat(k, k, ssm->F);
        m.Q = DMat(k, 1, ssm->Q);
        return m;
    }
};

// A stable random model: F near 0.8 I, SPD var, R and Q well away from 0.
inline RefModel random_model(int p, int k, std::mt19937& rng) {
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> unif(0.0, 1.0);
    RefModel m;
    m.p = p;
    m.k = k;
    m.exp = DMat(k, 1);
    for (double& v : m.exp.a) v = normal(rng);
    DMat A(k, k);
    for (double& v : A.a) v = 0.5 * normal(rng);
    m.var = A * tr(A);
    for (int i = 0; i < k; i++) m.var(i, i) += 0.5;
    m.H = DMat(p, k);
    for (double& v : m.H.a) v = normal(rng);
    m.R = DMat(p, 1);
    for (double& v : m.R.a) v = 0.3 + unif(rng);
    m.F = DMat(k, k);
    for (int j = 0; j < k; j++)
        for (int i = 0; i < k; i++)
            m.F(i, j) = i == j ? 0.6 + 0.3 * unif(rng) : 0.2 * (unif(rng) - 0.5);
    m.Q = DMat(k, 1);
    for (double& v : m.Q.a) v = 0.2 + unif(rng);
    return m;
}

// A data set built by hand: values (p x n_samples), per replicate the data
// column of each time point or -1, per column the missing rows ended by -1.
struct Fixture {
    int p = 0, n_time = 0, n_rep = 0;
    std::vector<double> values;
    std::vector<std::vector<int>> colidx;
    std::vector<std::vector<int>> missing;
    std::vector<int*> colidx_ptr, missing_ptr;
    SSMData data{};

    // Points the SSMData record at the vectors; call after the last change.
    void finish() {
        colidx_ptr.clear();
        missing_ptr.clear();
        for (auto& row : colidx) colidx_ptr.push_back(row.data());
        for (auto& list : missing) missing_ptr.push_back(list.data());
        data.values = values.data();
        data.n_samples = static_cast<int>(missing.size());
        data.p = p;
        data.n_time = n_time;
        data.n_rep = n_rep;
        data.colidx = colidx_ptr.data();
        data.missing = missing_ptr.data();
    }
    bool is_missing(int c, int i) const {
        return std::find(missing[c].begin(), missing[c].end(), i) != missing[c].end();
    }
};

struct FixtureShape {
    double gap_prob = 0.0;            // a time point without a data column
    double missing_prob = 0.0;        // a missing object in a data column
    bool all_missing_column = false;  // the first column of replicate 0: every object missing
    bool empty_replicate = false;     // the last replicate has no data column at all
};

// Simulates n_rep replicates of n_time time points from model m.
inline Fixture simulate(const RefModel& m, int n_time, int n_rep, const FixtureShape& shape,
                        std::mt19937& rng) {
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> unif(0.0, 1.0);
    Fixture f;
    f.p = m.p;
    f.n_time = n_time;
    f.n_rep = n_rep;
    for (int r = 0; r < n_rep; r++) {
        std::vector<int> row(std::max(n_time, 0), -1);
        DMat x(m.k, 1);
        for (int i = 0; i < m.k; i++) x(i, 0) = m.exp(i, 0) + std::sqrt(m.var(i, i)) * normal(rng);
        for (int t = 0; t < n_time; t++) {
            DMat xn = m.F * x;
            for (int i = 0; i < m.k; i++) xn(i, 0) += std::sqrt(m.Q(i, 0)) * normal(rng);
            x = xn;
            bool empty = shape.empty_replicate && r == n_rep - 1;
            if (empty || unif(rng) < shape.gap_prob) continue;
            int c = static_cast<int>(f.missing.size());
            bool all_missing = shape.all_missing_column && f.missing.empty();
            row[t] = c;
            DMat y = m.H * x;
            std::vector<int> miss;
            for (int i = 0; i < m.p; i++) {
                if (all_missing || unif(rng) < shape.missing_prob) {
                    miss.push_back(i);
                    f.values.push_back(0.0);
                } else {
                    f.values.push_back(y(i, 0) + std::sqrt(m.R(i, 0)) * normal(rng));
                }
            }
            miss.push_back(-1);
            f.missing.push_back(miss);
        }
        f.colidx.push_back(row);
    }
    f.finish();
    return f;
}

// Filter and smoother sequences of one replicate, indexed as in SSMState.
template <typename T>
struct RefRunT {
    double llh = 0.0;
    std::vector<Mat<T>> xp, Vp, xf, Vf, xs, Vs, J;
};
using RefRun = RefRunT<double>;

// Covariance-form Kalman filter and RTS smoother over replicate r, computed
// in T.
template <typename T = double>
RefRunT<T> ref_filter_smoother(const RefModel& m, const Fixture& f, int r) {
    const int k = m.k, T_ = f.n_time;
    const double log_2pi = std::log(2.0 * M_PI);
    const Mat<T> F = widen<T>(m.F), H = widen<T>(m.H), Qd = widen<T>(diag(m.Qv()));
    RefRunT<T> run;
    long double llh = 0.0;
    run.xf.push_back(widen<T>(m.exp));
    run.Vf.push_back(widen<T>(m.var));
    for (int t = 0; t < T_; t++) {
        Mat<T> xp = F * run.xf[t];
        Mat<T> Vp = F * run.Vf[t] * tr(F) + Qd;
        run.xp.push_back(xp);
        run.Vp.push_back(Vp);
        int c = f.colidx[r][t];
        std::vector<int> obs;
        if (c != -1)
            for (int i = 0; i < f.p; i++)
                if (!f.is_missing(c, i)) obs.push_back(i);
        if (obs.empty()) {
            run.xf.push_back(xp);
            run.Vf.push_back(Vp);
            continue;
        }
        int n = static_cast<int>(obs.size());
        Mat<T> Ho(n, k), e(n, 1), Ro(n, n);
        for (int a = 0; a < n; a++) {
            for (int j = 0; j < k; j++) Ho(a, j) = H(obs[a], j);
            e(a, 0) = f.values[static_cast<size_t>(c) * f.p + obs[a]];
            Ro(a, a) = m.R(obs[a], 0);
        }
        e = e - Ho * xp;
        Mat<T> S = Ho * Vp * tr(Ho) + Ro;
        double logdet_S;
        Mat<T> Sinv = inverse(S, &logdet_S);
        // The matrix inverted is the one whose leading part has full rank:
        // with at least k observed rows the information form
        // Vf = (Vp^-1 + H_o' R_o^-1 H_o)^-1, xf = xp + Vf H_o' R_o^-1 e, else
        // the covariance form Vf = Vp - K H_o Vp, xf = xp + K e with
        // K = Vp H_o' S^-1. The other form inverts a matrix of condition
        // number beyond 1e25 when R_o is tiny against H_o Vp H_o', and loses
        // its digits even in quadruple precision.
        Mat<T> Vf, gain;
        if (n >= k) {
            Mat<T> Roinv(n, n);
            for (int a = 0; a < n; a++) Roinv(a, a) = T(1) / Ro(a, a);
            Vf = inverse(inverse(Vp) + tr(Ho) * Roinv * Ho);
            gain = Vf * tr(Ho) * Roinv;
        } else {
            gain = Vp * tr(Ho) * Sinv;
            Vf = Vp - gain * Ho * Vp;
        }
        run.xf.push_back(xp + gain * e);
        run.Vf.push_back(Vf);
        long double quad = static_cast<long double>((tr(e) * Sinv * e)(0, 0));
        llh += -0.5L * (n * log_2pi + logdet_S + quad);
    }
    run.llh = static_cast<double>(llh);
    run.xs.assign(T_ + 1, Mat<T>());
    run.Vs.assign(T_ + 1, Mat<T>());
    run.J.assign(T_, Mat<T>());
    run.xs[T_] = run.xf[T_];
    run.Vs[T_] = run.Vf[T_];
    for (int t = T_ - 1; t >= 0; t--) {
        Mat<T> J = run.Vf[t] * tr(F) * inverse(run.Vp[t]);
        run.J[t] = J;
        run.xs[t] = run.xf[t] + J * (run.xs[t + 1] - run.xp[t]);
        run.Vs[t] = run.Vf[t] + J * (run.Vs[t + 1] - run.Vp[t]) * tr(J);
    }
    return run;
}

// Cov(x_{t+1}, x_t | all data of replicate r) for t = 0..T-1, by conditioning
// the joint Gaussian of the states x_0..x_T and the observed values.
inline std::vector<DMat> ref_lag_covariances(const RefModel& m, const Fixture& f, int r) {
    const int k = m.k, T = f.n_time, n = (T + 1) * k;
    // prior covariance of the stacked states
    DMat C(n, n);
    DMat Qd = diag(m.Qv());
    std::vector<DMat> Ctt{m.var};
    for (int t = 1; t <= T; t++) Ctt.push_back(m.F * Ctt[t - 1] * tr(m.F) + Qd);
    for (int t = 0; t <= T; t++) {
        DMat block = Ctt[t];  // Cov(x_s, x_t) for s = t, t+1, ...
        for (int s = t; s <= T; s++) {
            for (int j = 0; j < k; j++)
                for (int i = 0; i < k; i++) {
                    C(s * k + i, t * k + j) = block(i, j);
                    C(t * k + j, s * k + i) = block(i, j);
                }
            block = m.F * block;
        }
    }
    // observations: y = G z + w with one row per observed value
    std::vector<std::pair<int, int>> obs;  // (time point, object)
    for (int t = 1; t <= T; t++) {
        int c = f.colidx[r][t - 1];
        if (c == -1) continue;
        for (int i = 0; i < f.p; i++)
            if (!f.is_missing(c, i)) obs.push_back({t, i});
    }
    int n_obs = static_cast<int>(obs.size());
    DMat G(n_obs, n), Rw(n_obs, n_obs);
    for (int a = 0; a < n_obs; a++) {
        for (int j = 0; j < k; j++) G(a, obs[a].first * k + j) = m.H(obs[a].second, j);
        Rw(a, a) = m.R(obs[a].second, 0);
    }
    DMat post = C;
    if (n_obs > 0) {
        DMat CGt = C * tr(G);
        post = C - CGt * inverse(G * CGt + Rw) * tr(CGt);
    }
    std::vector<DMat> lag;
    for (int t = 0; t < T; t++) {
        DMat L(k, k);
        for (int j = 0; j < k; j++)
            for (int i = 0; i < k; i++) L(i, j) = post((t + 1) * k + i, t * k + j);
        lag.push_back(L);
    }
    return lag;
}

#endif
