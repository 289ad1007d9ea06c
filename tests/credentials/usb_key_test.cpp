// The ePass1000 key and the GEA 23208 PIN age through the key simulators built in lib/.
#include "credentials/usb_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/message_box.h"
#include "platform/secret_prompt.h"
#include "support/simulated_keys.h"
#include "support/test_util.h"

namespace tessaly::credentials {
namespace {

using platform::MbAnswer;
using platform::MbButtons;
using platform::MessageBoxRequest;
namespace fs = std::filesystem;

// PIN the simulated ePass key is created with in LoadedKey and OpenedKey.
constexpr const char* kPin = "1234";
// Text of the box RunPinStep shows while no key is inserted.
constexpr const char* kNotInserted = "您还没有插入USB KEY，请插入USB KEY点击确定!";

// A calendar that shows whatever time the test sets.
class SetClock final : public platform::Clock {
 public:
  // Elapsed time uses the real steady clock; only the calendar time is fixed by the test.
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point WallNow() override { return wall; }
  // Returns at once without sleeping.
  bool Sleep(std::chrono::milliseconds, platform::CancelToken*) override { return false; }
  // Calls wait once with the whole slice instead of cutting it into smaller waits.
  void WaitForEvents(std::chrono::milliseconds slice,
                     const std::function<bool(std::chrono::milliseconds)>& wait) override {
    wait(slice);
  }
  std::chrono::system_clock::time_point wall;
};

// Answers the PIN prompt from a list (nothing left: cancelled) and counts the questions.
class ScriptedSecrets {
 public:
  // Each prompt takes the next answer from the front of the list, and an empty list answers as a
  // cancel. The kind of every request is recorded under the mutex, since prompts may come from
  // threads other than the test's. The previous handler is put back on destruction.
  explicit ScriptedSecrets(std::deque<std::optional<std::string>> answers) : answers_(std::move(answers)) {
    previous_ = platform::SetSecretPromptHandler([this](const platform::SecretRequest& request) {
      std::lock_guard lock(mutex_);
      kinds_.push_back(request.kind);
      if (answers_.empty()) return std::optional<std::string>();
      auto answer = answers_.front();
      answers_.pop_front();
      return answer;
    });
  }
  ~ScriptedSecrets() { platform::SetSecretPromptHandler(previous_); }
  ScriptedSecrets(const ScriptedSecrets&) = delete;
  ScriptedSecrets& operator=(const ScriptedSecrets&) = delete;
  std::vector<platform::SecretKind> asked() const {
    std::lock_guard lock(mutex_);
    return kinds_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<std::optional<std::string>> answers_;
  std::vector<platform::SecretKind> kinds_;
  platform::SecretPromptHandler previous_;
};

// Records boxes and answers each through `answer` (default: OK).
class ScriptedBoxes {
 public:
  explicit ScriptedBoxes(std::function<MbAnswer(const MessageBoxRequest&)> answer = nullptr)
      : answer_(std::move(answer)) {
    // The box is recorded inside the lock, and answer_ runs after the lock is released, so an
    // answer function may call boxes() or change the simulated key without a deadlock. Without
    // answer_, every box is answered OK.
    previous_ = platform::SetMessageBoxHandler([this](const MessageBoxRequest& box) {
      {
        std::lock_guard lock(mutex_);
        boxes_.push_back(box);
      }
      return answer_ ? answer_(box) : MbAnswer::kOk;
    });
  }
  ~ScriptedBoxes() { platform::SetMessageBoxHandler(previous_); }
  ScriptedBoxes(const ScriptedBoxes&) = delete;
  ScriptedBoxes& operator=(const ScriptedBoxes&) = delete;
  std::vector<MessageBoxRequest> boxes() const {
    std::lock_guard lock(mutex_);
    return boxes_;
  }

 private:
  std::function<MbAnswer(const MessageBoxRequest&)> answer_;
  mutable std::mutex mutex_;
  std::vector<MessageBoxRequest> boxes_;
  platform::MessageBoxHandler previous_;
};

class UsbKeyTest : public ::testing::Test {
 public:  // the cases' set-up functions reach in
  // Points TESSALY_SIMULATED_KEYS at dir_/keys and unsets TESSALY_HOME while the test runs. The
  // registry is file-backed inside dir_. dir_ is declared first so it exists before the members
  // built from it.
  UsbKeyTest()
      : keysEnv_("TESSALY_SIMULATED_KEYS", (dir_ / "keys").string()),
        homeEnv_("TESSALY_HOME", std::nullopt),
        registry_(dir_ / "HKLM.reg", dir_ / "HKCU.reg"),
        keys_(dir_ / "keys") {}

  // geaLibrary defaults to the simulator; the PIN-age tests pass a missing, relative or wrong
  // library instead.
  std::unique_ptr<UsbKey> MakeKey(fs::path geaLibrary = test::GeaLibraryPath()) {
    return std::make_unique<UsbKey>(registry_, std::move(geaLibrary), clock_);
  }
  // A key whose libraries are loaded, with an inserted key of PIN kPin.
  std::unique_ptr<UsbKey> LoadedKey(int retries = 15) {
    // Registers the library directory and creates the key before constructing UsbKey, so
    // LoadKeyLibraries finds both. EXPECT is used rather than ASSERT because the helper returns a
    // value.
    test::RegisterKeyLibraries(registry_);
    keys_.MakeEpassKey(kPin, retries);
    auto key = MakeKey();
    EXPECT_TRUE(key->LoadKeyLibraries());
    return key;
  }
  // As LoadedKey, past the PIN step.
  std::unique_ptr<UsbKey> OpenedKey() {
    // The scripted PIN lives only inside this helper; later prompts are answered by whatever
    // handler the test installs.
    auto key = LoadedKey();
    ScriptedSecrets secrets({kPin});
    EXPECT_TRUE(key->RunPinStep());
    EXPECT_TRUE(key->KeyOpened());
    return key;
  }

  test::TempDir dir_;
  test::ScopedEnv keysEnv_;
  test::ScopedEnv homeEnv_;
  platform::Registry registry_;
  test::SimulatedKeys keys_;
  SetClock clock_;
};

// Byte i is seed plus i modulo 251, wrapping in char; Bytes(3, 'c') gives "cde".
std::string Bytes(size_t size, char seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + static_cast<char>(i % 251));
  return bytes;
}

// ---- Loading the libraries ----

TEST_F(UsbKeyTest, LibrariesLoadOnlyFromTheRegisteredAbsoluteDirectoryWithBothPresent) {
  // The libraries load only if the registry gives an absolute directory, under either the usual
  // key or the 32-bit one, that holds both libraries. Without the PKCS#11 library one box names
  // it; without the key library loading fails silently, and in every failing case the key is not
  // reachable.
  struct Case {
    const char* name;
    std::function<void(UsbKeyTest&)> setUp;
    bool loads;
    std::optional<std::string> box;  // the one message shown, if any
  };
  auto onlyLibrary = [](UsbKeyTest& t, const char* library) {
    fs::path partial = t.dir_ / "partial";
    fs::create_directories(partial);
    fs::copy_file(test::KeyLibraryDirectory() / library, partial / library);
    test::RegisterKeyLibraries(t.registry_, partial);
  };
  const Case cases[] = {
      {"not registered", [](UsbKeyTest&) {}, false, std::nullopt},
      {"registered", [](UsbKeyTest& t) { test::RegisterKeyLibraries(t.registry_); }, true, std::nullopt},
      {"registered for 32-bit programs only",
       [](UsbKeyTest& t) {
         t.registry_.SetText(platform::Hive::kLocalMachine, kUsbTokenKey32, "Path",
                             test::KeyLibraryDirectory().string());
       },
       true, std::nullopt},
      {"relative directory", [](UsbKeyTest& t) { test::RegisterKeyLibraries(t.registry_, "lib"); }, false,
       std::nullopt},
      {"empty Path", [](UsbKeyTest& t) { test::RegisterKeyLibraries(t.registry_, ""); }, false, std::nullopt},
      {"directory without the PKCS#11 library", [&](UsbKeyTest& t) { onlyLibrary(t, "libEP1KDL20.so"); }, false,
       "找不到EP1PK111.LIB.dll库文件！"},
      {"directory without the key library", [&](UsbKeyTest& t) { onlyLibrary(t, "libEP1PK111.so"); }, false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Deleting the SOFTWARE tree and the partial directory undoes the previous case's registration
    // before setUp runs.
    registry_.DeleteKey(platform::Hive::kLocalMachine, "SOFTWARE");
    fs::remove_all(dir_ / "partial");
    c.setUp(*this);
    keys_.MakeEpassKey(kPin);
    ScriptedBoxes boxes;
    auto key = MakeKey();
    EXPECT_EQ(key->LoadKeyLibraries(), c.loads);
    EXPECT_EQ(key->LibrariesLoaded(), c.loads);
    // Without both libraries nothing of the key is reachable.
    EXPECT_EQ(key->IsKeyPresent(), c.loads);
    ASSERT_EQ(boxes.boxes().size(), c.box ? 1u : 0u);
    if (c.box) {
      EXPECT_EQ(boxes.boxes()[0].text, *c.box);
      EXPECT_EQ(boxes.boxes()[0].caption, platform::kApplicationTitle);
    }
  }
}

// ---- The PIN ----

TEST_F(UsbKeyTest, VerifyPinCountsWrongPinsAndNeverShowsTheKeyAnOverlongOne) {
  // VerifyPin returns 0 for the right PIN. A wrong or empty PIN gives -4 and uses up one retry. A
  // PIN over eight characters gives kKeyPinTooLong without reaching the key, so the retries stay.
  // With no retries left even the right PIN gives -14.
  struct Case {
    const char* pin;
    int retriesBefore;
    int result;
    int retriesAfter;
  };
  const Case cases[] = {
      {"1234", 3, 0, 3},      {"123456789", 3, kKeyPinTooLong, 3},  // nine characters: the key is not asked
      {"12345678", 3, -4, 2},                                       // eight: asked, and wrong
      {"", 3, -4, 2},         {"4321", 1, -4, 0},
      {"1234", 0, -14, 0},  // blocked, even for the right PIN
      {"4321", 0, -14, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("PIN \"") + c.pin + "\" with " + std::to_string(c.retriesBefore) + " retries");
    auto key = LoadedKey(c.retriesBefore);
    EXPECT_EQ(key->VerifyPin(c.pin), c.result);
    EXPECT_EQ(keys_.Retries(), c.retriesAfter);
  }
}

// Two wrong PINs take the retries from 2 to 0; after that the right PIN gets -14 every time, with
// the blocked-PIN message.
TEST_F(UsbKeyTest, WrongPinsRunTheRetriesDownUntilTheKeyRefusesEveryPin) {
  auto key = LoadedKey(2);
  EXPECT_EQ(key->VerifyPin("0000"), -4);
  EXPECT_EQ(key->VerifyPin("0000"), -4);
  EXPECT_EQ(keys_.Retries(), 0);
  EXPECT_EQ(key->VerifyPin(kPin), -14);
  EXPECT_EQ(KeyErrorMessage(key->VerifyPin(kPin)), "PIN号当前剩余的可重试次数为0，用户PIN号验证功能失效。");
}

// Without loaded libraries VerifyPin returns kKeyLibraryNotLoaded. With the libraries but no key
// present it returns -6, which has its own message.
TEST_F(UsbKeyTest, VerifyPinWithoutLibraryOrKey) {
  auto unloaded = MakeKey();
  EXPECT_EQ(unloaded->VerifyPin(kPin), kKeyLibraryNotLoaded);

  auto key = LoadedKey();
  keys_.SetPresent(false);
  EXPECT_EQ(key->VerifyPin(kPin), -6);
  EXPECT_EQ(KeyErrorMessage(-6), "没有发现USB Key或者系统不支持USB。");
}

// RunPinStep asks for the PIN once. A cancelled prompt ends quietly. Every other failure shows one
// OK/Cancel box with the "提示" caption: the empty PIN has a message of its own, a PIN too long and
// a wrong one share the -4 text, and a blocked key shows the -14 text.
TEST_F(UsbKeyTest, PinStepAnswersEachPromptOutcomeWithItsMessage) {
  struct Case {
    const char* name;
    std::optional<std::string> typed;  // nothing: the prompt was cancelled
    int retries;
    bool verified;
    std::optional<std::string> box;
  };
  const Case cases[] = {
      {"right PIN", kPin, 15, true, std::nullopt},
      {"prompt cancelled", std::nullopt, 15, false, std::nullopt},
      {"empty PIN", "", 15, false, "Pin码不能为空！"},
      {"nine characters", "123456789", 15, false, "拒绝访问，口令错或者权限不够，请使用更高的权限，如MASTER。"},
      {"wrong PIN", "9876", 15, false, "拒绝访问，口令错或者权限不够，请使用更高的权限，如MASTER。"},
      {"blocked key", kPin, 0, false, "PIN号当前剩余的可重试次数为0，用户PIN号验证功能失效。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = LoadedKey(c.retries);
    ScriptedBoxes boxes;
    ScriptedSecrets secrets({c.typed});
    EXPECT_EQ(key->RunPinStep(), c.verified);
    EXPECT_EQ(key->KeyOpened(), c.verified);
    EXPECT_EQ(secrets.asked(), std::vector{platform::SecretKind::kPin});
    const auto shown = boxes.boxes();
    ASSERT_EQ(shown.size(), c.box ? 1u : 0u);
    if (c.box) {
      EXPECT_EQ(shown[0].text, *c.box);
      EXPECT_EQ(shown[0].caption, "提示");
      EXPECT_EQ(shown[0].buttons, MbButtons::kOkCancel);
    }
  }
}

// While the key is missing, RunPinStep keeps showing kNotInserted. After each OK it checks again,
// and a Cancel ends the step without asking for the PIN.
TEST_F(UsbKeyTest, PinStepWaitsForTheKeyUntilItIsInsertedOrTheUserGivesUp) {
  struct Case {
    const char* name;
    int boxesBeforeInsert;  // "not inserted" boxes answered OK before the key goes in
    bool giveUp;            // the last box is answered Cancel instead
    bool verified;
  };
  const Case cases[] = {
      {"inserted after the first box", 1, false, true},
      {"inserted after the third box", 3, false, true},
      {"cancelled at once", 0, true, false},
      {"cancelled after two tries", 2, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = LoadedKey();
    keys_.SetPresent(false);
    int answered = 0;
    ScriptedBoxes boxes([&](const MessageBoxRequest&) {
      // The key goes in when the boxesBeforeInsert-th box is answered. In a give-up case every box
      // after that many gets Cancel. For example, 2 with giveUp answers OK, OK, then Cancel, so
      // three boxes are shown; 0 with giveUp cancels the first box.
      if (++answered == c.boxesBeforeInsert && !c.giveUp) keys_.SetPresent(true);
      return c.giveUp && answered > c.boxesBeforeInsert ? MbAnswer::kCancel : MbAnswer::kOk;
    });
    ScriptedSecrets secrets({kPin});
    EXPECT_EQ(key->RunPinStep(), c.verified);
    const auto shown = boxes.boxes();
    ASSERT_EQ(shown.size(), static_cast<size_t>(c.boxesBeforeInsert + (c.giveUp ? 1 : 0)));
    for (const auto& box : shown) {
      EXPECT_EQ(box.text, kNotInserted);
      EXPECT_EQ(box.caption, "提示");
      EXPECT_EQ(box.buttons, MbButtons::kOkCancel);
    }
    // The PIN is asked only once the key is there.
    EXPECT_EQ(secrets.asked().size(), c.verified ? 1u : 0u);
  }
}

// ---- Presence ----

TEST_F(UsbKeyTest, PullingTheKeyEndsPresenceAndAReopenDropsTheVerifiedPin) {
  // The test expects that changing the simulated key's files shows up as a reopen: the key is
  // still present, but the verified PIN is gone.
  auto key = OpenedKey();
  keys_.SetEpassFile(EPAS_CERTIFICATE_FILE, "certificate");
  EXPECT_TRUE(key->IsKeyPresent());
  EXPECT_FALSE(key->KeyOpened());  // the reopen cleared it, so the PIN is asked again

  // The reopened key no longer has the PIN, so its files stay closed until the PIN step.
  std::vector<uint8_t> buffer;
  // Without the PIN the file stays closed (-4). After the PIN step it reads 11 bytes, the length
  // of "certificate".
  EXPECT_EQ(key->ReadKeyFile(EPAS_CERTIFICATE_FILE, buffer), -4);
  ScriptedSecrets secrets({kPin});
  ASSERT_TRUE(key->RunPinStep());
  EXPECT_EQ(key->ReadKeyFile(EPAS_CERTIFICATE_FILE, buffer), 11);

  // Pulling the key clears the opened state, and putting it back does not restore it.
  keys_.SetPresent(false);
  EXPECT_FALSE(key->IsKeyPresent());
  EXPECT_FALSE(key->KeyOpened());
  keys_.SetPresent(true);
  EXPECT_TRUE(key->IsKeyPresent());
  EXPECT_FALSE(key->KeyOpened());
}

// Even with a key inserted, presence reads false until the libraries are loaded.
TEST_F(UsbKeyTest, PresenceNeedsTheLibraries) {
  keys_.MakeEpassKey(kPin);
  auto key = MakeKey();
  EXPECT_FALSE(key->IsKeyPresent());
}

// ---- Key files ----

TEST_F(UsbKeyTest, ReadKeyFileTakesFilesUpTo4096BytesAndAlwaysClosesWhatItOpened) {
  // ReadKeyFile returns the number of bytes read for files of up to 4096 bytes, and
  // kKeyFileTooLarge or kKeyFileNotFound otherwise. On an error it leaves the buffer empty, and it
  // never shows a box.
  struct Case {
    const char* name;
    std::optional<size_t> size;  // nothing: the file is missing
    int result;
  };
  const Case cases[] = {
      {"empty", 0, 0},
      {"one byte", 1, 1},
      {"4096 bytes", 4096, 4096},
      {"4097 bytes", 4097, kKeyFileTooLarge},
      {"a megabyte", 1 << 20, kKeyFileTooLarge},
      {"missing", std::nullopt, kKeyFileNotFound},
  };
  auto key = OpenedKey();
  // A 900-byte second file; reading it after each case must return 900 and its exact bytes.
  const std::string privateKey = Bytes(900, 'k');
  keys_.SetEpassFile(EPAS_PRIVATE_KEY_FILE, privateKey);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content;
    if (c.size) {
      content = Bytes(*c.size, 'c');
      keys_.SetEpassFile(EPAS_CERTIFICATE_FILE, content);
    } else {
      keys_.RemoveEpassFile(EPAS_CERTIFICATE_FILE);
    }
    ScriptedBoxes boxes;
    std::vector<uint8_t> buffer{1, 2, 3};  // replaced, whatever happens
    EXPECT_EQ(key->ReadKeyFile(EPAS_CERTIFICATE_FILE, buffer), c.result);
    if (c.result >= 0)
      EXPECT_EQ(std::string(buffer.begin(), buffer.end()), content);
    else
      EXPECT_TRUE(buffer.empty());
    EXPECT_TRUE(boxes.boxes().empty());
    // The key refuses to open a file while another is open: the next read shows the last one closed.
    std::vector<uint8_t> next;
    ASSERT_EQ(key->ReadKeyFile(EPAS_PRIVATE_KEY_FILE, next), static_cast<int>(privateKey.size()));
    EXPECT_EQ(std::string(next.begin(), next.end()), privateKey);
  }
}

TEST_F(UsbKeyTest, ReadKeyFileReportsAKeyThatIsNotReady) {
  // A key that is not ready reads nothing. Without libraries it returns 0 silently. A key never
  // opened returns 0 with the not-initialised box. A key pulled after the PIN gives -7, and a key
  // missing its 0100 directory gives -9, both with the changedir box.
  struct Case {
    const char* name;
    std::function<std::unique_ptr<UsbKey>(UsbKeyTest&)> make;
    int result;
    std::optional<std::string> box;
  };
  const Case cases[] = {
      {"libraries not loaded", [](UsbKeyTest& t) { return t.MakeKey(); }, 0, std::nullopt},
      {"key never opened", [](UsbKeyTest& t) { return t.LoadedKey(); }, 0, "USBKEY 没有初始化!"},
      {"key pulled after the PIN",
       [](UsbKeyTest& t) {
         auto key = t.OpenedKey();
         t.keys_.SetPresent(false);
         return key;
       },
       -7, "changedir failed."},
      {"key without the directory",
       [](UsbKeyTest& t) {
         auto key = t.OpenedKey();
         fs::remove_all(t.keys_.EpassDirectory() / "0100");
         return key;
       },
       -9, "changedir failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = c.make(*this);
    keys_.SetEpassFile(EPAS_CERTIFICATE_FILE, "certificate");
    ScriptedBoxes boxes;
    std::vector<uint8_t> buffer;
    EXPECT_EQ(key->ReadKeyFile(EPAS_CERTIFICATE_FILE, buffer), c.result);
    EXPECT_TRUE(buffer.empty());
    const auto shown = boxes.boxes();
    ASSERT_EQ(shown.size(), c.box ? 1u : 0u);
    if (c.box) {
      EXPECT_EQ(shown[0].text, *c.box);
      EXPECT_EQ(shown[0].caption, platform::kApplicationTitle);
    }
    // The UsbKey is destroyed before its simulated key files are removed, so the next case's make
    // starts from a new key.
    key.reset();
    keys_.RemoveEpassKey();
  }
}

// KeyErrorMessage gives the table's text for a known negative code and the unknown-error text
// otherwise. -32's own entry has that same text, so only KeyErrorText, which returns nothing for a
// code without an entry, tells -32 apart from -18. Positive numbers are not negated, and
// kKeyPinEmpty has no entry.
TEST(KeyErrorMessages, NumbersWithoutATextShowTheUnknownError) {
  struct Case {
    int number;
    const char* text;
  };
  const Case cases[] = {
      {-4, "拒绝访问，口令错或者权限不够，请使用更高的权限，如MASTER。"},
      {-33, "缓冲区不足。"},
      {-32, "未知错误"},  // the table's own entry
      {-18, "未知错误"},  // between entries
      {-36, "未知错误"},
      {4, "未知错误"},  // not negated
      {kKeyPinEmpty, "未知错误"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(KeyErrorMessage(c.number), c.text);
  }
  EXPECT_FALSE(KeyErrorText(-18).has_value());
  EXPECT_EQ(KeyErrorText(-32), "未知错误");
}

// ---- Release ----

TEST_F(UsbKeyTest, ReleaseClosesTheKeyUnloadsTheLibrariesAndForgetsThePin) {
  // ReleaseKeyState closes the key, unloads both libraries and forgets the PIN, so VerifyPin
  // reports kKeyLibraryNotLoaded. After reloading, ReadKeyFile returns 0 until a new PIN step,
  // then reads the 11 bytes.
  auto key = OpenedKey();
  key->ReleaseKeyState();
  EXPECT_FALSE(key->KeyOpened());
  EXPECT_FALSE(key->LibrariesLoaded());
  EXPECT_FALSE(key->IsKeyPresent());
  EXPECT_EQ(key->VerifyPin(kPin), kKeyLibraryNotLoaded);
  key->ReleaseKeyState();  // twice is harmless

  ASSERT_TRUE(key->LoadKeyLibraries());
  keys_.SetEpassFile(EPAS_CERTIFICATE_FILE, "certificate");
  ScriptedBoxes boxes;
  std::vector<uint8_t> buffer;
  EXPECT_EQ(key->ReadKeyFile(EPAS_CERTIFICATE_FILE, buffer), 0);  // nothing open until the PIN step
  ScriptedSecrets secrets({kPin});
  ASSERT_TRUE(key->RunPinStep());
  EXPECT_EQ(key->ReadKeyFile(EPAS_CERTIFICATE_FILE, buffer), 11);
}

// Four threads call 50 times each: even-numbered threads verify the right PIN, odd-numbered
// threads check presence. Retries staying at 15 shows that no interleaved call turned a right PIN
// into a spent retry.
TEST_F(UsbKeyTest, ThreadsTakingTurnsOnOneKeyEachSeeAConsistentKey) {
  auto key = LoadedKey();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (t % 2 == 0) {
          if (key->VerifyPin(kPin) != 0) ++failures;
        } else {
          if (!key->IsKeyPresent()) ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(keys_.Retries(), 15);
}

// ---- PIN age ----

int64_t UtcSeconds(const test::KeyDate& date) {
  using namespace std::chrono;
  // Calendar date and time as Unix seconds with no time zone: {1970, 1, 2, 0, 0, 1} gives 86400 +
  // 1 = 86401.
  const sys_days days{year(date.year) / month(date.month) / day(date.day)};
  return duration_cast<seconds>(days.time_since_epoch()).count() + date.hour * 3600 + date.minute * 60 + date.second;
}

class PinAgeTest : public UsbKeyTest {
 protected:
  // Sets the calendar `secondsAfter` seconds past `date` read as UTC.
  void SetNow(const test::KeyDate& date, int64_t secondsAfter) {
    // Sets only the calendar time that SetClock::WallNow reports.
    clock_.wall = std::chrono::system_clock::time_point(std::chrono::seconds(UtcSeconds(date) + secondsAfter));
  }
};

// A time zone with summer time; its standard time is an hour ahead of UTC.
constexpr const char* kZoneWithSummerTime = "CET-1CEST,M3.5.0,M10.5.0/3";
// Seconds in one day, as used for the limits below.
constexpr int64_t kDay = 86400;

// CheckPinAge fails once the reader's date is at least the limit in days old, measured in seconds.
// A limit of 0, a negative one, or one without digits means no limit. Leading blanks are skipped
// and text after the digits is ignored. 30000 days is 2,592,000,000 seconds, past 32-bit range,
// and a 20-digit limit is expected to pass.
TEST_F(PinAgeTest, TheKeyDateAgainstTheLimit) {
  struct Case {
    const char* name;
    const char* pinDays;
    test::KeyDate date;
    int64_t nowAfterDate;  // seconds from the key's date (read as UTC) to now
    bool passes;
    const char* zone = "UTC";
  };
  const test::KeyDate may{2026, 5, 20, 8, 30, 15};
  const test::KeyDate leapDay{2024, 2, 29, 23, 59, 59};
  // In the summer cases 12:00 is read as CET standard time, 11:00 UTC. The date read as UTC minus
  // 3600 plus 90 days is exactly the limit.
  const Case cases[] = {
      {"no limit", "0", may, 4000 * kDay, true},
      {"negative limit", "-30", may, 4000 * kDay, true},
      {"limit without digits", "abc", may, 4000 * kDay, true},
      {"date in the future", "90", may, -kDay, true},
      {"date is now", "90", may, 0, true},
      {"one second short of the limit", "90", may, 90 * kDay - 1, true},
      {"exactly the limit", "90", may, 90 * kDay, false},
      {"long past the limit", "90", may, 900 * kDay, false},
      {"limit after blanks, before other text", " 90days", may, 90 * kDay, false},
      {"one day, exactly", "1", leapDay, kDay, false},
      {"one day, one second short", "1", leapDay, kDay - 1, true},
      {"limit beyond 32 bits of seconds", "30000", may, 29999 * kDay, true},
      {"limit beyond 32 bits, reached", "30000", may, int64_t{30000} * kDay, false},
      {"limit beyond any product", "99999999999999999999", may, 40000 * kDay, true},
      // Summer dates are read as standard time: 12:00 is 11:00 UTC.
      {"summer date, one second short", "90", {2026, 7, 1, 12, 0, 0}, -3600 + 90 * kDay - 1, true, kZoneWithSummerTime},
      {"summer date, exactly the limit", "90", {2026, 7, 1, 12, 0, 0}, -3600 + 90 * kDay, false, kZoneWithSummerTime},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // TZ is set and tzset() called for each case so local-time conversions use that zone. The call
    // after the loop reloads the TZ the ScopedEnv put back.
    test::ScopedEnv zone("TZ", c.zone);
    tzset();
    keys_.RemoveGeaReaders();
    // One reader, created with the key-present state, whose date record holds the case's date.
    keys_.AddGeaReader("Reader 0", GEA_STATE_KEY_PRESENT, test::DateRecordBytes(c.date));
    SetNow(c.date, c.nowAfterDate);
    EXPECT_EQ(MakeKey()->CheckPinAge(c.pinDays), c.passes);
  }
  tzset();
}

TEST_F(PinAgeTest, UnreadableDatesFailAndMissingKeysPass) {
  // Dates that cannot be read or are out of range fail the check. No reader, no reader holding a
  // key, or a GEA library that is missing, relative or the wrong one lets it pass. Only the first
  // reader holding a key is read.
  test::ScopedEnv zone("TZ", "UTC");
  tzset();
  const std::string old = test::DateRecordBytes({2000, 1, 1, 0, 0, 0});
  const std::string fresh = test::DateRecordBytes({2026, 12, 1, 0, 0, 0});
  struct Reader {
    const char* name;
    uint32_t state;
    std::optional<std::string> record;
  };
  struct Case {
    const char* name;
    std::vector<Reader> readers;
    bool passes;
    std::optional<fs::path> library = std::nullopt;  // default: the simulator
  };
  // The first 8 bytes of a record, too short to read.
  std::string shortRecord = old.substr(0, 8);
  // Writes value as two little-endian bytes into 16-bit field `field`. Field 7 is bytes 14 and 15,
  // so 1000 becomes 0xE8, 0x03.
  auto withField = [](std::string record, int field, unsigned value) {
    record[2 * field] = static_cast<char>(value & 0xFF);
    record[2 * field + 1] = static_cast<char>(value >> 8);
    return record;
  };
  const Case cases[] = {
      {"old date", {{"R", 0x20, old}}, false},
      {"fresh date", {{"R", 0x20, fresh}}, true},
      {"month 13", {{"R", 0x20, test::DateRecordBytes({2026, 13, 1, 0, 0, 0})}}, false},
      {"month 0", {{"R", 0x20, test::DateRecordBytes({2026, 0, 1, 0, 0, 0})}}, false},
      {"February 30", {{"R", 0x20, test::DateRecordBytes({2026, 2, 30, 0, 0, 0})}}, false},
      {"February 29 of a common year", {{"R", 0x20, test::DateRecordBytes({2026, 2, 29, 0, 0, 0})}}, false},
      {"day 0", {{"R", 0x20, test::DateRecordBytes({2026, 3, 0, 0, 0, 0})}}, false},
      {"hour 24", {{"R", 0x20, test::DateRecordBytes({2026, 3, 1, 24, 0, 0})}}, false},
      {"minute 60", {{"R", 0x20, test::DateRecordBytes({2026, 3, 1, 0, 60, 0})}}, false},
      {"milliseconds 1000", {{"R", 0x20, withField(fresh, 7, 1000)}}, false},
      {"all ones", {{"R", 0x20, std::string(16, '\xFF')}}, false},
      // Years past the record's range, one of which a 16-bit calendar year would take for a leap year.
      {"year 30828", {{"R", 0x20, test::DateRecordBytes({30828, 3, 1, 0, 0, 0})}}, false},
      {"February 29 of the year 34100", {{"R", 0x20, test::DateRecordBytes({34100, 2, 29, 0, 0, 0})}}, false},
      {"no date file", {{"R", 0x20, std::nullopt}}, false},
      {"short date file", {{"R", 0x20, shortRecord}}, false},
      {"no reader", {}, true},
      {"no reader holds a key", {{"A", 0x10, old}, {"B", 0x00, old}}, true},
      {"the first reader with a key counts", {{"A", 0x10, old}, {"B", 0x20, fresh}, {"C", 0x20, old}}, true},
      {"a later reader with a key counts", {{"A", 0x10, fresh}, {"B", 0x20, old}}, false},
      {"no library", {{"R", 0x20, old}}, true, fs::path("/nonexistent/libGEA23208.so")},
      {"library named by a relative path", {{"R", 0x20, old}}, true, fs::path("lib/libGEA23208.so")},
      {"a library that is not the vendor's", {{"R", 0x20, old}}, true, test::KeyLibraryDirectory() / "libEP1PK111.so"},
  };
  // With now at noon UTC on 13 December 2026, the fresh date is 12.5 days old, under the 90-day
  // limit, and the old one is far past it.
  clock_.wall = std::chrono::system_clock::time_point(std::chrono::seconds(UtcSeconds({2026, 12, 13, 12, 0, 0})));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keys_.RemoveGeaReaders();
    for (const Reader& reader : c.readers) keys_.AddGeaReader(reader.name, reader.state, reader.record);
    EXPECT_EQ(MakeKey(c.library.value_or(test::GeaLibraryPath()))->CheckPinAge("90"), c.passes);
  }
}

// ---- The script that makes keys for the demo ----

TEST_F(UsbKeyTest, KeysMadeByTheDemoScriptAreTheKeysTheClientReads) {
  // The script at this path must create keys that UsbKey reads. It creates an ePass key with PIN
  // 5678 and 4 retries, pulls and re-inserts it, and writes GEA dates given relative to now.
  const fs::path script = fs::path(__FILE__).parent_path() / "../../tools/key-simulators/make-key.sh";
  ASSERT_TRUE(fs::exists(script));
  auto run = [&](const std::string& arguments) {
    return test::RunShell("TESSALY_SIMULATED_KEYS='" + keys_.root().string() + "' '" + script.string() + "' " +
                          arguments + " 2>&1");
  };
  // 28 bytes, counting the newline; the certificate read from the key must return exactly that
  // many.
  test::WriteFile(dir_ / "cert.pem", "-----BEGIN CERTIFICATE-----\n");
  ASSERT_EQ(run("epass --pin 5678 --retries 4 --cert '" + (dir_ / "cert.pem").string() + "'").exitCode, 0);
  test::RegisterKeyLibraries(registry_);
  auto key = MakeKey();
  ASSERT_TRUE(key->LoadKeyLibraries());
  ScriptedSecrets secrets({"5678"});
  ASSERT_TRUE(key->RunPinStep());
  std::vector<uint8_t> buffer;
  EXPECT_EQ(key->ReadKeyFile(EPAS_CERTIFICATE_FILE, buffer), 28);
  EXPECT_EQ(keys_.Retries(), 4);
  ASSERT_EQ(run("pull").exitCode, 0);
  EXPECT_FALSE(key->IsKeyPresent());
  ASSERT_EQ(run("insert").exitCode, 0);
  EXPECT_TRUE(key->IsKeyPresent());

  // The script's relative dates are computed from the real time, so the clock's calendar time is
  // set to match.
  clock_.wall = std::chrono::system_clock::now();
  struct Case {
    const char* date;
    bool passes;
  };
  const Case cases[] = {{"100 days ago", false}, {"10 days ago", true}, {"tomorrow", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    ASSERT_EQ(run(std::string("gea --reader 'Reader 1' --date '") + c.date + "'").exitCode, 0);
    EXPECT_EQ(key->CheckPinAge("90"), c.passes);
  }
  // A reader name with "../" must make the script fail without creating anything outside the key
  // root.
  EXPECT_NE(run("gea --reader ../escape").exitCode, 0);
  EXPECT_FALSE(fs::exists(keys_.root() / "escape"));
}

// ---- Odd files on the simulated keys ----

TEST_F(UsbKeyTest, OddFilesOnTheKeyGiveErrorsNotHangs) {
  // UTC makes the date records read without an offset, so the default "old" record fails the
  // 90-day check from this now.
  test::ScopedEnv zone("TZ", "UTC");
  clock_.wall = std::chrono::system_clock::time_point(std::chrono::seconds(UtcSeconds({2026, 12, 13, 0, 0, 0})));
  const fs::path reader = keys_.root() / "gea23208" / "R";
  const fs::path epass = keys_.EpassDirectory();
  // Replaces a path with a FIFO. Opening a FIFO for reading with no writer would block, so these
  // cases check the code returns instead of waiting.
  auto fifo = [](const fs::path& path) {
    fs::remove_all(path);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  };
  struct Case {
    const char* name;
    std::function<void()> spoil;
    int verify;  // VerifyPin's answer for the right PIN
    int read;    // ReadKeyFile's for the certificate, after a verified PIN
    bool pinAgePasses;
  };
  const std::string old = test::DateRecordBytes({2000, 1, 1, 0, 0, 0});
  const std::string fresh = test::DateRecordBytes({2026, 12, 1, 0, 0, 0});
  // By default the right PIN verifies, the certificate reads 11 bytes, and the old date fails the
  // age check. A state file that is not hex, or is far too long, keeps the reader from counting as
  // holding a key, so the check passes. A non-numeric retries file blocks the PIN (-14), a missing
  // or FIFO PIN file gives -4, and a certificate that is a directory, FIFO or link reads -20.
  const Case cases[] = {
      {"nothing odd", [] {}, 0, 11, false},
      {"state not hex", [&] { test::WriteFile(reader / "state", "zz\n"); }, 0, 11, true},
      {"state far too long", [&] { test::WriteFile(reader / "state", std::string(5000, '2')); }, 0, 11, true},
      {"date file is a directory",
       [&] {
         fs::remove(reader / "0021");
         fs::create_directory(reader / "0021");
       },
       0, 11, false},
      {"date file is a FIFO", [&] { fifo(reader / "0021"); }, 0, 11, false},
      {"date file longer than a record", [&] { test::WriteFile(reader / "0021", fresh + old); }, 0, 11, true},
      {"retries not a number", [&] { test::WriteFile(epass / "retries", "many\n"); }, -14, 0, false},
      {"no retries file", [&] { fs::remove(epass / "retries"); }, 0, 11, false},
      {"no PIN file", [&] { fs::remove(epass / "pin"); }, -4, 0, false},
      {"PIN file is a FIFO", [&] { fifo(epass / "pin"); }, -4, 0, false},
      {"certificate is a directory",
       [&] {
         fs::remove(epass / "0100" / "0001");
         fs::create_directory(epass / "0100" / "0001");
       },
       0, -20, false},
      {"certificate is a FIFO", [&] { fifo(epass / "0100" / "0001"); }, 0, -20, false},
      {"certificate is a link",
       [&] {
         fs::remove(epass / "0100" / "0001");
         fs::create_symlink("/etc/passwd", epass / "0100" / "0001");
       },
       0, -20, false},
  };
  test::RegisterKeyLibraries(registry_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rebuilds both simulated keys from scratch before one file is spoiled.
    keys_.RemoveEpassKey();
    keys_.RemoveGeaReaders();
    keys_.MakeEpassKey(kPin);
    keys_.SetEpassFile(EPAS_CERTIFICATE_FILE, "certificate");
    keys_.AddGeaReader("R", GEA_STATE_KEY_PRESENT, old);
    c.spoil();
    auto key = MakeKey();
    ASSERT_TRUE(key->LoadKeyLibraries());
    ScriptedBoxes boxes;
    EXPECT_EQ(key->VerifyPin(kPin), c.verify);
    std::vector<uint8_t> buffer;
    // The certificate is read only after a successful verify, since the key's files stay closed
    // without it.
    if (c.verify == 0) {
      EXPECT_EQ(key->ReadKeyFile(EPAS_CERTIFICATE_FILE, buffer), c.read);
    }
    EXPECT_EQ(key->CheckPinAge("90"), c.pinAgePasses);
  }
}

}  // namespace
}  // namespace tessaly::credentials
