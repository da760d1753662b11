#pragma once
// Runs numbered jobs on two threads at once, the caller's among them, and
// reports as if they had run one after the other in the order of their
// numbers: the error of the lowest-numbered job that failed.
//
// Each thread (a lane) has its own Pipeline, so a job that inflates one
// entry also overlaps its own hashing and writing; two lanes keep both cores
// busy even when the inflating alone would fill one of them. Jobs must not
// depend on each other; the caller makes sure of that.

#include <cstddef>
#include <functional>
#include <span>

#include "internal/errors/error.h"
#include "internal/payload/pipeline.h"

namespace volmar::payload {

// Does job `number` with the lane's pipeline.
using Job = std::function<Error(std::size_t number, Pipeline& pipeline)>;

// A job that stands for several numbers, its own and some above it (every
// file made from one base file, say), none of them another job's: it keeps
// `at` at the number whose part it is doing (its own when it starts), and a
// failure, returned or thrown, counts as that number's.
using SpanningJob = std::function<Error(std::size_t number, Pipeline& pipeline, std::size_t& at)>;

// Runs every job in `order` (each number once), taking them in that order as
// lanes come free. A job numbered above one that has already failed is
// skipped, since its outcome can no longer be reported. When no second
// thread can be started, everything runs on the caller's thread. A job that
// throws has failed as if it returned an error: when it is the
// lowest-numbered failure, its exception is thrown again here, once both
// lanes are idle.
Error RunInLanes(std::span<const std::size_t> order, const Job& job);
Error RunInLanes(std::span<const std::size_t> order, const SpanningJob& job);

}  // namespace volmar::payload
