#pragma once

// `quv-driver diagnose`: a report to paste into a bug report. It says which
// programs run from where, as whom and in which permission mode, where the
// driver keeps its files, and what the daemon on the default socket runs
// (its versions, mode and live sessions). It names paths, never the values
// of keys, tokens or the session bus address.

#include <string>

namespace quv::app {

std::string diagnose_report();
// The report on standard output; 0.
int run_diagnose();

}  // namespace quv::app
