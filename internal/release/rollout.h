#pragma once
// Phased rollout: a release can be offered to a share of the installations
// first. Each installation keeps a number from 0 to 99, drawn once at random
// and never sent anywhere; a release offered to `percent` reaches the
// installations whose number is below it, so 0 halts it and 100 reaches all.

#include <cstdint>
#include <string_view>

namespace volmar::release {

// The share of a release without a `rollout`: every installation.
inline constexpr std::uint32_t kRolloutEveryone = 100;
inline constexpr std::uint32_t kRolloutNumbers = 100;  // numbers 0 to 99

// Whether a release offered to `percent` of the installations reaches the one
// with `number`. A check that the user interface asked for (the game server
// refused this client's version) takes the release whatever its share: the
// player cannot play without it.
bool RolloutReaches(std::uint32_t percent, std::uint32_t number, bool checkNow);

// The number as the file holds it: one or two decimal digits, nothing else.
bool ParseRolloutNumber(std::string_view text, std::uint32_t& number);

}  // namespace volmar::release
