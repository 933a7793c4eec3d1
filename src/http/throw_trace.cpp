// Call traces taken where exceptions are thrown: the C++ runtime's throw entry is interposed, and
// each thread keeps the raw frame addresses of its last few throws.
//
// Every throw pays for a walk of its stack (a few microseconds), never for resolving names: this
// service throws only on faults, its I/O reports errors as codes. Defining __cxa_throw in the
// executable puts it ahead of the runtime's (and of AddressSanitizer's interceptor, which the
// forwarding then reaches as "the next one"), for throws from our code and from the runtime alike.
#include "http/throw_trace.h"

#include <dlfcn.h>

#include <array>
#include <boost/stacktrace/safe_dump_to.hpp>
#include <cstddef>
#include <cstdlib>
#include <typeinfo>

namespace http {
namespace {

// Deep enough for a stage's own frames plus the coroutine machinery under them.
constexpr std::size_t kMaxFrames = 48;
// A fault's record survives this many throws made while it unwinds (destructors, nested handlers).
constexpr std::size_t kRemembered = 8;

using FramePtr = boost::stacktrace::frame::native_frame_ptr_t;

struct Thrown {
  const void* object = nullptr;
  const std::type_info* type = nullptr;
  std::size_t frames = 0;  // entries used in at, the terminating null included
  std::array<FramePtr, kMaxFrames + 1> at{};
};

// Constant-initialised, so reaching it costs no per-thread set-up.
thread_local std::array<Thrown, kRemembered> recent;
thread_local std::size_t nextSlot = 0;

// Not inlined, so that the number of frames to skip is fixed.
[[gnu::noinline]] void remember(const void* object, const std::type_info* type) noexcept {
  Thrown& slot = recent[nextSlot];
  nextSlot = (nextSlot + 1) % kRemembered;
  slot.object = object;
  slot.type = type;
  // Skips this function and the throw entry, so that the first frame is the one that threw.
  slot.frames = boost::stacktrace::safe_dump_to(2, slot.at.data(), sizeof slot.at);
}

using ThrowEntry = void (*)(void*, std::type_info*, void (*)(void*));

ThrowEntry nextThrowEntry() {
  static const ThrowEntry next = reinterpret_cast<ThrowEntry>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  if (!next) std::abort();  // no runtime to throw with: nothing sensible is left to do
  return next;
}

}  // namespace

std::optional<boost::stacktrace::stacktrace> ThrowTrace(const std::exception& e) {
  const void* object = dynamic_cast<const void*>(&e);
  const std::type_info& type = typeid(e);
  // Newest first: an address freed and reused by a later exception names the later one.
  for (std::size_t i = 1; i <= kRemembered; ++i) {
    const Thrown& t = recent[(nextSlot + kRemembered - i) % kRemembered];
    if (t.object == object && t.type && *t.type == type && t.frames > 0) {
      return boost::stacktrace::stacktrace::from_dump(t.at.data(), t.frames * sizeof(FramePtr));
    }
  }
  return std::nullopt;
}

}  // namespace http

namespace __cxxabiv1 {

extern "C" [[noreturn]] void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  http::remember(object, type);
  http::nextThrowEntry()(object, type, destroy);
  __builtin_unreachable();
}

}  // namespace __cxxabiv1
