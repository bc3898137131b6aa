// SPDX-License-Identifier: Apache-2.0
// lentora preview: serves a page on 127.0.0.1 on which the lens is tuned on the user's own image.
//
// The server runs in a program of its own, lentora-preview, the only one that links the HTTP
// server's libraries (libmicrohttpd and, through it, GnuTLS, whose loading would otherwise add to
// the start-up time of every other command). The lentora program hands
// a preview command line over to it unchanged; both programs are built from the same sources.
#pragma once

#include "programs/lentora/args.h"
#include "programs/lentora/status.h"

namespace lentora::cli {

/// True in lentora-preview, false in lentora (which hands the command over instead of serving).
extern const bool kServesPreview;

/// In lentora-preview: loads the effect and the input's first frame, prints the page's address
/// and serves it until SIGINT or SIGTERM; fails before serving when the input or the module cannot
/// be loaded. In lentora: replaces the process with lentora-preview and the same arguments (beside
/// the program in a build tree, in the module folder when installed); returns only when that
/// program cannot be started.
Status RunPreview(const CommandLine& line);

}  // namespace lentora::cli
