/*
 * Exports the ABI version constant from the header this library was compiled against.
 */
#include "vx/native/native_codec.h"

extern "C" int vx_native_abi_version(void) { return VX_NATIVE_ABI_VERSION; }
