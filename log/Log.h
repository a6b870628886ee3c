#pragma once

#include <cstdint>
#include <string>

#include "LogCallback.h"
#include "Singleton.h"

// Process-wide logger. It adds nothing to a message: what the caller formats
// is exactly what reaches the log file and the receiver.
class CLog : public CSingleton<CLog> {
public:
    // Longest text one call produces; longer messages are cut.
    static constexpr int MaxTextLength = 2046;

    ~CLog() override = default;

    void Log(const char *format, ...) __attribute__((format(printf, 2, 3)));

    // Closes any open log file, then opens `name` for appending. An empty
    // name means no file. Returns 0 when a log file is open afterwards.
    int SetLogToFile(std::string name);

    LogCallback callbackLog;
    std::string fileName;
    bool flush = false;
    uint32_t maxFileSize = 0; // bytes; 0 means no limit

private:
    friend class CSingleton<CLog>;
    CLog() = default;
};
