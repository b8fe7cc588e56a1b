// apply_kalman: the model-file mode.
#ifndef KIVO_APPLY_KALMAN_H
#define KIVO_APPLY_KALMAN_H

#include "ssm_data.h"

// Ends the program if the model cannot be applied; a nonzero update_mu first replaces the initial
// state mean with the replicates' average smoothed initial state.
void apply_Kalman(const char* ssm_file, const SSMData* data, int update_mu, const char* prefix,
                  const char* suffix, int id, int each);

#endif
