#include "BindAddress.h"

#include <arpa/inet.h>

#include "JoinInterface.h"

BindAddress BindAddress::Parse(std::string text)
{
    BindAddress bind;
    // A NUL inside would end the text early for inet_pton, which would
    // take "0.0.0.0\0anything".
    bind.valid = text.find('\0') == std::string::npos && ::inet_pton(AF_INET, text.c_str(), &bind.address) == 1;
    bind.choosing = InterfaceChoosingAddress(text);
    bind.interface.s_addr = ::inet_addr(text.c_str());
    bind.text = std::move(text);
    return bind;
}
