/*
 * Builds the message texts of the socket layer's exceptions; a type made from an error number also
 * keeps it for ErrorCode.
 */
#include "SocketError.h"

#include <cstring>

#include "PrintableText.h"

namespace {

std::string SystemErrorText(int error, const std::string &detail)
{
    // On Linux error 13 gives "Socket Error # 13", then "Permission denied." on a second line,
    // followed by the detail if there is one.
    std::string text = "Socket Error # " + std::to_string(error) + "\n" + std::strerror(error) + ".";
    if (!detail.empty())
        text += " " + detail;
    return text;
}

} // namespace

ESocketError::ESocketError(int error, const std::string &detail)
    : ESocketLayerError(SystemErrorText(error, detail)), error(error)
{
}

EInvalidIPAddress::EInvalidIPAddress(const std::string &address)
    : ESocketLayerError(PrintableText(address) + " is not a valid IP address.")
{
}

EAddressInUse::EAddressInUse()
    : ESocketLayerError("Could not bind socket. Address and port are already in use.")
{
}

ECannotAllocateSocket::ECannotAllocateSocket(int error)
    : ESocketLayerError("Cannot allocate socket."), error(error)
{
}
