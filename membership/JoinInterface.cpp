#include "JoinInterface.h"

#include <arpa/inet.h>

std::optional<in_addr> InterfaceChoosingAddress(const std::string &bindAddress)
{
    in_addr parsed{};
    // A NUL inside would end the text early for inet_pton.
    if (bindAddress.find('\0') != std::string::npos || ::inet_pton(AF_INET, bindAddress.c_str(), &parsed) != 1
        || parsed.s_addr == INADDR_ANY)
        return std::nullopt;
    return parsed;
}
