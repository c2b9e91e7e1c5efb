// Floats as debug text shows them: the shortest digits that read back as the same float,
// always with a fractional part or an exponent ("0.0", "46.5", "-3.0", "1e30", "1.5e-7"),
// and "NaN", "inf", "-inf". Values from 1e-4 up to 1e16 (and zero) are written in decimal,
// others with an exponent.
#pragma once

#include <string>

namespace vossik_core::float_text {

[[nodiscard]] std::string debug(float v);

// The same digits as messages show them: never an exponent and no fractional part when
// none is needed ("1", "0.5", "-0", "0.00001", "100000000000000000000"), and "NaN", "inf",
// "-inf".
[[nodiscard]] std::string display(float v);
// The same for a 64-bit float: the shortest digits that read back as the same double.
[[nodiscard]] std::string display(double v);

}  // namespace vossik_core::float_text
