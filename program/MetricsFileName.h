#pragma once

#include <string>

// The metrics file a run writes, from what --metrics-file and --instance
// said: a folder (an existing one, or a name ending in a slash) gets
// velmora.prom in it, or velmora-NAME.prom for an instance NAME, so that
// the plain service and every instance of the template can share one
// command line; "%i" in a file name stands for NAME (velmora without an
// instance). The unit passes the instance name itself, since systemd
// expands nothing in the environment file that holds the options.
std::string MetricsFileName(const std::string &given, const std::string &instance);
