// The connection status window's data: the separators, the status texts and what one refresh
// takes from the interface table and the adapter list.
#include "app/state_model.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tessaly::app {
namespace {

using platform::AdapterEntry;
using platform::InterfaceRow;

// Each boundary where a comma appears or not is covered. For example, 1234567 groups from the
// right as 1|234|567, giving "1,234,567", and the largest uint64_t needs six commas.
TEST(StateModelTexts, ThousandsSeparatorsEveryThreeDigitsFromTheRight) {
  struct Case {
    uint64_t n;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},
      {7, "7"},
      {999, "999"},
      {1000, "1,000"},
      {99999, "99,999"},
      {100000, "100,000"},
      {1234567, "1,234,567"},
      {uint64_t{1} << 32, "4,294,967,296"},
      {std::numeric_limits<uint64_t>::max(), "18,446,744,073,709,551,615"},
  };
  for (const Case& c : cases) EXPECT_EQ(WithThousandsSeparators(c.n), c.text) << c.n;
}

// Codes 0 to 5 each have a text. Every other code, 6, 7, negative or large, gives the same unknown
// text.
TEST(StateModelTexts, StatusTextsAndUnknownBeyondThem) {
  struct Case {
    int status;
    const char* text;
  };
  const Case cases[] = {{0, "掉线"},   {1, "不可达"}, {2, "已断开"}, {3, "连接中"}, {4, "已连接"},
                        {5, "连通"},   {6, "未知"},   {7, "未知"},   {-1, "未知"}, {1000, "未知"}};
  for (const Case& c : cases) EXPECT_EQ(OperStatusText(c.status), c.text) << c.status;
}

// Apply takes the interface table and the adapter list as optionals; nullopt stands for a failed
// query. Neither a failure nor a lack of matches changes the initial texts.
TEST(StateModel, StartsWithTheInitialTextsAndKeepsThemWithoutAnAdapter) {
  CStateModel model;
  auto expectInitial = [&](const char* when) {
    EXPECT_EQ(model.status, "") << when;
    EXPECT_EQ(model.address, "0.0.0.0") << when;
    EXPECT_EQ(model.sent, "0") << when;
    EXPECT_EQ(model.received, "0") << when;
  };
  expectInitial("new");
  model.Apply(std::nullopt, std::nullopt);
  expectInitial("both queries failed");
  // None of "lo", "" or "eth0" is the tunnel adapter's name, so both lists are present yet nothing
  // changes.
  model.Apply(std::vector<InterfaceRow>{{"lo", 5, 10, 10}, {"", 5, 20, 20}},
              std::vector<AdapterEntry>{{"eth0", {"192.168.1.9"}}});
  expectInitial("no adapter of the tunnel");
}

// Each case starts from a model that already shows values, so that a kept field is told apart
// from one set again.
TEST(StateModel, RefreshRulesOverGivenTables) {
  // Copied into a std::string so the cases can build suffixed, prefixed and case-changed variants
  // with +.
  const std::string kName = kAdapterDescription;
  struct Case {
    const char* what;
    std::optional<std::vector<InterfaceRow>> table;
    std::optional<std::vector<AdapterEntry>> adapters;
    const char* status;
    const char* address;
    const char* sent;
    const char* received;
  };
  // Row columns are name, status, received and sent: {kName, 5, 1234567, 1000} shows received
  // "1,234,567" and sent "1,000". Rows match only the exact name or one that begins with it, while
  // adapters match the name anywhere in theirs, case-sensitively. The address is the first address
  // of the first matching adapter, or it is kept when that adapter has none.
  const Case cases[] = {
      {"the exact name: every field",
       std::vector<InterfaceRow>{{"eth0", 5, 1, 1}, {kName, 5, 1234567, 1000}},
       std::vector<AdapterEntry>{{"eth0", {"192.168.1.9"}}, {kName, {"10.9.0.2", "10.9.1.2"}}},
       "连通", "10.9.0.2", "1,000", "1,234,567"},
      {"the name with a suffix is matched by both steps",
       std::vector<InterfaceRow>{{kName + " #2", 2, 999, 1000000}},
       std::vector<AdapterEntry>{{kName + " #2", {"10.9.0.3"}}},
       "已断开", "10.9.0.3", "1,000,000", "999"},
      {"the name in the middle gives the address only",
       std::vector<InterfaceRow>{{"TAP " + kName, 5, 50000, 60000}},
       std::vector<AdapterEntry>{{"TAP " + kName, {"10.9.0.4"}}},
       "已断开", "10.9.0.4", "5", "7"},
      {"another case is another name",
       std::vector<InterfaceRow>{{"virtual network adapter v9", 5, 1, 1}},
       std::vector<AdapterEntry>{{"VIRTUAL NETWORK ADAPTER V9", {"10.9.0.5"}}},
       "已断开", "10.0.0.1", "5", "7"},
      {"the first matching interface by index is the adapter",
       std::vector<InterfaceRow>{{"eth0", 4, 3, 4}, {kName, 5, 1000, 2000}, {kName + "-b", 3, 2000, 3000}},
       std::nullopt,
       "连通", "10.0.0.1", "2,000", "1,000"},
      {"a failed table keeps status and counters, the address still comes",
       std::nullopt,
       std::vector<AdapterEntry>{{kName, {"10.9.0.6"}}},
       "已断开", "10.9.0.6", "5", "7"},
      {"a failed adapter list keeps the address",
       std::vector<InterfaceRow>{{kName, 5, 0, 0}},
       std::nullopt,
       "连通", "10.0.0.1", "0", "0"},
      {"the first matching adapter decides, even without an address",
       std::nullopt,
       std::vector<AdapterEntry>{{kName, {}}, {kName + " #2", {"10.9.0.7"}}},
       "已断开", "10.0.0.1", "5", "7"},
      {"the first of two matching adapters with addresses",
       std::nullopt,
       std::vector<AdapterEntry>{{"x " + kName, {"10.9.0.8"}}, {kName, {"10.9.0.9"}}},
       "已断开", "10.9.0.8", "5", "7"},
      {"a status beyond the table, counters past 32 bits",
       std::vector<InterfaceRow>{{kName, 6, uint64_t{1} << 32, std::numeric_limits<uint64_t>::max()}},
       std::nullopt,
       "未知", "10.0.0.1", "18,446,744,073,709,551,615", "4,294,967,296"},
  };
  // Each case starts from a new model whose values differ from every expected new value, so a kept
  // field shows up as its old value.
  for (const Case& c : cases) {
    CStateModel model;
    model.status = "已断开";
    model.address = "10.0.0.1";
    model.sent = "5";
    model.received = "7";
    model.user = "u1";
    model.gateway = "vpn.example.com";
    model.Apply(c.table, c.adapters);
    EXPECT_EQ(model.status, c.status) << c.what;
    EXPECT_EQ(model.address, c.address) << c.what;
    EXPECT_EQ(model.sent, c.sent) << c.what;
    EXPECT_EQ(model.received, c.received) << c.what;
    // Apply must never touch user and gateway, whatever the tables hold.
    EXPECT_EQ(model.user, "u1") << c.what << ": the core's field";
    EXPECT_EQ(model.gateway, "vpn.example.com") << c.what << ": the core's field";
  }
}

}  // namespace
}  // namespace tessaly::app
