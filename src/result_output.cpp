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

static FILE* open_output(OutputFile* out, const char* name, OutputSet* set) {
    if (!OutputFile_open(out, name, set))
        fatal("ERROR: Failed to open file: %s\n     : %s\n", name, strerror(errno));
    return out->fp;
}

// The B file replaces whatever stands under its name, a link included: it is
// the mark of a complete set and never written into a file elsewhere.
static void write_summary(const char* name, const SSMResult* result, int set_label,
                          OutputSet* set) {
    OutputFile out;
    if (!OutputFile_open_replacing(&out, name, set))
        fatal("ERROR: Failed to open file: %s\n     : %s\n", name, strerror(errno));
    FILE* fp = out.fp;
    fprintf(fp, "%03d\t%03d\t%f\t%f\t%d\t%s\t%s\n", result->k, set_label, result->llh, result->bic,
            result->loops, result->monotone ? "Monotone" : "Not Monotone",
            result->converged ? "Converged" : "Not Converged");
    OutputFile_close(&out);
}

// One name of the set that this run does not write: a plain file there is
// of the earlier result and goes with the set's publication. A
// write-protected one keeps the earlier result whole, as a write-protected
// file that this run would replace does.
static void retire_earlier_file(OutputSet* set, const char* name) {
    struct stat st;
    if (lstat(name, &st) != 0 || !S_ISREG(st.st_mode) || OutputSet_holds(set, name)) return;
    if (access(name, W_OK) != 0)
        fatal("ERROR: Failed to remove file: %s\n     : %s\n", name, strerror(errno));
    OutputSet_retire(set, name);
}

// Every name that a file of the set may have: the A and K files, the
// separate result files, and the separate state files of the replicates
// 1, 2, ... as long as one of a replicate is there or held.
static void retire_earlier_files(OutputSet* set, const char* prefix, const char* suffix, int k,
                                 int set_label) {
    static const char* const SET_TAGS[] = {"A", "K", "H", "R", "F", "D", "L", "x"};
    char name[NAME_SIZE];
    for (const char* tag : SET_TAGS) {
        result_name(name, prefix, k, set_label, tag, suffix);
        retire_earlier_file(set, name);
    }
    for (int rep = 1;; rep++) {
        bool any = false;
        for (const char* tag : STATE_FILE_TAGS) {
            SSMState_file_name(name, prefix, k, set_label, tag, rep, suffix);
            struct stat st;
            any = any || lstat(name, &st) == 0 || OutputSet_holds(set, name);
            retire_earlier_file(set, name);
        }
        if (!any) break;
    }
}

void SSMResult_publish_set(OutputSet* set, const char* prefix, const char* suffix, int k,
                           int set_label) {
    retire_earlier_files(set, prefix, suffix, k, set_label);
    OutputSet_publish(set);
}

void SSMResult_check_file_names(const char* prefix, const char* suffix, int k, int set_label,
                                int each) {
    static const char* const SINGLE_TAGS[] = {"A", "B"};
    static const char* const EACH_TAGS[] = {"H", "R", "F", "D", "L", "x", "B"};
    const char* const* tags = each ? EACH_TAGS : SINGLE_TAGS;
    int n_tags = each ? 7 : 2;
    char name[NAME_SIZE];
    for (int i = 0; i < n_tags; i++) {
        result_name(name, prefix, k, set_label, tags[i], suffix);
        OutputFile_refuse_special(name);
    }
}

void SSMResult_output(const SSMResult* result, const char* prefix, const char* suffix,
                      int set_label, OutputSet* set) {
    int p = result->p;
    int k = result->k;
    char name[NAME_SIZE];
    result_name(name, prefix, k, set_label, "A", suffix);
    fprintf(KIVO_ERR, "Outputting the result into a single file: %s\n", name);
    fflush(KIVO_ERR);

    OutputFile out;
    FILE* fp = open_output(&out, name, set);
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
    write_summary(name, result, set_label, set);
}

void SSMResult_output_each(const SSMResult* result, const char* prefix, const char* suffix,
                           int set_label, OutputSet* set) {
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
        SSMResult_output_matrix(name, a.values, a.rows, a.cols, set);
    }

    result_name(name, prefix, k, set_label, "B", suffix);
    fprintf(KIVO_ERR, "%s ...\n", name);
    write_summary(name, result, set_label, set);
}

// A (rows x cols, leading dimension rows), one line per row, the values
// separated by two spaces.
void SSMResult_output_matrix(const char* name, const double* A, int rows, int cols,
                             OutputSet* set) {
    OutputFile out;
    FILE* fp = open_output(&out, name, set);
    for (int i = 0; i < rows; i++) {
        for (int j = 0; j < cols; j++) fprintf(fp, j ? "  %.15f" : "%.15f", A[i + j * rows]);
        fputc('\n', fp);
    }
    OutputFile_close(&out);
}
