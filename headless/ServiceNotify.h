#pragma once

#include <string>

// Tells the service manager how the run goes ("READY=1", "STATUS=...") with
// one datagram to the socket named in $NOTIFY_SOCKET: a path, or with a
// leading '@' a name in the abstract namespace. Without that variable there
// is nobody to tell and nothing is sent. Written out here rather than taken
// from the service manager's library, which would add about a megabyte of
// resident libraries to every run for this one call.
// Returns 0, or the system's error number when the datagram could not go.
int NotifyServiceManager(const std::string &message);
