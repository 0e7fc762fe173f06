/*
 * Holds the version text as one compile-time constant for its includers.
 */
#pragma once

#include <string_view>

namespace orvek {

inline constexpr std::string_view kVersion = "1.0.0";

} // namespace orvek
