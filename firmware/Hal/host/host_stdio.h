// Forced into every firmware translation unit of the host build (-include): the
// firmware's printf and fputc get names of their own, so they never replace the C
// library's in the simulator's process, and printf ends in the firmware's fputc.
//
// <cstdio> comes first on purpose: it #undefs printf and fputc, so renaming by -D
// would be undone by the first firmware file that includes it; once it is in, its
// include guard keeps later inclusions from undoing these.
#pragma once

#include <cstdio>

extern "C" {
int lp_fw_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int lp_fw_fputc(int ch, FILE* stream);
}

#define printf lp_fw_printf
#define fputc lp_fw_fputc
