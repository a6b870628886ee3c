#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include <poll.h>

#include "ObserveClient.h"
#include "TempDir.h"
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

// A copy of the helper in `folder`, which every user may enter, so that a
// test can run it as another user whatever the build tree's folders allow.
inline std::string CopyHelperForOtherUsers(const TempDir &folder, const std::string &helper)
{
    namespace fs = std::filesystem;
    fs::permissions(folder.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                                     | fs::perms::others_read | fs::perms::others_exec);
    const std::string copy = folder.File("velmora-observe");
    fs::copy_file(helper, copy);
    return copy;
}
