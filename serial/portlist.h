#pragma once
// The process-wide port list behind DispatcherByHandle (serial/dispatcher.h): every open
// dispatcher under a handle of 1..65535. Safe from any thread.

#include <cstdint>

#include "serial/dispatcher.h"

// A free handle for the dispatcher, or 0 when all 65535 are taken. Handles go round rather
// than being reused at once, so a stale context from a closed port does not find the next.
std::uint16_t RegisterPort(TScBaseDispatcher* dispatcher);
void UnregisterPort(std::uint16_t handle);
