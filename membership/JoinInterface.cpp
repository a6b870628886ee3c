#include "JoinInterface.h"

#include <arpa/inet.h>

std::optional<in_addr> InterfaceChoosingAddress(const std::string &bindAddress)
{
    in_addr parsed{};
    if (::inet_pton(AF_INET, bindAddress.c_str(), &parsed) != 1 || parsed.s_addr == INADDR_ANY)
        return std::nullopt;
    return parsed;
}
