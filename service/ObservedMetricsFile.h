#pragma once

#include <memory>
#include <string>

#include "MetricsFile.h"

class CObserveSession;

// The metrics file of a run whose wire `observed` watches: the counts, and
// while the helper runs its families and, with per-group series, each
// group's traffic and streams. Null when `path` is empty. `observed` must
// outlive the file.
std::unique_ptr<CMetricsFile> ObservedMetricsFile(const std::string &path, const MetricsOptions &options,
                                                  const CObserveSession &observed);
