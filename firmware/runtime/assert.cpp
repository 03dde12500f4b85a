#include <stdarg.h>
#include <stdio.h>

#include "runtime/hw.h"
#include "runtime/services.h"

jmp_buf error_stat;
volatile int error_stat_armed;

void fw_assert_fail(const char *kind, const char *file, const char *func, int line,
                    const char *cond, const char *fmt, ...) {
  printf("%s %s: %s: %d: %s\n", kind, file, func, line, cond);
  if (fmt) {
    char info[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(info, sizeof info, fmt, ap);
    va_end(ap);
    printf("ASSERT info: %s\n", info);
  } else {
    puts("ASSERT info: none.");
  }
  fw_log(0, "%s assert\n", func);
  if (!error_stat_armed) {
    // Outside a message there is nowhere to recover to: stop rather than jump
    // through a stale buffer.
    puts("zvfw: assertion outside a message, core halted");
    hw_halt();
  }
  longjmp(error_stat, 1);
}

#if defined(__ARM_EABI__)
// The core has no divide instruction: the C library's division helpers call
// these on a zero divisor, and their defaults return 0 and let the caller go
// on with it. Every divisor the firmware takes from a record, a message or a
// shape is bounded before use; one that was not is refused here as an
// assertion (answered 1009), as the host build's division would trap.
extern "C" int __aeabi_idiv0(int) { ASSERT(0, "integer division by zero"); __builtin_unreachable(); }
extern "C" long long __aeabi_ldiv0(long long) { ASSERT(0, "64-bit integer division by zero"); __builtin_unreachable(); }
#endif
