#!/usr/bin/env python3
"""Writes examples/example.txt: 40 objects over 15 time points in 3 replicates,
simulated from a known 3-dimensional state-space model

    x_t = F x_{t-1} + v_t,  v_t ~ N(0, I)
    y_t = H x_t + w_t,      w_t ~ N(0, diag(R))

with x_0 ~ N(0, I), and a few values removed as missing ("nan").
The model itself is written to examples/example_model.txt for reference.
Uses only the standard library; the seed is fixed, so the file is reproducible.
"""
import os
import random

P, K, T, REPS = 40, 3, 15, 3
rng = random.Random(20261214)

F = [[0.8, 0.15, 0.0],
     [-0.1, 0.8, 0.1],
     [0.0, -0.15, 0.8]]
H = [[rng.gauss(0.0, 1.0) for _ in range(K)] for _ in range(P)]
R = [rng.uniform(0.1, 0.5) for _ in range(P)]


def simulate():
    x = [rng.gauss(0.0, 1.0) for _ in range(K)]
    cols = []
    for _ in range(T):
        x = [sum(F[i][j] * x[j] for j in range(K)) + rng.gauss(0.0, 1.0) for i in range(K)]
        y = [sum(H[i][j] * x[j] for j in range(K)) + rng.gauss(0.0, R[i] ** 0.5) for i in range(P)]
        cols.append(y)
    return cols


columns = []  # (replicate, time, values)
for rep in range(1, REPS + 1):
    for t, y in enumerate(simulate(), start=1):
        columns.append((rep, t, y))

missing = set()
while len(missing) < 12:
    missing.add((rng.randrange(P), rng.randrange(len(columns))))

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "example.txt"), "w") as out:
    out.write("# Example time course: %d objects, %d time points, %d replicates.\n" % (P, T, REPS))
    out.write("# Simulated from a known 3-dimensional model by make_example.py.\n")
    out.write("@time\t" + "\t".join(str(t) for _, t, _ in columns) + "\n")
    out.write("@replicate\t" + "\t".join(str(r) for r, _, _ in columns) + "\n")
    for i in range(P):
        fields = []
        for c, (_, _, y) in enumerate(columns):
            fields.append("nan" if (i, c) in missing else "%.6f" % y[i])
        out.write("gene%03d\t" % (i + 1) + "\t".join(fields) + "\n")

with open(os.path.join(here, "example_model.txt"), "w") as out:
    out.write("# The model example.txt was simulated from (rows of F and H, then R).\n")
    for row in F:
        out.write("F\t" + "\t".join("%.6f" % v for v in row) + "\n")
    for i, row in enumerate(H):
        out.write("H\t" + "\t".join("%.6f" % v for v in row) + "\n")
    for v in R:
        out.write("R\t%.6f\n" % v)
