#pragma once

#include <functional>
#include <memory>
#include <string>

class CSocketApi;
class CUdpClient;
class Settings;

// Shows a warning with one OK button; the window supplies it.
using WarningBox = std::function<void(const std::string &text, const std::string &caption)>;

// Replaces the client in `udpClient` by a new one, binds it to the record's
// bind address when that is not empty, and asks the kernel to join every
// listed group on it. A bind the system refuses is reported through
// `showWarning` and the log, and ends the join; every other socket error
// leaves it as an exception.
void JoinGroups(std::unique_ptr<CUdpClient> &udpClient, const Settings &settings,
                const std::string &caption, const WarningBox &showWarning, CSocketApi &api);
