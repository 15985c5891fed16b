// The shortest texts of a double that read back as the same double. {fmt}
// finds the digits (the C++ library's own writer of them is missing from the
// macOS versions the programs still run on); this file only lays them out in
// the two forms the output needs.
#pragma once

#include <string>

namespace voxtrail {

// Plain decimal notation, never an exponent: the fewest fraction digits that
// read back as the value ("0.1", "-2.5e-8" as "-0.000000025"). An integral
// value is written in full without a fraction ("1e21" as
// "1000000000000000000000"). A value that is not finite gives "nan", "inf" or
// "-inf".
std::string shortestDecimal(double value);

// The shorter of the plain decimal and the exponent form with the fewest
// significant digits ("1e+300", "100000" as "1e+05", "0.5"); the plain one
// when both are as long.
std::string shortestNumber(double value);

}  // namespace voxtrail
