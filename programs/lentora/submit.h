// SPDX-License-Identifier: Apache-2.0
// lentora submit: a render as one Slurm array job, each task rendering one part of the frames.
#pragma once

#include "programs/lentora/args.h"
#include "programs/lentora/status.h"

namespace lentora::cli {

/// Writes the job script beside the outputs, submits it with sbatch and prints the job id; with
/// --wait, follows the frames as they appear on disk until the job has ended.
Status RunSubmit(const CommandLine& line);

}  // namespace lentora::cli
