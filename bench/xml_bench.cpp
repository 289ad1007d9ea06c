// Parsing and walking resource documents of about 1, 20 and 200 MB: every "Resource", its "name"
// attribute and its eight children's text, with CXmlDocument and with pugixml on the same files,
// each run in a fresh process (time and peak memory of that process). Then the shapes a faulty or
// hostile gateway may send, 1 MB each, with CXmlDocument alone: their time must stay that of any
// other megabyte (`xml_bench hostile` runs only these).
#include <pugixml.hpp>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_run.h"
#include "xml/xml_document.h"

namespace {
constexpr const char* kChildren[] = {"url", "type", "port", "protocol", "address", "mask", "description", "group"};

using tessaly::bench::Best;
using tessaly::bench::Figures;

void Generate(const std::filesystem::path& path, size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  out << "<?xml version=\"1.0\" encoding=\"GBK\"?>\n<Resources>\n";
  std::string block;
  for (size_t i = 0, written = 0; written < bytes; ++i) {
    block.clear();
    block += "  <Resource name=\"resource-" + std::to_string(i) + "\" id=\"" + std::to_string(i) + "\">\n";
    block += "    <url>https://intranet" + std::to_string(i % 97) + ".example/app?id=" + std::to_string(i) + "&amp;x=1</url>\n";
    block += "    <type>web</type>\n    <port>" + std::to_string(1024 + i % 60000) + "</port>\n";
    block += "    <protocol>tcp</protocol>\n    <address>10." + std::to_string(i % 256) + ".0.1</address>\n";
    block += "    <mask>255.255.255.0</mask>\n    <description>Resource number " + std::to_string(i) + "</description>\n";
    block += "    <group>team-" + std::to_string(i % 13) + "</group>\n  </Resource>\n";
    out << block;
    written += block.size();
  }
  out << "</Resources>\n";
}

int WalkTessaly(const std::filesystem::path& path) {
  tessaly::xml::CXmlDocument doc;
  if (!doc.LoadFile(path) || !doc.Parse() || !doc.FindElement("Resources")) return 1;
  size_t seen = 0, bytes = 0;
  while (doc.FindChildElement("Resource")) {
    bytes += doc.GetChildAttribute("name").size();
    doc.IntoElement();
    while (doc.FindChildElement()) bytes += doc.GetChildData().size();
    doc.OutOfElement();
    ++seen;
  }
  return seen > 0 && bytes > 0 ? 0 : 1;
}

int WalkPugixml(const std::filesystem::path& path) {
  pugi::xml_document doc;
  if (!doc.load_file(path.c_str())) return 1;
  size_t seen = 0, bytes = 0;
  for (auto resource : doc.child("Resources").children("Resource")) {
    bytes += std::strlen(resource.attribute("name").value());
    for (const char* child : kChildren) bytes += std::strlen(resource.child(child).child_value());
    ++seen;
  }
  return seen > 0 && bytes > 0 ? 0 : 1;
}

// End tags that match nothing, under a deep stack of open elements: each one is looked for among
// all of them.
std::string LoneEndTags(size_t bytes) {
  std::string text;
  text.reserve(bytes);
  while (text.size() < bytes / 2) text += "<a>";
  while (text.size() < bytes) text += "</b>";
  return text;
}

// Names that run on across tags (a lead byte before ">" takes it as its own), each open element's
// name reaching to the end of the text, under a stack deep enough to count names.
std::string RunOnNames(size_t bytes) {
  std::string text = "<r>";
  for (int i = 0; i < 40; ++i) text += "<d>";
  text += "</b>";
  while (text.size() < bytes) text += "<a\x81>\x81";
  return text;
}

// One element's text of numeric references with long runs of leading zeros and no ";".
std::string ZeroReferences(size_t bytes) {
  std::string text = "<d><r>";
  while (text.size() < bytes) text += "&#" + std::string(61, '0') + "&#x" + std::string(60, '0');
  return text + "</r></d>";
}

int ParseAndRead(const std::string& text) {
  tessaly::xml::CXmlDocument doc;
  doc.SetText(text);
  if (!doc.FindChildElement("r")) return 0;  // nothing to decode
  return doc.GetChildData().size() > 0 ? 0 : 1;
}

void Hostile() {
  struct Shape {
    const char* name;
    std::string (*make)(size_t);
  };
  const Shape shapes[] = {{"lone end tags", LoneEndTags}, {"run-on names", RunOnNames}, {"zero references", ZeroReferences}};
  std::printf("%-16s %8s %12s\n", "hostile shape", "MB", "tessaly ms");
  for (const auto& shape : shapes) {
    const std::string text = shape.make(1 << 20);
    Figures f = Best([&] { return ParseAndRead(text); }, 3);
    std::printf("%-16s %8.1f %12.1f%s\n", shape.name, text.size() / 1048576.0, f.ms, f.ok ? "" : "  (failed)");
  }
  std::printf("times: the best of three fresh processes, parse and reading the first element's text\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes = {1, 20, 200};
  if (argc > 1 && std::strcmp(argv[1], "hostile") == 0) {
    Hostile();
    return 0;
  }
  if (argc > 1) sizes = {std::stoul(argv[1])};
  // What a child holds before it reads anything; the memory figure is what the document adds to it.
  const double baseMiB = Best([] { return 0; }).peakMiB;
  std::printf("%8s %12s %12s %12s %12s %8s %8s %8s\n", "MB", "tessaly ms", "pugixml ms", "tessaly MiB", "pugixml MiB",
              "speed", "memory", "pugixml");
  for (size_t mb : sizes) {
    auto path = std::filesystem::temp_directory_path() / ("tessaly-xml-bench-" + std::to_string(mb) + ".xml");
    if (!std::filesystem::exists(path)) Generate(path, mb << 20);
    const double fileMiB = std::filesystem::file_size(path) / 1048576.0;
    Figures ours = Best([&] { return WalkTessaly(path); }, 5);
    Figures pugi = Best([&] { return WalkPugixml(path); }, 5);
    std::printf("%8.1f %12.1f %12.1f %12.1f %12.1f %7.2fx %7.2fx %7.2fx%s\n", fileMiB, ours.ms, pugi.ms, ours.peakMiB,
                pugi.peakMiB, pugi.ms / ours.ms, (ours.peakMiB - baseMiB) / fileMiB, (pugi.peakMiB - baseMiB) / fileMiB,
                ours.ok && pugi.ok ? "" : "  (a walk failed)");
  }
  std::printf("times and peaks: the best of five fresh processes; speed: pugixml's time over ours;\n"
              "memory: what the document adds to a process's peak (%.1f MiB before it), over its size\n\n", baseMiB);
  Hostile();
  return 0;
}
