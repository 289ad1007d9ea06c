// The ePass1000 key's PKCS#11 library: the client only needs it to load. Asked for its function
// list, it has none to give, so a PKCS#11 loader that tries it skips it.
#include <cstdint>

extern "C" unsigned long C_GetFunctionList(void** list) {
  if (list) *list = nullptr;
  constexpr unsigned long kFunctionNotSupported = 0x54;
  return kFunctionNotSupported;
}
