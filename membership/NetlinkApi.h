#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The system calls behind the network watcher and the reader of the
// kernel's membership tables, beside the socket layer's own, so that tests
// can feed recorded routing messages. Each call returns 0 or the system's
// error number.
class CNetlinkApi {
public:
    struct InterfaceAddress {
        std::string device;
        std::string address; // IPv4, dotted quad
        unsigned index = 0;  // the interface's index; 0 when not known
    };

    virtual ~CNetlinkApi() = default;

    // A non-blocking routing socket subscribed to `groups` (RTMGRP_* bits).
    virtual int Open(int &fd, unsigned groups) = 0;
    // A routing socket for requests and their answers, in the calling
    // thread's network namespace. Receive on it waits a bounded time for an
    // answer and then fails with EAGAIN.
    virtual int OpenRequest(int &fd) = 0;
    // Sends one request to the kernel.
    virtual int Send(int fd, const void *data, size_t size) = 0;
    // One message batch; EAGAIN when none is waiting.
    virtual int Receive(int fd, void *buffer, size_t size, size_t &received) = 0;
    virtual int Close(int fd) = 0;
    // The IPv4 addresses the host's interfaces have now.
    virtual std::vector<InterfaceAddress> IPv4Addresses() = 0;
    // The name of the interface with this index; empty when there is none.
    virtual std::string InterfaceName(unsigned index) = 0;

    // The real calls.
    static CNetlinkApi &System();
};
