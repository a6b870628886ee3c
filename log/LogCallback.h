#pragma once

#include <functional>

// The logger's receiver: one object and one of its member functions taking
// the formatted text. Keeping the object lets a receiver unregister only
// itself when it goes away.
class LogCallback {
public:
    template <class T>
    void Bind(T *object, void (T::*method)(const char *))
    {
        target = object;
        call = [object, method](const char *text) { (object->*method)(text); };
    }

    void Clear()
    {
        target = nullptr;
        call = nullptr;
    }

    bool Assigned() const { return static_cast<bool>(call); }
    const void *Object() const { return target; }

    void operator()(const char *text) const { call(text); }

private:
    const void *target = nullptr;
    std::function<void(const char *)> call;
};
