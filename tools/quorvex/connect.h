// quorvex check --connect HOST[:PORT]: the leaf of the chain a TLS server
// presents, judged by the response it staples and (unless --stapled-only)
// online, as `check` judges a certificate file.
#pragma once

#include "cli.h"

namespace quorvex::cli {

// True when the words ask for the server's certificate (--connect, or one
// of the options that only go with it).
bool AsksToConnect(const Args& args);

// Runs the check of `check --connect`; returns the exit status.
int RunConnect(const Args& args);

}  // namespace quorvex::cli
