// Call traces taken where exceptions are thrown: the fault guard shows where a fault began, not
// only where it was caught.
#pragma once

#include <boost/stacktrace/stacktrace.hpp>
#include <exception>
#include <optional>

namespace http {

// The trace of the latest throw, on this thread, of the exception e (matched by its complete
// object and dynamic type); nullopt when this thread did not throw it (made by
// std::make_exception_ptr, thrown on another thread) or has thrown too many others since.
// A rethrow (throw;, std::rethrow_exception) keeps the trace of the first throw.
std::optional<boost::stacktrace::stacktrace> ThrowTrace(const std::exception& e);

}  // namespace http
