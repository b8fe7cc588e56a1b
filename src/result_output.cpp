// result_output: the result files of one estimated set. By default an A file
// (the model block, then D and L; it serves as a model file) and a B file
// with one summary line; with --each one file per array and the same B file.
#include "result_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "output_file.h"
#include "ssm_io.h"
#include "state_output.h"
#include "util.h"

static const int NAME_SIZE = OUTPUT_NAME_SIZE;

// Builds "%s.D%03d.S%03d.<tag>.%s" into name (NAME_SIZE bytes); ends the
// program when the name does not fit.
static void result_name(char* name, const char* prefix, int k, int set_label, const char* tag,
                        const char* suffix) {
    int n = snprintf(name, NAME_SIZE, "%s.D%03d.S%03d.%s.%s", prefix, k, set_label, tag, suffix);
    if (n < 0 || n >= NAME_SIZE) fatal("ERROR: Output prefix and/or postfix too long.\n");
}

static FILE* open_output(OutputFile* out, const char* name) {
    if (!OutputFile_open(out, name))
        fatal("ERROR: Failed to open file: %s\n     : %s\n", name, strerror(errno));
    return out->fp;
}

// The B file replaces whatever stands under its name, a link included: it is
// the mark of a complete set and never written into a file elsewhere.
static void write_summary(const char* name, const SSMResult* result, int set_label) {
    OutputFile out;
    if (!OutputFile_open_replacing(&out, name))
        fatal("ERROR: Failed to open file: %s\n     : %s\n", name, strerror(errno));
    FILE* fp = out.fp;
    fprintf(fp, "%03d\t%03d\t%f\t%f\t%d\t%s\t%s\n", result->k, set_label, result->llh, result->bic,
            result->loops, result->monotone ? "Monotone" : "Not Monotone",
            result->converged ? "Converged" : "Not Converged");
    OutputFile_close(&out);
}

// Checks (remove false) or removes (remove true) one file of the earlier
// result: a plain file under a name of the set that this run does not write.
// A write-protected one keeps the earlier result whole, as a write-protected
// file that this run would replace does.
static void earlier_file(const char* name, bool remove) {
    struct stat st;
    if (lstat(name, &st) != 0 || !S_ISREG(st.st_mode) || OutputFile_held(name)) return;
    bool failed = remove ? unlink(name) != 0 && errno != ENOENT : access(name, W_OK) != 0;
    if (failed) fatal("ERROR: Failed to remove file: %s\n     : %s\n", name, strerror(errno));
}

// Every name that a file of the set may have: the A and K files, the
// separate result files, and the separate state files of the replicates
// 1, 2, ... as long as one of a replicate is there or held.
static void earlier_files(const char* prefix, const char* suffix, int k, int set_label,
                          bool remove) {
    static const char* const SET_TAGS[] = {"A", "K", "H", "R", "F", "D", "L", "x"};
    char name[NAME_SIZE];
    for (const char* tag : SET_TAGS) {
        result_name(name, prefix, k, set_label, tag, suffix);
        earlier_file(name, remove);
    }
    for (int rep = 1;; rep++) {
        bool any = false;
        for (const char* tag : STATE_FILE_TAGS) {
            SSMState_file_name(name, prefix, k, set_label, tag, rep, suffix);
            struct stat st;
            any = any || lstat(name, &st) == 0 || OutputFile_held(name);
            earlier_file(name, remove);
        }
        if (!any) break;
    }
}

void SSMResult_publish_set(const char* prefix, const char* suffix, int k, int set_label) {
    earlier_files(prefix, suffix, k, set_label, false);
    char name[NAME_SIZE];
    result_name(name, prefix, k, set_label, "B", suffix);
    if (unlink(name) != 0 && errno != ENOENT)
        fatal("ERROR: Failed to remove file: %s\n     : %s\n", name, strerror(errno));
    earlier_files(prefix, suffix, k, set_label, true);
    OutputFile_publish();
}

void SSMResult_output(const SSMResult* result, const char* prefix, const char* suffix,
                      int set_label) {
    int p = result->p;
    int k = result->k;
    char name[NAME_SIZE];
    result_name(name, prefix, k, set_label, "A", suffix);
    fprintf(KIVO_ERR, "Outputting the result into a single file: %s\n", name);
    fflush(KIVO_ERR);

    OutputFile out;
    FILE* fp = open_output(&out, name);
    SSM_write_fp(result->ssm, p, k, fp);
    fprintf(fp, "%s\t%d\t%d\n", "SSMResult::D", k, p);
    for (int j = 0; j < k; j++) {
        for (int i = 0; i < p; i++) {
            if (i) fputc('\t', fp);
            SSM_write_value(fp, result->D[j + i * k]);
        }
        fputc('\n', fp);
    }
    fputc('\n', fp);
    fprintf(fp, "%s\t%d\t%d\n", "SSMResult::L", k, 1);
    for (int j = 0; j < k; j++) {
        SSM_write_value(fp, result->L[j]);
        fputc('\n', fp);
    }
    fputc('\n', fp);
    OutputFile_close(&out);

    result_name(name, prefix, k, set_label, "B", suffix);
    fprintf(KIVO_ERR, "Outputting the summary file: %s\n", name);
    write_summary(name, result, set_label);
}

void SSMResult_output_each(const SSMResult* result, const char* prefix, const char* suffix,
                           int set_label) {
    int p = result->p;
    int k = result->k;
    const SSM* ssm = result->ssm;
    char name[NAME_SIZE];
    result_name(name, prefix, k, set_label, "*", suffix);
    fprintf(KIVO_ERR, "Outputting files: %s\n", name);
    fflush(KIVO_ERR);

    // A vector is a matrix of one column: one value per line.
    struct {
        const char* tag;
        const double* values;
        int rows;
        int cols;
    } arrays[] = {{"H", ssm->H, p, k},    {"R", ssm->R, p, 1},    {"F", ssm->F, k, k},
                  {"D", result->D, k, p}, {"L", result->L, k, 1}, {"x", ssm->exp, k, 1}};
    for (const auto& a : arrays) {
        result_name(name, prefix, k, set_label, a.tag, suffix);
        fprintf(KIVO_ERR, "%s ...\n", name);
        SSMResult_output_matrix(name, a.values, a.rows, a.cols);
    }

    result_name(name, prefix, k, set_label, "B", suffix);
    fprintf(KIVO_ERR, "%s ...\n", name);
    write_summary(name, result, set_label);
}

// A (rows x cols, leading dimension rows), one line per row, the values
// separated by two spaces.
void SSMResult_output_matrix(const char* name, const double* A, int rows, int cols) {
    OutputFile out;
    FILE* fp = open_output(&out, name);
    for (int i = 0; i < rows; i++) {
        for (int j = 0; j < cols; j++) fprintf(fp, j ? "  %.15f" : "%.15f", A[i + j * rows]);
        fputc('\n', fp);
    }
    OutputFile_close(&out);
}
