#include "cmd/bd_desc.h"

#include <string.h>

#include "runtime/assert.h"
#include "runtime/hw.h"
#include "runtime/profile.h"

void bd_desc_image(u32 *w) {
  bd_gen_cmd();  // renders the default image on first use
  cmd_copy_words(w, g_bd_cmd_cache_default, BD_WORDS);
  w[0] = 6;  // the two fixed header bits
}

u32 bd_desc_get(const bd_desc_t *d, cmd_field_id_t f) { return read_cmd_cache(d->w, &f); }
