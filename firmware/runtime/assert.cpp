#include <stdarg.h>
#include <stdio.h>

#include "runtime/hw.h"
#include "runtime/services.h"

jmp_buf error_stat;
volatile int error_stat_armed;
volatile u32 fw_api_running;

const char *fw_field_name(const char *expr) {
  const char *name = expr;
  for (const char *p = expr; *p && *p != '[' && *p != '('; p++) {
    if (*p == '.') name = p + 1;
    if (*p == '-' && p[1] == '>') name = p + 2;
  }
  return name;
}

const fw_range_t *fw_first_out_of_range(std::initializer_list<fw_range_t> fields) {
  for (const fw_range_t &f : fields)
    if (f.value < f.lo || f.value > f.hi) return &f;
  return nullptr;
}

const char fw_range_info[] = "<range>";

// The info of a field outside its range.
static void range_text(char *text, size_t size, const fw_range_t *f) {
  if (!f)
    snprintf(text, size, "none of its fields outside its range");
  else if (f->lo == FW_ANY_LOW)
    snprintf(text, size, "%s = %lld, must be at most %lld", f->field, f->value, f->hi);
  else if (f->hi == FW_ANY_HIGH)
    snprintf(text, size, "%s = %lld, must be at least %lld", f->field, f->value, f->lo);
  else
    snprintf(text, size, "%s = %lld, must be %lld..%lld", f->field, f->value, f->lo, f->hi);
}

void fw_assert_fail(const char *kind, const char *file, const char *func, int line,
                    const char *cond, const char *fmt, ...) {
  printf("%s %s: %s: %d: %s\n", kind, file, func, line, cond);
  if (fmt) {
    // The one place an explained refusal names the request: "API <id>: "
    // first while a message is handled.
    char info[512];
    const u32 api = fw_api_running;
    const int at = api != 0 ? snprintf(info, sizeof info, "API %u: ", (unsigned)api) : 0;
    va_list ap;
    va_start(ap, fmt);
    if (fmt == fw_range_info)
      range_text(info + at, sizeof info - (size_t)at, va_arg(ap, const fw_range_t *));
    else
      vsnprintf(info + at, sizeof info - (size_t)at, fmt, ap);
    va_end(ap);
    printf("ASSERT info: %s\n", info);
  } else {
    puts("ASSERT info: none.");
  }
  // The message ends here: nothing after it runs under its id.
  fw_api_running = 0;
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
