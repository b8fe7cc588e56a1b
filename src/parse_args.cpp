// parse_args: a small table-driven command-line parser. ParseArgs_set pairs
// keys with values, ParseArgs_parse stores one pair through the table, and
// ParseArgs_error writes the message of a failure to standard error.
#include "parse_args.h"

#include <strings.h>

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

// Appends the numbers of the range list value ("X", "X-Y", "X-Y:Z", joined
// by commas) to the int array *list holding *count numbers; the value is
// cut at its commas in place.
static void ParseArgs_range(char* value, int** list, int* count) {
    char* token = value;
    for (;;) {
        char* comma = strchr(token, ',');
        if (comma) *comma = '\0';
        int64_t x = atoi(token);
        const char* dash = strchr(token, '-');
        int64_t y = dash ? atoi(dash + 1) : x;
        if (y < x) y = x;
        const char* colon = strchr(token, ':');
        int64_t z = colon ? atoi(colon + 1) : 1;
        int n = 0;
        for (int64_t v = x; v <= y && n < RANGE_TOKEN_CAP; v += z) n++;
        *list = static_cast<int*>(
            ParseArgs_grow(*list, (static_cast<size_t>(*count) + n) * sizeof(int)));
        for (int i = 0; i < n; i++) (*list)[*count + i] = static_cast<int>(x + i * z);
        *count += n;
        if (!comma) break;
        token = comma + 1;
    }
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
            *static_cast<int*>(e->target) = atoi(value);
            break;
        case ARG_DOUBLE:
            *static_cast<double*>(e->target) = atof(value);
            break;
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
            ParseArgs_range(value, static_cast<int**>(e->target), e->count);
            break;
    }
    return 0;
}

void ParseArgs_error(int code, const char* key) {
    if (code == -1) return;
    if (code == -2)
        fprintf(stderr, "ERROR: \"%s\" takes its argument.\n", key);
    else
        fprintf(stderr, "ERROR: Arugment parsing failed.\n");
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
