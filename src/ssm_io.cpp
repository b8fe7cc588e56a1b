// ssm_io: the model file, one text block per model. Header line, the sizes
// p and k, an empty line, then six sections (exp, var, H, R, F, Q), each a
// label line, its rows (values tab separated, see SSM_write_value) and an
// empty line.
// The reader is positional: only line 2 (the sizes) and the value lines are
// looked at, so an A result file, which starts with this block, reads as a
// model file too.
#include "ssm_io.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "util.h"

// Values of smaller magnitude than this keep fewer than 13 significant digits
// in "%.18f" (and none at all below 5e-19).
static const double SSM_IO_FIXED_MIN = 1e-6;

void SSM_write_value(FILE* fp, double v) {
    if (v != 0.0 && std::fabs(v) < SSM_IO_FIXED_MIN)
        fprintf(fp, "%.17e", v);
    else
        fprintf(fp, "%.18f", v);
}

struct SSMSection {
    const char* name;
    int rows;
    int cols;
    double* values;  // rows x cols, column-major
};

// The six sections in file order; with a null model only their sizes.
static void SSM_sections(const SSM* ssm, int p, int k, SSMSection sections[6]) {
    sections[0] = {"SSM::exp", k, 1, ssm ? ssm->exp : nullptr};
    sections[1] = {"SSM::var", k, k, ssm ? ssm->var : nullptr};
    sections[2] = {"SSM::H", p, k, ssm ? ssm->H : nullptr};
    sections[3] = {"SSM::R", p, 1, ssm ? ssm->R : nullptr};
    sections[4] = {"SSM::F", k, k, ssm ? ssm->F : nullptr};
    sections[5] = {"SSM::Q", k, 1, ssm ? ssm->Q : nullptr};
}

void SSM_write_fp(const SSM* ssm, int p, int k, FILE* fp) {
    static const int AS_THEY_ARE[6] = {0, 0, 0, 0, 0, 0};
    SSM_write_scaled_fp(ssm, p, k, AS_THEY_ARE, fp);
}

void SSM_write_scaled_fp(const SSM* ssm, int p, int k, const int section_exp[6], FILE* fp) {
    SSMSection sections[6];
    SSM_sections(ssm, p, k, sections);
    fputs("SSM_p_k\t1\t2\n", fp);
    fprintf(fp, "%d\t%d\n", p, k);
    fputs("\n", fp);
    for (int q = 0; q < 6; q++) {
        const SSMSection& s = sections[q];
        fprintf(fp, "%s\t%d\t%d\n", s.name, s.rows, s.cols);
        for (int i = 0; i < s.rows; i++) {
            for (int j = 0; j < s.cols; j++) {
                if (j > 0) fputs("\t", fp);
                double v = s.values[i + static_cast<size_t>(j) * s.rows];
                SSM_write_value(fp, std::ldexp(v, section_exp[q]));
            }
            fputs("\n", fp);
        }
        fputs("\n", fp);
    }
}

[[noreturn]] static void SSM_read_fail() { fatal("ERROR: Failed to read the SSM parameters.\n"); }

// The next line into the reused buffer; the end of the input or a read error
// before the block is complete is a read failure.
static char* SSM_read_line(FILE* fp, char** buff, int64_t* buff_size) {
    if (Str_readline(fp, buff, buff_size) != 0) SSM_read_fail();
    return *buff;
}

// One size of line 2, up to its tab or the line's end: digits with blanks at
// most around them, from 1 to INT_MAX. atoi would wrap 4294967298 to 2 and
// read "2x" or "-1" as a size.
static bool SSM_read_size(const char* field, int* size) {
    while (*field == ' ') field++;
    long long value = 0;
    const char* digit = field;
    for (; *digit >= '0' && *digit <= '9'; digit++) {
        value = value * 10 + (*digit - '0');
        if (value > INT_MAX) return false;
    }
    if (digit == field || value < 1) return false;
    while (*digit == ' ') digit++;
    if (*digit != '\t' && *digit != '\0') return false;
    *size = static_cast<int>(value);
    return true;
}

// The reader's temporaries: its line buffer and the values in file order.
// They are freed when the reader returns. A fatal error ends the process
// without unwinding; a harness that throws out of fatal() frees them too.
struct SSMReadBuffers {
    char* line = nullptr;
    int64_t line_size = 0;
    DoubleArray values = {};
    ~SSMReadBuffers() {
        free(line);
        free(values.data);
    }
};

// The values are gathered first and the model is made only once the block is
// complete, so the memory taken grows with the values present and not with
// the sizes that line 2 declares, and a failed read loses no model record.
SSM* SSM_read_fp(FILE* fp, int* p, int* k) {
    SSMReadBuffers tmp;
    char** buff = &tmp.line;
    int64_t* buff_size = &tmp.line_size;

    SSM_read_line(fp, buff, buff_size);
    char* line = SSM_read_line(fp, buff, buff_size);
    char* tab = strchr(line, '\t');
    if (tab == nullptr) SSM_read_fail();
    if (!SSM_read_size(line, p) || !SSM_read_size(tab + 1, k)) {
        int shown = static_cast<int>(strnlen(line, 40));
        fatal("ERROR: Invalid sizes in the SSM parameters: \"%.*s%s\"\n     : p and k must be "
              "whole numbers from 1 to %d\n",
              shown, line, line[shown] ? "..." : "", INT_MAX);
    }
    SSM_read_line(fp, buff, buff_size);

    SSMSection sections[6];
    SSM_sections(nullptr, *p, *k, sections);
    for (int s = 0; s < 6; s++) {
        const SSMSection& sec = sections[s];
        SSM_read_line(fp, buff, buff_size);
        for (int i = 0; i < sec.rows; i++) {
            char* field = SSM_read_line(fp, buff, buff_size);
            for (int j = 0; j < sec.cols; j++) {
                if (j > 0) {
                    field = strchr(field, '\t');
                    if (field == nullptr) SSM_read_fail();
                    field++;
                }
                if (!DoubleArray_add(&tmp.values, atof(field)))
                    fatal("ERROR: Cannot allocate memory.\n");
            }
        }
        // The empty line after the last section may be missing: the block is
        // complete without it.
        if (s < 5)
            SSM_read_line(fp, buff, buff_size);
        else
            Str_readline(fp, buff, buff_size);
    }

    SSM* ssm = SSM_new(*p, *k);
    SSM_sections(ssm, *p, *k, sections);
    const double* value = tmp.values.data;
    for (const SSMSection& sec : sections)
        for (int i = 0; i < sec.rows; i++)
            for (int j = 0; j < sec.cols; j++)
                sec.values[i + static_cast<size_t>(j) * sec.rows] = *value++;
    return ssm;
}

void SSM_check_finite(const SSM* ssm, int p, int k) {
    SSMSection sections[6];
    SSM_sections(ssm, p, k, sections);
    for (const SSMSection& s : sections)
        for (int i = 0; i < s.rows; i++)
            for (int j = 0; j < s.cols; j++)
                if (!std::isfinite(s.values[i + static_cast<size_t>(j) * s.rows]))
                    fatal("ERROR: The SSM parameters hold a value that is not a finite number: "
                          "%s row %d column %d\n",
                          s.name, i + 1, j + 1);
}
