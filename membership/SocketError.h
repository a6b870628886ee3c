#pragma once

#include <stdexcept>
#include <string>

// Every error of the socket layer. The derived kinds stay apart because the
// join handles one of them itself and leaves the others to its caller.
class ESocketLayerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The system refused a call; the text carries its error number and description.
class ESocketError : public ESocketLayerError {
public:
    explicit ESocketError(int error, const std::string &detail = {});
    int ErrorCode() const { return error; }

private:
    int error;
};

// A local address text that is not a dotted-quad IPv4 address.
class EInvalidIPAddress : public ESocketLayerError {
public:
    explicit EInvalidIPAddress(const std::string &address);
};

class EAddressInUse : public ESocketLayerError {
public:
    EAddressInUse();
};

class ECannotAllocateSocket : public ESocketLayerError {
public:
    explicit ECannotAllocateSocket(int error);
    int ErrorCode() const { return error; }

private:
    int error;
};
