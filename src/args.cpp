// args: placeholder until the settings land.
#include "args.h"

#include "util.h"

SSMInit* SSMInit_new() {
    SSMInit* init = kivo_alloc<SSMInit>(1);
    *init = SSMInit{0.0, 1.0, -1.5, 1.5, 0.0, 1.0, kivo_alloc<RngStream*>(1)};
    *init->stream = nullptr;
    return init;
}
Args* Args_new() { fatal("ERROR: not built yet\n"); }
void parse_args(int, char**, Args*) { fatal("ERROR: not built yet\n"); }
void show_help() { fatal("ERROR: not built yet\n"); }
