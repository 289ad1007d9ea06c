/*
 * Reads a resource document through the XML cursor and sorts its "Resource" elements into the
 * three lists. FillResourceLists walks the root's Resource children in document order. For each
 * one, ReadResource takes the name attribute and then enters the element afresh for every wanted
 * child, so each lookup starts at the first child and the order of children does not matter. Texts
 * are turned from GBK into UTF-8, and the kind decides which list a row goes to and with which
 * columns.
 */
#include "app/resource_model.h"

#include <string_view>

#include "platform/ascii.h"
#include "platform/textconv.h"
#include "xml/xml_document.h"

namespace tessaly::app {
namespace {

struct Resource {
  std::string name, resType, serverMask, protocol, serverURL, serverIP, serverPort, proxyIP, proxyPort;
};

// The current child of `doc` is a "Resource": its values, each child found from the first one on.
Resource ReadResource(xml::CXmlDocument& doc) {
  auto text = [](const std::string& gbk) { return platform::GbkToUtf8(gbk).text; };
  Resource r;
  r.name = text(doc.GetChildAttribute("name"));
  // IntoElement and OutOfElement are paired, so the cursor is back on the Resource after each
  // lookup, where the next lookup and the loop in FillResourceLists expect it.
  auto child = [&](std::string_view name, std::string& value) {
    // Going into the Resource afresh starts the search at its first child.
    doc.IntoElement();
    if (doc.FindChildElement(name)) value = text(doc.GetChildData());
    doc.OutOfElement();
  };
  child("resType", r.resType);
  child("serverMask", r.serverMask);
  child("protocol", r.protocol);
  child("serverURL", r.serverURL);
  child("serverIP", r.serverIP);
  child("serverPort", r.serverPort);
  child("proxyIP", r.proxyIP);
  child("proxyPort", r.proxyPort);
  return r;
}

}  // namespace

ResourceLists FillResourceLists(const std::filesystem::path& document) {
  ResourceLists lists;
  xml::CXmlDocument doc;
  if (!doc.LoadFile(document) || !doc.Parse()) return lists;
  if (!doc.FindElement()) return lists;
  while (doc.FindChildElement("Resource")) {
    Resource r = ReadResource(doc);
    auto kind = [&](std::string_view k) { return platform::EqualsIgnoreAsciiCase(r.resType, k); };
    if (kind("1") || kind("3")) {
      lists.hosts.push_back({r.name, r.serverURL, r.serverMask});
    } else if (kind("2")) {
      lists.services.push_back({r.name, r.serverURL, r.serverPort, r.protocol});
    } else if (kind("4")) {
      lists.proxies.push_back({r.name, r.serverURL.empty() ? r.serverIP : r.serverURL, r.serverPort, r.proxyIP,
                               r.proxyPort});
    }
  }
  return lists;
}

}  // namespace tessaly::app
