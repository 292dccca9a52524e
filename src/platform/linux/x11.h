#pragma once
// Xlib and its extensions for the Linux backends. Xlib defines `Status` as a macro, which
// would rewrite nim::Status; every X11 header is included here first and the macro is then
// dropped (X calls that give a Status give an int).

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#ifdef Status
#undef Status
#endif
