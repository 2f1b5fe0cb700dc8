// The state machines of objects that keep their state as one enum per axis. Each axis has a
// transition function: the state it is in and a step give the next state, or nothing where the
// step is not allowed there; Transit applies one. An object's own check of its whole state
// (the invariants that tie its axes together) runs after each transition and states each
// invariant through Require. Both act in builds that check invariants (kCheckInvariants,
// process.h), where a broken one ends the process through Invariant; other builds keep the
// state on a step that is not allowed, and check nothing.
//
//   void Go(SendStep e) {
//     if (base::Transit(sending_, Next(sending_, e), "DeviceRequest request", e)) CheckState();
//   }
//   void CheckState() const {
//     if constexpr (!base::kCheckInvariants) return;
//     auto require = [this](bool holds, const char* what) {
//       base::Require(holds, what, "DeviceRequest", "request", sending_, "answer", receiving_);
//     };
//     require(sending_ != Sending::kShut || cut(), "only a cut body shuts the sending half");
//   }
//
// Thread safety: plain functions; the caller guards the state as it guards its object.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/process.h"

namespace base {

// Takes state to next and returns true. Where next is empty, the step is not allowed: the
// state stays, and a build that checks invariants ends with what (the object and its axis),
// the step and the state.
template <typename State, typename Step>
bool Transit(State& state, std::optional<State> next, [[maybe_unused]] std::string_view what,
             [[maybe_unused]] Step step) {
  if (next) {
    state = *next;
    return true;
  }
  if constexpr (kCheckInvariants) {
    Invariant(std::string(what) + ": step " + std::to_string(static_cast<int>(step)) +
              " in state " + std::to_string(static_cast<int>(state)));
  }
  return false;
}

namespace internal {

inline void AppendStates(std::string&) {}

template <typename State, typename... Rest>
void AppendStates(std::string& out, std::string_view axis, State state, const Rest&... rest) {
  if (out.back() != '(') out += ", ";
  out += std::string(axis) + " " + std::to_string(static_cast<int>(state));
  AppendStates(out, rest...);
}

}  // namespace internal

// In a build that checks invariants, holds false ends the process with the object, what broke
// and its states (axes: the name of each axis, then its state).
template <typename... Axes>
void Require([[maybe_unused]] bool holds, [[maybe_unused]] std::string_view what,
             [[maybe_unused]] std::string_view object, [[maybe_unused]] const Axes&... axes) {
  if constexpr (kCheckInvariants) {
    if (holds) return;
    std::string msg = std::string(object) + ": " + std::string(what) + " (";
    internal::AppendStates(msg, axes...);
    Invariant(msg + ")");
  }
}

}  // namespace base
