/* The public records as the C compiler lays them out (see abi_layout.h). */
#include <vantrix.h>

#include <stddef.h>

#include "abi_layout.h"

#define VX_RECORD_SIZE(record, ilp32, lp64) sizeof(record),
#define VX_FIELD_OFFSET(record, field, ilp32, lp64) offsetof(record, field),

const size_t vx_c_record_sizes[] = {VX_ABI_RECORDS(VX_RECORD_SIZE)};
const size_t vx_c_field_offsets[] = {VX_ABI_FIELDS(VX_FIELD_OFFSET)};
