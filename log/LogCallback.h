#pragma once

// The logger's receiver: one object and one of its member functions taking
// the formatted text. Keeping the object lets a receiver unregister only
// itself when it goes away. The call is one plain indirect call, since it
// sits on the logging path.
class LogCallback {
public:
    // callbackLog.Bind<&TfrmLog::OnLog>(frmLog);
    template <auto Method, class T>
    void Bind(T *object)
    {
        target = object;
        call = [](void *receiver, const char *text) { (static_cast<T *>(receiver)->*Method)(text); };
    }

    void Clear()
    {
        target = nullptr;
        call = nullptr;
    }

    bool Assigned() const { return call != nullptr; }
    const void *Object() const { return target; }

    void operator()(const char *text) const { call(target, text); }

private:
    void *target = nullptr;
    void (*call)(void *, const char *) = nullptr;
};
