// Decimal text of numbers for the VCF writers: the same text as printf's
// "%d" and "%.Nf", without the cost of parsing a format per value.
#pragma once
#include <cstdint>

// Room for any text formatFixed writes: the 309 digits of the largest
// double, sign, point and 9 decimals.
static constexpr int kNumberTextRoom = 320;

// "%lld": writes the digits at out, returns the end (no NUL).
char* formatInteger(char* out, int64_t value);

// "%.<decimals>f" for decimals 0 to 9: the exact binary value rounded half
// to even, as glibc's printf does in the default rounding mode; "-0.00" for
// negative values that round to zero; inf, nan and huge values as printf
// writes them. Returns the end (no NUL); needs kNumberTextRoom bytes at out.
char* formatFixed(char* out, double value, int decimals);
