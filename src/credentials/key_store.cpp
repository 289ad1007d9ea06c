/*
 * Lists and signs with certificates held on the present tokens of PKCS#11 modules registered as
 * CSPs in the local-machine registry. Modules are loaded through a process-wide, reference-counted
 * table, so several stores share one dlopen and one C_Initialize. Each store's Module keeps one
 * session per token, keyed by slot and checked against the token's label and serial. Walk drives
 * every query: it matches providers by name, refreshes each module, visits the X.509 certificate
 * objects of each slot, derives their key usage and hands each described certificate to a visitor
 * that can stop the walk. Choose adds the name and SHA-1 match and the login, and Sign makes the
 * CKM_RSA_PKCS signature; every public method holds the store mutex.
 */
#include "credentials/key_store.h"

#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <p11-kit-1/p11-kit/pkcs11.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "credentials/base64_text.h"
#include "credentials/key_device.h"
#include "credentials/signature.h"
#include "hostid/md5.h"
#include "platform/ascii.h"
#include "platform/clock.h"
#include "platform/message_box.h"
#include "platform/secret_prompt.h"
#include "platform/wipe.h"

namespace tessaly::credentials {
namespace {

// Each name of a label is read into a 128-byte buffer with its terminator.
constexpr size_t kMaxNameBytes = 127;

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Parses one DER certificate; bytes after it are ignored, and a parse failure gives a null pointer
// that every caller tests.
X509Ptr ParseCertificate(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())), &X509_free);
}

// OpenSSL converts any ASN.1 string type to UTF-8 and allocates the buffer freed here; a failed
// conversion gives "", which the name fallbacks treat as absent.
std::string Utf8Of(const ASN1_STRING* value) {
  unsigned char* out = nullptr;
  int length = ASN1_STRING_to_UTF8(&out, value);
  if (length < 0) return {};
  std::string text(reinterpret_cast<const char*>(out), static_cast<size_t>(length));
  OPENSSL_free(out);
  return text;
}

// Only the first entry of the attribute counts, since the search starts after index -1; a subject
// with two CN entries yields the first.
std::string FirstEntry(const X509_NAME* name, int nid) {
  int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return {};
  return Utf8Of(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
}

// Returns the first rfc822Name among the extension's alternative names and skips other name types;
// the loop ends once one is found, and the decoded stack is freed either way.
std::string AltNameEmail(X509* cert, int nid) {
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, nid, nullptr, nullptr));
  if (!names) return {};
  std::string email;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && email.empty(); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type == GEN_EMAIL) email = Utf8Of(name->d.rfc822Name);
  }
  GENERAL_NAMES_free(names);
  return email;
}

// Keeps the first non-empty of CN, OU, O and emailAddress; only when all four are empty does the
// alt-name e-mail count. A subject with only O=Example and an alt-name e-mail gives "Example".
std::string SimpleName(X509* cert, bool issuer) {
  const X509_NAME* name = issuer ? X509_get_issuer_name(cert) : X509_get_subject_name(cert);
  for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    std::string text = FirstEntry(name, nid);
    if (!text.empty()) return text;
  }
  return AltNameEmail(cert, issuer ? NID_issuer_alt_name : NID_subject_alt_name);
}

// timegm reads the broken-down time as UTC, so the local time zone never enters; a null or
// unparsable time gives nullopt, which Describe treats as not valid.
std::optional<int64_t> UnixTimeOf(const ASN1_TIME* time) {
  struct tm parts {};
  if (!time || ASN1_TIME_to_tm(time, &parts) != 1) return std::nullopt;
  return static_cast<int64_t>(timegm(&parts));
}

// A certificate as the store reads it off a token, before its CSP is known.
struct TokenCertificate {
  StoreCertificate cert;
  std::vector<uint8_t> id;  // CKA_ID shared with its keys
};

// The DER is taken by value so it can be moved into the result; a parse or digest failure drops
// the certificate from every listing.
std::optional<StoreCertificate> Describe(std::vector<uint8_t> der) {
  X509Ptr x509 = ParseCertificate(der);
  if (!x509) return std::nullopt;
  StoreCertificate c;
  // The names as far as they are shown: the login finds a certificate again by its label's halves.
  c.subject = CutUtf8(SimpleName(x509.get(), false), kMaxNameBytes);
  c.issuer = CutUtf8(SimpleName(x509.get(), true), kMaxNameBytes);
  // Choose matches subject and issuer separately, not this joined label.
  c.label = c.subject + "@" + c.issuer;
  unsigned char sha1[EVP_MAX_MD_SIZE];
  unsigned int sha1Length = 0;
  if (EVP_Digest(der.data(), der.size(), sha1, &sha1Length, EVP_sha1(), nullptr) != 1) return std::nullopt;
  c.sha1Hex = hostid::HexText(sha1, sha1Length);
  auto notBefore = UnixTimeOf(X509_get0_notBefore(x509.get()));
  auto notAfter = UnixTimeOf(X509_get0_notAfter(x509.get()));
  // An unreadable notAfter is stored as 0, so SortForPage puts it after any positive notAfter of
  // the same validity.
  c.notAfter = notAfter.value_or(0);
  const int64_t now = platform::UnixSeconds(platform::SystemClock());
  // Both bounds must be readable and both ends count, so now equal to notAfter is still valid.
  c.valid = notBefore && notAfter && *notBefore <= now && now <= *notAfter;
  c.der = std::move(der);
  return c;
}

// ---- PKCS#11 -------------------------------------------------------------------------------------

struct Attribute {
  CK_ATTRIBUTE_TYPE type;
  std::vector<uint8_t> value;
};

// A module loaded once for the whole process, shared by every store that names it: finalising it
// under another store would end that store's sessions.
struct Library {
  std::string path;
  void* handle = nullptr;
  // The function list from C_GetFunctionList; every module call goes through it.
  CK_FUNCTION_LIST_PTR f = nullptr;
  bool ownsInit = false;  // initialised here, so finalised here
  // The number of Modules holding this entry; ReleaseLibrary tears the entry down at zero, and
  // Module reads it under LibrariesMutex.
  int users = 0;
};

// Function-local statics are built on first use; this one mutex guards the list below and every
// users count.
std::mutex& LibrariesMutex() {
  static std::mutex mutex;
  return mutex;
}
// unique_ptr elements keep each Library at a fixed address while the vector grows, because Modules
// hold raw pointers to them.
std::vector<std::unique_ptr<Library>>& Libraries() {
  static std::vector<std::unique_ptr<Library>> libraries;
  return libraries;
}

// CKF_OS_LOCKING_OK lets the module use native OS locking; no mutex callbacks are passed.
CK_RV Initialize(CK_FUNCTION_LIST_PTR f) {
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  return f->C_Initialize(&args);
}

// An existing entry only gains a user. A new path is opened, its function list fetched and
// initialised, all under the lock, so no two stores of this process initialise the same path
// twice.
Library* AcquireLibrary(const std::string& path) {
  std::lock_guard lock(LibrariesMutex());
  for (auto& l : Libraries()) {
    if (l->path == path) {
      ++l->users;
      return l.get();
    }
  }
  // RTLD_NOW resolves every symbol at load, so a broken module fails here; RTLD_LOCAL keeps its
  // symbols out of later lookups.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return nullptr;
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
  CK_FUNCTION_LIST_PTR functions = nullptr;
  if (!getList || getList(&functions) != CKR_OK || !functions) {
    dlclose(handle);
    return nullptr;
  }
  // CKR_CRYPTOKI_ALREADY_INITIALIZED means another part of the process initialised it; the module
  // is still used, but ownsInit stays false so it is never finalised from here.
  CK_RV rv = Initialize(functions);
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    dlclose(handle);
    return nullptr;
  }
  auto library = std::make_unique<Library>();
  library->path = path;
  library->handle = handle;
  library->f = functions;
  library->ownsInit = rv == CKR_OK;
  library->users = 1;
  Libraries().push_back(std::move(library));
  return Libraries().back().get();
}

// Called once per successful AcquireLibrary; at zero users it finalises only what was initialised
// here, unloads and erases the entry, after which the pointer must not be used.
void ReleaseLibrary(Library* library) {
  std::lock_guard lock(LibrariesMutex());
  if (--library->users > 0) return;
  if (library->ownsInit) library->f->C_Finalize(nullptr);
  dlclose(library->handle);
  std::erase_if(Libraries(), [&](const auto& l) { return l.get() == library; });
}

// A store's use of one module: the sessions it keeps on the module's tokens.
class Module {
 public:
  static std::unique_ptr<Module> Load(const std::string& path) {
    Library* library = AcquireLibrary(path);
    if (!library) return nullptr;
    return std::unique_ptr<Module>(new Module(library));
  }

  ~Module() {
    {
      std::lock_guard lock(LibrariesMutex());
      // Closing a token's last session logs its user out; another store's sessions keep theirs.
      for (auto& [slot, token] : tokens_) {
        // C_Logout ends the login shared by all of the application's sessions on that token, hence
        // the sole-user test.
        if (library_->users == 1) f_->C_Logout(token.session);
        f_->C_CloseSession(token.session);
      }
    }
    ReleaseLibrary(library_);
  }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  const std::string& path() const { return library_->path; }
  CK_FUNCTION_LIST_PTR f() const { return f_; }

  // Some modules (SoftHSM2) learn of tokens added by other processes only when initialised
  // afresh. That is done while nothing would be lost: no other store uses the module and no
  // token of it is logged in.
  void Refresh() {
    PresentSlots();  // lets go of the sessions of tokens gone meanwhile
    std::lock_guard lock(LibrariesMutex());
    // Finalising is only done when this store alone holds the library and initialised it here;
    // otherwise other stores' sessions would end.
    if (library_->users != 1 || !library_->ownsInit) return;
    for (auto& [slot, token] : tokens_) {
      CK_SESSION_INFO state{};
      if (f_->C_GetSessionInfo(token.session, &state) == CKR_OK &&
          (state.state == CKS_RO_USER_FUNCTIONS || state.state == CKS_RW_USER_FUNCTIONS))
        return;
    }
    // C_Finalize invalidates every session, so the map is cleared first; later Session calls open
    // new ones.
    tokens_.clear();
    f_->C_Finalize(nullptr);
    if (Initialize(f_) != CKR_OK) library_->ownsInit = false;  // a broken module lists nothing
  }

  // The slots whose tokens are present and initialised now, asked afresh.
  std::vector<CK_SLOT_ID> PresentSlots() {
    // The first call counts slots with a token present and the second fills them; the count may
    // shrink in between, hence the resize.
    CK_ULONG count = 0;
    if (f_->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK) return {};
    std::vector<CK_SLOT_ID> slots(count);
    if (count > 0 && f_->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK) return {};
    slots.resize(count);
    std::vector<CK_SLOT_ID> present;
    for (CK_SLOT_ID slot : slots) {
      CK_TOKEN_INFO info{};
      if (f_->C_GetTokenInfo(slot, &info) == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED)) present.push_back(slot);
    }
    // Sessions of slots no longer listed are closed and forgotten, so the map only names present
    // slots.
    for (auto it = tokens_.begin(); it != tokens_.end();) {
      if (std::find(present.begin(), present.end(), it->first) != present.end()) {
        ++it;
        continue;
      }
      f_->C_CloseSession(it->second.session);
      it = tokens_.erase(it);
    }
    return present;
  }

  // The session kept on the token in `slot`, opened when there is none or the token changed.
  std::optional<CK_SESSION_HANDLE> Session(CK_SLOT_ID slot) {
    CK_TOKEN_INFO info{};
    if (f_->C_GetTokenInfo(slot, &info) != CKR_OK) return std::nullopt;
    // Label and serial are fixed-width padded fields taken whole, so a different token put in the
    // same slot yields a different identity and a fresh session.
    std::string identity(reinterpret_cast<const char*>(info.label), sizeof info.label);
    identity.append(reinterpret_cast<const char*>(info.serialNumber), sizeof info.serialNumber);
    auto it = tokens_.find(slot);
    if (it != tokens_.end()) {
      CK_SESSION_INFO session{};
      // The kept session is reused only while the identity matches and the module still knows it;
      // otherwise it is closed and reopened.
      if (it->second.identity == identity && f_->C_GetSessionInfo(it->second.session, &session) == CKR_OK)
        return it->second.session;
      f_->C_CloseSession(it->second.session);
      tokens_.erase(it);
    }
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    // Without CKF_RW_SESSION the session is read-only, which is enough for finding, reading, login
    // and signing.
    if (f_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) return std::nullopt;
    tokens_[slot] = Token{identity, session};
    return session;
  }

  // True when the token's user is logged in on `session` or needs no login.
  bool LoggedIn(CK_SLOT_ID slot, CK_SESSION_HANDLE session) {
    CK_TOKEN_INFO info{};
    if (f_->C_GetTokenInfo(slot, &info) != CKR_OK) return false;
    // A token without CKF_LOGIN_REQUIRED counts as logged in, so EnsureLogin never prompts for it.
    if (!(info.flags & CKF_LOGIN_REQUIRED)) return true;
    CK_SESSION_INFO state{};
    if (f_->C_GetSessionInfo(session, &state) != CKR_OK) return false;
    return state.state == CKS_RO_USER_FUNCTIONS || state.state == CKS_RW_USER_FUNCTIONS;
  }

  // True for tokens with their own PIN entry; EnsureLogin then passes a null PIN.
  bool ProtectedAuthenticationPath(CK_SLOT_ID slot) {
    CK_TOKEN_INFO info{};
    return f_->C_GetTokenInfo(slot, &info) == CKR_OK && (info.flags & CKF_PROTECTED_AUTHENTICATION_PATH);
  }

  // Matches by class and, when given, the exact CKA_ID bytes; a failed search start gives an empty
  // list.
  std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE session, CK_OBJECT_CLASS cls,
                                     const std::vector<uint8_t>* id = nullptr) {
    std::vector<CK_ATTRIBUTE> search;
    search.push_back(CK_ATTRIBUTE{CKA_CLASS, &cls, sizeof cls});
    if (id) search.push_back(CK_ATTRIBUTE{CKA_ID, const_cast<uint8_t*>(id->data()), id->size()});
    std::vector<CK_OBJECT_HANDLE> found;
    if (f_->C_FindObjectsInit(session, search.data(), search.size()) != CKR_OK) return found;
    // Results come 32 at a time until a call returns none or fails, and the search is always
    // finalised so the session can start another.
    CK_OBJECT_HANDLE batch[32];
    CK_ULONG count = 0;
    while (f_->C_FindObjects(session, batch, 32, &count) == CKR_OK && count > 0)
      found.insert(found.end(), batch, batch + count);
    f_->C_FindObjectsFinal(session);
    return found;
  }

  // Size query, then fill; CK_UNAVAILABLE_INFORMATION, as for a sensitive attribute, gives
  // nullopt, while an empty attribute gives an empty vector.
  std::optional<std::vector<uint8_t>> Read(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    if (f_->C_GetAttributeValue(session, object, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
      return std::nullopt;
    std::vector<uint8_t> value(a.ulValueLen);
    a.pValue = value.data();
    if (f_->C_GetAttributeValue(session, object, &a, 1) != CKR_OK) return std::nullopt;
    value.resize(a.ulValueLen);
    return value;
  }

  template <typename T>
  std::optional<T> ReadScalar(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    T value{};
    CK_ATTRIBUTE a{type, &value, sizeof value};
    if (f_->C_GetAttributeValue(session, object, &a, 1) != CKR_OK || a.ulValueLen != sizeof value) return std::nullopt;
    return value;
  }

  bool Flag(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    // An unreadable or missing flag counts as false.
    return ReadScalar<CK_BBOOL>(session, object, type).value_or(CK_FALSE) == CK_TRUE;
  }

 private:
  struct Token {
    std::string identity;  // label and serial number: a token put in its slot's place is another token
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  };

  explicit Module(Library* library) : library_(library), f_(library->f) {}

  Library* library_;
  CK_FUNCTION_LIST_PTR f_;
  // One kept session per slot; entries are removed by PresentSlots, Session and Refresh.
  std::map<CK_SLOT_ID, Token> tokens_;
};

// A certificate found on a token, with where it lies.
struct Found {
  StoreCertificate cert;
  // Points into the store's modules, so a Found stays usable only while the store lock is held and
  // until Release.
  Module* module = nullptr;
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  std::vector<uint8_t> id;
};

// kNone means no private key with that ID even after login, so the search goes on; kStop means the
// login was cancelled or failed, ending it.
enum class KeyOutcome { kFound, kNone, kStop };

}  // namespace

std::string CutUtf8(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  size_t end = maxBytes;
  // Back off continuation bytes to the start of the character that does not fit.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

// Unparsable DER gives "".
std::string SimpleDisplayName(std::span<const uint8_t> der, bool issuer) {
  X509Ptr cert = ParseCertificate(der);
  return cert ? SimpleName(cert.get(), issuer) : std::string();
}

struct CertificateStore::Impl {
  explicit Impl(const platform::Registry& r) : registry(r) {}

  platform::Registry registry;
  std::mutex mutex;
  // Each module path is loaded once for this store until Release clears the list.
  std::vector<std::unique_ptr<Module>> modules;

  // The registered CSPs in hive order with their module paths.
  std::vector<std::pair<std::string, std::string>> Providers() {
    std::vector<std::pair<std::string, std::string>> providers;
    // Only absolute Image Path values are kept; CSP keys without a readable one are skipped. The
    // registry is read afresh on every walk.
    for (const auto& csp : registry.SubKeys(platform::Hive::kLocalMachine, kProviderKeyPrefix)) {
      auto key = registry.OpenKey(platform::Hive::kLocalMachine, std::string(kProviderKeyPrefix) + csp);
      auto path = key ? key->ReadText("Image Path") : std::nullopt;
      if (path && !path->empty() && path->front() == '/') providers.emplace_back(csp, *path);
    }
    return providers;
  }

  Module* ModuleFor(const std::string& path) {
    for (auto& m : modules)
      if (m->path() == path) return m.get();
    auto loaded = Module::Load(path);
    // A failed load is not remembered, so it is tried again on the next walk.
    if (!loaded) return nullptr;  // skipped silently
    modules.push_back(std::move(loaded));
    return modules.back().get();
  }

  // Bits from every private key with the same CKA_ID are OR'd together. Public keys stand in only
  // when no private key gave a bit and the session is not logged in: a token hiding its keys but
  // showing a public key with CKA_VERIFY gives 2.
  uint32_t KeySpec(Module& m, CK_SLOT_ID slot, CK_SESSION_HANDLE session, const std::vector<uint8_t>& id) {
    uint32_t usage = 0;
    for (CK_OBJECT_HANDLE key : m.Find(session, CKO_PRIVATE_KEY, &id)) {
      if (m.Flag(session, key, CKA_SIGN)) usage |= kKeySpecSignature;
      if (m.Flag(session, key, CKA_DECRYPT)) usage |= kKeySpecExchange;
    }
    if (usage != 0 || m.LoggedIn(slot, session)) return usage;
    // The private key stays hidden until login; its public half tells what it is for.
    for (CK_OBJECT_HANDLE key : m.Find(session, CKO_PUBLIC_KEY, &id)) {
      if (m.Flag(session, key, CKA_VERIFY)) usage |= kKeySpecSignature;
      if (m.Flag(session, key, CKA_ENCRYPT)) usage |= kKeySpecExchange;
    }
    return usage;
  }

  // Walks the qualifying certificates of `cspName` in store order; `visit` returns false to stop.
  template <typename Visit>
  void Walk(std::string_view cspName, Visit&& visit) {
    for (const auto& [csp, path] : Providers()) {
      // Several CSP entries may name one module path; its certificates are then visited once per
      // such CSP, each with that CSP's name.
      if (!platform::EqualsIgnoreAsciiCase(csp, cspName)) continue;
      Module* m = ModuleFor(path);
      if (!m) continue;
      m->Refresh();
      for (CK_SLOT_ID slot : m->PresentSlots()) {
        auto session = m->Session(slot);
        if (!session) continue;
        for (CK_OBJECT_HANDLE object : m->Find(*session, CKO_CERTIFICATE)) {
          // Objects that are not X.509, or whose type cannot be read, are skipped.
          if (m->ReadScalar<CK_CERTIFICATE_TYPE>(*session, object, CKA_CERTIFICATE_TYPE).value_or(~0UL) != CKC_X_509)
            continue;
          auto der = m->Read(*session, object, CKA_VALUE);
          auto id = m->Read(*session, object, CKA_ID);
          // Keys are matched by CKA_ID, so a certificate without a readable value or ID is
          // dropped.
          if (!der || !id) continue;
          uint32_t usage = KeySpec(*m, slot, *session, *id);
          if (!(usage & (kKeySpecSignature | kKeySpecExchange))) continue;
          auto cert = Describe(std::move(*der));
          if (!cert) continue;
          cert->cspName = csp;
          cert->keySpec = usage;
          // A false return from the visitor ends the whole walk across all providers.
          if (!visit(Found{std::move(*cert), m, slot, *session, std::move(*id)})) return;
        }
      }
    }
  }

  // Logs the token's user in when the token needs it, asking for the PIN.
  bool EnsureLogin(Module& m, CK_SLOT_ID slot, CK_SESSION_HANDLE session) {
    // No prompt when already logged in or no login is needed, so the PIN is asked once per token
    // while its session lasts.
    if (m.LoggedIn(slot, session)) return true;
    CK_RV rv;
    if (m.ProtectedAuthenticationPath(slot)) {
      rv = m.f()->C_Login(session, CKU_USER, nullptr, 0);
    } else {
      auto pin = platform::AskSecret(platform::SecretKind::kPin);
      // A cancelled prompt fails without a message.
      if (!pin) return false;
      rv = m.f()->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin->data()), pin->size());
      // The PIN is wiped whatever the login returned.
      platform::Wipe(*pin);
    }
    // CKR_USER_ALREADY_LOGGED_IN counts as success because the login is shared by the
    // application's sessions.
    if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) return true;
    platform::ShowMessageBox(KeyErrorMessage(kKeyPinTooLong), "提示");
    return false;
  }

  // The private key of a found certificate, logging in first when the token hides it.
  std::pair<KeyOutcome, CK_OBJECT_HANDLE> PrivateKey(const Found& f) {
    // Login comes before the search because some tokens show private keys only after it.
    if (!EnsureLogin(*f.module, f.slot, f.session)) return {KeyOutcome::kStop, CK_INVALID_HANDLE};
    auto keys = f.module->Find(f.session, CKO_PRIVATE_KEY, &f.id);
    if (keys.empty()) return {KeyOutcome::kNone, CK_INVALID_HANDLE};
    // With several matching keys the first is used.
    return {KeyOutcome::kFound, keys.front()};
  }

  // The first qualifying certificate with those names (and SHA-1) whose private key can be used.
  std::optional<std::pair<Found, CK_OBJECT_HANDLE>> Choose(std::string_view cspName, std::string_view subject,
                                                           std::string_view issuer, std::string_view sha1Hex) {
    std::optional<std::pair<Found, CK_OBJECT_HANDLE>> chosen;
    Walk(cspName, [&](Found f) {
      // Subject and issuer must match byte for byte; only the SHA-1 match ignores ASCII case.
      if (f.cert.subject != subject || f.cert.issuer != issuer) return true;
      if (!sha1Hex.empty() && !platform::EqualsIgnoreAsciiCase(f.cert.sha1Hex, sha1Hex)) return true;
      auto [outcome, key] = PrivateKey(f);
      if (outcome == KeyOutcome::kFound) chosen.emplace(std::move(f), key);
      // Only kNone continues the walk, so a found key and a failed login both end it.
      return outcome == KeyOutcome::kNone;
    });
    return chosen;
  }

  std::optional<std::vector<uint8_t>> Sign(const Found& f, CK_OBJECT_HANDLE key) {
    X509Ptr cert = ParseCertificate(f.cert.der);
    EVP_PKEY* pub = cert ? X509_get0_pubkey(cert.get()) : nullptr;
    Module& m = *f.module;
    // The certificate's public key must be RSA and no longer than kMaxSignatureBytes, and the
    // token key must be CKK_RSA; any other case shows the wrong-certificate message.
    if (!pub || EVP_PKEY_get_base_id(pub) != EVP_PKEY_RSA ||
        static_cast<size_t>(EVP_PKEY_get_size(pub)) > kMaxSignatureBytes ||
        m.ReadScalar<CK_KEY_TYPE>(f.session, key, CKA_KEY_TYPE).value_or(~0UL) != CKK_RSA) {
      platform::ShowMessageBox(kWrongCertificateText, kWrongCertificateCaption);
      return std::nullopt;
    }
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    if (m.f()->C_SignInit(f.session, &mechanism, key) != CKR_OK) return std::nullopt;
    // CKM_RSA_PKCS pads with PKCS#1 v1.5 but hashes nothing, so this input is signed as given.
    std::vector<uint8_t> input = SignMaterialDigestInfo();
    CK_ULONG length = 0;
    // Length query, then fill; the second call may report fewer bytes, hence the resize.
    if (m.f()->C_Sign(f.session, input.data(), input.size(), nullptr, &length) != CKR_OK) return std::nullopt;
    std::vector<uint8_t> signature(length);
    if (m.f()->C_Sign(f.session, input.data(), input.size(), signature.data(), &length) != CKR_OK) return std::nullopt;
    signature.resize(length);
    if (length > kMaxSignatureBytes) {  // a token key longer than its certificate claims
      platform::ShowMessageBox(kWrongCertificateText, kWrongCertificateCaption);
      return std::nullopt;
    }
    // A signature that does not verify against the certificate is never returned.
    if (!VerifyBinding(f.cert.der, signature)) return std::nullopt;
    return signature;
  }
};

CertificateStore::CertificateStore(const platform::Registry& registry) : impl_(std::make_unique<Impl>(registry)) {}

CertificateStore::~CertificateStore() { Release(); }

std::vector<StoreCertificate> CertificateStore::Certificates(std::string_view cspName) {
  std::lock_guard lock(impl_->mutex);
  std::vector<StoreCertificate> list;
  // Every qualifying certificate is kept; KeySpec only reads objects, so listing never logs in.
  impl_->Walk(cspName, [&](Found f) {
    list.push_back(std::move(f.cert));
    return true;
  });
  return list;
}

void CertificateStore::SortForPage(std::vector<StoreCertificate>& list) {
  std::stable_sort(list.begin(), list.end(), [](const StoreCertificate& a, const StoreCertificate& b) {
    // Swapping a and b in the first two fields sorts valid first and then later notAfter first:
    // for two valid certificates with notAfter 200 and 100, the one with 200 comes first; ties
    // fall to ascending label, then sha1Hex.
    return std::forward_as_tuple(b.valid, b.notAfter, a.label, a.sha1Hex) <
           std::forward_as_tuple(a.valid, a.notAfter, b.label, b.sha1Hex);
  });
}

bool CertificateStore::HasCertificateFor(std::string_view cspName) {
  std::lock_guard lock(impl_->mutex);
  bool found = false;
  impl_->Walk(cspName, [&](const Found&) {
    found = true;
    // Returning false stops at the first qualifying certificate.
    return false;
  });
  return found;
}

std::string CertificateStore::GetStoreCertificateText(std::string_view cspName, std::string_view subject,
                                                      std::string_view issuer, std::string_view sha1Hex) {
  std::lock_guard lock(impl_->mutex);
  auto chosen = impl_->Choose(cspName, subject, issuer, sha1Hex);
  // Choose may prompt for the PIN; only the DER is encoded.
  return chosen ? Base64Text(chosen->first.cert.der) : std::string();
}

std::string CertificateStore::SignWithStoreCertificate(std::string_view cspName, std::string_view subject,
                                                       std::string_view issuer, std::string_view sha1Hex) {
  std::lock_guard lock(impl_->mutex);
  auto chosen = impl_->Choose(cspName, subject, issuer, sha1Hex);
  if (!chosen) return {};
  // The session in the chosen Found stays open because the store lock is held across Choose and
  // Sign.
  auto signature = impl_->Sign(chosen->first, chosen->second);
  return signature ? Base64Text(*signature) : std::string();
}

void CertificateStore::Release() {
  if (!impl_) return;
  std::lock_guard lock(impl_->mutex);
  // Destroying each Module logs out when it is the library's last user, closes its sessions and
  // releases the library; calling this again finds nothing left to free.
  impl_->modules.clear();
}

}  // namespace tessaly::credentials
