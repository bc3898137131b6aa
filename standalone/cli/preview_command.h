// lentora preview: serves a page on 127.0.0.1 on which the lens is tuned on the user's own image.
#pragma once

#include "standalone/cli/args.h"
#include "standalone/cli/status.h"

namespace lentora::cli {

/// Loads the effect and the input's first frame, prints the page's address and serves it until
/// SIGINT or SIGTERM. Fails before serving when the input or the module cannot be loaded.
Status RunPreview(const CommandLine& line);

}  // namespace lentora::cli
