#!/usr/bin/env python3
"""Writes examples/example.txt: 40 objects over 15 time points in 3 replicates,
simulated from a known 3-dimensional state-space model

    x_t = F x_{t-1} + v_t,  v_t ~ N(0, I)
    y_t = H x_t + w_t,      w_t ~ N(0, diag(R))

with x_0 ~ N(0, I), and a few values removed as missing ("nan").
The model itself is written to examples/example_model.txt as a model file
that the model-file mode (--ssm) reads.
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

# The true model as a model file that --ssm reads: the block the program
# writes at the head of its A files (values with 18 decimals), then notes,
# which the model reader does not read.
with open(os.path.join(here, "example_model.txt"), "w") as out:
    def section(name, rows):
        out.write("%s\t%d\t%d\n" % (name, len(rows), len(rows[0])))
        for row in rows:
            out.write("\t".join("%.18f" % v for v in row) + "\n")
        out.write("\n")

    out.write("SSM_p_k\t1\t2\n%d\t%d\n\n" % (P, K))
    section("SSM::exp", [[0.0] for _ in range(K)])
    section("SSM::var", [[1.0 if i == j else 0.0 for j in range(K)] for i in range(K)])
    section("SSM::H", H)
    section("SSM::R", [[v] for v in R])
    section("SSM::F", F)
    section("SSM::Q", [[1.0] for _ in range(K)])
    out.write("# The true model that example.txt was simulated from by make_example.py:\n"
              "# x_0 ~ N(exp, var), Q = 1, one row of H and one value of R per object.\n"
              "# Apply it to the data:\n"
              "#   kivossm --ssm examples/example_model.txt -o out/true examples/example.txt\n")
