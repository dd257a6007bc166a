// The event loop backend on GLib's default main context (the desktop's loop).
#pragma once

#include <memory>

#include "platform/EventLoop.h"

namespace castavel {

std::unique_ptr<TEventLoopBackend> MakeGlibLoopBackend();

}  // namespace castavel
