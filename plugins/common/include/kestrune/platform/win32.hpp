// The one way Windows sources take in the Windows API: without the min and max
// macros, which break std::min and std::max, and without the seldom used parts
// (sockets, cryptography, shell) that a source asks for by name after this one.
#pragma once

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif
