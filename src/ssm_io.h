// ssm_io: the model file text block, its writer and its reader.
#ifndef KIVO_SSM_IO_H
#define KIVO_SSM_IO_H

#include <cstdio>

#include "ssm.h"

// Writes one value of a model file or of the D and L sections of an A file so
// that it reads back as the same double: "%.18f", or "%.17e" for a non-zero
// value of magnitude below 1e-6, whose 18 decimals would lose digits.
void SSM_write_value(FILE* fp, double v);
void SSM_write_fp(const SSM* ssm, int p, int k, FILE* fp);
// The same with the values of each section, in file order (exp, var, H, R,
// F, Q), multiplied by 2^section_exp[i] as they are written, which is exact.
void SSM_write_scaled_fp(const SSM* ssm, int p, int k, const int section_exp[6], FILE* fp);
// Reads one block; ends the process with status 1 on a read failure.
SSM* SSM_read_fp(FILE* fp, int* p, int* k);
// Ends the process with an error naming the first value of the model that is
// not a finite number (section, row and column from 1): such a model would
// make every state variable NaN.
void SSM_check_finite(const SSM* ssm, int p, int k);

#endif
