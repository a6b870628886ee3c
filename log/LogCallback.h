#pragma once

#include <type_traits>

// How much a log line matters, as the syslog priorities number it.
enum class LogSeverity { Error = 3, Warning = 4, Info = 6 };

// The logger's receiver: one object and one of its member functions taking
// the formatted text. Keeping the object lets a receiver unregister only
// itself when it goes away. The call is one plain indirect call, since it
// sits on the logging path. A member function that also takes a
// LogSeverity receives the line's severity.
class LogCallback {
public:
    // callbackLog.Bind<&TfrmLog::OnLog>(frmLog);
    template <auto Method, class T>
    void Bind(T *object)
    {
        target = object;
        call = [](void *receiver, const char *text, LogSeverity severity) {
            if constexpr (std::is_invocable_v<decltype(Method), T *, const char *, LogSeverity>)
                (static_cast<T *>(receiver)->*Method)(text, severity);
            else
                (static_cast<T *>(receiver)->*Method)(text);
        };
    }

    void Clear()
    {
        target = nullptr;
        call = nullptr;
    }

    bool Assigned() const { return call != nullptr; }
    const void *Object() const { return target; }

    void operator()(const char *text, LogSeverity severity = LogSeverity::Info) const
    {
        call(target, text, severity);
    }

private:
    void *target = nullptr;
    void (*call)(void *, const char *, LogSeverity) = nullptr;
};
