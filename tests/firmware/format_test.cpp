// The firmware's printf formatting, judged by the host C library's vsnprintf for every
// conversion it claims to understand, and on its own for what it leaves as written.
#include "format.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

// Runs a printf-style formatter and the host's vsnprintf on the same format and arguments, through
// twin wrappers that return the text and the reported count, and requires both to agree. Where the
// C library is no usable reference, for unsupported conversions and null strings, the expected
// text is written out by hand.
struct Formatted {
    std::string text;
    int count;
};

// The count is the formatter's own return value, not the length of the collected text, so a
// miscount shows even when the text is right.
__attribute__((format(printf, 1, 2))) Formatted ours(const char* format, ...) {
    Formatted out{};
    va_list args;
    va_start(args, format);
    out.count = format::vformat([&](char c) { out.text += c; }, format, args);
    va_end(args);
    return out;
}

__attribute__((format(printf, 1, 2))) Formatted theirs(const char* format, ...) {
    // Test lines must stay under 256 characters: vsnprintf cuts the text to fit but still returns
    // the full length.
    char buffer[256];
    va_list args;
    va_start(args, format);
    const int count = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return {buffer, count};
}

template <typename... Args>
void expect_like_c_library(const char* format, Args... args) {
    // Failures are reported at the shared checks below, so the trace tells which format was at
    // fault.
    SCOPED_TRACE(std::string("format \"") + format + "\"");
    const Formatted expected = theirs(format, args...);
    const Formatted got = ours(format, args...);
    EXPECT_EQ(got.text, expected.text);
    EXPECT_EQ(got.count, expected.count);
}

TEST(Format, TheConsoleLinesComeOutAsTheCLibraryWritesThem) {
    expect_like_c_library("system start.\r\n");
    expect_like_c_library("RxDone,size=%d,rssi=%d,snr=%d,data=\r\n", 255, -137, -20);
    expect_like_c_library(
        "chip version = 0x%02X\r\ntest_reg = 0x%02X\r\nspi read/write test %s\r\n", 0x12, 0x00,
        "success");
    expect_like_c_library("radio config error: %s %d\r\n", "bandwidth", 7);
    expect_like_c_library("case %d.%d: %d bytes at %d b/s, %s length, from %s%s\r\n", 3, 1, 200,
                          300000, "variable", "", "the peer");
    for (const int byte : {0x00, 0x05, 0x0A, 0x7F, 0xFF}) {
        expect_like_c_library("[%02X] ", byte);
    }
}

TEST(Format, IntegersAtTheirLimits) {
    // INT_MIN has no positive int counterpart, so its digits cannot come from simply negating an
    // int.
    expect_like_c_library("%d %d %d %d %i", 0, -1, INT_MIN, INT_MAX, -42);
    expect_like_c_library("%u %u", 0u, UINT_MAX);
    expect_like_c_library("%x %X %x %X", 0u, 0xDEADBEEFu, 0xabcdefu, UINT_MAX);
    expect_like_c_library("%X", -1);        // the bits of a negative int, as unsigned
    expect_like_c_library("%02X", 0x1ABu);  // wider than the field: nothing cut
    expect_like_c_library("%ld %ld %lu %lx %lX", LONG_MIN, LONG_MAX, ULONG_MAX, 0x1234abcdUL,
                          ULONG_MAX);
}

TEST(Format, FieldWidthPaddingAndJustification) {
    // The sign counts towards the width and goes before the zeros: -42 in %05d gives -0042. A
    // minus flag overrides the zero flag, so %-05d pads 42 with spaces on the right.
    expect_like_c_library("[%5d] [%5d] [%05d] [%05d] [%-5d] [%-05d]", 42, -42, 42, -42, -42, 42);
    // INT_MIN takes 11 characters, so a width of 12 adds just one space or, after the sign, one
    // zero.
    expect_like_c_library("[%1d] [%0d] [%12d] [%012d]", 12345, 7, INT_MIN, INT_MIN);
    expect_like_c_library("[%8X] [%08x] [%-8X]", 0xBEEFu, 0xbeefu, 0xBEEFu);
    expect_like_c_library("[%10u] [%-10u]", 4000000000u, 7u);
    expect_like_c_library("[%6s] [%-6s] [%2s] [%s]", "abc", "abc", "longer", "");
    expect_like_c_library("[%c] [%3c] [%-3c]", 'A', 'b', 'c');
    expect_like_c_library("100%% [%%] %d%%", 50);
}

TEST(Format, WhatItDoesNotUnderstandIsPrintedAsWrittenAndTakesNoArgument) {
    // Formats held in variables, as a line built at run time would be: the compiler's
    // format check sees literals only.
    struct Case {
        const char* format;
        const char* expected;
    };
    // The single argument 7 must still be there for the plain %d: had %lld consumed it, the text
    // after the bar would not be 7. The last two rows end in an unfinished conversion, which is
    // also printed as it stands.
    const Case cases[] = {
        {"%+d|%d", "%+d|7"},     {"% d|%d", "% d|7"},   {"%#x|%d", "%#x|7"}, {"%.3d|%d", "%.3d|7"},
        {"%5.2f|%d", "%5.2f|7"}, {"%lld|%d", "%lld|7"}, {"%hd|%d", "%hd|7"}, {"%zu|%d", "%zu|7"},
        {"%p|%d", "%p|7"},       {"%o|%d", "%o|7"},     {"%5%|%d", "%5%|7"}, {"%d|50%", "7|50%"},
        {"%d|%-", "7|%-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        const Formatted got = ours(c.format, 7);
        EXPECT_EQ(got.text, c.expected);
        EXPECT_EQ(got.count, static_cast<int>(got.text.size()));
    }
}

TEST(Format, ANullStringPrintsAsTheCLibrariesPrintIt) {
    // Volatile hides the null from the compiler, which could otherwise warn about a null %s
    // argument. "(null)" has six characters, so %8s puts two spaces before it.
    const char* volatile none = nullptr;
    EXPECT_EQ(ours("[%s] [%8s]", none, none).text, "[(null)] [  (null)]");
}

}  // namespace
