// Feeds arbitrary bytes to the settings loader. A load that succeeds must
// write a document that loads back to the same record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "Settings.h"

namespace {

std::string TempName(const char *suffix)
{
    return "/tmp/velmora-fuzz-" + std::to_string(::getpid()) + suffix;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string input = TempName(".in.json");
    static const std::string output = TempName(".out.json");
    constexpr ScreenSize screen{1920, 1080};

    if (FILE *file = std::fopen(input.c_str(), "wb")) {
        std::fwrite(data, 1, size, file);
        std::fclose(file);
    }
    Settings loaded;
    if (loaded.Read(input, screen) != 0)
        return 0;
    if (loaded.Write(output) != 0)
        std::abort();
    Settings again;
    if (again.Read(output, screen) != 0 || again.ToJsonText() != loaded.ToJsonText())
        std::abort();
    return 0;
}
