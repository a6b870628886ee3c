/*
 * Forwards entering and leaving a lock to its underlying recursive mutex.
 */
#include "Mutex.h"

void Mutex::Enter()
{
    section.lock();
}

void Mutex::Leave()
{
    section.unlock();
}
