// parse_args: a small table-driven command-line parser. ParseArgs_set pairs
// keys with values, ParseArgs_parse stores one pair through the table, and
// ParseArgs_error writes the message of a failure to standard error.
#include "parse_args.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util.h"

// Most numbers one token of a range list may yield.
static const int RANGE_TOKEN_CAP = 256;

// A key starts with '-', is not a lone "-" and its second character is no
// digit, so that negative numbers such as -5 or -0.25 are values.
static bool ParseArgs_is_key(const char* arg) {
    return arg[0] == '-' && arg[1] != '\0' && !(arg[1] >= '0' && arg[1] <= '9');
}

static bool ParseArgs_is_lone_hyphen(const char* arg) { return arg[0] == '-' && arg[1] == '\0'; }

static void* ParseArgs_grow(void* array, size_t n_bytes) {
    void* grown = realloc(array, n_bytes ? n_bytes : 1);
    if (!grown) fatal("ERROR: Cannot allocate memory.\n");
    return grown;
}

// Reads an integer at *cursor: an optional sign and decimal digits, within
// int range. Advances *cursor past it; returns false when there is none.
static bool ParseArgs_read_int(const char** cursor, int64_t* out) {
    const char* s = *cursor;
    const char* digits = (*s == '+' || *s == '-') ? s + 1 : s;
    if (!(*digits >= '0' && *digits <= '9')) return false;
    errno = 0;
    char* end;
    long v = strtol(s, &end, 10);
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    *cursor = end;
    *out = v;
    return true;
}

static int ParseArgs_int(const char* value, int* target) {
    int64_t v;
    if (!ParseArgs_read_int(&value, &v) || *value != '\0') return -5;
    *target = static_cast<int>(v);
    return 0;
}

// A real value is one number as strtod reads it (inf and nan included) and
// nothing else: "1,5" or "0.5x" would otherwise be read as 1 or 0.5.
static int ParseArgs_double(const char* value, double* target) {
    char* end;
    double v = strtod(value, &end);
    if (end == value || *end != '\0' || isspace(static_cast<unsigned char>(value[0]))) return -6;
    *target = v;
    return 0;
}

// Reads one item of a range list at *cursor, "X", "X-Y" or "X-Y:Z" with
// Y >= X and Z >= 1, ended by a comma or the end of the value; the cursor
// is left on that comma or end.
static bool ParseArgs_range_item(const char** cursor, int64_t* x, int64_t* y, int64_t* z) {
    if (!ParseArgs_read_int(cursor, x)) return false;
    *y = *x;
    *z = 1;
    if (**cursor == '-') {
        ++*cursor;
        if (!ParseArgs_read_int(cursor, y) || *y < *x) return false;
        if (**cursor == ':') {
            ++*cursor;
            if (!ParseArgs_read_int(cursor, z) || *z < 1) return false;
        }
    }
    return **cursor == ',' || **cursor == '\0';
}

// Appends the numbers of one range list item to the int array *list holding
// *count numbers: at most RANGE_TOKEN_CAP of them.
static void ParseArgs_range_append(int** list, int* count, int64_t x, int64_t y, int64_t z) {
    int n = 0;
    for (int64_t v = x; v <= y && n < RANGE_TOKEN_CAP; v += z) n++;
    *list =
        static_cast<int*>(ParseArgs_grow(*list, (static_cast<size_t>(*count) + n) * sizeof(int)));
    for (int i = 0; i < n; i++) (*list)[*count + i] = static_cast<int>(x + i * z);
    *count += n;
}

// Appends the numbers of the range list value (items joined by commas). The
// items are read twice, checked first, so that a bad list appends nothing.
static int ParseArgs_range(const char* value, int** list, int* count) {
    for (int store = 0; store <= 1; store++) {
        const char* c = value;
        for (;;) {
            int64_t x, y, z;
            if (!ParseArgs_range_item(&c, &x, &y, &z)) return -7;
            if (store) ParseArgs_range_append(list, count, x, y, z);
            if (*c == '\0') break;
            c++;
        }
    }
    return 0;
}

static int ParseArgs_switch(const char* value, int* target) {
    static const char* const on_words[] = {"on", "1", "true", "t", "yes"};
    static const char* const off_words[] = {"off", "0", "false", "f", "no"};
    for (const char* w : on_words)
        if (strcasecmp(value, w) == 0) return *target = 1, 0;
    for (const char* w : off_words)
        if (strcasecmp(value, w) == 0) return *target = 0, 0;
    return -4;
}

int ParseArgs_parse(ArgEntry* table, const char* key, char* value) {
    ArgEntry* e = table;
    while (e->key && strcmp(e->key, key) != 0) e++;
    if (!e->key) return -1;
    switch (e->type) {
        case ARG_FLAG:
            *static_cast<int*>(e->target) = 1;
            return value ? -3 : 0;
        case ARG_FUNC:
            reinterpret_cast<void (*)()>(e->target)();
            return 0;
        default:
            break;
    }
    if (!value) return -2;
    switch (e->type) {
        case ARG_INT:
            return ParseArgs_int(value, static_cast<int*>(e->target));
        case ARG_DOUBLE:
            return ParseArgs_double(value, static_cast<double*>(e->target));
        case ARG_STRING:
            *static_cast<char**>(e->target) = value;
            break;
        case ARG_STRINGS: {
            char*** list = static_cast<char***>(e->target);
            *list = static_cast<char**>(
                ParseArgs_grow(*list, (static_cast<size_t>(*e->count) + 1) * sizeof(char*)));
            (*list)[(*e->count)++] = value;
            break;
        }
        case ARG_SWITCH:
            return ParseArgs_switch(value, static_cast<int*>(e->target));
        case ARG_RANGE:
            return ParseArgs_range(value, static_cast<int**>(e->target), e->count);
    }
    return 0;
}

void ParseArgs_error(int code, const char* key) {
    switch (code) {
        case -1:
            return;
        case -2:
            fprintf(stderr, "ERROR: \"%s\" takes its argument.\n", key);
            return;
        case -5:
            fprintf(stderr,
                    "ERROR: \"%s\" takes an integer (an optional sign and digits, from %d to "
                    "%d).\n",
                    key, INT_MIN, INT_MAX);
            return;
        case -6:
            fprintf(stderr,
                    "ERROR: \"%s\" takes a number, such as 0.5 or 1e-5 (\".\" is the "
                    "decimal point).\n",
                    key);
            return;
        case -7:
            fprintf(stderr,
                    "ERROR: \"%s\" takes a list of X, X-Y or X-Y:Z joined by commas (integers, "
                    "Y >= X, Z >= 1).\n",
                    key);
            return;
        default:
            fprintf(stderr, "ERROR: Arugment parsing failed.\n");
    }
}

// Hands the pending key at position pos over without a value. Returns 0, or
// pos after reporting the failure.
static int ParseArgs_flush_pending(ArgEntry* table, char** argv, int pos) {
    int code = ParseArgs_parse(table, argv[pos], nullptr);
    if (code == 0) return 0;
    ParseArgs_error(code, argv[pos]);
    return pos;
}

// Hands the argument at position pos to the key-less entry. Returns 0, or
// pos after reporting the failure.
static int ParseArgs_keyless(ArgEntry* table, char** argv, int pos) {
    int code = ParseArgs_parse(table, ARGS_WITHOUT_KEY, argv[pos]);
    if (code == 0) return 0;
    ParseArgs_error(code, ARGS_WITHOUT_KEY);
    return pos;
}

// A lone "-" ends a pending key as another key would and hands the next
// argument, whatever it looks like, to the key-less entry; the scan goes on
// after it. A lone "-" as the last argument is skipped.
int ParseArgs_set(ArgEntry* table, int argc, char** argv) {
    int pending = 0;  // position of the pending key, 0 for none
    for (int i = 1; i < argc; i++) {
        char* arg = argv[i];
        if (ParseArgs_is_key(arg) || ParseArgs_is_lone_hyphen(arg)) {
            if (pending) {
                int failed = ParseArgs_flush_pending(table, argv, pending);
                if (failed) return failed;
                pending = 0;
            }
            if (ParseArgs_is_key(arg)) {
                pending = i;
            } else if (i + 1 < argc) {
                i++;
                int failed = ParseArgs_keyless(table, argv, i);
                if (failed) return failed;
            }
            continue;
        }
        if (!pending) {
            int failed = ParseArgs_keyless(table, argv, i);
            if (failed) return failed;
            continue;
        }
        int code = ParseArgs_parse(table, argv[pending], arg);
        if (code == 0) {
            pending = 0;
        } else if (code == -3) {
            pending = 0;
            i--;  // the flag took no value: look at the argument again without a key
        } else if (code == -1) {
            return pending;
        } else {
            ParseArgs_error(code, argv[pending]);
            return i;
        }
    }
    if (pending) return ParseArgs_flush_pending(table, argv, pending);
    return 0;
}
