// A number as decimal text, written by hand: the printf family would set up
// the C library's heap, which costs a one-shot tool its exit time.
//
//   put_decimal(at, value)   the digits of `value` from `at` on (at most
//                            20); returns the end
#pragma once

#include <array>
#include <cstddef>

[[gnu::noinline]] inline char* put_decimal(char* at, unsigned long long value)
{
    std::array<char, 20> digits{};
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count != 0) {
        *at++ = digits[--count];
    }
    return at;
}
