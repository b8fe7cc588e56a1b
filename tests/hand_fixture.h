// Test helper: a data set written out by hand, column by column.
#ifndef KIVO_TESTS_HAND_FIXTURE_H
#define KIVO_TESTS_HAND_FIXTURE_H

#include <cmath>
#include <vector>

#include "dense_reference.h"

// columns[c] holds the p values of data column c, NAN marking a missing value
// (stored as 0.0, as the reader does); reps[r][t - 1] is the data column of
// time point t of replicate r, or -1.
inline Fixture fixture_from_columns(int p, int n_time,
                                    const std::vector<std::vector<double>>& columns,
                                    const std::vector<std::vector<int>>& reps) {
    Fixture f;
    f.p = p;
    f.n_time = n_time;
    f.n_rep = static_cast<int>(reps.size());
    f.colidx = reps;
    for (const auto& col : columns) {
        std::vector<int> miss;
        for (int i = 0; i < p; i++) {
            bool missing = std::isnan(col[i]);
            f.values.push_back(missing ? 0.0 : col[i]);
            if (missing) miss.push_back(i);
        }
        miss.push_back(-1);
        f.missing.push_back(miss);
    }
    f.finish();
    return f;
}

#endif
