// Throughput of CLog::Log with a receiver attached and a log file open,
// against the least a logger of this kind must do, and against spdlog's
// single-threaded file sink with a message-only pattern.
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "BenchUtil.h"
#include "Log.h"

namespace {

constexpr int Messages = 400000;

// A receiver that does next to nothing, so that the figure is the logger's.
struct Counter {
    size_t calls = 0;
    void OnLog(const char *) { ++calls; }
};

// The baseline: a recursive mutex, vsnprintf into a stack buffer, one fwrite.
class BareLogger {
public:
    explicit BareLogger(FILE *file) : file(file) {}
    void Log(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        char buffer[2048];
        va_list args;
        va_start(args, format);
        int n = std::vsnprintf(buffer, 2047, format, args);
        va_end(args);
        n = n < 0 ? 0 : n > 2046 ? 2046 : n;
        std::fwrite(buffer, 1, static_cast<size_t>(n), file);
    }

private:
    std::recursive_mutex mutex;
    FILE *file;
};

template <class F>
double Rate(int threads, F logOne)
{
    const double seconds = MedianSeconds(7, [&] {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                for (int i = t; i < Messages; i += threads)
                    logOne(i);
            });
        for (auto &worker : workers)
            worker.join();
    });
    return Messages / seconds;
}

} // namespace

int main()
{
    const auto dir = std::filesystem::temp_directory_path() / ("velmora-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);

    Counter counter;
    CLog *log = CSingleton<CLog>::Instance();
    log->callbackLog.Bind(&counter, &Counter::OnLog);
    log->SetLogToFile((dir / "ours.log").string());

    FILE *bareFile = std::fopen((dir / "bare.log").string().c_str(), "at+");
    BareLogger bare(bareFile);

    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_st>((dir / "spdlog.log").string(), true);
    spdlog::logger peer("peer", sink);
    peer.set_pattern("%v");

    std::printf("CLog::Log throughput, %d messages of about 40 bytes, median of 7 runs\n", Messages);
    for (const int threads : {1, 4}) {
        const double ours = Rate(threads, [&](int i) { log->Log("group 239.1.%d.%d joined on socket %d|", i % 256, i % 7, i); });
        const double base = Rate(threads, [&](int i) { bare.Log("group 239.1.%d.%d joined on socket %d|", i % 256, i % 7, i); });
        std::printf("  %d thread%s: ours %.2f M/s, baseline %.2f M/s, ratio %.3f%s\n", threads,
                    threads == 1 ? " " : "s", ours / 1e6, base / 1e6, ours / base,
                    threads == 1 ? " (target >= 0.9)" : "");
        if (threads == 1) {
            const double spd = Rate(1, [&](int i) { peer.info("group 239.1.{}.{} joined on socket {}|", i % 256, i % 7, i); });
            std::printf("  1 thread : spdlog basic_file_sink_st %.2f M/s, ours/spdlog %.3f\n", spd / 1e6, ours / spd);
        }
    }

    log->SetLogToFile("");
    CSingleton<CLog>::Destroy();
    std::fclose(bareFile);
    std::filesystem::remove_all(dir);
    return 0;
}
