// Throughput of CLog::Log with a receiver attached and a log file open,
// against the least a logger of this kind must do (with and without the time
// prefix and line break that ours writes), and against spdlog's
// single-threaded file sink with a message-only pattern.
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "BenchUtil.h"
#include "Log.h"
#include "Settings.h"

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

// The same with the line form ours writes: the local time in front (made
// once per second), the line break at the end.
class BareLineLogger {
public:
    explicit BareLineLogger(FILE *file) : file(file) {}
    void Log(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        char buffer[2068];
        const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        if (now != second) {
            std::tm local{};
            localtime_r(&now, &local);
            std::strftime(prefix, sizeof prefix, "%Y-%m-%d %H:%M:%S ", &local);
            second = now;
        }
        std::memcpy(buffer, prefix, 20);
        va_list args;
        va_start(args, format);
        int n = std::vsnprintf(buffer + 20, 2047, format, args);
        va_end(args);
        n = n < 0 ? 0 : n > 2046 ? 2046 : n;
        buffer[20 + n] = '\n';
        std::fwrite(buffer, 1, static_cast<size_t>(n) + 21, file);
    }

private:
    std::recursive_mutex mutex;
    FILE *file;
    std::time_t second = -1;
    char prefix[21] = {};
};

template <class F>
double Seconds(int threads, F logOne)
{
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = t; i < Messages; i += threads)
                logOne(i);
        });
    for (auto &worker : workers)
        worker.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Messages per second of each contender, median of 7 runs. The runs take
// turns, so that a slow moment of the machine falls on both alike.
template <class... F>
std::vector<double> Rates(int threads, F... contenders)
{
    std::vector<std::vector<double>> times(sizeof...(F));
    for (int run = 0; run < 7; ++run) {
        size_t k = 0;
        ((times[k++].push_back(Seconds(threads, contenders))), ...);
    }
    std::vector<double> rates;
    for (auto &t : times)
        rates.push_back(Messages / Median(t));
    return rates;
}

} // namespace

int main()
{
    const auto dir = std::filesystem::temp_directory_path() / ("velmora-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);

    Counter counter;
    CLog *log = CSingleton<CLog>::Instance();
    log->callbackLog.Bind<&Counter::OnLog>(&counter);
    log->SetLogToFile((dir / "ours.log").string());

    FILE *bareFile = std::fopen((dir / "bare.log").string().c_str(), "at+");
    BareLogger bare(bareFile);
    FILE *bareLineFile = std::fopen((dir / "bare-line.log").string().c_str(), "at+");
    BareLineLogger bareLine(bareLineFile);

    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_st>((dir / "spdlog.log").string(), true);
    spdlog::logger peer("peer", sink);
    peer.set_pattern("%v");

    std::printf("CLog::Log throughput, %d messages of about 40 bytes, median of 7 runs\n", Messages);
    const auto ours = [&](int i) { log->Log("group 239.1.%d.%d joined on socket %d|", i % 256, i % 7, i); };
    const auto base = [&](int i) { bare.Log("group 239.1.%d.%d joined on socket %d|", i % 256, i % 7, i); };
    const auto line = [&](int i) { bareLine.Log("group 239.1.%d.%d joined on socket %d|", i % 256, i % 7, i); };
    const auto spd = [&](int i) { peer.info("group 239.1.{}.{} joined on socket {}|", i % 256, i % 7, i); };

    const auto one = Rates(1, ours, base, line, spd);
    std::printf("  1 thread : ours %.2f M/s, baseline %.2f M/s, ratio %.3f (target >= 0.9)\n", one[0] / 1e6,
                one[1] / 1e6, one[0] / one[1]);
    std::printf("  1 thread : baseline with time prefix and line break %.2f M/s, ratio %.3f\n", one[2] / 1e6,
                one[0] / one[2]);
    std::printf("  1 thread : spdlog basic_file_sink_st %.2f M/s, ours/spdlog %.3f\n", one[3] / 1e6, one[0] / one[3]);
    const auto four = Rates(4, ours, base, line);
    std::printf("  4 threads: ours %.2f M/s, baseline %.2f M/s, ratio %.3f; with time prefix %.2f M/s, ratio %.3f\n",
                four[0] / 1e6, four[1] / 1e6, four[0] / four[1], four[2] / 1e6, four[0] / four[2]);

    // The setting users run: the default size limit, so that the count that
    // decides a rotation is part of every line (and the file does rotate).
    log->SetFileOptions(false, Settings::DefaultMaxFileSize);
    const auto limited = Rates(1, ours, base);
    std::printf("  1 thread, default %d byte file limit: ours %.2f M/s, baseline %.2f M/s, ratio %.3f\n",
                Settings::DefaultMaxFileSize, limited[0] / 1e6, limited[1] / 1e6, limited[0] / limited[1]);

    log->SetLogToFile("");
    CSingleton<CLog>::Destroy();
    std::fclose(bareFile);
    std::fclose(bareLineFile);
    std::filesystem::remove_all(dir);
    return 0;
}
