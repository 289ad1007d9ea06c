#include "xml/xml_document.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/ascii.h"
#include "platform/files.h"
#include "platform/textconv.h"
#include "xml/encodings.h"

namespace tessaly::xml {
namespace {

// The 252 HTML 4.01 character entities and "apos", by name folded to lower case (where two names
// fold alike, the form with capitals is the one kept).
struct Named {
  std::string_view name;
  uint32_t code;
};
constexpr Named kEntities[] = {
    {"aacute", 193},
    {"acirc", 194},
    {"acute", 180},
    {"aelig", 198},
    {"agrave", 192},
    {"alefsym", 8501},
    {"alpha", 913},
    {"amp", 38},
    {"and", 8743},
    {"ang", 8736},
    {"apos", 39},
    {"aring", 197},
    {"asymp", 8776},
    {"atilde", 195},
    {"auml", 196},
    {"bdquo", 8222},
    {"beta", 914},
    {"brvbar", 166},
    {"bull", 8226},
    {"cap", 8745},
    {"ccedil", 199},
    {"cedil", 184},
    {"cent", 162},
    {"chi", 935},
    {"circ", 710},
    {"clubs", 9827},
    {"cong", 8773},
    {"copy", 169},
    {"crarr", 8629},
    {"cup", 8746},
    {"curren", 164},
    {"dagger", 8225},
    {"darr", 8659},
    {"deg", 176},
    {"delta", 916},
    {"diams", 9830},
    {"divide", 247},
    {"eacute", 201},
    {"ecirc", 202},
    {"egrave", 200},
    {"empty", 8709},
    {"emsp", 8195},
    {"ensp", 8194},
    {"epsilon", 917},
    {"equiv", 8801},
    {"eta", 919},
    {"eth", 208},
    {"euml", 203},
    {"euro", 8364},
    {"exist", 8707},
    {"fnof", 402},
    {"forall", 8704},
    {"frac12", 189},
    {"frac14", 188},
    {"frac34", 190},
    {"frasl", 8260},
    {"gamma", 915},
    {"ge", 8805},
    {"gt", 62},
    {"harr", 8660},
    {"hearts", 9829},
    {"hellip", 8230},
    {"iacute", 205},
    {"icirc", 206},
    {"iexcl", 161},
    {"igrave", 204},
    {"image", 8465},
    {"infin", 8734},
    {"int", 8747},
    {"iota", 921},
    {"iquest", 191},
    {"isin", 8712},
    {"iuml", 207},
    {"kappa", 922},
    {"lambda", 923},
    {"lang", 9001},
    {"laquo", 171},
    {"larr", 8656},
    {"lceil", 8968},
    {"ldquo", 8220},
    {"le", 8804},
    {"lfloor", 8970},
    {"lowast", 8727},
    {"loz", 9674},
    {"lrm", 8206},
    {"lsaquo", 8249},
    {"lsquo", 8216},
    {"lt", 60},
    {"macr", 175},
    {"mdash", 8212},
    {"micro", 181},
    {"middot", 183},
    {"minus", 8722},
    {"mu", 924},
    {"nabla", 8711},
    {"nbsp", 160},
    {"ndash", 8211},
    {"ne", 8800},
    {"ni", 8715},
    {"not", 172},
    {"notin", 8713},
    {"nsub", 8836},
    {"ntilde", 209},
    {"nu", 925},
    {"oacute", 211},
    {"ocirc", 212},
    {"oelig", 338},
    {"ograve", 210},
    {"oline", 8254},
    {"omega", 937},
    {"omicron", 927},
    {"oplus", 8853},
    {"or", 8744},
    {"ordf", 170},
    {"ordm", 186},
    {"oslash", 216},
    {"otilde", 213},
    {"otimes", 8855},
    {"ouml", 214},
    {"para", 182},
    {"part", 8706},
    {"permil", 8240},
    {"perp", 8869},
    {"phi", 934},
    {"pi", 928},
    {"piv", 982},
    {"plusmn", 177},
    {"pound", 163},
    {"prime", 8243},
    {"prod", 8719},
    {"prop", 8733},
    {"psi", 936},
    {"quot", 34},
    {"radic", 8730},
    {"rang", 9002},
    {"raquo", 187},
    {"rarr", 8658},
    {"rceil", 8969},
    {"rdquo", 8221},
    {"real", 8476},
    {"reg", 174},
    {"rfloor", 8971},
    {"rho", 929},
    {"rlm", 8207},
    {"rsaquo", 8250},
    {"rsquo", 8217},
    {"sbquo", 8218},
    {"scaron", 352},
    {"sdot", 8901},
    {"sect", 167},
    {"shy", 173},
    {"sigma", 931},
    {"sigmaf", 962},
    {"sim", 8764},
    {"spades", 9824},
    {"sub", 8834},
    {"sube", 8838},
    {"sum", 8721},
    {"sup", 8835},
    {"sup1", 185},
    {"sup2", 178},
    {"sup3", 179},
    {"supe", 8839},
    {"szlig", 223},
    {"tau", 932},
    {"there4", 8756},
    {"theta", 920},
    {"thetasym", 977},
    {"thinsp", 8201},
    {"thorn", 222},
    {"tilde", 732},
    {"times", 215},
    {"trade", 8482},
    {"uacute", 218},
    {"uarr", 8657},
    {"ucirc", 219},
    {"ugrave", 217},
    {"uml", 168},
    {"upsih", 978},
    {"upsilon", 933},
    {"uuml", 220},
    {"weierp", 8472},
    {"xi", 926},
    {"yacute", 221},
    {"yen", 165},
    {"yuml", 376},
    {"zeta", 918},
    {"zwj", 8205},
    {"zwnj", 8204},
};

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the first of the bytes A, B, C is in [p, end), or end; the bytes up to `limit` (at or
// after end) may be read. Sixteen bytes at a time where the processor can: the runs between marks
// are short and of every length, and a loop that ends at an unforeseen byte costs more than the
// bytes it looked at.
template <char A, char B = A, char C = A>
inline const char* FindAny(const char* p, const char* end, const char* limit) {
#if defined(__SSE2__)
  const __m128i a = _mm_set1_epi8(A), b = _mm_set1_epi8(B), c = _mm_set1_epi8(C);
  for (; limit - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, a), _mm_cmpeq_epi8(v, b)), _mm_cmpeq_epi8(v, c));
    auto bits = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (end - p < 16) bits &= (1u << (end - p)) - 1;
    if (bits) return p + __builtin_ctz(bits);
    if (end - p <= 16) return end;
  }
#endif
  for (; p < end; ++p)
    if (*p == A || *p == B || *p == C) return p;
  return end;
}

// The characters that end a name, as a table: names are looked at for every element.
struct Delimiters {
  bool is[256] = {};
  constexpr Delimiters() {
    for (unsigned char c : std::string_view("\t\n\r !\"'/;<=>?\\")) is[c] = true;
    is[0] = true;
  }
};
constexpr Delimiters kDelimiters;

// What may follow "<" in a start tag: ":", "_", an ASCII letter, or any byte from 0x7F.
struct NameStart {
  bool is[256] = {};
  constexpr NameStart() {
    for (int c = 0; c < 256; ++c)
      is[c] = c == ':' || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 0x7F;
  }
};
constexpr NameStart kNameStart;

// Whether two names are the same: byte for byte, or with `fold` ASCII letters alike in either case
// up to the first byte at or above 0x80, and byte for byte from there on.
bool SameName(std::string_view a, std::string_view b, bool fold) {
  if (a.size() != b.size()) return false;
  if (!fold) return a == b;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 0x80 || y >= 0x80) return a.substr(i) == b.substr(i);  // exact from there on
    if (platform::AsciiLower(a[i]) != platform::AsciiLower(b[i])) return false;
  }
  return true;
}

// Where the name at `pos` ends: at the first delimiter that is no double-byte character's trail
// byte, or the end of the text; once past `limit` bytes, somewhere after that.
size_t NameEnd(std::string_view text, size_t pos, size_t limit) {
  const size_t n = text.size();
  size_t end = pos;
  while (end < n && end - pos <= limit) {
    const auto c = static_cast<unsigned char>(text[end]);
    if (c >= 0x81 && c <= 0xFE && end + 1 < n) {  // a double-byte character: its trail byte is no delimiter
      end += 2;
      continue;
    }
    if (kDelimiters.is[c]) break;
    ++end;
  }
  return std::min(end, n);
}

// The open elements counted by the hash of their names (what SameName folds folded first), so
// that an end tag whose name no open element has is told at once.
//
// A lead byte before a start tag's ">" takes it into the name, which then runs on through the
// text after it, and on through the next start tag's name when a lead byte takes its "<" too:
// such names may overlap over the whole document. They are hashed only when an end tag may name
// one (its name holds a ">"), right to left, each reusing the hash of the next one it runs into;
// no name runs past an end tag, so every byte is hashed about once.
class OpenNameCounts {
 public:
  struct Key {
    uint64_t hash = 0;
    size_t length = 0;
  };

  OpenNameCounts(std::string_view text, bool fold) : text_(text), fold_(fold) {}

  void Push(size_t nameStart, size_t tagEnd) {
    const size_t end = NameEnd(text_, nameStart, tagEnd - nameStart);
    Open o{nameStart, {}, end >= tagEnd};
    if (o.pending) {
      pending_.push_back(open_.size());
    } else {
      o.key = KeyOf(text_.substr(nameStart, end - nameStart));
      ++counts_[Mixed(o.key)];
    }
    open_.push_back(o);
  }
  // The innermost open elements down to `depth` are closed.
  void PopTo(size_t depth) {
    while (open_.size() > depth) {
      if (open_.back().pending)
        pending_.pop_back();
      else
        --counts_[Mixed(open_.back().key)];
      open_.pop_back();
    }
  }
  // The key of an end tag's name, and whether an open element may have that name.
  std::pair<Key, bool> Find(std::string_view name) {
    if (name.find('>') != std::string_view::npos) Resolve();
    const Key key = KeyOf(name);
    auto it = counts_.find(Mixed(key));
    return {key, it != counts_.end() && it->second > 0};
  }
  // Whether the open element at `depth` may have the name of `key` (a hash may collide).
  bool Maybe(size_t depth, const Key& key) const {
    const Open& o = open_[depth];
    return !o.pending && o.key.hash == key.hash && o.key.length == key.length;
  }

 private:
  static constexpr uint64_t kPrime = (1ull << 61) - 1;
  struct Open {
    size_t nameStart;
    Key key;
    bool pending;  // a name that runs on, not hashed yet
  };

  static uint64_t MulMod(uint64_t a, uint64_t b) {
    __extension__ using Wide = unsigned __int128;
    const Wide p = static_cast<Wide>(a) * b;
    uint64_t r = static_cast<uint64_t>(p & kPrime) + static_cast<uint64_t>(p >> 61);
    return r >= kPrime ? r - kPrime : r;
  }
  static uint64_t AddMod(uint64_t a, uint64_t b) { return a + b >= kPrime ? a + b - kPrime : a + b; }
  static uint64_t Mixed(const Key& k) { return k.hash ^ (k.length * 0x9E3779B97F4A7C15ull); }
  // Random for each process: no document can be made to collide on purpose.
  static uint64_t Base() {
    static const uint64_t base = [] {
      std::random_device device;
      return (static_cast<uint64_t>(device()) << 32 | device()) % (kPrime - 256) + 256;
    }();
    return base;
  }

  // Hashes bytes (sum of byte times base to the power of its place), folding while `folding`.
  struct Hasher {
    uint64_t hash = 0, raw = 0, power = 1;
    size_t length = 0;
    bool folding;
    void Add(char c) {
      const auto b = static_cast<unsigned char>(c);
      folding = folding && b < 0x80;
      const auto f = static_cast<unsigned char>(folding ? platform::AsciiLower(c) : c);
      hash = AddMod(hash, MulMod(power, f));
      raw = AddMod(raw, MulMod(power, b));
      power = MulMod(power, Base());
      ++length;
    }
    // Appends the name whose unfolded hash and length these are (past the folded part).
    void Append(uint64_t tailRaw, size_t tailLength) {
      hash = AddMod(hash, MulMod(power, tailRaw));
      raw = AddMod(raw, MulMod(power, tailRaw));
      length += tailLength;
    }
  };

  Key KeyOf(std::string_view name) const {
    Hasher h{.folding = fold_};
    for (char c : name) h.Add(c);
    return {h.hash, h.length};
  }

  // Hashes the pending names, the last one first: a name that runs into the next pending one's
  // start ends as that one does.
  void Resolve() {
    size_t nextStart = std::string_view::npos;
    uint64_t nextRaw = 0;
    size_t nextLength = 0;
    const size_t n = text_.size();
    for (size_t k = pending_.size(); k-- > 0;) {
      Open& o = open_[pending_[k]];
      Hasher h{.folding = fold_};
      for (size_t pos = o.nameStart; pos < n;) {
        if (pos == nextStart && !h.folding) {
          h.Append(nextRaw, nextLength);
          break;
        }
        const auto c = static_cast<unsigned char>(text_[pos]);
        if (c >= 0x81 && c <= 0xFE && pos + 1 < n) {
          h.Add(text_[pos]);
          h.Add(text_[pos + 1]);
          pos += 2;
          continue;
        }
        if (kDelimiters.is[c]) break;
        h.Add(text_[pos++]);
      }
      o.key = {h.hash, h.length};
      o.pending = false;
      ++counts_[Mixed(o.key)];
      nextStart = o.nameStart;
      nextRaw = h.raw;
      nextLength = h.length;
    }
    pending_.clear();
  }

  std::string_view text_;
  bool fold_;
  std::vector<Open> open_;
  std::vector<size_t> pending_;  // places in open_, in order
  std::unordered_map<uint64_t, uint32_t> counts_;
};

// Where in `text` the bytes `name` begin, at or after `from` and before `before`: every place,
// in order (Knuth-Morris-Pratt, so any text costs its length).
std::vector<size_t> Occurrences(std::string_view text, std::string_view name, size_t from, size_t before) {
  std::vector<size_t> fail(name.size() + 1, 0), found;
  for (size_t i = 1, k = 0; i < name.size(); ++i) {
    while (k > 0 && name[i] != name[k]) k = fail[k];
    if (name[i] == name[k]) ++k;
    fail[i + 1] = k;
  }
  if (name.empty()) return found;
  for (size_t i = from, k = 0; i < text.size(); ++i) {
    while (k > 0 && text[i] != name[k]) k = fail[k];
    if (text[i] == name[k]) ++k;
    if (k == name.size()) {
      const size_t at = i + 1 - name.size();
      if (at >= before) break;
      found.push_back(at);
      k = fail[k];
    }
  }
  return found;
}

// Up to this many open elements an end tag that does not close the innermost one is looked for
// among them one by one; past it the open elements are counted by name, so that an end tag
// matching none of them is told at once (a document of such end tags would otherwise cost its
// length times the depth).
constexpr size_t kWalkedDepth = 32;

std::string Escaped(std::string_view v) {
  std::string out;
  for (char c : v) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Utf8Of(uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | cp >> 6);
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | cp >> 12);
    s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | cp >> 18);
    s += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

}  // namespace

CXmlDocument::CXmlDocument() { SetText({}); }

bool CXmlDocument::wellFormed() const { return used_ > 0 && !(At(0).flags & kNotWellFormed); }

// --- index ---

CXmlDocument::Entry& CXmlDocument::At(uint32_t n) { return segments_[n / kSegment][n % kSegment]; }
const CXmlDocument::Entry& CXmlDocument::At(uint32_t n) const { return segments_[n / kSegment][n % kSegment]; }

uint32_t CXmlDocument::NewEntry() {
  if (used_ == capacity_) Grow();
  At(used_) = Entry{};
  return used_++;
}

// A small document gets a small index: the first segment starts at the capacity Parse sets and
// grows by half until it is whole; whole segments never move.
void CXmlDocument::Grow() {
  const size_t partial = capacity_ % kSegment;
  if (!segments_.empty() && partial != 0) {
    const size_t size = std::min(kSegment, partial + std::max<size_t>(partial / 2, 1));
    auto bigger = std::make_unique_for_overwrite<Entry[]>(size);
    std::copy_n(segments_.back().get(), partial, bigger.get());
    segments_.back() = std::move(bigger);
    capacity_ += static_cast<uint32_t>(size - partial);
    return;
  }
  const size_t size = segments_.empty() ? std::clamp<size_t>(initialCapacity_, 1, kSegment) : kSegment;
  segments_.push_back(std::make_unique_for_overwrite<Entry[]>(size));
  capacity_ += static_cast<uint32_t>(size);
}

// Links `child` as the last child of `parent`: the first child's prev points at the last one.
void CXmlDocument::Append(uint32_t parent, uint32_t child) {
  Entry& p = At(parent);
  Entry& c = At(child);
  c.parent = parent;
  c.next = 0;
  if (!p.firstChild) {
    p.firstChild = child;
    c.prev = child;
    c.flags |= kFirstChild;
    return;
  }
  Entry& first = At(p.firstChild);
  uint32_t last = first.prev;
  At(last).next = child;
  c.prev = last;
  c.flags &= ~kFirstChild;
  first.prev = child;
}

// --- tokenizer ---

size_t CXmlDocument::Step(size_t pos) const {
  auto c = static_cast<unsigned char>(text_[pos]);
  return pos + (c >= 0x81 && c <= 0xFE && pos + 1 < text_.size() ? 2 : 1);
}

std::string_view CXmlDocument::NameAt(size_t pos, size_t limit) const {
  return std::string_view(text_).substr(pos, NameEnd(text_, pos, limit) - pos);
}

bool CXmlDocument::NameMatchesAt(size_t pos, std::string_view wanted) const {
  if (ignoreCase_) return NameIs(NameAt(pos, wanted.size()), wanted);
  // The bytes, then a delimiter (or the end) right after them: a whole name.
  const size_t after = pos + wanted.size();
  if (after > text_.size()) return false;
  for (size_t k = 0; k < wanted.size(); ++k)  // names are short: no call for them
    if (text_[pos + k] != wanted[k]) return false;
  return after == text_.size() || kDelimiters.is[static_cast<unsigned char>(text_[after])];
}

// Whether an end tag whose name runs to its ">" (`length` bytes at `end`) closes the element whose
// name is at `start`: mostly it does, and comparing bytes tells at once. False sends the caller
// the long way round (white space or a double-byte character in the name, another name, case).
bool CXmlDocument::ClosesInnermost(size_t end, size_t length, size_t start) const {
  const char* const s = text_.data();
  if (ignoreCase_ || length == 0 || length > 15 || end + 16 > text_.size()) return false;
  if (kDelimiters.is[static_cast<unsigned char>(s[end])]) return false;  // "</>", "</ a>": no name
  if (!kDelimiters.is[static_cast<unsigned char>(s[start + length])]) return false;
  const unsigned want = (1u << length) - 1;
#if defined(__SSE2__)
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + end));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + start));  // start < end
  const auto same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)));
  const auto high = static_cast<unsigned>(_mm_movemask_epi8(a));
  return (same & want) == want && !(high & want);
#else
  for (size_t i = 0; i < length; ++i)
    if (s[end + i] != s[start + i] || static_cast<unsigned char>(s[end + i]) >= 0x80) return false;
  return want != 0;
#endif
}

bool CXmlDocument::NameIs(std::string_view found, std::string_view wanted) const {
  return wanted.empty() || SameName(found, wanted, ignoreCase_);
}

size_t CXmlDocument::Find(size_t from, std::string_view what) const {
  for (size_t p = from; p < text_.size(); p = Step(p))
    if (text_.compare(p, what.size(), what) == 0) return p;
  return std::string::npos;
}

CXmlDocument::Token CXmlDocument::Unterminated(size_t pos, const char* type) {
  Record("unterminated_tag_syntax", "type", type, "offset", static_cast<int64_t>(pos));
  return {kError, pos, text_.size(), false};
}

CXmlDocument::Token CXmlDocument::SyntaxError(size_t pos, const char* record) {
  Record(record, {}, {}, "offset", static_cast<int64_t>(pos));
  size_t gt = Find(pos + 1, ">");
  return {kError, pos, gt == std::string::npos ? text_.size() : gt + 1, false};
}

// "<", ">", quotes and "=" lie below 0x40, where no trail byte of a double-byte character does:
// the scans for them need not step character by character.
CXmlDocument::Token CXmlDocument::Next(size_t pos) {
  const size_t n = text_.size();
  const char* const s = text_.data();
  if (pos >= n) return {kEndOfText, pos, pos, false};
  if (s[pos] != '<') {
    const size_t end = static_cast<size_t>(FindAny<'<'>(s + pos, s + n, s + n) - s);
    bool space = true;
    for (size_t p = pos; p < end && space; ++p) space = IsSpace(static_cast<unsigned char>(s[p]));
    return {space ? kWhitespace : kText, pos, end, false};
  }
  if (pos + 1 >= n) return Unterminated(pos, "tag");
  const auto c = static_cast<unsigned char>(s[pos + 1]);
  if (c == '/') {
    const char* gt = FindAny<'>'>(s + pos + 2, s + n, s + n);
    if (gt == s + n) return Unterminated(pos, "end_tag");
    return {kEndTag, pos, static_cast<size_t>(gt - s) + 1, false};
  }
  if (kNameStart.is[c]) {
    // Most tags hold no quote before their ">": then that ">" ends them.
    const char* stop = FindAny<'>', '"', '\''>(s + pos + 2, s + n, s + n);
    if (stop < s + n && *stop == '>') return {kStartTag, pos, static_cast<size_t>(stop - s) + 1, stop[-1] == '/'};
    return NextStartTag(pos);
  }
  return NextOther(pos);
}

// A quote opens a value only after "=" (white space between allowed); inside, ">" ends nothing.
CXmlDocument::Token CXmlDocument::NextStartTag(size_t pos) {
  const char* const s = text_.data();
  const char* const end = s + text_.size();
  const char* const first = s + pos + 1;
  for (const char* p = first;;) {
    const char* stop = FindAny<'>', '"', '\''>(p, end, end);
    if (stop == end) break;
    if (*stop == '>') return {kStartTag, pos, static_cast<size_t>(stop - s) + 1, stop[-1] == '/'};
    const char* before = stop;
    while (before > first && IsSpace(static_cast<unsigned char>(before[-1]))) --before;
    if (before == first || before[-1] != '=') {
      p = stop + 1;  // a quote that opens nothing
      continue;
    }
    const char* close = *stop == '"' ? FindAny<'"'>(stop + 1, end, end) : FindAny<'\''>(stop + 1, end, end);
    if (close == end) break;
    p = close + 1;
  }
  return Unterminated(pos, "start_tag");
}

CXmlDocument::Token CXmlDocument::NextOther(size_t pos) {
  const size_t n = text_.size();
  const char c = text_[pos + 1];
  if (c == '?') {
    size_t end = Find(pos + 2, "?>");
    if (end == std::string::npos) return Unterminated(pos, "processing_instruction");
    return {kProcessing, pos, end + 2, false};
  }
  if (c != '!') return SyntaxError(pos, "first_tag_syntax");
  if (text_.compare(pos + 2, 2, "--") == 0) {
    size_t end = Find(pos + 4, "-->");
    if (end == std::string::npos) return Unterminated(pos, "comment");
    return {kComment, pos, end + 3, false};
  }
  if (pos + 2 < n && text_[pos + 2] == '-') return SyntaxError(pos, "comment_tag_syntax");
  if (pos + 2 < n && text_[pos + 2] == '[') {
    if (pos + 3 >= n || text_[pos + 3] != 'C') return SyntaxError(pos, "cdata_section_syntax");
    size_t end = Find(pos + 3, "]]>");
    if (end == std::string::npos) return Unterminated(pos, "cdata_section");
    return {kCdata, pos, end + 3, false};
  }
  if (pos + 2 < n && text_[pos + 2] == 'D') {
    size_t p = pos + 3;
    while (p < n && text_[p] >= 'A' && text_[p] <= 'N') ++p;
    char quote = 0;
    int subset = 0;
    for (; p < n; p = Step(p)) {
      const char ch = text_[p];
      if (quote) {
        if (ch == quote) quote = 0;
      } else if (ch == '"' || ch == '\'') {
        quote = ch;
      } else if (ch == '[') {
        ++subset;
      } else if (ch == ']') {
        subset = std::max(0, subset - 1);
      } else if (ch == '>' && subset == 0) {
        return {kDoctype, pos, p + 1, false};
      }
    }
    return Unterminated(pos, "document_type");
  }
  return SyntaxError(pos, "exclamation_tag_syntax");
}

// --- results ---

void CXmlDocument::Record(std::string_view name, std::string_view textAttr, std::string_view textValue,
                          std::string_view numberAttr, int64_t number, int64_t offset2) {
  if (result_.size() >= 1000) return;
  result_ += '<';
  result_ += name;
  if (!textAttr.empty()) result_ += " " + std::string(textAttr) + "=\"" + Escaped(textValue) + "\"";
  if (!numberAttr.empty()) result_ += " " + std::string(numberAttr) + "=\"" + std::to_string(number) + "\"";
  if (offset2 >= 0) result_ += " offset2=\"" + std::to_string(offset2) + "\"";
  result_ += "/>";
}

// --- parse ---

bool CXmlDocument::SetText(std::string_view text) {
  owned_.assign(text);
  text_ = owned_;
  file_ = {};
  return Parse();
}

void CXmlDocument::CloseUnended(const std::vector<uint32_t>& open, size_t from, uint32_t to, size_t reached) {
  for (size_t i = open.size(); i-- > from;) {  // innermost first, as they are given up
    Entry& u = At(open[i]);
    if (result_.size() < 1000)  // a name is looked for only when it is written
      Record("unended_start_tag", "tagname", NameAt(u.start + 1), "offset", u.start, static_cast<int64_t>(reached));
    u.flags |= kUnended;
    u.length = u.tagLengths & 0x3FFFFF;
  }
  if (from < open.size()) At(0).flags |= kNotWellFormed;
  // Their children go to `to`, in order, after the outermost of them: each child moves once.
  for (size_t i = from; i < open.size(); ++i) {
    Entry& u = At(open[i]);
    for (uint32_t child = u.firstChild; child;) {
      uint32_t next = At(child).next;
      Append(to, child);
      child = next;
    }
    u.firstChild = 0;
  }
}

bool CXmlDocument::Parse() {
  result_.clear();
  segments_.clear();
  used_ = capacity_ = 0;
  initialCapacity_ = text_.size() / 64 + 8;
  parentPos_ = currentPos_ = childPos_ = 0;
  NewEntry();
  At(0).length = static_cast<uint32_t>(std::min<size_t>(text_.size(), UINT32_MAX));
  if (text_.size() > UINT32_MAX) At(0).flags |= kNotWellFormed;

  std::vector<uint32_t> open;
  std::optional<OpenNameCounts> counts;  // kept once the open elements are many
  uint32_t parent = 0;
  for (size_t pos = 0;;) {
    if (pos < text_.size() && text_[pos] != '<') {  // text and white space are passed over
      pos = static_cast<size_t>(FindAny<'<'>(text_.data() + pos, text_.data() + text_.size(), text_.data() + text_.size()) - text_.data());
      if (pos == text_.size()) break;
    }
    Token t = Next(pos);
    if (t.kind == kEndOfText) break;
    pos = t.end;
    if (t.kind == kStartTag) {
      uint32_t e = NewEntry();
      Append(parent, e);
      Entry& entry = At(e);
      size_t level = open.size(), startLength = t.end - t.start;
      if (level > 0xFFFF || startLength >= (1u << 22)) At(0).flags |= kNotWellFormed;  // never wrapped
      entry.flags |= static_cast<uint32_t>(std::min<size_t>(level, 0xFFFF));
      entry.start = static_cast<uint32_t>(t.start);
      entry.tagLengths = static_cast<uint32_t>(std::min<size_t>(startLength, (1u << 22) - 1));
      if (t.empty) {
        entry.length = entry.tagLengths;
      } else {
        open.push_back(e);
        if (counts) counts->Push(t.start + 1, t.end);
        parent = e;
      }
    } else if (t.kind == kEndTag) {
      size_t depth = open.size() - 1;
      if (open.empty() || !ClosesInnermost(t.start + 2, t.end - t.start - 3, At(open.back()).start + 1)) {
        std::string_view name = NameAt(t.start + 2);
        if (!counts && open.size() > kWalkedDepth) {
          counts.emplace(text_, ignoreCase_);
          for (uint32_t o : open) {
            const uint32_t length = At(o).tagLengths & 0x3FFFFF;
            counts->Push(At(o).start + 1, length < (1u << 22) - 1 ? At(o).start + length : Next(At(o).start).end);
          }
        }
        depth = open.size();
        if (name.empty()) {
          depth = static_cast<size_t>(-1);
        } else if (!counts) {
          while (depth-- > 0)
            if (NameMatchesAt(At(open[depth]).start + 1, name)) break;
        } else if (!ignoreCase_ && name.data() + name.size() == text_.data() + text_.size() && !open.empty()) {
          // A name that runs to the end of the text ends in a lead byte that may pair with the
          // delimiter after the same bytes in an open element's name: those bytes, then a
          // delimiter, are what matches.
          auto places = Occurrences(text_, name, At(open[0]).start + 1, t.start);
          while (depth-- > 0) {
            const size_t at = At(open[depth]).start + 1;
            const size_t after = at + name.size();
            if (std::binary_search(places.begin(), places.end(), at) &&
                (after == text_.size() || kDelimiters.is[static_cast<unsigned char>(text_[after])]))
              break;
          }
        } else {
          // Counted, a walk finds its element, and the elements it passes are closed with it.
          auto [key, any] = counts->Find(name);
          if (!any) depth = 0;
          while (depth-- > 0)
            if (counts->Maybe(depth, key) && NameMatchesAt(At(open[depth]).start + 1, name)) break;
        }
        if (depth == static_cast<size_t>(-1)) {
          Record("lone_end_tag", "tagname", name, "offset", static_cast<int64_t>(t.start));
          At(0).flags |= kNotWellFormed;
          continue;
        }
      }
      const uint32_t matched = open[depth];
      if (depth + 1 < open.size()) CloseUnended(open, depth + 1, matched, t.start);
      Entry& m = At(matched);
      size_t endLength = t.end - t.start;
      if (endLength >= 1024) At(0).flags |= kNotWellFormed;
      m.tagLengths |= static_cast<uint32_t>(std::min<size_t>(endLength, 1023)) << 22;
      m.length = static_cast<uint32_t>(t.end - m.start);
      if (counts) counts->PopTo(depth);
      open.resize(depth);
      parent = m.parent;
    } else if (t.kind == kError) {
      At(0).flags |= kNotWellFormed;
      At(parent).flags |= kIllFormedBelow;
    }
  }
  CloseUnended(open, 0, 0, text_.size());
  if (!At(0).firstChild) {
    Record("no_root_element");
    At(0).flags |= kNotWellFormed;
  } else if (At(At(0).firstChild).next) {
    Record("root_has_sibling");
    At(0).flags |= kNotWellFormed;
  }
  return wellFormed();
}

// --- navigation ---

bool CXmlDocument::FindElement(std::string_view name) {
  for (uint32_t e = currentPos_ ? At(currentPos_).next : At(parentPos_).firstChild; e; e = At(e).next) {
    if (name.empty() || NameMatchesAt(At(e).start + 1, name)) {
      currentPos_ = e;
      childPos_ = 0;
      return true;
    }
  }
  return false;
}

bool CXmlDocument::FindChildElement(std::string_view name) {
  if (!currentPos_ && !FindElement({})) return false;
  for (uint32_t e = childPos_ ? At(childPos_).next : At(currentPos_).firstChild; e; e = At(e).next) {
    if (name.empty() || NameMatchesAt(At(e).start + 1, name)) {
      childPos_ = e;
      return true;
    }
  }
  return false;
}

bool CXmlDocument::IntoElement() {
  if (!currentPos_) return false;
  parentPos_ = currentPos_;
  currentPos_ = childPos_;
  childPos_ = 0;
  return true;
}

bool CXmlDocument::OutOfElement() {
  if (!parentPos_) return false;
  childPos_ = currentPos_;
  currentPos_ = parentPos_;
  parentPos_ = At(parentPos_).parent;
  return true;
}

// --- attributes, text, entities ---

std::string CXmlDocument::GetChildAttribute(std::string_view wanted) const {
  if (!childPos_) return {};
  const Entry& e = At(childPos_);
  const size_t end = e.start + (e.tagLengths & 0x3FFFFF) - 1;  // the closing ">"
  size_t p = e.start + 1 + NameAt(e.start + 1, end - e.start).size();
  while (p < end) {
    const char c = text_[p];
    if (IsSpace(static_cast<unsigned char>(c)) || c == '/' || c == '>') {
      ++p;
      continue;
    }
    std::string_view name = NameAt(p);
    if (name.empty()) {
      p = Step(p);
      continue;
    }
    p += name.size();
    while (p < end && IsSpace(static_cast<unsigned char>(text_[p]))) ++p;
    std::string_view value;
    if (p < end && text_[p] == '=') {
      ++p;
      while (p < end && IsSpace(static_cast<unsigned char>(text_[p]))) ++p;
      if (p < end && (text_[p] == '"' || text_[p] == '\'')) {
        const char quote = text_[p];
        size_t q = p + 1;
        while (q < end && text_[q] != quote) q = Step(q);
        value = std::string_view(text_).substr(p + 1, std::min(q, end) - p - 1);
        p = q + 1;
      } else {
        size_t q = p;
        while (q < end && !IsSpace(static_cast<unsigned char>(text_[q])) && text_[q] != '/' && text_[q] != '>') q = Step(q);
        value = std::string_view(text_).substr(p, std::min(q, end) - p);
        p = q;
      }
    }
    if (NameIs(name, wanted)) return Decode(value);
  }
  return {};
}

std::string CXmlDocument::GetChildData() const {
  if (!childPos_) return {};
  const Entry& e = At(childPos_);
  const uint32_t startLength = e.tagLengths & 0x3FFFFF, endLength = e.tagLengths >> 22;
  if (e.firstChild || endLength == 0) return {};
  std::string_view content = std::string_view(text_).substr(e.start + startLength, e.length - startLength - endLength);
  const char* const contentEnd = content.data() + content.size();
  const char* const textEnd = text_.data() + text_.size();
  const char* const mark = FindAny<'<', '&'>(content.data(), contentEnd, textEnd);
  if (mark == contentEnd) return std::string(content);
  if (FindAny<'<'>(mark, contentEnd, textEnd) == contentEnd) return Decode(content);
  std::string out;
  for (size_t p = 0; p < content.size();) {
    auto skipTo = [&](std::string_view end, size_t from) {
      size_t at = content.find(end, from);
      return at == std::string_view::npos ? content.size() : at + end.size();
    };
    if (content.compare(p, 9, "<![CDATA[") == 0) {
      size_t close = content.find("]]>", p + 9);
      out += content.substr(p + 9, (close == std::string_view::npos ? content.size() : close) - p - 9);
      p = skipTo("]]>", p + 9);
    } else if (content.compare(p, 4, "<!--") == 0) {
      p = skipTo("-->", p + 4);
    } else if (content.compare(p, 2, "<?") == 0) {
      p = skipTo("?>", p + 2);
    } else if (content[p] == '<') {
      p = skipTo(">", p + 1);
    } else {
      size_t lt = content.find('<', p);
      out += Decode(content.substr(p, (lt == std::string_view::npos ? content.size() : lt) - p));
      p = lt == std::string_view::npos ? content.size() : lt;
    }
  }
  return out;
}

std::string CXmlDocument::Decode(std::string_view text) const {
  const char* const end = text.data() + text.size();
  if (FindAny<'&'>(text.data(), end, end) == end) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '&') {  // whole characters up to the next "&"
      size_t run = static_cast<size_t>(FindAny<'&'>(text.data() + i, end, end) - text.data());
      unsigned char high = 0;
      for (size_t k = i; k < run; ++k) high |= static_cast<unsigned char>(text[k]);
      if (high & 0x80) {  // a double-byte character may take that "&" as its second byte
        run = i;
        while (run < text.size() && text[run] != '&') {
          const auto c = static_cast<unsigned char>(text[run]);
          run += c >= 0x81 && c <= 0xFE && run + 1 < text.size() ? 2 : 1;
        }
        run = std::min(run, text.size());
      }
      out.append(text.substr(i, run - i));
      i = run;
      continue;
    }
    std::optional<uint32_t> code;
    // A reference is at most "&#x" and eight digits, or a name of nine, before its ";". Leading
    // zeros change no number: they are passed over, not counted (each zero is looked at by the
    // one reference it follows).
    size_t zeros = 0;
    if (i + 1 < text.size() && text[i + 1] == '#') {
      size_t p = i + 2 + (i + 2 < text.size() && text[i + 2] == 'x');
      while (p + zeros < text.size() && text[p + zeros] == '0') ++zeros;
    }
    size_t semi = text.substr(i + 1, 11 + zeros).find(';');
    if (semi != std::string_view::npos) {
      semi += i + 1;
      std::string_view body = text.substr(i + 1, semi - i - 1);
      if (body.size() > 1 && body[0] == '#') {
        const bool hex = body[1] == 'x';
        std::string_view digits = body.substr(hex ? 2 : 1);
        uint64_t v = 0;
        const size_t leading = std::min(digits.find_first_not_of('0'), digits.size());
        bool ok = !digits.empty() && digits.size() - leading <= 8;
        for (char d : digits) {
          int x = d >= '0' && d <= '9' ? d - '0' : hex && d >= 'a' && d <= 'f' ? d - 'a' + 10 : hex && d >= 'A' && d <= 'F' ? d - 'A' + 10 : -1;
          if (x < 0) ok = false;
          v = v * (hex ? 16 : 10) + static_cast<uint64_t>(std::max(x, 0));
        }
        if (ok) code = static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX));
      } else if (!body.empty() && body.size() <= 9) {
        char buffer[9];
        for (size_t k = 0; k < body.size(); ++k) buffer[k] = platform::AsciiLower(body[k]);
        const std::string_view folded(buffer, body.size());
        if (folded == "amp") {  // by far the most common
          code = '&';
        } else {
          auto it = std::lower_bound(std::begin(kEntities), std::end(kEntities), folded,
                                     [](const Named& e, std::string_view n) { return e.name < n; });
          if (it != std::end(kEntities) && folded == it->name) code = it->code;
        }
      }
    }
    // 0, surrogates and what lies beyond Unicode are not characters: copied as they stand.
    if (code && *code != 0 && *code < 0x80) {  // the same in every code page the reader uses
      out += static_cast<char>(*code);
      i = semi + 1;
      continue;
    }
    if (code && *code != 0 && !(*code >= 0xD800 && *code <= 0xDFFF) && *code <= 0x10FFFF) {
      auto gbk = platform::Utf8ToGbk(Utf8Of(*code));
      if (gbk.lossless) {
        out += gbk.text;
        i = semi + 1;
        continue;
      }
    }
    out += '&';
    ++i;
  }
  return out;
}

// --- loading ---

namespace {

bool IsUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (i + 8 <= s.size()) {  // eight ASCII bytes at a time
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if (!(word & 0x8080808080808080ull)) {
        i += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = platform::AsciiLower(c);
  return out;
}

// The value of `attribute="..."` (or '...') in `tag`, when there.
std::optional<std::string> QuotedAfter(std::string_view tag, std::string_view attribute) {
  std::string lower = Lower(tag);
  for (size_t at = lower.find(attribute); at != std::string::npos; at = lower.find(attribute, at + 1)) {
    size_t p = at + attribute.size();
    while (p < tag.size() && IsSpace(static_cast<unsigned char>(tag[p]))) ++p;
    if (p >= tag.size() || tag[p] != '=') continue;  // the word inside another value
    ++p;
    while (p < tag.size() && IsSpace(static_cast<unsigned char>(tag[p]))) ++p;
    if (p >= tag.size() || (tag[p] != '"' && tag[p] != '\'')) return std::nullopt;
    size_t end = tag.find(tag[p], p + 1);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(tag.substr(p + 1, end - p - 1));
  }
  return std::nullopt;
}

// The encoding a document's first bytes declare: the XML declaration's, or an HTML page's meta
// Content-Type charset (looked for up to the end of its head).
std::optional<std::string> DeclaredEncoding(std::string_view head) {
  std::string lower = Lower(head);
  if (lower.starts_with("<?xml")) {
    size_t end = lower.find("?>");
    if (end != std::string::npos) return QuotedAfter(head.substr(0, end), "encoding");
    return std::nullopt;
  }
  size_t headEnd = lower.find("</head");
  for (size_t at = lower.find("<meta"); at != std::string::npos && at < headEnd; at = lower.find("<meta", at + 5)) {
    size_t close = lower.find('>', at);
    std::string_view tag = head.substr(at, (close == std::string::npos ? head.size() : close) - at);
    auto equiv = QuotedAfter(tag, "http-equiv");
    auto content = QuotedAfter(tag, "content");
    if (!equiv || Lower(*equiv) != "content-type" || !content) continue;
    size_t charset = Lower(*content).find("charset=");
    if (charset == std::string::npos) continue;
    std::string name = content->substr(charset + 8);
    return name.substr(0, name.find_first_of("; \t"));
  }
  return std::nullopt;
}

}  // namespace

bool CXmlDocument::LoadFile(const std::filesystem::path& path) {
  result_.clear();
  owned_.clear();
  text_ = {};
  file_ = {};
  errno = 0;
  auto contents = platform::LoadWholeFile(path);
  if (!contents) {
    int error = errno ? errno : EIO;
    std::string message = std::strerror(error);
    Record("file_error", "msg", message.substr(0, message.find_first_of("\r\n")), "n", error);
    return false;
  }
  file_ = std::move(*contents);
  TakeBytes(file_.bytes());
  return true;
}

void CXmlDocument::LoadBytes(std::string_view bytes) {
  result_.clear();
  file_ = {};
  owned_.assign(bytes);
  TakeBytes(owned_);
}

void CXmlDocument::TakeBytes(std::string_view data) {
  const size_t fileSize = data.size();
  std::string label;
  int codePage = -1;
  bool named = true;
  if (data.starts_with("\xEF\xBB\xBF")) {
    label = "UTF-8", codePage = kUtf8CodePage, data.remove_prefix(3);
    Record("bom");
  } else if (data.starts_with("\xFF\xFE")) {
    label = "UTF-16LE", codePage = kUtf16LeCodePage, data.remove_prefix(2);
    Record("bom");
  } else if (data.starts_with("\xFE\xFF")) {
    label = "UTF-16BE", codePage = kUtf16BeCodePage, data.remove_prefix(2);
    Record("bom");
  } else if (auto declared = DeclaredEncoding(data.substr(0, 1024))) {
    label = *declared;
    codePage = CodePageOfName(label);
  } else {
    named = false;  // "UTF-8" only labels it: the UTF-8 test decides
    if (data.starts_with("<")) label = "UTF-8";
  }

  // Read in code units (pairs for UTF-16), NUL units dropped: the text is a view of the file's
  // bytes while it has none.
  const bool utf16 = codePage == kUtf16LeCodePage || codePage == kUtf16BeCodePage;
  const size_t unit = utf16 ? 2 : 1;
  const size_t readLength = data.size();  // after the byte-order mark
  size_t nulls = 0;
  std::string_view read = data;
  if (utf16) {
    std::string units;
    units.reserve(data.size());
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
      if (data[i] == '\0' && data[i + 1] == '\0') {
        ++nulls;
        continue;
      }
      units.append(data.substr(i, 2));
    }
    owned_ = std::move(units);
    read = owned_;
  } else if (std::memchr(data.data(), '\0', data.size())) {
    if (data.data() != owned_.data() + (fileSize - data.size()))
      owned_.assign(data);
    else
      owned_.erase(0, fileSize - data.size());
    nulls = std::erase(owned_, '\0');
    read = owned_;
  }
  const bool utf8Detected = !named && IsUtf8(read);
  Record("read", "encoding", utf8Detected ? "UTF-8" : label, "length", static_cast<int64_t>(readLength / unit));
  if (nulls) Record("nulls_removed", {}, {}, "count", static_cast<int64_t>(nulls));

  text_ = read;
  auto toAnsi = [&](std::string_view utf8, bool lossless) {
    auto gbk = platform::Utf8ToGbk(utf8);
    owned_ = std::move(gbk.text);
    text_ = owned_;
    file_ = {};
    Record("converted_to", "encoding", "", "length", static_cast<int64_t>(text_.size()));
    if (!lossless || !gbk.lossless) Record("conversion_loss");
  };
  if (utf16) {
    if (codePage == kUtf16BeCodePage) {
      for (size_t i = 0; i + 1 < owned_.size(); i += 2) std::swap(owned_[i], owned_[i + 1]);
      Record("endian_swap");
    }
    auto utf8 = platform::ToUtf8(owned_, "UTF-16LE");
    toAnsi(utf8 ? std::string_view(utf8->text) : "", utf8 && utf8->lossless);
  } else if (!named) {
    if (utf8Detected && std::any_of(read.begin(), read.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
      toAnsi(read, true);
    Record("utf8_detection");
  } else if (codePage == kUtf8CodePage) {
    toAnsi(read, IsUtf8(read));
  } else if (codePage != kAnsiCodePage && codePage >= 0) {
    const char* converter = IconvNameOf(codePage);
    if (auto utf8 = converter ? platform::ToUtf8(read, converter) : std::nullopt) toAnsi(utf8->text, utf8->lossless);
  }
  // else the ANSI code page already, or a code page nothing converts: the bytes as they are
  if (text_.data() != file_.bytes().data() + (fileSize - data.size()) || text_.empty()) file_ = {};
}

}  // namespace tessaly::xml
