// ssm_io: the model file, one text block per model. Header line, the sizes
// p and k, an empty line, then six sections (exp, var, H, R, F, Q), each a
// label line, its rows (values "%.18f", tab separated) and an empty line.
// The reader is positional: only line 2 (the sizes) and the value lines are
// looked at, so an A result file, which starts with this block, reads as a
// model file too.
#include "ssm_io.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "util.h"

// Digits after the point of every value of the block.
static const int SSM_IO_PRECISION = 18;

struct SSMSection {
    const char* name;
    int rows;
    int cols;
    double* values;  // rows x cols, column-major
};

// The six sections in file order.
static void SSM_sections(const SSM* ssm, int p, int k, SSMSection sections[6]) {
    sections[0] = {"SSM::exp", k, 1, ssm->exp};
    sections[1] = {"SSM::var", k, k, ssm->var};
    sections[2] = {"SSM::H", p, k, ssm->H};
    sections[3] = {"SSM::R", p, 1, ssm->R};
    sections[4] = {"SSM::F", k, k, ssm->F};
    sections[5] = {"SSM::Q", k, 1, ssm->Q};
}

void SSM_write_fp(const SSM* ssm, int p, int k, FILE* fp) {
    SSMSection sections[6];
    SSM_sections(ssm, p, k, sections);
    fputs("SSM_p_k\t1\t2\n", fp);
    fprintf(fp, "%d\t%d\n", p, k);
    fputs("\n", fp);
    for (const SSMSection& s : sections) {
        fprintf(fp, "%s\t%d\t%d\n", s.name, s.rows, s.cols);
        char format[16];
        snprintf(format, sizeof(format), "%%.%df", SSM_IO_PRECISION);
        for (int i = 0; i < s.rows; i++) {
            for (int j = 0; j < s.cols; j++) {
                if (j > 0) fputs("\t", fp);
                fprintf(fp, format, s.values[i + static_cast<size_t>(j) * s.rows]);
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

SSM* SSM_read_fp(FILE* fp, int* p, int* k) {
    char* buff = nullptr;
    int64_t buff_size = 0;

    SSM_read_line(fp, &buff, &buff_size);
    char* line = SSM_read_line(fp, &buff, &buff_size);
    char* tab = strchr(line, '\t');
    if (tab == nullptr) SSM_read_fail();
    *p = atoi(line);
    *k = atoi(tab + 1);
    if (*p < 1 || *k < 1)
        fatal("ERROR: Invalid sizes in the SSM parameters: p = %d, k = %d "
              "(both must be at least 1).\n",
              *p, *k);
    SSM_read_line(fp, &buff, &buff_size);

    SSM* ssm = SSM_new(*p, *k);
    SSMSection sections[6];
    SSM_sections(ssm, *p, *k, sections);
    for (int s = 0; s < 6; s++) {
        const SSMSection& sec = sections[s];
        SSM_read_line(fp, &buff, &buff_size);
        for (int i = 0; i < sec.rows; i++) {
            char* field = SSM_read_line(fp, &buff, &buff_size);
            for (int j = 0; j < sec.cols; j++) {
                if (j > 0) {
                    field = strchr(field, '\t');
                    if (field == nullptr) SSM_read_fail();
                    field++;
                }
                sec.values[i + static_cast<size_t>(j) * sec.rows] = atof(field);
            }
        }
        // The empty line after the last section may be missing: the block is
        // complete without it.
        if (s < 5)
            SSM_read_line(fp, &buff, &buff_size);
        else
            Str_readline(fp, &buff, &buff_size);
    }
    free(buff);
    return ssm;
}
