#pragma once

#include <chrono>

#include <poll.h>

#include "ObserveClient.h"
#include "WaitFor.h"

// Reads the helper's reports until `done` holds or 30 s have passed; whether it held.
template <class Done>
bool ReadUntil(CObserveClient &client, Done done)
{
    return WaitFor([&] {
        if (client.Descriptor() >= 0) {
            pollfd ready{client.Descriptor(), POLLIN, 0};
            ::poll(&ready, 1, 50);
        }
        client.ReadReports();
        return done();
    }, std::chrono::seconds(30));
}
