#pragma once

// Marks a result that is ignored on purpose (a relayed byte that could not
// be written has nowhere better to go), without switching a warning off.
template <typename T>
constexpr void ignore_result(const T& /*result*/) noexcept
{
}
