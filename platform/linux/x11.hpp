#pragma once
// Xlib through GDK. Xlib defines `Status` as a macro, which would rename platform::Status in
// every file that includes it afterwards; X11's own functions keep working without it.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#undef Status
