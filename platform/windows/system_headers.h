// The system's headers, in the one order in which they agree with each other.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

#include <winsock2.h>
// After winsock2.h.
#include <ws2tcpip.h>
// After ws2tcpip.h.
#include <windows.h>
