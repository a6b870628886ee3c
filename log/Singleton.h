#pragma once

// Owns the one instance of T. Neither call takes a lock: the program creates
// and destroys the instance on its user-interface thread only.
template <class T>
class CSingleton {
public:
    static T *Instance()
    {
        if (instance == nullptr)
            instance = new T();
        return instance;
    }

    // Whether an instance exists, without creating one.
    static bool HasInstance() { return instance != nullptr; }

    static void Destroy()
    {
        delete instance;
        instance = nullptr;
    }

    virtual ~CSingleton() = default;

protected:
    CSingleton() = default;

private:
    static inline T *instance = nullptr;
};
