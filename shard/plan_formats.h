// The counts and plan files: the words of each, framed (shard/frame.h),
// and read back strictly.
#ifndef SHARD_PLAN_FORMATS_H_
#define SHARD_PLAN_FORMATS_H_

#include <string>

#include "shard/plan.h"

// A counts file, framed (shard/frame.h); its job is a fingerprint of its
// body (the parameters, the inputs with their identities and the counts).
std::string format_counts(const Counts& counts);
// Throws std::runtime_error naming `path` when `text` is no counts file,
// or one cut short or changed.
Counts parse_counts(const std::string& text, const std::string& path);

// A plan file, framed; its job is the fingerprint of its body.
std::string format_plan(const Plan& plan);
// Throws std::runtime_error naming `path` when `text` is no plan, or one
// cut short or changed.
Plan parse_plan(const std::string& text, const std::string& path);

#endif  // SHARD_PLAN_FORMATS_H_
