// Assertions: every failed precondition in the firmware is one of these two forms.
//
// A failed check prints "ASSERT <file>: <function>: <line>: <condition>", then
// "ASSERT info: " with the optional printf-style explanation (or "none."), logs
// "<function> assert" and jumps back to the dispatcher's recovery point
// (error_stat, value 1). Nothing after the failed check runs. While a message
// is handled, an explanation starts with the message's API id ("ASSERT info:
// API 177: N = 0, must be 1..65535").
#pragma once

#include <setjmp.h>

#include <initializer_list>

#include "runtime/types.h"

extern "C" {

// Recovery point of the message being handled (set by the dispatcher).
extern jmp_buf error_stat;
// Non-zero while error_stat holds a live recovery point.
extern volatile int error_stat_armed;
// The API id of the message whose handler runs (set by the dispatcher), 0
// outside a message. An explained refusal's info line starts "API <id>: ",
// so that every refusal a host reads names the request it refuses.
extern volatile u32 fw_api_running;

// The field an expression names, for a refusal's info line: the expression
// past a record's or pointer's name ("rec.input_n" and "api->mode" name
// "input_n" and "mode").
const char *fw_field_name(const char *expr);

// One field of a check of several at once, with its range [lo, hi]
// (FW_ANY_LOW or FW_ANY_HIGH for a side without a limit).
typedef struct {
  const char *field;
  long long value, lo, hi;
} fw_range_t;
#define FW_ANY_LOW (-0x7fffffffffffffffll - 1)
#define FW_ANY_HIGH 0x7fffffffffffffffll
// The first field outside its range (null when none is), for the info line
// of a check of several fields, "<field> = <value>, must be <lo>..<hi>" (or
// "at least", "at most"): the refusal names the one to change. The pointer
// is into the list, read by fw_assert_fail within the same expression.
const fw_range_t *fw_first_out_of_range(std::initializer_list<fw_range_t> fields);
// The info format that stands for a range: its argument is that pointer.
extern const char fw_range_info[];

[[noreturn]] void fw_assert_fail(const char *kind, const char *file, const char *func, int line,
                                 const char *cond, const char *fmt = nullptr, ...)
    __attribute__((format(printf, 6, 7)));

}

// The condition is stringified here, before any macro inside it is expanded,
// so the message shows the condition as written.
#define FW_ASSERT_IMPL_(kind, text, cond, ...)                                         \
  do {                                                                                 \
    if (__builtin_expect(!(cond), 0))                                                  \
      fw_assert_fail(kind, __FILE__, __func__, __LINE__, text, ##__VA_ARGS__);         \
  } while (0)

// ASSERT_FS reported under the name `func` rather than the enclosing
// function's: a generator's checks inlined into a helper keep its name.
#define ASSERT_FS_AS(func, cond, ...)                                                  \
  do {                                                                                 \
    if (__builtin_expect(!(cond), 0))                                                  \
      fw_assert_fail("ASSERT_FS", __FILE__, func, __LINE__, #cond, ##__VA_ARGS__);     \
  } while (0)

// ASSERT reported under the name `func`: a routine's body shared by two
// entries keeps the name of the one its callers know.
#define ASSERT_AS(func, cond, ...)                                                     \
  do {                                                                                 \
    if (__builtin_expect(!(cond), 0))                                                  \
      fw_assert_fail("ASSERT", __FILE__, func, __LINE__, #cond, ##__VA_ARGS__);        \
  } while (0)

// ASSERT(cond) or ASSERT(cond, "fmt", args...)
#define ASSERT(cond, ...) FW_ASSERT_IMPL_("ASSERT", #cond, cond, ##__VA_ARGS__)
#define ASSERT_FS(cond, ...) FW_ASSERT_IMPL_("ASSERT_FS", #cond, cond, ##__VA_ARGS__)

// A field outside its limits, said the one way every refusal of a field says
// it: the info line "API <id>: <field> = <value>, must be <limit>" ("API
// 177: N = 0, must be 1..65535"). `limit` is a format of its own arguments;
// the condition text is the condition as written, as for ASSERT.
#define FW_FIELD_INFO_(field, value, limit) "%s = %lld, must be " limit, field, (long long)(value)
#define ASSERT_FIELD(cond, field, value, limit, ...) \
  FW_ASSERT_IMPL_("ASSERT", #cond, cond, FW_FIELD_INFO_(field, value, limit), ##__VA_ARGS__)
#define ASSERT_FS_FIELD(cond, field, value, limit, ...) \
  FW_ASSERT_IMPL_("ASSERT_FS", #cond, cond, FW_FIELD_INFO_(field, value, limit), ##__VA_ARGS__)
// The info of a check of several fields: FW_RANGES_INFO({"kh", kh, 1, 4095},
// {"pad_h", pad_h, 0, 4095}) names the first field outside its range.
#define FW_RANGES_INFO(...) fw_range_info, fw_first_out_of_range({__VA_ARGS__})
// The same reported under the name `func` (see ASSERT_AS).
#define ASSERT_FIELD_AS(func, cond, field, value, limit, ...)                                          \
  do {                                                                                                \
    if (__builtin_expect(!(cond), 0))                                                                 \
      fw_assert_fail("ASSERT", __FILE__, func, __LINE__, #cond, FW_FIELD_INFO_(field, value, limit),   \
                     ##__VA_ARGS__);                                                                  \
  } while (0)
#define ASSERT_FS_FIELD_AS(func, cond, field, value, limit, ...)                                        \
  do {                                                                                                \
    if (__builtin_expect(!(cond), 0))                                                                 \
      fw_assert_fail("ASSERT_FS", __FILE__, func, __LINE__, #cond, FW_FIELD_INFO_(field, value, limit), \
                     ##__VA_ARGS__);                                                                  \
  } while (0)
