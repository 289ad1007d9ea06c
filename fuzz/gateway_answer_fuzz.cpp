// Any bytes as a gateway's answer: the login and SMS classifiers, the alert text and the session
// cookies never crash, and what they give keeps its promises: an alert text lies within the answer,
// and a cookie value holds no control character.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gateway/exchanges.h"

namespace {

bool HasControl(const std::string& text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessaly::gateway;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  (void)ClassifyLogin(bytes);
  (void)ClassifySmsAnswer(bytes);
  const std::string alert = AlertText(bytes);
  if (alert.size() > bytes.size() || (!alert.empty() && bytes.find(alert) == std::string_view::npos)) std::abort();

  for (bool withLoginMode : {false, true}) {
    std::string user = "kept", interval = "30", times = "3", password, mode = "0", session, version, pinDays;
    int checkSms = 0;
    ParseSessionCookies(bytes, withLoginMode, {user, checkSms, interval, times, password, mode, session, version, pinDays});
    for (const std::string* value : {&user, &interval, &times, &password, &mode, &session, &version, &pinDays})
      if (HasControl(*value)) std::abort();
    if (!withLoginMode && mode != "0") std::abort();  // LoginMode is taken only when asked for
  }
  return 0;
}
