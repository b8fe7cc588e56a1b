// ssm_data: reads the tab-separated time-course table (meta lines, header
// rows, data rows) into SSMData, writes its summary block, and centres the
// values object by object, per replicate or over all data columns.
//
// The reader makes one pass: values are gathered row after row in a growable
// list and moved once into the column-major `values` when the input has ended.
#include "ssm_data.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>

#include "util.h"

namespace {

enum Section { SECTION_META, SECTION_HEADER, SECTION_DATA };

// Working state of one read_file call.
struct Reader {
    Section section;
    char* time_key;       // key of the time row, after the "@"
    char* rep_key;        // key of the replicate row, after the "@"
    int line_no;          // every line counts, comments and blank lines included
    int p;                // data rows so far
    IntArray rep_ids;     // distinct replicate ids in order of first appearance
    IntArray col_rep;     // per data column: its replicate index (position in rep_ids)
    IntArray col_time;    // per data column: its time point
    bool rep_defaulted;   // no replicate row: every column got replicate id 1
    DoubleArray values;   // row after row, NaN where missing
    char* buff;           // the line buffer
    int64_t buff_size;
    FILE* fp;             // the input; standard input is not closed

    // Frees the temporaries when read_file returns. A fatal error ends the
    // process without unwinding; a harness that throws out of fatal() frees
    // them here too.
    ~Reader() {
        free(buff);
        free(time_key);
        free(rep_key);
        free(rep_ids.data);
        free(col_rep.data);
        free(col_time.data);
        free(values.data);
        if (fp && fp != stdin) fclose(fp);
    }
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

void trim_end(char* s) {
    size_t n = strlen(s);
    while (n > 0 && is_blank(s[n - 1])) n--;
    s[n] = '\0';
}

// Removes spaces and tabs from both ends of s in place; returns the new start.
char* trim(char* s) {
    while (is_blank(*s)) s++;
    trim_end(s);
    return s;
}

// True when the field starting at f (up to the next tab or the end) holds
// only white space. Such a field must not be handed to strtod/strtol, which
// would skip the following tab and read the neighbouring field's number.
bool field_is_blank(const char* f) {
    for (; *f != '\t' && *f != '\0'; f++)
        if (!isspace(static_cast<unsigned char>(*f))) return false;
    return true;
}

char* copy_string(const char* s) {
    size_t n = strlen(s);
    char* copy = kivo_alloc<char>(n + 1);
    memcpy(copy, s, n + 1);
    return copy;
}

void add_int(IntArray* array, int value, int line_no) {
    if (!IntArray_add(array, value))
        fatal("ERROR: Cannot allocate memory while reading line %d\n", line_no);
}

void add_double(DoubleArray* array, double value, int line_no) {
    if (!DoubleArray_add(array, value))
        fatal("ERROR: Cannot allocate memory while reading line %d\n", line_no);
}

// Position of id in the distinct ids, appending it when new. Searched from the
// end: ids usually repeat in runs.
int replicate_index(Reader* r, int id) {
    for (int64_t j = r->rep_ids.size - 1; j >= 0; j--)
        if (r->rep_ids.data[j] == id) return static_cast<int>(j);
    add_int(&r->rep_ids, id, r->line_no);
    return static_cast<int>(r->rep_ids.size - 1);
}

// Without a replicate row all columns of the time row form replicate id 1.
void apply_replicate_default(Reader* r) {
    r->rep_defaulted = true;
    int index = replicate_index(r, 1);
    for (int64_t c = 0; c < r->col_time.size; c++) add_int(&r->col_rep, index, r->line_no);
}

void meta_line(Reader* r, char* s) {
    char* tab = strchr(s, '\t');
    if (!tab) {
        fprintf(KIVO_ERR, "WARNING: Broken meta data line found. Skip...\n");
        return;
    }
    *tab = '\0';
    trim_end(s);
    char* value = tab + 1;
    while (is_blank(*value)) value++;
    if (strcasecmp(s, "$primarykeygroupid") == 0) {
        free(r->time_key);
        r->time_key = copy_string(value);
        fprintf(KIVO_ERR, "  $PrimaryKeyGroupID: \"%s\"\n", r->time_key);
    } else if (strcasecmp(s, "$secondarykeygroupid") == 0) {
        free(r->rep_key);
        r->rep_key = copy_string(value);
        fprintf(KIVO_ERR, "  $SecondaryPrimaryKeyGroupID: \"%s\"\n", r->rep_key);
    } else {
        fprintf(KIVO_ERR, "WARNING: Unsupported meta data key: %s\n", s);
    }
}

void check_header_columns(const Reader* r) {
    if (r->col_time.size != 0 && r->col_rep.size != 0 && r->col_time.size != r->col_rep.size)
        fatal("ERROR: Inconsistent number of columns: line %d\n", r->line_no);
}

// True when only blanks follow the number that ends at end, up to the field's
// tab: "10,57", "1,234.5" or "0.822x" are not read as the number they begin with.
bool rest_is_blank(const char* end) {
    while (*end == ' ') end++;
    return *end == '\t' || *end == '\0';
}

// How much of a field (up to its tab) a message shows: at most 40 bytes, never
// half of a UTF-8 character, with "..." after a cut text.
struct Excerpt {
    int len;
    const char* more;
};

Excerpt excerpt(const char* f) {
    const int MAX_SHOWN = 40;
    int len = 0;
    while (f[len] != '\t' && f[len] != '\0' && len <= MAX_SHOWN) len++;
    if (len <= MAX_SHOWN) return {len, ""};
    len = MAX_SHOWN;
    while (len > 0 && (static_cast<unsigned char>(f[len]) & 0xC0) == 0x80) len--;
    return {len, "..."};
}

// The number of a header field when it is a whole integer written as
// integers are ("3", "+3") or as a table of floats writes them ("3.0", "3.",
// "3e0": pandas and R do so). Hexadecimal, inf and nan are not numbers here.
// Values beyond long become LONG_MAX or LONG_MIN, out of every range.
bool whole_number(const char* f, long* value) {
    for (const char* c = f; *c != '\t' && *c != '\0'; c++)
        if (isalpha(static_cast<unsigned char>(*c)) && *c != 'e' && *c != 'E') return false;
    char* end;
    double v = strtod(f, &end);
    if (end == f || !rest_is_blank(end) || !std::isfinite(v) || v != std::floor(v)) return false;
    *value = v >= 9.2e18 ? LONG_MAX : v <= -9.2e18 ? LONG_MIN : static_cast<long>(v);
    return true;
}

// Reads the integer of one header field: optional blanks, a whole number,
// optional blanks. The key (as written) and the field number name the field
// that is not such an integer ("1h", "rep1", "0.5").
long header_field(const Reader* r, const char* key, int column, const char* f) {
    if (field_is_blank(f)) fatal("ERROR: Empty field in header row at line %d\n", r->line_no);
    long value;
    if (!whole_number(f, &value)) {
        Excerpt k = excerpt(key), e = excerpt(f);
        fatal("ERROR: Header field is not an integer at line %d\n     : row \"%.*s%s\", column "
              "%d: \"%.*s%s\"\n",
              r->line_no, k.len, key, k.more, column, e.len, f, e.more);
    }
    return value;
}

// The field after the next tab, or null after the last field.
const char* next_field(const char* f) {
    const char* tab = strchr(f, '\t');
    return tab ? tab + 1 : nullptr;
}

void time_row(Reader* r, const char* key, const char* fields) {
    int column = 1;
    for (const char* f = fields; f; f = next_field(f), column++) {
        long t = header_field(r, key, column, f);
        if (t < 1 || t > INT_MAX) {
            Excerpt k = excerpt(key), e = excerpt(f);
            fatal("ERROR: Time point out of range (1 to %d) at line %d\n     : row \"%.*s%s\", "
                  "column %d: \"%.*s%s\"\n",
                  INT_MAX, r->line_no, k.len, key, k.more, column, e.len, f, e.more);
        }
        add_int(&r->col_time, static_cast<int>(t), r->line_no);
    }
    check_header_columns(r);
}

void replicate_row(Reader* r, const char* key, const char* fields) {
    int column = 1;
    for (const char* f = fields; f; f = next_field(f)) {
        long id = header_field(r, key, column++, f);
        if (id < INT_MIN || id > INT_MAX)
            fatal("ERROR: Replicate id out of range at line %d\n", r->line_no);
        add_int(&r->col_rep, replicate_index(r, static_cast<int>(id)), r->line_no);
    }
    check_header_columns(r);
}

// Header rows without a tab, without "@" or with an unknown key are ignored.
// An unknown "@" key is said: "@times" or a comma-separated "@time,1,2" would
// otherwise leave the table without its time row and nothing to tell why.
void header_row(Reader* r, char* s) {
    char* tab = strchr(s, '\t');
    if (tab) *tab = '\0';
    trim_end(s);
    if (s[0] != '@') return;
    bool is_time = strcasecmp(s + 1, r->time_key) == 0;
    bool is_rep = !is_time && strcasecmp(s + 1, r->rep_key) == 0;
    if (!is_time && !is_rep) {
        Excerpt k = excerpt(s);
        fprintf(KIVO_ERR,
                "WARNING: Header row with an unknown key skipped at line %d: \"%.*s%s\"\n"
                "       : the keys read are \"@%s\" and \"@%s\" (in any case)\n",
                r->line_no, k.len, s, k.more, r->time_key, r->rep_key);
        return;
    }
    if (!tab) return;
    if (is_time)
        time_row(r, s, tab + 1);
    else
        replicate_row(r, s, tab + 1);
}

// Without a time row no data row can be read. The usual causes: a mistyped
// or missing "@" key, a blank line before the header rows, another separator.
void check_time_row_read(const Reader* r, const char* s) {
    if (r->col_time.size != 0) return;
    fatal("ERROR: No \"@%s\" row found before the first data row at line %d\n%s%s%s",
          r->time_key, r->line_no,
          s[0] ? "     : the input must be a tab-separated table with a \"@" : "",
          s[0] ? r->time_key : "",
          s[0] ? "\" row above the data rows\n"
               : "     : the line is empty; remove blank lines before the header rows\n");
}

// Whether strtod's result v (with errno after it) is a non-zero number of
// magnitude below DBL_MIN: read as 0 (ERANGE) or subnormal. The bits decide,
// as flush-to-zero makes comparisons take a subnormal for 0.
bool reads_below_normal(double v, int strtod_errno) {
    uint64_t bits;
    memcpy(&bits, &v, sizeof bits);
    const uint64_t EXPONENT = 0x7ff0000000000000ULL;
    const uint64_t MAGNITUDE = 0x7fffffffffffffffULL;
    if ((bits & MAGNITUDE) == 0) return strtod_errno == ERANGE;
    return (bits & EXPONENT) == 0;
}

// Whether the field (up to its tab, blanks around it aside) is one of the
// marks that other programs write for a missing value.
bool is_missing_mark(const char* f) {
    static const char* const marks[] = {"NA", "N/A", "#N/A", "NULL", "-", "?"};
    while (*f == ' ') f++;
    size_t len = strcspn(f, "\t");
    while (len > 0 && f[len - 1] == ' ') len--;
    for (const char* mark : marks)
        if (strlen(mark) == len && strncasecmp(f, mark, len) == 0) return true;
    return false;
}

[[noreturn]] void refuse_value(const Reader* r, const char* f, int64_t column) {
    Excerpt e = excerpt(f);
    fatal("ERROR: Unrecognizable character found at line %d\n     : data column %lld: "
          "\"%.*s%s\"\n%s",
          r->line_no, static_cast<long long>(column), e.len, f, e.more,
          is_missing_mark(f) ? "     : a missing value is written nan, or its field is left "
                               "empty\n"
                             : "");
}

// Such a value would be estimated as 0 (flush-to-zero), its digits lost.
[[noreturn]] void refuse_underflow(const Reader* r, const char* f, int64_t column) {
    Excerpt e = excerpt(f);
    fatal("ERROR: Value too small for double precision found at line %d\n     : data column "
          "%lld: \"%.*s%s\"\n     : non-zero values must be at least %g in magnitude; multiply "
          "the data by a common factor\n",
          r->line_no, static_cast<long long>(column), e.len, f, e.more, DBL_MIN);
}

// One object: the name is passed over; every tab starts one value. A blank
// field is a missing value; a value is a finite number with blanks at most
// around it. trailing_tabs is the number of tabs that trimming removed from
// the row's end: a row short by exactly that many ended in empty fields (a
// missing last value, as spreadsheets write it), which are missing values.
void data_row(Reader* r, char* s, int64_t trailing_tabs) {
    check_time_row_read(r, s);
    if (r->p == 0 && r->col_rep.size == 0) apply_replicate_default(r);
    r->p++;
    int64_t n = 0;
    for (char* tab = strchr(s, '\t'); tab; tab = strchr(tab + 1, '\t')) {
        const char* f = tab + 1;
        double v = NAN;
        if (!field_is_blank(f)) {
            char* end;
            errno = 0;
            v = strtod(f, &end);
            if (end == f || !rest_is_blank(end)) refuse_value(r, f, n + 1);
            // inf, -inf (the log of 0) and numbers beyond the double range
            // leave the estimation nothing but NaN
            if (std::isinf(v)) {
                Excerpt e = excerpt(f);
                fatal("ERROR: Value that is not a finite number found at line %d\n     : data "
                      "column %lld: \"%.*s%s\"\n     : values must be finite numbers, or nan "
                      "for a missing value\n",
                      r->line_no, static_cast<long long>(n + 1), e.len, f, e.more);
            }
            if (reads_below_normal(v, errno)) refuse_underflow(r, f, n + 1);
        }
        add_double(&r->values, v, r->line_no);
        n++;
    }
    if (n < r->col_time.size && r->col_time.size - n == trailing_tabs)
        for (; n < r->col_time.size; n++) add_double(&r->values, NAN, r->line_no);
    if (n != r->col_time.size)
        fatal("ERROR: Inconsistent number of columns: line %d\n     :   %d (previous) vs %d "
              "(now).\n%s%s",
              r->line_no, static_cast<int>(r->col_time.size), static_cast<int>(n),
              s[0] ? "" : "     : the line is empty; remove blank lines ",
              s[0] ? "" : r->p == 1 ? "before the data rows\n" : "after the data rows\n");
}

bool begins_with(const char* line, int64_t length, const char* magic, int64_t size) {
    return length >= size && memcmp(line, magic, static_cast<size_t>(size)) == 0;
}

// The format of the compressed file or archive whose first line this is, or
// null.
// A spreadsheet's .xlsx is a zip archive.
const char* compressed_kind(const char* line, int64_t length) {
    if (begins_with(line, length, "\x1F\x8B", 2)) return "gzip";
    if (begins_with(line, length, "PK\x03\x04", 4))
        return "zip; a spreadsheet's .xlsx file is one";
    if (begins_with(line, length, "\xFD" "7zXZ\0", 6)) return "xz";
    if (begins_with(line, length, "\x28\xB5\x2F\xFD", 4)) return "zstd";
    if (begins_with(line, length, "BZh", 3) && length >= 10 && memcmp(line + 4, "1AY&SY", 6) == 0)
        return "bzip2";
    return nullptr;
}

// UTF-16 text (a spreadsheet's "Unicode Text") begins with its byte-order
// mark, or holds a NUL byte beside each ASCII character: its NUL bytes then
// lie at even positions only (big-endian) or at odd ones only (little-
// endian), and at half of the positions at least. The NULs of compressed or
// binary data fall on both.
bool looks_like_utf16(const char* line, int64_t length) {
    if (begins_with(line, length, "\xFF\xFE", 2) || begins_with(line, length, "\xFE\xFF", 2))
        return true;
    int64_t nuls[2] = {0, 0};
    for (int64_t i = 0; i < length; i++) nuls[i % 2] += line[i] == '\0';
    const int64_t positions[2] = {(length + 1) / 2, length / 2};
    for (int side = 0; side < 2; side++)
        if (nuls[1 - side] == 0 && nuls[side] >= 2 && 2 * nuls[side] >= positions[side])
            return true;
    return false;
}

// A NUL byte would end the line's text there and silently drop the rest.
void check_text_line(const Reader* r, const char* line, int64_t length) {
    const char* kind = r->line_no == 1 ? compressed_kind(line, length) : nullptr;
    if (kind)
        fatal("ERROR: The input is a compressed file (%s), not text\n     : decompress it "
              "first, or save the table as tab-separated text\n",
              kind);
    if (r->line_no == 1 && looks_like_utf16(line, length))
        fatal("ERROR: The input is UTF-16 text (a spreadsheet's \"Unicode Text\")\n     : it "
              "must be saved as UTF-8 or plain text (tab-separated)\n");
    if (static_cast<int64_t>(strlen(line)) != length)
        fatal("ERROR: The input is a compressed or binary file, not text: NUL byte found at "
              "line %d\n     : the input must be a plain text file (UTF-8 or ASCII); decompress "
              "a compressed one first\n",
              r->line_no);
}

// Tabs among the blanks at the end of s.
int64_t count_trailing_tabs(const char* s) {
    int64_t tabs = 0;
    for (size_t n = strlen(s); n > 0 && is_blank(s[n - 1]); n--) tabs += s[n - 1] == '\t';
    return tabs;
}

void handle_line(Reader* r, char* line, int64_t length) {
    check_text_line(r, line, length);
    // Spreadsheets' "UTF-8 text" exports begin with a byte-order mark.
    if (r->line_no == 1 && strncmp(line, "\xEF\xBB\xBF", 3) == 0) line += 3;
    if (line[0] == '#') return;
    // The object name is the text before the first tab: a row that begins
    // with a tab, or with blanks and then a tab, has an empty one, while
    // the trimming would take its first value for the name.
    bool name_blank = line[strspn(line, " ")] == '\t';
    while (is_blank(*line)) line++;
    int64_t trailing_tabs = count_trailing_tabs(line);
    char* s = trim(line);
    if (r->section == SECTION_META && s[0] == '$') {
        meta_line(r, s);
        return;
    }
    if (r->section == SECTION_META && s[0] == '@') r->section = SECTION_HEADER;
    if (r->section == SECTION_HEADER && (s[0] == '@' || s[0] == '$')) {
        header_row(r, s);
        return;
    }
    r->section = SECTION_DATA;
    if (name_blank && s[0]) {
        check_time_row_read(r, s);
        fatal("ERROR: Data row has no object name at line %d\n     : the first field of a data "
              "row is the name of its object\n",
              r->line_no);
    }
    data_row(r, s, trailing_tabs);
}

// Most entries of the time point table (n_rep x n_time ints, 64 MB). The
// table and the estimation's state sequences grow with the largest time value,
// so one mistyped time value (a date, a count of seconds) would take all the
// memory of the machine before anything could go wrong visibly.
const int64_t MAX_TIME_TABLE = int64_t{1} << 24;

// A later data column with the same replicate and time point replaces the
// earlier one in colidx. That is seldom meant (a mistyped replicate row key
// leaves every column in replicate 1), so the reader says how many columns
// it dropped and which pair came first.
void warn_replaced_columns(const Reader* r, int n_replaced, int64_t first_replaced,
                           int64_t first_by) {
    if (n_replaced == 0) return;
    bool d = r->rep_defaulted;
    fprintf(KIVO_ERR,
            "WARNING: %d data column(s) replaced by a later column of the same replicate and "
            "time point.\n       : First: column %lld by column %lld (replicate %d, time point "
            "%d).\n%s%s%s",
            n_replaced, static_cast<long long>(first_replaced + 1),
            static_cast<long long>(first_by + 1), r->rep_ids.data[r->col_rep.data[first_by]],
            r->col_time.data[first_by], d ? "       : No \"@" : "", d ? r->rep_key : "",
            d ? "\" row was read, so all columns are replicate 1.\n" : "");
}

// n_rep rows of n_time ints in one block, every entry -1, then each data
// column written at its time point; a later column replaces an earlier one.
int** build_colidx(const Reader* r, int n_rep, int n_time) {
    int64_t row = n_time > 0 ? n_time : 0;
    if (static_cast<int64_t>(n_rep) * row > MAX_TIME_TABLE)
        fatal("ERROR: Too many time points: %d replicates x %d time points (at most %lld in "
              "all)\n",
              n_rep, n_time, static_cast<long long>(MAX_TIME_TABLE));
    int* block = n_rep > 0 ? kivo_alloc<int>(static_cast<size_t>(n_rep * row)) : nullptr;
    int** colidx = kivo_alloc<int*>(static_cast<size_t>(n_rep));
    for (int64_t j = 0; j < n_rep * row; j++) block[j] = -1;
    for (int i = 0; i < n_rep; i++) colidx[i] = block + i * row;
    int n_replaced = 0;
    int64_t first_replaced = -1, first_by = -1;
    for (int64_t c = 0; c < r->col_time.size; c++) {
        int* entry = &colidx[r->col_rep.data[c]][r->col_time.data[c] - 1];
        if (*entry >= 0 && n_replaced++ == 0) {
            first_replaced = *entry;
            first_by = c;
        }
        *entry = static_cast<int>(c);
    }
    warn_replaced_columns(r, n_replaced, first_replaced, first_by);
    return colidx;
}

// A replaced column is left out of the data set altogether, so that nothing
// downstream (the mean shift, the initial R, the M-step's and the criterion's
// count of columns) can see it: the data are those of the input without it.
// Renumbers the colidx entries to the kept columns, in input order, stores
// the input column of each kept column in kept and returns their number.
int keep_used_columns(const Reader* r, int** colidx, int64_t* kept) {
    int n = 0;
    for (int64_t c = 0; c < r->col_time.size; c++) {
        int* entry = &colidx[r->col_rep.data[c]][r->col_time.data[c] - 1];
        if (*entry != c) continue;
        kept[n] = c;
        *entry = n++;
    }
    return n;
}

// Moves the row-major values of the kept input columns into the column-major
// matrix, missing values as 0.0, and builds each column's ascending missing
// list ended by -1.
void build_values(const Reader* r, const int64_t* kept, SSMData* data) {
    const int64_t p = data->p, n = data->n_samples, n_input = r->col_time.size;
    const double* rows = r->values.data;
    int64_t n_missing = 0;
    for (int64_t c = 0; c < n; c++)
        for (int64_t i = 0; i < p; i++) n_missing += std::isnan(rows[i * n_input + kept[c]]);
    data->values = kivo_alloc<double>(static_cast<size_t>(p * n));
    data->missing = kivo_alloc<int*>(static_cast<size_t>(n));
    int* block = n > 0 ? kivo_alloc<int>(static_cast<size_t>(n_missing + n)) : nullptr;
    int64_t pos = 0;
    for (int64_t c = 0; c < n; c++) {
        data->missing[c] = block + pos;
        double* column = data->values + c * p;
        for (int64_t i = 0; i < p; i++) {
            double v = rows[i * n_input + kept[c]];
            if (std::isnan(v)) {
                column[i] = 0.0;
                block[pos++] = static_cast<int>(i);
            } else {
                column[i] = v;
            }
        }
        block[pos++] = -1;
    }
}

}  // namespace

SSMData* read_file(const char* name) {
    FILE* fp = stdin;
    if (!name) {
        fprintf(KIVO_ERR, "Reading input data from the standard input.\n");
    } else {
        fprintf(KIVO_ERR, "Reading input data file: %s\n", name);
        fp = fopen(name, "r");
        if (!fp) fatal("ERROR: Cannot open file: %s\n     : %s\n", name, strerror(errno));
    }

    Reader r = {};
    r.fp = fp;
    r.section = SECTION_META;
    r.time_key = copy_string("time");
    r.rep_key = copy_string("replicate");
    for (;;) {
        int64_t length = 0;
        int status = Str_readline(fp, &r.buff, &r.buff_size, &length);
        if (status == 1) break;
        r.line_no++;
        if (status < 0)
            fatal("ERROR: Read error in input data at line %d\n     : %s\n", r.line_no,
                  strerror(errno));
        handle_line(&r, r.buff, length);
    }
    // A time row without replicate row and without data rows still gets its replicate.
    if (r.p == 0 && r.col_rep.size == 0 && r.col_time.size != 0) apply_replicate_default(&r);

    int n_time = -2147483647;
    for (int64_t c = 0; c < r.col_time.size; c++)
        if (r.col_time.data[c] > n_time) n_time = r.col_time.data[c];
    // Every data row was checked against the column count, so this only
    // guards the move below.
    if (r.p * r.col_time.size != r.values.size) fatal("ERROR: Input file broken.\n");

    int n_rep = static_cast<int>(r.rep_ids.size);
    int** colidx = build_colidx(&r, n_rep, n_time);
    int64_t* kept = kivo_alloc<int64_t>(static_cast<size_t>(r.col_time.size));
    SSMData* data = kivo_alloc<SSMData>(1);
    data->n_samples = keep_used_columns(&r, colidx, kept);
    data->p = r.p;
    data->n_rep = n_rep;
    data->n_time = n_time;
    data->colidx = colidx;
    data->scale_exp = 0;
    data->llh_shift = 0.0;
    build_values(&r, kept, data);
    free(kept);
    return data;
}

// Without a time column n_time holds -2147483647; the block shows 0 time
// points then, the count a user can make sense of.
void SSMData_print_summary(const SSMData* data) {
    fprintf(KIVO_ERR,
            "--- INPUT DATA ---------\n"
            " observed samples = %d\n"
            " objects = %d\n"
            " time points = %d\n"
            " replicates = %d\n"
            "------------------------\n",
            data->n_samples, data->p, data->n_time > 0 ? data->n_time : 0, data->n_rep);
    // Time values are step numbers: years 1960 to 2013 as they are make 2013
    // time points, most of them without data, and cost as many filter steps.
    int with_data = 0;
    for (int t = 0; t < data->n_time; t++) {
        int r = 0;
        while (r < data->n_rep && data->colidx[r][t] < 0) r++;
        with_data += r < data->n_rep;
    }
    if (data->n_time > 0 && data->n_time - with_data > data->n_time / 2.0)
        fprintf(KIVO_ERR,
                "WARNING: Only %d of the %d time points have a data column\n       : time values "
                "are step numbers 1, 2, ..., T; renumber years or other calendar values\n",
                with_data, data->n_time);
}

namespace {

// Adds the observed values of column c to sum and count.
void column_accumulate(const SSMData* data, int c, double* sum, int* count) {
    const double* column = data->values + static_cast<int64_t>(c) * data->p;
    for_each_observed(data->p, data->missing[c], [&](int i) {
        sum[i] += column[i];
        count[i]++;
    });
}

void column_subtract(SSMData* data, int c, const double* mean) {
    double* column = data->values + static_cast<int64_t>(c) * data->p;
    for_each_observed(data->p, data->missing[c], [&](int i) { column[i] -= mean[i]; });
}

void reset_sums(double* sum, int* count, int p) {
    for (int i = 0; i < p; i++) {
        sum[i] = 0.0;
        count[i] = 0;
    }
}

// Turns the sums into means in place; an object without observed values has mean 0.
void sums_to_means(double* sum, const int* count, int p) {
    for (int i = 0; i < p; i++) sum[i] = count[i] > 0 ? sum[i] / count[i] : 0.0;
}

}  // namespace

void SSMData_node_mean_shift(SSMData* data, int mode) {
    const int p = data->p;
    double* sum = kivo_alloc<double>(static_cast<size_t>(p));
    int* count = kivo_alloc<int>(static_cast<size_t>(p));
    if (mode == 1) {
        for (int r = 0; r < data->n_rep; r++) {
            const int* row = data->colidx[r];
            reset_sums(sum, count, p);
            for (int t = 0; t < data->n_time; t++)
                if (row[t] >= 0) column_accumulate(data, row[t], sum, count);
            sums_to_means(sum, count, p);
            for (int t = 0; t < data->n_time; t++)
                if (row[t] >= 0) column_subtract(data, row[t], sum);
        }
    } else {
        reset_sums(sum, count, p);
        for (int c = 0; c < data->n_samples; c++) column_accumulate(data, c, sum, count);
        sums_to_means(sum, count, p);
        for (int c = 0; c < data->n_samples; c++) column_subtract(data, c, sum);
    }
    free(sum);
    free(count);
}
