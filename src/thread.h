// thread: the OpenMP thread mode.
#ifndef KIVO_THREAD_H
#define KIVO_THREAD_H

#include "args.h"
#include "ssm_data.h"

void thread(const Args* args, const SSMData* data);

#endif
