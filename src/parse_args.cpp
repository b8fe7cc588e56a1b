// parse_args: placeholder until the option parser lands.
#include "parse_args.h"

#include "util.h"

int ParseArgs_set(ArgEntry*, int, char**) { return 0; }
int ParseArgs_parse(ArgEntry*, const char*, char*) { return -1; }
void ParseArgs_error(int, const char*) {}
