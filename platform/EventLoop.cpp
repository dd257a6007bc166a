/*
 * Uses the given backend, or makes the poll-based one when handed null.
 */
#include "platform/EventLoop.h"

namespace castavel {

TEventLoop::TEventLoop() : TEventLoop(nullptr) {}

TEventLoop::TEventLoop(std::unique_ptr<TEventLoopBackend> backend)
    : backend_(backend ? std::move(backend) : MakePollLoopBackend()) {}

TEventLoop::~TEventLoop() = default;

}  // namespace castavel
