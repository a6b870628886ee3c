#pragma once

// Raises the soft limit on open descriptors to the hard limit, so that
// large group lists find sockets; returns the soft limit now in force.
long RaiseOpenFileLimit();
