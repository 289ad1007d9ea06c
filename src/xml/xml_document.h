#pragma once
// A small reader for XML (and XML-like HTML) documents: the document is one 8-bit GBK string, its
// elements are indexed in one pass, and a caller walks them by name and reads attributes and text.
// What happened while loading and parsing is kept as a text of small empty elements (GetResult).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace tessaly::xml {

class CXmlDocument {
 public:
  CXmlDocument();
  CXmlDocument(const CXmlDocument&) = delete;  // the text may be a view of what the document holds
  CXmlDocument& operator=(const CXmlDocument&) = delete;

  // Replaces the text (GBK) and parses it; whether it is well formed.
  bool SetText(std::string_view text);
  // Reads a file, converting it to GBK by its byte-order mark or declared encoding (or by a UTF-8
  // test when none is declared). False when the file cannot be opened or read. Parse comes next.
  bool LoadFile(const std::filesystem::path& path);
  // The same for a file's bytes already in memory.
  void LoadBytes(std::string_view bytes);
  // Indexes the current text; whether it is well formed.
  bool Parse();

  bool FindElement(std::string_view name = {});
  bool FindChildElement(std::string_view name = {});
  bool IntoElement();
  bool OutOfElement();
  // GBK, entities decoded; empty without a current child or such an attribute.
  std::string GetChildAttribute(std::string_view name) const;
  std::string GetChildData() const;

  const std::string& GetResult() const { return result_; }
  std::string_view text() const { return text_; }
  bool wellFormed() const;
  void SetIgnoreCase(bool ignore) { ignoreCase_ = ignore; }

  // Node kinds of the tokenizer.
  enum NodeKind : int {
    kEndTag = 0, kStartTag = 1, kText = 2, kWhitespace = 4, kCdata = 8, kProcessing = 16, kComment = 32,
    kDoctype = 64, kError = -1, kEndOfText = -2
  };

 private:
  struct Entry {
    uint32_t start;
    uint32_t length;
    uint32_t tagLengths;  // start tag: low 22 bits; end tag: high 10 bits
    uint32_t flags;       // level: low 16 bits; then the flags below
    uint32_t parent, firstChild, next, prev;
  };
  static constexpr uint32_t kFirstChild = 1u << 16, kUnended = 1u << 17, kIllFormedBelow = 1u << 18,
                            kNotWellFormed = 1u << 19;
  static constexpr size_t kSegment = 65536;

  struct Token {
    int kind = kEndOfText;
    size_t start = 0, end = 0;  // end: just past the node
    bool empty = false;         // a start tag that closes itself
  };

  Token Next(size_t pos);
  Token NextStartTag(size_t pos);  // a start tag with quotes in it
  Token NextOther(size_t pos);     // "<?", "<!" and what is no tag
  Token Unterminated(size_t pos, const char* type);
  Token SyntaxError(size_t pos, const char* record);
  size_t Find(size_t from, std::string_view what) const;
  size_t Step(size_t pos) const;  // past one whole (multibyte) character
  // The name at `pos`; when it is longer than `limit`, some longer part of it (names may run on
  // across tags: a lead byte takes a ">" or "<" after it as its own).
  std::string_view NameAt(size_t pos, size_t limit = SIZE_MAX) const;
  bool NameIs(std::string_view found, std::string_view wanted) const;
  bool NameMatchesAt(size_t pos, std::string_view wanted) const;  // the whole name at `pos` is `wanted`
  bool ClosesInnermost(size_t end, size_t length, size_t start) const;

  Entry& At(uint32_t n);
  const Entry& At(uint32_t n) const;
  uint32_t NewEntry();
  void Grow();
  void Append(uint32_t parent, uint32_t child);
  void CloseUnended(const std::vector<uint32_t>& open, size_t from, uint32_t to, size_t reached);

  void Record(std::string_view name, std::string_view textAttr = {}, std::string_view textValue = {},
              std::string_view numberAttr = {}, int64_t number = -1, int64_t offset2 = -1);
  std::string Decode(std::string_view text) const;
  void TakeBytes(std::string_view data);  // data: in file_ or owned_

  platform::FileContents file_;  // the file loaded, while the text is its bytes unchanged
  std::string owned_;            // else the text
  std::string_view text_;
  std::string result_;
  bool ignoreCase_ = false;
  std::vector<std::unique_ptr<Entry[]>> segments_;  // filled as used, never value-initialised
  uint32_t used_ = 0, capacity_ = 0;
  size_t initialCapacity_ = 8;
  uint32_t parentPos_ = 0, currentPos_ = 0, childPos_ = 0;
};

}  // namespace tessaly::xml
