// thread: placeholder until the thread mode lands.
#include "thread.h"

#include "util.h"

void thread(const Args*, const SSMData*) { fatal("ERROR: not built yet\n"); }
