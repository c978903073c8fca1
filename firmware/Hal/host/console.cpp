// The host build's printf: formats into a bounded buffer, then hands each character to
// the firmware's own fputc, so the console the simulator shows is what left the virtual
// USART1 and never the PC's stdout.
#include <cstdarg>
#include <cstddef>
#include <cstdio>

namespace {

// Longest line the firmware prints is a 255-byte payload hex dump (3 characters per
// byte) plus its header; longer output is cut at this size.
constexpr std::size_t kPrintBufferSize = 1024;

}  // namespace

// The build renames printf and fputc to these for every firmware translation unit.
int lp_fw_printf(const char* format, ...) {
    char buffer[kPrintBufferSize];
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (length < 0) {
        return length;
    }
    const std::size_t stored = static_cast<std::size_t>(length) < sizeof buffer
                                   ? static_cast<std::size_t>(length)
                                   : sizeof buffer - 1;
    for (std::size_t i = 0; i < stored; ++i) {
        fputc(static_cast<unsigned char>(buffer[i]), stdout);
    }
    return static_cast<int>(stored);
}
