// The target's standard output stream, for the C library's own output functions (puts,
// putchar): each character goes to the firmware's fputc, and through it to USART1, as
// printf's do (main.cpp).
#include <cstdio>

namespace {

int console_put(char c, FILE* stream) {
    return fputc(static_cast<unsigned char>(c), stream);
}

FILE console_stream = FDEV_SETUP_STREAM(console_put, nullptr, nullptr, _FDEV_SETUP_WRITE);

}  // namespace

FILE* const stdin = nullptr;  // the console is output only
FILE* const stdout = &console_stream;
FILE* const stderr = &console_stream;
