// thread: the OpenMP thread mode.
#ifndef KIVO_THREAD_H
#define KIVO_THREAD_H

#include "args.h"
#include "ssm_data.h"

// Returns the number of sets that ended with "Estimation failed for this
// set." and wrote no file, or whose state file could not be written.
int thread(const Args* args, const SSMData* data);

#endif
