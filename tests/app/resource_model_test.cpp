// The resource lists read from documents as the gateway serves them (and as it fails to).
#include "app/resource_model.h"

#include <gtest/gtest.h>

#include <ostream>

#include "support/test_util.h"

namespace tessaly::app {

// Failure messages show the rows.
void PrintTo(const ResourceLists& lists, std::ostream* os) {
  auto rows = [&](const char* title, const auto& list) {
    *os << title << "{";
    for (const auto& row : list) {
      *os << "[";
      for (const auto& column : row) *os << "\"" << column << "\" ";
      *os << "]";
    }
    *os << "} ";
  };
  // The order is always hosts, services, proxies, so the expected and actual printouts of a
  // failing case line up column for column.
  rows("hosts", lists.hosts);
  rows("services", lists.services);
  rows("proxies", lists.proxies);
}

namespace {

// One document's bytes and the lists FillResourceLists must return for them; `what` is streamed
// after a failed expectation to name the case.
struct Case {
  const char* what;
  std::string document;  // the file's bytes
  ResourceLists lists;
};

// Hosts, Services and Proxies each fill one kind and leave the other two empty, so an expectation
// built with them also asserts that nothing landed in the other kinds.
ResourceLists Hosts(std::vector<std::array<std::string, 3>> rows) {
  ResourceLists lists;
  lists.hosts = std::move(rows);
  return lists;
}
ResourceLists Services(std::vector<std::array<std::string, 4>> rows) {
  ResourceLists lists;
  lists.services = std::move(rows);
  return lists;
}
ResourceLists Proxies(std::vector<std::array<std::string, 5>> rows) {
  ResourceLists lists;
  lists.proxies = std::move(rows);
  return lists;
}

TEST(ResourceModel, DocumentsAndTheirLists) {
  // Expected for the first case: resType 1 and 3 become hosts (name, URL, mask), 2 a service
  // (name, URL, port, protocol), 4 a proxy. The proxy's second column takes serverURL "mail.intra"
  // over serverIP, and types 5 and 0 appear nowhere.
  ResourceLists allKinds;
  allKinds.hosts = {{"h1", "10.1.0.0", "255.255.0.0"}, {"h3", "10.3.0.1", "255.255.255.255"}};
  allKinds.services = {{"web", "http://intra", "80", "TCP"}};
  allKinds.proxies = {{"mail", "mail.intra", "25", "127.0.0.1", "2525"}};
  // Every document that is malformed, cut short, HTML or empty must give fully empty lists, never
  // the resources read before the damage.
  const Case cases[] = {
      {"each kind in its list, in document order; other kinds nowhere",
       "<Resources>"
       "<Resource name=\"h1\"><resType>1</resType><serverMask>255.255.0.0</serverMask><serverURL>10.1.0.0</serverURL>"
       "</Resource>"
       "<Resource name=\"web\"><resType>2</resType><protocol>TCP</protocol><serverURL>http://intra</serverURL>"
       "<serverPort>80</serverPort></Resource>"
       "<Resource name=\"five\"><resType>5</resType><serverURL>x</serverURL></Resource>"
       "<Resource name=\"h3\"><resType>3</resType><serverMask>255.255.255.255</serverMask>"
       "<serverURL>10.3.0.1</serverURL></Resource>"
       "<Resource name=\"mail\"><resType>4</resType><serverURL>mail.intra</serverURL><serverIP>10.0.0.25</serverIP>"
       "<serverPort>25</serverPort><proxyIP>127.0.0.1</proxyIP><proxyPort>2525</proxyPort></Resource>"
       "<Resource name=\"zero\"><resType>0</resType></Resource>"
       "</Resources>",
       allKinds},
      {"a kind is the whole text: no blanks, no leading zero",
       "<r><Resource name=\"a\"><resType>1 </resType></Resource><Resource name=\"b\"><resType>01</resType></Resource>"
       "<Resource name=\"c\"><resType></resType></Resource><Resource name=\"d\"/></r>",
       {}},
      {"a proxy with an empty URL shows its server address; one with both shows the URL",
       "<r><Resource name=\"p1\"><resType>4</resType><serverURL></serverURL><serverIP>10.0.0.1</serverIP>"
       "<serverPort>22</serverPort></Resource>"
       "<Resource name=\"p2\"><resType>4</resType><serverIP>10.0.0.2</serverIP></Resource>"
       "<Resource name=\"p3\"><resType>4</resType><serverURL>ssh.intra</serverURL><serverIP>10.0.0.3</serverIP>"
       "</Resource>"
       "<Resource name=\"p4\"><resType>4</resType><serverURL/></Resource></r>",
       Proxies({{"p1", "10.0.0.1", "22", "", ""},
                {"p2", "10.0.0.2", "", "", ""},
                {"p3", "ssh.intra", "", "", ""},
                {"p4", "", "", "", ""}})},
      {"a missing child is an empty column, never an earlier resource's value",
       "<r><Resource name=\"a\"><resType>2</resType><serverURL>u</serverURL><serverPort>8080</serverPort>"
       "<protocol>UDP</protocol></Resource>"
       "<Resource name=\"b\"><resType>2</resType></Resource>"
       "<Resource><resType>1</resType></Resource></r>",
       [] {
         // The third resource has no name attribute but is still a host row, with every column
         // empty.
         ResourceLists lists;
         lists.hosts = {{"", "", ""}};
         lists.services = {{"a", "u", "8080", "UDP"}, {"b", "", "", ""}};
         return lists;
       }()},
      {"children in any order",
       "<r><Resource name=\"x\"><proxyPort>9</proxyPort><proxyIP>127.0.0.2</proxyIP><serverPort>8</serverPort>"
       "<serverIP>10.0.0.8</serverIP><serverURL></serverURL><protocol>p</protocol><serverMask>m</serverMask>"
       "<resType>4</resType></Resource></r>",
       Proxies({{"x", "10.0.0.8", "8", "127.0.0.2", "9"}})},
      {"the first of two same children counts; only direct children do",
       "<r><Resource name=\"d\"><resType>1</resType><resType>2</resType><serverURL>first</serverURL>"
       "<serverURL>second</serverURL><extra><serverMask>deep</serverMask></extra></Resource></r>",
       Hosts({{"d", "first", ""}})},
      {"a child with elements in it has no text",
       "<r><Resource name=\"e\"><resType>1</resType><serverURL><b>x</b></serverURL></Resource></r>",
       Hosts({{"e", "", ""}})},
      {"a \"Resources\" element is not a \"Resource\", nor is \"resource\"",
       "<r><Resources name=\"no\"><resType>1</resType></Resources><resource name=\"no\"><resType>1</resType></resource>"
       "<ResourceX name=\"no\"><resType>1</resType></ResourceX></r>",
       {}},
      {"only the root's children are resources",
       "<r><group><Resource name=\"deep\"><resType>1</resType></Resource></group></r>", {}},
      {"the root may be a Resource, whose children are looked at",
       "<Resource name=\"root\"><Resource name=\"inner\"><resType>1</resType></Resource></Resource>",
       Hosts({{"inner", "", ""}})},
      {"not well formed: nothing",
       "<r><Resource name=\"a\"><resType>1</resType></r>", {}},
      {"two roots: nothing",
       "<Resource name=\"a\"><resType>1</resType></Resource><Resource name=\"b\"><resType>1</resType></Resource>", {}},
      {"a download cut before an error page's chunk: nothing",
       "<r><Resource name=\"a\"><resType>1</resType></Resource><Resource name=\"b\"><res", {}},
      {"an HTML error page: nothing",
       "<html><head><title>500</title></head><body><h1>Internal Server Error</h1></body></html>", {}},
      {"an HTML error page that is not XML: nothing",
       "<html><body><p>error<br></body></html>", {}},
      {"an empty file: nothing", "", {}},
      {"entities decoded",
       "<r><Resource name=\"R&amp;D &lt;1&gt;\"><resType>2</resType><serverURL>http://h/?a=1&amp;b=&#x41;</serverURL>"
       "<protocol><![CDATA[<tcp>]]></protocol></Resource></r>",
       Services({{"R&D <1>", "http://h/?a=1&b=A", "", "<tcp>"}})},
      {"GBK declared",
       "<?xml version=\"1.0\" encoding=\"GBK\"?><r><Resource name=\"\xB2\xC6\xCE\xF1\xCF\xB5\xCD\xB3\">"
       "<resType>1</resType><serverURL>\xD6\xD0\xCE\xC4</serverURL><serverMask>255.0.0.0</serverMask></Resource></r>",
       Hosts({{"财务系统", "中文", "255.0.0.0"}})},
      {"GB2312 declared",
       "<?xml version=\"1.0\" encoding=\"gb2312\"?><r><Resource name=\"\xD6\xD0\"><resType>1</resType></Resource></r>",
       Hosts({{"中", "", ""}})},
      {"UTF-8 without a declaration",
       "<r><Resource name=\"财务系统\"><resType>1</resType><serverURL>中文</serverURL></Resource></r>",
       Hosts({{"财务系统", "中文", ""}})},
      {"UTF-8 with a byte-order mark",
       "\xEF\xBB\xBF<r><Resource name=\"邮件\"><resType>4</resType><serverIP>10.0.0.9</serverIP></Resource></r>",
       Proxies({{"邮件", "10.0.0.9", "", "", ""}})},
  };
  // Every case rewrites the same path, so a FillResourceLists that kept an earlier result would
  // show the previous case's lists.
  test::TempDir dir;
  const auto document = dir / kResourceDocumentName;
  for (const auto& c : cases) {
    test::WriteFile(document, c.document);
    // The comparison uses ResourceLists' equality, and the PrintTo above shows both sides when it
    // fails.
    EXPECT_EQ(FillResourceLists(document), c.lists) << c.what;
  }
}

// A path with nothing at it gives empty lists rather than an error.
TEST(ResourceModel, AMissingDocumentListsNothing) {
  test::TempDir dir;
  EXPECT_TRUE(FillResourceLists(dir / kResourceDocumentName).empty());
  // A directory at the path cannot be read as a document and must also give empty lists.
  EXPECT_TRUE(FillResourceLists(dir.path()).empty()) << "a directory";
}

}  // namespace
}  // namespace tessaly::app
