/*
 * Reads one field's value out of a descriptor's command words.
 */
#include "cmd/bd_desc.h"

#include <string.h>

#include "runtime/assert.h"
#include "runtime/hw.h"
#include "runtime/profile.h"

// The field id is passed by address, as a pointer to this call's copy.
u32 bd_desc_get(const bd_desc_t *d, cmd_field_id_t f) { return read_cmd_cache(d->w, &f); }
