// kivossm: entry point (placeholder until the driver lands).
#include <cstdio>

#include "util.h"

int main() {
    KIVO_ERR = stderr;
    fatal("ERROR: not built yet\n");
}
