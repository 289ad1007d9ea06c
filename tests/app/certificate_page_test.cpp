// The certificate page's lists: the key types from the configuration file, the certificates of the
// chosen key type, and which entries a start, a fresh file and a choice select.
#include "app/certificate_page.h"

#include <gtest/gtest.h>

#include <map>

#include "support/test_util.h"

namespace tessaly::app {
namespace {

using Labels = std::vector<std::string>;

// A store whose certificates per CSP the test gives; it records what was asked.
struct FakeStore {
  std::map<std::string, std::vector<CertificateEntry>> byCsp;
  std::vector<std::string> asked;
  CertificateLister Lister() {
    return [this](const std::string& csp) {
      asked.push_back(csp);
      auto it = byCsp.find(csp);
      return it == byCsp.end() ? std::vector<CertificateEntry>{} : it->second;
    };
  }
};

Labels KeyTypeLabels(const CPage3Model& page) {
  Labels out;
  for (const auto& k : page.keyTypes) out.push_back(k.label);
  return out;
}
Labels LabelsOf(const std::vector<CertificateEntry>& certificates) {
  Labels out;
  for (const auto& c : certificates) out.push_back(c.label);
  return out;
}
Labels CertificateLabels(const CPage3Model& page) { return LabelsOf(page.certificates); }

class CertificatePage : public ::testing::Test {
 protected:
  CertificatePage() {
    store_.byCsp["csp a"] = {{"alice@CA", "a1"}, {"bob@CA", "a2"}};
    store_.byCsp["csp b"] = {{"carol@CA", "b1"}, {"Dave@CA", "b2"}, {"dave@CA", "b3"}};
    store_.byCsp["csp b2"] = {{"erin@CA", "c1"}};
    store_.byCsp["ePass1000 Private"] = {{"never@listed", "x"}};
  }
  void Config(const std::optional<std::string>& bytes) {
    std::filesystem::remove(file_);
    if (bytes) test::WriteFile(file_, *bytes);
  }
  test::TempDir dir_;
  std::filesystem::path file_ = dir_ / "usbkey_csp.conf";
  FakeStore store_;
  CPage3Model page_{file_, store_.Lister()};
};

TEST_F(CertificatePage, Start) {
  const std::string ab = "A#(csp a)#\r\nB#(csp b)#\r\n";
  struct Case {
    std::optional<std::string> file;
    std::optional<std::string> savedType, savedCert;
    Labels keyTypes;
    int index;
    std::string csp;
    bool enabled;
    Labels certificates;
    int certificate;
  };
  const Case cases[] = {
      {ab, "b", "dave@ca", {"A", "B", "ePass 1000 private"}, 1, "csp b", true, {"carol@CA", "Dave@CA", "dave@CA"}, 1},
      {ab, "B", "nobody@CA", {"A", "B", "ePass 1000 private"}, 1, "csp b", true, {"carol@CA", "Dave@CA", "dave@CA"}, 0},
      {ab, std::nullopt, std::nullopt, {"A", "B", "ePass 1000 private"}, 0, "csp a", true, {"alice@CA", "bob@CA"}, 0},
      {ab, "Z", "bob@CA", {"A", "B", "ePass 1000 private"}, 0, "csp a", true, {"alice@CA", "bob@CA"}, 1},
      // The remembered fixed key type: selected, with no certificate list.
      {ab, "EPASS 1000 Private", "alice@CA", {"A", "B", "ePass 1000 private"}, 2, "ePass1000 Private", false, {}, -1},
      // Without a file (or with an empty one) the fixed key type is all there is.
      {std::nullopt, "A", std::nullopt, {"ePass 1000 private"}, 0, "ePass1000 Private", false, {}, -1},
      {"", std::nullopt, std::nullopt, {"ePass 1000 private"}, 0, "ePass1000 Private", false, {}, -1},
      // Two lines of one label: the first is selected, with its own CSP.
      {"K#(csp a)#\nK#(csp b)#\n", "k", std::nullopt, {"K", "K", "ePass 1000 private"}, 0, "csp a", true,
       {"alice@CA", "bob@CA"}, 0},
      // A line without "#(" is an empty entry, with no CSP and so no certificates.
      {"just text\nB#(csp b)#\n", std::nullopt, std::nullopt, {"", "B", "ePass 1000 private"}, 0, "", true, {}, -1},
      // A CSP without certificates.
      {"C#(csp c)#\n", "C", std::nullopt, {"C", "ePass 1000 private"}, 0, "csp c", true, {}, -1},
  };
  for (const auto& c : cases) {
    Config(c.file);
    page_.OnInitDialog(c.savedType, c.savedCert);
    const std::string what = c.file.value_or("(no file)") + " / " + c.savedType.value_or("(none)");
    EXPECT_EQ(KeyTypeLabels(page_), c.keyTypes) << what;
    EXPECT_EQ(page_.keyTypeIndex, c.index) << what;
    EXPECT_EQ(page_.m_strCspName, c.csp) << what;
    EXPECT_EQ(page_.certificateListEnabled, c.enabled) << what;
    EXPECT_EQ(CertificateLabels(page_), c.certificates) << what;
    EXPECT_EQ(page_.certificateIndex, c.certificate) << what;
    EXPECT_EQ(page_.m_nCspEntries, static_cast<int>(c.keyTypes.size()) - 1) << what;
    EXPECT_EQ(page_.FixedKeyTypeSelected(), !c.enabled) << what;
    EXPECT_EQ(page_.KeyTypeLabel(), c.keyTypes[c.index]) << what;
  }
}

TEST_F(CertificatePage, FreshConfiguration) {
  struct Case {
    std::string name;
    std::optional<std::string> savedType;
    std::optional<int> chosen;  // the user's choice before the file arrives
    std::optional<std::string> fresh;
    int index;
    std::string csp;
    bool changed;
    bool enabled;
    Labels certificates;
  };
  const std::string ab = "A#(csp a)#\nB#(csp b)#\n";
  const Case cases[] = {
      {"the chosen label moved", std::nullopt, 1, "B#(csp b)#\nA#(csp a)#\n", 0, "csp b", false, true,
       {"carol@CA", "Dave@CA", "dave@CA"}},
      {"the chosen label is gone: the remembered one", "A", 1, "X#(csp x)#\nA#(csp a)#\n", 1, "csp a", true, true,
       {"alice@CA", "bob@CA"}},
      {"the chosen and the remembered are gone: the first", "B", 1, "X#(csp b2)#\nY#(csp y)#\n", 0, "csp b2", true,
       true, {"erin@CA"}},
      {"the chosen label now stands for another CSP", std::nullopt, 1, "A#(csp a)#\nB#(csp b2)#\n", 1, "csp b2", true,
       true, {"erin@CA"}},
      {"the fixed key type stays chosen", "ePass 1000 private", std::nullopt, "B#(csp b)#\n", 1, "ePass1000 Private",
       false, false, {}},
      {"the remembered fixed key type, once the user chose another", "ePass 1000 private", 0, "X#(csp b2)#\n", 1,
       "ePass1000 Private", true, false, {"alice@CA", "bob@CA"}},
      {"an empty file leaves the fixed key type", std::nullopt, 0, "", 0, "ePass1000 Private", true, false,
       {"alice@CA", "bob@CA"}},
      {"a file gone leaves the fixed key type", std::nullopt, 0, std::nullopt, 0, "ePass1000 Private", true, false,
       {"alice@CA", "bob@CA"}},
      {"the same file", "B", std::nullopt, ab, 1, "csp b", false, true, {"carol@CA", "Dave@CA", "dave@CA"}},
  };
  for (const auto& c : cases) {
    Config(ab);
    page_.OnInitDialog(c.savedType, std::nullopt);
    if (c.chosen) {
      page_.OnSelchangeKeyType(*c.chosen);
      page_.FillCertificateList(page_.m_strCspName);
    }
    const Labels before = CertificateLabels(page_);
    Config(c.fresh);
    store_.asked.clear();
    EXPECT_EQ(page_.OnCspConfigReady(), c.changed) << c.name;
    EXPECT_EQ(page_.keyTypeIndex, c.index) << c.name;
    EXPECT_EQ(page_.m_strCspName, c.csp) << c.name;
    EXPECT_EQ(page_.certificateListEnabled, c.enabled) << c.name;
    EXPECT_EQ(CertificateLabels(page_), c.certificates) << c.name;
    // Only a changed CSP of a listed key type lists its certificates again.
    const bool listed = c.changed && c.enabled;
    EXPECT_EQ(store_.asked, listed ? std::vector<std::string>{c.csp} : std::vector<std::string>{}) << c.name;
    if (!listed) {
      EXPECT_EQ(CertificateLabels(page_), before) << c.name;
    }
  }
}

TEST_F(CertificatePage, Choices) {
  Config("A#(csp a)#\nB#(csp b)#\nA#(csp b2)#\n");
  page_.OnInitDialog(std::nullopt, std::nullopt);
  ASSERT_EQ(page_.m_strCspName, "csp a") << "each entry stands for its own CSP";
  struct Step {
    int index;
    bool changed;
    std::string csp;
    int selected;
    bool enabled;
  };
  const Step steps[] = {
      {1, true, "csp b", 1, true},
      {1, false, "csp b", 1, true},
      {0, true, "csp a", 0, true},
      {2, true, "csp b2", 2, true},  // the other line of label A: its own CSP
      {3, true, "ePass1000 Private", 3, false},
      {3, false, "ePass1000 Private", 3, false},
      {4, false, "ePass1000 Private", 3, false},  // no such entry: nothing changes
      {-1, false, "ePass1000 Private", 3, false},
      {1, true, "csp b", 1, true},
  };
  for (const auto& s : steps) {
    const Labels before = CertificateLabels(page_);
    store_.asked.clear();
    EXPECT_EQ(page_.OnSelchangeKeyType(s.index), s.changed) << s.index;
    EXPECT_EQ(page_.m_strCspName, s.csp) << s.index;
    EXPECT_EQ(page_.keyTypeIndex, s.selected) << s.index;
    EXPECT_EQ(page_.certificateListEnabled, s.enabled) << s.index;
    EXPECT_TRUE(store_.asked.empty()) << "a choice lists nothing before its driver check: " << s.index;
    EXPECT_EQ(CertificateLabels(page_), before) << s.index;
    page_.FillCertificateList(page_.m_strCspName);  // what the caller does after the driver check
    const Labels after = s.enabled ? LabelsOf(store_.byCsp[s.csp]) : before;  // the fixed type's list stays
    EXPECT_EQ(CertificateLabels(page_), after) << s.index;
  }
}

TEST_F(CertificatePage, CertificateLists) {
  Config("A#(csp a)#\nB#(csp b)#\n");
  page_.OnInitDialog("B", "DAVE@CA");
  EXPECT_EQ(page_.certificateIndex, 1) << "the first of the remembered label, whatever its case";
  EXPECT_EQ(page_.ChosenCertificate()->sha1Hex, "b2");
  page_.OnSelchangeCertificate(2);
  EXPECT_EQ(page_.ChosenCertificate()->sha1Hex, "b3") << "the entry chosen, not the first of its label";
  page_.OnSelchangeCertificate(3);
  EXPECT_EQ(page_.ChosenCertificate()->sha1Hex, "b3") << "no such entry";

  // A list for a key type no longer chosen arrives late: it changes nothing.
  page_.FillCertificateList("csp a");
  EXPECT_EQ(page_.ChosenCertificate()->sha1Hex, "b3");
  // A fresh reading of the same tokens keeps the user's pick, not the remembered one.
  page_.FillCertificateList("csp b");
  EXPECT_EQ(page_.ChosenCertificate()->sha1Hex, "b3") << "the pick, though the remembered one is Dave@CA";
  // The token's list changed: the pick is still there, at another place.
  store_.byCsp["csp b"] = {{"frank@CA", "f1"}, {"Dave@CA", "b2"}, {"dave@CA", "b3"}};
  page_.FillCertificateList("CSP B");
  EXPECT_EQ(CertificateLabels(page_), (Labels{"frank@CA", "Dave@CA", "dave@CA"}));
  EXPECT_EQ(page_.ChosenCertificate()->sha1Hex, "b3");
  // The pick is gone: the remembered certificate again.
  store_.byCsp["csp b"] = {{"frank@CA", "f1"}, {"Dave@CA", "b2"}};
  page_.FillCertificateList("csp b");
  EXPECT_EQ(page_.ChosenCertificate()->sha1Hex, "b2");
  store_.byCsp["csp b"] = {};
  page_.FillCertificateList("csp b");
  EXPECT_EQ(page_.certificateIndex, -1);
  EXPECT_FALSE(page_.ChosenCertificate().has_value());
}

}  // namespace
}  // namespace tessaly::app
