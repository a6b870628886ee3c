#pragma once

#include <optional>
#include <string>

// The user the packaged units run the service as.
inline constexpr const char *ServiceUser = "velmora";

// Whether `user` may open `path` for reading, tried by a child process that
// takes the user's ids and groups, so that every folder on the way, ACLs
// and mounts count as they will for the service. Empty when there is no
// such user or the child could not be made. Needs root.
std::optional<bool> UserCanRead(const std::string &path, const std::string &user);
