// The firmware's printf formatting: the conversions its console lines use, in a few
// hundred bytes of code instead of the C library's general formatter (which alone would
// take an eighth of the image).
//
// Understood: the flags '-' (left-justify) and '0' (pad numbers with zeros), a field
// width, the length modifier 'l', and the conversions d, i, u, x, X, c, s and %%.
// Anything else (a precision, the flags '+', ' ', '#', other lengths or conversions) is
// printed as written and takes no argument, so a line that asks for more than this shows
// it on the console instead of misreading its arguments. printf's format checking still
// checks every call's arguments against its format.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace format {

// Decimal digits of the widest unsigned long, rounded up; hexadecimal needs fewer.
inline constexpr std::size_t kMaxDigits = sizeof(unsigned long) * 3;

// Writes `value` in `base` (10 or 16) right-aligned ending at `end`; returns where the
// digits start.
inline char* digits(unsigned long value, unsigned base, bool upper, char* end) {
    const char* const numerals = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char* p = end;
    do {
        *--p = numerals[value % base];
        value /= base;
    } while (value != 0);
    return p;
}

// Formats `format` with `args` as printf does (for what this understands), handing each
// character to `put`. Returns the number of characters produced.
template <typename Put>
int vformat(Put put, const char* format, va_list args) {
    int count = 0;
    auto emit = [&](char c, std::size_t times) {
        for (; times != 0; --times) {
            put(c);
            ++count;
        }
    };
    while (const char c = *format++) {
        if (c != '%') {
            emit(c, 1);
            continue;
        }
        const char* const percent = format - 1;
        bool left = false;
        bool zero = false;
        for (;; ++format) {
            if (*format == '-') {
                left = true;
            } else if (*format == '0') {
                zero = true;
            } else {
                break;
            }
        }
        std::size_t width = 0;
        while (*format >= '0' && *format <= '9') {
            width = width * 10 + static_cast<std::size_t>(*format++ - '0');
        }
        const bool is_long = *format == 'l';
        format += is_long;
        const char conversion = *format;
        if (conversion != '\0') {
            ++format;
        }

        char buffer[kMaxDigits];
        char* const end = buffer + sizeof buffer;
        const char* text = end;
        bool negative = false;
        bool number = true;
        switch (conversion) {
            case 'd':
            case 'i': {
                const long value = is_long ? va_arg(args, long) : va_arg(args, int);
                negative = value < 0;
                // Negated as unsigned: the most negative value has no positive twin.
                const unsigned long magnitude = negative ? 0UL - static_cast<unsigned long>(value)
                                                         : static_cast<unsigned long>(value);
                text = digits(magnitude, 10, false, end);
                break;
            }
            case 'u':
            case 'x':
            case 'X': {
                const unsigned long value =
                    is_long ? va_arg(args, unsigned long) : va_arg(args, unsigned);
                text = digits(value, conversion == 'u' ? 10 : 16, conversion == 'X', end);
                break;
            }
            case 'c':
                buffer[0] = static_cast<char>(va_arg(args, int));
                text = buffer;
                number = false;
                break;
            case 's': {
                const char* const s = va_arg(args, const char*);
                text = s != nullptr ? s : "(null)";
                number = false;
                break;
            }
            case '%':
                if (format - percent == 2) {
                    text = "%";
                    number = false;
                    break;
                }
                [[fallthrough]];
            default:
                // Not understood: printed as written, nothing consumed.
                for (const char* p = percent; p != format; ++p) {
                    emit(*p, 1);
                }
                continue;
        }
        std::size_t length = 0;
        if (conversion == 'c') {
            length = 1;
        } else if (number) {
            length = static_cast<std::size_t>(end - text);
        } else {
            while (text[length] != '\0') {
                ++length;
            }
        }
        const std::size_t used = length + negative;
        const std::size_t pad = width > used ? width - used : 0;
        if (!left && !(zero && number)) {
            emit(' ', pad);
        }
        emit('-', negative);
        if (!left && zero && number) {
            emit('0', pad);
        }
        for (std::size_t i = 0; i != length; ++i) {
            emit(text[i], 1);
        }
        if (left) {
            emit(' ', pad);
        }
    }
    return count;
}

}  // namespace format
