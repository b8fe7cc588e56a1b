// parse_args: a small table-driven command-line parser that knows nothing of
// the program's settings. A caller describes its options in a table of
// ArgEntry records whose targets point at the variables to fill.
#ifndef KIVO_PARSE_ARGS_H
#define KIVO_PARSE_ARGS_H

enum ArgType {
    ARG_INT = 0,
    ARG_DOUBLE = 1,
    ARG_STRING = 2,
    ARG_STRINGS = 3,
    ARG_FLAG = 4,
    ARG_SWITCH = 5,
    ARG_RANGE = 6,
    ARG_FUNC = 7,
};

// One entry of an option table; an entry with a null key ends the table.
struct ArgEntry {
    const char* key;
    int type;
    void* target;  // the variable to fill; for ARG_FUNC the handler (void (*)())
    int* count;    // element count of ARG_STRINGS and ARG_RANGE lists
};

// The key of the entry that receives arguments without a key.
#define ARGS_WITHOUT_KEY "__ARGS_WITHOUT_KEY__"

// Returns 0 when every argument was accepted, otherwise the position (>= 1)
// of the argument to report.
int ParseArgs_set(ArgEntry* table, int argc, char** argv);
// Returns 0 accepted, -1 unknown key, -2 value missing, -3 value given to a
// flag, -4 bad on/off word, -5 value of an ARG_INT that is not an integer,
// -6 value of an ARG_DOUBLE that is not a number, -7 bad range list. A failure
// other than -3 stores nothing.
int ParseArgs_parse(ArgEntry* table, const char* key, char* value);
// Writes the message of a result code to standard error.
void ParseArgs_error(int code, const char* key);

#endif
