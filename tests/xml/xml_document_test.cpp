/*
 * Drives CXmlDocument through parsing, navigation, text extraction and loading. SetText parses
 * text into an element index and returns whether it was well formed. GetResult then lists every
 * problem found as a string of XML-like records, each with byte offsets into the text.
 * FindElement, FindChildElement, IntoElement and OutOfElement move a current position through that
 * index, and GetChildAttribute and GetChildData read the current child. LoadFile and LoadBytes
 * detect or read the declared encoding and convert the text to GBK before it is parsed, adding
 * records about that conversion.
 */
#include "xml/xml_document.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/textconv.h"
#include "xml/encodings.h"
#include "support/test_util.h"

namespace tessaly::xml {
namespace {

// Offsets are byte positions of a "<". In "<a><b></a>", b opens at 3, and offset2 is 6, where the
// end tag that closed over it begins. In "<r><!-- open", the unfinished comment at 3 leaves r
// unended up to offset2 12, the text's length.
TEST(XmlParse, EdgeCases) {
  struct Case {
    std::string text;
    bool wellFormed;
    std::string result;
  };
  // The well-formed case checks that a ">" inside an entity value, an attribute value or a CDATA
  // section ends no tag.
  const Case cases[] = {
      {"", false, "<no_root_element/>"},
      {"<a><b></a>", false, R"(<unended_start_tag tagname="b" offset="3" offset2="6"/>)"},
      {"<a><b/></c></a>", false, R"(<lone_end_tag tagname="c" offset="7"/>)"},
      {"<a/><b/>", false, "<root_has_sibling/>"},
      {"<?xml version=\"1.0\"?><!-- c --><!DOCTYPE r [<!ENTITY x \">\">]><r x='1>2'><![CDATA[<>]]></r>", true, ""},
      {"<r><!x></r>", false, R"(<exclamation_tag_syntax offset="3"/>)"},
      {"<r><1></r>", false, R"(<first_tag_syntax offset="3"/>)"},
      {"<r><!-x></r>", false, R"(<comment_tag_syntax offset="3"/>)"},
      {"<r><![X[ ]]></r>", false, R"(<cdata_section_syntax offset="3"/>)"},
      {"<r><!-- open", false, R"(<unterminated_tag_syntax type="comment" offset="3"/>)"
                              R"(<unended_start_tag tagname="r" offset="0" offset2="12"/>)"},
      {"<r a=\"x", false, R"(<unterminated_tag_syntax type="start_tag" offset="0"/><no_root_element/>)"},
  };
  for (const auto& c : cases) {
    CXmlDocument doc;
    EXPECT_EQ(doc.SetText(c.text), c.wellFormed) << c.text;
    EXPECT_EQ(doc.GetResult(), c.result) << c.text;
  }
}

TEST(XmlParse, UnendedElementsLeaveTheirChildrenInOrder) {
  CXmlDocument doc;
  // Neither a nor b is ended, yet x and y still follow them under r. Walking r's children gives a,
  // x, b, y in document order.
  doc.SetText("<r><a n='a'><x n='x'/><b n='b'><y n='y'/></r>");
  ASSERT_TRUE(doc.FindElement("r"));
  std::vector<std::string> names;
  while (doc.FindChildElement()) names.push_back(doc.GetChildAttribute("n"));
  EXPECT_EQ(names, (std::vector<std::string>{"a", "x", "b", "y"}));
  // Records go innermost first. b opens at 22, after "<r>", "<a n='a'>" and "<x n='x'/>" (3+9+10).
  // Both a and b run to 41, where "</r>" begins.
  EXPECT_EQ(doc.GetResult(), R"(<unended_start_tag tagname="b" offset="22" offset2="41"/>)"
                             R"(<unended_start_tag tagname="a" offset="3" offset2="41"/>)");
}

TEST(XmlNavigation, WholeNamesAndEveryChildOnce) {
  CXmlDocument doc;
  ASSERT_TRUE(doc.SetText("<Resources><Resource name=\"one\"><url>a</url></Resource><Resources/>"
                          "<Resource name='two' x=\"1>2\"><url>b</url></Resource></Resources>"));
  // FindElement matches whole names, so it looks for a top-level Resource and finds none; the root
  // is Resources.
  EXPECT_FALSE(doc.FindElement("Resource")) << "a whole name: Resource is not Resources";
  ASSERT_TRUE(doc.FindElement("Resources"));
  std::vector<std::string> seen;
  // The empty <Resources/> between the two Resource elements is skipped, since FindChildElement
  // matches whole names.
  while (doc.FindChildElement("Resource")) {
    seen.push_back(doc.GetChildAttribute("name"));
    // IntoElement makes the found child the parent. OutOfElement returns to the Resources level
    // with that child still current, so the next FindChildElement continues after it.
    EXPECT_TRUE(doc.IntoElement());
    EXPECT_TRUE(doc.FindChildElement("url"));
    seen.push_back(doc.GetChildData());
    EXPECT_TRUE(doc.OutOfElement());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "a", "two", "b"}));
  EXPECT_EQ(doc.GetChildAttribute("x"), "1>2") << "the last one stays current; > inside quotes";
  // The search ran past the last child, so it finds nothing more; the child found last stays
  // current for reading.
  EXPECT_FALSE(doc.FindChildElement("Resource"));
  EXPECT_EQ(doc.GetChildAttribute("missing"), "");

  CXmlDocument empty;
  // With no root, every navigation call fails rather than moving the position.
  empty.SetText("");
  EXPECT_FALSE(empty.FindElement());
  EXPECT_FALSE(empty.IntoElement());
  EXPECT_FALSE(empty.OutOfElement());
}

TEST(XmlText, EntitiesAndCdata) {
  struct Case {
    std::string inner;
    std::string data;
  };
  // Numeric references that name a character are decoded into GBK. Anything else stays literal:
  // unknown named entities, a reference with no ";", references that are no character, and
  // characters GBK cannot hold.
  const Case cases[] = {
      {"&#x41;&lt;&bogus;&amp", "A<&bogus;&amp"},
      {"&#65;&#0;&#xD800;&#x110000;&#x;", "A&#0;&#xD800;&#x110000;&#x;"},  // not characters: as they stand
      {"&times;&deg;&Alpha;&alpha;&apos;&quot;", platform::Utf8ToGbk("×°ΑΑ'\"").text},  // capital wins the fold
      {"&copy;", "&copy;"},  // no form in GBK: copied literally
      {"a<![CDATA[<b>&lt;]]>c<!-- x --><?pi?>&gt;", "a<b>&lt;c>"},
      {"&#x1F600;", "&#x1F600;"},  // beyond GBK: copied literally
      {"\xCC\xE1&amp;\x81&amp;", "\xCC\xE1&\x81&amp;"},  // a lead byte takes the "&" after it as its own
      // Leading zeros are no part of a reference's length, however many there are.
      {"&#000000065;&#x0000000041;", "AA"},
      {"&#" + std::string(40, '0') + "65;&#x" + std::string(40, '0') + "4e2d;", "A" + platform::Utf8ToGbk("中").text},
      {"&#00000000000;&#x" + std::string(20, '0') + ";", "&#00000000000;&#x" + std::string(20, '0') + ";"},
      {"&#000000000123456789;&#x000000000110000;", "&#000000000123456789;&#x000000000110000;"},  // still too long
      {"&#000000000000065 ;&#0000", "&#000000000000065 ;&#0000"},  // no ";" right after the digits
  };
  for (const auto& c : cases) {
    CXmlDocument doc;
    // Each case sits inside a d element, so GetChildData returns its decoded text.
    doc.SetText("<r><d>" + c.inner + "</d></r>");
    ASSERT_TRUE(doc.FindChildElement("d")) << c.inner;
    EXPECT_EQ(doc.GetChildData(), c.data) << c.inner;
  }
  CXmlDocument parent;
  parent.SetText("<r><d>text<e/></d></r>");
  parent.FindChildElement("d");
  EXPECT_EQ(parent.GetChildData(), "") << "an element with child elements has no text";
}

TEST(XmlLoad, EncodingsAndTheirRecords) {
  test::TempDir dir;
  // UTF-16LE with a byte-order mark.
  std::string utf16 = "\xFF\xFE";
  // Little-endian order: the low byte of each UTF-16 unit goes first, after the FF FE mark.
  for (char16_t ch : std::u16string(u"<r>提示</r>")) {
    utf16 += static_cast<char>(ch & 0xFF);
    utf16 += static_cast<char>(ch >> 8);
  }
  test::WriteFile(dir / "u16.xml", utf16);
  CXmlDocument doc;
  ASSERT_TRUE(doc.LoadFile(dir / "u16.xml"));
  // The mark leads the records; the text is then converted to GBK.
  EXPECT_TRUE(doc.GetResult().starts_with("<bom/>")) << doc.GetResult();
  EXPECT_EQ(doc.text(), "<r>\xCC\xE1\xCA\xBE</r>");

  // Declared GB2312: the client's own code page, used as it is.
  test::WriteFile(dir / "gb.xml", "<?xml version=\"1.0\" encoding=\"GB2312\"?><r>\xCC\xE1\xCA\xBE</r>");
  ASSERT_TRUE(doc.LoadFile(dir / "gb.xml"));
  EXPECT_EQ(doc.text(), "<?xml version=\"1.0\" encoding=\"GB2312\"?><r>\xCC\xE1\xCA\xBE</r>");
  // length is the byte count read from the file. The declaration is 39 bytes, "<r>" takes 3, the
  // content 4 and "</r>" 4, which makes 50. With no conversion there is no converted_to record.
  EXPECT_EQ(doc.GetResult(), R"(<read encoding="GB2312" length="50"/>)");
  EXPECT_TRUE(doc.Parse());

  // Undeclared UTF-8: the UTF-8 test decides and converts.
  test::WriteFile(dir / "u8.xml", "<r>提示</r>");
  ASSERT_TRUE(doc.LoadFile(dir / "u8.xml"));
  EXPECT_EQ(doc.text(), "<r>\xCC\xE1\xCA\xBE</r>");
  // UTF-8 takes three bytes for each of the two characters, so 3+6+4 gives 13 bytes read; GBK
  // takes two each, giving 11 after conversion.
  EXPECT_EQ(doc.GetResult(), R"(<read encoding="UTF-8" length="13"/><converted_to encoding="" length="11"/><utf8_detection/>)");

  // Undeclared GBK stays GBK.
  test::WriteFile(dir / "gbk.xml", "<r>\xCC\xE1\xCA\xBE</r>");
  ASSERT_TRUE(doc.LoadFile(dir / "gbk.xml"));
  EXPECT_EQ(doc.text(), "<r>\xCC\xE1\xCA\xBE</r>");
  // Bytes that fail the UTF-8 test are kept as they are, so the text still matches the GBK bytes
  // written.
  EXPECT_TRUE(doc.GetResult().ends_with("<utf8_detection/>"));

  // HTML declaring Big5 in its head, NULs dropped.
  using namespace std::string_literals;
  // The trailing NUL is written into the file because of the s literal. The charset comes from the
  // HTML meta tag, since there is no XML declaration.
  test::WriteFile(dir / "big5.html", "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=big5\">"
                                     "</head><body>\xB4\xA3\xA5\xDC\0</body></html>"s);
  ASSERT_TRUE(doc.LoadFile(dir / "big5.html"));
  EXPECT_NE(doc.text().find("\xCC\xE1\xCA\xBE"), std::string::npos) << "提示 from Big5 to GBK";
  EXPECT_NE(doc.GetResult().find("<nulls_removed count=\"1\"/>"), std::string::npos) << doc.GetResult();

  EXPECT_FALSE(doc.LoadFile(dir / "missing.xml"));
  // The record carries the system error's message and number.
  EXPECT_TRUE(doc.GetResult().starts_with("<file_error msg=\"No such file or directory\" n=\"2\"/>")) << doc.GetResult();
}

TEST(XmlLoad, EncodingNamesReachTheirConverters) {
  struct Case {
    std::string name;
    int codePage;
  };
  // Names are matched without regard to case. An empty name gives the same code page as GBK.
  // Unknown names, and names too long to be any known one, give -1.
  const Case cases[] = {
      {"GBK", 936}, {"gb2312", 936}, {"utf-8", 65001}, {"ISO-8859-1", 28591}, {"latin2", 28592},
      {"big5", 950}, {"Shift_JIS", 932}, {"euc-kr", 51949}, {"windows-1251", 1251}, {"koi8-r", 20866},
      {"GB18030", 54936}, {"ibm850", 850}, {"IBM273", 20273}, {"csISO2022JP", 50221}, {"UTF-32LE", 65005},
      {"utf-16", 1200}, {"unicodeFFFE", 1201}, {"", 936}, {"x-no-such-thing", -1}, {std::string(100, 'a'), -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CodePageOfName(c.name), c.codePage) << c.name;
    if (c.codePage > 0) {
      // Each known code page must have an iconv converter name that can convert a plain "A", so
      // the name-to-converter path works end to end.
      const char* converter = IconvNameOf(c.codePage);
      ASSERT_NE(converter, nullptr) << c.name;
      EXPECT_TRUE(platform::ToUtf8("A", converter)) << c.name << " -> " << converter;
    }
  }
}

TEST(XmlLoad, DeclaredEncodingsConvertOrStayAsTheyAre) {
  test::TempDir dir;
  struct Case {
    std::string file;
    std::string text;    // what the document holds after loading
    std::string result;
  };
  // A single-byte character can grow to two bytes in GBK (51 to 52 bytes). An unknown declared
  // encoding leaves the text unconverted, with no converted_to record. An invalid UTF-8 byte
  // becomes "?" and adds conversion_loss.
  const Case cases[] = {
      {"<?xml version='1.0' encoding='ISO-8859-1'?><r>\xB0</r>",  // degree sign
       "<?xml version='1.0' encoding='ISO-8859-1'?><r>\xA1\xE3</r>",
       R"(<read encoding="ISO-8859-1" length="51"/><converted_to encoding="" length="52"/>)"},
      {"<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><r>\x82\xA0</r>",  // hiragana a
       "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><r>\xA4\xA2</r>",
       R"(<read encoding="Shift_JIS" length="51"/><converted_to encoding="" length="51"/>)"},
      {"<?xml version='1.0' encoding='x-unheard-of'?><r>\xB0</r>", "<?xml version='1.0' encoding='x-unheard-of'?><r>\xB0</r>",
       R"(<read encoding="x-unheard-of" length="53"/>)"},
      {"<?xml version='1.0' encoding='utf-8'?><r>\xFF</r>", "<?xml version='1.0' encoding='utf-8'?><r>?</r>",
       R"(<read encoding="utf-8" length="46"/><converted_to encoding="" length="46"/><conversion_loss/>)"},
  };
  for (const auto& c : cases) {
    CXmlDocument doc;
    test::WriteFile(dir / "doc.xml", c.file);
    ASSERT_TRUE(doc.LoadFile(dir / "doc.xml")) << c.file;
    EXPECT_EQ(doc.text(), c.text) << c.file;
    EXPECT_EQ(doc.GetResult(), c.result) << c.file;
    CXmlDocument fromMemory;
    // LoadBytes must produce the same text as LoadFile from identical bytes.
    fromMemory.LoadBytes(c.file);
    EXPECT_EQ(fromMemory.text(), c.text) << "the same from memory: " << c.file;
  }

  // A file others may write is read, not mapped: the same document either way.
  test::WriteFile(dir / "shared.xml", "<r>\xCC\xE1</r>");
  // The mode makes the file writable by all; the document must come out the same as for any other
  // file.
  ASSERT_EQ(chmod((dir / "shared.xml").c_str(), 0666), 0);
  CXmlDocument shared;
  ASSERT_TRUE(shared.LoadFile(dir / "shared.xml"));
  EXPECT_EQ(shared.text(), "<r>\xCC\xE1</r>");
  EXPECT_TRUE(shared.Parse());
}

TEST(XmlParse, FieldsThatWouldOverflowMarkTheDocument) {
  struct Case {
    const char* what;
    std::string text;
  };
  // The first two cases put a 4 MiB attribute (4<<20 bytes) in a start tag and 1024 spaces in an
  // end tag. The loop's i<=65536 opens 65537 nested a elements.
  const Case cases[] = {
      {"a start tag of 4 MiB", "<r><a x=\"" + std::string(4 << 20, 'x') + "\"/></r>"},
      {"an end tag of 1 KiB", "<r><a></a" + std::string(1024, ' ') + "></r>"},
      {"65537 levels", [] {
         std::string t;
         for (int i = 0; i <= 65536; ++i) t += "<a>";
         for (int i = 0; i <= 65536; ++i) t += "</a>";
         return "<r>" + t + "</r>";
       }()},
  };
  for (const auto& c : cases) {
    CXmlDocument doc;
    EXPECT_FALSE(doc.SetText(c.text)) << c.what;
    // Passing a limit makes SetText return false but adds no record to GetResult.
    EXPECT_EQ(doc.GetResult(), "") << c.what << ": nothing else is wrong with it";
    EXPECT_TRUE(doc.FindElement("r")) << c.what << ": the index is still walkable";
    EXPECT_TRUE(doc.FindChildElement("a")) << c.what;
  }
  // Just short of the limits the same documents are well formed.
  CXmlDocument doc;
  // An attribute 16 bytes short of 4 MiB and an end tag padded with 1000 spaces both stay within
  // the limits.
  EXPECT_TRUE(doc.SetText("<r><a x=\"" + std::string((4 << 20) - 16, 'x') + "\"/><a></a" + std::string(1000, ' ') + "></r>"));
}

TEST(XmlParse, EndTagsUnderManyOpenElements) {
  // Deep enough that the open elements are counted by name rather than walked one by one.
  const std::string open = "<r>" + [] { std::string t; for (int i = 0; i < 40; ++i) t += "<d>"; return t; }();
  const std::string close = [] { std::string t; for (int i = 0; i < 40; ++i) t += "</d>"; return t; }() + "</r>";
  // at(k) turns a position inside the case's own text into an offset in the whole document, past
  // "<r>" and the 40 open d elements.
  auto at = [&](size_t k) { return "\"" + std::to_string(open.size() + k) + "\""; };
  struct Case {
    std::string inner;
    bool ignoreCase;
    std::string result;  // empty: well formed
  };
  // Cases check that an end tag may carry spaces before ">". A "</d ><d>" closes one d and opens
  // another, so the 40 closing tags still balance. With ignoreCase, names fold only up to their
  // first double-byte character. A lost end tag makes every element it closes over unended, up to
  // where it began; in "<x><y><z></x>" that is 9 for both z and y.
  const Case cases[] = {
      {"</b>", false, "<lone_end_tag tagname=\"b\" offset=" + at(0) + "/>"},
      {"</>", false, "<lone_end_tag tagname=\"\" offset=" + at(0) + "/>"},
      {"<x></X>", false, "<lone_end_tag tagname=\"X\" offset=" + at(3) + "/>" +
                             "<unended_start_tag tagname=\"x\" offset=" + at(0) + " offset2=" + at(7) + "/>"},
      {"<x></X>", true, ""},
      {"<x></x >", false, ""},
      {"</d ><d>", false, ""},
      {"<\xCC\xE1></\xCC\xE1>", false, ""},
      {"<a\xCC\xE1" "b></A\xCC\xE1" "b>", true, ""},  // case folds up to the first double-byte character
      {"<a\xCC\xE1" "b></A\xCC\xE1" "B>", true, "<lone_end_tag tagname=\"A\xCC\xE1" "B\" offset=" + at(6) + "/>" +
                                             "<unended_start_tag tagname=\"a\xCC\xE1" "b\" offset=" + at(0) +
                                             " offset2=" + at(13) + "/>"},
      // A lead byte before ">" takes it into the name, which runs on to the next delimiter.
      {"<a\x81>x</a\x81>x", false, ""},
      {"<a\x81>x</a\x81>y", false, "<lone_end_tag tagname=\"a\x81&gt;y\" offset=" + at(5) + "/>" +
                                      "<unended_start_tag tagname=\"a\x81&gt;x\" offset=" + at(0) + " offset2=" + at(11) + "/>"},
      {"<a\x81>x</A\x81>x", true, ""},  // folded only up to the first double-byte character
      {"<a\x81>x</a\x81>X", true, "<lone_end_tag tagname=\"a\x81&gt;X\" offset=" + at(5) + "/>" +
                                     "<unended_start_tag tagname=\"a\x81&gt;x\" offset=" + at(0) + " offset2=" + at(11) + "/>"},
      {"<x><y><z></x>", false, "<unended_start_tag tagname=\"z\" offset=" + at(6) + " offset2=" + at(9) + "/>" +
                                   "<unended_start_tag tagname=\"y\" offset=" + at(3) + " offset2=" + at(9) + "/>"},
  };
  for (const auto& c : cases) {
    CXmlDocument doc;
    // Case folding is set before SetText, because it applies while end tags are matched during the
    // parse.
    doc.SetIgnoreCase(c.ignoreCase);
    EXPECT_EQ(doc.SetText(open + c.inner + close), c.result.empty()) << c.inner;
    EXPECT_EQ(doc.GetResult(), c.result) << c.inner << (c.ignoreCase ? " (ignoring case)" : "");
  }

  // The last end tag's name runs to the end of the text, its last byte a lead byte alone: it
  // still closes the element whose name begins with the same bytes and a delimiter.
  const std::string last = "<a\x81>\x81 x</a\x81>\x81";
  // substr drops the final "</r>" (4 bytes), so nothing closes r. Its record's offset2 is
  // therefore the text's full length.
  const std::string text = open + "</b>" + close.substr(0, close.size() - 4) + last;
  CXmlDocument doc;
  EXPECT_FALSE(doc.SetText(text));
  EXPECT_EQ(doc.GetResult(), "<lone_end_tag tagname=\"b\" offset=" + at(0) + "/>" +
                                 "<unended_start_tag tagname=\"r\" offset=\"0\" offset2=\"" +
                                 std::to_string(text.size()) + "\"/><root_has_sibling/>");
}

TEST(XmlParse, ManyUnendedElementsKeepEveryChild) {
  // Each unended element's children move up once: the last of them ends with every element.
  std::string text = "<r>";
  // Each "<a><b/>" leaves an a unended, and its b moves up once to r. 20000 a elements and 20000 b
  // elements make r's 40000 children.
  for (int i = 0; i < 20000; ++i) text += "<a><b/>";
  text += "</r>";
  CXmlDocument doc;
  EXPECT_FALSE(doc.SetText(text));
  ASSERT_TRUE(doc.FindElement("r"));
  int children = 0;
  while (doc.FindChildElement()) {
    doc.IntoElement();
    // After the move, each a has no children left, and a b never had any.
    EXPECT_FALSE(doc.FindChildElement()) << "an unended element is empty";
    doc.OutOfElement();
    ++children;
  }
  EXPECT_EQ(children, 40000);
}

}  // namespace
}  // namespace tessaly::xml
